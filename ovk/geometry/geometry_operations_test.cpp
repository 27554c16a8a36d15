/*
 * Checks the polygon, polyline and box functions against small shapes whose results can be worked
 * out by hand. Each table row names its case, and that name is printed with a failure. The shapes
 * at the top are shared constants that the tables refer to without changing them, so altering one
 * changes the meaning of several tables. Overlay results go through expectPieces, which removes
 * the library's own ordering before comparing and also demands counter-clockwise rings. Areas and
 * centroids are asked of the free functions and of Polygon's own methods, which must agree.
 */
#include "ovk/geometry/Operations.h"

#include <gtest/gtest.h>

#include <boost/geometry/algorithms/centroid.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "ovk/geometry/geometry_testing.h"
#include "ovk/sys/Log.h"

namespace {

using namespace ovk::Geometry;
using namespace ovk::Geometry::testing;

using Pieces = std::vector<std::unique_ptr<Polygon>>;

// The trailing newline is part of the captured line, and the comparison is exact.
const char kAreaWarning[] = "Polygon areas are zero or negative\n";

// The shapes of the tables; squares of side 1 unless said otherwise.
const Polygon kUnit = rect(0, 0, 1, 1);
// Starts at (0, 0) and goes up first, so results that depend on the point order differ from those
// of a counter-clockwise square.
const Polygon kUnitClockwise = polygon({{0, 0}, {0, 1}, {1, 1}, {1, 0}});
const Polygon kRightNeighbour = rect(1, 0, 2, 1);     // shares the edge x = 1
const Polygon kCornerNeighbour = rect(1, 1, 2, 2);    // shares the vertex (1, 1)
const Polygon kHalfShifted = rect(0.5f, 0, 1.5f, 1);  // overlaps kUnit by half
const Polygon kFar = rect(5, 5, 6, 6);
const Polygon kLarge = rect(0, 0, 4, 4);              // side 4
const Polygon kInnerTouching = rect(0, 1, 1, 2);      // inside kLarge, on its left edge
const Polygon kInner = rect(1, 1, 2, 2);              // strictly inside kLarge
const Polygon kEmpty = polygon({});
// Three points are enough to form a ring, so this takes another path than a polygon with too few
// points, although both have area 0.
const Polygon kFlat = polygon({{0, 0}, {1, 1}, {2, 2}});  // no area

// Sum over the edges of (x[i+1] - x[i]) * (y[i] + y[i+1]): negative when the
// ring runs counter-clockwise with y upwards.
float orientation(const Polygon& p) {
  // The sum is twice the signed area. For (0, 0), (1, 0), (1, 1), (0, 1) only the top edge counts:
  // (0 - 1) * (1 + 1) = -2. The same square clockwise gives +2, and collinear points give 0.
  float sum = 0;
  for (int i = 0; i < p.getSize(); ++i) {
    const auto& a = p[i];
    // The remainder joins the last point to the first. An empty polygon never gets here, so there
    // is no division by zero.
    const auto& b = p[(i + 1) % p.getSize()];
    sum += (b.x - a.x) * (a.y + b.y);
  }
  return sum;
}

// The library's order of the pieces is its own: compared from left to right.
void expectPieces(const Pieces& pieces, const std::vector<Polygon>& expected, const std::string& what) {
  // A failed ASSERT leaves only this helper; the caller goes on with its next row. It has to come
  // first because expected is indexed by the number of pieces below.
  ASSERT_EQ(pieces.size(), expected.size()) << what;
  std::vector<const Polygon*> sorted;
  for (const auto& piece : pieces) sorted.push_back(piece.get());
  // Expected pieces must be listed by ascending left edge. Two pieces with the same left edge
  // would have no defined order here, so a new row needs pieces that differ in it.
  std::sort(sorted.begin(), sorted.end(), [](const Polygon* a, const Polygon* b) { return a->getMinX() < b->getMinX(); });
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    EXPECT_EQ(*sorted[i], expected[i]) << what << ", piece " << i;
    // Direction is checked apart from equality. The strict comparison also rejects a piece without
    // area, whose sum is 0.
    EXPECT_LT(orientation(*sorted[i]), 0.0f) << what << ": pieces come out counter-clockwise";
  }
}

