/*
 * Fixes the behaviour of the basic geometry types: boxes, polygons, polylines, line segments and
 * vectors. Most tests walk a table of cases, build a value, apply one operation and compare the
 * outcome. Shapes are turned into coordinate pairs by the coords helper, which makes those
 * comparisons exact, while the equality operators of the shapes themselves allow a small
 * tolerance. For polygons the stored points and the six bounds are often checked together, so that
 * one cannot change without the other. The tests share constants and helpers but no changing
 * state.
 */
#include "ovk/geometry/Geometry.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "ovk/geometry/geometry_testing.h"

namespace {

using namespace ovk::Geometry;
using namespace ovk::Geometry::testing;

// A polygon without points reports kMax as its minimum and -kMax as its maximum, so its bounds are
// inverted.
constexpr float kMax = std::numeric_limits<float>::max();
// Serves as the size of such an empty polygon: -kMax - kMax overflows a float to minus infinity.
constexpr float kInf = std::numeric_limits<float>::infinity();

// The tables fill this by position and all six fields are floats, so a changed order would compile
// and compare the wrong bounds.
struct Extremes {
  float width, height, minX, maxX, minY, maxY;
};

Extremes extremesOf(const Polygon& p) {
  return {p.getWidth(), p.getHeight(), p.getMinX(), p.getMaxX(), p.getMinY(), p.getMaxY()};
}

// Compares without tolerance, so expected values must be rounded the same way as the computed
// ones. The text in what names the failing case.
void expectExtremes(const Polygon& p, const Extremes& e, const std::string& what) {
  EXPECT_EQ(p.getWidth(), e.width) << what;
  EXPECT_EQ(p.getHeight(), e.height) << what;
  EXPECT_EQ(p.getMinX(), e.minX) << what;
  EXPECT_EQ(p.getMaxX(), e.maxX) << what;
  EXPECT_EQ(p.getMinY(), e.minY) << what;
  EXPECT_EQ(p.getMaxY(), e.maxY) << what;
}

// Prints the fields in the order of the box initialisers: left, top, right, bottom. std::to_string
// gives six decimals, so smaller differences do not show.
std::string str(const Box& b) {
  return "{" + std::to_string(b.left) + ", " + std::to_string(b.top) + ", " + std::to_string(b.right) + ", " +
         std::to_string(b.bottom) + "}";
}

// --- Box ---------------------------------------------------------------------

TEST(Box, ComparesEachFieldWithinTheTolerance) {
  // Top is greater than bottom, as y grows upwards.
  const Box base{-0.5f, 0.4f, 0.1f, -0.2f};
  struct Case { const char* what; Box other; bool equal; };
  // Moves one field at a time. 5e-6 is below the tolerance of about 1e-5 and 2e-5 is above it, so
  // a field left out of the comparison shows up.
  const Case cases[] = {
      {"same", base, true},
      {"left off by 5e-6", {-0.500005f, 0.4f, 0.1f, -0.2f}, true},
      {"left off by 2e-5", {-0.50002f, 0.4f, 0.1f, -0.2f}, false},
      {"top off by 2e-5", {-0.5f, 0.40002f, 0.1f, -0.2f}, false},
      {"right off by 2e-5", {-0.5f, 0.4f, 0.10002f, -0.2f}, false},
      {"bottom off by 2e-5", {-0.5f, 0.4f, 0.1f, -0.20002f}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base == c.other, c.equal) << c.what;
    // Checks the second operator by itself, so that the two cannot disagree.
    EXPECT_EQ(base != c.other, !c.equal) << c.what;
  }
}

TEST(Box, ToleranceIsStrictlyBelowTheFloatNearestTo1e5) {
  // Differences computed in float: exactly kTolerance apart does not match.
  EXPECT_TRUE(coordinatesMatch(0.0f, 9.9e-6f));
  // Comparing with 0 adds no rounding: the difference is kTolerance itself, and it must be
  // strictly smaller to match. The negative case shows that the sign does not matter.
  EXPECT_FALSE(coordinatesMatch(0.0f, kTolerance));
  EXPECT_FALSE(coordinatesMatch(0.0f, -kTolerance));
  // Comparisons with NaN are false, so a NaN coordinate matches nothing.
  EXPECT_FALSE(coordinatesMatch(0.0f, std::nanf("")));
}

TEST(Box, CentroidIsTheMiddle) {
  const auto c = Box{-0.5f, 0.4f, 0.1f, -0.2f}.getCentroid();
  // (-0.5 + 0.1) / 2 is -0.2, and (0.4 - 0.2) / 2 is 0.1.
  EXPECT_FLOAT_EQ(c.x, -0.2f);
  EXPECT_FLOAT_EQ(c.y, 0.1f);
}

TEST(Box, RotatedAndMirroredBoxes) {
  const Box b{-0.5f, 0.4f, 0.1f, -0.2f};
  struct Case { int rotation; bool mirror; Box expected; };
  // A turn of 90 is clockwise and takes (x, y) to (y, -x): y from -0.2 to 0.4 becomes the new x
  // range, and x from -0.5 to 0.1 becomes y from -0.1 to 0.5. Mirroring then negates x. Angles
  // such as 45 and -90 do not turn the box, but a mirror asked for with them still happens.
  const Case cases[] = {
      {0, false, b},
      {0, true, {-0.1f, 0.4f, 0.5f, -0.2f}},
      {90, false, {-0.2f, 0.5f, 0.4f, -0.1f}},
      {90, true, {-0.4f, 0.5f, 0.2f, -0.1f}},
      {180, false, {-0.1f, 0.2f, 0.5f, -0.4f}},
      {180, true, {-0.5f, 0.2f, 0.1f, -0.4f}},
      {270, false, {-0.4f, 0.1f, 0.2f, -0.5f}},
      {270, true, {-0.2f, 0.1f, 0.4f, -0.5f}},
      {45, false, b},
      {-90, true, {-0.1f, 0.4f, 0.5f, -0.2f}},
  };
  for (const auto& c : cases) {
    const Box got = createRotatedAndMirroredBox(b, c.rotation, c.mirror);
    EXPECT_EQ(got, c.expected) << c.rotation << (c.mirror ? " mirrored: " : ": ") << str(got);
  }
}

TEST(Box, RotationAgreesWithRotatingThePolygonCorners) {
  const Box b{-0.5f, 0.4f, 0.1f, -0.2f};
  for (int rotation : {0, 90, 180, 270, 45}) {
    for (bool mirror : {false, true}) {
      // The polygon takes its extremes as minX, maxX, minY, maxY, which is not the field order of
      // Box.
      Polygon corners(b.left, b.right, b.bottom, b.top);
      corners.rotate(rotation);
      // Mirroring between -1 and 1 negates x. It has to follow the rotation: done first, the 90
      // degree case would end with y from -0.5 to 0.1 instead of -0.1 to 0.5.
      if (mirror) corners.mirror(-1.0f, 1.0f);
      const Box expected{corners.getMinX(), corners.getMaxY(), corners.getMaxX(), corners.getMinY()};
      EXPECT_EQ(createRotatedAndMirroredBox(b, rotation, mirror), expected) << rotation << " " << mirror;
    }
  }
}

TEST(Box, BuildersAndLargerBoxes) {
  const Box b{-0.5f, 0.4f, 0.1f, -0.2f};
  struct Case { const char* what; Box got; Box expected; };
  // Factor 0.2 makes the width of 0.6 into 0.72, which moves each side out by 0.06, so left goes
  // from -0.5 to -0.56. createBoxFromDimensions takes the centre first: centre (0.5, -0.25) with
  // width 1 and height 0.5 reaches from (0, 0) to (1, -0.5).
  const Case cases[] = {
      {"negative factor keeps the box", createLargerBox(b, -0.1f), b},
      {"factor 0 gives an equal box", createLargerBox(b, 0.0f), b},
      {"factor 0.2 is 20 % larger on the same centre", createLargerBox(b, 0.2f), {-0.56f, 0.46f, 0.16f, -0.26f}},
      {"from dimensions", createBoxFromDimensions(0.5f, -0.25f, 1.0f, 0.5f), {0.0f, 0.0f, 1.0f, -0.5f}},
      {"translated", createTranslatedBox(b, 0.25f, -0.5f), {-0.25f, -0.1f, 0.35f, -0.7f}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what << ": " << str(c.got);
}

// --- Polygon construction ----------------------------------------------------

TEST(Polygon, ConstructorsGivePointsAndBoundingBox) {
  const float xy[] = {0.2f, -0.1f, 0.6f, 0.3f, 0.4f, 0.5f};
  const float* const null = nullptr;
  // Expected for a list or a real array without points.
  const Extremes empty{-kInf, -kInf, kMax, -kMax, kMax, -kMax};
  // Expected whenever the array is null. Even with count 0 it gives zeros here, unlike a real
  // array with count 0.
  const Extremes zero{0, 0, 0, 0, 0, 0};
  struct Case {
    const char* what;
    // A function, because the rows use different constructors; the polygon is built when the loop
    // reaches its row.
    std::function<Polygon()> make;
    Coords points;
    Extremes extremes;
  };
  // Widths are written as differences, such as 0.6f - 0.2f, to get the same float rounding as the
  // polygon; 0.4f could differ in the last bit. Swapped extremes keep their corners in the order
  // given, starting at (1, 1), while the bounds come out sorted.
  const std::vector<Case> cases = {
      {"from points", [] { return polygon({{0.2f, -0.1f}, {0.6f, 0.3f}, {0.4f, 0.5f}}); },
       {{0.2f, -0.1f}, {0.6f, 0.3f}, {0.4f, 0.5f}}, {0.6f - 0.2f, 0.5f - -0.1f, 0.2f, 0.6f, -0.1f, 0.5f}},
      {"from no points", [] { return polygon({}); }, {}, empty},
      {"from coordinates", [&] { return Polygon(xy, 3); }, {{0.2f, -0.1f}, {0.6f, 0.3f}, {0.4f, 0.5f}},
       {0.6f - 0.2f, 0.5f - -0.1f, 0.2f, 0.6f, -0.1f, 0.5f}},
      {"null array, count 0", [&] { return Polygon(null, 0); }, {}, zero},
      {"array, count 0", [&] { return Polygon(xy, 0); }, {}, empty},
      {"null array, count 3", [&] { return Polygon(null, 3); }, {{0, 0}, {0, 0}, {0, 0}}, zero},
      {"from extremes", [] { return Polygon(-1.0f, 1.0f, -1.0f, 1.0f); }, {{-1, -1}, {-1, 1}, {1, 1}, {1, -1}},
       {2, 2, -1, 1, -1, 1}},
      {"from swapped extremes", [] { return Polygon(1.0f, -1.0f, 1.0f, -1.0f); }, {{1, 1}, {1, -1}, {-1, -1}, {-1, 1}},
       {2, 2, -1, 1, -1, 1}},
      {"from a centre", [] { return Polygon(P{0.5f, -0.25f}, 1.0f, 0.5f); },
       {{0.0f, -0.5f}, {0.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, -0.5f}}, {1.0f, 0.5f, 0.0f, 1.0f, -0.5f, 0.0f}},
  };
  for (const auto& c : cases) {
    const Polygon p = c.make();
    EXPECT_EQ(coords(p), c.points) << c.what;
    EXPECT_EQ(p.getSize(), static_cast<int>(c.points.size())) << c.what;
    expectExtremes(p, c.extremes, c.what);
  }
}

TEST(Polygon, NaNCoordinatesNeverBecomeExtremes) {
  // Each coordinate counts by itself: the first point still supplies the maximum y of 0.5 and the
  // second the maximum x of 0.25, though their other halves are NaN.
  const Polygon p = polygon({{std::nanf(""), 0.5f}, {0.25f, std::nanf("")}, {-0.25f, -0.5f}});
  expectExtremes(p, {0.5f, 1.0f, -0.25f, 0.25f, -0.5f, 0.5f}, "with NaN");
}

TEST(Polygon, ConstructorFromPointsTakesTheVectorOver) {
  std::vector<P> points = {{0, 0}, {1, 0}, {0, 1}};
  const Polygon p(std::move(points));
  // std::move by itself moves nothing; the vector is empty because the constructor takes its
  // contents.
  EXPECT_TRUE(points.empty());  // NOLINT(bugprone-use-after-move): the Part says so
  EXPECT_EQ(p.getSize(), 3);
}

TEST(Polygon, CountsOf2To28OrNegativeAreRefused) {
  const float xy[] = {0, 0};
  for (int count : {-1, INT_MIN, 1 << 28, INT_MAX}) {
    // The null array must fail in the same way, so a bad count is refused whether or not there are
    // coordinates to read.
    for (const float* array : {static_cast<const float*>(xy), static_cast<const float*>(nullptr)}) {
      try {
        Polygon p(array, count);
        // Reached only if the constructor did not throw.
        ADD_FAILURE() << "polygon of " << count << " points";
      } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "cannot create std::vector larger than max_size()");
      }
      try {
        Polyline p(array, count);
        ADD_FAILURE() << "polyline of " << count << " points";
      } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "cannot create std::vector larger than max_size()");
      }
    }
  }
}

