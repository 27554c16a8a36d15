/*
 * Compares toIsoTimeString with known UTC texts, from one second before 1970 up to the largest
 * signed 32-bit count; a failure prints the seconds of its case.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "api/time/IsoTime.h"

namespace {

TEST(IsoTime, FormatsWholeSecondsAsUtc) {
  struct Case {
    std::int64_t seconds;
    std::string text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1700000000, "2023-11-14T22:13:20Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {2147483647, "2038-01-19T03:14:07Z"},
      {-1, "1969-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(scw::toIsoTimeString(c.seconds), c.text) << c.seconds;
}

}  // namespace
