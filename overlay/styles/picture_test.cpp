// Every kind of renderable drawn for real with the packaged icons and font,
// on a 1920 x 1080 cairo canvas. The picture stays beside the test program
// for people to look at; the test checks colours at the projected pixels.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "overlay/styles/StreamDrawerAdapterStyles.h"
#include "overlay/testing/CairoCanvas.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/testing/TestSupport.h"
#include "platform/regionalsettings/PrivateBus.h"

namespace {

using overlay::testing::Rgba;
using scw::MetadataAlarmState;
using Polygon = ovk::Geometry::Polygon;

const std::string resources = SW_SOURCE_DIR "/package";

Polygon rectangle(float minX, float maxX, float minY, float maxY) { return Polygon(minX, maxX, minY, maxY); }

bool near(const Rgba& actual, const Rgba& expected) {
  return std::abs(actual.r - expected.r) <= 2 && std::abs(actual.g - expected.g) <= 2 &&
         std::abs(actual.b - expected.b) <= 2 && std::abs(actual.a - expected.a) <= 2;
}

std::string describe(const Rgba& c) {
  return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + "," + std::to_string(c.a);
}

TEST(OverlayPicture, DrawsEveryRenderableKind) {
  regionalsettings::PrivateBus bus;
  const auto service = bus.startRegionalSettings("metric");
  // The packaged resources are read from the source tree as the device's.
  ovk::testing::ScopedEnv root("DEVICE_ROOT", nullptr);
  ovk::clock::ManualClockForTest clock;
  const auto now =
      std::chrono::duration_cast<std::chrono::microseconds>(ovk::clock::steadyNow().time_since_epoch()).count();

  // The factory's icons, pointed at the source tree.
  scw::Icons icons = scw::DefaultStreamDrawerStylingFactory::createIcons();
  for (auto* icon : {&icons.human, &icons.vehicle, &icons.motorcycleBicycle, &icons.bus, &icons.car, &icons.truck,
                     &icons.missingHardHat, &icons.arrowRight, &icons.arrowUp, &icons.arrowLeft, &icons.arrowDown}) {
    auto moved = std::make_shared<scw::StreamDrawerIcon>((*icon)->getScale(), (*icon)->getColor(),
                                                         (*icon)->getLineThickness());
    for (const auto& source : (*icon)->getSourcesForTest()) {
      moved->addIconMaskSource(resources + source.path.substr(source.path.find("/resources/")), source.width,
                               source.height);
    }
    *icon = moved;
  }
  const auto font = std::make_shared<const scw::StreamDrawerTextRenderer>(
      resources + "/resources/icon_masks/font_9x12_16x16.png", 9, 12, 16, 16);
  const ovk::Color red(255, 0, 0, 255);
  const ovk::Color blue(0, 0, 255, 255);
  const ovk::Color grey(102, 102, 102, 255);
  const ovk::Color translucentGrey(102, 102, 102, 190);

  std::vector<std::unique_ptr<scw::StreamDrawer::Renderable>> renderables;
  renderables.push_back(
      scw::StreamDrawerAdapterStylePolygon("includeArea", red, 3.0, MetadataAlarmState::Alarming)
          .createRenderableObject(rectangle(-0.9f, 0.9f, -0.9f, 0.9f), {0, 0}, now, MetadataAlarmState::Alarming, {},
                                  {}, {}, font));
  renderables.push_back(scw::StreamDrawerAdapterStylePolyline("fence", red, 3.0, MetadataAlarmState::Alarming)
                            .createRenderableObject(Polygon(std::vector<ovk::Geometry::PointType<float>>{
                                                        {-0.8f, -0.6f}, {-0.2f, -0.8f}, {0.4f, -0.6f}}),
                                                    {0, 0}, now, MetadataAlarmState::Alarming, {}, {}, {}, font));
  const scw::StreamDrawerAdapterStyleBox human("human", red, 3.0, icons.human, true, MetadataAlarmState::Alarming);
  renderables.push_back(human.createRenderableObject(rectangle(-0.5f, 0.0f, 0.0f, 0.5f), {0, 0}, now,
                                                     MetadataAlarmState::Alarming, 0.5f, 4.2, 12.5, font));
  const scw::StreamDrawerAdapterStyleBox car("car", ovk::Color::Yellow, 3.0, icons.car, true,
                                             MetadataAlarmState::InProgress);
  renderables.push_back(car.createRenderableObject(rectangle(0.1f, 0.5f, 0.0f, 0.4f), {0, 0}, now,
                                                   MetadataAlarmState::InProgress, 0.0f, {}, 30.0, font));
  const scw::StreamDrawerAdapterStyleBox flagged("vehicle", blue, 3.0, nullptr, true, MetadataAlarmState::Flagged);
  renderables.push_back(flagged.createRenderableObject(rectangle(-0.8f, -0.6f, -0.4f, -0.1f), {0, 0}, now,
                                                       MetadataAlarmState::Flagged, {}, {}, {}, font));
  renderables.push_back(std::make_unique<scw::RenderableTrail>(
      scw::StreamDrawerTrail{{{{-0.9f, -0.3f}, now, 0}, {{-0.7f, -0.1f}, now, 0}, {{-0.5f, 0.1f}, now, 0}}, red},
      now));
  const scw::StreamDrawerAdapterStyleCountingLine countingLine("countingLine", grey, 3.0,
                                                               MetadataAlarmState::Alarming);
  renderables.push_back(
      countingLine.createRenderableCountingLine({-0.6f, 0.7f, 0.6f, 0.7f}, scw::FenceAlarmDirection::LeftToRight));
  const scw::StreamDrawerAdapterStyleCountTable table("countTable", translucentGrey, MetadataAlarmState::Alarming,
                                                      icons);
  scw::CrosslineCountingScenarioRenderData crossline{1, {ovk::Geometry::Polyline({-0.6f, 0.7f}, {0.6f, 0.7f})},
                                                     {{"human", 12}, {"car", 4}, {"truck", 1}},
                                                     scw::FenceAlarmDirection::LeftToRight};
  renderables.push_back(table.createRenderableCountTable(crossline, font));
  const scw::OccupancyInAreaScenarioRenderData occupancy{
      2, Polygon(std::vector<ovk::Geometry::PointType<float>>{{0.3f, -0.3f}, {0.8f, -0.3f}, {0.8f, 0.3f}}),
      {{"human", 3}, {"car", 1}}, false};
  renderables.push_back(table.createRenderableCountTable(occupancy, font));

  overlay::testing::CairoCanvas canvas(1920, 1080);
  for (const auto& renderable : renderables) {
    ASSERT_NE(renderable, nullptr);
    renderable->render(canvas, 0, false, 1.0f);
    canvas.resetTranslation();
    canvas.setLineStyle(scw::StreamDrawer::Canvas::LineStyle::Solid);
  }
  EXPECT_TRUE(canvas.writePng(SW_PICTURE_PATH));

  struct Check {
    const char* what;
    int x, y;
    Rgba colour;
  };
  const Check checks[] = {
      {"the human box's left edge", 480, 400, {255, 0, 0, 255}},
      {"the human box's bottom edge", 700, 540, {255, 0, 0, 255}},
      {"its red progress half", 600, 550, {255, 0, 0, 255}},
      {"its yellow progress half", 840, 550, {255, 255, 0, 255}},
      {"the car's progress, all yellow", 1100, 550, {255, 255, 0, 255}},
      {"the occupancy table", 1716, 284, {102, 102, 102, 190}},
      {"the include area", 96, 700, {255, 0, 0, 255}},
      {"inside, nothing", 1200, 800, {0, 0, 0, 0}},
      {"the counting line, solid after the dashed box", 609, 162, {102, 102, 102, 255}},
  };
  for (const auto& check : checks) {
    const Rgba found = canvas.pixel(check.x, check.y);
    EXPECT_TRUE(near(found, check.colour)) << check.what << ": " << describe(found);
  }
}

}  // namespace