TEST(Polygon, InitializeReplacesPointsOrChangesNothing) {
  const float two[] = {0.5f, 0.5f, -0.5f, 0.25f};
  const float five[] = {0, 0, 1, 0, 1, 1, 0, 1, 0.5f, 2};
  const Coords original = {{0.1f, 0.2f}, {0.3f, 0.4f}, {0.5f, 0.1f}};
  const Extremes originalExtremes{0.5f - 0.1f, 0.4f - 0.1f, 0.1f, 0.5f, 0.1f, 0.4f};
  struct Case {
    const char* what;
    const float* xy;
    int count;
    Coords points;
    Extremes extremes;
  };
  // A null array changes nothing, whatever the count; even -1 does not throw. This differs from
  // the constructor, which makes points at zero from a null array. A real array with count 0 does
  // empty the polygon.
  const Case cases[] = {
      {"null array, count 2", nullptr, 2, original, originalExtremes},
      {"null array, count -1", nullptr, -1, original, originalExtremes},
      {"fewer points", two, 2, {{0.5f, 0.5f}, {-0.5f, 0.25f}}, {1.0f, 0.25f, -0.5f, 0.5f, 0.25f, 0.5f}},
      {"more points", five, 5, {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0.5f, 2}}, {1, 2, 0, 1, 0, 2}},
      {"count 0", two, 0, {}, {-kInf, -kInf, kMax, -kMax, kMax, -kMax}},
  };
  for (const auto& c : cases) {
    Polygon p = polygon({{0.1f, 0.2f}, {0.3f, 0.4f}, {0.5f, 0.1f}});
    p.initialize(c.xy, c.count);
    EXPECT_EQ(coords(p), c.points) << c.what;
    // Catches bounds left over from the old points, which the comparison of points would miss.
    expectExtremes(p, c.extremes, c.what);
  }
}