TEST(GeometryOperations, Distance) {
  // 9 + 16 = 25 has an exact root, so plain equality holds; the root of 2 is rounded and gets a
  // tolerance of a few float steps.
  EXPECT_EQ(distance({0, 0}, {3, 4}), 5.0f);
  EXPECT_EQ(distance({-1, 2}, {-1, 2}), 0.0f);
  EXPECT_FLOAT_EQ(distance({1, 1}, {0, 0}), std::sqrt(2.0f));
}

// --- Predicates --------------------------------------------------------------

TEST(GeometryOperations, PolygonsIntersectWhenTheirInteriorsOverlap) {
  struct Case { const char* what; const Polygon& a; const Polygon& b; bool intersects; };
  // Containment has no crossing boundaries but still counts as overlap, and it is asked with the
  // large square on either side.
  const Case cases[] = {
      {"sharing an edge", kUnit, kRightNeighbour, false},
      {"sharing a vertex", kUnit, kCornerNeighbour, false},
      {"overlapping by half", kUnit, kHalfShifted, true},
      {"disjoint", kUnit, kFar, false},
      {"small inside, touching an edge", kLarge, kInnerTouching, true},
      {"large around the small one", kInnerTouching, kLarge, true},
      {"strictly inside", kInner, kLarge, true},
      {"equal, opposite orders", kUnit, kUnitClockwise, true},
  };
  for (const auto& c : cases) EXPECT_EQ(doesIntersect(c.a, c.b), c.intersects) << c.what;
}

