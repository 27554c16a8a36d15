/*
 * Checks fence crossing from the geometry up: which side of a segment a point is on, where a step
 * meets a segment, which of several crossed segments counts, and what an object's record remembers
 * between scenes. The scripted tests then join these: each scene first updates the object's anchor
 * points, which yields the step from the previous position, and then analyses it, which judges the
 * crossing and decides on an alarm. A fence is judged by the last segment a step crosses, a
 * counting line by the first in line order. Sides are relative to the direction in which a line is
 * drawn.
 */
#include "scenarios/Fence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "scenarios/CountingLine.h"
#include "scenarios/scenarios_testing.h"

namespace scw {
namespace {

using Point = ovk::Geometry::PointType<float>;
using ovk::Geometry::Polyline;
using testing::boxAt;

constexpr auto kLeftToRight = FenceAlarmDirection::LeftToRight;
constexpr auto kRightToLeft = FenceAlarmDirection::RightToLeft;
constexpr long long kBaseUs = 100'000'000;

// Takes flat x, y pairs. An empty list gives a line without vertices, which the tests use as an
// edge case.
Polyline line(std::vector<float> xy) {
  return Polyline(xy.data(), static_cast<int>(xy.size() / 2));
}

// Runs upwards along x = 0: its right is x > 0.
const Polyline kUpwards = line({0.0f, -0.7f, 0.0f, 0.7f});

// A point counts as on the alarm side unless it is clearly on the other one. A point on the
// segment's line, even beyond its end, is therefore on the alarm side for both directions, and so
// is one with a NaN coordinate, which compares as neither left nor right.
TEST(FenceSegment, AlarmSideFollowsTheDirection) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    Point point;
    bool leftToRight;
    bool rightToLeft;
  };
  const Case cases[] = {
      {{0.3f, 0.1f}, true, false},   // right of the upward segment
      {{-0.3f, 0.1f}, false, true},  // left of it
      {{0.0f, 2.0f}, true, true},    // on its line, beyond its end
      {{nan, 0.0f}, true, true},
  };
  const FenceSegment leftToRight({0.0f, -0.7f}, {0.0f, 0.7f}, kLeftToRight);
  const FenceSegment rightToLeft({0.0f, -0.7f}, {0.0f, 0.7f}, kRightToLeft);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.point.x) + ", " + std::to_string(c.point.y));
    EXPECT_EQ(leftToRight.isOnAlarmSide(c.point), c.leftToRight);
    EXPECT_EQ(rightToLeft.isOnAlarmSide(c.point), c.rightToLeft);
  }
  // Reversing the segment swaps the sides.
  const FenceSegment downwards({0.0f, 0.7f}, {0.0f, -0.7f}, kLeftToRight);
  EXPECT_TRUE(downwards.isOnAlarmSide({-0.3f, 0.1f}));
  EXPECT_FALSE(downwards.isOnAlarmSide({0.3f, 0.1f}));
}

TEST(FenceSegment, IntersectValueIsTheParameterAlongTheStep) {
  const FenceSegment segment({0.0f, -0.7f}, {0.0f, 0.7f}, kLeftToRight);
  struct Case {
    Point from;
    Point to;
    std::optional<float> t;
  };
  const Case cases[] = {
      {{-0.1f, 0.0f}, {0.3f, 0.0f}, 0.25f},        {{0.3f, 0.2f}, {-0.1f, 0.2f}, 0.75f},
      {{0.1f, 0.0f}, {0.3f, 0.0f}, std::nullopt},   // short of the segment
      {{-0.1f, 0.8f}, {0.1f, 0.8f}, std::nullopt},  // beyond its end
      {{0.0f, -0.2f}, {0.0f, 0.2f}, std::nullopt},  // along it
  };
  for (const auto& c : cases) {
    const auto t = segment.getIntersectValue(ovk::Geometry::LineSegment(c.from, c.to));
    // Fatal on a mismatch, since the expected value is dereferenced below whenever the actual one
    // exists.
    ASSERT_EQ(t.has_value(), c.t.has_value());
    if (t) {
      EXPECT_NEAR(*t, *c.t, 1e-6f);
    }
  }
  EXPECT_EQ(segment.getLine(), kUpwards);
}

