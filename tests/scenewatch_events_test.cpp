// scenewatch declares the device events of its stored scenarios at start-up
// and withdraws them at shutdown, as the event service records them in
// sim/events.jsonl.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "tests/SimulatedDevice.h"

namespace {

using e2e::sourceFile;

// The event names (topic2, or the motion alarm with its source) of the
// declarations of scenewatch's producer still in force, and their nice names.
std::map<std::string, std::string> declaredEvents(const std::string& record) {
  const std::regex op(R"re("op":"(declare|undeclare)","id":(\d+),"producer":"scenewatch Producer")re");
  const std::regex topic2(R"re("key":"topic2","type":"string","value":"([^"]+)")re");
  const std::regex nice(R"re("key":"topic2"[^}]*"valueNiceName":"([^"]+)")re");
  const std::regex source(R"re("key":"Source","type":"int","value":(\d+))re");
  std::map<std::string, std::pair<std::string, std::string>> byId;
  std::istringstream lines(record);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch match;
    if (!std::regex_search(line, match, op)) continue;
    const std::string id = match[2];
    if (match[1] == "undeclare") {
      byId.erase(id);
      continue;
    }
    std::smatch name;
    std::smatch niceName;
    if (std::regex_search(line, name, topic2)) {
      byId[id] = {name[1], std::regex_search(line, niceName, nice) ? std::string(niceName[1]) : ""};
    } else if (std::regex_search(line, name, source)) {
      byId[id] = {"MotionAlarm" + std::string(name[1]), ""};
    }
  }
  std::map<std::string, std::string> result;
  for (const auto& [id, entry] : byId) result[entry.first] = entry.second;
  return result;
}

class ScenewatchEvents : public ::testing::Test {};

TEST_F(ScenewatchEvents, StoredScenariosDeclareTheirEventsUntilShutdown) {
  e2e::SimulatedDevice device("two_channel");
  device.writeFile("/usr/local/packages/scenewatch/localdata/config.json",
                   sourceFile("sim/configs/demo_scenarios.json"));
  std::map<std::string, std::string> whileRunning;
  const e2e::Run run = device.runScenewatchUntil([&] {
    whileRunning = declaredEvents(device.readFile("/sim/events.jsonl").value_or(""));
    return whileRunning.count("Device2Scenario3") > 0;
  });
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;

  std::set<std::string> names;
  for (const auto& [name, niceName] : whileRunning) names.insert(name);
  for (const char* expected : {"Device1Scenario1", "Device1Scenario2", "Device2Scenario3", "Device1ScenarioANY",
                               "Device2ScenarioANY", "DeviceANY", "MotionAlarm0", "MotionAlarm1"}) {
    EXPECT_EQ(names.count(expected), 1u) << expected;
  }
  EXPECT_EQ(whileRunning["DeviceANY"], "Scene Watch: Any Device");
  EXPECT_EQ(whileRunning["Device1Scenario1"].rfind("Scene Watch: Gate eastwards (", 0), 0u)
      << whileRunning["Device1Scenario1"];

  // Shutdown withdraws every scenario event (other components' events may stay).
  for (const auto& [name, niceName] : declaredEvents(device.readFile("/sim/events.jsonl").value_or(""))) {
    EXPECT_EQ(name.rfind("Device", 0), std::string::npos) << name;
    EXPECT_EQ(name.rfind("MotionAlarm", 0), std::string::npos) << name;
  }
}

}  // namespace