TEST(Polygon, InitializeRefusesHugeOrNegativeCountsAndKeepsItsPoints) {
  const float xy[] = {0, 0};
  for (int count : {-1, 1 << 28}) {
    Polygon p = polygon({{0.1f, 0.2f}, {0.3f, 0.4f}, {0.5f, 0.1f}});
    try {
      p.initialize(xy, count);
      ADD_FAILURE() << count;
    } catch (const std::length_error& e) {
      // The message differs from the one the constructors give, and its text is part of the check.
      EXPECT_STREQ(e.what(), "vector::_M_default_append");
    }
    // After the exception the polygon must still hold its old points and bounds, so the count has
    // to be refused before anything is overwritten.
    EXPECT_EQ(coords(p), (Coords{{0.1f, 0.2f}, {0.3f, 0.4f}, {0.5f, 0.1f}}));
    EXPECT_EQ(p.getMaxY(), 0.4f);
  }
}

TEST(Polygon, CloneAndBoundingBoxAreNewObjects) {
  const Polygon p = polygon({{0.2f, -0.1f}, {0.6f, 0.3f}, {0.4f, 0.5f}});
  const auto copy = p.clone();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(coords(*copy), coords(p));
  expectExtremes(*copy, extremesOf(p), "clone");

  const auto box = p.createBoundingBox();
  // The corners run from lower left to upper left, upper right and lower right, as when a polygon
  // is built from extremes.
  EXPECT_EQ(coords(*box), (Coords{{0.2f, -0.1f}, {0.2f, 0.5f}, {0.6f, 0.5f}, {0.6f, -0.1f}}));

  const auto emptyBox = polygon({}).createBoundingBox();
  // The inverted bounds of an empty polygon go straight into the corners, so the result has four
  // points rather than none.
  EXPECT_EQ(coords(*emptyBox), (Coords{{kMax, kMax}, {kMax, -kMax}, {-kMax, -kMax}, {-kMax, kMax}}));
}

