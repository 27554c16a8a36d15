// Alarm states and the analysed-scene message.
#include <gtest/gtest.h>

#include <stdexcept>

#include "counting/AnalyzedScene.h"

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
  // All four combinations of the two flags, so the sets checked below are pinned completely: three
  // states are non-alarming, and two are not filtered out.
  for (const Case c : {Case{{false, false}, false, true}, Case{{true, false}, true, true},
                       Case{{false, true}, false, false}, Case{{true, true}, false, false}}) {
    SCOPED_TRACE(testing::Message() << c.state.triggered << c.state.filteredOut);
    EXPECT_EQ(c.state.isAlarming(), c.alarming);
    EXPECT_EQ(AlarmDetectionState::getNonAlarmingStates().count(c.state) == 1, !c.alarming);
    // Membership here ignores triggered: {false, false} is in this set although it does not alarm.
    EXPECT_EQ(AlarmDetectionState::getNotFilteredOutStates().count(c.state) == 1, c.notFilteredOut);
  }
  EXPECT_EQ(AlarmDetectionState::getAnyAlarmingState(), (AlarmDetectionState{true, false}));
}

TEST(AlarmDetectionState, OrdersOnTriggeredThenFilteredOut) {
  // Listed in ascending order, so comparing the indices gives the expected result for each
  // operator. Triggered weighs more: {false, true} at index 1 sorts below {true, false} at index
  // 2.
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
  // Id 5 goes in before id 1, so the ids read back as {1, 5} show ascending order, not insertion
  // order.
  message.setAnalyzedObjects(5, {object});
  // An empty object list still registers its id, which containsAnalyzerId(1) confirms below.
  message.setAnalyzedObjects(1, {});
  message.setAnalyzedObjects(5, {object, object});  // replaces

  EXPECT_EQ(message.getAnalyzerIds(), (std::vector<int>{1, 5}));
  EXPECT_TRUE(message.containsAnalyzerId(1));
  EXPECT_FALSE(message.containsAnalyzerId(3));
  // Two, not three: the second call for id 5 dropped the first call's object.
  EXPECT_EQ(message.getAnalysis(5).size(), 2u);
  EXPECT_THROW(message.getAnalysis(3), std::out_of_range);
}

}  // namespace
