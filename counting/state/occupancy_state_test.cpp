// The occupancy state as the scenario drives it: the event intervals from
// the interval file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/constants/Constants.h"
#include "counting/history/HistoryReader.h"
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

// A scene every second of the steady clock; one more person enters the area
// every ten seconds, and in the first scene after each gap, and stays, so the
// occupancy grows, but for the three scenes after the wall clock moves, when
// a crowd of 40 passes through and no one enters; one more enters after the
// crowd (but where a row gives the interval at the step). The last scenes
// before the move may each come after a pause of minutes (a gap in the
// scenes, with both clocks running). After a number of scenes the clock is
// set (to a time or by a shift), the scenes go on, and one more comes a
// minute later, as the engine asks: analysis at the clock's time, then the
// interval at the same time. Every scene's occupancy lands in exactly one
// reported interval, whichever way and how far the clock moved, at which
// moment of the minute and after which gaps: the crowd is reported, no
// interval reported after another holds an occupancy from before the other's
// (no earlier bucket mixed in) or skips one after the other's (no bucket left
// out), and the last holds the final occupancy. Where a row gives it, the
// interval reported first after the move is the one in progress at the step,
// with the occupancy seen in it.
TEST_F(Occupancy, EveryOccupancyIsReportedInExactlyOneIntervalWhateverTheClockStep) {
  struct Reported {
    std::int64_t start, end;
    int min, max;
  };
  struct Case {
    std::string name;
    std::string start;               // when the scenario is built
    int scenesBefore;                // a second apart, before the clock moves
    std::string setTo;               // the time of the first scene after it; empty: `shift`
    int shift;                       // seconds the clock moves by
    int scenesAfter;                 // after the move, a second apart
    std::optional<Reported> atStep;  // the interval reported first after the move
    int gap = 0;                     // seconds the scenes pause before each of the last `gapScenes` before the move
    int gapScenes = 0;
  };
  constexpr int crowd = 40;
  const auto seconds = [](const char* text) { return unixSecondsOf(pt::time_from_string(text)); };
  const Reported inProgress{seconds("2026-06-01 10:16:05"), seconds("2026-06-01 10:17:00"), 1, 3};
  std::vector<Case> cases = {
      {"back 120 s", "2026-06-01 10:16:05", 30, "2026-06-01 10:14:36", 0, 30, inProgress},
      {"forward 2 minutes", "2026-06-01 10:16:05", 30, "2026-06-01 10:18:36", 0, 30, inProgress},
      {"forward 3 minutes", "2026-06-01 10:16:05", 30, "2026-06-01 10:19:36", 0, 30, inProgress},
      {"back a day", "2026-06-01 10:16:05", 30, "2026-05-31 10:16:36", 0, 30, inProgress},
      // Scene 20, two or three minutes after scene 19, brings the third person; the clock moves a second later.
      {"a gap of 2 minutes, then forward 61 s", "2026-06-01 10:16:05", 21, "", 61, 40,
       Reported{seconds("2026-06-01 10:18:00"), seconds("2026-06-01 10:19:00"), 3, 3}, 120, 1},
      {"a gap of 3 minutes, then back 120 s", "2026-06-01 10:16:05", 21, "", -120, 40,
       Reported{seconds("2026-06-01 10:19:00"), seconds("2026-06-01 10:20:00"), 3, 3}, 180, 1},
      {"gaps of 90 s before each of the last 30 scenes, no step", "2026-06-01 10:16:05", 60, "", 0, 60, std::nullopt,
       90, 30},
  };
  for (int step : {1, 30, 59, 60, 61, 100, 120, 3600}) {
    for (int sign : {-1, 1}) {
      for (int moment : {5, 30, 59}) {
        cases.push_back({(sign < 0 ? "back " : "forward ") + std::to_string(step) + " s at second " +
                             std::to_string(moment) + " of the minute",
                         "2026-06-01 10:16:00", 60 + moment, "", sign * step, 130, std::nullopt});
      }
    }
  }
  // A move of up to a minute, or of more, a second after a gap of 2 to 5
  // minutes before the last arrival.
  for (int step : {30, 60, 61, 120, 3600}) {
    for (int sign : {-1, 1}) {
      for (int gap : {125, 295}) {
        cases.push_back({(sign < 0 ? "back " : "forward ") + std::to_string(step) + " s a second after a gap of " +
                             std::to_string(gap) + " s",
                         "2026-06-01 10:16:00", 64, "", sign * step, 130, std::nullopt, gap, 1});
      }
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& path : {objectCountingIntervalPath, objectCountingHistoryPath})
      fs::remove_all(real(path));
    clock.setSystemTime(systemTimeOf(pt::time_from_string(c.start)));
    scenes = Walk();
    build(areaConfig(3, Config::OccupancyThreshold(false, 0, Op::MoreThan, 0), {"human"}, true));
    std::vector<Reported> reported;
    int scene = 0, occupancy = 0;
    // Person n enters in scene 10n + 1, one more where `arriving`; everyone stands on a grid inside the area.
    const auto next = [&](bool entering, bool crowded, bool arriving) {
      if (entering && !crowded && (scene % 10 == 0 || arriving)) ++occupancy;
      ++scene;
      std::vector<std::tuple<int, float, float>> places;
      for (int n = 0; n < (crowded ? crowd : occupancy); ++n)
        places.emplace_back(n, -0.4f + 0.08f * static_cast<float>(n % 10),
                            -0.3f + 0.15f * static_cast<float>(n / 10));
      scenario->analyzeImpl(scenes.frame(places), utcTimeNow());
      const auto interval =
          scenario->getEventInterval(std::chrono::system_clock::to_time_t(ovk::clock::systemNow()));
      if (interval && interval->max.count("human"))
        reported.push_back(
            {interval->start, interval->end, interval->min.at("human"), interval->max.at("human")});
    };
    for (int i = 0; i < c.scenesBefore; ++i) {
      clock.advance(std::chrono::seconds(1));
      const bool afterGap = i >= c.scenesBefore - c.gapScenes;
      if (afterGap) clock.advance(std::chrono::seconds(c.gap));
      next(true, false, afterGap);
    }
    clock.advance(std::chrono::seconds(1));
    if (!c.setTo.empty())
      clock.setSystemTime(systemTimeOf(pt::time_from_string(c.setTo)));
    else
      clock.setSystemTime(ovk::clock::systemNow() + std::chrono::seconds(c.shift));
    const std::size_t before = reported.size();
    for (int i = 0; i < c.scenesAfter; ++i) {
      if (i > 0) clock.advance(std::chrono::seconds(1));
      next(!c.atStep, i < 3, i == 3);
    }
    // A minute without scenes; the next one reports the interval of the last update.
    clock.advance(std::chrono::seconds(61));
    next(false, false, false);

    // An interval of the crowd's scenes alone has the crowd for its minimum;
    // one with the crowd and others hides the others' maximum.
    int crowds = 0, mixed = 0, skipped = 0, lastMin = 0;
    std::optional<int> lastMax;
    for (const Reported& interval : reported) {
      crowds += interval.max == crowd ? 1 : 0;
      if (interval.min == crowd) continue;
      mixed += interval.min < lastMin ? 1 : 0;
      skipped += lastMax && interval.min > *lastMax + 1 ? 1 : 0;
      lastMin = interval.min;
      lastMax = interval.max == crowd ? std::nullopt : std::optional<int>(interval.max);
    }
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported.front().min, 1);
    EXPECT_EQ(reported.back().max, occupancy);
    EXPECT_GE(crowds, 1) << "the crowd is not reported";
    EXPECT_EQ(mixed, 0) << "intervals that hold an occupancy from before the one reported before them";
    EXPECT_EQ(skipped, 0) << "intervals that skip an occupancy after the one reported before them";
    // A day and two hours either side of the start.
    const auto from = static_cast<unsigned long>(seconds(c.start.c_str()) - 93600);
    const std::optional<PublicOccupancyInAreaEntry> history =
        OccupancyHistoryReader(3, {}, occupancyInAreaHistoryPrefix, 3360, 900)
            .getBuckets(from, from + 187200);
    ASSERT_TRUE(history);
    EXPECT_EQ(history->minCounts.at("human"), 1u);
    EXPECT_EQ(history->maxCounts.at("human"), static_cast<std::uint32_t>(crowd));
    if (c.atStep) {
      ASSERT_GT(reported.size(), before);
      const Reported& got = reported[before];
      EXPECT_EQ(got.start, c.atStep->start);
      EXPECT_EQ(got.end, c.atStep->end);
      EXPECT_EQ(got.min, c.atStep->min);
      EXPECT_EQ(got.max, c.atStep->max);
    }
    scenario.reset();
  }
}

}  // namespace
}  // namespace scw
