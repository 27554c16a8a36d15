// scenewatch on the simulated camera playing the bundled scene: the
// detector's frames reach the bus, so the health monitor reports the
// detector's frame rate as the device event "xinternal_data".
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "tests/SimulatedDevice.h"

namespace {

bool hasHealthReport(const std::string& events) {
  std::istringstream lines(events);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(R"("op":"send")") != std::string::npos && line.find(R"("value":"xinternal_data")") != std::string::npos &&
        line.find(R"("key":"health")") != std::string::npos) {
      return true;
    }
  }
  return false;
}

class ScenewatchVideoInput : public ::testing::Test {};

TEST_F(ScenewatchVideoInput, DetectorFramesOfTheBundledSceneReachTheHealthMonitor) {
  e2e::SimulatedDevice device("plain");
  std::filesystem::copy_file(std::string(SW_SOURCE_DIR) + "/sim/scenes/crossing.jsonl", device.at("/sim/scene.jsonl"));
  const auto reported = [&] { return hasHealthReport(device.readFile("/sim/events.jsonl").value_or("")); };
  // The first report comes once more than 10 whole seconds have passed.
  const e2e::Run run = device.runScenewatchUntil(reported, {{"LD_LIBRARY_PATH", SW_PLATFORM_LIBRARY_DIR}});
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string events = device.readFile("/sim/events.jsonl").value_or("");
  EXPECT_TRUE(hasHealthReport(events)) << events;
  // The bundled scene plays five frames a second: healthy.
  EXPECT_NE(events.find(R"({"namespace":"","key":"health","type":"string","value":"0"})"), std::string::npos) << events;
}

}  // namespace
