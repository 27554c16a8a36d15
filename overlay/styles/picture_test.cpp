// Every kind of renderable drawn for real with the packaged icons and font,
// on a 1920 x 1080 cairo canvas. The picture stays beside the test program
// for people to look at; the test checks colours at the projected pixels.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "overlay/testing/CairoCanvas.h"
#include "overlay/testing/scene/SampleScene.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/testing/TestSupport.h"
#include "platform/regionalsettings/PrivateBus.h"

namespace {

using overlay::testing::Rgba;

// The font path below is built on this source-tree directory, and iconsUnder gets it to place the
// icons there, so the test needs no installed package.
const std::string resources = SW_SOURCE_DIR "/package";

// Alpha is compared like the colours, so an undrawn pixel cannot pass for a drawn one of the same
// colour. Each channel may be off by 2: 188 matches 190, 187 does not.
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
  // The manual clock has to exist before now is read, so that the scene's time and the drawing
  // refer to the same clock.
  ovk::clock::ManualClockForTest clock;
  const auto now =
      std::chrono::duration_cast<std::chrono::microseconds>(ovk::clock::steadyNow().time_since_epoch()).count();

  const scw::Icons icons =
      overlay::testing::iconsUnder(scw::DefaultStreamDrawerStylingFactory::createIcons(), resources);
  const auto font = std::make_shared<const scw::StreamDrawerTextRenderer>(
      resources + "/resources/icon_masks/font_9x12_16x16.png", 9, 12, 16, 16);
  const auto renderables = overlay::testing::sampleScene(icons, font, now);

  overlay::testing::CairoCanvas canvas(1920, 1080);
  for (const auto& renderable : renderables) {
    // An ASSERT, since the next line dereferences the pointer.
    ASSERT_NE(renderable, nullptr);
    renderable->render(canvas, 0, false, 1.0f);
    // All renderables share one canvas, and its translation and line style outlast a render call.
    // Without these two resets a dashed box would leave the counting line dashed, which the last
    // check below would notice.
    canvas.resetTranslation();
    canvas.setLineStyle(scw::StreamDrawer::Canvas::LineStyle::Solid);
  }
  // Written before the pixel checks and only EXPECTed, so a failing colour still leaves a picture
  // to look at.
  EXPECT_TRUE(canvas.writePng(SW_PICTURE_PATH));

  struct Check {
    const char* what;
    int x, y;
    Rgba colour;
  };
  // Pixels follow from normalised points as x = (nx + 1) * 960 and y = (1 - ny) * 540, so the box
  // edge at pixel 480 lies at nx = -0.5. The inside of the area must stay fully transparent,
  // because only its outline is drawn.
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
