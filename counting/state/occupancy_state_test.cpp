// The occupancy state as the scenario drives it: the event intervals from
// the interval file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "app/constants/Constants.h"
#include "counting/state/CountingTime.h"
#include "counting/state/OccupancyState.h"
#include "counting/testing/CountingFixtures.h"
#include "ovk/sys/Clock.h"

namespace scw {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using Op = Config::OccupancyThresholdOperator;

TEST_F(Occupancy, ReportsTheEventIntervalFromExactlyOneMinuteEntry) {
  clock.setSystemTime(systemTimeOf(pt::time_from_string("2026-06-01 10:15:00")));
  build(areaConfig(3, Config::OccupancyThreshold(false, 0, Op::MoreThan, 0), {"human"}, true));
  const long long start = unixSecondsOf(pt::time_from_string("2026-06-01 10:15:00"));
  // No data in the interval file yet: the interval passes without data.
  EXPECT_FALSE(scenario->getEventInterval(start + 30));

  scenario->analyzeImpl(crowd(2), pt::time_from_string("2026-06-01 10:15:10"));
  scenario->analyzeImpl(crowd(1), pt::time_from_string("2026-06-01 10:15:40"));
  scenario->analyzeImpl(crowd(0), pt::time_from_string("2026-06-01 10:16:05"));
  const auto interval = scenario->getEventInterval(start + 65);
  ASSERT_TRUE(interval);
  EXPECT_EQ(interval->min, (std::map<std::string, int>{{"human", 1}}));
  EXPECT_EQ(interval->max, (std::map<std::string, int>{{"human", 2}}));
  ASSERT_EQ(interval->average.count("human"), 1u);
  EXPECT_EQ(interval->start, start);
  EXPECT_EQ(interval->end, start + 60);
  EXPECT_FALSE(scenario->getEventInterval(start + 66));

  // Switched off on reconfiguration: the interval file goes.
  ASSERT_TRUE(fs::exists(real(occupancyInAreaIntervalPrefix + "3")));
  build(areaConfig(3, Config::OccupancyThreshold(false, 0, Op::MoreThan, 0), {"human"}, false), true,
        scenario->takeStateObject());
  EXPECT_FALSE(fs::exists(real(occupancyInAreaIntervalPrefix + "3")));
  EXPECT_FALSE(scenario->getEventInterval(start + 600));
}

// Three people in the area, then the wall clock is set: the interval in
// progress is reported with the occupancy seen in it, also when the next
// update takes the slot of its bucket.
TEST_F(Occupancy, AnIntervalEndedByAClockStepIsReportedWithItsOccupancy) {
  const struct {
    const char* name;
    const char* setTo;
  } cases[] = {
      {"back 120 s", "2026-06-01 10:14:40"},
      {"forward 2 minutes", "2026-06-01 10:18:40"},
      {"forward 3 minutes", "2026-06-01 10:19:40"},
      {"back a day", "2026-05-31 10:16:40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(real(objectCountingIntervalPath));
    clock.setSystemTime(systemTimeOf(pt::time_from_string("2026-06-01 10:16:05")));
    build(areaConfig(3, Config::OccupancyThreshold(false, 0, Op::MoreThan, 0), {"human"}, true));
    const auto at = [&](const ParsedScene& scene) {
      scenario->analyzeImpl(scene, utcTimeNow());
      return scenario->getEventInterval(std::chrono::system_clock::to_time_t(ovk::clock::systemNow()));
    };
    for (int inside : {1, 3, 2}) {
      clock.advance(std::chrono::seconds(10));
      EXPECT_FALSE(at(crowd(inside)));
    }
    clock.setSystemTime(systemTimeOf(pt::time_from_string(c.setTo)));
    const auto interval = at(crowd(0));
    ASSERT_TRUE(interval);
    EXPECT_EQ(interval->start, unixSecondsOf(pt::time_from_string("2026-06-01 10:16:05")));
    EXPECT_EQ(interval->end, unixSecondsOf(pt::time_from_string("2026-06-01 10:17:00")));
    EXPECT_EQ(interval->min, (std::map<std::string, int>{{"human", 1}}));
    EXPECT_EQ(interval->max, (std::map<std::string, int>{{"human", 3}}));
    EXPECT_EQ(interval->average.count("human"), 1u);
    scenario.reset();
  }
}

}  // namespace
}  // namespace scw
