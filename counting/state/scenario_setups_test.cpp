// The record of the counting scenarios' setups: which configuration makes a
// scenario a new setup, what a start reads back (whatever was killed,
// damaged or replaced), and that a client's configuration is stored only
// once its setups are on file.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/constants/Constants.h"
#include "config/Configuration.h"
#include "counting/state/ScenarioSetups.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"

namespace scw {
namespace {

namespace fs = std::filesystem;

// Crossline counting scenarios on camera 1, occupancy ones on it too, and
// crossline ones on camera 2, which is switched off.
Configuration withScenarios(const std::vector<int>& crosslines, const std::vector<int>& occupancies = {},
                            const std::vector<int>& offCrosslines = {}) {
  Config::Scenarios scenarios;
  const auto addCrossline = [&scenarios](int id, int device) {
    scenarios.crosslineCountingScenarios.emplace_back(
        id, "Count", Keys::crosslinecounting, std::vector<int>{device},
        Config::CountingLine({0.0, -0.9, 0.0, 0.9}, "leftToRight"),
        Config::PassthroughThresholdConfiguration(false, 0), Config::AccumulatedCounts(),
        Config::EventInterval(false));
  };
  for (int id : crosslines) addCrossline(id, 1);
  for (int id : offCrosslines) addCrossline(id, 2);
  for (int id : occupancies) {
    scenarios.occupancyInAreaScenarios.emplace_back(
        id, "Queue", Keys::occupancyInArea, std::vector<int>{1},
        Config::IncludeArea({-0.6, -0.6, -0.6, 0.6, 0.6, 0.6, 0.6, -0.6}),
        Config::OccupancyThreshold(false, 0, Config::OccupancyThresholdOperator::MoreThan, 0),
        Config::EventInterval(false));
  }
  Configuration configuration({Config::Device(1, 0, "camera", true), Config::Device(2, 0, "camera", false)},
                              scenarios, {}, {});
  configuration.pruneInactiveDevices();
  return configuration;
}

class ScenarioSetupsTest : public ::testing::Test {
 protected:
  ScenarioSetupsTest() { fs::create_directories(root.at(localDataPath)); }

  static ScenarioSetup crossline(int id) {
    return ScenarioSetups::instance().of(Keys::crosslinecounting, id);
  }
  // A client's configuration stored as the text `text`.
  bool store(const Configuration& configuration, const std::string& text) {
    return setups.recordThenStore(configuration, text, [&] {
      root.writeFile(configFilePath, text);
      return true;
    });
  }
  // The disk as a kill leaves it, put back later.
  std::vector<std::pair<std::string, std::optional<std::string>>> diskNow() const {
    std::vector<std::pair<std::string, std::optional<std::string>>> files;
    for (const std::string* path : {&configFilePath, &scenarioSetupsFilePath, &scenarioSetupsCopyFilePath})
      files.emplace_back(*path, root.readFile(*path));
    return files;
  }
  void putBack(const std::vector<std::pair<std::string, std::optional<std::string>>>& files) const {
    for (const auto& [path, text] : files) {
      fs::remove_all(root.at(path));
      if (text) root.writeFile(path, *text);
    }
  }

