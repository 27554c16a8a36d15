// The record of the counting scenarios' setups: which configuration makes a
// scenario a new setup, what a start reads back, and that a client's
// configuration is stored only once its setups are on file.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/constants/Constants.h"
#include "config/Configuration.h"
#include "counting/state/ScenarioSetups.h"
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
  EXPECT_TRUE(crossline(3) == ScenarioSetup::any()) << "no crossline scenario 3 any more";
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
    setups.apply(withScenarios({3, 4}), false);
  }
}

TEST_F(ScenarioSetupsTest, ARecordThatCannotBeReadLetsTheStoredScenariosReadTheirFiles) {
  ovk::log::CaptureForTest log;
  root.writeFile(scenarioSetupsFilePath, R"({"crosslinecounting":{"3":{"setup":"x"}}})");
  setups.load();
  EXPECT_TRUE(
      log.contains(LOG_WARNING,
                   "The setups of the counting scenarios not read (a setup is not a positive whole number): "
                   "each reads the files it finds\n"));
  setups.apply(withScenarios({3}), false);
  EXPECT_TRUE(crossline(3).readsOlderFiles);
  EXPECT_NE(root.readFile(scenarioSetupsFilePath).value_or("").find("\"3\""), std::string::npos)
      << "written anew";
}

// A client's configuration is stored only once its setups are on file, and
// one that is not stored leaves the setups as they were.
TEST_F(ScenarioSetupsTest, AClientsConfigurationIsStoredOnlyOnceItsSetupsAreOnFile) {
  setups.load();
  setups.apply(withScenarios({3}), false);
  const ScenarioSetup three = crossline(3);

  bool recordedFirst = false;
  EXPECT_TRUE(setups.recordThenStore(withScenarios({4}), [&] {
    recordedFirst = root.readFile(scenarioSetupsFilePath).value_or("").find("\"4\"") != std::string::npos;
    return true;
  }));
  EXPECT_TRUE(recordedFirst);
  EXPECT_TRUE(crossline(3) == ScenarioSetup::any()) << "removed";

  const ScenarioSetup four = crossline(4);
  EXPECT_FALSE(setups.recordThenStore(withScenarios({3}), [] { return false; }));
  EXPECT_TRUE(crossline(4) == four) << "not stored: as it was";
  setups.load();
  setups.apply(withScenarios({4}), false);
  EXPECT_TRUE(crossline(4) == four) << "and so on file";

  // A record whose last write failed goes on file before an unchanged
  // configuration is stored again.
  fs::remove(root.at(scenarioSetupsFilePath));
  fs::create_directories(root.at(scenarioSetupsFilePath + "/refused"));
  setups.load();
  setups.apply(withScenarios({4}), false);
  fs::remove_all(root.at(scenarioSetupsFilePath));
  EXPECT_TRUE(setups.recordThenStore(withScenarios({4}), [&] {
    return root.readFile(scenarioSetupsFilePath).value_or("").find("\"4\"") != std::string::npos;
  }));

  // The record cannot be written: the configuration is not stored.
  fs::remove(root.at(scenarioSetupsFilePath));
  fs::create_directories(root.at(scenarioSetupsFilePath + "/refused"));
  bool stored = false;
  EXPECT_FALSE(setups.recordThenStore(withScenarios({3, 4}), [&] { return stored = true; }));
  EXPECT_FALSE(stored);
  EXPECT_TRUE(crossline(3) == ScenarioSetup::any());
  EXPECT_NE(crossline(3).token, three.token);
}

}  // namespace
}  // namespace scw
