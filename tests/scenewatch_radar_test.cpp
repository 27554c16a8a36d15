// scenewatch on the simulated radar product playing the bundled radar scene:
// the radar follows the person the detector and motion tracker see on
// camera 1, the radar-video fusion fuses them, and the scenario of camera
// and radar (profile "radarVideo") alarms in the analysed-scene log and as
// its device event. The optics and SNR services never answer, and the bus
// still keeps up.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/propertyservices/PropertyServices.h"
#include "platform/sceneservices/SceneServices.h"
#include "tests/DeviceEvents.h"
#include "tests/Picture.h"
#include "tests/SimulatedDevice.h"

namespace {

const std::string package = "/usr/local/packages/scenewatch";
const std::string analyzedScenes = package + "/localdata/analyzed_scenes.xml";

// The only scenario: people in the lower half of the image, on camera 1 and
// the radar.
const char* const cameraAndRadar =
    R"({"devices": [{"id": 1, "type": "camera", "rotation": 0, "isActive": true},
                                                   {"id": 2, "type": "radar", "rotation": 0, "isActive": true}],
  "scenarios": [{"id": 1, "name": "Walkway", "type": "motion", "devices": [{"id": 1}, {"id": 2}], "filters": [],
                 "objectClassifications": [{"type": "human"}],
                 "triggers": [{"type": "includeArea",
                               "vertices": [[-0.95, -0.95], [-0.95, 0.0], [0.95, 0.0], [0.95, -0.95]]}]}]})";

// The radar product's services on a private bus: the radar status (profile
// "area"), the optics by day and the SNR blocks.
struct RadarServices {
  regionalsettings::PrivateBus bus;
  std::unique_ptr<propertyservices::PropertyService> radar =
      propertyservices::PropertyService::startRadar(bus, {"--string", "RadarProfile=area"});
  std::unique_ptr<sceneservices::SceneService> optics = sceneservices::SceneService::startOptics(bus, "day");
  std::unique_ptr<sceneservices::SceneService> snr = sceneservices::SceneService::startSnr(bus);
};

class ScenewatchRadar : public ::testing::Test {};

TEST_F(ScenewatchRadar, TheBundledRadarSceneIsFusedAndAlarmsTheRadarVideoScenario) {
  RadarServices services;
  services.optics->setStuck(true);
  services.snr->setStuck(true);

  e2e::SimulatedDevice device("radar");
  std::filesystem::copy_file(std::string(SW_SOURCE_DIR) + "/sim/scenes/radar.jsonl",
                             device.at("/sim/scene.jsonl"));
  device.writeFile(package + "/resources/debug_settings.json", R"({"serializeAnalyzedMessages": true})");
  device.writeFile(package + "/localdata/config.json", cameraAndRadar);
  const auto alarmed = [&] {
    return device.readFile(analyzedScenes).value_or("").find(R"(is_alarming="true")") != std::string::npos;
  };
  const e2e::Run run = device.runScenewatchUntil(alarmed, {{"LD_LIBRARY_PATH", SW_PLATFORM_LIBRARY_DIR}});
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string scenes = device.readFile(analyzedScenes).value_or("");
  EXPECT_NE(scenes.find(R"(label="human" is_alarming="true")"), std::string::npos) << scenes;
  EXPECT_EQ(run.err.find("running -> full"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("-> blocked"), std::string::npos) << run.err;
}

// An alarming person with the id in the analysed-scene log.
bool alarmingObject(const e2e::SimulatedDevice& device, const std::string& id) {
  const std::regex object(R"re(label="human" is_alarming="true"[^>]* id=")re" + id + "\"");
  return std::regex_search(device.readFile(analyzedScenes).value_or(""), object);
}

