// scenewatch loads its stream-drawer plug-in from the simulated device and,
// playing the bundled scene, draws its scenarios' overlay through it.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include "tests/Picture.h"
#include "tests/SimulatedDevice.h"

namespace {

namespace fs = std::filesystem;

const std::string overlayPlugin = "/usr/local/packages/scenewatch/lib/libscw_stream_drawer_ovoverlay.so";
const std::string boxPlugin = "/usr/local/packages/scenewatch/lib/libscw_stream_drawer_bbox.so";
const std::string dummyWarning = "WARNING: Could not initialize stream drawer, defaulting to dummy\n";

class ScenewatchOverlay : public ::testing::Test {};

TEST_F(ScenewatchOverlay, LoadsThePlugInFromTheDeviceOrRunsOnTheDummy) {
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

TEST_F(ScenewatchOverlay, TheOverlayPlugInRegistersAndUnregistersAtTheEnd) {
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

TEST_F(ScenewatchOverlay, TheBoxPlugInRegistersWhenNoOverlayPlugInIsInstalled) {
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

TEST_F(ScenewatchOverlay, TheBundledSceneIsDrawnOnTheOverlay) {
  e2e::SimulatedDevice device("plain");
  fs::copy_file(SW_PNG_PLUGIN, device.at(overlayPlugin));
  fs::copy_file(std::string(SW_SOURCE_DIR) + "/sim/scenes/crossing.jsonl", device.at("/sim/scene.jsonl"));
  fs::copy_file(std::string(SW_SOURCE_DIR) + "/sim/configs/overlay_demo.json",
                device.at("/usr/local/packages/scenewatch/localdata/config.json"));
  const std::string picture = device.at("/sim/overlay/camera1.png").string();
  // The picture is drawn anew every 50 ms and the area is red only while the
  // person is in it: what is checked is the copy that showed it.
  const std::string seen = device.at("/sim/overlay/camera1.seen.png").string();
  // The grey counting line at x = 0, and the red include area's lower edge
  // (y = -0.95), drawn while the person walks through it.
  const auto drawn = [&] {
    std::error_code error;
    fs::copy_file(picture, seen, fs::copy_options::overwrite_existing, error);
    if (error) return false;
    const e2e::Picture shown(seen);
    return shown.width() == 1920 && shown.hasNear(0.0f, 0.5f, 3, lineGrey) &&
           shown.hasNear(0.0f, -0.95f, 3, red);
  };
  const e2e::Run run = device.runScenewatchUntil(
      drawn, {{"LD_LIBRARY_PATH", SW_PLATFORM_LIBRARY_DIR}, {"SCW_OVERLAY_PNG_PERIOD_MS", "50"}});
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  const e2e::Picture shown(seen);
  ASSERT_EQ(shown.width(), 1920) << "no picture at " << picture;
  EXPECT_TRUE(shown.hasNear(0.0f, 0.5f, 3, lineGrey)) << "counting line";
  EXPECT_TRUE(shown.hasNear(0.0f, -0.95f, 3, red)) << "include area";
  // Only the count table is translucent grey.
  EXPECT_TRUE(shown.hasAnywhere({102, 102, 102, 190}, 2)) << "count table";
}

// Camera 1's motion scenario on the lower half of the image, drawn on all
// resolutions of the camera.
const char* const lowerHalf = R"({"devices": [{"id": 1, "isActive": true, "rotation": 0, "type": "camera"}],
  "metadataOverlay": [{"id": 1, "drawOnAllResolutions": true, "resolutions": []}], "perspectives": [],
  "scenarios": [{"id": 1, "name": "Walkway", "type": "motion", "devices": [{"id": 1}], "filters": [], "metadataOverlay": 1,
                 "objectClassifications": [{"type": "human"}],
                 "triggers": [{"type": "includeArea",
                               "vertices": [[-0.95, -0.95], [-0.95, 0.0], [0.95, 0.0], [0.95, -0.95]]}]}]})";

// Camera 1 plays the bundled scene with the motion scenario on the lower
// half (drawn on the listed streams, or on all), drawn by the plug-in file
// installed where scenewatch loads it.
void playLowerHalf(const e2e::SimulatedDevice& device, const std::string& plugin, const std::string& installedAs,
                   const std::string& resolutions = "") {
  fs::copy_file(plugin, device.at(installedAs));
  fs::copy_file(std::string(SW_SOURCE_DIR) + "/sim/scenes/crossing.jsonl", device.at("/sim/scene.jsonl"));
  std::string config = lowerHalf;
  if (!resolutions.empty()) {
    const std::string all = R"("drawOnAllResolutions": true, "resolutions": [])";
    config.replace(config.find(all), all.size(), R"("drawOnAllResolutions": false, "resolutions": )" + resolutions);
  }
  device.writeFile("/usr/local/packages/scenewatch/localdata/config.json", config);
}

// The include area's outline: its lower edge, both sides and its upper edge.
bool areaDrawn(const e2e::Picture& shown) {
  return shown.hasNear(0.0f, -0.95f, 3, red) && shown.hasNear(-0.95f, -0.5f, 3, red) &&
         shown.hasNear(0.95f, -0.5f, 3, red) && shown.hasNear(0.5f, 0.0f, 3, red);
}

// The box of the person who walks through the bundled scene on camera 1,
// 0.12 wide from y = -0.05 down to y = -0.55 (sim/scenes/make_crossing.py):
// its lower edge a run of the colour as wide as the box (plus the line),
// its upper edge above the run's middle and its sides at the run's ends.
bool personBoxDrawn(const e2e::Picture& picture, const e2e::Rgba& colour, int line) {
  const int boxWidth = static_cast<int>(0.06f * static_cast<float>(picture.width()));
  const auto xOf = [&](int column) {
    return 2.0f * (static_cast<float>(column) + 0.5f) / static_cast<float>(picture.width()) - 1.0f;
  };
  const int bottom = static_cast<int>(1.55f / 2.0f * static_cast<float>(picture.height()));
  for (int row = bottom - 3; row <= bottom + 3; ++row) {
    int start = -1;
    for (int column = 0; column <= picture.width(); ++column) {
      const bool inRun = column < picture.width() && picture.pixel(column, row) == colour;
      if (inRun && start < 0) start = column;
      if (inRun || start < 0) continue;
      const int length = column - start;
      const int end = column - 1;
      start = -1;
      if (length < boxWidth - 2 || length > boxWidth + line + 2) continue;
      if (picture.hasNear((xOf(end - length + 1) + xOf(end)) / 2, -0.05f, line + 2, colour) &&
          picture.hasNear(xOf(end - length + 1), -0.3f, line + 2, colour) &&
          picture.hasNear(xOf(end), -0.3f, line + 2, colour)) {
        return true;
      }
    }
  }
  return false;
}

std::set<std::uint32_t> coloursOf(const e2e::Picture& picture) {
  std::set<std::uint32_t> colours;
  for (int row = 0; row < picture.height(); ++row) {
    for (int column = 0; column < picture.width(); ++column) {
      const e2e::Rgba p = picture.pixel(column, row);
      colours.insert(static_cast<std::uint32_t>(p.r) << 24 | static_cast<std::uint32_t>(p.g) << 16 |
                     static_cast<std::uint32_t>(p.b) << 8 | static_cast<std::uint32_t>(p.a));
    }
  }
  return colours;
}

// scenewatch draws the bundled scene through the product's overlay plug-in:
// the overlay library's picture of camera 1 shows the area's outline and
// the alarming person's box where the scene puts them, in the colours of the
// plug-in's 16-entry palette.
TEST_F(ScenewatchOverlay, TheOverlayPlugInDrawsTheBundledSceneThroughTheOverlayLibrary) {
  e2e::SimulatedDevice device("plain");
  playLowerHalf(device, SW_OVOVERLAY_PLUGIN, overlayPlugin);
  const std::string picture = device.at("/sim/ovoverlay/camera1_1920x1080.png").string();
  const auto area = areaDrawn;
  // The picture is redrawn until the end: the one that showed it all is kept.
  e2e::Picture shown("");
  const auto drawn = [&] {
    shown = e2e::Picture(picture);
    return shown.width() == 1920 && area(shown) && personBoxDrawn(shown, red, 3);
  };
  const e2e::Run run = device.runScenewatchUntil(drawn, {{"LD_LIBRARY_PATH", SW_PLATFORM_LIBRARY_DIR}});
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(shown.width(), 1920) << "no picture at " << picture;
  EXPECT_EQ(shown.height(), 1080);
  EXPECT_TRUE(area(shown)) << "include area";
  EXPECT_TRUE(personBoxDrawn(shown, red, 3)) << "the person's box";
  // Nothing drawn above the area, where nobody walks.
  EXPECT_EQ(shown.at(0.0f, 0.5f).a, 0);
  EXPECT_LE(coloursOf(shown).size(), 16u);
  EXPECT_NE(run.err.find("INFO: Deinitialized ovoverlay stream drawer\n"), std::string::npos) << run.err;
}

// A list of streams that starts with a smaller one: every listed stream of
// camera 1 shows the area whole, each at its own size.
TEST_F(ScenewatchOverlay, EveryListedStreamShowsTheAreaWhateverTheListsOrder) {
  e2e::SimulatedDevice device("plain");
  playLowerHalf(device, SW_OVOVERLAY_PLUGIN, overlayPlugin, R"(["640x360", "1920x1080", "1280x720"])");
  const std::pair<int, int> streams[] = {{640, 360}, {1920, 1080}, {1280, 720}};
  const auto pictureOf = [&](const std::pair<int, int>& stream) {
    return e2e::Picture(device.at("/sim/ovoverlay/camera1_" + std::to_string(stream.first) + "x" +
                                  std::to_string(stream.second) + ".png")
                            .string());
  };
  const auto whole = [&](const std::pair<int, int>& stream) {
    const e2e::Picture shown = pictureOf(stream);
    return shown.width() == stream.first && shown.height() == stream.second && areaDrawn(shown);
  };
  const auto allWhole = [&] { return whole(streams[0]) && whole(streams[1]) && whole(streams[2]); };
  const e2e::Run run = device.runScenewatchUntil(allWhole, {{"LD_LIBRARY_PATH", SW_PLATFORM_LIBRARY_DIR}});
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  for (const auto& stream : streams) {
    EXPECT_TRUE(whole(stream)) << stream.first << "x" << stream.second;
  }
}

// With only the box plug-in installed, the box library draws the person's
// box (areas and lines are not boxes: it leaves them out).
TEST_F(ScenewatchOverlay, TheBoxPlugInDrawsTheBundledScenesBoxesThroughTheBoxLibrary) {
  e2e::SimulatedDevice device("plain");
  playLowerHalf(device, SW_BBOX_PLUGIN, boxPlugin);
  const std::string picture = device.at("/sim/rectpaint/frame.png").string();
  e2e::Picture shown("");
  const auto drawn = [&] {
    shown = e2e::Picture(picture);
    return personBoxDrawn(shown, red, 4);
  };
  const e2e::Run run = device.runScenewatchUntil(drawn, {{"LD_LIBRARY_PATH", SW_PLATFORM_LIBRARY_DIR}});
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(shown.loaded()) << "no picture at " << picture;
  EXPECT_TRUE(personBoxDrawn(shown, red, 4)) << "the person's box";
  EXPECT_FALSE(shown.hasNear(0.0f, -0.95f, 3, red)) << "the area's lower edge is no box";
  EXPECT_NE(run.err.find("INFO: Deinitialized bbox stream drawer\n"), std::string::npos) << run.err;
}

}  // namespace
