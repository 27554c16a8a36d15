#include <gtest/gtest.h>
#include <syslog.h>

#include <filesystem>

#include "counting/CountingScenarioBuilders.h"
#include "counting/OccupancyInArea.h"
#include "counting/testing/CountingTesting.h"
#include "ovk/sys/Log.h"
#include "scenarios/handler/ScenarioBuilders.h"

namespace scw {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using Op = Config::OccupancyThresholdOperator;
using Status = OccupancyInArea::AlarmStatus;

constexpr long long kSecond = 1'000'000;

TEST(ThresholdAlarm, ReachesAfterTheDelayAndStartsAgainWhenTheConditionBreaks) {
  struct Step {
    int count;
    long long seconds;
    ThresholdAlarm::Status expected;
  };
  struct Case {
    const char* name;
    ThresholdAlarm alarm;
    std::vector<Step> steps;
  };
  const auto notReached = ThresholdAlarm::notReached;
  const auto pending = ThresholdAlarm::pending;
  const auto reached = ThresholdAlarm::reached;
  std::vector<Case> cases = {
      {"more than 5", ThresholdAlarm(true, 5, Op::MoreThan, 0), {{5, 0, notReached}, {6, 0, reached}}},
      {"less than 1", ThresholdAlarm(true, 1, Op::LessThan, 0), {{0, 0, reached}, {1, 0, notReached}}},
      {"delay 3 s",
       ThresholdAlarm(true, 2, Op::MoreThan, 3),
       {{3, 0, pending}, {3, 1, pending}, {3, 3, reached}, {3, 4, reached}, {2, 5, notReached}, {3, 6, pending},
        {3, 9, reached}}},
      {"disabled", ThresholdAlarm(false, 2, Op::MoreThan, 3), {{9, 0, ThresholdAlarm::disabled}}},
      {"negative delay", ThresholdAlarm(true, 2, Op::MoreThan, -1), {{3, 0, notReached}}},
      {"unknown operator", ThresholdAlarm(true, 2, static_cast<Op>(7), 0), {{3, 0, notReached}, {0, 0, notReached}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Step& step : c.steps) EXPECT_EQ(c.alarm.getAlarmStatus(step.count, step.seconds * kSecond), step.expected);
  }
}

TEST(ThresholdAlarm, ProgressRunsFromZeroToOneOnlyWhileADelayRuns) {
  ThresholdAlarm delayed(true, 2, Op::MoreThan, 10);
  EXPECT_EQ(delayed.getAlarmProgress(3, 0), 0.0f);  // starts the delay
  EXPECT_EQ(delayed.getAlarmStatus(3, 0), ThresholdAlarm::pending);
  EXPECT_FLOAT_EQ(*delayed.getAlarmProgress(3, 4 * kSecond), 0.4f);
  EXPECT_EQ(delayed.getAlarmProgress(3, 10 * kSecond), 1.0f);
  EXPECT_FALSE(delayed.getAlarmProgress(2, 11 * kSecond));
  EXPECT_FALSE(delayed.isPending());

  ThresholdAlarm immediate(true, 2, Op::MoreThan, 0);
  EXPECT_FALSE(immediate.getAlarmProgress(3, 0));
  ThresholdAlarm off(false, 2, Op::MoreThan, 10);
  EXPECT_FALSE(off.getAlarmProgress(3, 0));
  EXPECT_FALSE(off.isPending());
}

TEST(ThresholdAlarm, ProgressStaysExactMonthsIntoTheMonotonicClock) {
  for (long long days : {1LL, 45LL, 120LL, 400LL}) {
    SCOPED_TRACE(days);
    const long long start = days * 86'400 * kSecond + 123'457;
    ThresholdAlarm alarm(true, 0, Op::MoreThan, 10);
    ASSERT_EQ(alarm.getAlarmStatus(1, start), ThresholdAlarm::pending);
    float previous = 0.0f;
    for (long long step = 1; step <= 100; ++step) {
      const long long elapsed = step * kSecond / 10 - 1;
      const std::optional<float> progress = alarm.getAlarmProgress(1, start + elapsed);
      ASSERT_TRUE(progress);
      EXPECT_GE(*progress, previous);
      EXPECT_LE(*progress, 1.0f);
      EXPECT_NEAR(*progress, static_cast<double>(elapsed) / (10.0 * kSecond), 1e-6);
      previous = *progress;
    }
  }
}

// ---------------------------------------------------------------------------

Config::OccupancyInAreaScenario areaConfig(int id, const Config::OccupancyThreshold& threshold,
                                           std::set<std::string> classes = {"human"}, bool intervals = false) {
  Config::OccupancyInAreaScenario config(id, "area", "occupancyInArea", {1},
                                         Config::IncludeArea({-0.5, -0.5, -0.5, 0.5, 0.5, 0.5, 0.5, -0.5}),
                                         threshold, Config::EventInterval(intervals));
  config.objectClassifications = Config::Classifications(classes);
  return config;
}

class Occupancy : public CountingTree {
 protected:
  OccupancyInAreaAnalysis& build(const Config::OccupancyInAreaScenario& config, bool subclasses = true,
                                 std::optional<OccupancyInAreaScenarioStateObject> state = std::nullopt) {
    std::unique_ptr<OccupancyInAreaScenario> built;
    buildOccupancyInAreaScenario(built, config, {}, device, std::move(state), analytics(subclasses));
    scenario.reset(static_cast<OccupancyInAreaAnalysis*>(built.release()));
    return *scenario;
  }

  // n objects inside the area, the others outside.
  ParsedScene crowd(int inside, int outside = 1, std::map<std::string, float> classes = {{"human", 0.9f}}) {
    std::vector<std::tuple<int, float, float>> places;
    for (int i = 0; i < inside; ++i) places.emplace_back(i, -0.3f + 0.1f * static_cast<float>(i), 0.0f);
    for (int i = 0; i < outside; ++i) places.emplace_back(100 + i, 0.8f, 0.8f);
    return scenes.frame(places, classes);
  }

  ScenarioDevice device{1, 16.0f / 9.0f, false, std::make_unique<DefaultTriggerStrategyFactory>()};
  std::unique_ptr<OccupancyInAreaAnalysis> scenario;
  Walk scenes;
  pt::ptime utcTime = pt::time_from_string("2026-06-01 10:00:00");
};

TEST_F(Occupancy, CountsTheObjectsInsideTheAreaPerCountedClass) {
  build(areaConfig(3, Config::OccupancyThreshold(false, 0, Op::MoreThan, 0), {"human", "car"}), false);
  EXPECT_EQ(scenario->getOccupancies(), (std::map<std::string, int>{{"human", 0}, {"vehicle", 0}}));
  const auto results = scenario->analyzeImpl(crowd(3, 2, {{"car", 0.9f}}), utcTime);
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(scenario->getOccupancies(), (std::map<std::string, int>{{"human", 0}, {"vehicle", 3}}));
  for (const auto& result : results) EXPECT_EQ(result.isCounted, result.id < 100) << result.id;

  scenario->analyzeImpl(crowd(0, 0), utcTime);
  EXPECT_EQ(scenario->getOccupancies(), (std::map<std::string, int>{{"human", 0}, {"vehicle", 0}}));
}

TEST_F(Occupancy, FilteredObjectsAreTriggeredButNeitherCountedNorShown) {
  bool blocked = true;
  build(areaConfig(3, Config::OccupancyThreshold(false, 0, Op::MoreThan, 0))).insertFilter(
      std::make_unique<SwitchFilter>(blocked));
  const auto results = scenario->analyzeImpl(crowd(1, 0), utcTime);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].alarmDetectionState.triggered);
  EXPECT_TRUE(results[0].alarmDetectionState.filteredOut);
  EXPECT_FALSE(results[0].isCounted);
  EXPECT_FALSE(results[0].isVisible);
  EXPECT_EQ(scenario->getOccupancies().at("human"), 0);
}

