/*
 * These tests drive one crossline counting scenario scene by scene and compare what it reports
 * with hand-worked expectations. Each test builds the scenario from a line configuration, moves
 * objects over the line at x = 0, and then reads the per-object results, the accumulated counts,
 * the passthrough countdown or the recorded drawings. The scene source and the scenario are shared
 * through the fixture, so successive walks within a test continue the same tracks and the same
 * clock. Rebuilding with the state object taken from the old scenario carries the counting state
 * over.
 */
#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "counting/testing/CountingFixtures.h"
#include "ovk/sys/Log.h"
#include "scenarios/handler/ScenarioBuilders.h"

namespace scw {
namespace {

using namespace testing;

// The sign changes between 0.1 and -0.1, so index 3 is the first position past the line.
const std::vector<float> kWestwards = {0.5f, 0.3f, 0.1f, -0.1f, -0.3f, -0.5f};

TEST_F(Crossline, CountsACrossingInTheCountedDirectionOnceAndAgainstItNever) {
  // One entry per scene of the path: the alarm belongs to the scene at index 3, not to the ones
  // before or after it.
  const std::vector<bool> countedAtCrossing = {false, false, false, true, false, false};
  const std::vector<bool> never(6, false);
  struct Case {
    std::string direction;
    // Only references are kept, so the vectors named in a case have to outlive the loop.
    const std::vector<float>& path;
    const std::vector<bool>& expected;
  };
  // The unknown name "sideways" is expected to count the westward path just as "rightToLeft" does.
  for (const Case& c : {Case{"leftToRight", kEastwards, countedAtCrossing}, Case{"leftToRight", kWestwards, never},
                        Case{"rightToLeft", kWestwards, countedAtCrossing}, Case{"rightToLeft", kEastwards, never},
                        Case{"sideways", kWestwards, countedAtCrossing}}) {
    SCOPED_TRACE(c.direction);
    // Every case walks object 1 again, so it starts from a new scene source, without the track of
    // the case before.
    scenes = Walk();
    build(lineConfig(1, c.direction)).getStateObject().resetAccumulatedCounts();
    EXPECT_EQ(alarming(walk(1, c.path)), c.expected);
    const int total = std::count(c.expected.begin(), c.expected.end(), true);
    // The whole map is compared: where nothing is counted, the "human" key must still be there
    // with 0.
    EXPECT_EQ(scenario->getAccumulatedCounts(), (std::map<std::string, int>{{"human", total}}));
  }
}

TEST_F(Crossline, BackAndForthOverTheLineCountsOnce) {
  build(lineConfig(1));
  // The step from -0.1 to 0.01 makes the count. The three later steps from -0.01 to 0.01 go the
  // same way but add nothing, because the object never got far from the line in between.
  walk(1, {-0.3f, -0.1f, 0.01f, -0.01f, 0.01f, -0.01f, 0.01f, -0.01f, 0.01f});
  EXPECT_EQ(scenario->getAccumulatedCounts().at("human"), 1);
  // Far away and back over the line: a second count.
  walk(1, {0.3f, -0.3f, 0.3f});
  EXPECT_EQ(scenario->getAccumulatedCounts().at("human"), 2);
}

TEST_F(Crossline, ACountBlockedByAFilterIsMadeWhenTheFilterReleasesTheObject) {
  bool blocked = true;
  // The filter follows the local flag, so changing the flag further down releases the object
  // without a rebuild.
  build(lineConfig(1)).insertFilter(std::make_unique<SwitchFilter>(blocked));
  const auto whileBlocked = walk(1, {-0.5f, -0.3f, -0.1f, 0.1f, 0.3f});
  EXPECT_EQ(alarming(whileBlocked), std::vector<bool>(5, false));
  // Index 3 is x = 0.1, the first position past the line: the crossing is detected there, but the
  // filter keeps it from alarming.
  EXPECT_TRUE(whileBlocked[3].alarmDetectionState.triggered);
  EXPECT_TRUE(whileBlocked[3].alarmDetectionState.filteredOut);
  // This frame is not analyzed; it only supplies an object with id 1 to look up the data by.
  EXPECT_TRUE(scenario->getData(*scenes.frame({{1, 0.3f, 0.0f}}).objects[0]).hasPendingCount);
  EXPECT_EQ(scenario->getAccumulatedCounts().at("human"), 0);

  blocked = false;
  // The object is already past the line and crosses nothing here, so the alarm in the first scene
  // comes from the pending count. The two scenes after it show that the count is made once.
  EXPECT_EQ(alarming(walk(1, {0.5f, 0.6f, 0.7f})), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(scenario->getAccumulatedCounts().at("human"), 1);
}

TEST_F(Crossline, ACountShowsForOneSecondEvenWhenVisuallyFiltered) {
  const bool hidden = true;
  build(lineConfig(1)).insertVisualFilter(std::make_unique<SwitchFilter>(hidden));
  const auto crossing = walk(1, {-0.3f, -0.1f, 0.1f});
  // Before the count the visual filter does hide the object, so its visibility in the next scene
  // is due to the count.
  EXPECT_FALSE(crossing[1].isVisible);
  ASSERT_TRUE(crossing[2].isCounted);
  EXPECT_TRUE(crossing[2].isVisible);
  // Ten more scenes 100 ms apart reach exactly one second after the count.
  const auto after = walk(1, std::vector<float>(11, 0.3f));
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(after[i].isCounted) << i;
    EXPECT_TRUE(after[i].isVisible) << i;
  }
  // The limit is inclusive: after[9] lies 1.0 s after the count and still shows it, after[10] lies
  // 1.1 s after it and does not.
  EXPECT_FALSE(after[10].isCounted);
  EXPECT_FALSE(after[10].isVisible);
}

TEST_F(Crossline, PassthroughMarksEveryPeriodthCountAndItsCountdownSurvivesAReconfiguration) {
  build(lineConfig(1, "leftToRight", 3));
  std::vector<bool> markers;
  // Only alarming results add a marker, so a crossing gives one entry however many scenes it
  // takes. Each call needs a new id to be a new object.
  auto crossWith = [&](int id) {
    for (const auto& result : walk(id, kEastwards))
      if (result.alarmDetectionState.isAlarming()) markers.push_back(result.passthroughReached);
  };
  for (int id = 1; id <= 4; ++id) crossWith(id);
  EXPECT_EQ(markers, (std::vector<bool>{false, false, true, false}));

  // The same configuration again: the state goes on, two counts to the marker.
  build(lineConfig(1, "leftToRight", 3), scenario->takeStateObject());
  // The third count reached the marker and reloaded the countdown to 3, and the fourth lowered it
  // to 2. Objects 5 and 6 use these up, so the marker comes with 6.
  EXPECT_EQ(scenario->getPassthrough(), 2);
  crossWith(5);
  crossWith(6);
  EXPECT_EQ(markers, (std::vector<bool>{false, false, true, false, false, true}));

  // A new period restarts the countdown; a reset reloads it.
  build(lineConfig(1, "leftToRight", 5), scenario->takeStateObject());
  EXPECT_EQ(scenario->getPassthrough(), 5);
  crossWith(7);
  EXPECT_EQ(scenario->getPassthrough(), 4);
  scenario->resetPassthrough();
  EXPECT_EQ(scenario->getPassthrough(), 5);
}

TEST_F(Crossline, SendCountMakesEachAccumulatedClassOneHigher) {
  // With a period of 3, the walk below takes one count and leaves two to the marker.
  build(lineConfig(1, "leftToRight", 3, false, false, {"human", "car"}), std::nullopt, false);
  walk(1, kEastwards);
  scenario->handleSendCount();
  // The added counts come out as results of the next analyzed scene, even one without objects, and
  // only once: the scene after it gives none.
  const auto results = analyze(scenes.frame({}));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].getClassification().first, "human");
  // Together with the walked crossing the two added counts make three, so exactly one of them
  // carries the marker, here the "human" one.
  EXPECT_TRUE(results[0].passthroughReached);
  EXPECT_EQ(results[1].getClassification().first, "car");
  EXPECT_FALSE(results[1].passthroughReached);
  for (const auto& result : results) {
    EXPECT_EQ(result.id, -1);
    EXPECT_TRUE(result.alarmDetectionState.isAlarming());
    EXPECT_FALSE(result.isVisible);
  }
  // The configured class "car" is accumulated under "vehicle", which goes from 0 to 1, while
  // "human" goes from 1 to 2.
  EXPECT_EQ(scenario->getAccumulatedCounts(), (std::map<std::string, int>{{"human", 2}, {"vehicle", 1}}));
  EXPECT_TRUE(analyze(scenes.frame({})).empty());
}

