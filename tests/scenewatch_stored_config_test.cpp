// scenewatch start-up on stored configurations and data files: the upgrade
// results on disk, and stored files the upgraders cannot handle, which must
// not keep the program from starting.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "tests/DeviceEvents.h"
#include "tests/SimulatedDevice.h"

namespace {

const std::string localData = "/usr/local/packages/scenewatch/localdata";
const std::string configFile = localData + "/config.json";
const std::string dataFile = localData + "/data.txt";
const std::string backupFile = localData + "/config.json.corrupt.1";

using e2e::sourceFile;

std::string defaultOf(const std::string& kind) {
  return sourceFile("package/resources/scenarios/" + std::string(kind == "plain" ? "default" : kind) +
                    "_scw_config.json");
}

// A motion scenario with two exclude areas, a fence and a counting line on a
// camera turned by 90 degrees, with a perspective bar drawn top-down.
const char* const turnedCamera = R"({
  "devices": [{"id": 1, "type": "camera", "rotation": 90, "isActive": true}],
  "metadataOverlay": [{"id": 1, "drawOnAllResolutions": true, "resolutions": []}],
  "perspectives": [{"id": 1, "bars": [{"height": 180, "points": [[-0.5, -0.5], [0.5, -0.5]]},
                                      {"height": 180, "points": [[-0.2, 0.3], [0.2, 0.3]]}]}],
  "scenarios": [
    {"id": 1, "name": "Yard", "type": "motion", "devices": [{"id": 1}], "perspectives": [1],
     "objectClassifications": [{"type": "human"}],
     "triggers": [{"type": "includeArea", "vertices": [[0.5, -0.25], [0.9, 0.1], [-0.9, 0.9]]}],
     "filters": [{"type": "excludeArea", "vertices": [[0.1, 0.1], [0.2, 0.1], [0.2, 0.2]]},
                 {"type": "speed", "minSpeed": 1, "maxSpeed": 5},
                 {"type": "excludeArea", "vertices": [[-0.1, -0.1], [-0.2, -0.1], [-0.2, -0.2]]}]},
    {"id": 2, "name": "Gate", "type": "fence", "devices": [{"id": 1}], "filters": [],
     "triggers": [{"type": "fence", "vertices": [[0, 0.5], [0, -0.5]], "alarmDirection": "leftToRight"}]},
    {"id": 3, "name": "Door", "type": "crosslinecounting", "devices": [{"id": 1}], "filters": [],
     "objectClassifications": [{"type": "human"}],
     "triggers": [{"type": "countingLine", "vertices": [[0, 0.5], [0, -0.5]], "countingDirection": "leftToRight"}]}]})";

// On a fisheye camera: filters and perspectives go, time-in-area scenarios
// stay only where time in area is on.
const char* const fisheyeWithFilters = R"({
  "devices": [{"id": 1, "type": "camera", "rotation": 0}],
  "perspectives": [],
  "scenarios": [
    {"id": 1, "name": "Stay", "type": "motion", "devices": [{"id": 1}], "perspectives": [],
     "objectClassifications": [{"type": "human"}],
     "triggers": [{"type": "includeArea", "vertices": [[0.5, -0.25], [0.9, 0.1], [-0.9, 0.9]],
                   "conditions": [{"type": "individualTimeInArea", "data": [{"type": "human", "time": 30}]}]}],
     "filters": [{"type": "speed", "minSpeed": 1, "maxSpeed": 5}]}]})";

class ScenewatchStoredConfiguration : public ::testing::Test {};

