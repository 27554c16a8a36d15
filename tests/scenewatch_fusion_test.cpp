// scenewatch on the simulated camera playing the bundled scene: the
// detector's frames and the motion tracker's scenes are fused into the
// scenes of the scenario engine, and the person walking through the area of
// the device's motion scenario makes it alarm in the analysed-scene log.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/SimulatedDevice.h"

namespace {

const std::string package = "/usr/local/packages/scenewatch";
const std::string analyzedScenes = package + "/localdata/analyzed_scenes.xml";

// The only scenario of camera 1: people in the lower half of the image.
const char* const lowerHalf = R"({"devices": [{"id": 1, "type": "camera", "rotation": 0, "isActive": true}],
  "scenarios": [{"id": 1, "name": "Walkway", "type": "motion", "devices": [{"id": 1}], "filters": [],
                 "objectClassifications": [{"type": "human"}],
                 "triggers": [{"type": "includeArea",
                               "vertices": [[-0.95, -0.95], [-0.95, 0.0], [0.95, 0.0], [0.95, -0.95]]}]}]})";

class ScenewatchFusion : public ::testing::Test {};

TEST_F(ScenewatchFusion, TheBundledScenePassesTheFusionAndAlarmsTheMotionScenario) {
  e2e::SimulatedDevice device("plain");
  std::filesystem::copy_file(std::string(SW_SOURCE_DIR) + "/sim/scenes/crossing.jsonl", device.at("/sim/scene.jsonl"));
  device.writeFile(package + "/resources/debug_settings.json", R"({"serializeAnalyzedMessages": true})");
  device.writeFile(package + "/localdata/config.json", lowerHalf);
  const auto alarmed = [&] {
    return device.readFile(analyzedScenes).value_or("").find(R"(is_alarming="true")") != std::string::npos;
  };
  const e2e::Run run = device.runScenewatchUntil(alarmed, {{"LD_LIBRARY_PATH", SW_PLATFORM_LIBRARY_DIR}});
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string scenes = device.readFile(analyzedScenes).value_or("");
  EXPECT_NE(scenes.find(R"(label="human" is_alarming="true")"), std::string::npos) << scenes;
  EXPECT_EQ(scenes.find(R"(label="car" is_alarming="true")"), std::string::npos)
      << "the scenario wants people only\n" << scenes;
}

}  // namespace
