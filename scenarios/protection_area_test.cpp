/*
 * Checks how a protection area judges a tracked object and how it keeps the time the object spends
 * there. The first tests place boxes against include and exclude polygons and read the status.
 * Later ones feed observations and then loitering updates, because the time and progress queries
 * read data that those updates build up. The fixture tests follow that time after an object is
 * lost: stored and picked up, expired, or handed over directly.
 */
#include <gtest/gtest.h>

#include "ovk/geometry/Operations.h"
#include "ovk/sys/Log.h"
#include "scenarios/ProtectionArea.h"
#include "scenarios/scenarios_testing.h"

namespace scw {
namespace {

using testing::box;
using testing::boxAt;
using testing::makeObject;
using testing::obs;
using testing::updateObject;
using Result = ProtectionArea::Result;

// Times are counts of microseconds, so 3 * kSecond is 3,000,000; conditions, observations and
// update calls must share this unit.
constexpr long long kSecond = 1'000'000;
const std::map<std::string, float> kHuman{{"human", 0.9f}};
const std::map<std::string, float> kCar{{"car", 0.9f}};

// The key 0 is the class id that kHuman matches. The two values differ in unit: the condition time
// is scaled by kSecond, alarmTime stays in plain seconds.
ProtectionArea::Properties humanCondition(long long seconds, int alarmTime = 0) {
  return ProtectionArea::Properties{{{0, {seconds * kSecond, alarmTime}}}};
}

TEST(ProtectionArea, StatusOfTheTriggerBox) {
  struct Case {
    const char* what;
    ovk::Geometry::Polygon include;
    std::vector<ovk::Geometry::Polygon> excludes;
    ovk::Geometry::Polygon object;
    bool confident;
    Result expected;
  };
  const auto square = box(-0.5f, -0.5f, 0.5f, 0.5f);
  const Case cases[] = {
      {"inside", square, {}, boxAt(0, 0), true, Result::InArea},
      {"outside, confident", square, {}, boxAt(0.8f, 0), true, Result::OutsideArea},
      {"outside, not confident", square, {}, boxAt(0.8f, 0), false, Result::Undecided},
      {"overlap only inside an exclude area", square, {box(-0.2f, -0.2f, 0.2f, 0.2f)}, boxAt(0, 0), true,
       Result::Undecided},
      {"overlap cut away by two exclude areas", square, {box(-0.2f, -0.2f, 0.0f, 0.2f), box(0.0f, -0.2f, 0.2f, 0.2f)},
       boxAt(0, 0), true, Result::Undecided},
      {"exclude area as a hole in the piece", square, {boxAt(0, 0, 0.02f, 0.02f)}, boxAt(0, 0), true,
       Result::InArea},
      {"part outside the exclude area", square, {box(-0.2f, -0.2f, 0.02f, 0.2f)}, boxAt(0, 0), true, Result::InArea},
      // 0.98 from the centre snaps to the image edge, 0.96 does not.
      {"snapped to the edge", box(-0.98f, -0.98f, 0.98f, 0.98f), {}, box(0.985f, 0.0f, 0.995f, 0.1f), true,
       Result::InArea},
      {"not snapped", box(-0.96f, -0.96f, 0.96f, 0.96f), {}, box(0.965f, 0.0f, 0.995f, 0.1f), true,
       Result::OutsideArea},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without conditions no dwell time applies, so analyze must give the same answer as the bare
    // geometric status.
    ProtectionArea area(1, c.include, c.excludes, {});
    auto object = makeObject(1, obs(*c.object.clone(), kHuman, 0, c.confident));
    EXPECT_EQ(area.objectInAreaStatus(*object), c.expected);
    EXPECT_EQ(area.analyze(*object), c.expected);
  }
  // Snapping must not show in the getter: it still returns the configured corners at 0.98, not
  // corners moved to the edge.
  ProtectionArea unsnapped(1, box(-0.98f, -0.98f, 0.98f, 0.98f), {}, {});
  EXPECT_EQ(*unsnapped.getIncludeAreaPtr(), box(-0.98f, -0.98f, 0.98f, 0.98f));
}

// Steps of one object: where it is, whether it is confident and paused,
// and the time in area and progress expected after the step.
struct LoiteringStep {
  long long second;
  float x;
  bool confident;
  bool paused;
  long long expectedTime;
  float expectedProgress;
};

// A counted update adds the span since the previous stamp. The steps at 6 and 8 add nothing but
// move the stamp, so second 9 adds 1 s and gives 5; with the stamp left at 4 it would give 9.
// Progress is time over the 10 s condition, capped at 1, so 16 s still reads 1.0.
TEST(ProtectionArea, TimeInAreaGrowsFreezesAndResets) {
  ProtectionArea area(1, box(-0.5f, -0.5f, 0.5f, 0.5f), {}, humanCondition(10));
  const LoiteringStep steps[] = {
      {0, 0.0f, true, false, 0, 0.0f},
      {4, 0.0f, true, false, 4, 0.4f},
      {6, 0.0f, true, true, 4, 0.4f},      // paused: no growth, the stamp moves on
      {8, 0.8f, false, false, 4, 0.4f},    // undecided: frozen
      {9, 0.0f, true, false, 5, 0.5f},
      {14, 0.0f, true, false, 10, 1.0f},   // the condition time completes it
      {20, 0.0f, true, false, 16, 1.0f},   // and it stays complete
      {21, 0.8f, true, false, 0, 0.0f},    // outside: back to zero
  };
  auto object = makeObject(1, obs(boxAt(0, 0), kHuman, 0));
  for (const auto& step : steps) {
    SCOPED_TRACE(step.second);
    // The observation must come first: updateLoiteringTime judges the position and confidence the
    // object holds at that moment.
    updateObject(*object, obs(boxAt(step.x, 0), kHuman, step.second * kSecond, step.confident));
    area.updateLoiteringTime(*object, step.second * kSecond, step.paused);
    EXPECT_EQ(area.getData(*object, 0)->getIndividualConditionTime(), step.expectedTime * kSecond);
    EXPECT_FLOAT_EQ(area.getLoiteringProgress(*object, 0), step.expectedProgress);
    EXPECT_EQ(area.doesTriggerAlarm(*object), step.expectedProgress >= 1.0f);
    // A dwell-enabled object is in the area for the scenario only once complete.
    EXPECT_EQ(area.analyze(*object), step.expectedProgress >= 1.0f ? Result::InArea : Result::OutsideArea);
  }
}

// Five seconds inside still give progress 0, so a zero condition time neither divides by zero nor
// counts as completed at once.
TEST(ProtectionArea, ZeroConditionTimeGivesNoProgress) {
  ProtectionArea area(1, box(-0.5f, -0.5f, 0.5f, 0.5f), {}, humanCondition(0));
  auto object = makeObject(1, obs(boxAt(0, 0), kHuman, 0));
  area.updateLoiteringTime(*object, 0, false);
  updateObject(*object, obs(boxAt(0, 0), kHuman, 5 * kSecond));
  area.updateLoiteringTime(*object, 5 * kSecond, false);
  EXPECT_EQ(area.getLoiteringProgress(*object, 0), 0.0f);
}

// Dwell and alarm limit read the classes differently. With car 0.3 and human 0.7, dwell is enabled
// because one label has a condition, but the limit follows the best-scored label, human, which has
// none, so it is 0. At a tie the map's key order decides: bus sorts before human.
TEST(ProtectionArea, ClassConditionsByClassId) {
  struct Case {
    const char* what;
    std::map<std::string, float> classes;
    bool dwell;
    int alarmLimit;
    const char* log;
  };
  // Conditions for vehicles (id 2) with a 7 s alarm only.
  const ProtectionArea::Properties vehicles{{{2, {10 * kSecond, 7}}}};
  const Case cases[] = {
      {"car", {{"car", 0.9f}}, true, 7, ""},
      {"vehicle by a lower label", {{"car", 0.3f}, {"human", 0.7f}}, true, 0, ""},
      {"tie goes to the first label", {{"bus", 0.5f}, {"human", 0.5f}}, true, 7, ""},
      {"human only", {{"human", 0.9f}}, false, 0, ""},
      {"no class", {}, false, 0, ""},
      // An unlisted label empties the class set; its limit lookup finds nothing either.
      {"unlisted label", {{"bike", 0.9f}, {"car", 0.1f}}, false, 0, "Encountered unknown class label: bike\n"},
  };
  ProtectionArea area(1, box(-0.5f, -0.5f, 0.5f, 0.5f), {}, vehicles);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto object = makeObject(1, obs(boxAt(0, 0), c.classes, 0));
    ovk::log::CaptureForTest capture;
    EXPECT_EQ(area.isDwellEnabled(*object), c.dwell);
    EXPECT_EQ(area.getAlarmDurationLimitInSec(*object), c.alarmLimit);
    if (std::string(c.log).empty()) {
      EXPECT_TRUE(capture.lines().empty());
    } else {
      EXPECT_TRUE(capture.contains(LOG_ERR, c.log));
    }
  }
  EXPECT_EQ(toClassIdMap({{"human_head", 1.0f}, {"missing_hardhat", 0.1f}, {"unknown", 0.2f}}),
            (std::set<int>{1, 4}));
  // Classes are compared by id, not by label, so truck and bus match although the strings differ,
  // and a score of 0.1 is enough.
  EXPECT_TRUE(haveCommonClass({{"truck", 1.0f}}, {{"bus", 0.1f}, {"human", 1.0f}}));
  EXPECT_FALSE(haveCommonClass({{"truck", 1.0f}}, {{"animal", 1.0f}}));
}

// No loitering update runs here, so the object carries no data. It sits at the centre of the area,
// yet the answer is OutsideArea and no alarm, and the two queries together log the line twice.
TEST(ProtectionArea, MissingDataIsLoggedAndAnswersOutside) {
  ProtectionArea area(1, box(-0.5f, -0.5f, 0.5f, 0.5f), {}, humanCondition(10));
  auto object = makeObject(1, obs(boxAt(0, 0), kHuman, 0));
  ovk::log::CaptureForTest capture;
  EXPECT_EQ(area.analyze(*object), Result::OutsideArea);
  EXPECT_FALSE(area.doesTriggerAlarm(*object));
  EXPECT_EQ(capture.count(LOG_ERR, "Could not get loitering data from object.\n"), 2);
}

// The end of the window is exclusive: set at 20 s, the alarm holds one microsecond before 30 s but
// not at 30 s. Times before it, such as 19 s, count as well. Second 21 lies inside the window, so
// the last check depends on the reset.
TEST(ProtectionArea, RetroactiveAlarmLastsTenSeconds) {
  ProtectionAreaExternalData data(0, "protectionArea1", 0);
  EXPECT_FALSE(data.hasRetroactiveAlarm(0));
  data.setFilteredAlarm(20 * kSecond);
  EXPECT_TRUE(data.hasRetroactiveAlarm(19 * kSecond));
  EXPECT_TRUE(data.hasRetroactiveAlarm(30 * kSecond - 1));
  EXPECT_FALSE(data.hasRetroactiveAlarm(30 * kSecond));
  data.resetFilteredAlarm();
  EXPECT_FALSE(data.hasRetroactiveAlarm(21 * kSecond));
}

// A human that gathered 3 s in the area and was lost at second 3.
class DroppedTimeTest : public ::testing::Test {
 protected:
  DroppedTimeTest() : area(1, box(-0.5f, -0.5f, 0.5f, 0.5f), {}, humanCondition(10)) {}