TEST(GeometryOperations, IsInsideAllowsTouchingFromInside) {
  struct Case { const char* what; const Polygon& area; const Polygon& candidate; bool inside; };
  // The arguments are not interchangeable: the first is the area, so the large square in the small
  // one is false. Equal squares count as inside, since a shared boundary is allowed.
  const Case cases[] = {
      {"small touching the large one's edge from inside", kLarge, kInnerTouching, true},
      {"large in small", kInnerTouching, kLarge, false},
      {"strictly inside", kLarge, kInner, true},
      {"equal", kUnit, kUnitClockwise, true},
      {"overlapping by half", kUnit, kHalfShifted, false},
      {"sharing an edge", kUnit, kRightNeighbour, false},
      {"disjoint", kUnit, kFar, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isInside(c.area, c.candidate), c.inside) << c.what;
}

TEST(GeometryOperations, PolygonAndPolylineIntersectOnAnyCommonPoint) {
  struct Case { const char* what; std::vector<P> line; bool intersects; };
  // Contact is enough here, unlike between two polygons: a line that only ends on the corner (0,
  // 0) or runs along the lower edge intersects.
  const Case cases[] = {
      {"wholly inside", {{0.25f, 0.25f}, {0.75f, 0.5f}, {0.5f, 0.75f}}, true},
      {"crossing the boundary", {{0.5f, 0.5f}, {1.5f, 0.5f}}, true},
      {"crossing through", {{-1, 0.5f}, {2, 0.5f}}, true},
      {"along an edge", {{0.25f, 0}, {0.75f, 0}}, true},
      {"along an edge and beyond", {{-1, 0}, {2, 0}}, true},
      {"ending on the boundary", {{-1, 0.5f}, {0, 0.5f}}, true},
      {"ending on a corner", {{-1, -1}, {0, 0}}, true},
      {"passing outside", {{-1, -1}, {-1, 2}, {2, 2}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(doesIntersect(kUnit, polyline(c.line)), c.intersects) << c.what;
}

TEST(GeometryOperations, PolylinesIntersectAtIsolatedPointsOnly) {
  struct Case { const char* what; std::vector<P> a, b; bool intersects; };
  // In the last of the shared-stretch rows the second line follows the first from x = 1 to 2 and
  // later crosses it at (3, 0); the stretch outweighs that crossing and the answer is false.
  const Case cases[] = {
      {"X", {{0, 0}, {1, 1}}, {{0, 1}, {1, 0}}, true},
      {"T, the stem ending on the bar", {{0, 0}, {2, 0}}, {{1, 1}, {1, 0}}, true},
      {"through a vertex of the other", {{0, 0}, {1, 1}, {2, 0}}, {{1, 0}, {1, 2}}, true},
      {"end to end", {{0, 0}, {1, 1}}, {{1, 1}, {2, 0}}, true},
      {"sharing a stretch", {{0, 0}, {2, 0}}, {{1, 0}, {3, 0}}, false},
      {"sharing a stretch and crossing elsewhere", {{0, 0}, {4, 0}}, {{1, 0}, {2, 0}, {3, 1}, {3, -1}}, false},
      {"parallel", {{0, 0}, {1, 0}}, {{0, 1}, {1, 1}}, false},
      {"apart", {{0, 0}, {1, 1}}, {{2, 0}, {3, -1}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(doesIntersect(polyline(c.a), polyline(c.b)), c.intersects) << c.what;
    // The relation must be symmetric, though the rows put the stem, the vertex or the stretch on
    // one particular side.
    EXPECT_EQ(doesIntersect(polyline(c.b), polyline(c.a)), c.intersects) << c.what << ", swapped";
  }
}

// --- Overlays ----------------------------------------------------------------

TEST(GeometryOperations, IntersectAppendsTheOverlapPieces) {
  // The reference members may bind to temporaries such as rect(0, 0, 3, 1): initializing the array
  // with braces keeps these alive as long as cases. Copying such rows into a vector would leave
  // the references dangling.
  struct Case { const char* what; const Polygon& a; const Polygon& b; std::vector<Polygon> pieces; };
  // The arch has legs at x 0.5 to 1 and 2 to 2.5, joined only between y 1.5 and 2. The strip ends
  // at y = 1, below the joint, so the overlap falls into two pieces.
  const Case cases[] = {
      {"sharing an edge", kUnit, kRightNeighbour, {}},
      {"sharing a vertex", kUnit, kCornerNeighbour, {}},
      {"overlapping by half", kUnit, kHalfShifted, {rect(0.5f, 0, 1, 1)}},
      {"clockwise and overlapping by half", kUnitClockwise, kHalfShifted, {rect(0.5f, 0, 1, 1)}},
      {"strictly inside", kLarge, kInner, {kInner}},
      {"disjoint", kUnit, kFar, {}},
      {"first empty", kEmpty, kUnit, {}},
      {"second empty", kUnit, kEmpty, {}},
      {"an arch over a strip: two pieces", rect(0, 0, 3, 1),
       polygon({{0.5f, -1}, {1, -1}, {1, 1.5f}, {2, 1.5f}, {2, -1}, {2.5f, -1}, {2.5f, 2}, {0.5f, 2}}),
       {rect(0.5f, 0, 1, 1), rect(2, 0, 2.5f, 1)}},
  };
  for (const auto& c : cases) {
    // A new vector for each row, since intersect appends and earlier pieces would spoil the count.
    Pieces pieces;
    intersect(c.a, c.b, pieces);
    expectPieces(pieces, c.pieces, c.what);
  }
}

TEST(GeometryOperations, CutOffAppendsWhatIsLeftOfTheFirst) {
  struct Case { const char* what; const Polygon& a; const Polygon& b; std::vector<Polygon> pieces; };
  // Cutting the inner square from the middle leaves an area of 16 - 1 = 15, but only the outer
  // ring is kept, so the piece is the full square of 16. Cutting with an empty polygon removes
  // nothing and still turns the clockwise square counter-clockwise, as expectPieces requires.
  const Case cases[] = {
      {"by a smaller square in its middle: the hole is dropped", kLarge, kInner, {kLarge}},
      {"by a disjoint square", kUnit, kFar, {kUnit}},
      {"by an empty polygon", kUnitClockwise, kEmpty, {kUnit}},
      {"an empty polygon", kEmpty, kUnit, {}},
      {"by a square overlapping by half", kUnit, kHalfShifted, {rect(0, 0, 0.5f, 1)}},
      {"by itself", kUnit, kUnitClockwise, {}},
  };
  for (const auto& c : cases) {
    Pieces pieces;
    cutOff(c.a, c.b, pieces);
    expectPieces(pieces, c.pieces, c.what);
  }
}

TEST(GeometryOperations, OverlaysAppendAndNeverClear) {
  Pieces pieces;
  // An unrelated piece put in first shows whether a call clears the vector or inserts in front of
  // it.
  pieces.push_back(kFar.clone());
  intersect(kUnit, kHalfShifted, pieces);
  cutOff(kUnit, kHalfShifted, pieces);
  intersect(kUnit, kRightNeighbour, pieces);
  // The third call adds nothing because the squares share only an edge: one piece from before, one
  // overlap and one remainder.
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(*pieces[0], kFar);
  EXPECT_EQ(*pieces[1], rect(0.5f, 0, 1, 1));
  EXPECT_EQ(*pieces[2], rect(0, 0, 0.5f, 1));

  std::vector<P> points = {{9, 9}};
  intersect(polyline({{0, 0}, {1, 1}}), polyline({{0, 1}, {1, 0}}), points);
  EXPECT_EQ(coords(points), (Coords{{9, 9}, {0.5f, 0.5f}}));
}

TEST(GeometryOperations, PolylineIntersectionPoints) {
  struct Case { const char* what; std::vector<P> a, b; Coords points; };
  // The lines y = x / 2 and y = 1 - x / 2 meet at (1, 0.5), which floats hold exactly, so the
  // points can be compared without tolerance. The single point (0.5, 0.5) does lie on the other
  // line, yet a polyline of one point has no segment and yields nothing.
  const Case cases[] = {
      {"two crossing segments: exactly the crossing point", {{0, 0}, {2, 1}}, {{0, 1}, {2, 0}}, {{1, 0.5f}}},
      {"apart", {{0, 0}, {1, 0}}, {{0, 1}, {1, 1}}, {}},
      {"a single point", {{0.5f, 0.5f}}, {{0, 1}, {1, 0}}, {}},
      {"no point", {}, {{0, 1}, {1, 0}}, {}},
  };
  for (const auto& c : cases) {
    std::vector<P> points;
    intersect(polyline(c.a), polyline(c.b), points);
    EXPECT_EQ(coords(points), c.points) << c.what;
  }
  std::vector<P> zigzag;
  intersect(polyline({{0, 0}, {4, 0}}), polyline({{0.5f, 1}, {1, -1}, {2, 1}, {3, -1}}), zigzag);
  // The zigzag crosses the axis at x = 0.75, 1.5 and 2.5. Only the count is checked, because the
  // order of the points is the library's.
  EXPECT_EQ(zigzag.size(), 3u) << "one point per crossing";
}

// --- Areas and centroids -----------------------------------------------------

TEST(GeometryOperations, AreasArePositiveWhateverTheOrder) {
  struct Case { const char* what; const Polygon& p; double area; };
  const Polygon triangle = polygon({{0, 0}, {1, 0}, {0, 1}});
  const Polygon triangleClockwise = polygon({{0, 0}, {0, 1}, {1, 0}});
  const Polygon twoPoints = polygon({{0, 0}, {1, 1}});
  const Case cases[] = {
      {"unit square", kUnit, 1.0},
      {"unit square, clockwise", kUnitClockwise, 1.0},
      {"triangle", triangle, 0.5},
      {"triangle, clockwise", triangleClockwise, 0.5},
      {"large", kLarge, 16.0},
      {"two points", twoPoints, 0.0},
      {"collinear", kFlat, 0.0},
      {"empty", kEmpty, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(getArea(c.p), c.area) << c.what;
    // The method must return the very same double as the free function, hence no tolerance.
    EXPECT_EQ(c.p.getArea(), getArea(c.p)) << c.what;
  }
}

TEST(GeometryOperations, Centroids) {
  struct Case { const char* what; Polygon p; std::pair<float, float> centroid; };
  // The triangle's centroid is the mean of its corners, (0 + 3 + 0) / 3 = 1 on each axis. Without
  // area there is no such mean: the collinear points give (0, 0), their first point, and not (1,
  // 1), their middle.
  const Case cases[] = {
      {"unit square", kUnit, {0.5f, 0.5f}},
      {"unit square, clockwise", kUnitClockwise, {0.5f, 0.5f}},
      {"triangle", polygon({{0, 0}, {3, 0}, {0, 3}}), {1, 1}},
      {"one point", polygon({{0.25f, -0.75f}}), {0.25f, -0.75f}},
      {"collinear: the first point", kFlat, {0, 0}},
      {"two points: the first point", polygon({{0.5f, 0.5f}, {1, 1}}), {0.5f, 0.5f}},
  };
  for (const auto& c : cases) {
    const auto centroid = getCentroid(c.p);
    EXPECT_FLOAT_EQ(centroid.x, c.centroid.first) << c.what;
    EXPECT_FLOAT_EQ(centroid.y, c.centroid.second) << c.what;
    EXPECT_EQ(coords(c.p.getCentroid()), coords(centroid)) << c.what;
  }
}

TEST(GeometryOperations, CentroidOfAnEmptyPolygonThrows) {
  EXPECT_THROW(getCentroid(kEmpty), boost::geometry::centroid_exception);
  EXPECT_THROW(kEmpty.getCentroid(), boost::geometry::centroid_exception);
}

// --- Intersection over union -------------------------------------------------

TEST(GeometryOperations, BoxIntersectionAreaAndIoU) {
  // The members are left, top, right, bottom with y upwards, so top is the larger of the two y
  // values.
  const Box unit{0, 1, 1, 0};
  struct Case { const char* what; Box a, b; float area, iou; };
  // Half overlap gives 0.5 / (1 + 1 - 0.5) = 1/3, and the unit box in one of side 2 gives 1 / 4.
  // Two boxes of size zero have an empty union, where a plain division would be 0 / 0 and give NaN
  // instead of 0.
  const Case cases[] = {
      {"equal", unit, unit, 1, 1},
      {"overlapping by half", unit, {0.5f, 1, 1.5f, 0}, 0.5f, 1.0f / 3.0f},
      {"one inside the other", {0, 2, 2, 0}, unit, 1, 0.25f},
      {"touching", unit, {1, 1, 2, 0}, 0, 0},
      {"apart", unit, {3, 4, 4, 3}, 0, 0},
      {"zero size", {0.5f, 0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f, 0.5f}, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(intersectionArea(c.a, c.b), c.area) << c.what;
    EXPECT_FLOAT_EQ(intersectionOverUnion(c.a, c.b), c.iou) << c.what;
    EXPECT_FLOAT_EQ(intersectionOverUnion(c.b, c.a), c.iou) << c.what << ", swapped";
  }
}

TEST(GeometryOperations, PolygonIoUAndItsWarning) {
  struct Case { const char* what; const Polygon& a; const Polygon& b; float iou; bool warns; };
  // The warning needs both polygons to be without area. With one square among them the union is
  // positive, so the result is an ordinary 0 and nothing is logged.
  const Case cases[] = {
      {"sharing an edge", kUnit, kRightNeighbour, 0, false},
      {"overlapping by half", kUnit, kHalfShifted, 1.0f / 3.0f, false},
      {"equal, opposite orders", kUnit, kUnitClockwise, 1, false},
      {"inside", kLarge, kInner, 1.0f / 16.0f, false},
      {"both without area", kFlat, polygon({{0, 0}, {1, 0}}), 0, true},
      {"both empty", kEmpty, kEmpty, 0, true},
      {"a square and two points", kUnit, polygon({{0.2f, 0.2f}, {0.5f, 0.5f}}), 0, false},
      {"collinear points inside a square", polygon({{0.2f, 0.2f}, {0.5f, 0.5f}, {0.8f, 0.8f}}), kUnit, 0, false},
  };
  for (const auto& c : cases) {
    // Constructed for each row, so that lines logged by one row are not counted in the next.
    ovk::log::CaptureForTest capture;
    EXPECT_FLOAT_EQ(intersectionOverUnion(c.a, c.b), c.iou) << c.what;
    const std::vector<ovk::log::Line> warning = {{LOG_WARNING, kAreaWarning}};
    // The whole list is compared: rows that do not warn must log nothing at all, and the others
    // exactly one line with this level and text.
    EXPECT_EQ(capture.lines(), c.warns ? warning : std::vector<ovk::log::Line>{}) << c.what;
  }
}

// --- Rectangles --------------------------------------------------------------

TEST(GeometryOperations, BoxToPolygon) {
  // Starts at the lower left and goes up first, so the ring runs clockwise, opposite to the pieces
  // the overlays return.
  EXPECT_EQ(coords(boxToPolygon({-1, 1, 1, -1})), (Coords{{-1, -1}, {-1, 1}, {1, 1}, {1, -1}}));
}

TEST(GeometryOperations, PolygonPartsInPercentOfTheBoundingBox) {
  const Polygon square(-1.0f, 1.0f, -1.0f, 1.0f);
  const Polygon offCentre = polygon({{1, 2}, {5, 2}, {3, 4}});  // box 1..5 x 2..4
  struct Case {
    const char* what;
    const Polygon& p;
    int x, y, width, height, rotation;
    bool made;
    Box part;  // left, top, right, bottom
  };
  // The square is 2 wide, so 25 percent is 0.5. With rotation 90 the axes trade places: x 25, y
  // 50, width 50, height 25 starts 100 - 50 - 25 = 25 percent from the left and 25 percent from
  // the bottom, and is 25 wide and 50 high, hence -0.5 to 0 by -0.5 to 0.5. A start of -20 percent
  // lies at -1.4 and the right edge at -0.4; clamping moves only the left edge, so the part gets
  // narrower.
  const Case cases[] = {
      {"lower left quarter", square, 0, 0, 50, 50, 0, true, {-1, 0, 0, -1}},
      {"rotation 90: lower right", square, 0, 0, 50, 50, 90, true, {0, 0, 1, -1}},
      {"rotation 180: upper right", square, 0, 0, 50, 50, 180, true, {0, 1, 1, 0}},
      {"rotation 270: upper left", square, 0, 0, 50, 50, 270, true, {-1, 1, 0, 0}},
      {"offset and size", square, 25, 50, 50, 25, 0, true, {-0.5f, 0.5f, 0.5f, 0}},
      {"offset, rotation 90", square, 25, 50, 50, 25, 90, true, {-0.5f, 0.5f, 0, -0.5f}},
      {"whole", square, 0, 0, 100, 100, 0, true, {-1, 1, 1, -1}},
      {"clamped at maxX", square, 80, 0, 50, 50, 0, true, {0.6f, 0, 1, -1}},
      {"negative start clamped at minX", square, -20, 0, 50, 50, 0, true, {-1, 0, -0.4f, -1}},
      {"off-centre polygon", offCentre, 50, 50, 25, 50, 0, true, {3, 4, 4, 3}},
      {"width 101", square, 0, 0, 101, 50, 0, false, {}},
      {"height 101", square, 0, 0, 50, 101, 0, false, {}},
      {"rotation 45", square, 0, 0, 50, 50, 45, false, {}},
      {"rotation 360", square, 0, 0, 50, 50, 360, false, {}},
      {"rotation -90", square, 0, 0, 50, 50, -90, false, {}},
      {"x 150", square, 150, 0, 50, 50, 0, false, {}},
      {"y 150", square, 0, 150, 50, 50, 0, false, {}},
  };
  for (const auto& c : cases) {
    const auto part = createPolygonPart(c.p, c.x, c.y, c.width, c.height, c.rotation);
    ASSERT_EQ(part != nullptr, c.made) << c.what;
    // Rows that expect null end here, because the checks below dereference the part.
    if (!part) continue;
    EXPECT_EQ(*part, boxToPolygon(c.part)) << c.what << ": " << part->getMinX() << ".." << part->getMaxX() << " x "
                                           << part->getMinY() << ".." << part->getMaxY();
    // The corner order is fixed too: the first point must be the lower left one, whatever the
    // rotation.
    EXPECT_EQ(coords((*part)[0]), std::make_pair(part->getMinX(), part->getMinY())) << c.what;
  }
  // The shorter overload must behave like rotation 0, so it is held against the result of the
  // "offset and size" row.
  const auto withoutRotation = createPolygonPart(square, 25, 50, 50, 25);
  ASSERT_NE(withoutRotation, nullptr);
  EXPECT_EQ(*withoutRotation, boxToPolygon({-0.5f, 0.5f, 0.5f, 0}));
}

}  // namespace
