// scenewatch loads its stream-drawer plug-in from the simulated device and,
// playing the bundled scene, draws its scenarios' overlay through it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/Picture.h"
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

const e2e::Rgba lineGrey = {102, 102, 102, 255};
const e2e::Rgba red = {255, 0, 0, 255};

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
    const e2e::Picture shown(picture);
    return shown.width() == 1920 && shown.hasNear(0.0f, 0.5f, 3, lineGrey) && shown.hasNear(0.0f, -0.95f, 3, red);
  };
  const e2e::Run run = device.runScenewatchUntil(
      drawn, {{"LD_LIBRARY_PATH", SW_PLATFORM_LIBRARY_DIR}, {"SCW_OVERLAY_PNG_PERIOD_MS", "50"}});
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  const e2e::Picture shown(picture);
  ASSERT_EQ(shown.width(), 1920) << "no picture at " << picture;
  EXPECT_TRUE(shown.hasNear(0.0f, 0.5f, 3, lineGrey)) << "counting line";
  EXPECT_TRUE(shown.hasNear(0.0f, -0.95f, 3, red)) << "include area";
  // Only the count table is translucent grey.
  EXPECT_TRUE(shown.hasAnywhere({102, 102, 102, 190}, 2)) << "count table";
}

}  // namespace
