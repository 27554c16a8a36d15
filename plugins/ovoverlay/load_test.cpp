// The overlay plug-in loaded through the facade's start-up path into this
// program, which exports what scenewatch exports; it registers, draws through
// the overlay library stand-in and unregisters when unloaded.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "overlay/StreamDrawer.h"
#include "overlay/testing/scene/SampleScene.h"
#include "ovk/Color.h"
#include "ovk/String.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "platform/ovoverlay/ovoverlay_control.h"
#include "platform/ovparameter/ovparameter.h"

namespace {

// Only a guard against a hang: a redraw under a sanitizer on a loaded machine
// can take seconds.
constexpr auto kHangGuard = std::chrono::seconds(60);

namespace fs = std::filesystem;
using scw::StreamDrawer::Canvas;
using scw::StreamDrawer::Renderable;

const std::string overlayPath = "/usr/local/packages/scenewatch/lib/libscw_stream_drawer_ovoverlay.so";

// The plug-in binds to these of this program; keep them linked.
__attribute__((used)) const void* const exported[] = {
    reinterpret_cast<const void*>(&ovk::String::split),
    reinterpret_cast<const void*>(&ov_parameter_new),
    reinterpret_cast<const void*>(&ov_parameter_get),
    reinterpret_cast<const void*>(&ov_parameter_free),
};

struct Box : Renderable {
  explicit Box(int& destroyed) : destroyed_(destroyed) {}
  ~Box() override { ++destroyed_; }
  void render(Canvas& canvas, int, bool, float) override {
    canvas.setColor(ovk::Color(0, 0, 255, 200));
    canvas.drawRect(100, 100, 50, 40);
  }
  int& destroyed_;
};

TEST(OvoverlayPlugin, RegistersDrawsAndUnregisters) {
  ovk::testing::TempDeviceRoot root;
  ovk::log::CaptureForTest log;
  ovoverlay::control::reset();
  fs::create_directories(root.at(overlayPath).parent_path());
  fs::copy_file(SW_OVOVERLAY_PLUGIN, root.at(overlayPath));

  scw::initializeStreamDrawer();
  ASSERT_NE(scw::getStreamDrawerImpl(), nullptr);
  EXPECT_TRUE(log.contains(LOG_INFO, "Initialized ovoverlay stream drawer\n"));
  EXPECT_TRUE(scw::StreamDrawer::canDrawInSpecifiedResolutions());

  // Only one drawer per process: a second construction in the loaded plug-in
  // throws and leaves the first registered.
  void* handle = dlopen(root.at(overlayPath).c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  auto construct = reinterpret_cast<void (*)(void*)>(dlsym(handle, "_ZN3scw21StreamDrawerOvoverlayC1Ev"));
  dlclose(handle);
  ASSERT_NE(construct, nullptr);
  alignas(64) unsigned char storage[2048];
  try {
    construct(storage);
    ADD_FAILURE() << "a second instance was made";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Only one instance is allowed of StreamDrawerOvoverlay");
  }

  ASSERT_TRUE(ovoverlay::control::waitForInit(kHangGuard));
  ASSERT_TRUE(scw::StreamDrawer::setup({{1, 16.0f / 9.0f}}, {{1, {{1920, 1080}}}}));
  int destroyed = 0;
  std::vector<std::unique_ptr<Renderable>> renderables;
  renderables.push_back(std::make_unique<Box>(destroyed));
  scw::StreamDrawer::render(renderables, 1);
  bool drawn = false;
  for (int attempt = 0; attempt < 20 && !drawn; ++attempt) {
    const int seen = ovoverlay::control::redraws();
    const auto picture = ovoverlay::control::lastPicture(1, 1920, 1080);
    drawn = !picture.indices.empty() && picture.at(120, 100) != 0;
    if (!drawn && !ovoverlay::control::waitForRedraws(seen + 1, kHangGuard)) break;
  }
  ASSERT_TRUE(drawn);
  const auto picture = ovoverlay::control::lastPicture(1, 1920, 1080);
  EXPECT_EQ(ovoverlay::control::palette().at(static_cast<size_t>(picture.at(100, 120))), 0x0000ffc8u);
  EXPECT_EQ(picture.at(120, 120), 0);
  // Channel 1's redraws land in the picture files.
  ASSERT_TRUE(ovoverlay::control::waitForPictures(kHangGuard));
  EXPECT_TRUE(fs::exists(root.at("/sim/ovoverlay/camera1_1920x1080.png")));

  scw::StreamDrawer::deinitialize();
  EXPECT_EQ(scw::getStreamDrawerImpl(), nullptr);
  EXPECT_TRUE(log.contains(LOG_INFO, "Deinitialized ovoverlay stream drawer\n"));
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(ovoverlay::control::liveOverlays(), 0);
}

// The sample scene through the loaded plug-in: the stand-in's picture holds
// the areas, lines and boxes where the renderables put them, each index
// standing for its colour through the palette the plug-in set.
TEST(OvoverlayPlugin, DrawsTheSampleSceneIntoTheOverlay) {
  ovk::testing::TempDeviceRoot root;
  ovoverlay::control::reset();
  fs::create_directories(root.at(overlayPath).parent_path());
  fs::copy_file(SW_OVOVERLAY_PLUGIN, root.at(overlayPath));
  scw::initializeStreamDrawer();
  ASSERT_TRUE(ovoverlay::control::waitForInit(kHangGuard));
  ASSERT_TRUE(scw::StreamDrawer::setup({{1, 16.0f / 9.0f}}, {{1, {{1920, 1080}}}}));
  // The packaged resources, where the device keeps them.
  const std::string package = "/usr/local/packages/scenewatch";
  fs::copy(SW_SOURCE_DIR "/package/resources", root.at(package + "/resources"), fs::copy_options::recursive);
  const auto font = std::make_shared<const scw::StreamDrawerTextRenderer>(
      (package + "/resources/icon_masks/font_9x12_16x16.png").c_str(), 9, 12, 16, 16);
  auto scene = overlay::testing::sampleScene(scw::DefaultStreamDrawerStylingFactory::createIcons(), font, 0);
  scw::StreamDrawer::render(scene, 1);

  struct Check {
    const char* what;
    int x, y;
    std::uint32_t color;  // 0xRRGGBBAA; 0 also for an index never set
  };
  const Check checks[] = {
      {"the human box's left edge", 480, 400, 0xff0000ffu},
      {"the human box's bottom edge", 700, 540, 0xff0000ffu},
      {"its yellow progress half", 840, 550, 0xffff00ffu},
      {"the include area", 96, 700, 0xff0000ffu},
      {"inside the box, nothing", 720, 400, 0u},
      {"inside the area, nothing", 1200, 800, 0u},
  };
  bool drawn = false;
  for (int attempt = 0; attempt < 20 && !drawn; ++attempt) {
    const int seen = ovoverlay::control::redraws();
    const auto picture = ovoverlay::control::lastPicture(1, 1920, 1080);
    drawn = !picture.indices.empty() && picture.at(480, 400) != 0;
    if (!drawn && !ovoverlay::control::waitForRedraws(seen + 1, kHangGuard)) break;
  }
  ASSERT_TRUE(drawn);
  const auto picture = ovoverlay::control::lastPicture(1, 1920, 1080);
  const auto palette = ovoverlay::control::palette();
  for (const Check& check : checks) {
    EXPECT_EQ(palette.at(static_cast<size_t>(picture.at(check.x, check.y))), check.color) << check.what;
  }
  scw::StreamDrawer::deinitialize();
}

}  // namespace
