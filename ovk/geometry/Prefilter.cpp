#include "ovk/geometry/Prefilter.h"

#include <algorithm>
#include <cmath>

#include "ovk/geometry/BoostForm.h"
#include "ovk/geometry/Operations.h"

namespace ovk::Geometry {

namespace {

using Point = PointType<double>;

// Clearance that counts as clearly apart: far above the rounding of single
// precision at the coordinates' scale, so the exact predicates, which
// compute in single precision, cannot see the inputs otherwise.
double marginAt(double scale) { return 1e-5 * (1.0 + scale); }

// Boost.Geometry takes a side (a cross product) within single-precision
// epsilon of 1 for collinear, however small the shapes: decide nothing below
// a few times that.
constexpr double kMinSide = 1e-6;

double magnitude(double a, double b, double c, double d) {
  return std::max(std::max(std::fabs(a), std::fabs(b)), std::max(std::fabs(c), std::fabs(d)));
}

// Signed distance of c from the line through p along d, times |d|.
double side(const Point& p, const Point& d, const Point& c) { return d.x * (c.y - p.y) - d.y * (c.x - p.x); }

// The box [minX, maxX] x [minY, maxY] lies clear of the edge (the box is
// already widened by the margin).
bool boxClearOfEdge(double minX, double maxX, double minY, double maxY, const PreparedArea::Edge& edge) {
  if (edge.maxX < minX || edge.minX > maxX || edge.maxY < minY || edge.minY > maxY) return true;
  const Point& p = edge.p;
  const Point d{edge.q.x - p.x, edge.q.y - p.y};
  if (d.x == 0.0 && d.y == 0.0) return false;  // a point within the box's extent
  const double s1 = side(p, d, {minX, minY});
  const double s2 = side(p, d, {minX, maxY});
  const double s3 = side(p, d, {maxX, minY});
  const double s4 = side(p, d, {maxX, maxY});
  return (s1 > 0.0 && s2 > 0.0 && s3 > 0.0 && s4 > 0.0) || (s1 < 0.0 && s2 < 0.0 && s3 < 0.0 && s4 < 0.0);
}

// The point lies farther than margin from the edge.
bool pointClearOfEdge(const Point& c, const PreparedArea::Edge& edge, double margin) {
  if (c.x < edge.minX - margin || c.x > edge.maxX + margin || c.y < edge.minY - margin ||
      c.y > edge.maxY + margin)
    return true;
  if (edge.length == 0.0) return false;
  const Point d{edge.q.x - edge.p.x, edge.q.y - edge.p.y};
  return std::fabs(side(edge.p, d, c)) > std::max(margin * edge.length, kMinSide);
}

// The edge crosses the horizontal ray from c to the right (half-open in y,
// so a vertex on the ray counts once).
bool crossesRayRight(const Point& c, const PreparedArea::Edge& edge) {
  const Point& p = edge.p;
  const Point& q = edge.q;
  if ((p.y > c.y) == (q.y > c.y)) return false;
  return p.x + (c.y - p.y) * (q.x - p.x) / (q.y - p.y) > c.x;
}

enum class SegmentRelation { Clear, Crossing, Near };

// Both points strictly on one side of the line through p along d, each
// farther than margin.
bool bothClearOnOneSide(const Point& p, const Point& d, double length, const Point& a, const Point& b,
                        double margin) {
  const double sa = side(p, d, a), sb = side(p, d, b);
  const double limit = std::max(margin * length, kMinSide);
  return (sa > limit && sb > limit) || (sa < -limit && sb < -limit);
}

// Strictly on opposite sides, each farther than margin.
bool clearlyOnOppositeSides(const Point& p, const Point& d, double length, const Point& a, const Point& b,
                            double margin) {
  const double sa = side(p, d, a), sb = side(p, d, b);
  const double limit = std::max(margin * length, kMinSide);
  return (sa > limit && sb < -limit) || (sa < -limit && sb > limit);
}

SegmentRelation relate(const Point& a, const Point& b, const Point& p, const Point& q, double margin) {
  // Apart along x or y.
  if (std::max(a.x, b.x) + margin < std::min(p.x, q.x) || std::min(a.x, b.x) - margin > std::max(p.x, q.x) ||
      std::max(a.y, b.y) + margin < std::min(p.y, q.y) || std::min(a.y, b.y) - margin > std::max(p.y, q.y))
    return SegmentRelation::Clear;
  const Point ab{b.x - a.x, b.y - a.y};
  const Point pq{q.x - p.x, q.y - p.y};
  const double abLength = std::hypot(ab.x, ab.y);
  const double pqLength = std::hypot(pq.x, pq.y);
  // Apart along either segment's normal.
  if (pqLength > 0.0 && bothClearOnOneSide(p, pq, pqLength, a, b, margin)) return SegmentRelation::Clear;
  if (abLength > 0.0 && bothClearOnOneSide(a, ab, abLength, p, q, margin)) return SegmentRelation::Clear;
  if (abLength > 0.0 && pqLength > 0.0 && clearlyOnOppositeSides(p, pq, pqLength, a, b, margin) &&
      clearlyOnOppositeSides(a, ab, abLength, p, q, margin))
    return SegmentRelation::Crossing;
  return SegmentRelation::Near;
}

}  // namespace

PreparedArea::PreparedArea(const Polygon& polygon)
    : polygon_(polygon),
      minX_(polygon.getMinX()),
      maxX_(polygon.getMaxX()),
      minY_(polygon.getMinY()),
      maxY_(polygon.getMaxY()),
      simple_(false) {
  const int n = polygon.getSize();
  edges_.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const Point p{polygon[i == 0 ? n - 1 : i - 1].x, polygon[i == 0 ? n - 1 : i - 1].y};
    const Point q{polygon[i].x, polygon[i].y};
    edges_.push_back({p, q, std::min(p.x, q.x), std::max(p.x, q.x), std::min(p.y, q.y), std::max(p.y, q.y),
                      std::hypot(q.x - p.x, q.y - p.y)});
  }
  // Only a valid ring has an inside that matches the exact overlay's.
  if (n >= 3) simple_ = boost::geometry::is_valid(boostform::toBoostPolygon(polygon));
}

