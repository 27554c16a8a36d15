// Counting on a camera whose detector tells humans from vehicles only (the
// "lite" simulated device, no vehicle subclasses): what is counted reaches
// the accumulated counts, the event interval of the minute and the history
// file. The device's scene has one person and two vehicles cross the middle
// of camera 1 from left to right, in the same frame, once every 6 s loop.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/DeviceEvents.h"
#include "tests/ProcessRunner.h"
#include "tests/SimulatedDevice.h"

namespace {

const std::string localData = "/usr/local/packages/scenewatch/localdata";
const std::string countsFile = localData + "/accumulated_counts/crossline_counting_accumulation_2.json";
const std::string historyFile = localData + "/object_counting_history/crossline_counting_history_2";

const char* const countingConfiguration = R"({"devices": [{"id": 1, "type": "camera", "rotation": 0, "isActive": true}],
  "perspectives": [], "scenarios": [
   {"id": 2, "name": "Gate count", "type": "crosslinecounting", "devices": [{"id": 1}], "filters": [],
    "objectClassifications": [{"type": "human"}, {"type": "vehicle"}], "eventInterval": {"enabled": true},
    "triggers": [{"type": "countingLine", "vertices": [[0.0, -0.95], [0.0, 0.95]], "countingDirection": "leftToRight"}]}]})";

// The first event-interval event of the scenario that holds a count.
std::optional<e2e::SentEvent> countedInterval(const e2e::SimulatedDevice& device) {
  for (const e2e::SentEvent& sent : e2e::sentEvents(device.readFile("/sim/events.jsonl").value_or(""))) {
    if (sent.event.find("Scenario2") != std::string::npos && sent.values.count("start") > 0 &&
        sent.value("total") != "" && sent.value("total") != "0")
      return sent;
  }
  return std::nullopt;
}

// Sums of the written buckets of a long-term crossline history file: human
// and vehicle_other, and whether every written bucket shows both.
struct HistorySums {
  unsigned human = 0;
  unsigned vehicleOther = 0;
  int buckets = 0;
  bool allShowBoth = true;
};

HistorySums sumHistory(const std::string& bytes) {
  HistorySums sums;
  if (bytes.size() < 16) return sums;
  std::uint32_t pageSize = 0;
  std::memcpy(&pageSize, bytes.data(), 4);
  for (std::size_t at = pageSize; at + 16 <= bytes.size(); at += 16) {
    std::uint16_t epoch = 0, human = 0, vehicleOther = 0;
    std::memcpy(&epoch, &bytes[at], 2);
    if (epoch == 0) continue;
    const auto mask = static_cast<unsigned char>(bytes[at + 2]);
    std::memcpy(&human, &bytes[at + 4], 2);
    std::memcpy(&vehicleOther, &bytes[at + 14], 2);
    ++sums.buckets;
    sums.allShowBoth = sums.allShowBoth && (mask & 0x42) == 0x42;
    sums.human += human;
    sums.vehicleOther += vehicleOther;
  }
  return sums;
}

class ScenewatchCounting : public ::testing::Test {};

TEST_F(ScenewatchCounting, VehiclesWithoutSubclassesReachCountsIntervalsAndHistory) {
  e2e::SimulatedDevice device("lite");
  device.writeFile(localData + "/config.json", countingConfiguration);
  std::optional<e2e::SentEvent> interval;
  const e2e::Run run = device.runScenewatchWith(
      [&](e2e::ChildProcess& child, const std::string& ready) {
        if (!child.waitForFileWhileRunning(ready, 60000)) return;
        // Intervals end on whole minutes: the second one ends within two.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        while (!(interval = countedInterval(device)) && std::chrono::steady_clock::now() < deadline &&
               !child.waitForFileWhileRunning(ready + ".never", 200)) {
        }
      },
      {{"LD_LIBRARY_PATH", SW_PLATFORM_LIBRARY_DIR}});
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;

  // Each crossing adds one human and two vehicles in one scene.
  ASSERT_TRUE(interval) << device.readFile("/sim/events.jsonl").value_or("") << run.err;
  const int humans = std::stoi(interval->value("totalHuman"));
  EXPECT_GE(humans, 1);
  EXPECT_EQ(interval->value("totalVehicle"), std::to_string(2 * humans)) << interval->value("total");

  const nlohmann::json counts = nlohmann::json::parse(device.readFile(countsFile).value_or(""), nullptr, false);
  ASSERT_TRUE(counts.is_object()) << run.err;
  EXPECT_GE(counts.value("human", 0), humans) << counts.dump();
  EXPECT_EQ(counts.value("vehicle", -1), 2 * counts.value("human", 0)) << counts.dump();

  const HistorySums history = sumHistory(device.readFile(historyFile).value_or(""));
  EXPECT_GE(history.buckets, 1);
  EXPECT_TRUE(history.allShowBoth);
  EXPECT_EQ(history.human, static_cast<unsigned>(counts.value("human", 0)));
  EXPECT_EQ(history.vehicleOther, 2 * history.human);
}

