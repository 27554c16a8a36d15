// A counting line: a polyline with a counted direction that answers whether
// one step of an object crosses it that way. The crossline counting
// scenario asks it once per object and scene with the object's foot-point step.
//
// "leftToRight" counts steps from the left of the line (drawn from its first
// vertex to its last, y up) to its right, as the fence alarms for that word.
//
//   CountingLine line(vertices, FenceAlarmDirection::LeftToRight);
//   if (line.triggersCount(ovk::Geometry::Polyline(previousFoot, foot))) ++count;
#pragma once

#include <vector>

#include "ovk/geometry/Geometry.h"
#include "scenarios/Fence.h"

namespace scw {

class CountingLine {
 public:
  CountingLine(const ovk::Geometry::Polyline& polyline, FenceAlarmDirection direction);

  // One 2-point polyline per pair of consecutive vertices.
  const std::vector<ovk::Geometry::Polyline>& getSegments() const { return segments_; }
  FenceAlarmDirection getAlarmDirection() const { return alarmDirection_; }

  // The step (the trajectory's first two points) heads across the segment
  // the counted way and does not start on its line.
  bool directionallyAllowed(const ovk::Geometry::Polyline& trajectory,
                            const ovk::Geometry::Polyline& segment) const;
  // Judged on the first segment, in line order, that the trajectory meets.
  bool triggersCount(const ovk::Geometry::Polyline& trajectory) const;

 private:
  std::vector<ovk::Geometry::Polyline> segments_;
  FenceAlarmDirection alarmDirection_;
};

}  // namespace scw