// The same scene with the camera blind (empty detector frames and tracker
// scenes): only the radar sees the person, so an alarm can only come from
// the radar-video fusion's scenes; the scenario sends it as its device event.
// So it does with the camera-and-radar scenario stored, and with no stored
// configuration at all, where the product's default one is the first
// configuration the program writes and runs.
TEST_F(ScenewatchRadar, ARadarOnlyPersonAlarmsThroughTheFusion) {
  struct Case {
    const char* name;
    const char* stored;  // config.json before the start; null: none
  } cases[] = {
      {"camera and radar scenario stored", cameraAndRadar},
      {"no stored configuration: the product's default", nullptr},
  };
  std::ifstream in(std::string(SW_SOURCE_DIR) + "/sim/scenes/radar.jsonl");
  std::ostringstream blind;
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"detector\"") != std::string::npos) {
      line = line.substr(0, line.find("\"detector\"")) + R"("detector": {"detections": [], "events": []}})";
    } else if (line.find("\"tracker\"") != std::string::npos) {
      line = line.substr(0, line.find("\"tracker\"")) + R"("tracker": {"objects": [], "deleted": []}})";
    }
    blind << line << "\n";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RadarServices services;
    e2e::SimulatedDevice device("radar");
    device.writeFile("/sim/scene.jsonl", blind.str());
    device.writeFile(package + "/resources/debug_settings.json", R"({"serializeAnalyzedMessages": true})");
    if (c.stored) device.writeFile(package + "/localdata/config.json", c.stored);
    // The scenario's device event, for the fused object that alarms.
    std::optional<e2e::SentEvent> alarm;
    const auto alarmed = [&] {
      for (const e2e::SentEvent& sent : e2e::sentEvents(device.readFile("/sim/events.jsonl").value_or(""))) {
        if (sent.event == "Device1Scenario1" && sent.value("active") == "true") {
          alarm = sent;
        }
      }
      return alarm && alarmingObject(device, alarm->value("objectId"));
    };
    const e2e::Run run = device.runScenewatchUntil(alarmed, {{"LD_LIBRARY_PATH", SW_PLATFORM_LIBRARY_DIR}});
    ASSERT_TRUE(run.becameReady) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(alarm.has_value()) << device.readFile("/sim/events.jsonl").value_or("")
                                   << run.err.substr(0, 3000);
    EXPECT_EQ(alarm->value("classTypes"), "human");
    EXPECT_TRUE(alarmingObject(device, alarm->value("objectId")))
        << alarm->value("objectId") << " in " << device.readFile(analyzedScenes).value_or("").substr(0, 3000);
  }
}

// The radar demo's stored configuration on the radar product: the scenario
// of camera and radar is drawn through the overlay plug-in, and the person
// the fusion alarms on shows in the picture of camera 1.
TEST_F(ScenewatchRadar, TheRadarDemoConfigurationIsDrawnOnCameraOne) {
  RadarServices services;

  e2e::SimulatedDevice device("radar");
  std::filesystem::copy_file(SW_OVOVERLAY_PLUGIN, device.at(package + "/lib/libscw_stream_drawer_ovoverlay.so"));
  std::filesystem::copy_file(std::string(SW_SOURCE_DIR) + "/sim/scenes/radar.jsonl",
                             device.at("/sim/scene.jsonl"));
  device.writeFile(package + "/localdata/config.json", e2e::sourceFile("sim/configs/radar_demo.json"));
  const std::string picture = device.at("/sim/ovoverlay/camera1_1920x1080.png").string();
  // The include area's lower edge (y = -0.95), red while the person who
  // walks through it (at y = -0.3 to -0.6) alarms.
  const e2e::Rgba red = {255, 0, 0, 255};
  e2e::Picture shown("");
  const auto drawn = [&] {
    shown = e2e::Picture(picture);
    return shown.width() == 1920 && shown.hasNear(0.0f, -0.95f, 3, red);
  };
  const e2e::Run run = device.runScenewatchUntil(drawn, {{"LD_LIBRARY_PATH", SW_PLATFORM_LIBRARY_DIR}});
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(shown.width(), 1920) << "no picture at " << picture << run.err;
  EXPECT_EQ(shown.height(), 1080);
  EXPECT_TRUE(shown.hasNear(0.0f, -0.95f, 3, red)) << "the alarming include area";
}

}  // namespace