// --- Polygon equality --------------------------------------------------------

TEST(Polygon, EqualityIsTheSameRingFromAnyStartInEitherDirection) {
  const P a{0, 0}, b{1, 0}, c{1, 1}, d{0, 1}, e{-0.5f, 0.5f};
  struct Case { const char* what; std::vector<P> first, second; bool equal; };
  // A match finds the first point of one ring in the other and walks from there in both
  // directions. For ABCD against CBAD, A is third in the second list; going backwards from it
  // gives A, B, C and, after wrapping, D. ACBD holds the same points but joins them differently,
  // so it is another ring.
  const Case cases[] = {
      {"same order", {a, b, c, d}, {a, b, c, d}, true},
      {"listed from the third point", {a, b, c, d}, {c, d, a, b}, true},
      {"opposite direction", {a, b, c, d}, {d, c, b, a}, true},
      {"opposite direction from the third point", {a, b, c, d}, {c, b, a, d}, true},
      {"one coordinate off by 2e-5", {a, b, c, d}, {a, b, {1.00002f, 1}, d}, false},
      {"one coordinate off by 5e-6", {a, b, c, d}, {a, b, {1.000005f, 1}, d}, true},
      {"triangles ABC and ACB", {a, b, c}, {a, c, b}, true},
      {"pentagons ABCDE and AEDCB", {a, b, c, d, e}, {a, e, d, c, b}, true},
      {"same points, another ring", {a, b, c, d}, {a, c, b, d}, false},
      {"first point missing", {a, b, c}, {b, c, d}, false},
      {"different sizes", {a, b, c}, {a, b, c, d}, false},
      {"both empty", {}, {}, true},
      {"empty and not", {}, {a}, false},
      // ABCAD against ADABC, the same ring: only the first A of the other is
      // tried as a start, and it fails both ways.
      {"first point twice, first occurrence a wrong start", {a, b, c, a, d}, {a, d, a, b, c}, false},
      {"first point twice, first occurrence a good start", {a, b, c, a, d}, {a, b, c, a, d}, true},
  };
  for (const auto& c : cases) {
    const Polygon first = polygon(c.first), second = polygon(c.second);
    EXPECT_EQ(first == second, c.equal) << c.what;
    EXPECT_EQ(first != second, !c.equal) << c.what;
  }
}