  ovk::testing::TempDeviceRoot root;
  ScenarioSetups& setups = ScenarioSetups::instance();
};

// Along a run of configurations: a scenario that stays keeps its setup (its
// camera switched off too); one that comes, comes back or changes kind is a
// new setup; only the start's stored scenarios read the files they find.
TEST_F(ScenarioSetupsTest, AScenarioThatComesBackOrChangesKindIsANewSetup) {
  setups.load();
  setups.apply(withScenarios({3}), false);  // the start
  const ScenarioSetup first = crossline(3);
  EXPECT_NE(first.token, 0u);
  EXPECT_TRUE(first.readsOlderFiles) << "stored before setups were recorded";
  EXPECT_TRUE(first.owns(0));
  EXPECT_FALSE(first.owns(first.token + 1)) << "a file that names another setup is never its";

  setups.apply(withScenarios({3, 5}), false);
  EXPECT_TRUE(crossline(3) == first) << "kept";
  EXPECT_FALSE(crossline(5).readsOlderFiles) << "added by a client";
  setups.apply(withScenarios({5}, {}, {3}), false);
  EXPECT_TRUE(crossline(3) == first) << "its camera switched off";

  setups.apply(withScenarios({5}), false);
  setups.apply(withScenarios({3, 5}), false);
  const ScenarioSetup back = crossline(3);
  EXPECT_NE(back.token, first.token) << "removed and added back";
  EXPECT_FALSE(back.readsOlderFiles);

  setups.apply(withScenarios({5}, {3}), false);
  EXPECT_TRUE(crossline(3) == ScenarioSetup{}) << "no crossline scenario 3 any more";
  EXPECT_FALSE(crossline(3).owns(0));
  const ScenarioSetup occupancy = setups.of(Keys::occupancyInArea, 3);
  setups.apply(withScenarios({3, 5}), false);
  EXPECT_NE(crossline(3).token, back.token) << "another kind and back";
  EXPECT_NE(crossline(3).token, occupancy.token);
}

// A start reads the record back; one that keeps every file keeps the setups
// of the scenarios it does not run, so that a client who puts their
// configuration back goes on from their files; one that runs as stored ends them.
TEST_F(ScenarioSetupsTest, AStartGoesOnFromTheRecordOnFile) {
  setups.load();
  setups.apply(withScenarios({3, 4}), false);
  setups.apply(withScenarios({3, 4}), false);
  const ScenarioSetup three = crossline(3), four = crossline(4);

  for (const bool keepOthers : {true, false}) {
    SCOPED_TRACE(keepOthers ? "keeping every file" : "as stored");
    setups.load();
    setups.apply(withScenarios({3}), keepOthers);
    EXPECT_TRUE(crossline(3) == three);
    setups.apply(withScenarios({3, 4}), false);  // a client's
    EXPECT_EQ(crossline(4) == four, keepOthers);
    EXPECT_EQ(crossline(4).readsOlderFiles, keepOthers) << "a scenario the record lacks is a new one";
    setups.apply(withScenarios({3, 4}), false);
  }
}

// A kill while a client's configuration is stored, before or after it is in
// place: the start finds the setups of whichever configuration is stored,
// also when it keeps every file. Scenario 4 leaves, 5 comes.
TEST_F(ScenarioSetupsTest, AKillWhileAConfigurationIsStoredLeavesTheSetupsOfTheOneStored) {
  for (const bool inPlace : {false, true}) {
    for (const bool keepOthers : {false, true}) {
      SCOPED_TRACE(std::string(inPlace ? "killed once it is in place" : "killed before it is in place") +
                   (keepOthers ? ", a start keeping every file" : ""));
      fs::remove_all(root.at(localDataPath));
      root.writeFile(configFilePath, "A");
      setups.load();
      setups.apply(withScenarios({3, 4}), false);
      const ScenarioSetup three = crossline(3), four = crossline(4);
      std::vector<std::pair<std::string, std::optional<std::string>>> killed;
      EXPECT_TRUE(setups.recordThenStore(withScenarios({3, 5}), "B", [&] {
        if (inPlace) root.writeFile(configFilePath, "B");
        killed = diskNow();
        return true;
      }));
      const ScenarioSetup five = crossline(5);
      putBack(killed);

      setups.load();
      setups.apply(inPlace ? withScenarios({3, 5}) : withScenarios({3, 4}), keepOthers);
      EXPECT_TRUE(crossline(3) == three);
      EXPECT_TRUE(crossline(inPlace ? 5 : 4) == (inPlace ? five : four)) << "the stored one's setups";
      EXPECT_TRUE(crossline(inPlace ? 4 : 5) == ScenarioSetup{}) << "none of the other's";
      EXPECT_TRUE(store(withScenarios({3, 4, 5}), "C"));
      EXPECT_EQ(crossline(4) == four, !inPlace) << "4 added back is a new setup, only after its removal";
    }
  }
}

// No one damaged file decides: a record missing, damaged or of another
// camera gives way to its copy (and the other way round), two that
// disagree to the one the counting files name; with neither, the stored
// scenarios read only the files that name no setup. Each fallback is a
// warning, and the start puts the record back on file.
TEST_F(ScenarioSetupsTest, ARecordLostDamagedOrReplacedGivesWayToItsCopyOrToNone) {
  struct Row {
    const char* name;
    std::optional<std::string> record;  // what is put there; nothing: removed
    std::optional<std::string> copy;    // the same; "=" leaves it as written
    bool ownSetupKept;
    const char* warning;
    int level = LOG_WARNING;
  };
  const std::string another = R"({"crosslinecounting":{"3":{"setup":999}}})";
  const Row rows[] = {
      {"the record deleted", std::nullopt, "=", true,
       "The record of the counting scenarios' setups not read (missing): its copy is used\n"},
      {"the record garbage", "x{", "=", true,
       "The record of the counting scenarios' setups not read (not a JSON object): its copy is used\n"},
      {"the record cut short", R"({"crosslinecounting":{"3":{"se)", "=", true,
       "The record of the counting scenarios' setups not read (not a JSON object): its copy is used\n"},
      {"the record another camera's", another, "=", true,
       "The record of the counting scenarios' setups and its copy disagree: the copy is used (the counting files "
       "name 1 of its setups, 0 of the other's)\n"},
      {"the copy another camera's", "=", another, true,
       "The record of the counting scenarios' setups and its copy disagree: the record is used (the counting "
       "files name 1 of its setups, 0 of the other's)\n"},
      {"the copy deleted (or never written, by an earlier version)", "=", std::nullopt, true,
       "The copy of the record of the counting scenarios' setups is missing: made from the record\n", LOG_INFO},
      {"the copy garbage", "=", "{", true,
       "The copy of the record of the counting scenarios' setups not read (not a JSON object): the record is used\n"},
      {"both deleted", std::nullopt, std::nullopt, false,
       "The setups of the counting scenarios not read (missing, and its copy): each stored scenario reads only "
       "the files that name no setup\n"},
      {"both garbage", "x", "x", false,
       "The setups of the counting scenarios not read (not a JSON object): each stored scenario reads only the "
       "files that name no setup\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root.at(localDataPath));
    fs::create_directories(root.at(localDataPath));
    setups.load();
    setups.apply(withScenarios({3}), false);
    const ScenarioSetup three = crossline(3);
    root.writeFile(crosslineCountingAccumulationPrefix + "3.json",
                   R"({"human":4,"setup":)" + std::to_string(three.token) + "}");
    for (const auto& [path, text] : {std::make_pair(&scenarioSetupsFilePath, row.record),
                                     std::make_pair(&scenarioSetupsCopyFilePath, row.copy)}) {
      if (text == std::string("=")) continue;
      fs::remove(root.at(*path));
      if (text) root.writeFile(*path, *text);
    }
    ovk::log::CaptureForTest log;
    setups.load();
    EXPECT_TRUE(log.contains(row.level, row.warning));
    setups.apply(withScenarios({3}), false);
    EXPECT_EQ(crossline(3) == three, row.ownSetupKept);
    EXPECT_EQ(crossline(3).owns(three.token), row.ownSetupKept) << "never a file of a setup it cannot tell";
    const std::string written = root.readFile(scenarioSetupsFilePath).value_or("");
    EXPECT_EQ(root.readFile(scenarioSetupsCopyFilePath), written) << "both on file again";
    EXPECT_NE(written.find("\"setup\":" + std::to_string(crossline(3).token)), std::string::npos);
  }
}

// A write of the record that failed is made within a second of the disk
// taking it, by a thread of its own: no scene or configuration needed.
TEST_F(ScenarioSetupsTest, ARefusedWriteIsMadeOnceTheDiskTakesItWithoutScenes) {
  ovk::clock::ManualClockForTest clock;
  fs::create_directories(root.at(scenarioSetupsFilePath + "/refused"));
  setups.load();
  setups.apply(withScenarios({3}), false);
  fs::remove_all(root.at(scenarioSetupsFilePath));
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(ScenarioSetups::saveDueNowForTest()) << "no thread while the write is pending";
  const std::string written = root.readFile(scenarioSetupsFilePath).value_or("");
  EXPECT_NE(written.find("\"setup\":" + std::to_string(crossline(3).token)), std::string::npos);
  EXPECT_EQ(root.readFile(scenarioSetupsCopyFilePath), written);
  setups.saveAtStop();
  EXPECT_FALSE(ScenarioSetups::saveDueNowForTest()) << "the thread ends with the stop";
}

// The first start of this version finds no record and files that name no
// setup: they are the stored scenarios', and where a configuration is kept
// aside, those of its scenarios too, for the client who sets it again.
TEST_F(ScenarioSetupsTest, AnUpgradeKeepsTheFilesOfAConfigurationKeptAside) {
  root.writeFile(crosslineCountingAccumulationPrefix + "3.json", R"({"human":20})");
  root.writeFile(occupancyInAreaHistoryPrefix + "6", "an earlier version's history");
  for (const bool keepOthers : {true, false}) {
    SCOPED_TRACE(keepOthers ? "a configuration kept aside" : "none kept aside");
    fs::remove(root.at(scenarioSetupsFilePath));
    fs::remove(root.at(scenarioSetupsCopyFilePath));
    ovk::log::CaptureForTest log;
    setups.load();
    EXPECT_FALSE(log.contains(LOG_WARNING, "The setups of the counting scenarios not read")) << "nothing lost";
    setups.apply(withScenarios({}), keepOthers);  // the default runs
    setups.load();                                // and again at a later start
    setups.apply(withScenarios({}), keepOthers);
    EXPECT_TRUE(store(withScenarios({3}, {6}), "put back"));
    EXPECT_EQ(crossline(3).owns(0), keepOthers);
    EXPECT_EQ(setups.of(Keys::occupancyInArea, 6).owns(0), keepOthers);
  }
}

// A client's configuration is stored only once its setups are on file, and
// one that is not stored leaves the setups as they were.
TEST_F(ScenarioSetupsTest, AClientsConfigurationIsStoredOnlyOnceItsSetupsAreOnFile) {
  setups.load();
  setups.apply(withScenarios({3}), false);
  const ScenarioSetup three = crossline(3);
  const auto recorded = [this](const char* id) {
    return root.readFile(scenarioSetupsFilePath).value_or("").find(id) != std::string::npos &&
           root.readFile(scenarioSetupsCopyFilePath).value_or("").find(id) != std::string::npos;
  };

  bool recordedFirst = false;
  EXPECT_TRUE(setups.recordThenStore(withScenarios({4}), "4", [&] {
    recordedFirst = recorded("\"4\"");
    return true;
  }));
  EXPECT_TRUE(recordedFirst);
  EXPECT_TRUE(crossline(3) == ScenarioSetup{}) << "removed";
  EXPECT_FALSE(recorded("\"3\"")) << "and gone from the record once stored";

  const ScenarioSetup four = crossline(4);
  EXPECT_FALSE(setups.recordThenStore(withScenarios({3}), "3", [] { return false; }));
  EXPECT_TRUE(crossline(4) == four) << "not stored: as it was";
  setups.load();
  setups.apply(withScenarios({4}), false);
  EXPECT_TRUE(crossline(4) == four) << "and so on file";

  // A record gone from disk, or whose last write failed, goes on file
  // before an unchanged configuration is stored again.
  for (const bool failed : {false, true}) {
    SCOPED_TRACE(failed ? "its last write failed" : "deleted while running");
    fs::remove(root.at(scenarioSetupsFilePath));
    fs::remove(root.at(scenarioSetupsCopyFilePath));
    if (failed) {
      fs::create_directories(root.at(scenarioSetupsFilePath + "/refused"));
      setups.load();
      setups.apply(withScenarios({4}), false);
      fs::remove_all(root.at(scenarioSetupsFilePath));
    }
    EXPECT_TRUE(setups.recordThenStore(withScenarios({4}), "4", [&] { return recorded("\"4\""); }));
  }

  // The record cannot be written: the configuration is not stored.
  fs::remove(root.at(scenarioSetupsFilePath));
  fs::create_directories(root.at(scenarioSetupsFilePath + "/refused"));
  bool stored = false;
  EXPECT_FALSE(setups.recordThenStore(withScenarios({3, 4}), "3 4", [&] { return stored = true; }));
  EXPECT_FALSE(stored);
  EXPECT_TRUE(crossline(3) == ScenarioSetup{});
  EXPECT_NE(crossline(3).token, three.token);
}

}  // namespace
}  // namespace scw
