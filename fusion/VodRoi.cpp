/*
 * Gathers the polygons and lines of the scenarios that name a device, reduces each group to an
 * optional bounding box and joins the two. Both groups collect raw minima and maxima in an Extent,
 * and clamping comes only after the margins are added. An empty optional means the group gave no
 * point. In these boxes y points up, so top is the larger value.
 */
#include "fusion/VodRoi.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace scw {

namespace {

using ovk::Geometry::Box;

// Margins are in image coordinates, which span 2 from -1 to 1, so 0.1 is a twentieth of the width.
constexpr float kAreaMargin = 0.1f;
// Reach to each side of a line: the full band is 1.2 across before clamping.
constexpr float kLineBand = 0.6f;
constexpr float kLineExtension = kLineBand * 0.5f;

bool usesDevice(const Config::Scenario& scenario, const Config::Device& device) {
  return std::find(scenario.devices.begin(), scenario.devices.end(), device.getId()) != scenario.devices.end();
}

std::vector<float> toFloats(const Config::VertexList& vertices) {
  return std::vector<float>(vertices.begin(), vertices.end());
}

// The vertex list is flat, x and y alternating, so the point count is half its size; an odd last
// value is not counted.
ovk::Geometry::Polygon toPolygon(const Config::VertexList& vertices) {
  const std::vector<float> xy = toFloats(vertices);
  return ovk::Geometry::Polygon(xy.data(), static_cast<int>(xy.size() / 2));
}

ovk::Geometry::Polyline toPolyline(const Config::VertexList& vertices) {
  const std::vector<float> xy = toFloats(vertices);
  return ovk::Geometry::Polyline(xy.data(), static_cast<int>(xy.size() / 2));
}

float clamp(float value) { return std::min(1.0f, std::max(-1.0f, value)); }

Box clamped(const Box& box) { return Box{clamp(box.left), clamp(box.top), clamp(box.right), clamp(box.bottom)}; }

// Smallest and largest collected values.
struct Extent {
  bool empty = true;
  // The start values are inverted so that the first value added replaces both ends; check empty
  // before reading them.
  float minX = std::numeric_limits<float>::max();
  float maxX = std::numeric_limits<float>::lowest();
  float minY = std::numeric_limits<float>::max();
  float maxY = std::numeric_limits<float>::lowest();

  void addX(float x) {
    minX = std::min(minX, x);
    maxX = std::max(maxX, x);
    empty = false;
  }
  void addY(float y) {
    minY = std::min(minY, y);
    maxY = std::max(maxY, y);
    empty = false;
  }
  void add(float x, float y) {
    addX(x);
    addY(y);
  }
};

// With aspect ratio 1.5, an area over x -0.2 to 0.4 and y 0 to 0.5 gives left -0.3, right 0.5, top
// 0.65 and bottom -0.15.
std::optional<Box> areasBox(const std::vector<ovk::Geometry::Polygon>& areas, float aspectRatio) {
  Extent extent;
  for (const auto& area : areas) {
    for (int i = 0; i < area.getSize(); ++i) extent.add(area[i].x, area[i].y);
  }
  if (extent.empty) return std::nullopt;
  return clamped(Box{extent.minX - kAreaMargin, extent.maxY + kAreaMargin * aspectRatio,
                     extent.maxX + kAreaMargin, extent.minY - kAreaMargin * aspectRatio});
}

void addSegment(Extent& extent, const ovk::Geometry::PointType<float>& p0, const ovk::Geometry::PointType<float>& p1,
                float aspectRatio) {
  const float dx = p1.x - p0.x;
  const float dy = p1.y - p0.y;
  // Squaring in double keeps a very short segment from underflowing to length 0, which must mean
  // equal points because the length divides below.
  const float length = static_cast<float>(std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy));
  if (length == 0.0f) {
    // No direction to widen along: the point alone.
    extent.add(p0.x, p0.y);
    return;
  }
  const float nx = (-dy / length) * kLineBand;
  const float ny = (dx / length) * kLineBand * aspectRatio;
  const float ex = (dx / length) * kLineExtension;
  const float ey = (dy / length) * kLineExtension * aspectRatio;
  for (float x : {p0.x + nx, p1.x + nx, p0.x - nx, p1.x - nx, p0.x - ex, p1.x + ex}) extent.addX(x);
  for (float y : {p0.y + ny, p1.y + ny, p0.y - ny, p1.y - ny, p0.y - ey, p1.y + ey}) extent.addY(y);
}

std::optional<Box> linesBox(const std::vector<ovk::Geometry::Polyline>& lines, float aspectRatio) {
  Extent extent;
  for (const auto& line : lines) {
    // A line with fewer than two points has no segment and adds nothing.
    for (int i = 0; i + 1 < line.getSize(); ++i) addSegment(extent, line[i], line[i + 1], aspectRatio);
  }
  if (extent.empty) return std::nullopt;
  return clamped(Box{extent.minX, extent.maxY, extent.maxX, extent.minY});
}

}  // namespace

std::vector<ovk::Geometry::Polygon> gatherIncludeAreas(const Config::Scenarios& scenarios, const Config::Device& device) {
  std::vector<ovk::Geometry::Polygon> areas;
  for (const auto& scenario : scenarios.motionScenarios) {
    if (usesDevice(scenario, device)) areas.push_back(toPolygon(scenario.includeArea.vertices));
  }
  for (const auto& scenario : scenarios.occupancyInAreaScenarios) {
    if (usesDevice(scenario, device)) areas.push_back(toPolygon(scenario.includeArea.vertices));
  }
  return areas;
}

std::vector<ovk::Geometry::Polyline> gatherLines(const Config::Scenarios& scenarios, const Config::Device& device) {
  std::vector<ovk::Geometry::Polyline> lines;
  for (const auto& scenario : scenarios.fenceScenarios) {
    if (usesDevice(scenario, device)) lines.push_back(toPolyline(scenario.fence.vertices));
  }
  for (const auto& scenario : scenarios.crosslineCountingScenarios) {
    if (usesDevice(scenario, device)) lines.push_back(toPolyline(scenario.countingLine.vertices));
  }
  return lines;
}

std::optional<Box> getVodRoi(const Configuration& configuration, ParamSnapshot<VideoCapabilities> snapshot,
                             Config::Device device) {
  if (device.getType() != "camera") return std::nullopt;
  const Config::Scenarios& scenarios = configuration.getScenarios();
  const auto areas = gatherIncludeAreas(scenarios, device);
  const auto lines = gatherLines(scenarios, device);
  // Read before the boxes are known, so even a camera without scenarios needs an aspect ratio.
  const float aspectRatio = snapshot.get<VideoCapabilities>().sources[device.getId()].sensorAspectRatio.get();

  const std::optional<Box> byAreas = areasBox(areas, aspectRatio);
  const std::optional<Box> byLines = linesBox(lines, aspectRatio);
  if (byAreas && byLines) {
    // Both boxes are already clamped, so their union stays in range.
    return Box{std::min(byAreas->left, byLines->left), std::max(byAreas->top, byLines->top),
               std::max(byAreas->right, byLines->right), std::min(byAreas->bottom, byLines->bottom)};
  }
  if (byAreas) return byAreas;
  if (byLines) return byLines;
  // Also reached when scenarios use the camera but their shapes hold no points or segments.
  return Box{-1.0f, 1.0f, 1.0f, -1.0f};
}

}  // namespace scw