  // Two loitering updates are needed: the first starts the data at time 0, the second adds the 3 s
  // since then. The caller owns the object and must keep it alive while the area uses its raw
  // pointer.
  std::unique_ptr<TrackingObject> gather(int id, float x, const std::map<std::string, float>& classes = kHuman) {
    auto object = makeObject(id, obs(boxAt(x, 0), classes, 0));
    area.updateLoiteringTime(*object, 0, false);
    updateObject(*object, obs(boxAt(x, 0), classes, 3 * kSecond));
    area.updateLoiteringTime(*object, 3 * kSecond, false);
    return object;
  }

  ProtectionArea area;
};

// The limits are exact. A time dropped at second 3 survives the check at 13. A distance of 0.2 is
// already too far, 0.19 is not; first seen at 8 means 5 s old and too old, while 3 s is young
// enough. The fitting object comes last, so a wrong match before it would use up the dropped time.
TEST_F(DroppedTimeTest, KeptTenSecondsAndTakenByANearbyYoungObject) {
  auto lost = gather(1, 0.0f);
  area.updateDroppedLoiteringTimes({lost.get()}, 3 * kSecond);
  ASSERT_EQ(area.getDroppedTimes().size(), 1u);
  EXPECT_EQ(area.getDroppedTimes()[0].individualTime, 3 * kSecond);
  EXPECT_EQ(area.getDroppedTimes()[0].objectId, 1);
  area.removeExpiredDroppedTime(13 * kSecond);
  EXPECT_EQ(area.getDroppedTimes().size(), 1u);

  struct Case {
    const char* what;
    float x;
    std::map<std::string, float> classes;
    long long firstSeen;
    bool takes;
  };
  const Case cases[] = {
      {"too far", 0.2f, kHuman, 10 * kSecond, false},
      {"no shared class", -0.05f, kCar, 10 * kSecond, false},
      {"too old", -0.05f, kHuman, 8 * kSecond, false},
      {"near, young, human", 0.19f, kHuman, 10 * kSecond, true},
  };
  ParsedScene scene(13 * kSecond, 1);
  std::vector<std::unique_ptr<TrackingObject>> owned;
  for (const auto& c : cases) {
    owned.push_back(makeObject(static_cast<int>(owned.size()) + 10, obs(boxAt(c.x, 0), c.classes, c.firstSeen)));
    updateObject(*owned.back(), obs(boxAt(c.x, 0), c.classes, 13 * kSecond));
    scene.objects.push_back(owned.back().get());
  }
  // The "too far" object lies exactly 0.2 away.
  ASSERT_EQ(ovk::Geometry::distance(lost->getPosition(), owned[0]->getPosition()), 0.2f);
  area.pickUpDroppedTimeForNewObjects(scene);
  for (std::size_t i = 0; i < owned.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const auto* data = dynamic_cast<ProtectionAreaExternalData*>(owned[i]->getData("protectionArea1"));
    if (!cases[i].takes) {
      EXPECT_TRUE(data == nullptr || data->getIndividualConditionTime() == 0);
      continue;
    }
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->getIndividualConditionTime(), 3 * kSecond);
    // The taker also gets the first-seen time of the lost object, 0, instead of its own 10 s.
    EXPECT_EQ(data->getFirstSeen(), 0);
  }
  EXPECT_TRUE(area.getDroppedTimes().empty());
}

