/*
 * Judges a step by the first segment it meets: the sign of a cross product tells which way the
 * step heads over that segment, and this is compared with the counted direction.
 */
#include "scenarios/CountingLine.h"

#include <cmath>

#include "ovk/geometry/Operations.h"

namespace scw {

namespace {

// A step starting this close to the line (absolute side value) is not counted.
constexpr float kOnLine = 1e-5f;

}  // namespace

CountingLine::CountingLine(const ovk::Geometry::Polyline& polyline, FenceAlarmDirection direction)
    : alarmDirection_(direction) {
  for (int i = 0; i + 1 < polyline.getSize(); ++i) segments_.emplace_back(polyline[i], polyline[i + 1]);
}

bool CountingLine::directionallyAllowed(const ovk::Geometry::Polyline& trajectory,
                                        const ovk::Geometry::Polyline& segment) const {
  const auto& p0 = trajectory[0];
  const auto& p1 = trajectory[1];
  const auto& a = segment[0];
  const auto& b = segment[1];
  // Both values are cross products with the segment's direction, so they grow with its length. For
  // a=(0,0), b=(0,1) and a step from (-1,0.5) to (1,0.5), start is -1 and heading is 2, which is
  // left to right.
  const float start = (p0.x - a.x) * (b.y - a.y) - (p0.y - a.y) * (b.x - a.x);
  if (std::fabs(start) < kOnLine) return false;
  const float heading = (p1.x - p0.x) * (b.y - a.y) - (p1.y - p0.y) * (b.x - a.x);
  if (heading > 0.0f) return alarmDirection_ == FenceAlarmDirection::LeftToRight;
  if (heading < 0.0f) return alarmDirection_ == FenceAlarmDirection::RightToLeft;
  return false;
}

bool CountingLine::triggersCount(const ovk::Geometry::Polyline& trajectory) const {
  for (const auto& segment : segments_) {
    // Later segments are not tried, even when this one refuses the step.
    if (ovk::Geometry::doesIntersect(trajectory, segment)) return directionallyAllowed(trajectory, segment);
  }
  return false;
}

}  // namespace scw
