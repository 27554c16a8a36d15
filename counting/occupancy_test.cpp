/*
 * Tests the occupancy alarm in two layers: the threshold state machine alone, then the area
 * scenario that counts objects in each scene and feeds such an alarm. Times are passed in as
 * microseconds, so delays are tested without waiting. The alarm keeps the moment its condition
 * began to hold, which makes the order of calls and their rising times part of each test. Scenario
 * tests build a configuration, analyze made-up scenes and then ask for occupancies, status and
 * progress.
 */
#include <gtest/gtest.h>
#include <syslog.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "counting/testing/CountingFixtures.h"
#include "ovk/sys/Log.h"
#include "scenarios/handler/ScenarioBuilders.h"

namespace scw {
namespace {

using namespace testing;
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
    // The alarm is held by value and carries its state from step to step, so the steps of a case
    // must run in order.
    ThresholdAlarm alarm;
    std::vector<Step> steps;
  };
  const auto notReached = ThresholdAlarm::notReached;
  const auto pending = ThresholdAlarm::pending;
  const auto reached = ThresholdAlarm::reached;
  // Both comparisons are strict: 5 is not more than 5. With the 3 second delay, the count of 2 at
  // second 5 clears the start time, so the condition met again at second 6 is reached at 9. A
  // negative delay or an unknown operator gives notReached, even for a count that exceeds the
  // level.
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
  // Taken by non-const reference because asking for the status updates the alarm.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Step& step : c.steps) EXPECT_EQ(c.alarm.getAlarmStatus(step.count, step.seconds * kSecond), step.expected);
  }
}

TEST(ThresholdAlarm, ProgressRunsFromZeroToOneOnlyWhileADelayRuns) {
  ThresholdAlarm delayed(true, 2, Op::MoreThan, 10);
  // Asking for progress starts the delay by itself, so the status call after it finds the alarm
  // already pending.
  EXPECT_EQ(delayed.getAlarmProgress(3, 0), 0.0f);  // starts the delay
  EXPECT_EQ(delayed.getAlarmStatus(3, 0), ThresholdAlarm::pending);
  EXPECT_FLOAT_EQ(*delayed.getAlarmProgress(3, 4 * kSecond), 0.4f);
  EXPECT_EQ(delayed.getAlarmProgress(3, 10 * kSecond), 1.0f);
  // A count of 2 is not more than 2: progress goes away and the pending state is cleared by this
  // call, without a status call in between.
  EXPECT_FALSE(delayed.getAlarmProgress(2, 11 * kSecond));
  EXPECT_FALSE(delayed.isPending());

  ThresholdAlarm immediate(true, 2, Op::MoreThan, 0);
  // Without a delay there is nothing to show progress for, although the threshold is exceeded.
  EXPECT_FALSE(immediate.getAlarmProgress(3, 0));
  ThresholdAlarm off(false, 2, Op::MoreThan, 10);
  EXPECT_FALSE(off.getAlarmProgress(3, 0));
  EXPECT_FALSE(off.isPending());
}

