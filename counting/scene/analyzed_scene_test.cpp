// Alarm states and the analysed-scene message.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "counting/scene/AnalyzedScene.h"

namespace {

using scw::AlarmDetectionState;
using scw::AnalyzedSceneMessage;
using scw::AnalyzedSceneObject;

TEST(AlarmDetectionState, OnlyTriggeredAndNotFilteredOutIsAlarming) {
  struct Case {
    AlarmDetectionState state;
    bool alarming;
    bool notFilteredOut;
  };
  // All four combinations are covered. A filtered-out state counts as non-alarming even when
  // triggered, so {true, true} has to be in the non-alarming set and missing from the
  // not-filtered-out one.
  for (const Case c : {Case{{false, false}, false, true}, Case{{true, false}, true, true},
                       Case{{false, true}, false, false}, Case{{true, true}, false, false}}) {
    SCOPED_TRACE(testing::Message() << c.state.triggered << c.state.filteredOut);
    EXPECT_EQ(c.state.isAlarming(), c.alarming);
    // Comparing the membership with the flag checks both directions: a state missing from the set
    // and one wrongly in it fail alike.
    EXPECT_EQ(AlarmDetectionState::getNonAlarmingStates().count(c.state) == 1, !c.alarming);
    EXPECT_EQ(AlarmDetectionState::getNotFilteredOutStates().count(c.state) == 1, c.notFilteredOut);
  }
  EXPECT_EQ(AlarmDetectionState::getAnyAlarmingState(), (AlarmDetectionState{true, false}));
}

TEST(AlarmDetectionState, OrdersOnTriggeredThenFilteredOut) {
  // Listed in ascending order, so the indices give the expected result of each comparison: {false,
  // true} at 1 is below {true, false} at 2 because triggered is compared first.
  const AlarmDetectionState order[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      EXPECT_EQ(order[i] < order[j], i < j);
      EXPECT_EQ(order[i] <= order[j], i <= j);
      EXPECT_EQ(order[i] > order[j], i > j);
      EXPECT_EQ(order[i] >= order[j], i >= j);
      EXPECT_EQ(order[i] == order[j], i == j);
      EXPECT_EQ(order[i] != order[j], i != j);
    }
  }
}

TEST(AnalyzedSceneMessage, KeepsObjectsPerScenarioAndRefusesUnknownIds) {
  AnalyzedSceneMessage message(2, 1234567);
  EXPECT_EQ(message.getType(), "analyzedScene");
  EXPECT_EQ(message.getDeviceNbr(), 2);
  EXPECT_EQ(message.getTimestamp(), 1234567);

  AnalyzedSceneObject object(ovk::Geometry::Polygon(0.f, 1.f, 0.f, 1.f));
  object.classScores = {{"human", 0.5f}};
  object.id = 7;
  object.alarmDetectionState = {true, false};
  message.setAnalyzedObjects(5, {object});
  // An empty list still makes the id known, which containsAnalyzerId(1) checks below.
  message.setAnalyzedObjects(1, {});
  message.setAnalyzedObjects(5, {object, object});  // replaces

  // Ids come back ascending, although 5 was set before 1.
  EXPECT_EQ(message.getAnalyzerIds(), (std::vector<int>{1, 5}));
  EXPECT_TRUE(message.containsAnalyzerId(1));
  EXPECT_FALSE(message.containsAnalyzerId(3));
  EXPECT_EQ(message.getAnalysis(5).size(), 2u);
  EXPECT_THROW(message.getAnalysis(3), std::out_of_range);
}

// Builds an object that differs only in what the queries look at; the outline is the same for
// each, and without scores it has no label.
AnalyzedSceneObject makeObject(int id, AlarmDetectionState state, bool durationExceeded,
                               std::map<std::string, float> scores = {}) {
  AnalyzedSceneObject object(ovk::Geometry::Polygon(0.f, 1.f, 0.f, 1.f));
  object.id = id;
  object.alarmDetectionState = state;
  object.alarmDurationExceeded = durationExceeded;
  object.classScores = std::move(scores);
  return object;
}

// An object raises the alarm only when it is triggered, not filtered out and still within its
// duration; both queries are checked against the same lists so that they cannot drift apart.
TEST(AnalyzedSceneMessage, AlarmQueriesSkipFilteredAndDurationExceededObjects) {
  struct Case {
    const char* name;
    std::vector<AnalyzedSceneObject> objects;
    bool alarm;
    std::vector<int> alarmingIds;
  };
  // In the mixed case 2 falls out for its duration and 3 for its filter, which leaves 4, 1, 4: one
  // entry per alarming object, not per id.
  const Case cases[] = {
      {"no objects", {}, false, {}},
      {"only alarming object exceeded its duration", {makeObject(1, {true, false}, true)}, false, {}},
      {"triggered but filtered out", {makeObject(1, {true, true}, false)}, false, {}},
      {"not triggered", {makeObject(1, {false, false}, false), makeObject(2, {false, true}, false)}, false, {}},
      {"mixed, order and duplicates kept",
       {makeObject(4, {true, false}, false), makeObject(2, {true, false}, true), makeObject(3, {true, true}, false),
        makeObject(1, {true, false}, false), makeObject(4, {true, false}, false)},
       true,
       {4, 1, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnalyzedSceneMessage message(0, 0);
    message.setAnalyzedObjects(3, c.objects);
    EXPECT_EQ(message.hasAnalyzerAlarm(3), c.alarm);
    EXPECT_EQ(message.getAlarmingObjectIds(3), c.alarmingIds);
    // An absent id never throws here.
    EXPECT_FALSE(message.hasAnalyzerAlarm(9));
    EXPECT_TRUE(message.getAlarmingObjectIds(9).empty());
  }
}

TEST(AnalyzedSceneMessage, LookupGivesFirstLabelOfFirstObjectWithThatId) {
  AnalyzedSceneMessage message(0, 0);
  // The second object with id 5 has the higher score, 1.0, and "bike" sorts before "human", so a
  // search across both objects would answer "bike".
  message.setAnalyzedObjects(
      1, {makeObject(5, {}, false, {{"vehicle", 0.9f}, {"human", 0.2f}}), makeObject(5, {}, false, {{"bike", 1.f}}),
          makeObject(6, {}, false, {})});
  // The smallest key, not the best score, and the first object with the id.
  EXPECT_EQ(message.lookupObjectClassification(1, 5), "human");
  EXPECT_EQ(message.lookupObjectClassification(1, 6), "");  // no labels
  EXPECT_EQ(message.lookupObjectClassification(1, 7), "");
  // An unknown scenario gives the empty label too, where getAnalysis would throw.
  EXPECT_EQ(message.lookupObjectClassification(2, 5), "");
}

}  // namespace