TEST_F(Occupancy, MoreThanTwoWithATenSecondDelayGoesPendingThenAlarmsThenFallsBack) {
  build(areaConfig(3, Config::OccupancyThreshold(true, 2, Op::MoreThan, 10)));
  EXPECT_EQ(scenario->getThresholdTypeAndLevel(), std::make_tuple(Op::MoreThan, 2));
  struct Step {
    int inside;
    long long at;  // scene time after the first scene
    Status status;
    std::optional<float> progress;
  };
  const long long first = scenes.now() + 100'000;
  for (const Step& step : {Step{3, 0, Status::pending, 0.0f}, Step{3, 5 * kSecond, Status::pending, 0.5f},
                           Step{4, 10 * kSecond, Status::alarm, 1.0f}, Step{3, 12 * kSecond, Status::alarm, 1.0f},
                           Step{2, 13 * kSecond, Status::notReached, std::nullopt},
                           Step{3, 14 * kSecond, Status::pending, 0.0f}}) {
    SCOPED_TRACE(step.at);
    scenes.skip(first + step.at - scenes.now() - 100'000);
    const ParsedScene scene = crowd(step.inside);
    scenario->analyzeImpl(scene, utcTime);
    int total = 0;
    for (const auto& [name, count] : scenario->getOccupancies()) total += count;
    // As the engine asks: the status first, then the progress at the same time.
    EXPECT_EQ(scenario->getAlarmStatus(scene.timestamp), step.status);
    const std::optional<float> progress = scenario->getAlarmProgress(total, scene.timestamp);
    ASSERT_EQ(progress.has_value(), step.progress.has_value());
    if (progress) {
      EXPECT_NEAR(*progress, *step.progress, 1e-6);
    }
  }
}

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

TEST_F(Occupancy, DrawsItsDecisionsAndTheAreaUnderItsTag) {
  build(areaConfig(3, Config::OccupancyThreshold(false, 0, Op::MoreThan, 0), {"human"}));
  auto log = std::make_shared<RecordingVisualLog>();
  scenario->setVisualLog(log);
  scenario->analyzeImpl(scenes.frame({{42, 0.0f, 0.0f}}, {{"car", 0.9f}}), utcTime);
  // Unconfident too: both filters, in the order the builder put them.
  scenario->analyzeImpl(scenes.frame({{42, 0.0f, 0.0f}}, {{"car", 0.9f}}, false), utcTime);
  EXPECT_EQ(log->entries, (std::vector<std::string>{"begin 1 scenario.occupancyInArea.03", "name blocked.00042.car",
                                                    "bottom-left objectClassification",
                                                    "name trigger_boxes.00042.car", "name include_area", "post",
                                                    "begin 1 scenario.occupancyInArea.03", "name blocked.00042.car",
                                                    "bottom-left lowConfidence, objectClassification",
                                                    "name include_area", "post"}));
}

TEST_F(Occupancy, AClassThatCannotBeCountedLeavesTheScenarioOutOrSkipsTheObject) {
  std::unique_ptr<OccupancyInAreaScenario> refused;
  EXPECT_THROW(buildOccupancyInAreaScenario(refused,
                                            areaConfig(4, Config::OccupancyThreshold(false, 0, Op::MoreThan, 0),
                                                       {"bike", "human"}),
                                            {}, device, std::nullopt, analytics(false)),
               ScenarioBuildError);
  EXPECT_FALSE(refused);

  build(areaConfig(3, Config::OccupancyThreshold(false, 0, Op::MoreThan, 0)), false);
  ovk::log::CaptureForTest capture;
  const auto results = scenario->analyzeImpl(crowd(2, 0, {{"bike", 0.9f}, {"human", 0.5f}}), utcTime);
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(capture.count(LOG_WARNING, "Scenario 3 skips object 0: class 'bike' has no top class\n"), 1);
  EXPECT_EQ(scenario->getOccupancies(), (std::map<std::string, int>{{"human", 0}}));
}

}  // namespace
}  // namespace scw
