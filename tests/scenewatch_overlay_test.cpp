// scenewatch loads its stream-drawer plug-in from the simulated device and,
// playing the bundled scene, draws its scenarios' overlay through it.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/SimulatedDevice.h"

namespace {

namespace fs = std::filesystem;

const std::string overlayPlugin = "/usr/local/packages/scenewatch/lib/libscw_stream_drawer_ovoverlay.so";
const std::string boxPlugin = "/usr/local/packages/scenewatch/lib/libscw_stream_drawer_bbox.so";
const std::string dummyWarning = "WARNING: Could not initialize stream drawer, defaulting to dummy\n";

TEST(ScenewatchOverlay, LoadsThePlugInFromTheDeviceOrRunsOnTheDummy) {
  for (const bool installed : {true, false}) {
    e2e::SimulatedDevice device("plain");
    if (installed) fs::copy_file(SW_PNG_PLUGIN, device.at(overlayPlugin));
    // Immediate binding: a host function the plug-in needs and scenewatch
    // does not export would fail the load here.
    const e2e::Run run = device.runScenewatch();
    ASSERT_TRUE(run.becameReady) << installed << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    const bool loaded = run.err.find("INFO: Loaded " + overlayPlugin + "\n") != std::string::npos;
    const bool warned = run.err.find(dummyWarning) != std::string::npos;
    EXPECT_EQ(loaded, installed) << run.err;
    EXPECT_EQ(warned, !installed) << run.err;
    const auto params = device.readFile("/usr/local/packages/scenewatch/localdata/params.json");
    ASSERT_TRUE(params.has_value());
    const std::string answer = installed ? "true" : "false";
    EXPECT_NE(params->find("\"canDrawInSpecifiedResolutions\": " + answer), std::string::npos) << *params;
  }
}

TEST(ScenewatchOverlay, TheOverlayPlugInRegistersAndUnregistersAtTheEnd) {
  e2e::SimulatedDevice device("plain");
  fs::copy_file(SW_OVOVERLAY_PLUGIN, device.at(overlayPlugin));
  fs::copy_file(SW_BBOX_PLUGIN, device.at(boxPlugin));
  const e2e::Run run = device.runScenewatch();
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("INFO: Initialized ovoverlay stream drawer\n"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("bbox"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("INFO: Deinitialized ovoverlay stream drawer\n"), std::string::npos) << run.err;
}

TEST(ScenewatchOverlay, TheBoxPlugInRegistersWhenNoOverlayPlugInIsInstalled) {
  e2e::SimulatedDevice device("plain");
  fs::copy_file(SW_BBOX_PLUGIN, device.at(boxPlugin));
  const e2e::Run run = device.runScenewatch();
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("INFO: Loaded " + boxPlugin + "\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("INFO: Initialized bbox stream drawer\n"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(dummyWarning), std::string::npos) << run.err;
  const auto params = device.readFile("/usr/local/packages/scenewatch/localdata/params.json");
  ASSERT_TRUE(params.has_value());
  EXPECT_NE(params->find("\"canDrawInSpecifiedResolutions\": false"), std::string::npos) << *params;
}

// An RGBA picture read from a PNG file; empty when it cannot be read.
struct Picture {
  explicit Picture(const std::string& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return;
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> buffer(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, buffer.data(), 0, nullptr)) return;
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    pixels = std::move(buffer);
  }
  // Some pixel within the radius of the normalised point (y upwards) has the
  // colour.
  bool hasNear(float x, float y, int radius, std::uint8_t r, std::uint8_t g, std::uint8_t b) const {
    const int cx = static_cast<int>((x + 1.0f) / 2.0f * static_cast<float>(width));
    const int cy = static_cast<int>((1.0f - y) / 2.0f * static_cast<float>(height));
    for (int py = cy - radius; py <= cy + radius; ++py) {
      for (int px = cx - radius; px <= cx + radius; ++px) {
        if (px < 0 || py < 0 || px >= width || py >= height) continue;
        const std::uint8_t* p = &pixels[(static_cast<std::size_t>(py) * static_cast<std::size_t>(width) +
                                          static_cast<std::size_t>(px)) * 4];
        if (p[0] == r && p[1] == g && p[2] == b && p[3] == 255) return true;
      }
    }
    return false;
  }
  // Some pixel anywhere is translucent grey, as only the count table is.
  bool hasTranslucentGrey() const {
    for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
      const auto near = [](std::uint8_t value, int wanted) { return value >= wanted - 2 && value <= wanted + 2; };
      if (near(pixels[i + 3], 190) && near(pixels[i], 102) && near(pixels[i + 1], 102) && near(pixels[i + 2], 102)) {
        return true;
      }
    }
    return false;
  }
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

TEST(ScenewatchOverlay, TheBundledSceneIsDrawnOnTheOverlay) {
  e2e::SimulatedDevice device("plain");
  fs::copy_file(SW_PNG_PLUGIN, device.at(overlayPlugin));
  fs::copy_file(std::string(SW_SOURCE_DIR) + "/sim/scenes/crossing.jsonl", device.at("/sim/scene.jsonl"));
  fs::copy_file(std::string(SW_SOURCE_DIR) + "/sim/configs/overlay_demo.json",
                device.at("/usr/local/packages/scenewatch/localdata/config.json"));
  const std::string picture = device.at("/sim/overlay/camera1.png").string();
  // The grey counting line at x = 0, and the red include area's lower edge
  // (y = -0.95), drawn while the person walks through it.
  const auto drawn = [&] {
    const Picture shown(picture);
    return shown.width == 1920 && shown.hasNear(0.0f, 0.5f, 3, 102, 102, 102) &&
           shown.hasNear(0.0f, -0.95f, 3, 255, 0, 0);
  };
  const e2e::Run run = device.runScenewatchUntil(
      drawn, {{"LD_LIBRARY_PATH", SW_PLATFORM_LIBRARY_DIR}, {"SCW_OVERLAY_PNG_PERIOD_MS", "50"}});
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  const Picture shown(picture);
  ASSERT_EQ(shown.width, 1920) << "no picture at " << picture;
  EXPECT_TRUE(shown.hasNear(0.0f, 0.5f, 3, 102, 102, 102)) << "counting line";
  EXPECT_TRUE(shown.hasNear(0.0f, -0.95f, 3, 255, 0, 0)) << "include area";
  EXPECT_TRUE(shown.hasTranslucentGrey()) << "count table";
}

}  // namespace
