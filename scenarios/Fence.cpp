/*
 * Decides whether a tracked object's latest step over a fence raises an alarm. The state between
 * scenes is kept on the object, in a FenceExternalData found by the fence's key, while the fence
 * itself stays unchanged. Each new position has to go through updateAnchorPoints before analyze,
 * which judges the step between the two stored anchors. A crossing sets the side and the crossing
 * point; the alarm waits until the object has moved far enough from that point, and one stopped by
 * a filter can still be raised later.
 */
#include "scenarios/Fence.h"

#include <algorithm>
#include <cmath>

#include "ovk/geometry/Operations.h"
#include "ovk/geometry/Prefilter.h"

namespace scw {

namespace {

using Point = ovk::Geometry::PointType<float>;

// Counted in the unit of the `now` given to analyze.
constexpr long long kRetroactiveAlarmUs = 10'000'000;

Point anchorOf(const TrackingObject& object) { return object.getIntersectionAnchorPoint(); }

float squaredDistance(const Point& a, const Point& b) {
  const float dx = a.x - b.x;
  const float dy = a.y - b.y;
  return dx * dx + dy * dy;
}

}  // namespace

// The normal (nx_, ny_) points to the left of a→b with y up, and nx_*x + ny_*y + offset_ is zero
// on the line. For a=(2,0), b=(2,1) the normal is (-1,0) and the offset 2.
FenceSegment::FenceSegment(const Point& a, const Point& b, FenceAlarmDirection direction)
    : points_(a, b),
      nx_(-(b.y - a.y)),
      ny_(b.x - a.x),
      alarmDirection_(direction),
      offset_(a.x * (b.y - a.y) - (b.x - a.x) * a.y) {}

// A positive side value means left of the segment. With a=(2,0), b=(2,1) the point (3,0) gives -1,
// the right side, which alarms for LeftToRight. A direction that is neither of the two named here
// alarms on both sides.
bool FenceSegment::isOnAlarmSide(const Point& point) const {
  const Point& a = points_[0];
  const float side = nx_ * (point.x - a.x) + ny_ * (point.y - a.y);
  if (side > 0.0f) return alarmDirection_ != FenceAlarmDirection::LeftToRight;
  if (side < 0.0f) return alarmDirection_ != FenceAlarmDirection::RightToLeft;
  return true;  // on the line, or not a number
}

// How much the side value changes over the step; zero when the step runs parallel to the segment
// or has no length, so callers check it before dividing.
float FenceSegment::denominatorOf(const Point& from, const Point& to) const {
  return nx_ * (to.x - from.x) + ny_ * (to.y - from.y);
}

// The fraction of the step at which it reaches the segment's line: 0 at its start, 1 at its end.
// From (0,0) to (4,0) against the line x=2 this is -2 / -4 = 0.5.
float FenceSegment::parameterOf(const Point& from, float denominator) const {
  return (-offset_ - nx_ * from.x - ny_ * from.y) / denominator;
}

std::optional<float> FenceSegment::getIntersectValue(const ovk::Geometry::LineSegment& step) const {
  if (!doesIntersect(ovk::Geometry::Polyline(step.start, step.end))) return std::nullopt;
  const float denominator = denominatorOf(step.start, step.end);
  if (denominator == 0.0f) return std::nullopt;
  return parameterOf(step.start, denominator);
}

bool FenceSegment::doesIntersect(const ovk::Geometry::Polyline& polyline) const {
  if (polyline.getSize() == 2) {
    // The cheap test settles what it can; only Unknown goes on to the full intersection.
    const auto quick = ovk::Geometry::segmentMeetsPolyline(polyline[0], polyline[1], points_);
    if (quick != ovk::Geometry::Certainty::Unknown) return quick == ovk::Geometry::Certainty::Yes;
  }
  return ovk::Geometry::doesIntersect(polyline, points_);
}

Point Movement::getMidPoint() const {
  return {(from.x + to.x) * 0.5f, (from.y + to.y) * 0.5f};
}

bool Movement::doesIntersect(const ovk::Geometry::Polyline& polyline) const {
  const auto quick = ovk::Geometry::segmentMeetsPolyline(from, to, polyline);
  if (quick != ovk::Geometry::Certainty::Unknown) return quick == ovk::Geometry::Certainty::Yes;
  return ovk::Geometry::doesIntersect(asPolyline(), polyline);
}

MovementIntersections Movement::getIntersectedSegments(const std::vector<FenceSegment>& segments) const {
  const ovk::Geometry::Polyline step = asPolyline();
  MovementIntersections last;
  // Below any fraction of a crossing within the step, so the first one found is taken. The largest
  // fraction wins, which is the segment crossed last; on a tie the earlier segment stays. The
  // result points into `segments`, which must outlive it.
  float bestParameter = -1.0f;
  for (const FenceSegment& segment : segments) {
    if (!segment.doesIntersect(step)) continue;
    const float denominator = segment.denominatorOf(from, to);
    if (denominator == 0.0f) continue;
    const float parameter = segment.parameterOf(from, denominator);
    if (parameter <= bestParameter) continue;
    bestParameter = parameter;
    last.segment = &segment;
    last.found = true;
  }
  return last;
}

std::vector<Point> Movement::getIntersectionPoints(const ovk::Geometry::Polyline& polyline) const {
  std::vector<Point> points;
  ovk::Geometry::intersect(asPolyline(), polyline, points);
  const Point start = from;
  std::sort(points.begin(), points.end(), [&start](const Point& a, const Point& b) {
    return ovk::Geometry::distance(start, a) < ovk::Geometry::distance(start, b);
  });
  return points;
}

FenceExternalData::FenceExternalData(const TrackingObject& object, const std::string& key)
    : TrackingObjectExternalData(key), anchorPoint_(anchorOf(object)), previousAnchorPoint_(anchorPoint_) {}

void FenceExternalData::updateAnchorPoints(const TrackingObject& object) {
  previousAnchorPoint_ = anchorPoint_;
  anchorPoint_ = anchorOf(object);
}

// The first crossing, or the first after an alarm, sets the state anew: armed when it leads to the
// alarm side, otherwise kAllowedSide, which still has to be armed. Other crossings keep the state,
// so an object jittering over the line does not arm itself by that.
void FenceExternalData::setIsOnAlarmSide(bool onAlarmSide) {
  onAlarmSide_ = onAlarmSide;
  if (sideState_ == kNoCrossing || alarmed_) sideState_ = onAlarmSide ? kArmed : kAllowedSide;
  alarmed_ = false;
}

void FenceExternalData::setHasBeenOnAllowedSide() {
  if (sideState_ == kAllowedSide) sideState_ = kArmed;
}

void FenceExternalData::setCrossingPoint(const Point& point) {
  crossingPoint_ = point;
  movedFromCrossingPoint_ = false;
}

// Once true, the answer stays true until setCrossingPoint records a new crossing, even if the
// object comes back. With no crossing recorded there is nothing to move away from.
bool FenceExternalData::hasMovedFromCrossingPoint(float squaredThreshold) {
  if (movedFromCrossingPoint_) return true;
  if (!crossingPoint_) return true;
  movedFromCrossingPoint_ = squaredThreshold < squaredDistance(anchorPoint_, *crossingPoint_);
  return movedFromCrossingPoint_;
}

// Puts the object back on the allowed side and unarmed, so the ordinary alarm path needs a new
// crossing.
void FenceExternalData::dropAlarm() {
  onAlarmSide_ = false;
  alarmed_ = false;
  sideState_ = kAllowedSide;
}

bool FenceExternalData::hasRetroactiveAlarm(long long now) const {
  return filteredAlarmTime_ && now - *filteredAlarmTime_ < kRetroactiveAlarmUs;
}

// The id makes the key under which objects keep this fence's data, so fences with the same id
// would share it.
Fence::Fence(const ovk::Geometry::Polyline& polyline, FenceAlarmDirection direction, int id)
    : polyline_(polyline), alarmDirection_(direction), dataKey_("fence" + std::to_string(id)) {
  for (int i = 0; i + 1 < polyline_.getSize(); ++i)
    segments_.emplace_back(polyline_[i], polyline_[i + 1], direction);
}

FenceExternalData* Fence::getData(TrackingObject& object) const {
  if (auto* data = object.findData<FenceExternalData>(dataKey_)) return data;
  auto* data = new FenceExternalData(object, dataKey_.name());
  object.insertData(dataKey_, data);
  return data;
}

void Fence::updateAnchorPoints(TrackingObject& object) const {
  getData(object)->updateAnchorPoints(object);
}

bool Fence::doesMovementTriggerAlarm(TrackingObject& object, const Movement& step) const {
  return doesMovementTriggerAlarm(*getData(object), step);
}

bool Fence::doesMovementTriggerAlarm(const FenceExternalData& data, const Movement& step) const {
  const MovementIntersections last = step.getIntersectedSegments(segments_);
  if (!last.found) return false;
  // With several segments crossed in one step, the last one decides, since it is the one the
  // object ended up behind.
  return last.segment->isOnAlarmSide(data.getAnchorPoint());
}

Point Fence::getCrossingPoint(const Movement& step) const {
  const std::vector<Point> points = step.getIntersectionPoints(polyline_);
  // The crossing test can say yes while no point is computed; the middle of the step then stands
  // in. Otherwise the points are sorted by distance from the start, so the last is the final
  // crossing.
  if (points.empty()) return step.getMidPoint();
  return points.back();
}

bool Fence::hasMovedFromCrossingPoint(TrackingObject& object) const {
  return hasMovedFromCrossingPoint(object, *getData(object));
}

bool Fence::hasMovedFromCrossingPoint(const TrackingObject& object, FenceExternalData& data) const {
  const float width = object.getWidth();
  const float height = object.getHeight();
  // The square of a quarter of the box's diagonal, to match the squared distance. A box of 3 by 4
  // gives 25 * 0.0625 = 1.5625, so the anchor must be more than 1.25 away.
  return data.hasMovedFromCrossingPoint((width * width + height * height) * 0.0625f);
}

std::vector<const FenceSegment*> Fence::getCrossedSegments(TrackingObject& object) const {
  const FenceExternalData* data = getData(object);
  const ovk::Geometry::Polyline step(data->getPreviousAnchorPoint(), data->getAnchorPoint());
  std::vector<const FenceSegment*> crossed;
  for (const FenceSegment& segment : segments_) {
    // Steps running along a segment count here too, unlike in getIntersectedSegments, which skips
    // a zero denominator.
    if (segment.doesIntersect(step)) crossed.push_back(&segment);
  }
  return crossed;
}

bool Fence::analyze(TrackingObject& object, long long now, bool filtered) const {
  FenceExternalData* data = getData(object);
  if (filtered && data->hasAlarmed()) data->dropAlarm();

  // A fence without a segment has nothing to cross.
  const Movement step(data->getPreviousAnchorPoint(), data->getAnchorPoint());
  if (!segments_.empty() && step.doesIntersect(polyline_)) {
    data->setIsOnAlarmSide(doesMovementTriggerAlarm(*data, step));
    data->setCrossingPoint(getCrossingPoint(step));
  }

  bool alarms = false;
  if (data->isOnAlarmSide()) {
    if (data->hasBeenOnAllowedSide() && hasMovedFromCrossingPoint(object, *data)) {
      if (filtered) {
        data->setFilteredAlarm(now);
        // Leaves before the alarm is marked, so only the time of the stopped alarm is noted.
        return false;
      }
      alarms = true;
    }
  } else if (!data->hasBeenOnAllowedSide() && hasMovedFromCrossingPoint(object, *data)) {
    // Being clear of the line on the allowed side arms the object for its next crossing.
    data->setHasBeenOnAllowedSide();
  }

  // A stopped alarm is raised late once no filter stops the object.
  if (!alarms) alarms = data->hasRetroactiveAlarm(now) && !filtered;
  if (!alarms) return false;
  // A late alarm may find the object on the allowed side, so the side is set first. This call also
  // clears alarmed_, so setHasAlarmed has to follow it.
  data->setIsOnAlarmSide(true);
  data->setHasAlarmed();
  data->resetFilteredAlarm();
  return true;
}

}  // namespace scw
