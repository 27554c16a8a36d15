// From the normalised image space (x and y in [-1, 1], y upward, (0, 0) at
// the centre) to canvas pixels (origin top left, y downward), with the
// stream's rotation, mirroring and aspect scale.
//
//   auto p = StreamDrawerUtils::projectPoint({0, 0}, canvas, 0, false, 1.0f);   // the canvas centre
//   int t = StreamDrawerUtils::scale1920x1080LineThickness(3, 3840, 2160);      // 6
#pragma once

#include <cstdint>

#include "overlay/StreamDrawer.h"
#include "ovk/geometry/Geometry.h"

namespace scw {

class StreamDrawerUtils {
 public:
  static ovk::Geometry::PointType<float> projectPoint(const ovk::Geometry::PointType<float>& point,
                                                      const StreamDrawer::Canvas& canvas, int rotation, bool mirrored,
                                                      float scale);
  // In canvas pixels: left <= right and top <= bottom (top is the smaller y).
  static ovk::Geometry::Box projectBox(const ovk::Geometry::Box& box, const StreamDrawer::Canvas& canvas,
                                       int rotation, bool mirrored, float scale);
  // A thickness given for a 1920-pixel image, scaled by the longer side;
  // never below 1.
  static int scale1920x1080LineThickness(int thickness, int width, int height);
  // The point moved by the velocity (units per second) from time
  // (steady-clock microseconds) to now.
  static ovk::Geometry::PointType<float> adjustForTimeDifference(const ovk::Geometry::PointType<float>& point,
                                                                 float vx, float vy, std::int64_t time);
};

}  // namespace scw
