// The Boost.Geometry forms of the framework's polygons and polylines, for
// the library's own sources only.
#pragma once

// Boost.Geometry 1.74 leaves its rescaling factor unset for an empty
// geometry and copies it; with no point to scale it is never used, but
// optimised builds warn of the copy.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/geometry.hpp>
#include <boost/geometry/geometries/linestring.hpp>
#include <boost/geometry/geometries/point_xy.hpp>
#include <boost/geometry/geometries/polygon.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <algorithm>

#include "ovk/geometry/Geometry.h"

namespace ovk::Geometry::boostform {

namespace bg = boost::geometry;

using BoostPoint = bg::model::d2::point_xy<float>;
// Counter-clockwise (clockwise flag false) and open (closed flag false).
using BoostPolygon = bg::model::polygon<BoostPoint, false, false>;
using BoostLinestring = bg::model::linestring<BoostPoint>;

// The outer ring is oriented counter-clockwise; nothing else is corrected
// (no closing point, no validity test), so what the library makes of a
// degenerate ring is what callers get. This form writes into an existing
// polygon and reuses its memory.
inline void assignBoostPolygon(const Polygon& polygon, BoostPolygon& result) {
  result.inners().clear();
  auto& ring = result.outer();
  ring.clear();
  const int n = polygon.getSize();
  ring.reserve(static_cast<std::size_t>(n));
  float orientation = 0.0f;
  for (int i = 0; i < n; ++i) {
    const auto& from = polygon[i];
    const auto& to = polygon[(i + 1) % n];
    ring.emplace_back(from.x, from.y);
    orientation += (to.x - from.x) * (from.y + to.y);
  }
  // Positive: clockwise with y upwards.
  if (orientation > 0.0f) std::reverse(ring.begin(), ring.end());
}

inline BoostPolygon toBoostPolygon(const Polygon& polygon) {
  BoostPolygon result;
  assignBoostPolygon(polygon, result);
  return result;
}

inline BoostLinestring toBoostLinestring(const Polyline& polyline) {
  BoostLinestring result;
  result.reserve(static_cast<std::size_t>(polyline.getSize()));
  for (int i = 0; i < polyline.getSize(); ++i) result.emplace_back(polyline[i].x, polyline[i].y);
  return result;
}

}  // namespace ovk::Geometry::boostform
