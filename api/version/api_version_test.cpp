/*
 * Checks how version texts are read and compared, and then the lookups of API_VersionHandler on
 * them. The reading test also captures the log, because a text that does not read shows up both as
 * -1, -1 and as one warning. The handler tests use the shipped set first, then small sets that
 * stop early, hold equal versions or are empty.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "api/version/API_Version.h"
#include "api/version/API_VersionHandler.h"
#include "ovk/sys/Log.h"

namespace {

using namespace scw;

const std::set<std::string> shipped = {"1.0", "1.1", "1.2", "1.3", "1.4", "1.5", "1.6"};

std::string formatWarning(const std::string& text) {
  if (text.empty()) return "no version given, it should be major.minor\n";
  return "unsupported format on version " + text + ", it should be major.minor\n";
}

TEST(ApiVersion, ReadsMajorDotMinorAndWarnsOnAnythingElse) {
  struct Case {
    const char* text;
    int major;
    int minor;
  };
  // "1." splits into one piece, as the empty end is dropped, while ".." splits into two empty ones
  // and fails only on its count of dots. 99999999999 is cut to the largest int.
  const Case cases[] = {
      {"1.6", 1, 6},    {"01.06", 1, 6}, {"1.00", 1, 0},   {".5", 0, 5},  {".6", 0, 6},   {"2.0", 2, 0},
      {"1.", -1, -1},   {"1", -1, -1},   {"1.2.3", -1, -1}, {"1.a", -1, -1}, {" 1.6", -1, -1}, {"1.6 ", -1, -1},
      {"-1", -1, -1},   {"-1.2", -1, -1}, {"", -1, -1},    {"a1.6", -1, -1}, {"..", -1, -1},
      {"99999999999.1", 2147483647, 1},
  };
  for (const Case& c : cases) {
    // Must exist before the version, whose constructor does the logging; a new one for each case
    // keeps the counts apart.
    ovk::log::CaptureForTest log;
    const API_Version version(c.text);
    EXPECT_EQ(version.getMajor(), c.major) << c.text;
    EXPECT_EQ(version.getMinor(), c.minor) << c.text;
    EXPECT_EQ(version.getText(), c.text);
    // A minus sign never reads, so -1 can only mean an invalid version.
    const bool valid = c.major != -1;
    EXPECT_EQ(version.isValid(), valid) << c.text;
    EXPECT_EQ(log.count(LOG_WARNING, formatWarning(c.text)), valid ? 0 : 1) << c.text;
  }
}

TEST(ApiVersion, ComparesByNumbersAndNeverEqualsWhenInvalid) {
  EXPECT_TRUE(API_Version("1.6") == API_Version("01.06"));
  EXPECT_FALSE(API_Version("1.6") == API_Version("1.5"));
  // Equality asks first whether the left side is valid, so even two identical invalid versions
  // differ.
  EXPECT_FALSE(API_Version() == API_Version());
  EXPECT_FALSE(API_Version("x") == API_Version("x"));
  EXPECT_TRUE(API_Version("1.5") < API_Version("1.6"));
  EXPECT_TRUE(API_Version("1.9") < API_Version("2.0"));
  EXPECT_TRUE(API_Version() < API_Version("0.0"));
  EXPECT_FALSE(API_Version("1.6") < API_Version("1.6"));
  EXPECT_TRUE(API_Version("1.6") <= API_Version("1.6"));
  EXPECT_TRUE(API_Version("1.2") <= API_Version("1.6"));
  EXPECT_FALSE(API_Version("1.7") <= API_Version("1.6"));
  // An invalid left side sorts first, so <= holds through <.
  EXPECT_TRUE(API_Version() <= API_Version("1.0"));
}

TEST(ApiVersionHandler, AnswersTheLookupsOfTheShippedSet) {
  const API_VersionHandler versions(shipped);
  ASSERT_TRUE(versions.isValid());
  struct Case {
    const char* text;
    bool supported;
    const char* matched;  // getHighestSupportedVersion(major)
  };
  // The two lookups are independent: 1.7 is not supported, yet its major 1 still finds 1.6. "1.a"
  // has major -1, which matches nothing and gives the empty text.
  const Case cases[] = {
      {"1.0", true, "1.6"}, {"1.6", true, "1.6"}, {"01.6", true, "1.6"}, {"01.3", true, "1.6"},
      {"1.00", true, "1.6"}, {"1.7", false, "1.6"}, {"2.0", false, ""},   {"0.9", false, ""},
      {".6", false, ""},    {"1.a", false, ""},    {"", false, ""},
  };
  for (const Case& c : cases) {
    const API_Version version(c.text);
    EXPECT_EQ(versions.isSupported(version), c.supported) << c.text;
    EXPECT_EQ(versions.getHighestSupportedVersion(version.getMajor()).getText(), c.matched) << c.text;
    EXPECT_EQ(versions.findHighestSupportedVersion(version.getMajor()).getText(), c.matched) << c.text;
  }
  EXPECT_EQ(versions.getHighestSupportedVersion().getText(), "1.6");
  EXPECT_EQ(versions.toString(), "1.0 1.1 1.2 1.3 1.4 1.5 1.6 ");

  std::string upTo13;
  for (const API_Version& v : versions.getSupportedVersions(API_Version("1.3"))) upTo13 += v.getText() + ",";
  EXPECT_EQ(upTo13, "1.3,1.2,1.1,1.0,");
  EXPECT_TRUE(versions.getSupportedVersions(API_Version("0.5")).empty());
}

TEST(ApiVersionHandler, StopsAtTheFirstTextThatDoesNotReadAndKeepsTheFirstOfEqualVersions) {
  // The set hands over its texts in string order, so "1.x" ends the reading before "2.0" is
  // reached.
  const API_VersionHandler broken(std::set<std::string>{"1.0", "1.1", "1.x", "2.0"});
  EXPECT_FALSE(broken.isValid());
  EXPECT_EQ(broken.toString(), "1.0 1.1 ");

  const API_VersionHandler twice(std::set<std::string>{"01.1", "1.1"});
  EXPECT_TRUE(twice.isValid());
  EXPECT_EQ(twice.toString(), "01.1 ");

  const API_VersionHandler empty;
  EXPECT_TRUE(empty.isValid());
  EXPECT_FALSE(empty.getHighestSupportedVersion().isValid());
  EXPECT_EQ(empty.getHighestSupportedVersion().getText(), "");
  EXPECT_EQ(empty.toString(), "");
}

}  // namespace