// The crossing with the largest parameter wins. The first step meets the segments at 0.25, 0.5 and
// 0.75, so the third is last; the second step meets the third segment at 0.4 and the second at
// about 0.67, so the second is last. On a tie, as at the shared vertex, the segment earlier in the
// fence is kept.
TEST(Movement, LastCrossedSegmentIsTheOneNearestToTheStepsEnd) {
  // A zigzag: up to (0, 0), then right-up to (0.4, 0.4), then up again.
  const Fence zigzag(line({0.0f, -0.7f, 0.0f, 0.0f, 0.4f, 0.4f, 0.4f, 0.8f}), kLeftToRight, 1);
  ASSERT_EQ(zigzag.getSegments().size(), 3u);
  const auto& segments = zigzag.getSegments();
  struct Case {
    const char* what;
    Point from;
    Point to;
    int segment;  // index, -1 for none
  };
  const Case cases[] = {
      {"crosses all three", {-0.2f, -0.3f}, {0.6f, 0.7f}, 2},
      {"crosses the third and the second, in that order", {0.6f, 0.7f}, {0.1f, 0.05f}, 1},
      {"through the shared vertex: equal parameters keep the earlier segment",
       {-0.1f, 0.1f},
       {0.1f, -0.1f},
       0},
      {"touches the first segment's start only", {-0.1f, -0.7f}, {0.1f, -0.7f}, 0},
      {"along the second segment only", {0.1f, 0.1f}, {0.3f, 0.3f}, -1},
      {"zero-length step on a segment", {0.0f, -0.3f}, {0.0f, -0.3f}, -1},
      {"misses", {0.5f, -0.5f}, {0.9f, -0.5f}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const MovementIntersections last = Movement(c.from, c.to).getIntersectedSegments(segments);
    EXPECT_EQ(last.found, c.segment >= 0);
    // Compared by address: the result points into the fence's own segment list, so the fence must
    // outlive it.
    EXPECT_EQ(last.segment, c.segment >= 0 ? &segments[static_cast<std::size_t>(c.segment)] : nullptr);
  }
}

// The fence is a roof with its peak at (0, 0.5). The step at height 0.25 meets its left slope at x
// = -0.25 and its right slope at x = 0.25, and the later of the two is the crossing point.
TEST(Movement, IntersectionPointsNearestFirstAndTheCrossingPointIsTheFarthest) {
  const Fence zigzag(line({-0.5f, 0.0f, 0.0f, 0.5f, 0.5f, 0.0f}), kLeftToRight, 1);
  const Movement up({0.25f, -0.5f}, {0.25f, 0.5f});  // through the roof's right side
  const Movement across({-0.6f, 0.25f}, {0.6f, 0.25f});
  const auto points = across.getIntersectionPoints(zigzag.getPolyline());
  ASSERT_EQ(points.size(), 2u);
  EXPECT_NEAR(points[0].x, -0.25f, 1e-6f);
  EXPECT_NEAR(points[1].x, 0.25f, 1e-6f);
  const Point crossing = zigzag.getCrossingPoint(across);
  EXPECT_NEAR(crossing.x, 0.25f, 1e-6f);
  EXPECT_NEAR(crossing.y, 0.25f, 1e-6f);

  const Movement below({-0.2f, -0.4f}, {0.4f, -0.2f});
  EXPECT_TRUE(below.getIntersectionPoints(zigzag.getPolyline()).empty());
  // With nothing crossed, the crossing point falls back to the middle of the step: x is (-0.2 +
  // 0.4) / 2 = 0.1 and y is (-0.4 - 0.2) / 2 = -0.3.
  const Point middle = zigzag.getCrossingPoint(below);
  EXPECT_FLOAT_EQ(middle.x, 0.1f);
  EXPECT_FLOAT_EQ(middle.y, -0.3f);
  EXPECT_TRUE(up.doesIntersect(zigzag.getPolyline()));
  EXPECT_FALSE(below.doesIntersect(zigzag.getPolyline()));
}

TEST(Fence, SegmentsAndKey) {
  struct Case {
    std::vector<float> xy;
    int id;
    std::size_t segments;
    const char* key;
  };
  // A fence has one segment fewer than vertices, but none for a single vertex or for no vertices
  // at all. The key is the word fence followed by the id, sign included.
  const Case cases[] = {
      {{0.0f, -0.7f, 0.0f, 0.7f, 0.3f, 0.7f}, 3, 2, "fence3"},
      {{0.0f, 0.0f}, -12, 0, "fence-12"},
      {{}, 40, 0, "fence40"},
  };
  for (const auto& c : cases) {
    const Fence fence(line(c.xy), kRightToLeft, c.id);
    EXPECT_EQ(fence.getSegments().size(), c.segments);
    EXPECT_EQ(fence.getDataKey(), c.key);
    EXPECT_EQ(fence.getPolyline().getSize(), static_cast<int>(c.xy.size() / 2));
  }
}

class FenceRecordTest : public ::testing::Test {
 protected:
  // Declared before the record, which is built from it; members are initialised in the order of
  // declaration.
  std::unique_ptr<TrackingObject> object_ =
      testing::makeObject(1, testing::obs(boxAt(0.0f, 0.0f, 0.2f, 0.15f), {{"human", 0.9f}}, kBaseUs));
  FenceExternalData record_{*object_, "fence1"};
};

// The side state is 0 before any crossing, 1 after one onto the allowed side and 2 once armed. A
// crossing changes it only from 0 or after an alarm; otherwise the old state holds, while the side
// of the latest crossing is still recorded separately. Every crossing also clears the alarmed
// flag.
TEST_F(FenceRecordTest, SideStateMovesAsCrossingsAndAlarmsSay) {
  struct Case {
    const char* what;
    int stateBefore;  // reached by the steps below
    bool alarmedBefore;
    bool onAlarmSide;  // the crossing's side
    int stateAfter;
  };
  const Case cases[] = {
      {"first crossing onto the allowed side", 0, false, false, 1},
      {"first crossing onto the alarm side arms", 0, false, true, 2},
      {"allowed side stays without an alarm", 1, false, true, 1},
      {"armed stays without an alarm", 2, false, false, 2},
      {"after an alarm a crossing to the allowed side disarms", 2, true, false, 1},
      {"after an alarm a crossing to the alarm side stays armed", 2, true, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FenceExternalData record(*object_, "fence1");
    if (c.stateBefore != 0) record.setIsOnAlarmSide(c.stateBefore == 2);
    // Must follow the call above, which would clear the flag again.
    if (c.alarmedBefore) record.setHasAlarmed();
    ASSERT_EQ(record.getSideState(), c.stateBefore);
    record.setIsOnAlarmSide(c.onAlarmSide);
    EXPECT_EQ(record.getSideState(), c.stateAfter);
    EXPECT_EQ(record.isOnAlarmSide(), c.onAlarmSide);
    EXPECT_FALSE(record.hasAlarmed());
  }
  // Marking the allowed side before any crossing leaves the state at 0.
  record_.setHasBeenOnAllowedSide();
  EXPECT_EQ(record_.getSideState(), 0);
  record_.setIsOnAlarmSide(false);
  record_.setHasBeenOnAllowedSide();
  EXPECT_TRUE(record_.hasBeenOnAllowedSide());
}

// Distances are compared squared. Both 0.0625 and its square are exact in binary, so the first
// offset lands right on the threshold and must not count as moved, whereas 0.0626 squared is about
// 0.003919 and does.
TEST_F(FenceRecordTest, MovedFromCrossingPointIsStrictAndRemembered) {
  const float threshold = 0.00390625f;  // 0.0625 squared
  const Point anchor = record_.getAnchorPoint();
  EXPECT_TRUE(record_.hasMovedFromCrossingPoint(threshold)) << "no crossing yet";
  record_.setCrossingPoint({anchor.x - 0.0625f, anchor.y});
  EXPECT_FALSE(record_.hasMovedFromCrossingPoint(threshold)) << "exactly at the threshold";
  record_.setCrossingPoint({anchor.x - 0.0626f, anchor.y});
  EXPECT_TRUE(record_.hasMovedFromCrossingPoint(threshold));
  // Remembered until the next crossing, whatever the threshold.
  EXPECT_TRUE(record_.hasMovedFromCrossingPoint(1.0f));
  // The same point as before, yet the answer flips: setting a crossing drops the remembered move,
  // and the distance is measured again against a threshold of 1.
  record_.setCrossingPoint({anchor.x - 0.0626f, anchor.y});
  EXPECT_FALSE(record_.hasMovedFromCrossingPoint(1.0f)) << "a new crossing forgets it";
}

// The window is open at its far end: 9'999'999 us after the stopped alarm it can still be raised,
// at 10'000'000 us it can't.
TEST_F(FenceRecordTest, RetroactiveAlarmLastsUnderTenSeconds) {
  const long long t = 50'000'000;
  EXPECT_FALSE(record_.hasRetroactiveAlarm(t));
  record_.setFilteredAlarm(t);
  EXPECT_TRUE(record_.hasRetroactiveAlarm(t));
  EXPECT_TRUE(record_.hasRetroactiveAlarm(t + 9'999'999));
  EXPECT_FALSE(record_.hasRetroactiveAlarm(t + 10'000'000));
  record_.resetFilteredAlarm();
  EXPECT_FALSE(record_.hasRetroactiveAlarm(t + 1));
}

// One scene of one object: its box centre (the anchor) and whether a filter stops it.
struct Scene {
  float x;
  float y;
  // Handed to the analysis as the filter's verdict for this scene; the next field is the result
  // expected from it.
  bool filtered;
  bool alarms;
  long long ms;
};

struct FenceScript {
  const char* what;
  Polyline fence;
  FenceAlarmDirection direction;
  std::vector<Scene> scenes;
};

// One object lives through all scenes of a script, because a crossing is the step between its
// positions in two successive scenes.
void play(const FenceScript& script) {
  SCOPED_TRACE(script.what);
  const Fence fence(script.fence, script.direction, 7);
  std::unique_ptr<TrackingObject> object;
  for (const auto& scene : script.scenes) {
    SCOPED_TRACE("at " + std::to_string(scene.ms) + " ms");
    const long long now = kBaseUs + scene.ms * 1000;
    const auto observed = testing::obs(boxAt(scene.x, scene.y, 0.2f, 0.15f), {{"human", 0.9f}}, now);
    if (!object) {
      object = testing::makeObject(1, observed);
    } else {
      testing::updateObject(*object, observed);
    }
    // Has to come before the analysis, which would otherwise judge the step of the scene before.
    fence.updateAnchorPoints(*object);
    EXPECT_EQ(fence.analyze(*object, now, scene.filtered), scene.alarms);
  }
}

TEST(Fence, ScriptedCrossingsGiveTheDocumentedAlarms) {
  // The box is 0.2 by 0.15, so its diagonal is 0.25 and a quarter of it 0.0625: an object that
  // crossed at x = 0 stays quiet at 0.03 and 0.06 and alarms at 0.07. A stopped alarm's ten
  // seconds run from the first stop at 100 ms, so 10099 ms is in time and 10100 ms is too late;
  // the further stop at 5000 ms does not restart them. The zigzag step meets the first segment at
  // a third of its length and the second at 0.4, ending left of the second, hence no alarm.
  const FenceScript scripts[] = {
      {"across onto the alarm side: armed at once, alarms past a quarter of the box diagonal",
       kUpwards,
       kLeftToRight,
       {{-0.3f, 0.0f, false, false, 0},
        {0.03f, 0.0f, false, false, 100},
        {0.06f, 0.0f, false, false, 200},
        {0.07f, 0.0f, false, true, 300},
        {0.07f, 0.0f, false, true, 400},
        {0.3f, 0.1f, false, true, 500}}},
      {"the other direction does not alarm on the same crossing",
       kUpwards,
       kRightToLeft,
       {{-0.3f, 0.0f, false, false, 0}, {0.1f, 0.0f, false, false, 100}, {0.3f, 0.0f, false, false, 200}}},
      {"across onto the allowed side, away, then back across alarms",
       kUpwards,
       kRightToLeft,
       {{-0.3f, 0.0f, false, false, 0}, {0.1f, 0.0f, false, false, 100}, {-0.1f, 0.0f, false, true, 200}}},
      {"first seen on the alarm side: nothing until a crossing",
       kUpwards,
       kLeftToRight,
       {{0.3f, 0.0f, false, false, 0}, {0.4f, 0.0f, false, false, 100}, {0.5f, 0.0f, false, false, 200}}},
      {"a stopped alarm is raised late within 10 s, even back on the allowed side",
       kUpwards,
       kLeftToRight,
       {{-0.3f, 0.0f, false, false, 0},
        {0.1f, 0.0f, true, false, 100},
        {-0.3f, 0.0f, true, false, 5000},
        {-0.3f, 0.0f, false, true, 10099},
        // The late alarm put it on the alarm side.
        {-0.3f, 0.0f, false, true, 10200}}},
      {"a stopped alarm is not raised at 10 s",
       kUpwards,
       kLeftToRight,
       {{-0.3f, 0.0f, false, false, 0},
        {0.1f, 0.0f, true, false, 100},
        {-0.3f, 0.0f, true, false, 5000},
        {-0.3f, 0.0f, false, false, 10100}}},
      {"a filter after an alarm disarms: only a new crossing alarms again",
       kUpwards,
       kLeftToRight,
       {{-0.3f, 0.0f, false, false, 0},
        {0.1f, 0.0f, false, true, 100},
        {0.1f, 0.0f, true, false, 200},
        {0.2f, 0.0f, false, false, 300},
        {-0.2f, 0.0f, false, false, 400},
        {0.2f, 0.0f, false, true, 500}}},
      // Right of the first segment crossed, left of the last one.
      {"a zigzag crossed twice in one step is judged by the last crossing",
       line({0.0f, -0.7f, 0.0f, 0.0f, 0.4f, 0.4f, 0.4f, 0.8f}),
       kLeftToRight,
       {{-0.1f, -0.3f, false, false, 0}, {0.2f, 0.5f, false, false, 100}, {0.2f, 0.5f, false, false, 200}}},
      {"a one-point fence is never crossed",
       line({0.0f, 0.0f}),
       kLeftToRight,
       {{-0.3f, 0.0f, false, false, 0}, {0.3f, 0.0f, false, false, 100}, {-0.3f, 0.0f, false, false, 200}}},
  };
  for (const auto& script : scripts) play(script);
}

// The list follows the order of the segments in the fence, not the order in which the step meets
// them, which here is the reverse.
TEST(Fence, CrossedSegmentsInFenceOrder) {
  const Fence zigzag(line({0.0f, -0.7f, 0.0f, 0.0f, 0.4f, 0.4f, 0.4f, 0.8f}), kLeftToRight, 2);
  auto object = testing::makeObject(1, testing::obs(boxAt(0.6f, 0.7f), {}, kBaseUs));
  zigzag.updateAnchorPoints(*object);
  // After a single position there is no step yet, so nothing can be crossed.
  EXPECT_TRUE(zigzag.getCrossedSegments(*object).empty());
  // The step meets the third segment first, then the second.
  testing::updateObject(*object, testing::obs(boxAt(0.1f, 0.05f), {}, kBaseUs + 100'000));
  zigzag.updateAnchorPoints(*object);
  const auto crossed = zigzag.getCrossedSegments(*object);
  ASSERT_EQ(crossed.size(), 2u);
  EXPECT_EQ(crossed[0], &zigzag.getSegments()[1]);
  EXPECT_EQ(crossed[1], &zigzag.getSegments()[2]);
  // The anchor is right of the second segment (the last crossed), left of the third.
  EXPECT_TRUE(zigzag.doesMovementTriggerAlarm(*object, Movement({0.6f, 0.7f}, {0.1f, 0.05f})));
}

// A step that starts on the line, or within 1e-5 of it, doesn't count, while one that ends on it
// does. An object that pauses on the line is thus counted once: -0.1 to 0 counts, and the
// following 0 to 0.1 does not.
TEST(CountingLine, CountsStepsInItsDirectionOnly) {
  struct Case {
    const char* what;
    std::vector<float> line;
    Point from;
    Point to;
    bool leftToRight;
    bool rightToLeft;
  };
  const std::vector<float> upwards{0.0f, -0.7f, 0.0f, 0.7f};
  const Case cases[] = {
      {"left to right", upwards, {-0.1f, 0.0f}, {0.1f, 0.0f}, true, false},
      {"right to left", upwards, {0.1f, 0.2f}, {-0.1f, 0.1f}, false, true},
      {"starts on the line", upwards, {0.0f, 0.0f}, {0.1f, 0.0f}, false, false},
      {"starts within 1e-5 of the line", upwards, {-0.000005f, 0.0f}, {0.1f, 0.0f}, false, false},
      {"starts 2e-5 from the line", upwards, {-0.00002f, 0.0f}, {0.1f, 0.0f}, true, false},
      {"ends on the line", upwards, {-0.1f, 0.0f}, {0.0f, 0.0f}, true, false},
      {"misses", upwards, {0.1f, 0.0f}, {0.3f, 0.0f}, false, false},
      // A vee: first segment down-right, second up-right. The step crosses
      // both; the first one (left to right for it) decides.
      {"first segment in line order decides",
       {-0.4f, 0.4f, 0.0f, 0.0f, 0.4f, 0.4f},
       {-0.3f, 0.1f},
       {0.3f, 0.1f},
       false,
       true},
      {"fewer than two vertices", {0.0f, 0.0f}, {-0.1f, 0.0f}, {0.1f, 0.0f}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Polyline step(c.from, c.to);
    // Both directions are tried on the same step, and no case expects both to count; a miss or a
    // start on the line expects neither.
    EXPECT_EQ(CountingLine(line(c.line), kLeftToRight).triggersCount(step), c.leftToRight);
    EXPECT_EQ(CountingLine(line(c.line), kRightToLeft).triggersCount(step), c.rightToLeft);
  }
}

TEST(CountingLine, SegmentsAndParallelSteps) {
  const CountingLine counting(line({0.0f, -0.7f, 0.0f, 0.0f, 0.5f, 0.0f}), kRightToLeft);
  ASSERT_EQ(counting.getSegments().size(), 2u);
  EXPECT_EQ(counting.getSegments()[1], Polyline(Point{0.0f, 0.0f}, Point{0.5f, 0.0f}));
  EXPECT_EQ(counting.getAlarmDirection(), kRightToLeft);
  // Passed in directly, so the direction check is tested on its own, apart from whether the step
  // reaches any segment of the counting line.
  const Polyline segment(Point{0.0f, -0.7f}, Point{0.0f, 0.7f});
  // Heading along the line (k = 0) from off the line.
  EXPECT_FALSE(counting.directionallyAllowed(Polyline(Point{0.1f, 0.0f}, Point{0.1f, 0.3f}), segment));
  // Moving from x = 0.1 to -0.1 goes right to left past an upward segment, which is this line's
  // direction; the upward part of the step doesn't matter.
  EXPECT_TRUE(counting.directionallyAllowed(Polyline(Point{0.1f, 0.0f}, Point{-0.1f, 0.3f}), segment));
  EXPECT_TRUE(CountingLine(line({}), kRightToLeft).getSegments().empty());
}

}  // namespace
}  // namespace scw