TEST_F(DroppedTimeTest, ExpiresAfterTenSeconds) {
  auto lost = gather(1, 0.0f);
  area.addNewDroppedTime({lost.get()}, 3 * kSecond);
  area.removeExpiredDroppedTime(13 * kSecond + 1);
  EXPECT_TRUE(area.getDroppedTimes().empty());
}

// The box at 0.44 spans 0.39 to 0.49, so it is fully inside and has gathered 3 s, yet its
// closeness to the border at 0.5 keeps that time from being stored.
TEST_F(DroppedTimeTest, ObjectsAtTheBorderOrOutsideLeaveNothing) {
  auto atBorder = gather(1, 0.44f);
  auto outside = gather(2, 0.8f);
  EXPECT_TRUE(area.isObjectCloseToBorder(*atBorder));
  EXPECT_FALSE(area.isObjectCloseToBorder(*gather(3, 0.0f)));
  area.addNewDroppedTime({atBorder.get(), outside.get()}, 3 * kSecond);
  EXPECT_TRUE(area.getDroppedTimes().empty());
}

TEST_F(DroppedTimeTest, HandOverToAnOverlappingYoungObject) {
  auto lost = gather(1, 0.0f);
  struct Case {
    const char* what;
    float x;
    std::map<std::string, float> classes;
    long long firstSeen;
    bool inherits;
  };
  const Case cases[] = {
      {"overlapping young human", 0.05f, kHuman, 2 * kSecond, true},
      {"apart", 0.2f, kHuman, 2 * kSecond, false},
      {"car", 0.05f, kCar, 2 * kSecond, false},
      {"five seconds old", 0.05f, kHuman, -2 * kSecond, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto fresh = makeObject(5, obs(boxAt(c.x, 0), c.classes, c.firstSeen));
    EXPECT_EQ(area.shouldInheritLoiteringTime(*lost, *fresh, 3 * kSecond), c.inherits);
  }
  auto fresh = makeObject(5, obs(boxAt(0.05f, 0), kHuman, 2 * kSecond));
  const auto* data = area.handOverLoiteringTime(*lost, *fresh, 3 * kSecond);
  EXPECT_EQ(data->getIndividualConditionTime(), 3 * kSecond);
  EXPECT_EQ(data->getFirstSeen(), 0);
  // Equal time: nothing more to inherit.
  EXPECT_FALSE(area.shouldInheritLoiteringTime(*lost, *fresh, 3 * kSecond));
}

}  // namespace
}  // namespace scw
