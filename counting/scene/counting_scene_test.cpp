// Count objects and the crossline counting and occupancy scene messages.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "counting/scene/CountingScene.h"

namespace {

using scw::AlarmDetectionState;
using scw::CountSceneObject;
using scw::CrosslineCountingSceneMessage;
using scw::EventIntervalData;
using scw::FenceAlarmDirection;
using scw::OccupancyInAreaSceneMessage;
using scw::Config::OccupancyThresholdOperator;
using scw::OccupancyInArea::AlarmStatus;
using ovk::Geometry::Polygon;
using ovk::Geometry::Polyline;

// A triggered object standing still, with all four flags false and no trail, for tests that tell
// objects apart by id or scores alone.
CountSceneObject makeObject(int id, std::map<std::string, float> scores = {{"human", 0.5f}}) {
  return CountSceneObject(Polygon(0.f, 1.f, 0.f, 1.f), {0.f, 0.f}, scores, id, {true, false}, false, false, false,
                          false, {});
}

// The four flags are neighbouring bools, so swapped arguments would still compile. The values
// alternate, true, false, true, false, so that exchanging two neighbours shows up in the
// expectations.
TEST(CountSceneObject, ConstructorTakesPassthroughBeforeConfident) {
  const std::vector<scw::TrailEntry> trail{{{0.1f, 0.2f}, 1000, 0}, {{0.3f, 0.4f}, 2000, 0}};
  const CountSceneObject object(Polygon(-1.f, 1.f, -0.5f, 0.5f), {0.25f, -0.5f}, {{"human", 0.75f}}, 7,
                                {true, true}, /*passthroughReached=*/true, /*isConfident=*/false,
                                /*isCounted=*/true, /*isVisible=*/false, trail);
  EXPECT_TRUE(object.passthroughReached);
  EXPECT_FALSE(object.isConfident);
  EXPECT_TRUE(object.isCounted);
  EXPECT_FALSE(object.isVisible);
  EXPECT_EQ(object.id, 7);
  EXPECT_EQ(object.alarmDetectionState, (AlarmDetectionState{true, true}));
  EXPECT_EQ(object.polygon, Polygon(-1.f, 1.f, -0.5f, 0.5f));
  EXPECT_EQ(object.velocity.x, 0.25f);
  EXPECT_EQ(object.velocity.y, -0.5f);
  // Stops the test here if the trail is short, as the next line indexes into it.
  ASSERT_EQ(object.trail.size(), 2u);
  EXPECT_EQ(object.trail[1].timestamp, 2000);
}

// The labels sit in a std::map and so are visited alphabetically, which is what makes the first
// label on a tie predictable whatever order they were written in.
TEST(CountSceneObject, ClassificationIsBestScoreAndFirstLabelOnTies) {
  struct Case {
    std::map<std::string, float> scores;
    std::string label;
    float score;
  };
  // In the second case "car" beats "bus" with 0.7 against 0.2 and then keeps its place against
  // "truck", as an equal score must not replace the best so far. No scores at all give an empty
  // label and 0.
  const Case cases[] = {
      {{{"car", 0.5f}, {"bus", 0.5f}}, "bus", 0.5f},
      {{{"bus", 0.2f}, {"car", 0.7f}, {"truck", 0.7f}}, "car", 0.7f},
      {{{"human", 0.9f}, {"vehicle", 0.1f}}, "human", 0.9f},
      {{{"human", 0.0f}}, "human", 0.0f},
      // The first entry is the starting best even below zero.
      {{{"a", -2.f}, {"b", -1.f}}, "b", -1.f},
      {{}, "", 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto result = makeObject(1, c.scores).getClassification();
    EXPECT_EQ(result.first, c.label);
    // Compared exactly: the score is handed back as it was given, not computed.
    EXPECT_EQ(result.second, c.score);
  }
}

TEST(CrosslineCountingSceneMessage, StoresPerScenarioAndReplaces) {
  CrosslineCountingSceneMessage message(3, 1'700'000'000'000'000LL);
  EXPECT_EQ(message.getType(), "crosslineCountingScene");
  EXPECT_EQ(CrosslineCountingSceneMessage::type, "crosslineCountingScene");
  EXPECT_EQ(message.getDeviceNbr(), 3);
  EXPECT_EQ(message.getTimestamp(), 1'700'000'000'000'000LL);

  // Apart from the segments, each value of scenario 5 is set twice with different contents, so
  // that merging the two or keeping the first would fail below.
  message.setCountObjects(5, {makeObject(1)});
  message.setCountObjects(5, {makeObject(2), makeObject(3)});
  message.setCountObjects(2, {});
  message.setAccumulatedCounts(5, {{"human", 1}});
  message.setAccumulatedCounts(5, {{"vehicle", 4}});
  message.setAccumulatedCounts(8, {{"human", 2}});  // no count objects for 8
  message.setLastCountReset(5, 100);
  message.setLastCountReset(5, 200);
  message.setAlarmDirection(5, FenceAlarmDirection::LeftToRight);
  message.setAlarmDirection(5, FenceAlarmDirection::RightToLeft);
  message.setSegments(5, {Polyline({0.f, 0.f}, {1.f, 1.f})});
  message.setEventInterval(5, EventIntervalData{{{"human", 3}}, 60, 120});
  message.setEventInterval(5, EventIntervalData{{{"human", 9}}, 120, 180});
  message.setEventInterval(8, std::nullopt);

  // Ids with count objects only, ascending.
  EXPECT_EQ(message.getScenarioIds(), (std::vector<int>{2, 5}));
  // Scenario 2 was given an empty list and is known all the same, while 8 has counts but never got
  // a list.
  EXPECT_TRUE(message.containsScenarioId(2));
  EXPECT_FALSE(message.containsScenarioId(8));
  ASSERT_EQ(message.getAnalysis(5).size(), 2u);
  EXPECT_EQ(message.getAnalysis(5)[0].id, 2);
  EXPECT_TRUE(message.getAnalysis(2).empty());

  // The second map replaces the first whole: no "human" is left over from it.
  EXPECT_EQ(message.getAccumulatedCounts(5), (std::map<std::string, int>{{"vehicle", 4}}));
  // Counts are kept apart from the object lists, so 8 is among them beside 5.
  EXPECT_EQ(message.getAccumulatedCounts().size(), 2u);
  EXPECT_EQ(message.getLastCountReset(5), 200);
  EXPECT_EQ(message.getLastCountReset(), (std::map<int, long>{{5, 200}}));
  EXPECT_EQ(message.getAlarmDirection(5), FenceAlarmDirection::RightToLeft);
  const auto segments = message.getSegments(5);
  ASSERT_TRUE(segments.has_value());
  ASSERT_EQ(segments->get().size(), 1u);
  EXPECT_EQ(segments->get()[0], Polyline({0.f, 0.f}, {1.f, 1.f}));
  const auto interval = message.getEventInterval(5);
  ASSERT_TRUE(interval.has_value());
  EXPECT_EQ(interval->counts, (std::map<std::string, int>{{"human", 9}}));
  EXPECT_EQ(interval->start, 120u);
  EXPECT_EQ(interval->end, 180u);
}

TEST(CrosslineCountingSceneMessage, UnknownIdsThrowOnlyFromMapGetters) {
  CrosslineCountingSceneMessage message(0, 0);
  message.setEventInterval(4, std::nullopt);  // stored empty reads as absent

  // Callers of these three have to check the id first or catch; the optional getters below can be
  // asked about any id.
  EXPECT_THROW(message.getAnalysis(4), std::out_of_range);
  EXPECT_THROW(message.getAccumulatedCounts(4), std::out_of_range);
  EXPECT_THROW(message.getLastCountReset(4), std::out_of_range);
  EXPECT_FALSE(message.getAlarmDirection(4).has_value());
  EXPECT_FALSE(message.getSegments(4).has_value());
  EXPECT_FALSE(message.getEventInterval(4).has_value());
  EXPECT_FALSE(message.getEventInterval(5).has_value());
  // Storing the empty interval for 4 must not make the scenario listed: only count objects do
  // that.
  EXPECT_TRUE(message.getScenarioIds().empty());
  EXPECT_TRUE(message.getAccumulatedCounts().empty());
  EXPECT_TRUE(message.getLastCountReset().empty());
}

TEST(OccupancyInAreaSceneMessage, StoresPerScenarioAndReplaces) {
  OccupancyInAreaSceneMessage message(1, 42);
  EXPECT_EQ(message.getType(), "occupancyInAreaScene");
  EXPECT_EQ(OccupancyInAreaSceneMessage::type, "occupancyInAreaScene");
  EXPECT_EQ(message.getDeviceNbr(), 1);
  EXPECT_EQ(message.getTimestamp(), 42);

  message.setCountObjects(7, {makeObject(1)});
  message.setCountObjects(7, {makeObject(2)});
  message.setOccupancies(7, {{"human", 1}});
  // A label at zero is kept as an entry, not dropped: the check below expects "vehicle" with 0.
  message.setOccupancies(7, {{"human", 2}, {"vehicle", 0}});
  message.setOccupancies(3, {{"human", 5}});  // no count objects for 3
  message.setIncludeArea(7, Polygon(0.f, 1.f, 0.f, 1.f));
  message.setIncludeArea(7, Polygon(-1.f, 0.f, -1.f, 0.f));
  message.setAlarmStatus(7, AlarmStatus::pending);
  message.setAlarmStatus(7, AlarmStatus::alarm);
  message.setAlarmProgress(7, 0.25f);
  // Scenario 3 has occupancies and an empty progress but no count objects, so it stays out of the
  // ids while both of its values can still be asked for.
  message.setAlarmProgress(3, std::nullopt);
  message.setThresholdTypeAndLevel(7, {OccupancyThresholdOperator::MoreThan, 4});
  // Operator and level are replaced together as one pair; a level of 2 beside MoreThan would mean
  // half the old setting survived.
  message.setThresholdTypeAndLevel(7, {OccupancyThresholdOperator::LessThan, 2});
  message.setEventInterval(7, scw::OccupancyInArea::EventIntervalData{{{"human", 0}}, {{"human", 3}}, {{"human", 1}},
                                                                     10, 70});

  EXPECT_EQ(message.getScenarioIds(), (std::vector<int>{7}));
  EXPECT_FALSE(message.containsScenarioId(3));
  ASSERT_EQ(message.getAnalysis(7).size(), 1u);
  EXPECT_EQ(message.getAnalysis(7)[0].id, 2);
  EXPECT_EQ(message.getOccupancies(7), (std::map<std::string, int>{{"human", 2}, {"vehicle", 0}}));
  EXPECT_EQ(message.getOccupancies().size(), 2u);
  EXPECT_EQ(message.getIncludeArea(7), Polygon(-1.f, 0.f, -1.f, 0.f));
  EXPECT_EQ(message.getAlarmStatus(7), AlarmStatus::alarm);
  EXPECT_EQ(message.getAlarmProgress(7), 0.25f);
  EXPECT_FALSE(message.getAlarmProgress(3).has_value());
  EXPECT_EQ(message.getThresholdTypeAndLevel(7), std::make_tuple(OccupancyThresholdOperator::LessThan, 2));
  const auto interval = message.getEventInterval(7);
  ASSERT_TRUE(interval.has_value());
  // The three maps hold 0, 3 and 1, so a mix-up of the aggregate's member order would read the
  // wrong number here.
  EXPECT_EQ(interval->max, (std::map<std::string, int>{{"human", 3}}));
  EXPECT_EQ(interval->average, (std::map<std::string, int>{{"human", 1}}));
  EXPECT_EQ(interval->start, 10u);
  EXPECT_EQ(interval->end, 70u);
}

TEST(OccupancyInAreaSceneMessage, UnknownIdsReadAsDisabledEmptyOrThrow) {
  OccupancyInAreaSceneMessage message(0, 0);
  // Status has no absent value: an unknown scenario reads just like one whose alarm is disabled,
  // so the status alone cannot tell the two apart.
  EXPECT_EQ(message.getAlarmStatus(4), AlarmStatus::disabled);
  EXPECT_FALSE(message.getAlarmProgress(4).has_value());
  EXPECT_FALSE(message.getThresholdTypeAndLevel(4).has_value());
  EXPECT_FALSE(message.getEventInterval(4).has_value());
  // Include area, occupancies and analysis throw instead, as the crossline message does for its
  // maps.
  EXPECT_THROW(message.getIncludeArea(4), std::out_of_range);
  EXPECT_THROW(message.getOccupancies(4), std::out_of_range);
  EXPECT_THROW(message.getAnalysis(4), std::out_of_range);
  EXPECT_TRUE(message.getScenarioIds().empty());
}

}  // namespace
