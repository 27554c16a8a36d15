// scenewatch on the simulated camera playing the bundled scene: the
// detector's frames reach the bus, so the health monitor reports the
// detector's frame rate as the device event "xinternal_data"; and on a
// two-camera device whose detectors start stale or run late, every frame of
// both cameras is analysed.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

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

// The analysed-scene log's frame times (milliseconds from the first), in
// the order the scenes were analysed.
std::vector<long long> analysedTimes(const std::string& log) {
  static const std::regex frame(R"re(<frame time="(-?\d+)")re");
  std::vector<long long> times;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), frame); it != std::sregex_iterator(); ++it)
    times.push_back(std::stoll((*it)[1]));
  return times;
}

// Two cameras, a frame every 200 ms each, a person on both. Camera 1's
// detector stamps its first ten frames of a subscription 3 s old, camera
// 2's detector stamps every frame 700 ms old; camera 2 plays 50 ms after
// camera 1, so that the times of the two cameras stay apart by 150 ms modulo
// 200 ms. Each camera is judged against its own stream: camera 1 catches up
// without losing a frame, camera 2 loses none for being late.
TEST_F(ScenewatchVideoInput, EveryFrameOfTwoCamerasIsAnalysedWhenOneStartsStaleAndOneRunsLate) {
  const std::string package = "/usr/local/packages/scenewatch";
  const std::string analyzedScenes = package + "/localdata/analyzed_scenes.xml";
  e2e::SimulatedDevice device("two_channel");
  std::string detector = e2e::sourceFile("sim/devices/two_channel/detector.json");
  ASSERT_EQ(detector.substr(0, 1), "{");
  detector.insert(
      1, R"("stale": [{"channel": 1, "seconds": 3.0, "frames": 10}, {"channel": 2, "seconds": 0.7}],)");
  device.writeFile("/sim/detector.json", detector);
  std::ostringstream scene;
  scene << R"({"scene": "stale and late", "duration": 2.0})"
        << "\n";
  for (int i = 0; i < 10; ++i) {
    for (int channel : {1, 2}) {
      scene << R"({"t": )" << i * 0.2 + (channel == 2 ? 0.05 : 0.0) << R"(, "channel": )" << channel
            << R"(, "detector": {"detections": [{"id": 1, "class": "human", "box": [-0.5, 0.0, -0.3, -0.6], )"
            << R"("score": 90, "status": 2}]}})"
            << "\n";
    }
  }
  device.writeFile("/sim/scene.jsonl", scene.str());
  device.writeFile(package + "/resources/debug_settings.json", R"({"serializeAnalyzedMessages": true})");
  device.writeFile(package + "/localdata/config.json", R"({"devices": [
      {"id": 1, "type": "camera", "rotation": 0, "isActive": true},
      {"id": 2, "type": "camera", "rotation": 0, "isActive": true}],
    "scenarios": [{"id": 1, "name": "North", "type": "motion", "devices": [{"id": 1}], "filters": [],
                   "objectClassifications": [{"type": "human"}],
                   "triggers": [{"type": "includeArea", "vertices": [[-1, -1], [-1, 1], [1, 1], [1, -1]]}]},
                  {"id": 2, "name": "South", "type": "motion", "devices": [{"id": 2}], "filters": [],
                   "objectClassifications": [{"type": "human"}],
                   "triggers": [{"type": "includeArea", "vertices": [[-1, -1], [-1, 1], [1, 1], [1, -1]]}]}]})");
  // Some three seconds of both cameras.
  const auto enough = [&] {
    return analysedTimes(device.readFile(analyzedScenes).value_or("")).size() >= 80;
  };
  const e2e::Run run = device.runScenewatchUntil(enough, {{"LD_LIBRARY_PATH", SW_PLATFORM_LIBRARY_DIR}});
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string log = device.readFile(analyzedScenes).value_or("");
  const std::vector<long long> times = analysedTimes(log);
  ASSERT_GE(times.size(), 60u) << log;

  // The two cameras' frames, told apart by their times modulo 200 ms, and
  // the steps between the frames each camera had analysed: 200 ms, but for
  // camera 1 from its last stale frame to its first fresh one, 3.2 s.
  std::map<bool, std::vector<long long>> steps;  // by: of the first line's camera
  std::map<bool, long long> last;
  for (long long time : times) {
    const bool firstCamera = ((time - times[0]) % 200 + 200) % 200 == 0;
    if (last.count(firstCamera) != 0) steps[firstCamera].push_back(time - last[firstCamera]);
    last[firstCamera] = time;
  }
  ASSERT_EQ(steps.size(), 2u) << run.err << log;
  const bool staleFirst = steps[true].size() > 9 && steps[true][9] == 3200;
  const std::vector<long long>& camera1 = steps[staleFirst];
  const std::vector<long long>& camera2 = steps[!staleFirst];
  ASSERT_GE(camera1.size(), 20u) << log;
  ASSERT_GE(camera2.size(), 20u) << log;
  std::vector<long long> expected(camera1.size(), 200);
  expected[9] = 3200;
  EXPECT_EQ(camera1, expected) << log;
  EXPECT_EQ(camera2, std::vector<long long>(camera2.size(), 200)) << log;
}

}  // namespace
