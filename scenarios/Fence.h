// Fence geometry: a directed polyline that follows each tracking object's
// anchor point from scene to scene, notices when a step crosses it, keeps
// on which side the object ended up and where it crossed, and decides
// whether the object raises the fence alarm in this scene.
//
// Sides follow the scene coordinates (y up): for a segment A->B a point P
// lies left of it when (B - A) x (P - A) > 0. "leftToRight" alarms on the
// right of each segment, "rightToLeft" on the left; a point on the line
// counts as the alarm side for both.
//
//   Fence fence(vertices, FenceAlarmDirection::LeftToRight, scenarioId);
//   fence.updateAnchorPoints(object);
//   bool alarms = fence.analyze(object, sceneTimeUs, filterStopsIt);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "counting/scene/FenceAlarmDirection.h"
#include "ovk/geometry/Geometry.h"
#include "scenarios/TrackingObject.h"

namespace scw {

// One edge A->B of a fence, with its line nx·x + ny·y + offset = 0.
class FenceSegment {
 public:
  FenceSegment(const ovk::Geometry::PointType<float>& a, const ovk::Geometry::PointType<float>& b,
               FenceAlarmDirection direction);

  // On the line, or a side that is not a number, counts as the alarm side.
  bool isOnAlarmSide(const ovk::Geometry::PointType<float>& point) const;
  // Where along the step (0 at its start, 1 at its end) it meets this
  // segment's line; empty when it does not cross the segment or runs parallel.
  std::optional<float> getIntersectValue(const ovk::Geometry::LineSegment& step) const;
  bool doesIntersect(const ovk::Geometry::Polyline& polyline) const;
  ovk::Geometry::Polyline getLine() const { return points_; }

  // nx·dx + ny·dy of a step; 0 for a step parallel to the segment.
  float denominatorOf(const ovk::Geometry::PointType<float>& from,
                      const ovk::Geometry::PointType<float>& to) const;
  // The step parameter for a non-zero denominator.
  float parameterOf(const ovk::Geometry::PointType<float>& from, float denominator) const;

 private:
  ovk::Geometry::Polyline points_;
  float nx_;
  float ny_;
  FenceAlarmDirection alarmDirection_;
  float offset_;
};

struct MovementIntersections {
  const FenceSegment* segment = nullptr;
  bool found = false;
};

// One step of an anchor point, from the previous scene to the current one.
class Movement {
 public:
  Movement(const ovk::Geometry::PointType<float>& from, const ovk::Geometry::PointType<float>& to)
      : from(from), to(to) {}

  ovk::Geometry::PointType<float> getMidPoint() const;
  bool doesIntersect(const ovk::Geometry::Polyline& polyline) const;
  // The crossed segment nearest to the step's end (greatest parameter; the
  // earliest segment on ties); parallel segments are never chosen.
  MovementIntersections getIntersectedSegments(const std::vector<FenceSegment>& segments) const;
  // Every crossing with the polyline, nearest to the start first.
  std::vector<ovk::Geometry::PointType<float>> getIntersectionPoints(
      const ovk::Geometry::Polyline& polyline) const;

  ovk::Geometry::PointType<float> from;
  ovk::Geometry::PointType<float> to;

 private:
  ovk::Geometry::Polyline asPolyline() const { return ovk::Geometry::Polyline(from, to); }
};

// A fence's memory of one object, attached to the object under the fence's key.
class FenceExternalData : public TrackingObjectExternalData {
 public:
  // Both anchors start at the object's current anchor.
  FenceExternalData(const TrackingObject& object, const std::string& key);

  const ovk::Geometry::PointType<float>& getAnchorPoint() const { return anchorPoint_; }
  const ovk::Geometry::PointType<float>& getPreviousAnchorPoint() const { return previousAnchorPoint_; }
  void updateAnchorPoints(const TrackingObject& object);

  bool isOnAlarmSide() const { return onAlarmSide_; }
  bool hasAlarmed() const { return alarmed_; }
  bool hasBeenOnAllowedSide() const { return sideState_ == kArmed; }
  int getSideState() const { return sideState_; }
  const std::optional<ovk::Geometry::PointType<float>>& getCrossingPoint() const { return crossingPoint_; }

  // A crossing (or an alarm): the side reached; re-arms after an alarm.
  void setIsOnAlarmSide(bool onAlarmSide);
  void setHasBeenOnAllowedSide();
  void setCrossingPoint(const ovk::Geometry::PointType<float>& point);
  // The anchor is farther than the threshold (a squared distance) from the
  // crossing point, now or since the last crossing; true without a crossing.
  bool hasMovedFromCrossingPoint(float squaredThreshold);
  void setHasAlarmed() { alarmed_ = true; }
  // A filter stopped the alarm: back to the allowed side, re-armed only by a new crossing.
  void dropAlarm();

  void setFilteredAlarm(long long time) { filteredAlarmTime_ = time; }
  void resetFilteredAlarm() { filteredAlarmTime_.reset(); }
  // A stopped alarm less than 10 s ago.
  bool hasRetroactiveAlarm(long long now) const;

  static constexpr int kNoCrossing = 0;
  static constexpr int kAllowedSide = 1;
  static constexpr int kArmed = 2;

 private:
  std::optional<ovk::Geometry::PointType<float>> crossingPoint_;
  std::optional<long long> filteredAlarmTime_;
  bool onAlarmSide_ = false;
  bool movedFromCrossingPoint_ = false;
  bool alarmed_ = false;
  int sideState_ = kNoCrossing;
  ovk::Geometry::PointType<float> anchorPoint_;
  ovk::Geometry::PointType<float> previousAnchorPoint_;
};

class Fence {
 public:
  Fence(const ovk::Geometry::Polyline& polyline, FenceAlarmDirection direction, int id);

  const ovk::Geometry::Polyline& getPolyline() const { return polyline_; }
  FenceAlarmDirection getAlarmDirection() const { return alarmDirection_; }
  const std::vector<FenceSegment>& getSegments() const { return segments_; }
  const std::string& getDataKey() const { return dataKey_.name(); }

  // The object's record, created (and attached) when missing. Never null.
  FenceExternalData* getData(TrackingObject& object) const;
  void updateAnchorPoints(TrackingObject& object) const;
  // The step's last crossed segment has the object's anchor on its alarm side.
  bool doesMovementTriggerAlarm(TrackingObject& object, const Movement& step) const;
  // The crossing farthest from the step's start; its midpoint without one.
  ovk::Geometry::PointType<float> getCrossingPoint(const Movement& step) const;
  // More than a quarter of the box diagonal from the crossing point.
  bool hasMovedFromCrossingPoint(TrackingObject& object) const;
  std::vector<const FenceSegment*> getCrossedSegments(TrackingObject& object) const;
  // The per-scene decision, after updateAnchorPoints: true when the object
  // raises the alarm now. Never true while filtered.
  bool analyze(TrackingObject& object, long long now, bool filtered) const;

 private:
  // The same, on the object's record already found.
  bool doesMovementTriggerAlarm(const FenceExternalData& data, const Movement& step) const;
  bool hasMovedFromCrossingPoint(const TrackingObject& object, FenceExternalData& data) const;

  ovk::Geometry::Polyline polyline_;
  FenceAlarmDirection alarmDirection_;
  std::vector<FenceSegment> segments_;
  DataKey dataKey_;
};

}  // namespace scw
