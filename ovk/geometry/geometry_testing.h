// Test-only helpers of the geometry tests: points as printable pairs and
// polygons built from point lists.
#pragma once

#include <ostream>
#include <utility>
#include <vector>

#include "ovk/geometry/Geometry.h"

namespace ovk::Geometry::testing {

using P = PointType<float>;
using Coords = std::vector<std::pair<float, float>>;

inline std::pair<float, float> coords(const P& point) { return {point.x, point.y}; }

inline Coords coords(const std::vector<P>& points) {
  Coords out;
  for (const auto& point : points) out.push_back(coords(point));
  return out;
}

template <typename Shape>
Coords coords(const Shape& shape) {
  Coords out;
  for (int i = 0; i < shape.getSize(); ++i) out.push_back(coords(shape[i]));
  return out;
}

inline Polygon polygon(std::vector<P> points) { return Polygon(std::move(points)); }

// The rectangle from (x0, y0) to (x1, y1), counter-clockwise from its lower left corner.
inline Polygon rect(float x0, float y0, float x1, float y1) { return polygon({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}); }

inline Polyline polyline(const std::vector<P>& points) {
  std::vector<float> xy;
  for (const auto& point : points) {
    xy.push_back(point.x);
    xy.push_back(point.y);
  }
  return Polyline(xy.data(), static_cast<int>(points.size()));
}

}  // namespace ovk::Geometry::testing