TEST_F(ScenewatchStoredConfiguration, UpgradesGiveTheExpectedFilesAndALaterStartChangesNothing) {
  struct Case {
    const char* name;  // expected files: tests/expected/upgrade_<name>.config.json and .data.txt
    const char* kind;
    const char* config;
    const char* data;  // null: no data file (the first start records the configuration current)
  };
  const Case cases[] = {
      {"turned_camera", "plain", turnedCamera, R"({"note": "kept", "fusion_notes": [2, 1]})"},
      {"turned_camera_without_data", "plain", turnedCamera, nullptr},
      {"turned_camera_rotated_before", "plain", turnedCamera, R"({"fusion": null})"},
      {"fisheye", "fisheye", fisheyeWithFilters, R"({"perspectives": [{"id": 1}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::SimulatedDevice device(c.kind);
    device.writeFile(configFile, c.config);
    if (c.data) device.writeFile(dataFile, c.data);
    const std::string expected = std::string("tests/expected/upgrade_") + c.name;
    for (int start = 0; start < 2; ++start) {
      const e2e::Run run = device.runScenewatch();
      ASSERT_TRUE(run.becameReady) << run.err;
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(device.readFile(configFile), sourceFile(expected + ".config.json")) << "start " << start;
      const std::string data = c.data ? sourceFile(expected + ".data.txt") : R"({"fusion":null})";
      EXPECT_EQ(device.readFile(dataFile), data) << "start " << start;
    }
  }
}

// Stored files that the upgraders fail on: the program still starts, now
// and at every later start.
TEST_F(ScenewatchStoredConfiguration, StoredFilesTheUpgradersFailOnDoNotStopStartUp) {
  struct Case {
    const char* label;
    const char* kind;
    std::optional<std::string> config;  // empty: none stored
    std::optional<std::string> data;
    std::string logLine;  // a line that must appear at the first start
    bool configReplaced;  // config.json moved aside and the default stored
  };
  const std::string replaced = "moved it to " + backupFile + " and stored the default\n";
  const std::string plain = R"({"devices":[{"id":1,"rotation":0,"type":"camera"}],"scenarios":[]})";
  // Nested past the decoder's limit: the upgraders' library would recurse
  // once per level and run out of stack.
  const std::string deepConfig = std::string(300000, '[') + std::string(300000, ']');
  std::string deepData;
  for (int i = 0; i < 100000; ++i) deepData += "{\"a\":";
  deepData += "1" + std::string(100000, '}');
  const Case cases[] = {
      {"configuration nested too deep", "plain", deepConfig, std::nullopt,
       "ERR: Could not upgrade the stored configuration (JSON nested deeper than 2048 levels), " + replaced, true},
      {"data nested too deep", "plain", plain, deepData,
       "WARNING: Could not upgrade the stored data, left it unchanged: JSON nested deeper than 2048 levels\n", false},
      {"empty configuration", "plain", std::string(""), std::nullopt,
       "ERR: Could not upgrade the stored configuration ([json.exception.parse_error.101]", true},
      {"configuration that is not JSON", "plain", std::string("{\"devices\": ["), std::nullopt,
       "ERR: Could not upgrade the stored configuration ([json.exception.parse_error.101]", true},
      {"configuration a fisheye upgrade fails on", "fisheye", std::string(R"({"scenarios": [5]})"), std::nullopt,
       "ERR: Could not upgrade the stored configuration ([json.exception.type_error.305] cannot use operator[] with "
       "a string argument with number), " + replaced,
       true},
      {"data that is an array", "plain", plain, std::string("[1, 2]"),
       "WARNING: Could not upgrade the stored data, left it unchanged: data is neither an object nor null\n", false},
      {"empty data", "plain", plain, std::string(""),
       "WARNING: Could not upgrade the stored data, left it unchanged: [json.exception.parse_error.101]", false},
      {"data a fisheye upgrade fails on", "fisheye", plain, std::string(R"({"scenarios": 3})"),
       "WARNING: Could not upgrade the stored data, left it unchanged: [json.exception.type_error.305]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    e2e::SimulatedDevice device(c.kind);
    if (c.config) device.writeFile(configFile, *c.config);
    if (c.data) device.writeFile(dataFile, *c.data);
    for (int start = 0; start < 2; ++start) {
      const e2e::Run run = device.runScenewatch();
      ASSERT_TRUE(run.becameReady) << run.err;
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err.find("Exception caught in main"), std::string::npos) << run.err;
      if (start == 0) {
        EXPECT_NE(run.err.find(c.logLine), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find(replaced) != std::string::npos, c.configReplaced) << run.err;
      }
      if (c.configReplaced) {
        EXPECT_EQ(device.readFile(backupFile), c.config);
        EXPECT_EQ(device.readFile(configFile), defaultOf(c.kind));
      } else {
        EXPECT_FALSE(device.readFile(backupFile).has_value());
        // A fisheye upgrade adds the empty perspectives.
        const std::string kept = std::string(c.kind) == "fisheye"
                                     ? R"({"devices":[{"id":1,"rotation":0,"type":"camera"}],"perspectives":[],"scenarios":[]})"
                                     : plain;
        EXPECT_EQ(device.readFile(configFile), kept);
        EXPECT_EQ(device.readFile(dataFile), c.data);
      }
    }
  }
}

// Each failed upgrade keeps its own backup; the last three stay.
TEST_F(ScenewatchStoredConfiguration, FailedUpgradesKeepTheirBackupsUpToTheLastThree) {
  e2e::SimulatedDevice device("plain");
  for (int start = 1; start <= 4; ++start) {
    SCOPED_TRACE(start);
    const std::string broken = "{\"devices\": [" + std::to_string(start);
    device.writeFile(configFile, broken);
    const e2e::Run run = device.runScenewatch();
    ASSERT_TRUE(run.becameReady) << run.err;
    const std::string backup = localData + "/config.json.corrupt." + std::to_string(start);
    EXPECT_NE(run.err.find("moved it to " + backup + " and stored the default\n"), std::string::npos) << run.err;
    EXPECT_EQ(device.readFile(backup), broken);
  }
  EXPECT_FALSE(device.readFile(localData + "/config.json.corrupt.1").has_value());
  for (int kept = 2; kept <= 4; ++kept) {
    EXPECT_EQ(device.readFile(localData + "/config.json.corrupt." + std::to_string(kept)),
              "{\"devices\": [" + std::to_string(kept));
  }
}

// What the parser skips, the rotation skips too; a rotation whose result
// would not parse back is not stored, and given up: left due, it would turn
// the next configuration a client stores.
TEST_F(ScenewatchStoredConfiguration, TheRotationSkipsWhatTheParserSkipsAndIsGivenUpWhereItWouldNotParse) {
  const std::string devices = R"("devices": [{"id": 1, "type": "camera", "rotation": 90}], "perspectives": [])";
  {
    SCOPED_TRACE("a filter that is no object");
    e2e::SimulatedDevice device("plain");
    device.writeFile(configFile, "{" + devices + R"(, "scenarios": [{"id": 1, "name": "Yard", "type": "motion",
        "devices": [{"id": 1}], "filters": [5],
        "triggers": [{"type": "includeArea", "vertices": [[0.5, -0.25], [0.9, 0.1], [-0.9, 0.9]]}]}]})");
    device.writeFile(dataFile, "{}");
    const e2e::Run run = device.runScenewatch();
    ASSERT_TRUE(run.becameReady) << run.err;
    EXPECT_FALSE(device.readFile(backupFile).has_value()) << run.err;
    const std::optional<std::string> stored = device.readFile(configFile);
    ASSERT_TRUE(stored);
    EXPECT_NE(stored->find(R"("filters":[5])"), std::string::npos) << *stored;
    EXPECT_NE(stored->find(R"("vertices":[[-0.25,-0.5],)"), std::string::npos) << "turned: " << *stored;
    EXPECT_EQ(device.readFile(dataFile), R"({"fusion":null})");
  }
  {
    SCOPED_TRACE("a vertex that turns into an infinity");
    e2e::SimulatedDevice device("plain");
    device.writeFile(configFile, "{" + devices + R"(, "scenarios": [{"id": 2, "name": "Gate", "type": "fence",
        "devices": [{"id": 1}], "filters": [],
        "triggers": [{"type": "fence", "vertices": [[0, 1e39], [0, -0.5]], "alarmDirection": "leftToRight"}]}]})");
    device.writeFile(dataFile, "{}");
    // The engine handles the configuration on the bus after start-up; the
    // event handler declares the scenario's events (named after it) in the
    // same delivery, just after the engine.
    const auto declarations = [&device] {
      const std::string events = device.readFile("/sim/events.jsonl").value_or("");
      std::size_t count = 0;
      for (std::size_t at = events.find("Gate"); at != std::string::npos; at = events.find("Gate", at + 1)) ++count;
      return count;
    };
    for (int start = 0; start < 2; ++start) {
      const std::size_t declaredBefore = declarations();
      const e2e::Run run = device.runScenewatchUntil([&] { return declarations() > declaredBefore; });
      ASSERT_TRUE(run.becameReady) << run.err;
      // Tried at the first start only.
      EXPECT_EQ(run.err.find("An upgrade of the stored configuration would not parse back; that pass was skipped\n") !=
                    std::string::npos,
                start == 0)
          << run.err;
      // The configuration still parses: the scenario reaches the engine, which leaves it out.
      EXPECT_NE(run.err.find("Scenario 2 left out: a vertex of its fence is not finite or out of range\n"),
                std::string::npos)
          << run.err;
      const std::optional<std::string> stored = device.readFile(configFile);
      ASSERT_TRUE(stored);
      EXPECT_NE(stored->find("1e+39"), std::string::npos) << *stored;
      EXPECT_EQ(device.readFile(dataFile), R"({"fusion":null})") << "the rotation is given up";
      EXPECT_FALSE(device.readFile(backupFile).has_value());
    }
  }
}


