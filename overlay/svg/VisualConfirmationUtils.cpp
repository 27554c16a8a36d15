/*
 * Renders polygons, texts, icons, progress bars, the count table and trails as SVG text, with free
 * functions that keep no state and return strings. Coordinates run from -1 to 1 with y pointing
 * up, so texts and images, which SVG draws for y pointing down, are each mirrored back in place.
 * Style strings made by createSvgStyle are also read again through lookupAttribute, which ties
 * their format to the code that looks up strokes and widths.
 */
#include "overlay/svg/VisualConfirmationUtils.h"

#include <algorithm>
#include <iomanip>
#include <sstream>

namespace scw::VisualConfirmationUtils {

namespace {

// Progress bar beside an object: its size and its gap to the box.
constexpr float kBarWidth = 0.1220703125f;
constexpr float kBarHeight = 0.00732421875f;
constexpr float kBarGap = 0.0244140625f;

// Three decimals keep the markup short and rule out exponent notation: 0.00001 is written as
// 0.000. The format settings move along with the returned stream.
std::ostringstream fixed3() {
  std::ostringstream out;
  out << std::fixed << std::setprecision(3);
  return out;
}

// A style without the attribute leads to an empty attribute value in the markup, not to a dropped
// element.
std::string attributeOrEmpty(const SVG_Styling& styling, const std::string& name) {
  return styling.lookupAttribute(name).value_or("");
}

// The inner svg has its origin at the frame corner (-1,-1), and the translate moves it back to the
// centre. A point at (0,0) inside lands on (1,1) of the inner viewport, which is (0,0) of the
// frame, so callers use plain frame coordinates.
const char* const kNestedSvgOpen = "<svg x=\"-1.0\" y=\"-1.0\" width=\"2.0\" height=\"2.0\">\n  <g transform=\"translate(1 1)\">\n";
const char* const kNestedSvgClose = "  </g>\n</svg>\n";

}  // namespace

std::string createSvgStyle(const std::string& fill, const std::string& stroke, float fillOpacity,
                           float strokeOpacity, float strokeWidth, bool dashed) {
  std::ostringstream out;
  // Stroke and stroke-width must not become the last item, since lookupAttribute finds only items
  // followed by ";". The non-scaling stroke makes the width count in screen pixels; otherwise 2px
  // would mean two units, the full width of the viewBox.
  out << "fill:" << fill << ";" << "fill-opacity:" << fillOpacity << ";stroke-opacity:" << strokeOpacity
      << ";stroke:" << stroke << ";stroke-width:" << strokeWidth << "px;" << "vector-effect:non-scaling-stroke";
  if (dashed) out << ";stroke-dasharray:5,12";
  return out.str();
}

std::string createSvgStyle(const std::string& fill, const std::string& stroke, float fillOpacity, float strokeWidth,
                           bool dashed) {
  return createSvgStyle(fill, stroke, fillOpacity, 1.0f, strokeWidth, dashed);
}

// One colour for fill and outline, with the outline fully opaque.
std::string createSvgStyle(const std::string& colour, float fillOpacity, float strokeWidth, bool dashed) {
  return createSvgStyle(colour, colour, fillOpacity, 1.0f, strokeWidth, dashed);
}

// The element has to be one that takes points, such as "polygon" or "polyline". An empty polygon
// gives an empty list, which draws nothing.
std::string convertPolygonToSvg(const ovk::Geometry::Polygon& polygon, const std::string& style,
                                const std::string& element, const std::string& className) {
  auto out = fixed3();
  out << "<" << element << " class=\"" << className << "\" points=\"";
  for (int i = 0; i < polygon.getSize(); ++i) out << polygon[i].x << "," << polygon[i].y << " ";
  out << "\"";
  if (!style.empty()) out << " style=\"" << style << "\"";
  out << " />\n";
  return out.str();
}

std::string convertBoxToSvg(const ovk::Geometry::Box& box, const std::string& style, const std::string& className) {
  auto out = fixed3();
  const float x1 = box.left, y1 = box.top, x2 = box.right, y2 = box.bottom;
  // The corners go round the box in order; listed crosswise they would draw a bow tie. The polygon
  // closes itself.
  out << "<polygon" << " points=\"" << x1 << "," << y1 << " " << x2 << "," << y1 << " " << x2 << "," << y2 << " "
      << x1 << "," << y2 << " " << "\"";
  if (!className.empty()) out << " class=\"" << className << "\"";
  if (!style.empty()) out << " style=\"" << style << "\"";
  out << " />\n";
  return out.str();
}

std::string convertLineToSvg(const Point& from, const Point& to, const std::string& style) {
  auto out = fixed3();
  out << "<line " << "x1=\"" << from.x << "\" y1=\"" << from.y << "\" " << "x2=\"" << to.x << "\" y2=\"" << to.y
      << "\" ";
  if (!style.empty()) out << " style=\"" << style << "\"";
  out << " />\n";
  return out.str();
}

std::string convertCircleToSvg(const Point& centre, float radius, const std::string& style) {
  auto out = fixed3();
  out << "<circle " << "cx=\"" << centre.x << "\" cy=\"" << centre.y << "\" " << "r=\"" << radius << "\"";
  if (!style.empty()) out << " style=\"" << style << "\"";
  out << " />\n";
  return out.str();
}

std::string convertTextToSvg(const std::string& text, const Point& point, const std::string& style) {
  auto out = fixed3();
  // The scale mirrors the text upright but also moves it to -y, and the translate by 2y brings it
  // back: for y 0.3 the baseline goes to -0.3 and then to 0.3.
  out << "<text" << " font-size=\"0.04\"" << " x=\"" << point.x << "\"" << " y=\"" << point.y << "\""
      << " transform=\"translate(0, " << 2 * point.y << ") scale(1, -1)\"" << " style=\"" << style << "\">" << text
      << "</text>\n";
  return out.str();
}

std::string convertProgressBarToSvg(const Point& position, const std::string& trackColour,
                                    const std::string& indicatorColour, float progress, float height, float width) {
  std::ostringstream out;
  auto rect = [&](float rectWidth, const std::string& fill) {
    out << "<rect width=\"" << rectWidth << "\" height=\"" << height << "\" x=\"" << position.x << "\" y=\""
        << position.y << "\" fill=\"" << fill << "\"/>";
  };
  // The track is written first so that the indicator lies over it. Both start at the same x, so
  // progress 0.25 colours the left quarter.
  rect(width, trackColour);
  rect(width * progress, indicatorColour);
  return out.str();
}

std::string convertProgressToSvg(float progress, const ovk::Geometry::Polygon& polygon,
                                 const std::string& trackColour, const std::string& indicatorColour) {
  // The bar goes under the object unless that would leave the frame. With minY -0.5 it is placed
  // at about -0.524; with minY -0.98 the test gives about -1.012, so it goes above maxY instead.
  const bool fitsBelow = polygon.getMinY() - kBarGap - kBarHeight >= -1.0f;
  const float y = fitsBelow ? polygon.getMinY() - kBarGap : polygon.getMaxY() + kBarGap + kBarHeight;
  return convertProgressBarToSvg({polygon.getMinX(), y}, trackColour, indicatorColour, progress, kBarHeight,
                                 kBarWidth);
}

std::string convertProgressAndTextToSvgBottomCorner(float progress, const std::string& trackColour,
                                                    const std::string& indicatorColour, const std::string& label,
                                                    const std::string& labelStyle,
                                                    const std::string& backgroundColour) {
  // Each character counts 0.015, half the font size, plus 0.015 of margin on either side. A label
  // of 20 characters gives width 0.33 and x of about 0.646.
  const float width = (0.06f + 0.03f * static_cast<float>(label.size())) * 0.5f;
  const float x = 1.0f - width - kBarGap;
  std::ostringstream background;
  background << "<rect width=\"" << width << "\" height=\"" << 0.09 << "\" x=\"" << x << "\" y=\"" << -0.955
             << "\" fill=\"" << backgroundColour << "\"/>";
  auto text = fixed3();
  // The translate is twice the text's y of -0.925, so the two must change together. The background
  // is put in front of this text in the result, or it would cover the label.
  text << "<text" << " font-size=\"0.03\"" << " x=\"" << (x + 0.015f) << "\"" << " y=\"" << -0.925 << "\""
       << " transform=\"translate(0, " << -1.850 << ") scale(1, -1)\"" << " style=\"" << labelStyle << "\">"
       << label << "</text>\n";
  return background.str() + text.str() +
         convertProgressBarToSvg({x, -0.985f}, trackColour, indicatorColour, progress, 0.03f, width);
}

// Makes the icon look square on a stretched frame. Size 0.1 at ratio 16/9 gives 0.1 by 0.178,
// which is 80 by 80 pixels on 1600 by 900. A quarter turn swaps the axis that needs the
// correction.
std::pair<float, float> getRotatedIconSize(float size, int rotation, float aspectRatio) {
  if (rotation == 90 || rotation == 270) return {size * aspectRatio, size};
  return {size, size * aspectRatio};
}

std::string convertIconToSvg(const VisualConfirmationIcon& icon, const ovk::Geometry::Polygon& polygon, int rotation,
                             float aspectRatio) {
  const auto [w, h] = getRotatedIconSize(icon.size, rotation, aspectRatio);
  const float iw = icon.imageScale * w;
  const float ih = icon.imageScale * h;
  // Centres the image in its box, which stands on the object's upper edge. The image is mirrored,
  // so its y is negated: with maxY 0.2, h 0.1 and imageScale 0.8 it should span 0.21 to 0.29, so
  // iy is -0.29 and ih 0.08.
  const float ix = polygon.getMinX() - (iw - w) / 2;
  const float iy = -(polygon.getMaxY() - (ih - h) / 2) - ih;
  std::ostringstream out;
  out << kNestedSvgOpen << "    <rect" << " x=\"" << polygon.getMinX() << "\"" << " y=\"" << polygon.getMaxY() << "\""
      << " width=\"" << w << "\"" << " height=\"" << h << "\"" << " stroke=\""
      << attributeOrEmpty(icon.styling, "stroke") << "\"" << " stroke-width=\""
      << attributeOrEmpty(icon.styling, "stroke-width") << "\"" << " vector-effect=\"non-scaling-stroke\""
      << " fill=\"#ffffff\"/>\n"
      << "    <image" << " preserveAspectRatio=\"none\"" << " href=\"" << icon.imageReference << "\"" << " x=\"" << ix
      << "\"" << " y=\"" << iy << "\"" << " width=\"" << iw << "\"" << " height=\"" << ih << "\""
      << " transform=\"scale(1 -1)\"" << "/>\n"
      << kNestedSvgClose;
  return out.str();
}

std::string renderCountTable(float aspectRatio, int rotation,
                             const std::vector<std::pair<VisualConfirmationIcon, std::string>>& rows,
                             const std::string& style, const Point& anchor, bool left, bool down) {
  if (rows.empty()) return "";
  // The first row sets the icon size and stroke width for the whole table, so rows with other
  // sizes are drawn to its measure.
  const VisualConfirmationIcon& first = rows.front().first;
  // The table's icons are drawn at 0.8 of an object's icon.
  const float iconSide = first.size * 0.8f * first.imageScale;
  const bool sideways = rotation == 90 || rotation == 270;
  const float rowHeight = sideways ? iconSide : iconSide * aspectRatio;
  const float iconWidth = sideways ? iconSide * aspectRatio : iconSide;
  // Height and width of a character are corrected separately, as a font size alone cannot undo the
  // stretching; textLength below enforces the width.
  const float fontSize = sideways ? 0.032f / aspectRatio : 0.032f;
  const float charWidth = sideways ? 0.032f : 0.032f / aspectRatio;

  const float height = static_cast<float>(rows.size()) * rowHeight;
  // Room for at least three characters keeps the width steady while counts stay below 1000.
  std::size_t longest = 3;
  for (const auto& row : rows) longest = std::max(longest, row.second.size());
  const float padding = 0.2f * charWidth;
  const float width = iconWidth + charWidth * static_cast<float>(longest) + 2 * padding;

  // Leaves half a row between anchor and table, then shifts the table back into the frame. Two
  // rows of 0.1 above an anchor at y 0.95 would start at 1.0 and end at 1.2, so bottom becomes
  // 0.8.
  float bottom = down ? anchor.y - (height + rowHeight / 2) : anchor.y + rowHeight / 2;
  if (bottom + height > 1.0f) {
    bottom = 1.0f - height;
  } else if (bottom < -1.0f) {
    bottom = -1.0f;
  }
  // The same for the horizontal axis, with half an icon's width as the gap.
  float leftX = left ? anchor.x - (width + iconWidth / 2) : anchor.x + iconWidth / 2;
  if (leftX + width > 1.0f) {
    leftX = 1.0f - width;
  } else if (leftX < -1.0f) {
    leftX = -1.0f;
  }
  const std::string strokeWidth = attributeOrEmpty(first.styling, "stroke-width");

  auto out = fixed3();
  out << kNestedSvgOpen;
  out << "    <rect" << " x=\"" << leftX << "\"" << " y=\"" << bottom << "\"" << " width=\"" << iconWidth << "\""
      << " height=\"" << static_cast<float>(rows.size()) * rowHeight << "\"" << " stroke=\"#ff0000\""
      << " stroke-width=\"" << strokeWidth << "\"" << " opacity=\"" << 0.8 << "\""
      << " vector-effect=\"non-scaling-stroke\"" << " fill=\"#ffffff\"/>\n";
  out << "    <rect" << " x=\"" << (iconWidth + leftX) << "\"" << " y=\"" << bottom << "\"" << " width=\""
      << (width - iconWidth) << "\"" << " height=\"" << height << "\"" << " stroke-width=\"" << strokeWidth << "\""
      << " opacity=\"" << 0.6 << "\"" << " vector-effect=\"non-scaling-stroke\"" << " fill=\"#666666\"/>\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Rows are filled from the top down, so the first row is the uppermost. Mirroring about top
    // makes the image hang below that line instead of rising above it.
    const float top = bottom + height - static_cast<float>(i) * rowHeight;
    const float middle = top - rowHeight / 2;
    const std::string& text = rows[i].second;
    out << "    <image" << " preserveAspectRatio=\"none\"" << " href=\"" << rows[i].first.imageReference << "\""
        << " x=\"" << leftX << "\"" << " y=\"" << top << "\"" << " width=\"" << iconWidth << "\"" << " height=\""
        << rowHeight << "\"" << " opacity=\"" << 0.8 << "\"" << " transform=\"translate(0, " << 2 * top
        << ") scale(1 -1)\"" << "/>\n";
    // The end anchor aligns the counts at the right edge, one padding inside the grey panel.
    out << "<text" << " font-size=\"" << fontSize << "\"" << " textLength=\""
        << static_cast<float>(text.size()) * charWidth << "\" lengthAdjust=\"spacingAndGlyphs\"" << " x=\""
        << (width + leftX - padding) << "\"" << " y=\"" << middle << "\"" << " dominant-baseline=\"central\""
        << " text-anchor=\"end\"" << " opacity=\"" << 0.8 << "\"" << " transform=\"translate(0, " << 2 * middle
        << ") scale(1 -1)\"" << " style=\"" << style << "\">" << text << "</text>\n";
  }
  out << kNestedSvgClose;
  return out.str();
}

std::string convertTrailToSvg(const VisualConfirmationTrail& trail) {
  // A single point makes no line.
  if (trail.points.size() < 2) return "";
  auto out = fixed3();
  out << "<polyline points=\"";
  for (auto it = trail.points.rbegin(); it != trail.points.rend(); ++it) out << it->point.x << "," << it->point.y << " ";
  // Fill opacity 0 matters, because SVG also fills the area enclosed by an open polyline.
  out << "\"" << " style=\"" << createSvgStyle(trail.colour, trail.colour, 0.0f, 0.6f, 2.0f, false) << "\" />";
  return out.str();
}

// Rounds instead of cutting off: 12.6 gives "13".
std::string toWholeNumberString(double value) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(0) << value;
  return out.str();
}

}  // namespace scw::VisualConfirmationUtils
