/*
 * Builds a fixed overlay scene from literal coordinates, and offers two helpers for programs that
 * show it. sampleScene() passes each shape through its overlay style and collects the renderables
 * in one list, which the caller owns. One time value goes into the shapes that take a time.
 * iconsUnder() prepares icons that can be handed to sampleScene() when the mask files lie in
 * another directory.
 */
#include "overlay/testing/scene/SampleScene.h"

#include <cstdio>

namespace overlay::testing {
namespace {

using Polygon = ovk::Geometry::Polygon;
using Points = std::vector<ovk::Geometry::PointType<float>>;
using scw::MetadataAlarmState;

}  // namespace

std::vector<std::unique_ptr<scw::StreamDrawer::Renderable>> sampleScene(const scw::Icons& icons,
                                                                       const scw::TextRendererPtr& font,
                                                                       std::int64_t time) {
  const ovk::Color red(255, 0, 0, 255);
  const ovk::Color blue(0, 0, 255, 255);
  const ovk::Color grey(102, 102, 102, 255);
  const MetadataAlarmState alarming = MetadataAlarmState::Alarming;
  std::vector<std::unique_ptr<scw::StreamDrawer::Renderable>> scene;

  scene.push_back(scw::StreamDrawerAdapterStylePolygon("includeArea", red, 3.0, alarming)
                      .createRenderableObject(Polygon(-0.9f, 0.9f, -0.9f, 0.9f), {0, 0}, time, alarming, {}, {}, {},
                                              font));
  scene.push_back(scw::StreamDrawerAdapterStylePolyline("fence", red, 3.0, alarming)
                      .createRenderableObject(Polygon(Points{{-0.8f, -0.6f}, {-0.2f, -0.8f}, {0.4f, -0.6f}}), {0, 0},
                                              time, alarming, {}, {}, {}, font));
  // Coordinates run from -1 to 1 with y upwards, and the polygon takes both x values, then both y
  // values. On 1920 x 1080, x -0.5 becomes 0.25 * 1920 = 480 and y 0.5 becomes 0.25 * 1080 = 270.
  scene.push_back(scw::StreamDrawerAdapterStyleBox("human", red, 3.0, icons.human, true, alarming)
                      .createRenderableObject(Polygon(-0.5f, 0.0f, 0.0f, 0.5f), {0, 0}, time, alarming, 0.5f, 4.2,
                                              12.5, font));
  scene.push_back(
      scw::StreamDrawerAdapterStyleBox("car", ovk::Color::Yellow, 3.0, icons.car, true, MetadataAlarmState::InProgress)
          .createRenderableObject(Polygon(0.1f, 0.5f, 0.0f, 0.4f), {0, 0}, time, MetadataAlarmState::InProgress, 0.0f,
                                  {}, 30.0, font));
  scene.push_back(scw::StreamDrawerAdapterStyleBox("vehicle", blue, 3.0, nullptr, true, MetadataAlarmState::Flagged)
                      .createRenderableObject(Polygon(-0.8f, -0.6f, -0.4f, -0.1f), {0, 0}, time,
                                              MetadataAlarmState::Flagged, {}, {}, {}, font));
  // The points carry the same time as the trail itself, so none of them is older than the moment
  // drawn.
  scene.push_back(std::make_unique<scw::RenderableTrail>(
      scw::StreamDrawerTrail{{{{-0.9f, -0.3f}, time, 0}, {{-0.7f, -0.1f}, time, 0}, {{-0.5f, 0.1f}, time, 0}}, red},
      time));
  scene.push_back(scw::StreamDrawerAdapterStyleCountingLine("countingLine", grey, 3.0, alarming)
                      .createRenderableCountingLine({-0.6f, 0.7f, 0.6f, 0.7f}, scw::FenceAlarmDirection::LeftToRight));
  const scw::StreamDrawerAdapterStyleCountTable table("countTable", ovk::Color(102, 102, 102, 190), alarming, icons);
  // The segment repeats the counting line's end points from above; move both together.
  scene.push_back(table.createRenderableCountTable(
      scw::CrosslineCountingScenarioRenderData{1,
                                               {ovk::Geometry::Polyline({-0.6f, 0.7f}, {0.6f, 0.7f})},
                                               {{"human", 12}, {"car", 4}, {"truck", 1}},
                                               scw::FenceAlarmDirection::LeftToRight},
      font));
  scene.push_back(table.createRenderableCountTable(
      scw::OccupancyInAreaScenarioRenderData{
          2, Polygon(Points{{0.3f, -0.3f}, {0.8f, -0.3f}, {0.8f, 0.3f}}), {{"human", 3}, {"car", 1}}, false},
      font));
  return scene;
}

scw::Icons iconsUnder(const scw::Icons& icons, const std::string& packageDir) {
  const auto moved = [&packageDir](const std::shared_ptr<scw::StreamDrawerIcon>& icon) {
    // Builds a new icon instead of changing the shared one, so the caller's icons keep their
    // paths.
    auto copy = std::make_shared<scw::StreamDrawerIcon>(icon->getScale(), icon->getColor(), icon->getLineThickness());
    for (const auto& source : icon->getSourcesForTest()) {
      // Keeps the path from "/resources/" on: with "package",
      // "/usr/local/packages/scenewatch/resources/icon_masks/a.png" becomes
      // "package/resources/icon_masks/a.png". A path without that part makes substr throw
      // std::out_of_range.
      copy->addIconMaskSource(packageDir + source.path.substr(source.path.find("/resources/")), source.width,
                              source.height);
    }
    return copy;
  };
  // Filled by position, so the order must follow the members of scw::Icons.
  return scw::Icons{moved(icons.human),      moved(icons.vehicle),        moved(icons.motorcycleBicycle),
                    moved(icons.bus),        moved(icons.car),            moved(icons.truck),
                    moved(icons.missingHardHat), moved(icons.arrowRight), moved(icons.arrowUp),
                    moved(icons.arrowLeft),  moved(icons.arrowDown)};
}

bool parseStreamSize(const char* text, int& width, int& height) {
  // The extra %c catches trailing text: "2048x2048" converts two items, "2048x2048a" three and
  // "2048" one. width and height may be overwritten even when the result is false.
  char end = 0;
  return std::sscanf(text, "%dx%d%c", &width, &height, &end) == 2 && width > 0 && height > 0;
}

}  // namespace overlay::testing
