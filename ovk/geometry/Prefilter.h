// Cheap, certain answers to the scenario engine's hot geometric questions.
//
// Each function answers Yes or No only when the inputs lie clearly apart (or
// clearly across each other) by a margin well above single-precision
// rounding, and Unknown otherwise; the caller then asks the exact predicate
// in Operations.h. So an answer here never differs from the exact one, and
// the exact one runs only near edges and vertices.
//
//   PreparedArea area(includePolygon);
//   area.placeBox(minX, maxX, minY, maxY) is Placement::Outside far from it.
//   area.containsPoint(point) is isInside(includePolygon, point), decided
//   here unless the point lies on or next to an edge.
#pragma once

#include <vector>

#include "ovk/geometry/Geometry.h"

namespace ovk::Geometry {

enum class Certainty { No, Yes, Unknown };

// Where an upright box lies against an area.
enum class Placement { Inside, Outside, Unknown };

// A polygon prepared once for many box questions.
class PreparedArea {
 public:
  explicit PreparedArea(const Polygon& polygon);

  // Inside: the box lies in the area's interior, clear of every edge.
  // Outside: the box lies clear of the area. Unknown: near an edge, or the
  // area is not a simple polygon (only its bounding box is used then).
  Placement placeBox(float minX, float maxX, float minY, float maxY) const;

  // The point lies in the area's interior (on an edge or a vertex is not
  // inside): the answer of isInside(area, point) in Operations.h, which is
  // asked only for a point near an edge or an area that is not simple.
  bool containsPoint(const PointType<float>& point) const;

  // One side of the ring, from p to q, with what every question reads of it.
  struct Edge {
    PointType<double> p, q;
    double minX, maxX, minY, maxY;
    double length;
  };

 private:
  Polygon polygon_;  // for the exact answers
  std::vector<Edge> edges_;
  double minX_, maxX_, minY_, maxY_;
  bool simple_;
};

// A polygon that is exactly the upright rectangle of its extremes, with
// positive width and height.
bool isUprightRectangle(const Polygon& polygon);

// Whether the segment from a to b crosses or touches the polyline (the
// exact question is doesIntersect of the two polylines): No when the
// segment keeps clear of every piece of it, Yes when it crosses exactly one
// piece in the middle of both and keeps clear of the rest.
Certainty segmentMeetsPolyline(const PointType<float>& a, const PointType<float>& b, const Polyline& polyline);

}  // namespace ovk::Geometry