Placement PreparedArea::placeBox(float minX, float maxX, float minY, float maxY) const {
  if (!(minX <= maxX && minY <= maxY)) return Placement::Unknown;  // NaN or inverted
  if (edges_.empty()) return Placement::Unknown;
  const double m = marginAt(std::max(magnitude(minX, maxX, minY, maxY), magnitude(minX_, maxX_, minY_, maxY_)));
  const double x0 = minX - m, x1 = maxX + m, y0 = minY - m, y1 = maxY + m;
  if (x1 < minX_ || x0 > maxX_ || y1 < minY_ || y0 > maxY_) return Placement::Outside;
  if (!simple_) return Placement::Unknown;

  // Clear of every edge: wholly inside or wholly outside; the centre tells.
  const Point centre{(static_cast<double>(minX) + maxX) * 0.5, (static_cast<double>(minY) + maxY) * 0.5};
  bool inside = false;
  for (const Edge& edge : edges_) {
    if (!boxClearOfEdge(x0, x1, y0, y1, edge)) return Placement::Unknown;
    if (crossesRayRight(centre, edge)) inside = !inside;
  }
  // A box without area overlaps nothing: the exact overlay finds no piece.
  if (inside && !(minX < maxX && minY < maxY)) return Placement::Unknown;
  return inside ? Placement::Inside : Placement::Outside;
}

bool PreparedArea::containsPoint(const PointType<float>& point) const {
  // Outside the bounding box, or on it, no point is in the interior.
  if (point.x <= minX_ || point.x >= maxX_ || point.y <= minY_ || point.y >= maxY_) {
    if (simple_ && std::isfinite(point.x) && std::isfinite(point.y)) return false;
    return isInside(polygon_, point);
  }
  if (!simple_) return isInside(polygon_, point);
  const Point c{point.x, point.y};
  const double m = marginAt(std::max(magnitude(c.x, c.y, 0.0, 0.0), magnitude(minX_, maxX_, minY_, maxY_)));
  bool inside = false;
  for (const Edge& edge : edges_) {
    // On an edge or a hair from it, the exact predicate decides.
    if (!pointClearOfEdge(c, edge, m)) return isInside(polygon_, point);
    if (crossesRayRight(c, edge)) inside = !inside;
  }
  return inside;
}

bool isUprightRectangle(const Polygon& polygon) {
  if (polygon.getSize() != 4) return false;
  const float minX = polygon.getMinX(), maxX = polygon.getMaxX();
  const float minY = polygon.getMinY(), maxY = polygon.getMaxY();
  if (!(minX < maxX && minY < maxY)) return false;
  int corners = 0;  // one bit per corner seen
  for (int i = 0; i < 4; ++i) {
    const auto& point = polygon[i];
    const bool left = point.x == minX, right = point.x == maxX;
    const bool bottom = point.y == minY, top = point.y == maxY;
    if (!(left || right) || !(bottom || top)) return false;
    corners |= 1 << ((right ? 2 : 0) + (top ? 1 : 0));
  }
  // The four corners, each once, in ring order (no crossed diagonal).
  if (corners != 0xF) return false;
  for (int i = 0; i < 4; ++i) {
    const auto& a = polygon[i];
    const auto& b = polygon[(i + 1) % 4];
    if (a.x != b.x && a.y != b.y) return false;
  }
  return true;
}

Certainty segmentMeetsPolyline(const PointType<float>& a, const PointType<float>& b, const Polyline& polyline) {
  const int n = polyline.getSize();
  if (n < 2) return Certainty::Unknown;
  double scale = magnitude(a.x, a.y, b.x, b.y);
  for (int i = 0; i < n; ++i) scale = std::max(scale, magnitude(polyline[i].x, polyline[i].y, 0.0, 0.0));
  if (!std::isfinite(scale)) return Certainty::Unknown;
  const double margin = marginAt(scale);
  const Point from{a.x, a.y}, to{b.x, b.y};
  int crossings = 0;
  for (int i = 0; i + 1 < n; ++i) {
    const Point p{polyline[i].x, polyline[i].y};
    const Point q{polyline[i + 1].x, polyline[i + 1].y};
    switch (relate(from, to, p, q, margin)) {
      case SegmentRelation::Clear:
        break;
      case SegmentRelation::Crossing:
        ++crossings;
        break;
      case SegmentRelation::Near:
        return Certainty::Unknown;
    }
  }
  if (crossings == 0) return Certainty::No;
  // One crossing in the middle of both is the exact predicates' plain
  // "crosses"; several are left to them.
  return crossings == 1 ? Certainty::Yes : Certainty::Unknown;
}

}  // namespace ovk::Geometry