TEST_F(Crossline, AnObjectWhoseClassCannotBeCountedIsSkippedAndTheOthersCount) {
  build(lineConfig(1, "leftToRight", 3, false, false, {"human", "bike"}), std::nullopt, true);
  // Without subclasses the same scenario is left out when built.
  std::unique_ptr<CrosslineCountingScenario> refused;
  // A refused build throws and leaves the caller's pointer empty.
  EXPECT_THROW(buildCrosslineCountingScenario(refused, lineConfig(2, "leftToRight", 3, false, false, {"bike"}), {},
                                              device, std::nullopt, analytics(false)),
               ScenarioBuildError);
  EXPECT_FALSE(refused);

  build(lineConfig(1), std::nullopt, false);
  ovk::log::CaptureForTest capture;
  for (float x : kEastwards) {
    // "bike" scores highest, so object 1 is skipped although it also has a "human" score. Object 2
    // walks in scenes of its own, offset in y.
    analyze(scenes.frame({{1, x, 0.0f}}, {{"bike", 0.9f}, {"human", 0.5f}}));
    analyze(scenes.frame({{2, x, 0.5f}}));
  }
  // The warning is expected once for the object, not once for each scene it appears in.
  EXPECT_EQ(capture.count(LOG_WARNING, "Scenario 1 skips object 1: class 'bike' has no top class\n"), 1);
  EXPECT_EQ(scenario->getAccumulatedCounts(), (std::map<std::string, int>{{"human", 1}}));
}

TEST_F(Crossline, DrawsBlockedObjectsUnderItsTagWhenTheTagIsConsumed) {
  const bool blocked = true;
  build(lineConfig(7)).insertFilter(std::make_unique<SwitchFilter>(blocked, "held"));
  auto log = std::make_shared<RecordingVisualLog>();
  scenario->setVisualLog(log);
  analyze(scenes.frame({{42, -0.3f, 0.0f}}, {{"human", 0.9f}, {"animal", 0.1f}}));
  // An unconfident animal: every filter blocks it, in the order the builder put them.
  analyze(scenes.frame({{43, 0.3f, 0.0f}}, {{"animal", 0.9f}}, false));
  // The scenario id is padded to two digits and the object id to five. Object 42 passes the
  // builder's own filters and lists only "held"; object 43 lists all three names, with the
  // inserted filter last.
  EXPECT_EQ(log->entries, (std::vector<std::string>{"begin 1 scenario.crosslinecounting.07", "name blocked.00042.animal",
                                                    "bottom-left held", "post",
                                                    "begin 1 scenario.crosslinecounting.07", "name blocked.00043.animal",
                                                    "bottom-left objectClassification, lowConfidence, held", "post"}));
}

}  // namespace
}  // namespace scw
