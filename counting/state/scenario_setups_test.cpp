// The record of the counting scenarios' setups: which configuration makes a
// scenario a new setup, what a start reads back (whatever was killed,
// damaged or replaced), and that a client's configuration is stored only
// once its setups are on file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "app/constants/Constants.h"
#include "config/Configuration.h"
#include "counting/history/HistoryWriter.h"
#include "counting/state/ScenarioSetups.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/Unsaved.h"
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

  // A folder that refuses every write: the counting data folder replaced by
  // a file (root writes into any folder whatever its mode), put back by allow().
  void refuse() const {
    fs::rename(root.at(localDataPath), root.at(localDataPath + ".away"));
    root.writeFile(localDataPath, "x");
  }
  void allow() const {
    fs::remove(root.at(localDataPath));
    fs::rename(root.at(localDataPath + ".away"), root.at(localDataPath));
  }
  // The stored configuration as a client's text holds its counting scenarios.
  static std::string configText(const std::vector<int>& crosslines, const std::string& name = "") {
    std::string text = R"({"name":")" + name + R"(","scenarios":[)";
    for (int id : crosslines)
      text += (text.back() == '[' ? "" : ",") + std::string(R"({"id":)") + std::to_string(id) +
              R"(,"type":"crosslinecounting"})";
    return text + "]}";
  }
  // A counts file of scenario `id` naming `token`, last written `age` ago.
  void countsOnDisk(int id, std::uint32_t token, std::chrono::hours age = std::chrono::hours(0)) const {
    const std::string path = crosslineCountingAccumulationPrefix + std::to_string(id) + ".json";
    root.writeFile(path, R"({"human":4,"setup":)" + std::to_string(token) + "}");
    fs::last_write_time(root.at(path), fs::file_time_type::clock::now() - age);
  }
  // The start, guarded: one that waits on what is at a record's path fails
  // after 20 s, and is let go by writing to it.
  void loadGuarded() {
    auto loading = std::async(std::launch::async, [this] { setups.load(); });
    if (loading.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return;
    ADD_FAILURE() << "the start waited on what is at a record's path";
    do {
      for (const std::string* path : {&scenarioSetupsFilePath, &scenarioSetupsCopyFilePath}) {
        const int fd = ::open(root.at(*path).c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
    } while (loading.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready);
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

// Puts what a row names at a record's path: a text, nothing, a FIFO or a
// directory; "=" leaves it as written.
void putAt(const ovk::testing::TempDeviceRoot& root, const std::string& path, const std::optional<std::string>& what) {
  if (what == std::string("=")) return;
  fs::remove_all(root.at(path));
  if (what == std::string("<fifo>")) {
    ASSERT_EQ(::mkfifo(root.at(path).c_str(), 0600), 0);
  } else if (what == std::string("<directory>")) {
    root.writeFile(path + "/inside", "x");
  } else if (what) {
    root.writeFile(path, *what);
  }
}

// No one damaged file decides: a record missing, damaged, short of a stored
// scenario, of another camera or no file at all gives way to its copy (and
// the other way round); with neither, or with the one file of the version
// before, each stored scenario takes the setup its counting files name.
// Each fallback is a warning, the start waits on nothing, and both files
// are on file again.
TEST_F(ScenarioSetupsTest, ARecordLostDamagedOrReplacedGivesWayToItsCopyOrToTheFilesOnDisk) {
  struct Row {
    const char* name;
    std::optional<std::string> record;  // what is put there (putAt)
    std::optional<std::string> copy;
    std::string warning;
    int level = LOG_WARNING;
  };
  const std::string another = R"({"crosslinecounting":{"3":{"setup":999},"4":{"setup":998}},"generation":70})";
  const std::string readNotCopy = "The record of the counting scenarios' setups not read (";
  const std::string copyNotRead = "The copy of the record of the counting scenarios' setups not read (";
  const std::string disagree = "The record of the counting scenarios' setups and its copy disagree: the ";
  const std::string neither = "The setups of the counting scenarios not read (";
  const std::string fromDisk = "): each scenario takes the setup its counting files name\n";
  const Row rows[] = {
      {"the record deleted", std::nullopt, "=", (readNotCopy + "missing): its copy is used\n")},
      {"the record garbage", "x{", "=", (readNotCopy + "not a JSON object): its copy is used\n")},
      {"the record cut short", R"({"crosslinecounting":{"3":{"se)", "=",
       (readNotCopy + "not a JSON object): its copy is used\n")},
      {"the record a FIFO", "<fifo>", "=", (readNotCopy + "not a regular file): its copy is used\n")},
      {"the record a directory", "<directory>", "=",
       (readNotCopy + "not a regular file): its copy is used\n")},
      {"the record short of scenario 4", "SHORT", "=",
       (disagree + "copy is used (the other lacks a stored scenario)\n")},
      {"the record {}", "{}", "=", (disagree + "copy is used (the other lacks a stored scenario)\n")},
      {"the record another camera's", another, "=",
       (disagree + "copy is used (the other goes with another configuration)\n")},
      {"the copy another camera's", "=", another,
       (disagree + "record is used (the other goes with another configuration)\n")},
      {"the copy deleted (or never written, by an earlier version)", "=", std::nullopt,
       "The copy of the record of the counting scenarios' setups is missing: made from the record\n", LOG_INFO},
      {"the copy garbage", "=", "{", (copyNotRead + "not a JSON object): the record is used\n")},
      {"the copy a FIFO", "=", "<fifo>", (copyNotRead + "not a regular file): the record is used\n")},
      {"the copy a directory", "=", "<directory>", (copyNotRead + "not a regular file): the record is used\n")},
      {"both deleted", std::nullopt, std::nullopt, (neither + "missing, and its copy" + fromDisk)},
      {"both garbage", "x", "x", (neither + "not a JSON object" + fromDisk)},
      {"the version before's one file garbage", "x", std::nullopt, (neither + "not a JSON object" + fromDisk)},
      {"the version before's one file killed before its configuration went without 4", "SHORT", std::nullopt,
       "Scenario 4 is stored but not on the record of the counting scenarios' setups: it takes the setup its files "
       "name\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root.at(localDataPath));
    fs::create_directories(root.at(localDataPath));
    root.writeFile(configFilePath, configText({3, 4}));
    setups.load();
    setups.apply(withScenarios({3, 4}), false);
    const ScenarioSetup three = crossline(3), four = crossline(4);
    countsOnDisk(3, three.token);
    countsOnDisk(4, four.token);
    const std::string shortOfFour = R"({"crosslinecounting":{"3":{"setup":)" + std::to_string(three.token) + "}}}";
    putAt(root, scenarioSetupsFilePath, row.record == std::string("SHORT") ? shortOfFour : row.record);
    putAt(root, scenarioSetupsCopyFilePath, row.copy);
    ovk::log::CaptureForTest log;
    loadGuarded();
    EXPECT_TRUE(log.contains(row.level, row.warning)) << row.warning;
    setups.apply(withScenarios({3, 4}), false);
    EXPECT_EQ(crossline(3).token, three.token) << "its own files kept";
    EXPECT_EQ(crossline(4).token, four.token);
    const std::string written = root.readFile(scenarioSetupsFilePath).value_or("");
    EXPECT_EQ(root.readFile(scenarioSetupsCopyFilePath), written) << "both on file again";
    EXPECT_NE(written.find("\"setup\":" + std::to_string(four.token)), std::string::npos);
    EXPECT_TRUE(store(withScenarios({3, 4}), configText({4, 3}))) << "and a change goes on";
  }
}

// A start stores the configuration again, in its own layout or upgraded:
// the record goes on with it, so a scenario added back while the folders
// refused, whose new setup has written nothing yet, never reads its earlier
// setup's files at a later start.
TEST_F(ScenarioSetupsTest, TheRecordGoesWithTheConfigurationAStartStoresAgain) {
  const std::string stored = configText({3}, "added back");
  const std::pair<const char*, std::string> rows[] = {
      {"in another layout", "  " + stored + "\n"},
      {"upgraded", stored.substr(0, stored.size() - 1) + R"(,"upgraded":true})"}};
  for (const auto& [name, againAtStart] : rows) {
    SCOPED_TRACE(name);
    fs::remove_all(root.at(localDataPath));
    root.writeFile(configFilePath, configText({3}));
    setups.load();
    setups.apply(withScenarios({3}), false);
    countsOnDisk(3, crossline(3).token);  // the earlier setup's, kept by a refusal
    ASSERT_TRUE(store(withScenarios({}), configText({})));
    ASSERT_TRUE(store(withScenarios({3}), stored));
    const ScenarioSetup addedBack = crossline(3);

    setups.load();  // a start that stores the configuration again
    root.writeFile(configFilePath, againAtStart);
    setups.apply(withScenarios({3}), false);
    ovk::log::CaptureForTest log;
    setups.load();  // and the next
    setups.apply(withScenarios({3}), false);
    EXPECT_FALSE(log.contains(LOG_WARNING, "The record of the counting scenarios' setups goes with another "
                                           "configuration: scenario 3 takes the setup its files written last name\n"));
    EXPECT_EQ(crossline(3).token, addedBack.token);
  }
}

// Many small synced writes: on a memory file system where there is one.
class ScenarioSetupsInMemory : private ovk::testing::TempFilesInMemory, public ScenarioSetupsTest {};

// Every way the two files can be found at a start, against scenario 3's
// files of its current setup, of an earlier one (removed and added back
// while a refusal kept them), or both: no scenario loses its own files and,
// where anything on disk tells them apart, none reads an earlier setup's;
// the start and the next change go on, and both files end current. Where
// neither file is current and only the earlier setup left files, nothing
// tells that a later one exists.
TEST_F(ScenarioSetupsInMemory, EveryRecordAndCopyAStartMayFindKeepEachScenarioOnItsOwnFiles) {
  enum class As { current, missing, garbage, cutShort, shortOfAScenario, stale, anotherCamera, notAFile };
  const std::vector<std::pair<As, const char*>> kinds = {
      {As::current, "current"},          {As::missing, "missing"}, {As::garbage, "garbage"},
      {As::cutShort, "cut short"},       {As::shortOfAScenario, "short of 3"}, {As::stale, "stale"},
      {As::anotherCamera, "another camera's"}, {As::notAFile, "no file"}};
  enum class Disk { current, earlier, both };

  // Scenario 3 set up, removed and added back; 4 stays.
  root.writeFile(configFilePath, configText({3, 4}));
  setups.load();
  setups.apply(withScenarios({3, 4}), false);
  const ScenarioSetup earlier = crossline(3), four = crossline(4);
  const std::string staleText = *root.readFile(scenarioSetupsFilePath);
  ASSERT_TRUE(store(withScenarios({4}), configText({4})));
  const std::string shortText = *root.readFile(scenarioSetupsFilePath);
  const std::string stored = configText({3, 4}, "3 added back");
  ASSERT_TRUE(store(withScenarios({3, 4}), stored));
  const ScenarioSetup current = crossline(3);
  ASSERT_NE(current.token, earlier.token);
  const std::string currentText = *root.readFile(scenarioSetupsFilePath);
  const std::string anotherText =
      R"({"crosslinecounting":{"3":{"setup":999},"4":{"setup":998}},"generation":900,"stored":"0123456789abcdef"})";
  // The earlier setup's history, written before the removal: made once, copied into each row.
  const fs::path earlierHistory = root.at("/earlier_history");
  {
    CrosslineHistoryWriter(3, {"human"}, crosslineCountingHistoryPrefix, 3360, 900, earlier);
    fs::rename(root.at(crosslineCountingHistoryPrefix + "3"), earlierHistory);
  }
  const auto text = [&](As as) -> std::optional<std::string> {
    switch (as) {
      case As::current: return currentText;
      case As::missing: return std::nullopt;
      case As::garbage: return std::string("x{");
      case As::cutShort: return currentText.substr(0, currentText.size() / 2);
      case As::shortOfAScenario: return shortText;
      case As::stale: return staleText;
      case As::anotherCamera: return anotherText;
      case As::notAFile: return std::string("<fifo>");
    }
    return std::nullopt;
  };

  for (const Disk disk : {Disk::current, Disk::earlier, Disk::both}) {
    for (const auto& [record, recordName] : kinds) {
      for (const auto& [copy, copyName] : kinds) {
        const char* diskName = disk == Disk::current ? "current" : disk == Disk::earlier ? "earlier" : "both";
        SCOPED_TRACE(std::string("record ") + recordName + ", copy " + copyName + ", files of the " + diskName +
                     " setup");
        fs::remove_all(root.at(localDataPath));
        fs::remove_all(root.at(objectCountingHistoryPath));
        root.writeFile(configFilePath, stored);
        countsOnDisk(4, four.token);
        if (disk != Disk::current) {
          fs::create_directories(root.at(objectCountingHistoryPath));
          fs::copy_file(earlierHistory, root.at(crosslineCountingHistoryPrefix + "3"));
          fs::last_write_time(root.at(crosslineCountingHistoryPrefix + "3"),
                              fs::file_time_type::clock::now() - std::chrono::hours(2));
        }
        if (disk != Disk::earlier) countsOnDisk(3, current.token);
        putAt(root, scenarioSetupsFilePath, text(record));
        putAt(root, scenarioSetupsCopyFilePath, text(copy));

        loadGuarded();
        setups.apply(withScenarios({3, 4}), false);
        const bool told = record == As::current || copy == As::current || disk != Disk::earlier;
        if (told) {
          EXPECT_TRUE(crossline(3).owns(current.token)) << "its own files";
          EXPECT_FALSE(crossline(3).owns(earlier.token)) << "never the earlier setup's";
        }
        EXPECT_EQ(crossline(4).token, four.token);
        EXPECT_TRUE(store(withScenarios({3, 4}), configText({4, 3}))) << "a change goes on";
        const std::optional<std::string> written = root.readFile(scenarioSetupsFilePath);
        ASSERT_TRUE(written);
        EXPECT_EQ(root.readFile(scenarioSetupsCopyFilePath), written) << "both current";
        std::string problem;
        const auto onFile = ScenarioSetups::parse(*written, problem);
        ASSERT_TRUE(onFile) << problem;
        EXPECT_EQ(onFile->setups.at({Keys::crosslinecounting, 3}).token, crossline(3).token);
      }
    }
  }
}

// A write of the record that failed is made within a second of the disk
// taking it, by a thread of its own: no scene or configuration needed.
TEST_F(ScenarioSetupsTest, ARefusedWriteIsMadeOnceTheDiskTakesItWithoutScenes) {
  ovk::clock::ManualClockForTest clock;
  setups.load();
  refuse();
  setups.apply(withScenarios({3}), false);
  EXPECT_EQ(ovk::unsaved::list(), std::vector<std::string>{"the record of the counting scenarios' setups"});
  allow();
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(ScenarioSetups::saveDueNowForTest()) << "no thread while the write is pending";
  const std::string written = root.readFile(scenarioSetupsFilePath).value_or("");
  EXPECT_NE(written.find("\"setup\":" + std::to_string(crossline(3).token)), std::string::npos);
  EXPECT_EQ(root.readFile(scenarioSetupsCopyFilePath), written);
  EXPECT_TRUE(ovk::unsaved::list().empty());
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
      setups.load();
      refuse();
      setups.apply(withScenarios({4}), false);
      allow();
    }
    EXPECT_TRUE(setups.recordThenStore(withScenarios({4}), "4", [&] { return recorded("\"4\""); }));
  }

  // The record cannot be written: the configuration is not stored.
  refuse();
  bool stored = false;
  EXPECT_FALSE(setups.recordThenStore(withScenarios({3, 4}), "3 4", [&] { return stored = true; }));
  allow();
  EXPECT_FALSE(stored);
  EXPECT_TRUE(crossline(3) == ScenarioSetup{});
  EXPECT_NE(crossline(3).token, three.token);
}

}  // namespace
}  // namespace scw
