/*
 * Maps normalised points and boxes to canvas pixels, and adapts line widths and moving points to
 * the canvas size and the current time. The functions keep no state; projectBox relies on
 * projectPoint for its corners.
 */
#include "overlay/draw/StreamDrawerUtils.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "ovk/sys/Clock.h"

namespace scw {

ovk::Geometry::PointType<float> StreamDrawerUtils::projectPoint(const ovk::Geometry::PointType<float>& point,
                                                                const StreamDrawer::Canvas& canvas, int rotation,
                                                                bool mirrored, float scale) {
  const float width = static_cast<float>(canvas.getWidth());
  const float height = static_cast<float>(canvas.getHeight());
  float x = point.x;
  float y = point.y;
  // Angles other than 90, 180 and 270 leave the point unrotated. Mirroring comes after the turn,
  // so it flips left and right as seen on the canvas.
  if (rotation == 180) {
    x = -point.x;
    y = -point.y;
  } else if (rotation == 270) {
    x = -point.y;
    y = point.x;
  } else if (rotation == 90) {
    x = point.y;
    y = -point.x;
  }
  if (mirrored) x = -x;
  // A NaN scale is neither above nor below 1 and takes the plain mapping.
  if (scale > 1.0f) return {width * (1.0f + scale * x) / 2.0f, height * (1.0f - y) / 2.0f};
  // Either branch stretches one axis about the centre: scale 2 moves x 0.5 to the right edge,
  // scale 0.5 moves y 0.5 to the top edge.
  if (scale < 1.0f) return {width * (1.0f + x) / 2.0f, height * (1.0f - y / scale) / 2.0f};
  return {width * (1.0f + x) / 2.0f, height * (1.0f - y) / 2.0f};
}

ovk::Geometry::Box StreamDrawerUtils::projectBox(const ovk::Geometry::Box& box, const StreamDrawer::Canvas& canvas,
                                                 int rotation, bool mirrored, float scale) {
  // Two opposite corners are enough because turns are in quarter steps; min and max restore the
  // order that flips and turns change.
  const auto a = projectPoint({box.left, box.top}, canvas, rotation, mirrored, scale);
  const auto b = projectPoint({box.right, box.bottom}, canvas, rotation, mirrored, scale);
  return {std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
}

int StreamDrawerUtils::scale1920x1080LineThickness(int thickness, int width, int height) {
  const float longer = static_cast<float>(std::max(width, height));
  return std::max(1, static_cast<int>(std::lroundf(static_cast<float>(thickness) * (longer / 1920.0f))));
}

ovk::Geometry::PointType<float> StreamDrawerUtils::adjustForTimeDifference(const ovk::Geometry::PointType<float>& point,
                                                                           float vx, float vy, std::int64_t time) {
  const auto now =
      std::chrono::duration_cast<std::chrono::microseconds>(ovk::clock::steadyNow().time_since_epoch()).count();
  // A velocity of 0.2 and a time 500000 microseconds ago move the point by 0.1.
  const double seconds = static_cast<double>(now - time) / 1000000.0;
  return {static_cast<float>(point.x + vx * seconds), static_cast<float>(point.y + vy * seconds)};
}

}  // namespace scw
