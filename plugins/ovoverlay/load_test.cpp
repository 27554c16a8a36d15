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
#include "ovk/Color.h"
#include "ovk/String.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "platform/ovoverlay/ovoverlay_control.h"
#include "platform/ovparameter/ovparameter.h"

namespace {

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

  ASSERT_TRUE(ovoverlay::control::waitForInit(std::chrono::seconds(5)));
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
    if (!drawn && !ovoverlay::control::waitForRedraws(seen + 1, std::chrono::seconds(5))) break;
  }
  ASSERT_TRUE(drawn);
  const auto picture = ovoverlay::control::lastPicture(1, 1920, 1080);
  EXPECT_EQ(ovoverlay::control::palette().at(static_cast<size_t>(picture.at(100, 120))), 0x0000ffc8u);
  EXPECT_EQ(picture.at(120, 120), 0);
  // Channel 1's redraws land in the picture files.
  EXPECT_TRUE(fs::exists(root.at("/sim/ovoverlay/camera1_1920x1080.png")));

  scw::StreamDrawer::deinitialize();
  EXPECT_EQ(scw::getStreamDrawerImpl(), nullptr);
  EXPECT_TRUE(log.contains(LOG_INFO, "Deinitialized ovoverlay stream drawer\n"));
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(ovoverlay::control::liveOverlays(), 0);
}

}  // namespace