// A stored configuration that cannot run (it is moved aside and the default
// stored, or it does not read) costs no counting file: the counts, histories
// and interval files of its counting scenarios wait for the client to put it
// back, at this start and at the next.
TEST_F(ScenewatchStoredConfiguration, AConfigurationThatCannotRunCostsNoCountingFile) {
  const std::string counting =
      R"("scenarios": [{"id": 2, "name": "Gate", "type": "crosslinecounting", "devices": [{"id": 1}], "filters": [], "objectClassifications": [{"type": "human"}], "triggers": [{"type": "countingLine", "vertices": [[0.0, -0.95], [0.0, 0.95]], "countingDirection": "leftToRight"}]}])";
  struct Case {
    const char* label;
    std::string config;
    bool movedAside;
  };
  const Case cases[] = {
      {"not JSON", "{\"devices\": [", true},
      // As a build that let such a real through stored it.
      {"a real beyond the largest double",
       R"({"devices": [{"id": 1, "type": "camera", "rotation": 0}], "note": 1.798e308, )" + counting + "}", true},
      {"devices that cannot be read", R"({"devices": 5, )" + counting + "}", false},
  };
  const std::map<std::string, std::string> files = {
      {localData + "/accumulated_counts/crossline_counting_accumulation_2.json", R"({"human":5})"},
      {localData + "/object_counting_history/crossline_counting_history_2", "history"},
      {"/tmp/object_counting_interval/crossline_counting_interval_2", "interval"},
  };
  const std::string idd = localData + "/idd_data.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    e2e::SimulatedDevice device("plain");
    device.writeFile(configFile, c.config);
    for (const auto& [path, content] : files) device.writeFile(path, content);
    for (int start = 0; start < 2; ++start) {
      // The diagnostics document is written as the configuration start-up
      // posted is delivered, to the receiver just before the scenario engine.
      device.removeFile(idd);
      const e2e::Run run = device.runScenewatchUntil([&] { return device.readFile(idd).has_value(); });
      ASSERT_TRUE(run.becameReady) << run.err;
      EXPECT_TRUE(device.readFile(idd).has_value()) << "start " << start;
      EXPECT_EQ(device.readFile(backupFile).has_value(), c.movedAside);
      EXPECT_EQ(run.err.find("Remove file"), std::string::npos) << run.err;
      for (const auto& [path, content] : files) EXPECT_EQ(device.readFile(path), content) << path << ", start " << start;
    }
  }
}