// --- Polygon queries and moves -----------------------------------------------

TEST(Polygon, TopPointIsTheFirstHighest) {
  // Without points there is no top, and the result is empty instead of a made-up point.
  EXPECT_FALSE(polygon({}).getTopPoint().has_value());
  // Two points share the height 1. The earlier one, (0.5, 1), must win, so a later point of equal
  // height may not replace it.
  const auto top = polygon({{0, 0}, {0.5f, 1}, {1, 0.5f}, {-0.5f, 1}}).getTopPoint();
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(coords(*top), std::make_pair(0.5f, 1.0f));
}

TEST(Polygon, RotateTurnsAboutTheOrigin) {
  struct Case { int degrees; Coords points; Extremes extremes; };
  // Positive angles turn clockwise: (2, 0.5) becomes (0.5, -2) at 90.
  // MathVector::createRotatedVector turns the other way. Angles outside the listed quarter turns,
  // here 45 and -90, leave the polygon as it was.
  const Case cases[] = {
      {90, {{0, -1}, {0.5f, -2}}, {0.5f, 1, 0, 0.5f, -2, -1}},
      {180, {{-1, 0}, {-2, -0.5f}}, {1, 0.5f, -2, -1, -0.5f, 0}},
      {270, {{0, 1}, {-0.5f, 2}}, {0.5f, 1, -0.5f, 0, 1, 2}},
      {45, {{1, 0}, {2, 0.5f}}, {1, 0.5f, 1, 2, 0, 0.5f}},
      {-90, {{1, 0}, {2, 0.5f}}, {1, 0.5f, 1, 2, 0, 0.5f}},
  };
  for (const auto& c : cases) {
    Polygon p = polygon({{1, 0}, {2, 0.5f}});
    p.rotate(c.degrees);
    // The exact comparison demands quarter turns without rounding residue, such as the tiny cosine
    // that computing with 90 degrees leaves behind.
    EXPECT_EQ(coords(p), c.points) << c.degrees;
    expectExtremes(p, c.extremes, std::to_string(c.degrees));
  }
}

