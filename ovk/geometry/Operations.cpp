/*
 * Answers questions about how shapes relate and builds new shapes from them. Polygons and
 * polylines are converted to Boost.Geometry forms for each call, tested or combined there, and
 * resulting pieces are turned back into the framework's own types. Functions with an output vector
 * append to it and leave earlier entries alone, so a caller wanting just the new results passes an
 * empty one. Boxes skip the library and use direct float arithmetic, and percentage parts are cut
 * from a polygon's cached bounding box rather than its outline.
 */
#include "ovk/geometry/Operations.h"

#include "ovk/geometry/BoostForm.h"
#include "ovk/sys/Log.h"

#include <algorithm>
#include <cmath>

namespace ovk::Geometry {

namespace {

namespace bg = boost::geometry;
using boostform::BoostLinestring;
using boostform::BoostPoint;
using boostform::BoostPolygon;
using boostform::toBoostLinestring;
using boostform::toBoostPolygon;

// Holes are dropped: only outer rings survive.
void appendAsPolygons(const std::vector<BoostPolygon>& pieces, std::vector<std::unique_ptr<Polygon>>& out) {
  for (const auto& piece : pieces) {
    const auto& ring = piece.outer();
    if (ring.empty()) {
      // The null array gives an all-zero bounding box. Sending an empty buffer down the path below
      // could leave the extremes at +-max, because data() of an empty vector need not be null.
      out.push_back(std::make_unique<Polygon>(nullptr, 0));
      continue;
    }
    std::vector<float> xy;
    xy.reserve(2 * ring.size());
    for (const auto& point : ring) {
      xy.push_back(point.x());
      xy.push_back(point.y());
    }
    out.push_back(std::make_unique<Polygon>(xy.data(), static_cast<int>(ring.size())));
  }
}

}  // namespace

// Works in single precision throughout, unlike MathVector::norm, so the two can differ in the last
// digits.
float distance(const PointType<float>& a, const PointType<float>& b) {
  const float dx = a.x - b.x;
  const float dy = a.y - b.y;
  return std::sqrt(dy * dy + dx * dx);
}

// Every term of each disjunction is evaluated, as the library would be asked
// for each of them anyway.
bool doesIntersect(const Polygon& a, const Polygon& b) {
  const BoostPolygon first = toBoostPolygon(a);
  const BoostPolygon second = toBoostPolygon(b);
  // overlaps is false when one polygon contains the other, hence the two within tests; equal
  // polygons are caught by those too. Polygons that share only border points satisfy none of the
  // three.
  const bool overlap = bg::overlaps(first, second);
  const bool firstWithin = bg::within(first, second);
  const bool secondWithin = bg::within(second, first);
  return overlap || firstWithin || secondWithin;
}

bool isInside(const Polygon& area, const Polygon& candidate) {
  // The library takes the inner shape first, the reverse of this function's parameters.
  return bg::within(toBoostPolygon(candidate), toBoostPolygon(area));
}

// A point exactly on the border is not within the area, so it gives false.
bool isInside(const Polygon& area, const PointType<float>& point) {
  return bg::within(BoostPoint(point.x, point.y), toBoostPolygon(area));
}

bool doesIntersect(const Polygon& polygon, const Polyline& polyline) {
  const BoostPolygon area = toBoostPolygon(polygon);
  const BoostLinestring line = toBoostLinestring(polyline);
  // The three tests cover different positions. Against a square from -1 to 1, the line (-0.5, 0)
  // to (0.5, 0) is within, (0, 0) to (2, 0) crosses, and (1, 0) to (2, 0) touches.
  const bool inside = bg::within(line, area);
  const bool crossing = bg::crosses(area, line);
  const bool touching = bg::touches(area, line);
  return inside || crossing || touching;
}

bool doesIntersect(const Polyline& a, const Polyline& b) {
  const BoostLinestring first = toBoostLinestring(a);
  const BoostLinestring second = toBoostLinestring(b);
  // Crossing means the paths meet at interior points, touching that they meet only where at least
  // one of them ends. Paths sharing a stretch of line satisfy neither.
  const bool crossing = bg::crosses(first, second);
  const bool touching = bg::touches(first, second);
  return crossing || touching;
}

void intersect(const Polygon& a, const Polygon& b, std::vector<std::unique_ptr<Polygon>>& out) {
  const BoostPolygon first = toBoostPolygon(a);
  const BoostPolygon second = toBoostPolygon(b);
  if (first.outer().empty() || second.outer().empty()) return;
  std::vector<BoostPolygon> pieces;
  bg::intersection(first, second, pieces);
  appendAsPolygons(pieces, out);
}

// When b lies wholly inside a, the difference is a with a hole; since only outer rings are kept,
// the piece appended has a's full outline.
void cutOff(const Polygon& a, const Polygon& b, std::vector<std::unique_ptr<Polygon>>& out) {
  const BoostPolygon first = toBoostPolygon(a);
  const BoostPolygon second = toBoostPolygon(b);
  if (first.outer().empty()) return;
  std::vector<BoostPolygon> pieces;
  // Nothing to cut away: a goes through the same conversion as any other piece, so the caller
  // still receives a new polygon.
  if (second.outer().empty()) {
    pieces.push_back(first);
  } else {
    bg::difference(first, second, pieces);
  }
  appendAsPolygons(pieces, out);
}

void intersect(const Polyline& a, const Polyline& b, std::vector<PointType<float>>& out) {
  std::vector<BoostPoint> points;
  bg::intersection(toBoostLinestring(a), toBoostLinestring(b), points);
  for (const auto& point : points) out.push_back({point.x(), point.y()});
}

double getArea(const Polygon& polygon) { return bg::area(toBoostPolygon(polygon)); }

PointType<float> getCentroid(const Polygon& polygon) {
  // Asked twice per object and scene: the ring's memory stays.
  thread_local BoostPolygon ring;
  // Replaces what the previous call on this thread left in the ring. Being thread_local, the ring
  // is not shared, so concurrent calls do not disturb each other.
  boostform::assignBoostPolygon(polygon, ring);
  BoostPoint centroid(0.0f, 0.0f);
  // Throws for a ring without points, which is how an empty polygon surfaces to callers.
  bg::centroid(ring, centroid);
  return {centroid.x(), centroid.y()};
}

float intersectionArea(const Box& a, const Box& b) {
  // With y upwards the shared top is the smaller top and the shared bottom the larger bottom. {0,
  // 2, 2, 0} and {1, 3, 3, 1} share {1, 2, 2, 1}, area 1; boxes that only meet at an edge give 0.
  const float left = std::max(a.left, b.left);
  const float top = std::min(a.top, b.top);
  const float right = std::min(a.right, b.right);
  const float bottom = std::max(a.bottom, b.bottom);
  if (left < right && top > bottom) return (right - left) * (top - bottom);
  return 0.0f;
}

float intersectionOverUnion(const Box& a, const Box& b) {
  const float overlap = intersectionArea(a, b);
  // The overlap is counted in both areas and so is subtracted once: two 2 x 2 boxes sharing area 1
  // give 1 / (4 + 4 - 1), about 0.14. The test below keeps two boxes without area from dividing by
  // zero.
  const float united = (a.right - a.left) * (a.top - a.bottom) + (b.right - b.left) * (b.top - b.bottom) - overlap;
  if (united > 0.0f) return overlap / united;
  return 0.0f;
}

float intersectionOverUnion(const Polygon& a, const Polygon& b) {
  const double areaA = getArea(a);
  const double areaB = getArea(b);
  if (areaA <= 0.0 && areaB <= 0.0) {
    ovk::log::write(LOG_WARNING, "Polygon areas are zero or negative\n");
    return 0.0f;
  }
  std::vector<std::unique_ptr<Polygon>> pieces;
  intersect(a, b, pieces);
  if (pieces.empty()) return 0.0f;
  double overlap = 0.0;
  // Concave polygons can overlap in several separate pieces, so their areas are summed.
  for (const auto& piece : pieces) overlap += getArea(*piece);
  return static_cast<float>(overlap / (areaA + areaB - overlap));
}

// Box lists left, top, right, bottom but the constructor takes both x extremes first; all are
// floats, so the compiler would not notice a mix-up.
Polygon boxToPolygon(const Box& box) { return Polygon(box.left, box.right, box.bottom, box.top); }

std::unique_ptr<Polygon> createPolygonPart(const Polygon& polygon, int x, int y, int width, int height, int rotation) {
  if (width > 100 || height > 100) return nullptr;
  const unsigned turn = static_cast<unsigned>(rotation);
  // A negative rotation wraps to a huge unsigned value and is refused here, as is 360; angles are
  // not normalised.
  if (turn > 270 || turn % 90 != 0) return nullptr;

  const float minX = polygon.getMinX(), maxX = polygon.getMaxX();
  const float minY = polygon.getMinY(), maxY = polygon.getMaxY();
  const float w = polygon.getWidth(), h = polygon.getHeight();
  const auto ofWidth = [w](int percent) { return static_cast<float>(percent) * w / 100.0f; };
  const auto ofHeight = [h](int percent) { return static_cast<float>(percent) * h / 100.0f; };

  float left = 0.0f, right = 0.0f, bottom = 0.0f, top = 0.0f;
  // x, y, width and height are percentages in a frame turned counter-clockwise with the rotation:
  // at 90, x runs up from minY and y runs left from maxX. For a box 0..200 by 0..100 and the part
  // 10, 20, 30, 40, turn 0 gives x 20..80 and y 20..60, turn 90 gives x 80..160 and y 10..40.
  switch (turn) {
    case 0:
      left = minX + ofWidth(x);
      right = left + ofWidth(width);
      bottom = minY + ofHeight(y);
      top = bottom + ofHeight(height);
      break;
    case 90:
      right = maxX - ofWidth(y);
      left = right - ofWidth(height);
      bottom = minY + ofHeight(x);
      top = bottom + ofHeight(width);
      break;
    case 180:
      right = maxX - ofWidth(x);
      left = right - ofWidth(width);
      top = maxY - ofHeight(y);
      bottom = top - ofHeight(height);
      break;
    default:  // 270
      left = minX + ofWidth(y);
      right = left + ofWidth(height);
      top = maxY - ofHeight(x);
      bottom = top - ofHeight(width);
      break;
  }

  if (left > maxX || bottom > maxY) return nullptr;
  // Trims a part that sticks out: on a width of 200, x = 90 with width = 30 spans 180..240 and is
  // cut to 180..200.
  if (left < minX) left = minX;
  if (bottom < minY) bottom = minY;
  if (right > maxX) right = maxX;
  if (top > maxY) top = maxY;
  return std::make_unique<Polygon>(left, right, bottom, top);
}

std::unique_ptr<Polygon> createPolygonPart(const Polygon& polygon, int x, int y, int width, int height) {
  return createPolygonPart(polygon, x, y, width, height, 0);
}

}  // namespace ovk::Geometry
