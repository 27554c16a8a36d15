// Writers of single SVG elements of a visual-confirmation frame, as text.
// Everything is drawn in the frame's space: -1 to 1 on both axes, y up.
// Texts and labels are written as given, without XML escaping (callers pass
// numbers, class names and fixed labels).
//
//   VisualConfirmationUtils::createSvgStyle("#FF0000", 0.2f, 2.5f, false) gives
//   "fill:#FF0000;fill-opacity:0.2;stroke-opacity:1;stroke:#FF0000;stroke-width:2.5px;vector-effect:non-scaling-stroke"
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "counting/scene/TrailEntry.h"
#include "overlay/svg/VisualConfirmationStyling.h"
#include "ovk/geometry/Geometry.h"

namespace scw::VisualConfirmationUtils {

using Point = ovk::Geometry::PointType<float>;

struct VisualConfirmationTrail {
  std::vector<TrailEntry> points;
  std::string colour;
};

std::string createSvgStyle(const std::string& fill, const std::string& stroke, float fillOpacity,
                           float strokeOpacity, float strokeWidth, bool dashed);
std::string createSvgStyle(const std::string& fill, const std::string& stroke, float fillOpacity, float strokeWidth,
                           bool dashed);
std::string createSvgStyle(const std::string& colour, float fillOpacity, float strokeWidth, bool dashed);

std::string convertPolygonToSvg(const ovk::Geometry::Polygon& polygon, const std::string& style,
                                const std::string& element, const std::string& className);
std::string convertBoxToSvg(const ovk::Geometry::Box& box, const std::string& style, const std::string& className);
std::string convertLineToSvg(const Point& from, const Point& to, const std::string& style);
std::string convertCircleToSvg(const Point& centre, float radius, const std::string& style);
std::string convertTextToSvg(const std::string& text, const Point& point, const std::string& style);
std::string convertProgressBarToSvg(const Point& position, const std::string& trackColour,
                                    const std::string& indicatorColour, float progress, float height, float width);
// Below the polygon's box, or above it when below would leave the frame.
std::string convertProgressToSvg(float progress, const ovk::Geometry::Polygon& polygon,
                                 const std::string& trackColour, const std::string& indicatorColour);
std::string convertProgressAndTextToSvgBottomCorner(float progress, const std::string& trackColour,
                                                    const std::string& indicatorColour, const std::string& label,
                                                    const std::string& labelStyle,
                                                    const std::string& backgroundColour);
// The icon in a white box whose bottom left corner is the polygon's top left.
std::string convertIconToSvg(const VisualConfirmationIcon& icon, const ovk::Geometry::Polygon& polygon, int rotation,
                             float aspectRatio);
// (width, height): (size * aspectRatio, size) for 90 and 270, else (size, size * aspectRatio).
std::pair<float, float> getRotatedIconSize(float size, int rotation, float aspectRatio);
// Icons and count texts, kept inside the frame; empty without rows.
std::string renderCountTable(float aspectRatio, int rotation,
                             const std::vector<std::pair<VisualConfirmationIcon, std::string>>& rows,
                             const std::string& style, const Point& anchor, bool left, bool down);
// Newest point first; empty for fewer than two points.
std::string convertTrailToSvg(const VisualConfirmationTrail& trail);
// 12.4 gives "12".
std::string toWholeNumberString(double value);

}  // namespace scw::VisualConfirmationUtils