TEST(Polygon, MirrorFlipsAboutTheMiddleOfTheBounds) {
  struct Case { float a, b; Coords points; float minX, maxX; };
  // Each x becomes a + b - x, so the axis comes from the arguments and not from the polygon.
  // Between 0 and 1, 0.2 goes to 0.8 and 0.6 to 0.4.
  const Case cases[] = {
      {-1, 1, {{-0.2f, 0}, {-0.6f, 0.5f}, {-0.4f, 1}}, -0.6f, -0.2f},
      {0, 1, {{0.8f, 0}, {0.4f, 0.5f}, {0.6f, 1}}, 0.4f, 0.8f},
  };
  for (const auto& c : cases) {
    Polygon p = polygon({{0.2f, 0}, {0.6f, 0.5f}, {0.4f, 1}});
    p.mirror(c.a, c.b);
    const Coords got = coords(p);
    // Stops here on a wrong size, since the loop below indexes both lists.
    ASSERT_EQ(got.size(), c.points.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_FLOAT_EQ(got[i].first, c.points[i].first) << c.a << " " << c.b << " point " << i;
      EXPECT_EQ(got[i].second, c.points[i].second);
    }
    // The flip makes the old right end the new left end, so the minimum and maximum have to be
    // worked out again.
    EXPECT_FLOAT_EQ(p.getMinX(), c.minX);
    EXPECT_FLOAT_EQ(p.getMaxX(), c.maxX);
    EXPECT_FLOAT_EQ(p.getWidth(), 0.4f);
    EXPECT_EQ(p.getHeight(), 1.0f);
  }
}

// --- Polyline, LineSegment ---------------------------------------------------

TEST(Polyline, ConstructionAccessAndClone) {
  const float xy[] = {0, 0, 1, 0.5f, 2, -1};
  Polyline line(xy, 3);
  EXPECT_EQ(coords(line), (Coords{{0, 0}, {1, 0.5f}, {2, -1}}));
  EXPECT_EQ(coords(Polyline(nullptr, 2)), (Coords{{0, 0}, {0, 0}}));
  EXPECT_EQ(coords(Polyline(P{1, 2}, P{3, 4})), (Coords{{1, 2}, {3, 4}}));
  // The clone is taken after this write, so it must show the changed point and not the one from
  // construction.
  line[1] = {5, 6};
  const auto copy = line.clone();
  EXPECT_EQ(coords(*copy), (Coords{{0, 0}, {5, 6}, {2, -1}}));
}