// A crash seconds after a count keeps it: the counts file follows the
// history within seconds (not a minute), so the program killed then and
// started again counts on from what it had counted.
TEST_F(ScenewatchCounting, ACountIsKeptWhenTheProgramIsKilledSecondsLater) {
  e2e::SimulatedDevice device("lite");
  device.writeFile(localData + "/config.json", countingConfiguration);
  const auto humansOnFile = [&] {
    const nlohmann::json counts = nlohmann::json::parse(device.readFile(countsFile).value_or(""), nullptr, false);
    return counts.is_object() ? counts.value("human", 0) : 0;
  };
  int counted = 0;
  const e2e::Run killed = device.runScenewatchWith(
      [&](e2e::ChildProcess& child, const std::string& ready) {
        if (!child.waitForFileWhileRunning(ready, 60000)) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
          const unsigned inHistory = sumHistory(device.readFile(historyFile).value_or("")).human;
          if (inHistory >= 1 && static_cast<unsigned>(humansOnFile()) == inHistory) {
            counted = humansOnFile();
            return;
          }
          child.waitForFileWhileRunning(ready + ".never", 100);
        }
      },
      {{"LD_LIBRARY_PATH", SW_PLATFORM_LIBRARY_DIR}}, SIGKILL);
  ASSERT_TRUE(killed.becameReady) << killed.err;
  EXPECT_FALSE(killed.exited);
  ASSERT_GE(counted, 1) << "the counts file did not follow the history within 30 s";
  EXPECT_EQ(humansOnFile(), counted);

  const e2e::Run again = device.runScenewatch({}, SIGTERM, {}, {{"LD_LIBRARY_PATH", SW_PLATFORM_LIBRARY_DIR}});
  ASSERT_TRUE(again.becameReady) << again.err;
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_GE(humansOnFile(), counted);
}

// A stop that cannot write the counts a last time says what it did not save
// and ends with a failure status; the counts on file stay as they were.
TEST_F(ScenewatchCounting, AStopThatCannotSaveTheCountsSaysSoAndFails) {
  e2e::SimulatedDevice device("lite");
  device.writeFile(localData + "/config.json", countingConfiguration);
  device.writeFile(countsFile, R"({"human":7,"vehicle":14})");
  const std::filesystem::path folder = device.at(localData + "/accumulated_counts");
  const e2e::Run run = device.runScenewatchWith(
      [&](e2e::ChildProcess& child, const std::string& ready) {
        if (!child.waitForFileWhileRunning(ready, 60000)) return;
        // The scenario holds its counts once its history file is there; then
        // the counts folder becomes a file, where nothing can be written.
        if (!child.waitForFileWhileRunning(device.at(historyFile).string(), 30000)) return;
        std::filesystem::rename(folder, folder.string() + ".away");
        device.writeFile(localData + "/accumulated_counts", "");
      },
      {{"LD_LIBRARY_PATH", SW_PLATFORM_LIBRARY_DIR}});
  ASSERT_TRUE(run.becameReady) << run.err;
  ASSERT_TRUE(std::filesystem::exists(folder.string() + ".away")) << run.err;
  EXPECT_TRUE(run.exited);
  EXPECT_NE(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("Failed to persist accumulated counts for scenario 2\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Not saved at the stop: the accumulated counts of scenario 2\n"), std::string::npos)
      << run.err;
  const nlohmann::json kept = nlohmann::json::parse(
      device.readFile(localData + "/accumulated_counts.away/crossline_counting_accumulation_2.json").value_or(""),
      nullptr, false);
  EXPECT_GE(kept.value("human", 0), 7) << kept.dump();
}

}  // namespace
