// Free functions over the geometry types: distances, intersection and
// containment tests, overlays, areas, centroids, intersection over union and
// rectangles cut from a polygon's bounding box.
//
// Polygons and polylines are handed to Boost.Geometry as copies: a polygon's
// points become a counter-clockwise open outer ring (reversed when they run
// clockwise, nothing else repaired). Box functions are plain single-precision
// arithmetic. Functions that produce several results append them to the
// caller's vector and never clear it.
//
//   std::vector<std::unique_ptr<ovk::Geometry::Polygon>> pieces;
//   ovk::Geometry::intersect(a, b, pieces);   // appends the outer rings of the overlap
//
// What Boost.Geometry throws reaches the caller: boost::geometry::
// centroid_exception for the centroid of an empty polygon, boost::numeric::
// positive_overflow or negative_overflow for a centroid beyond the float range.
#pragma once

#include <memory>
#include <vector>

#include "ovk/geometry/Geometry.h"

namespace ovk::Geometry {

// Euclidean distance in single precision.
float distance(const PointType<float>& a, const PointType<float>& b);

// The interiors overlap, partly or because one lies within the other. Polygons
// that only touch along an edge or at a vertex do not intersect.
bool doesIntersect(const Polygon& a, const Polygon& b);

// The candidate lies within the area; it may touch the area's boundary from inside.
bool isInside(const Polygon& area, const Polygon& candidate);

// The point lies in the area's interior: a point on an edge or a vertex is
// not inside. PreparedArea::containsPoint (Prefilter.h) gives the same
// answer without converting the area on every call.
bool isInside(const Polygon& area, const PointType<float>& point);

// Any common point: the polyline runs inside, crosses or runs along the
// boundary, or ends on it.
bool doesIntersect(const Polygon& polygon, const Polyline& polyline);

// The polylines cross at isolated points or an end point of one lies on the
// other. Polylines sharing a stretch of positive length do not intersect,
// even if they also cross elsewhere.
bool doesIntersect(const Polyline& a, const Polyline& b);

// Appends the pieces (outer rings only) of the overlap of a and b; nothing
// when either is empty.
void intersect(const Polygon& a, const Polygon& b, std::vector<std::unique_ptr<Polygon>>& out);

// Appends the pieces (outer rings only) of a minus b: a hole cut wholly inside
// a is dropped, so a comes back whole.
void cutOff(const Polygon& a, const Polygon& b, std::vector<std::unique_ptr<Polygon>>& out);

// Appends the crossing points in the library's order, neither sorted nor unique.
void intersect(const Polyline& a, const Polyline& b, std::vector<PointType<float>>& out);

// Area of the closed outer ring, positive for a simple polygon whatever its
// orientation; 0 for fewer than three points.
double getArea(const Polygon& polygon);

// Centroid of the area. One point gives that point; a ring without area gives
// its first point (after orientation); no point throws centroid_exception.
PointType<float> getCentroid(const Polygon& polygon);

// Area of the overlap of two boxes, 0 when they do not overlap.
float intersectionArea(const Box& a, const Box& b);

// Overlap area over union area; 0 when the union is empty.
float intersectionOverUnion(const Box& a, const Box& b);

// Overlap area over union area. When neither polygon has a positive area it
// logs "Polygon areas are zero or negative" at LOG_WARNING and returns 0.
float intersectionOverUnion(const Polygon& a, const Polygon& b);

// The rectangle (left, bottom), (left, top), (right, top), (right, bottom).
Polygon boxToPolygon(const Box& box);

// The rectangle at x, y percent of the polygon's bounding box, width by
// height percent in size, the percentages read in a frame rotated by 0, 90,
// 180 or 270 degrees; clamped to the bounding box. Null when width or height
// is above 100, the rotation is not one of those, or the start lies beyond
// the bounding box.
//   createPolygonPart(square, 0, 0, 50, 50) is the square's lower left quarter;
//   with rotation 90 its lower right quarter.
std::unique_ptr<Polygon> createPolygonPart(const Polygon& polygon, int x, int y, int width, int height, int rotation);
std::unique_ptr<Polygon> createPolygonPart(const Polygon& polygon, int x, int y, int width, int height);

}  // namespace ovk::Geometry