TEST(Polyline, EqualityIsPointByPointWithinTheTolerance) {
  const std::vector<P> base = {{0, 0}, {1, 0.5f}, {2, -1}};
  struct Case { const char* what; std::vector<P> other; bool equal; };
  // Direction matters for a polyline: the reversed list is unequal, whereas polygons and line
  // segments accept it.
  const Case cases[] = {
      {"same", base, true},
      {"off by 5e-6", {{0, 0}, {1.000005f, 0.5f}, {2, -1}}, true},
      {"off by 2e-5", {{0, 0}, {1, 0.50002f}, {2, -1}}, false},
      {"reversed", {{2, -1}, {1, 0.5f}, {0, 0}}, false},
      {"shorter", {{0, 0}, {1, 0.5f}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(polyline(base) == polyline(c.other), c.equal) << c.what;
    EXPECT_EQ(polyline(base) != polyline(c.other), !c.equal) << c.what;
  }
}

TEST(Polyline, FindPositionGivesTheFirstMatch) {
  const Polyline line = polyline({{0, 0}, {1, 1}, {2, 0}, {1, 1}});
  struct Case { P point; int position; };
  // (1, 1) occurs at positions 1 and 3, and the first is returned. The tolerance applies to both
  // coordinates, and -1 means that no point matched.
  const Case cases[] = {{{1, 1}, 1}, {{1.000005f, 0.999995f}, 1}, {{1.00002f, 1}, -1}, {{0, 0}, 0}, {{3, 3}, -1}};
  for (const auto& c : cases) EXPECT_EQ(line.findPosition(c.point), c.position) << c.point.x << "," << c.point.y;
}

TEST(LineSegment, EqualInEitherDirectionWithinTheTolerance) {
  const LineSegment s(P{0, 0}, P{1, 1});
  struct Case { const char* what; LineSegment other; bool equal; };
  // Both ends have to match, in one order or the other; sharing a single end is not enough.
  const Case cases[] = {
      {"same", {P{0, 0}, P{1, 1}}, true},
      {"reversed", {P{1, 1}, P{0, 0}}, true},
      {"off by 5e-6", {P{0.000005f, 0}, P{1, 1}}, true},
      {"off by 2e-5", {P{0, 0}, P{1, 1.00002f}}, false},
      {"shares one end", {P{0, 0}, P{1, 0}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s == c.other, c.equal) << c.what;
    EXPECT_EQ(s != c.other, !c.equal) << c.what;
  }
}

// --- MathVector --------------------------------------------------------------

TEST(MathVector, Arithmetic) {
  const MathVector v(3, 4), w(-1, 2);
  EXPECT_EQ(v.norm(), 5.0f);
  EXPECT_EQ(v.dot(w), 5.0f);
  // 3 * 2 - 4 * (-1) is 10. The sign depends on the order of the operands.
  EXPECT_EQ(v.cross(w), 10.0f);
  // Maps (x, y) to (-y, x), a quarter turn counter-clockwise.
  EXPECT_EQ(v.createOrthogonalVector(), MathVector(-4, 3));
  // The vector runs from the first point to the second: (4 - 1, 5 - 1).
  EXPECT_EQ(MathVector(P{1, 1}, P{4, 5}), v);
  EXPECT_NE(MathVector(3.000001f, 4), v) << "vectors compare exactly";
  EXPECT_FLOAT_EQ(v.cosineSimilarity(w), 5.0f / (5.0f * std::sqrt(5.0f)));
}

TEST(MathVector, Angles) {
  struct Case { MathVector v; float angle; };
  // Angles are in degrees from the positive x axis, negative below it; the negative x axis gives
  // 180 and not -180.
  const Case cases[] = {
      {{1, 0}, 0}, {{0, 1}, 90}, {{-1, 0}, 180}, {{0, -1}, -90}, {{1, 1}, 45}, {{-1, -1}, -135},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(c.v.angle(), c.angle) << c.v.x << "," << c.v.y;
}

TEST(MathVector, CosineSimilarityWithAZeroVectorIsZero) {
  // Dividing by a length of zero would give NaN, so 0 is the agreed answer whichever operand is
  // the zero vector.
  EXPECT_EQ(MathVector(0, 0).cosineSimilarity(MathVector(1, 0)), 0.0f);
  EXPECT_EQ(MathVector(1, 0).cosineSimilarity(MathVector(0, 0)), 0.0f);
  EXPECT_FLOAT_EQ(MathVector(2, 0).cosineSimilarity(MathVector(-3, 0)), -1.0f);
}

TEST(MathVector, RotationIsCounterClockwiseInDouble) {
  const MathVector quarter = MathVector(1, 0).createRotatedVector(90);
  // The cosine of a quarter turn is about 6.12e-17 in double and not zero. Computed in float it
  // would be near -4.4e-8, so this and the two bounds below fail if the angle loses its precision.
  EXPECT_EQ(quarter.x, static_cast<float>(std::cos(3.141592653589793 / 2)));
  EXPECT_GT(quarter.x, 6.1e-17f);
  EXPECT_LT(quarter.x, 6.2e-17f);
  EXPECT_EQ(quarter.y, 1.0f);
  const MathVector back = MathVector(0, 2).createRotatedVector(-90);
  EXPECT_FLOAT_EQ(back.x, 2.0f);
  // EXPECT_FLOAT_EQ allows almost nothing around zero, so the small residue here needs an absolute
  // bound.
  EXPECT_NEAR(back.y, 0.0f, 1e-6f);
}

}  // namespace
