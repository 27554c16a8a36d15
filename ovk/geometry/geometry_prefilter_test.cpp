/*
 * Checks the fast geometric shortcuts, PreparedArea and segmentMeetsPolyline, against the slower
 * exact predicates they stand in for. Seeded random shapes go through both, and a certain answer
 * must match the exact one, while Unknown skips the comparison. Counters then make sure that
 * Unknown is not given too often. Beside the random rounds, small tables fix the expected answer
 * for borders, NaN, crossed rings and other input that chance seldom hits, and one table covers
 * isUprightRectangle alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ovk/geometry/Geometry.h"
#include "ovk/geometry/Operations.h"
#include "ovk/geometry/Prefilter.h"

namespace ovk::Geometry {
namespace {

using Point = PointType<float>;

// Shapes the engine meets and the ones that break naive predicates.
class Shapes {
 public:
  explicit Shapes(std::uint32_t seed) : random_(seed) {}

  // Draws from the shared generator, so adding or dropping a draw anywhere changes the later
  // shapes of the same test.
  float uniform(float low, float high) { return std::uniform_real_distribution<float>(low, high)(random_); }
  // Gives 0 to count - 1. The count must be at least 1, because the distribution needs a range
  // that is not inverted.
  int pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(random_); }

  // Scales from tiny to the engine's largest accepted coordinates.
  float scale() {
    // 1.0f is listed three times so that three draws in five use ordinary coordinates.
    static const float scales[] = {1e-4f, 1.0f, 1.0f, 1.0f, 1e3f};
    return scales[pick(5)];
  }

  Polygon area(float s) {
    switch (pick(6)) {
      case 0: {  // star-shaped hexagon, as configured areas are
        const Point c{uniform(-0.5f, 0.5f) * s, uniform(-0.5f, 0.5f) * s};
        std::vector<Point> ring;
        for (int k = 0; k < 6; ++k) {
          // The step is 60 degrees in radians. The jitter of 0.3 is less than half of it, so the
          // angles keep rising and the ring does not cross itself. Neighbouring corners stay at
          // least about 0.447 apart.
          const float angle = static_cast<float>(k) * 1.0471976f + uniform(-0.3f, 0.3f);
          const float radius = uniform(0.15f, 0.4f) * s;
          ring.push_back({c.x + radius * std::cos(angle), c.y + radius * std::sin(angle)});
        }
        return Polygon(std::move(ring));
      }
      case 1:  // upright square on a grid, so boxes can touch it exactly
        return Polygon(grid(s), grid(s) + 0.5f * s, grid(s), grid(s) + 0.5f * s);
      case 2: {  // bow tie: not a simple ring
        const float a = uniform(0.1f, 0.5f) * s;
        // The two diagonals cross at the origin, which leaves one lobe to the left and one to the
        // right.
        return Polygon(std::vector<Point>{{-a, -a}, {a, a}, {a, -a}, {-a, a}});
      }
      case 3: {  // collinear: no area
        const float a = uniform(0.1f, 0.5f) * s;
        return Polygon(std::vector<Point>{{-a, 0.0f}, {0.0f, 0.0f}, {a, 0.0f}});
      }
      case 4: {  // near-vertical sliver
        const float x = uniform(-0.5f, 0.5f) * s;
        // The first edge climbs the full height s while moving 1e-6 * s sideways, so its slope is
        // nearly infinite. The third corner lies 0.2 * s to the left and gives the sliver some
        // area.
        return Polygon(std::vector<Point>{{x, -0.5f * s}, {x + 1e-6f * s, 0.5f * s}, {x - 0.2f * s, 0.0f}});
      }
      default: {  // random triangle, any orientation
        std::vector<Point> ring;
        for (int k = 0; k < 3; ++k) ring.push_back({uniform(-1.0f, 1.0f) * s, uniform(-1.0f, 1.0f) * s});
        return Polygon(std::move(ring));
      }
    }
  }

  // An upright box, often on the grid that touches squares and segments.
  Polygon box(float s) {
    // One box in eight has no width and, drawn separately, one in eight has no height, so lines
    // and single points occur as boxes too.
    const float w = pick(8) == 0 ? 0.0f : uniform(1e-4f, 0.2f) * s;
    const float h = pick(8) == 0 ? 0.0f : uniform(1e-4f, 0.2f) * s;
    const float x = pick(3) == 0 ? grid(s) : uniform(-1.0f, 1.0f) * s;
    const float y = pick(3) == 0 ? grid(s) : uniform(-1.0f, 1.0f) * s;
    return Polygon(x, x + w, y, y + h);
  }

  Point point(float s) {
    if (pick(3) == 0) return {grid(s), grid(s)};
    return {uniform(-1.0f, 1.0f) * s, uniform(-1.0f, 1.0f) * s};
  }

  // Two to four points; sometimes collinear or with a repeated point.
  std::vector<Point> polyline(float s) {
    std::vector<Point> points;
    const int count = 2 + pick(3);
    for (int k = 0; k < count; ++k) points.push_back(point(s));
    // This and the next step may each append one point, so a polyline can end up with six.
    if (pick(5) == 0) {  // collinear with its first piece
      const Point& a = points[0];
      const Point& b = points[1];
      // Goes twice the way from a to b: (0, 0) and (0.5, 0.25) give (1, 0.5). The new point is
      // computed before push_back can reallocate, so a and b are still valid when read, but not
      // afterwards.
      points.push_back({a.x + 2.0f * (b.x - a.x), a.y + 2.0f * (b.y - a.y)});
    }
    if (pick(8) == 0) points.push_back(points.back());
    return points;
  }

 private:
  // Nine values from -s to s in steps of a quarter of s; a pick of 6 gives 0.5 * s. Shapes drawn
  // from so few values often share coordinates exactly.
  float grid(float s) { return static_cast<float>(pick(9) - 4) * 0.25f * s; }

  // The engine's sequence is fixed by the standard but the distributions are not, so one seed can
  // give other shapes with another standard library.
  std::mt19937 random_;
};

// Lays points out as x, y, x, y. The result has twice as many entries as points, so callers halve
// its size to get the point count.
std::vector<float> flatten(const std::vector<Point>& points) {
  std::vector<float> xy;
  for (const Point& p : points) {
    xy.push_back(p.x);
    xy.push_back(p.y);
  }
  return xy;
}

// Every certain answer of placeBox matches the exact overlay: Outside leaves
// no overlap, Inside leaves the box within the area.
TEST(PreparedArea, CertainPlacementsAgreeWithTheExactOverlay) {
  // The fixed seed makes the round number in a failure message enough to find the same shapes
  // again.
  Shapes shapes(20261214);
  int decided = 0;
  const int rounds = 20000;
  for (int round = 0; round < rounds; ++round) {
    const float s = shapes.scale();
    const Polygon area = shapes.area(s);
    const Polygon box = shapes.box(s);
    const PreparedArea prepared(area);
    const Placement placement = prepared.placeBox(box.getMinX(), box.getMaxX(), box.getMinY(), box.getMaxY());
    // Unknown is a permitted answer. The counter below keeps a shortcut that gives it every time
    // from passing.
    if (placement == Placement::Unknown) continue;
    ++decided;
    std::vector<std::unique_ptr<Polygon>> overlap;
    intersect(area, box, overlap);
    if (placement == Placement::Outside) {
      EXPECT_TRUE(overlap.empty()) << "round " << round;
    } else {
      EXPECT_FALSE(overlap.empty()) << "round " << round;
      EXPECT_TRUE(isInside(area, box)) << "round " << round;
    }
  }
  // The shortcut must carry most of the load, or it buys nothing.
  EXPECT_GT(decided, rounds / 2);
}

// Uses a square of side 1 about the origin. Touching or crossing its border must give Unknown, and
// so must a box that covers the square, since that is neither outside nor within.
TEST(PreparedArea, KnowsWhatItCannotTell) {
  const Polygon square(-0.5f, 0.5f, -0.5f, 0.5f);
  const PreparedArea prepared(square);
  struct Case {
    const char* name;
    float minX, maxX, minY, maxY;
    Placement expected;
  };
  const float nan = std::nanf("");
  // The hair row ends at 0.499995, only 5e-6 short of the edge at 0.5, and is expected to be left
  // undecided. NaN and inverted extremes must also come out as Unknown, not as a placement.
  const Case cases[] = {
      {"well inside", -0.1f, 0.1f, -0.1f, 0.1f, Placement::Inside},
      {"far outside", 0.7f, 0.8f, 0.7f, 0.8f, Placement::Outside},
      {"touching the edge from outside", 0.5f, 0.6f, 0.0f, 0.1f, Placement::Unknown},
      {"across the edge", 0.4f, 0.6f, 0.0f, 0.1f, Placement::Unknown},
      {"a hair inside the edge", 0.49999f, 0.499995f, 0.0f, 0.1f, Placement::Unknown},
      {"covering the whole area", -1.0f, 1.0f, -1.0f, 1.0f, Placement::Unknown},
      {"not a number", nan, 0.1f, 0.0f, 0.1f, Placement::Unknown},
      {"inverted", 0.1f, -0.1f, 0.0f, 0.1f, Placement::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prepared.placeBox(c.minX, c.maxX, c.minY, c.maxY), c.expected);
  }

  // A ring that crosses itself has no inside the shortcut can trust.
  const PreparedArea bowTie(Polygon(std::vector<Point>{{-0.5f, -0.5f}, {0.5f, 0.5f}, {0.5f, -0.5f}, {-0.5f, 0.5f}}));
  // At x = 0.2 the right lobe reaches from y = -0.2 to 0.2, so this box lies well within it, yet
  // the answer must stay Unknown.
  EXPECT_EQ(bowTie.placeBox(0.2f, 0.3f, -0.05f, 0.05f), Placement::Unknown);
  // Outside remains available for a crossed ring: the box starts at 2 and the ring ends at 0.5.
  EXPECT_EQ(bowTie.placeBox(2.0f, 3.0f, 2.0f, 3.0f), Placement::Outside);
}

// The point test answers what the exact predicate answers, also on and a
// hair beside edges and vertices, where it hands the question over.
TEST(PreparedArea, ContainsPointAsTheExactPredicate) {
  Shapes shapes(20261215);
  // Offsets for a shape of scale 1, multiplied by the scale below. Zero keeps the point on the
  // edge, up to rounding.
  const float hairs[] = {0.0f, 1e-7f, -1e-7f, 1e-6f, -1e-6f, 1e-4f};
  for (int round = 0; round < 20000; ++round) {
    const float s = shapes.scale();
    const Polygon area = shapes.area(s);
    const PreparedArea prepared(area);
    Point point = shapes.point(s);
    // Odd rounds keep the free random point. The size check protects pick and the modulo below
    // from a count of zero.
    if (round % 2 == 0 && area.getSize() > 0) {
      // On an edge or a vertex, or just beside one.
      const int i = shapes.pick(area.getSize());
      const Point& a = area[i];
      const Point& b = area[(i + 1) % area.getSize()];
      // One time in three t is 0, which starts from the vertex a itself.
      const float t = shapes.pick(3) == 0 ? 0.0f : shapes.uniform(0.0f, 1.0f);
      const float hair = hairs[shapes.pick(6)] * s;
      // The hair is added to x and taken from y. With a = (0, 0), b = (1, 0), t = 0.5 and a hair
      // of 1e-6 the point is (0.500001, -0.000001), just below the edge.
      point = {a.x + t * (b.x - a.x) + hair, a.y + t * (b.y - a.y) - hair};
    }
    // There is no Unknown here: containsPoint returns a plain yes or no, so every round is
    // compared.
    EXPECT_EQ(prepared.containsPoint(point), isInside(area, point))
        << "round " << round << ": (" << point.x << ", " << point.y << ")";
  }
}

TEST(PreparedArea, PointsOnTheBorderAreNotInside) {
  const Polygon square(-0.5f, 0.5f, -0.5f, 0.5f);
  // The slanted edge is x + y = 1. The point (0.5, 0.5) lies on it, and (0.49999, 0.49999) sums to
  // 0.99998 and is inside.
  const Polygon triangle(std::vector<Point>{{0.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 1.0f}});
  const Polygon bowTie(std::vector<Point>{{-0.5f, -0.5f}, {0.5f, 0.5f}, {0.5f, -0.5f}, {-0.5f, 0.5f}});
  const Polygon collinear(std::vector<Point>{{-0.5f, 0.0f}, {0.0f, 0.0f}, {0.5f, 0.0f}});
  const float nan = std::nanf("");
  struct Case {
    const char* name;
    // Points at the polygons above, which must therefore outlive the table.
    const Polygon* area;
    Point point;
    bool expected;
  };
  const Case cases[] = {
      {"centre", &square, {0.0f, 0.0f}, true},
      {"a hair inside an edge", &square, {0.49999f, 0.0f}, true},
      {"on an edge", &square, {0.5f, 0.1f}, false},
      {"on a vertex", &square, {-0.5f, -0.5f}, false},
      {"a hair outside an edge", &square, {0.50001f, 0.0f}, false},
      {"level with an edge, outside", &square, {0.9f, 0.5f}, false},
      {"far outside", &square, {3.0f, -2.0f}, false},
      {"on the slanted edge", &triangle, {0.5f, 0.5f}, false},
      {"a hair inside the slanted edge", &triangle, {0.49999f, 0.49999f}, true},
      {"level with a vertex, inside", &triangle, {0.2f, 0.0001f}, true},
      {"in a lobe of a bow tie", &bowTie, {0.3f, 0.0f}, true},
      {"on the crossing of a bow tie", &bowTie, {0.0f, 0.0f}, false},
      {"on a ring without area", &collinear, {0.1f, 0.0f}, false},
      {"not a number", &square, {nan, 0.0f}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fixes the exact predicate itself to a known answer; the random test compares the two
    // functions merely with each other.
    EXPECT_EQ(isInside(*c.area, c.point), c.expected);
    EXPECT_EQ(PreparedArea(*c.area).containsPoint(c.point), c.expected);
  }
}

// Every certain answer of segmentMeetsPolyline matches the exact
// crosses-or-touches of the two polylines.
TEST(SegmentMeetsPolyline, CertainAnswersAgreeWithTheExactPredicate) {
  Shapes shapes(7);
  int decided = 0, yes = 0;
  const int rounds = 20000;
  for (int round = 0; round < rounds; ++round) {
    const float s = shapes.scale();
    const Point a = shapes.point(s);
    // Tiny and zero-length steps too.
    const Point b = shapes.pick(6) == 0 ? a : (shapes.pick(4) == 0 ? Point{a.x + 1e-6f * s, a.y} : shapes.point(s));
    const std::vector<float> xy = flatten(shapes.polyline(s));
    const Polyline line(xy.data(), static_cast<int>(xy.size() / 2));
    const Certainty quick = segmentMeetsPolyline(a, b, line);
    if (quick == Certainty::Unknown) continue;
    ++decided;
    if (quick == Certainty::Yes) ++yes;
    // Unknown is already gone here, so anything but Yes means No, and the exact predicate must
    // then say false.
    EXPECT_EQ(quick == Certainty::Yes, doesIntersect(Polyline(a, b), line))
        << "round " << round << ": (" << a.x << ", " << a.y << ") to (" << b.x << ", " << b.y << ")";
  }
  EXPECT_GT(decided, rounds / 2);
  // Without this, a shortcut that answers No or Unknown but never Yes could pass.
  EXPECT_GT(yes, 0);
}

TEST(SegmentMeetsPolyline, LeavesTheBordersToTheExactPredicate) {
  // Three points: a flat piece from (-1, 0) to (0, 0), then a rising one to (1, 1).
  const std::vector<float> xy{-1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f};
  const Polyline line(xy.data(), 3);
  struct Case {
    const char* name;
    Point a, b;
    Certainty expected;
  };
  // A clear Yes needs a crossing away from end points, as at (-0.5, 0) in the first row. Meeting a
  // joint or an end, or running along a piece, must give Unknown.
  const Case cases[] = {
      {"clear crossing", {-0.5f, -0.5f}, {-0.5f, 0.5f}, Certainty::Yes},
      {"far away", {-0.5f, -0.5f}, {-0.5f, -0.4f}, Certainty::No},
      {"ending on the line", {-0.5f, -0.5f}, {-0.5f, 0.0f}, Certainty::Unknown},
      {"through the joint", {0.0f, -0.5f}, {0.0f, 0.5f}, Certainty::Unknown},
      {"along the line", {-0.8f, 0.0f}, {-0.2f, 0.0f}, Certainty::Unknown},
      {"past the end", {-1.0f, -0.5f}, {-1.0f, 0.5f}, Certainty::Unknown},
      {"standing still on the line", {-0.5f, 0.0f}, {-0.5f, 0.0f}, Certainty::Unknown},
      {"standing still away", {-0.5f, 0.5f}, {-0.5f, 0.5f}, Certainty::No},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(segmentMeetsPolyline(c.a, c.b, line), c.expected);
  }
  // The vector is a temporary that is gone after this statement, so the next line relies on
  // Polyline holding its own copy of the coordinates.
  const Polyline single(std::vector<float>{0.0f, 0.0f}.data(), 1);
  // The segment runs through the lone point, but a polyline without a piece must be left to the
  // exact predicate.
  EXPECT_EQ(segmentMeetsPolyline({-1.0f, -1.0f}, {1.0f, 1.0f}, single), Certainty::Unknown);
}

TEST(IsUprightRectangle, TakesOnlyTheFourCornersInRingOrder) {
  struct Case {
    const char* name;
    std::vector<Point> points;
    bool expected;
  };
  // Either direction round the ring counts. The turned square has equal sides but none parallel to
  // an axis, and the five points outline a true rectangle with one spare point on its top edge;
  // both are refused.
  const Case cases[] = {
      {"built from extremes", {{0, 0}, {0, 1}, {2, 1}, {2, 0}}, true},
      {"other direction", {{0, 0}, {2, 0}, {2, 1}, {0, 1}}, true},
      {"crossed diagonals", {{0, 0}, {2, 1}, {0, 1}, {2, 0}}, false},
      {"a corner twice", {{0, 0}, {0, 1}, {2, 1}, {0, 1}}, false},
      {"no width", {{0, 0}, {0, 1}, {0, 1}, {0, 0}}, false},
      {"turned square", {{1, 0}, {2, 1}, {1, 2}, {0, 1}}, false},
      {"five points", {{0, 0}, {0, 1}, {1, 1}, {2, 1}, {2, 0}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isUprightRectangle(Polygon(std::vector<Point>(c.points))), c.expected);
  }
}

}  // namespace
}  // namespace ovk::Geometry