// A stored counting scenario naming the subtype "bike" (its name in counts;
// the subtype is "motorcycle/bicycle") runs as stored: start-up logs its
// finding once as a warning and nothing at error level, and the scenario
// counts the person who crosses its line.
TEST_F(ScenewatchStoredConfiguration, AStoredSubtypeThatIsNotOfferedIsOneWarningAndNoError) {
  e2e::SimulatedDevice device("plain");
  device.writeFile("/sim/scene.jsonl", sourceFile("sim/scenes/crossing.jsonl"));
  device.writeFile(configFile, R"({"devices": [{"id": 1, "type": "camera", "rotation": 0}], "scenarios": [
    {"id": 2, "name": "Gate", "type": "crosslinecounting", "devices": [{"id": 1}], "filters": [],
     "objectClassifications": [{"type": "human"}, {"type": "vehicle", "subTypes": [{"type": "bike"}]}],
     "triggers": [{"type": "countingLine", "vertices": [[0.0, -0.95], [0.0, 0.95]], "countingDirection": "leftToRight"}]}]})");
  const auto counted = [&] {
    for (const e2e::SentEvent& sent : e2e::sentEvents(device.readFile("/sim/events.jsonl").value_or(""))) {
      if (sent.event == "Device1Scenario2") return true;
    }
    return false;
  };
  const e2e::Run run = device.runScenewatchUntil(counted);
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_TRUE(counted()) << run.err;
  std::istringstream lines(run.err);
  int findings = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.find("scenewatch: ERR: "), std::string::npos) << line;
    if (line ==
        "scenewatch: WARNING: Scenario 2 (Gate) names the subclass bike of vehicle, which this product does not offer") {
      ++findings;
    }
  }
  EXPECT_EQ(findings, 1) << run.err;
}

}  // namespace