TEST(ThresholdAlarm, ProgressStaysExactMonthsIntoTheMonotonicClock) {
  for (long long days : {1LL, 45LL, 120LL, 400LL}) {
    SCOPED_TRACE(days);
    // At 400 days the time is about 3.5e13 microseconds, where neighbouring float values lie some
    // 2 seconds apart. The start must therefore be subtracted in integers before the conversion,
    // or progress would jump. The odd remainder keeps the start off a whole second.
    const long long start = days * 86'400 * kSecond + 123'457;
    ThresholdAlarm alarm(true, 0, Op::MoreThan, 10);
    ASSERT_EQ(alarm.getAlarmStatus(1, start), ThresholdAlarm::pending);
    float previous = 0.0f;
    for (long long step = 1; step <= 100; ++step) {
      // Stopping one microsecond short of each tenth keeps the last step at 9999999, just inside
      // the delay.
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

TEST_F(Occupancy, CountsTheObjectsInsideTheAreaPerCountedClass) {
  build(areaConfig(3, Config::OccupancyThreshold(false, 0, Op::MoreThan, 0), {"human", "car"}), false);
  // Counted classes are listed with 0 before any scene arrives, and the configured "car" appears
  // under its top class "vehicle".
  EXPECT_EQ(scenario->getOccupancies(), (std::map<std::string, int>{{"human", 0}, {"vehicle", 0}}));
  const auto results = scenario->analyzeImpl(crowd(3, 2, {{"car", 0.9f}}), utcTime);
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(scenario->getOccupancies(), (std::map<std::string, int>{{"human", 0}, {"vehicle", 3}}));
  for (const auto& result : results) EXPECT_EQ(result.isCounted, result.id < 100) << result.id;

  // Occupancy describes the latest scene and is not a running total, so an empty scene brings it
  // back to 0.
  scenario->analyzeImpl(crowd(0, 0), utcTime);
  EXPECT_EQ(scenario->getOccupancies(), (std::map<std::string, int>{{"human", 0}, {"vehicle", 0}}));
}

TEST_F(Occupancy, FilteredObjectsAreTriggeredButNeitherCountedNorShown) {
  bool blocked = true;
  build(areaConfig(3, Config::OccupancyThreshold(false, 0, Op::MoreThan, 0))).insertFilter(
      std::make_unique<SwitchFilter>(blocked));
  const auto results = scenario->analyzeImpl(crowd(1, 0), utcTime);
  ASSERT_EQ(results.size(), 1u);
  // The filter acts after the area test: the object stays marked as triggered, but filteredOut
  // keeps it from being counted and shown.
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
  // The delay keeps running while the count moves between 3 and 4, since both exceed 2, and
  // progress stays at 1 once the alarm is on. The drop to 2 at 13 seconds resets it, so one second
  // later it is pending from 0 again.
  for (const Step& step : {Step{3, 0, Status::pending, 0.0f}, Step{3, 5 * kSecond, Status::pending, 0.5f},
                           Step{4, 10 * kSecond, Status::alarm, 1.0f}, Step{3, 12 * kSecond, Status::alarm, 1.0f},
                           Step{2, 13 * kSecond, Status::notReached, std::nullopt},
                           Step{3, 14 * kSecond, Status::pending, 0.0f}}) {
    SCOPED_TRACE(step.at);
    // Leaves 100'000 microseconds for the step to the next frame, so that the scene lands exactly
    // at first + step.at.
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
TEST_F(Occupancy, DrawsItsDecisionsAndTheAreaUnderItsTag) {
  build(areaConfig(3, Config::OccupancyThreshold(false, 0, Op::MoreThan, 0), {"human"}));
  auto log = std::make_shared<RecordingVisualLog>();
  scenario->setVisualLog(log);
  scenario->analyzeImpl(scenes.frame({{42, 0.0f, 0.0f}}, {{"car", 0.9f}}), utcTime);
  // Unconfident too: both filters, in the order the builder put them.
  scenario->analyzeImpl(scenes.frame({{42, 0.0f, 0.0f}}, {{"car", 0.9f}}, false), utcTime);
  // The comparison covers order as well as content. The first scene is blocked by one filter, the
  // second by two, whose names are joined in a single label. The trigger box is drawn in the first
  // scene but not in the second.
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
  // A failed build leaves the caller's pointer empty, so no half-built scenario can be used by
  // mistake.
  EXPECT_FALSE(refused);

  build(areaConfig(3, Config::OccupancyThreshold(false, 0, Op::MoreThan, 0)), false);
  ovk::log::CaptureForTest capture;
  // The class "bike" cannot be counted, and the weaker human score does not step in for it: both
  // objects give no result and the human count stays 0.
  const auto results = scenario->analyzeImpl(crowd(2, 0, {{"bike", 0.9f}, {"human", 0.5f}}), utcTime);
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(capture.count(LOG_WARNING, "Scenario 3 skips object 0: class 'bike' has no top class\n"), 1);
  EXPECT_EQ(scenario->getOccupancies(), (std::map<std::string, int>{{"human", 0}}));
}

}  // namespace
}  // namespace scw
