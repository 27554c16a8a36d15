// The element writers and the frame transform, as exact texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "overlay/svg/TransformationMatrix.h"
#include "overlay/svg/VisualConfirmationUtils.h"
#include "ovk/sys/Log.h"

namespace {

namespace vcu = scw::VisualConfirmationUtils;
using ovk::Geometry::Polygon;
using scw::SVG_Styling;
using scw::TrailEntry;
using scw::VisualConfirmationIcon;

// Both the expected text of the first style case and the style given to the icons further down.
// The icon test finds its colour and width again as stroke="#FF0000" and stroke-width="2.5px" on
// the white box, so a change here has to be carried over to those literals.
const std::string kStyleB =
    "fill:#FF0000;fill-opacity:0.2;stroke-opacity:1;stroke:#FF0000;stroke-width:2.5px;vector-effect:non-scaling-stroke";

// Takes the points by value and moves them on, so that the tests can write a shape as a plain
// braced list.
Polygon polygon(std::vector<ovk::Geometry::PointType<float>> points) { return Polygon(std::move(points)); }

// Every writer is compared character by character, including trailing spaces, double spaces and
// newlines. A harmless-looking change of whitespace or number formatting in a writer therefore
// fails here.
TEST(VisualConfirmationUtils, WritesElementsAsExactTexts) {
  // Three corners are expected back as exactly three points: the first one isn't repeated to close
  // the shape, neither for the polygon nor for the polyline.
  const Polygon triangle = polygon({{0.0f, 0.0f}, {0.5f, 0.0f}, {0.5f, 0.5f}});
  // Lower edge at y = -0.5 with room beneath it. The progress bar is expected at -0.5 - 0.024414 =
  // -0.524414, starting at the box's left edge, x = -0.5.
  const Polygon square = polygon({{-0.5f, -0.5f}, {0.0f, -0.5f}, {0.0f, 0.0f}, {-0.5f, 0.0f}});
  // The same offset below this box would give -0.98 - 0.0244 = -1.0044, past the frame's edge at
  // -1. The bar is expected above the top edge instead, at -0.5 + 0.031738 = -0.468262, where
  // 0.031738 is the offset plus the bar's height of 0.007324.
  const Polygon lowBox = polygon({{-0.5f, -0.98f}, {0.0f, -0.98f}, {0.0f, -0.5f}, {-0.5f, -0.5f}});
  // Bars are two rectangles with the same origin, the track first and the filled part over it: a
  // progress of 0.5 turns a width of 0.2 into 0.1, and 0.51 into 0.255. Text is mirrored about its
  // own baseline, which needs a shift of twice y: for y = -0.5, translate(0, -1) scale(1, -1)
  // gives 0.5 - 1 = -0.5, so the glyphs flip while the baseline stays.
  struct Case {
    const char* what;
    // Filled in while the table is built, so all writers have run before the first comparison.
    std::string actual;
    std::string expected;
  } cases[] = {
      {"style of one colour", vcu::createSvgStyle("#FF0000", 0.2f, 2.5f, false), kStyleB},
      {"style of two colours, dashed", vcu::createSvgStyle("#000000", "#FFFFFF", 1.0f, 0.5f, 3.0f, true),
       "fill:#000000;fill-opacity:1;stroke-opacity:0.5;stroke:#FFFFFF;stroke-width:3px;"
       "vector-effect:non-scaling-stroke;stroke-dasharray:5,12"},
      {"style with stroke opacity 1", vcu::createSvgStyle("#000000", "#FFFFFF", 0.0f, 10.0f, false),
       "fill:#000000;fill-opacity:0;stroke-opacity:1;stroke:#FFFFFF;stroke-width:10px;"
       "vector-effect:non-scaling-stroke"},
      {"polygon, empty class, no style", vcu::convertPolygonToSvg(triangle, "", "polygon", ""),
       "<polygon class=\"\" points=\"0.000,0.000 0.500,0.000 0.500,0.500 \" />\n"},
      {"polyline with class and style", vcu::convertPolygonToSvg(triangle, "s", "polyline", "fence"),
       "<polyline class=\"fence\" points=\"0.000,0.000 0.500,0.000 0.500,0.500 \" style=\"s\" />\n"},
      {"box without class or style", vcu::convertBoxToSvg({-0.5f, 0.5f, 0.25f, -0.25f}, "", ""),
       "<polygon points=\"-0.500,0.500 0.250,0.500 0.250,-0.250 -0.500,-0.250 \" />\n"},
      {"box with class and style", vcu::convertBoxToSvg({-0.5f, 0.5f, 0.25f, -0.25f}, "s", "c"),
       "<polygon points=\"-0.500,0.500 0.250,0.500 0.250,-0.250 -0.500,-0.250 \" class=\"c\" style=\"s\" />\n"},
      {"line without style", vcu::convertLineToSvg({0.0f, 0.0f}, {1.0f, -1.0f}, ""),
       "<line x1=\"0.000\" y1=\"0.000\" x2=\"1.000\" y2=\"-1.000\"  />\n"},
      {"line with style", vcu::convertLineToSvg({0.0f, 0.0f}, {1.0f, -1.0f}, "s"),
       "<line x1=\"0.000\" y1=\"0.000\" x2=\"1.000\" y2=\"-1.000\"  style=\"s\" />\n"},
      {"circle", vcu::convertCircleToSvg({0.1f, 0.2f}, 0.05f, "s"),
       "<circle cx=\"0.100\" cy=\"0.200\" r=\"0.050\" style=\"s\" />\n"},
      {"text mirrored about its baseline", vcu::convertTextToSvg("12m  5km/h", {0.25f, -0.5f}, "s"),
       "<text font-size=\"0.04\" x=\"0.250\" y=\"-0.500\" transform=\"translate(0, -1.000) scale(1, -1)\" "
       "style=\"s\">12m  5km/h</text>\n"},
      {"progress bar", vcu::convertProgressBarToSvg({0.5f, -0.25f}, "#a", "#b", 0.5f, 0.01f, 0.2f),
       "<rect width=\"0.2\" height=\"0.01\" x=\"0.5\" y=\"-0.25\" fill=\"#a\"/>"
       "<rect width=\"0.1\" height=\"0.01\" x=\"0.5\" y=\"-0.25\" fill=\"#b\"/>"},
      {"progress below the box", vcu::convertProgressToSvg(0.5f, square, "t", "i"),
       "<rect width=\"0.12207\" height=\"0.00732422\" x=\"-0.5\" y=\"-0.524414\" fill=\"t\"/>"
       "<rect width=\"0.0610352\" height=\"0.00732422\" x=\"-0.5\" y=\"-0.524414\" fill=\"i\"/>"},
      {"progress above a box reaching down to -0.98", vcu::convertProgressToSvg(1.0f, lowBox, "t", "i"),
       "<rect width=\"0.12207\" height=\"0.00732422\" x=\"-0.5\" y=\"-0.468262\" fill=\"t\"/>"
       "<rect width=\"0.12207\" height=\"0.00732422\" x=\"-0.5\" y=\"-0.468262\" fill=\"i\"/>"},
      {"bottom-corner box",
       vcu::convertProgressAndTextToSvgBottomCorner(0.5f, "t", "i", "Occupancy threshold: More than 5", "ls", "bg"),
       "<rect width=\"0.51\" height=\"0.09\" x=\"0.465586\" y=\"-0.955\" fill=\"bg\"/>"
       "<text font-size=\"0.03\" x=\"0.481\" y=\"-0.925\" transform=\"translate(0, -1.850) scale(1, -1)\" "
       "style=\"ls\">Occupancy threshold: More than 5</text>\n"
       "<rect width=\"0.51\" height=\"0.03\" x=\"0.465586\" y=\"-0.985\" fill=\"t\"/>"
       "<rect width=\"0.255\" height=\"0.03\" x=\"0.465586\" y=\"-0.985\" fill=\"i\"/>"},
      {"whole number rounds down", vcu::toWholeNumberString(12.4), "12"},
      {"whole number rounds up", vcu::toWholeNumberString(12.6), "13"},
      {"whole number of a half, as the stream rounds it", vcu::toWholeNumberString(2.5), "2"},
  };
  // EXPECT rather than ASSERT, so that one wrong text doesn't hide the rows after it; the label
  // tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

// Checks the full text for an upright picture, then the swap of the sides for a turned one, first
// in the written text and then in the size function itself.
TEST(VisualConfirmationUtils, DrawsTheIconInAWhiteBoxOnTheObjectsTopLeftCorner) {
  // With y pointing up, the top left corner is (-0.5, 0), which is where the white box has its x
  // and y.
  const Polygon square = polygon({{-0.5f, -0.5f}, {0.0f, -0.5f}, {0.0f, 0.0f}, {-0.5f, 0.0f}});
  // Size 0.05 at an aspect ratio of 2 gives a box of 0.05 x 0.1. The picture takes 0.95 of that,
  // 0.0475 x 0.095, and is centred: (0.05 - 0.0475) / 2 = 0.00125 puts it at x = -0.49875.
  const VisualConfirmationIcon icon{"./assets/icon_human.png", 0.05f, 0.95f, SVG_Styling{"polygon", kStyleB}};
  // The nested svg starts at (-1, -1), so its content would count from that corner; translate(1 1)
  // moves the origin back to the middle, and coordinates from -1 to 1 fit again.
  const std::string open =
      "<svg x=\"-1.0\" y=\"-1.0\" width=\"2.0\" height=\"2.0\">\n  <g transform=\"translate(1 1)\">\n";
  // The image is drawn through scale(1 -1), so its y is the negated upper edge: -0.0975 with a
  // height of 0.095 covers 0.0025 to 0.0975 after the flip, which leaves 0.0025 at either end of
  // the box's 0.1.
  EXPECT_EQ(vcu::convertIconToSvg(icon, square, 0, 2.0f),
            open +
                "    <rect x=\"-0.5\" y=\"0\" width=\"0.05\" height=\"0.1\" stroke=\"#FF0000\" stroke-width=\"2.5px\" "
                "vector-effect=\"non-scaling-stroke\" fill=\"#ffffff\"/>\n"
                "    <image preserveAspectRatio=\"none\" href=\"./assets/icon_human.png\" x=\"-0.49875\" "
                "y=\"-0.0975\" width=\"0.0475\" height=\"0.095\" transform=\"scale(1 -1)\"/>\n"
                "  </g>\n</svg>\n");
  // Turned sideways the box is wide instead of tall.
  EXPECT_NE(vcu::convertIconToSvg(icon, square, 270, 2.0f).find(" width=\"0.1\" height=\"0.05\" "), std::string::npos);

  // The side multiplied by the aspect ratio changes with the rotation: at 0 and 180 degrees it is
  // the height, 0.05 * 2 = 0.1, at 90 and 270 the width. The other side keeps the plain size.
  struct Case {
    float size;
    int rotation;
    float aspect;
    float width, height;
  } cases[] = {{0.05f, 270, 2.0f, 0.1f, 0.05f}, {0.05f, 90, 2.0f, 0.1f, 0.05f},
               {0.05f, 0, 2.0f, 0.05f, 0.1f},   {0.05f, 180, 2.0f, 0.05f, 0.1f}};
  for (const Case& c : cases) {
    const auto [width, height] = vcu::getRotatedIconSize(c.size, c.rotation, c.aspect);
    // The sizes are products of floats, so they are compared to within a few units in the last
    // place instead of bit by bit.
    EXPECT_FLOAT_EQ(width, c.width) << c.rotation;
    EXPECT_FLOAT_EQ(height, c.height) << c.rotation;
  }
}

// Uses one table pushed back from the top right corner as a full text, one clamped at the opposite
// corner by its telling fragments, and one without rows.
TEST(VisualConfirmationUtils, KeepsTheCountTableInsideTheFrame) {
  // The expected row is an icon cell of 0.040 and a count cell of 0.109, together 0.149, hence the
  // left edge at 1 - 0.149 = 0.851. Image and text are each mirrored about their own y, as the
  // shifts of 2.000 for y = 1.000 and 1.960 for y = 0.980 show.
  const VisualConfirmationIcon icon{"./assets/icon_car.png", 0.05f, 1.0f, SVG_Styling{"polygon", kStyleB}};
  // Anchored at the top right corner: pushed back so that its right edge and
  // its top lie on the frame's; a one-character count reserves three.
  EXPECT_EQ(vcu::renderCountTable(1.0f, 0, {{icon, "7"}}, "S", {0.99f, 0.99f}, false, false),
            "<svg x=\"-1.0\" y=\"-1.0\" width=\"2.0\" height=\"2.0\">\n  <g transform=\"translate(1 1)\">\n"
            "    <rect x=\"0.851\" y=\"0.960\" width=\"0.040\" height=\"0.040\" stroke=\"#ff0000\" "
            "stroke-width=\"2.5px\" opacity=\"0.800\" vector-effect=\"non-scaling-stroke\" fill=\"#ffffff\"/>\n"
            "    <rect x=\"0.891\" y=\"0.960\" width=\"0.109\" height=\"0.040\" stroke-width=\"2.5px\" "
            "opacity=\"0.600\" vector-effect=\"non-scaling-stroke\" fill=\"#666666\"/>\n"
            "    <image preserveAspectRatio=\"none\" href=\"./assets/icon_car.png\" x=\"0.851\" y=\"1.000\" "
            "width=\"0.040\" height=\"0.040\" opacity=\"0.800\" transform=\"translate(0, 2.000) scale(1 -1)\"/>\n"
            "<text font-size=\"0.032\" textLength=\"0.032\" lengthAdjust=\"spacingAndGlyphs\" x=\"0.994\" "
            "y=\"0.980\" dominant-baseline=\"central\" text-anchor=\"end\" opacity=\"0.800\" "
            "transform=\"translate(0, 1.960) scale(1 -1)\" style=\"S\">7</text>\n"
            "  </g>\n</svg>\n");

  // Sideways, at the bottom left corner, left and down: clamped to (-1, -1);
  // the icon cell takes the aspect ratio, the font shrinks by it, the first
  // row is on top.
  const std::string sideways =
      vcu::renderCountTable(2.0f, 90, {{icon, "12"}, {icon, "1234"}}, "S", {-0.99f, -0.99f}, true, true);
  // One background covers the icon cells of both rows: 0.040 * 2 for the aspect ratio in width,
  // two rows of 0.040 in height.
  EXPECT_NE(sideways.find("<rect x=\"-1.000\" y=\"-1.000\" width=\"0.080\" height=\"0.080\""), std::string::npos);
  // The first row's picture. Its y is the upper edge, -1 + 2 * 0.040 = -0.920, because the image
  // is flipped about that line.
  EXPECT_NE(sideways.find("x=\"-1.000\" y=\"-0.920\" width=\"0.080\" height=\"0.040\""), std::string::npos);
  // The font size is 0.032 / 2 = 0.016, but the text length isn't divided: two characters of 0.032
  // make 0.064.
  EXPECT_NE(sideways.find("font-size=\"0.016\" textLength=\"0.064\""), std::string::npos);
  // Compares positions in the text, so the rows must also be written in the order they were given.
  // If the first count were absent, find would return npos, the largest value, and the comparison
  // would fail.
  EXPECT_LT(sideways.find(">12</text>"), sideways.find(">1234</text>"));
  // Four characters of 0.032 each.
  EXPECT_NE(sideways.find("font-size=\"0.016\" textLength=\"0.128\""), std::string::npos);

  // Without rows not even the enclosing svg element is written.
  EXPECT_EQ(vcu::renderCountTable(1.0f, 0, {}, "S", {0.0f, 0.0f}, false, false), "");
}

// Unlike the polygon writer's elements, the polyline here has no class attribute and no newline at
// its end.
TEST(VisualConfirmationUtils, WritesTrailsNewestFirstAndNothingForOnePoint) {
  // Given with rising second values 1, 2, 3 and expected back in reverse, from (0.2, 0.3) to (0,
  // 0).
  const std::vector<TrailEntry> points = {{{0.0f, 0.0f}, 1, 0}, {{0.1f, 0.1f}, 2, 0}, {{0.2f, 0.3f}, 3, 0}};
  // The fill opacity of 0 matters: SVG fills an open polyline as if it were closed, which would
  // cover the area between the trail's ends.
  EXPECT_EQ(vcu::convertTrailToSvg({points, "#00FF00"}),
            "<polyline points=\"0.200,0.300 0.100,0.100 0.000,0.000 \" style=\"fill:#00FF00;fill-opacity:0;"
            "stroke-opacity:0.6;stroke:#00FF00;stroke-width:2px;vector-effect:non-scaling-stroke\" />");
  // A line needs two points, so a single one gives an empty text rather than an element that draws
  // nothing.
  EXPECT_EQ(vcu::convertTrailToSvg({{points.front()}, "#00FF00"}), "");
  EXPECT_EQ(vcu::convertTrailToSvg({{}, "#00FF00"}), "");
}

// The nine values are a 3x3 matrix row by row. Accepted ones are written inverted, as SVG's six
// values column by column; refused ones leave just the flip and a single warning. The rows probe
// both sides of the limit between the two.
TEST(TransformationMatrix, WritesTheInverseOrWarnsOnce) {
  // Maps (x, y) to (x, -y). It leads the accepted transforms too, so a caller gets an opened g
  // element whether or not the matrix could be used.
  const std::string flipOnly = "<g transform=\"matrix(1 0 0 -1 0 0)\" >";
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // The adjugate can give a negative zero; SVG reads "-0.0000" as zero.
  const double scaled[9] = {2, 0, 0.5, 0, 2, -0.25, 0, 0, 1};
  // The plain singular case: the first two rows cancel and the determinant is exactly 0.
  const double equalRows[9] = {1, 2, 3, 1, 2, 3, 0, 0, 1};
  // Small determinants of matrices that only scale: nothing singular.
  const double atThreshold[9] = {0.01, 0, 0, 0, 0.001, 0, 0, 0, 1};       // determinant 1e-5
  // 1 / 0.000999 = 1001.0010, still a proper inverse, so a small determinant alone must not lead
  // to a refusal.
  const double belowThreshold[9] = {0.01, 0, 0, 0, 0.000999, 0, 0, 0, 1};  // 9.99e-6
  // Both axes are shrunk alike, which keeps the rows at right angles however small the determinant
  // gets.
  const double zoomedIn[9] = {1e-3, 0, 0, 0, 1e-3, 0, 0, 0, 1};            // 1e-6
  // Rows that differ by a hair: singular for their size; by a little more: not.
  const double nearlyEqualRows[9] = {1, 2, 0, 1, 2.000001, 0, 0, 0, 1};
  // Shows the written order. The determinant is 2.5 - 2 = 0.5 and the inverse has the rows (5, -4)
  // and (-2, 2); read by columns that becomes 5 -2 -4 2.
  const double distinctRows[9] = {1, 2, 0, 1, 2.5, 0, 0, 0, 1};
  // Invertible, but its perspective part lays the picture onto a line.
  const double flattening[9] = {1, 0, 0, 0, 0, 1, 0, 1, 0};
  // Finite entries whose determinant overflows to infinity: the inverse
  // would be written as zeros or "-nan".
  const double overflowing[9] = {1e200, 0, 0, 0, 1e200, 0, 0, 0, 1};
  // Here both products of the determinant overflow, and their difference is infinity again, since
  // the second one is negative.
  const double overflowingMixed[9] = {1e200, 1e200, 0, -1e200, 1e200, 0, 0, 0, 1};
  // Inverses below four decimals get the decimals they need: 1e-5, 5e-5 and
  // 1/15000, never "0.0000" or "0.0001".
  const double tinyInverse[9] = {1e5, 0, 0, 0, 1e5, 0, 0, 0, 1};
  // Decimals are chosen for each value separately: 0.00001000 stands beside 1.0000 in the same
  // matrix.
  const double oneAxisTiny[9] = {1e5, 0, 0, 0, 1, 0, 0, 0, 1};
  // Four significant digits of 5e-5 take eight decimals, 0.00005000.
  const double twentyThousand[9] = {2e4, 0, 0, 0, 2e4, 0, 0, 0, 1};
  // A value that doesn't end: 6.6667e-5 is rounded to 0.00006667.
  const double fifteenThousand[9] = {15000, 0, 0, 0, 15000, 0, 0, 0, 1};
  // An inverse of 1e-12 takes fifteen decimals; one of 1e-13 would lose its
  // four significant digits, with a shift as without.
  const double scaledUp1e12[9] = {1e12, 0, 0, 0, 1e12, 0, 0, 0, 1};
  // 1e-13 with four significant digits would take sixteen decimals, one more than 1e-12 does.
  const double unwritable[9] = {1e13, 0, 0, 0, 1e13, 0, 0, 0, 1};
  // The inverted shift, -960 / 1e13 = -9.6e-11, could be written; the scale still can't, and that
  // decides.
  const double unwritableShifted[9] = {1e13, 0, 960, 0, 1e13, 540, 0, 0, 1};
  // Shifts to the picture's centre: the rows are long, the matrix regular.
  const double centred[9] = {1, 0, 960, 0, 1, 540, 0, 0, 1};
  // The shift is divided by the scale as well: -1000 / 2 = -500.
  const double scaledAndShifted[9] = {2, 0, 1000, 0, 2, 1000, 0, 0, 1};
  // The third row is the sum of the others.
  const double singularShifted[9] = {1, 0, 960, 0, 1, 540, 1, 1, 1500};
  // All rows in one plane, the determinant a rounding error.
  const double roundedPlane[9] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};
  // Rows 1e-4 apart are regular enough (the picture keeps 2e-5 of its area
  // against its sides), 1e-5 apart not: whatever a row's scale or shift.
  const double rowsApart1e4[9] = {1, 2, 960, 1, 2.0001, 540, 0, 0, 1};
  // Same shape as the accepted matrix above, with the determinant down to 1e-5.
  const double rowsApart1e5[9] = {1, 2, 960, 1, 2.00001, 540, 0, 0, 1};
  // The two directions of the previous matrix, one row stretched by 1e6 and the other shrunk by
  // 1e-3. The determinant is 2000.01 - 2000 = 0.01, far larger than that of accepted matrices, so
  // a check has to measure it against the lengths of the rows.
  const double rowsApart1e5Scaled[9] = {1e6, 2e6, 0, 1e-3, 2.00001e-3, 0, 0, 0, 1};
  // Expected for a count of eight as well as for a null pointer with a count of nine. The newline
  // is part of the logged text.
  const char* const tooFew = "The Matrix needs 9 data values to be created.\n";
  const char* const singular = "The TransformationMatrix must be invertible.\n";
  struct Case {
    const char* what;
    // A bare pointer carries no length, hence the separate count: the row "eight values" passes
    // the identity's nine values but announces eight.
    const double* values;
    int count;
    // For the rows 1e-4 apart the inverse has the rows (20001, -20000) and (-10000, 10000). The
    // shift follows as -(20001 * 960 - 20000 * 540) = -8400960 and -(-10000 * 960 + 10000 * 540) =
    // 4200000.
    std::string expected;
    // Null means that the matrix is accepted; this also decides what isInvertible has to return.
    const char* warning;
  } cases[] = {
      {"identity", identity, 9,
       "<g transform=\"matrix(1 0 0 -1 0 0) matrix(1.0000 0.0000 0.0000 1.0000 0.0000 0.0000 )\" >", nullptr},
      {"scale and shift", scaled, 9,
       "<g transform=\"matrix(1 0 0 -1 0 0) matrix(0.5000 -0.0000 0.0000 0.5000 -0.2500 0.1250 )\" >", nullptr},
      {"determinant at the float 1e-5", atThreshold, 9,
       "<g transform=\"matrix(1 0 0 -1 0 0) matrix(100.0000 0.0000 0.0000 1000.0000 0.0000 0.0000 )\" >", nullptr},
      {"determinant below the float 1e-5, only scaled", belowThreshold, 9,
       "<g transform=\"matrix(1 0 0 -1 0 0) matrix(100.0000 0.0000 0.0000 1001.0010 0.0000 0.0000 )\" >", nullptr},
      {"zoomed in a thousand times", zoomedIn, 9,
       "<g transform=\"matrix(1 0 0 -1 0 0) matrix(1000.0000 0.0000 0.0000 1000.0000 0.0000 0.0000 )\" >", nullptr},
      {"distinct rows", distinctRows, 9,
       "<g transform=\"matrix(1 0 0 -1 0 0) matrix(5.0000 -2.0000 -4.0000 2.0000 0.0000 0.0000 )\" >", nullptr},
      {"eight values", identity, 8, flipOnly, tooFew},
      {"no values", nullptr, 9, flipOnly, tooFew},
      {"two equal rows", equalRows, 9, flipOnly, singular},
      {"rows a hair apart", nearlyEqualRows, 9, flipOnly, singular},
      {"a perspective onto a line", flattening, 9, flipOnly, singular},
      {"determinant overflows", overflowing, 9, flipOnly, singular},
      {"determinant overflows, rotated", overflowingMixed, 9, flipOnly, singular},
      {"inverse of 1e-5", tinyInverse, 9,
       "<g transform=\"matrix(1 0 0 -1 0 0) matrix(0.00001000 0.0000 0.0000 0.00001000 0.0000 0.0000 )\" >",
       nullptr},
      {"one axis of 1e-5", oneAxisTiny, 9,
       "<g transform=\"matrix(1 0 0 -1 0 0) matrix(0.00001000 0.0000 0.0000 1.0000 0.0000 0.0000 )\" >", nullptr},
      {"inverse of 5e-5", twentyThousand, 9,
       "<g transform=\"matrix(1 0 0 -1 0 0) matrix(0.00005000 0.0000 0.0000 0.00005000 0.0000 0.0000 )\" >",
       nullptr},
      {"inverse of 1/15000", fifteenThousand, 9,
       "<g transform=\"matrix(1 0 0 -1 0 0) matrix(0.00006667 0.0000 0.0000 0.00006667 0.0000 0.0000 )\" >",
       nullptr},
      {"inverse of 1e-12", scaledUp1e12, 9,
       "<g transform=\"matrix(1 0 0 -1 0 0) matrix(0.000000000001000 0.0000 0.0000 0.000000000001000 0.0000 "
       "0.0000 )\" >",
       nullptr},
      {"inverse below the written decimals", unwritable, 9, flipOnly, singular},
      {"inverse below the written decimals, shifted", unwritableShifted, 9, flipOnly, singular},
      {"shifted to the centre", centred, 9,
       "<g transform=\"matrix(1 0 0 -1 0 0) matrix(1.0000 0.0000 0.0000 1.0000 -960.0000 -540.0000 )\" >", nullptr},
      {"scaled and shifted", scaledAndShifted, 9,
       "<g transform=\"matrix(1 0 0 -1 0 0) matrix(0.5000 0.0000 0.0000 0.5000 -500.0000 -500.0000 )\" >", nullptr},
      {"shifted, third row the sum of the others", singularShifted, 9, flipOnly, singular},
      {"rows in one plane", roundedPlane, 9, flipOnly, singular},
      {"rows 1e-4 apart, shifted", rowsApart1e4, 9,
       "<g transform=\"matrix(1 0 0 -1 0 0) matrix(20001.0000 -10000.0000 -20000.0000 10000.0000 -8400960.0000 "
       "4200000.0000 )\" >",
       nullptr},
      {"rows 1e-5 apart, shifted", rowsApart1e5, 9, flipOnly, singular},
      {"rows 1e-5 apart, scaled apart", rowsApart1e5Scaled, 9, flipOnly, singular},
  };
  for (const Case& c : cases) {
    // Created anew in each round and before the calls, so that a warning is counted for the matrix
    // that caused it.
    ovk::log::CaptureForTest capture;
    EXPECT_EQ(scw::TransformationMatrix::createSVGTransform(c.values, c.count), c.expected) << c.what;
    // Runs under the same capture as the writer, so the two together may log no more than one
    // line. The check must also agree with the writer about which matrices are usable.
    EXPECT_EQ(scw::TransformationMatrix::isInvertible(c.values, c.count), c.warning == nullptr) << c.what;
    if (c.warning == nullptr) {
      EXPECT_TRUE(capture.lines().empty()) << c.what;
    } else {
      // Comparing the whole list checks the number of lines, the level and the text at once.
      EXPECT_EQ(capture.lines(), (std::vector<ovk::log::Line>{{LOG_WARNING, c.warning}})) << c.what;
    }
  }
}

// Every regular scale from 1e-6 to 1e12, shifted to the centre or to the last
// pixel's centre of a 640x360 to 3840x2160 picture: accepted without a
// warning, each of the six values written to within 0.05% of its row's
// scale (four significant digits of the larger of the row's scale and the
// value itself).
TEST(TransformationMatrix, RegularScalesAndShiftsAreWrittenToFourSignificantDigits) {
  // Four pictures, two shifts, thirteen scales and two orientations make 208 matrices.
  const std::pair<double, double> pictures[] = {{640, 360}, {1280, 720}, {1920, 1080}, {3840, 2160}};
  // Values such as 7, 3e-5 and 3e7 have inverses that don't end, so rounding is put to the test
  // and not just the position of the decimal point.
  const double scales[] = {1e-6, 3e-5, 1e-3, 0.5, 1, 2, 7, 1e3, 1e6, 3e7, 1e9, 4e10, 1e12};
  for (const auto& [width, height] : pictures) {
    for (const bool lastPixel : {false, true}) {
      // For a width of 640 this is 639.5 or 320.
      const double x = lastPixel ? width - 0.5 : width / 2;
      const double y = lastPixel ? height - 0.5 : height / 2;
      for (const double s : scales) {
        for (const bool flipped : {false, true}) {
          // A mirrored picture shifted back: x' = -s x + (width - 1 - x).
          const double sx = flipped ? -s : s;
          // For a width of 640 the centre gives 640 - 1 - 320 = 319 and the last pixel -0.5, so a
          // small negative shift is covered too.
          const double tx = flipped ? width - 1 - x : x;
          // Only x is mirrored; the y axis keeps its positive scale.
          const double m[9] = {sx, 0, tx, 0, s, y, 0, 0, 1};
          const std::string what = std::to_string(static_cast<int>(width)) + "x" +
                                   std::to_string(static_cast<int>(height)) + (lastPixel ? " last pixel" : " centre") +
                                   (flipped ? ", mirrored" : "") + ", scale " + std::to_string(s);
          ovk::log::CaptureForTest capture;
          const std::string text = scw::TransformationMatrix::createSVGTransform(m, 9);
          EXPECT_TRUE(scw::TransformationMatrix::isInvertible(m, 9)) << what;
          EXPECT_TRUE(capture.lines().empty()) << what;
          const std::string head = "<g transform=\"matrix(1 0 0 -1 0 0) matrix(";
          // rfind from position 0 tests for a prefix. It has to be an ASSERT: the next line cuts
          // the text at the prefix's length, and the numbers would otherwise be read from the
          // wrong place.
          ASSERT_EQ(text.rfind(head, 0), 0u) << what << ": " << text;
          std::istringstream values(text.substr(head.size()));
          double a, b, c, d, e, f;
          // Extraction skips the blanks between the values, and a missing or unreadable number
          // ends the test before unset variables are compared.
          ASSERT_TRUE(values >> a >> b >> c >> d >> e >> f) << what << ": " << text;
          // The exact inverse: x = (x' - tx) / sx, y = (y' - y) / s.
          const double exact[6] = {1 / sx, 0, 0, 1 / s, -tx / sx, -y / s};
          const double got[6] = {a, b, c, d, e, f};
          for (int i = 0; i < 6; ++i) {
            // The row's scale is the lower bound because some exact values are 0 and would
            // otherwise allow no error at all. For s = 1e12 the limit is 5e-4 * 1e-12 = 5e-16,
            // just half a unit of the fifteenth decimal. s is positive even when mirrored, so no
            // sign has to be removed from 1 / s.
            const double scale = std::max(std::fabs(exact[i]), 1 / s);
            EXPECT_LE(std::fabs(got[i] - exact[i]), 5e-4 * scale) << what << ", value " << i << ": " << text;
          }
        }
      }
    }
  }
}

}  // namespace
