// The counting scenarios as the program runs them: built by the scenario
// handler on a running bus from configurations, fed fused scenes, driven by
// the count commands, on real files in a device tree.

#include <gtest/gtest.h>
#include <syslog.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/conversion.hpp>

#include "app/bus/Channel.h"
#include "app/bus/testing/BusCollector.h"
#include "app/constants/Constants.h"
#include "app/messages/CoreMessages.h"
#include "config/ConfigurationMessages.h"
#include "counting/CountingScenarioBuilders.h"
#include "counting/history/HistoryReader.h"
#include "counting/scene/CountingScene.h"
#include "counting/state/CountingFiles.h"
#include "counting/state/CountingTime.h"
#include "counting/state/CrosslineCountingState.h"
#include "counting/state/ScenarioSetups.h"
#include "counting/testing/CountingTesting.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/Unsaved.h"
#include "ovk/sys/testing/TestSupport.h"
#include "scenarios/handler/ScenarioHandler.h"
#include "scenarios/scenarios_testing.h"

namespace scw {
namespace {

namespace fs = std::filesystem;
using Op = Config::OccupancyThresholdOperator;

constexpr long long kBaseUs = 100'000'000;

ParamSnapshot<VideoCapabilities, AnalyticsCapabilities> snapshot(bool subclasses) {
  ParamSnapshot<VideoCapabilities, AnalyticsCapabilities> params;
  for (int device : {1, 2}) {
    VideoSourceParams& source = params.get<VideoCapabilities>().sources[device];
    source.sensorAspectRatio = 16.0f / 9.0f;
    source.isFisheye = false;
    source.isPtz = false;
  }
  auto& analytics = params.get<AnalyticsCapabilities>();
  analytics.hasReId = false;
  analytics.availableProfiles.value = {"video"};
  analytics.subclassesAvailable = subclasses;
  return params;
}

Config::CrosslineCountingScenario crossline(int id, int device = 1, std::set<std::string> classes = {"human"}) {
  Config::CrosslineCountingScenario scenario(id, "Count", "crosslinecounting", {device},
                                             Config::CountingLine({0.0, -0.9, 0.0, 0.9}, "leftToRight"),
                                             Config::PassthroughThresholdConfiguration(true, 2),
                                             Config::AccumulatedCounts(), Config::EventInterval(false));
  scenario.objectClassifications = Config::Classifications(classes);
  return scenario;
}

Config::OccupancyInAreaScenario occupancy(int id, std::set<std::string> classes = {"human"}, int device = 1,
                                          bool eventInterval = false) {
  Config::OccupancyInAreaScenario scenario(id, "Queue", "occupancyInArea", {device},
                                           Config::IncludeArea({-0.6, -0.6, -0.6, 0.6, 0.6, 0.6, 0.6, -0.6}),
                                           Config::OccupancyThreshold(true, 0, Op::MoreThan, 0),
                                           Config::EventInterval(eventInterval));
  scenario.objectClassifications = Config::Classifications(classes);
  return scenario;
}

class CountingHandler : public ::testing::Test {
 protected:
  CountingHandler() {
    fs::create_directories(root.at(localDataPath));
    fs::create_directories(root.at("/tmp"));
  }
  void SetUp() override {
    clock_.advance(std::chrono::microseconds(kBaseUs));
    Channel::start(500, false);
    Channel::registerReceiver(collector_);
  }
  void TearDown() override {
    Channel::unregisterReceiver(collector_);
    if (handler_) Channel::unregisterReceiver(handler_);
    Channel::stop();
  }

  void startHandler(bool subclasses = true) {
    handler_ = std::make_shared<ScenarioHandler>(snapshot(subclasses), countingBuilders());
    Channel::registerReceiver(handler_);
  }
  // The configuration's number.
  std::uint64_t configure(const Config::Scenarios& scenarios) {
    const auto message = std::make_shared<NewConfigurationMessage>(Configuration({}, scenarios, {}, {}));
    Channel::sendMessage(message);
    collector_->settle();
    return message->getNumber();
  }
  // Cameras 1 and 2, camera 2 active or not, pruned as the parser prunes.
  std::uint64_t configureCameras(const Config::Scenarios& scenarios, bool secondActive,
                                 NewConfigurationMessage::OthersCountingFiles others =
                                     NewConfigurationMessage::OthersCountingFiles::Remove) {
    Configuration configuration({Config::Device(1, 0, "camera", true), Config::Device(2, 0, "camera", secondActive)},
                                scenarios, {}, {});
    configuration.pruneInactiveDevices();
    const auto message = std::make_shared<NewConfigurationMessage>(configuration, others);
    Channel::sendMessage(message);
    collector_->settle();
    return message->getNumber();
  }
  // The program ends (its states write their counts) and starts again.
  void restartHandler() {
    Channel::unregisterReceiver(handler_);
    handler_.reset();
    startHandler();
  }
  void command(std::shared_ptr<Message> message) {
    Channel::sendMessage(std::move(message));
    collector_->settle();
  }

  // One fusion step 100 ms after the last with object `id` at x on the device.
  void step(int device, std::vector<std::pair<int, float>> objects) {
    clock_.advance(std::chrono::milliseconds(100));
    timeUs_ += 100'000;
    FusedScene scene;
    scene.deviceNbr = device;
    scene.timestamp = timeUs_;
    scene.fusionProfile = "video";
    for (const auto& [id, x] : objects) {
      FusedObject object;
      object.id = id;
      object.timestamp = timeUs_;
      object.polygon = testing::boxAt(x, 0.0f, 0.1f, 0.3f);
      object.confident = true;
      object.confirmedMotion = true;
      object.classScores = {{"human", 0.9f}};
      scene.objects.push_back(std::move(object));
    }
    Channel::sendMessage(std::make_shared<FusedSceneMessage>(std::vector<FusedScene>{std::move(scene)}));
    collector_->settle();
  }
  // Object `id` crosses the line eastwards on the device.
  void cross(int id, int device = 1) {
    for (float x : {-0.5f, -0.3f, -0.1f, 0.1f, 0.3f}) step(device, {{id, x}});
  }

  std::optional<std::string> countsOnFile(int id) const { return testing::countsOnFile(root, id); }

  std::shared_ptr<CrosslineCountingSceneMessage> lastCounts() {
    auto messages = collector_->take<CrosslineCountingSceneMessage>();
    return messages.empty() ? nullptr : messages.back();
  }
  // Whether a counted object of the last steps carried the passthrough marker.
  std::vector<bool> markers() {
    std::vector<bool> found;
    for (const auto& message : collector_->take<CrosslineCountingSceneMessage>())
      for (int id : message->getScenarioIds())
        for (const auto& object : message->getAnalysis(id))
          if (object.alarmDetectionState.isAlarming() && object.id >= 0) found.push_back(object.passthroughReached);
    return found;
  }

  ovk::testing::TempDeviceRoot root;
  ovk::clock::ManualClockForTest clock_;
  long long timeUs_ = kBaseUs;
  std::shared_ptr<testing::BusCollector> collector_ = std::make_shared<testing::BusCollector>();
  std::shared_ptr<ScenarioHandler> handler_;
};

TEST_F(CountingHandler, BothKindsPostTheirCountsAndTheCommandsActOnThem) {
  startHandler();
  Config::Scenarios scenarios;
  scenarios.crosslineCountingScenarios = {crossline(3)};
  scenarios.occupancyInAreaScenarios = {occupancy(4)};
  configure(scenarios);

  cross(1);
  const auto counts = lastCounts();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->getAccumulatedCounts(3), (std::map<std::string, int>{{"human", 1}}));
  const auto occupancies = collector_->take<OccupancyInAreaSceneMessage>();
  ASSERT_FALSE(occupancies.empty());
  EXPECT_EQ(occupancies.back()->getOccupancies(4), (std::map<std::string, int>{{"human", 1}}));
  EXPECT_EQ(occupancies.back()->getAlarmStatus(4), OccupancyInArea::AlarmStatus::alarm);
  EXPECT_EQ(occupancies.back()->getThresholdTypeAndLevel(4), std::make_tuple(Op::MoreThan, 0));

  // The passthrough countdown (period 2) reloaded: the next count carries no marker.
  command(std::make_shared<ResetPassthroughMessage>(3));
  cross(2);
  cross(5);
  EXPECT_EQ(markers(), (std::vector<bool>{false, true}));

  command(std::make_shared<SendCountMessage>(3));
  step(1, {});
  EXPECT_EQ(lastCounts()->getAccumulatedCounts(3), (std::map<std::string, int>{{"human", 4}}));

  clock_.advance(std::chrono::seconds(5));
  // The reset's second, read before the scene step moves the clock on.
  const std::time_t resetAt = std::chrono::system_clock::to_time_t(ovk::clock::systemNow());
  command(std::make_shared<ResetAccumulatedCountsMessage>(3));
  step(1, {});
  const auto reset = lastCounts();
  EXPECT_EQ(reset->getAccumulatedCounts(3), (std::map<std::string, int>{{"human", 0}}));
  EXPECT_EQ(reset->getLastCountReset(3), resetAt);
}

TEST_F(CountingHandler, AScenarioMovedToAnotherDeviceGoesOnWithItsCountsAndHistory) {
  startHandler();
  Config::Scenarios scenarios;
  scenarios.crosslineCountingScenarios = {crossline(3)};
  configure(scenarios);
  cross(1);
  cross(2);
  const fs::path history = root.at(crosslineCountingHistoryPrefix + "3");
  ASSERT_TRUE(fs::exists(history));

  scenarios.crosslineCountingScenarios = {crossline(3, 2)};
  configure(scenarios);
  // The old state wrote its counts and closed its files before the new one read them.
  EXPECT_EQ(countsOnFile(3), std::string(R"({"human":2})"));
  cross(7, 2);
  const auto counts = lastCounts();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->getDeviceNbr(), 2);
  EXPECT_EQ(counts->getAccumulatedCounts(3), (std::map<std::string, int>{{"human", 3}}));
  EXPECT_TRUE(fs::exists(history));
}

// Each counting and occupancy scene carries, per scenario, what the scenario
// counted it under: the configuration that last added it, moved it to
// another camera or changed its kind, line or area, and its latest reset
// since. A camera switched off and on, or a change of anything else, keeps it.
TEST_F(CountingHandler, EveryCountingSceneCarriesTheChangeOfItsScenarioItWasCountedUnder) {
  startHandler();
  // What the last scenes of the camera carry for line 3 and area 4 (or
  // area 3 and line 4 once they swapped kinds).
  const auto stamps = [this](int camera, bool swapped = false) {
    step(camera, {});
    const auto lines = collector_->take<CrosslineCountingSceneMessage>();
    const auto areas = collector_->take<OccupancyInAreaSceneMessage>();
    EXPECT_FALSE(lines.empty() || areas.empty());
    if (lines.empty() || areas.empty()) return std::make_pair(CountingStamp{}, CountingStamp{});
    return std::make_pair(lines.back()->getStamp(swapped ? 4 : 3).value_or(CountingStamp{}),
                          areas.back()->getStamp(swapped ? 3 : 4).value_or(CountingStamp{}));
  };
  Config::Scenarios scenarios;
  scenarios.crosslineCountingScenarios = {crossline(3, 2)};
  scenarios.occupancyInAreaScenarios = {occupancy(4, {"human"}, 2)};
  const std::uint64_t added = configureCameras(scenarios, true);
  EXPECT_EQ(stamps(2), std::make_pair(CountingStamp{added, 0}, CountingStamp{added, 0}));

  const auto reset = std::make_shared<ResetAccumulatedCountsMessage>(3);
  command(reset);
  command(std::make_shared<ResetAccumulatedCountsMessage>(4));  // not a line: nothing
  command(std::make_shared<ResetAccumulatedCountsMessage>(5));  // not configured
  EXPECT_EQ(stamps(2), std::make_pair(CountingStamp{added, reset->getNumber()}, CountingStamp{added, 0}));

  // Other classes, a name, the camera off and on: the same scenarios.
  scenarios.crosslineCountingScenarios = {crossline(3, 2, {"human", "car"})};
  scenarios.occupancyInAreaScenarios[0].name = "Renamed";
  configureCameras(scenarios, true);
  configureCameras(scenarios, false);
  configureCameras(scenarios, true);
  EXPECT_EQ(stamps(2), std::make_pair(CountingStamp{added, reset->getNumber()}, CountingStamp{added, 0}));

  scenarios.crosslineCountingScenarios[0].countingLine.countingDirection = "rightToLeft";
  scenarios.occupancyInAreaScenarios[0].includeArea.vertices = {-0.5, -0.5, -0.5, 0.5, 0.5, 0.5, 0.5, -0.5};
  const std::uint64_t reshaped = configureCameras(scenarios, true);
  EXPECT_EQ(stamps(2), std::make_pair(CountingStamp{reshaped, 0}, CountingStamp{reshaped, 0}));

  scenarios.crosslineCountingScenarios[0].devices = {1};
  scenarios.occupancyInAreaScenarios[0].devices = {1};
  const std::uint64_t moved = configureCameras(scenarios, true);
  EXPECT_EQ(stamps(1), std::make_pair(CountingStamp{moved, 0}, CountingStamp{moved, 0}));

  Config::Scenarios swapped;
  swapped.crosslineCountingScenarios = {crossline(4)};
  swapped.occupancyInAreaScenarios = {occupancy(3)};
  const std::uint64_t kinds = configureCameras(swapped, true);
  EXPECT_EQ(stamps(1, true), std::make_pair(CountingStamp{kinds, 0}, CountingStamp{kinds, 0}));

  configureCameras({}, true);
  const std::uint64_t back = configureCameras(swapped, true);
  EXPECT_EQ(stamps(1, true), std::make_pair(CountingStamp{back, 0}, CountingStamp{back, 0}));
}

// A camera switched off keeps its scenarios' counts, histories and interval
// files, also across a restart, and its scenarios go on from them when it is
// switched on again.
TEST_F(CountingHandler, ScenariosOfACameraSwitchedOffAndOnGoOnFromTheirFiles) {
  Config::Scenarios scenarios;
  scenarios.crosslineCountingScenarios = {crossline(3, 2)};
  scenarios.crosslineCountingScenarios[0].eventInterval = Config::EventInterval(true);
  scenarios.occupancyInAreaScenarios = {occupancy(4, {"human"}, 2, true)};
  const std::vector<std::string> files = {
      crosslineCountingAccumulationPrefix + "3.json", crosslineCountingHistoryPrefix + "3",
      crosslineCountingIntervalPrefix + "3", occupancyInAreaHistoryPrefix + "4", occupancyInAreaIntervalPrefix + "4"};
  using Others = NewConfigurationMessage::OthersCountingFiles;

  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "off across a restart" : "off and on");
    fs::remove_all(root.at(localDataPath));
    fs::remove_all(root.at(objectCountingIntervalPath));
    fs::create_directories(root.at(localDataPath));
    startHandler();
    configureCameras(scenarios, true);
    cross(1, 2);
    cross(2, 2);
    step(2, {{8, 0.2f}, {9, 0.4f}});  // two in the area at once
    step(2, {});

    configureCameras(scenarios, false);
    if (restart) {
      restartHandler();
      // Start-up runs the stored configuration, then a client sets one, still with camera 2 off.
      configureCameras(scenarios, false, Others::Keep);
      configureCameras(scenarios, false);
    }
    for (const auto& path : files) EXPECT_TRUE(fs::exists(root.at(path))) << path << " while off";
    EXPECT_EQ(countsOnFile(3), std::string(R"({"human":2})"));

    configureCameras(scenarios, true);
    cross(5, 2);
    step(2, {});
    const auto counts = lastCounts();
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->getAccumulatedCounts(3), (std::map<std::string, int>{{"human", 3}}));
    for (const auto& path : files) EXPECT_TRUE(fs::exists(root.at(path))) << path << " once on again";

    // The histories hold what was counted before the camera went off.
    using CrosslineReader =
        MappedDataReader<InternalCrosslineCountingEntry, PublicCrosslineCountingEntry, CrosslineCountingHistoryHeader>;
    using OccupancyReader =
        MappedDataReader<InternalOccupancyInAreaEntry, PublicOccupancyInAreaEntry, OccupancyInAreaHistoryHeader>;
    const CrosslineReader crosslineHistory(3, {"human"}, crosslineCountingHistoryPrefix, 3360, 900);
    const OccupancyReader occupancyHistory(4, {"human"}, occupancyInAreaHistoryPrefix, 3360, 900);
    const auto held = crosslineHistory.getDataInterval();
    ASSERT_TRUE(held);
    const auto counted = crosslineHistory.getBuckets(held->second, held->first + 900);
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->counts.at("human"), 3u);
    const auto occupied = occupancyHistory.getBuckets(held->second, held->first + 900);
    ASSERT_TRUE(occupied);
    EXPECT_EQ(occupied->maxCounts.at("human"), 2u);

    Channel::unregisterReceiver(handler_);
    handler_.reset();
  }
}

// The counts folder becomes a file, where nothing can be written or
// deleted, and comes back later with what it held.
class CountsRefused : public CountingHandler {
 protected:
  void refuse() { refuse(folder); }
  void allow() { allow(folder); }
  static void refuse(const fs::path& which) {
    fs::rename(which, awayOf(which));
    std::ofstream(which.string()).put('x');
  }
  static void allow(const fs::path& which) {
    fs::remove(which);
    fs::rename(awayOf(which), which);
  }
  static fs::path awayOf(const fs::path& which) { return which.string() + ".away"; }
  // Every crossing scenario 3's history holds.
  static unsigned countedIn(const fs::path& file) {
    if (!fs::exists(file)) return 0u;
    const CrosslineHistoryReader reader(3, {"human"}, crosslineCountingHistoryPrefix, 3360, 900);
    const auto held = reader.getDataInterval();
    const auto buckets = held ? reader.getBuckets(held->second, held->first + 900) : std::nullopt;
    return buckets ? buckets->counts.at("human") : 0u;
  }
  std::optional<std::string> file() const { return countsOnFile(3); }
  static bool reported() {
    const std::vector<std::string> unsaved = ovk::unsaved::list();
    return std::count(unsaved.begin(), unsaved.end(), "the accumulated counts of scenario 3") > 0;
  }
  void stop() {
    Channel::unregisterReceiver(handler_);
    handler_.reset();
  }
  // The saver's retry: the save period after a failure, as any write.
  static bool retry(ovk::clock::ManualClockForTest& clock) {
    clock.advance(CrosslineCountingScenarioStateObject::countsSavePeriod);
    return CrosslineCountingScenarioStateObject::saveDueCountsNowForTest();
  }

  const fs::path folder = root.at(accumulatedCountsPath);
};

// Counts that could not be written as their camera was switched off stay
// due: written within the save period once the folder takes them, and the
// camera on again goes on from them, never from the older file. Under the
// timed reset, a camera off at midnight starts the new day from zero, also
// from the counts of the day before taken back unsaved. The timed reset
// switched on as the camera comes back after midnight goes on from the
// counts, whether taken back unsaved or read from the file.
TEST_F(CountsRefused, ACameraSwitchedOffKeepsItsAnsweredCounts) {
  const struct ZoneRead {
    ~ZoneRead() { ::tzset(); }
  } rereadZone;
  const ovk::testing::ScopedEnv utc("TZ", "UTC");
  ::tzset();
  namespace pt = boost::posix_time;
  const auto at = [this](int day, pt::time_duration time) {
    const pt::ptime utc(boost::gregorian::date(2026, 12, day), time);
    clock_.setSystemTime(std::chrono::system_clock::time_point(std::chrono::seconds(unixSecondsOf(utc))));
  };
  struct Row {
    const char* name;
    bool onBeforeTheRetry;
    bool timedReset;         // off before midnight and on after it, the timed reset on
    bool timedResetWhenOn;   // in the configuration that switches the camera on again
  };
  const Row rows[] = {
      {"on again before the retry", true, false, false},
      {"on again after it", false, false, false},
      {"timed reset, off over midnight, on again before the retry", true, true, true},
      {"timed reset switched on as it comes back after midnight, before the retry", true, false, true},
      {"timed reset switched on as it comes back after midnight, the retry before midnight", false, false, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const bool overMidnight = row.timedReset || row.timedResetWhenOn;
    Config::Scenarios scenarios;
    scenarios.crosslineCountingScenarios = {crossline(3, 2)};
    scenarios.crosslineCountingScenarios[0].accumulatedCounts.timedResetEnabled = row.timedReset;
    fs::remove_all(folder);
    if (overMidnight) at(17, pt::time_duration(23, 59, 50));
    startHandler();
    configureCameras(scenarios, true);
    cross(1, 2);
    cross(2, 2);  // within the save period
    ASSERT_EQ(file(), std::string(R"({"human":1})"));
    refuse();
    configureCameras(scenarios, false);
    if (overMidnight && row.onBeforeTheRetry) at(18, pt::time_duration(0, 0, 1));
    allow();
    EXPECT_TRUE(reported()) << "a stop now would say so";
    if (!row.onBeforeTheRetry) {
      ASSERT_TRUE(retry(clock_));
      EXPECT_EQ(file(), std::string(R"({"human":2})"));
      EXPECT_FALSE(reported());
      if (overMidnight) at(18, pt::time_duration(0, 0, 5));
    }
    scenarios.crosslineCountingScenarios[0].accumulatedCounts.timedResetEnabled = row.timedResetWhenOn;
    configureCameras(scenarios, true);
    cross(5, 2);
    const int expected = row.timedReset ? 1 : 3;
    const auto counts = lastCounts();
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->getAccumulatedCounts(3), (std::map<std::string, int>{{"human", expected}}));
    stop();
    EXPECT_EQ(file(), "{\"human\":" + std::to_string(expected) + "}");
    EXPECT_FALSE(reported());
  }
}

// A refusal that ends loses nothing more than a healthy disk would: the
// counts answered meanwhile and after are on file within the save period,
// not a minute after the failure.
TEST_F(CountsRefused, CountsAnsweredAfterARefusalAreOnFileWithinTheSavePeriod) {
  Config::Scenarios scenarios;
  scenarios.crosslineCountingScenarios = {crossline(3)};
  startHandler();
  configure(scenarios);
  cross(1);
  ASSERT_EQ(file(), std::string(R"({"human":1})"));
  refuse();
  cross(2);
  ASSERT_TRUE(retry(clock_));
  EXPECT_TRUE(reported()) << "the write was refused";
  allow();
  cross(5);
  ASSERT_TRUE(retry(clock_));
  EXPECT_EQ(file(), std::string(R"({"human":3})"));
  EXPECT_FALSE(reported());
  stop();
}

// A scenario removed while its counts can be neither written nor deleted is
// not reported as unsaved, its file goes once the folder takes it, and the
// scenario added back counts from zero, never from that file: also when it
// is added back while the folder still refuses, and the program is killed
// once the folder takes writes again, the next start reading what is on disk.
TEST_F(CountsRefused, AScenarioRemovedLeavesNothingBehind) {
  enum class Record { intact, garbage, lost };  // the setups' record at that start
  struct Row {
    const char* name;
    bool retried;       // the retry deletes the file before it is added back
    bool whileRefused;  // added back before the folder takes writes again
    bool killed;        // then a kill, and a start
    Record record;
  };
  const Row rows[] = {
      {"added back before the retry", false, false, false, Record::intact},
      {"added back after it", true, false, false, Record::intact},
      {"added back while refused, then a kill and a start", false, true, true, Record::intact},
      {"the same, the record garbage at the start", false, true, true, Record::garbage},
      {"the same, the record and its copy gone at the start", false, true, true, Record::lost}};
  Config::Scenarios scenarios;
  scenarios.crosslineCountingScenarios = {crossline(3)};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(folder);
    startHandler();
    configure(scenarios);
    cross(1);
    cross(2);
    ASSERT_EQ(file(), std::string(R"({"human":1})"));
    refuse();
    configure({});
    if (row.whileRefused) configure(scenarios);
    allow();
    if (!row.whileRefused) {
      EXPECT_FALSE(reported()) << "nobody can read them back";
    }
    if (row.retried) {
      ASSERT_TRUE(retry(clock_));
      EXPECT_FALSE(file()) << "deleted once the folder takes it";
    }
    if (row.killed) {
      // A kill leaves the disk as it is now; the stop writes what a kill would not.
      const fs::path kept = root.at("/kept");
      fs::copy(root.at(localDataPath), kept, fs::copy_options::recursive);
      stop();
      fs::remove_all(root.at(localDataPath));
      fs::rename(kept, root.at(localDataPath));
      if (row.record != Record::intact) root.writeFile(scenarioSetupsFilePath, "{\"crossline");
      if (row.record == Record::lost) fs::remove(root.at(scenarioSetupsCopyFilePath));
      startHandler();
    }
    if (!row.whileRefused || row.killed) configure(scenarios);
    step(1, {});
    auto counts = lastCounts();
    ASSERT_TRUE(counts);
    // With both copies of the record gone, nothing tells that the scenario
    // was added back: its files on disk are taken as its own.
    const int before = row.record == Record::lost ? 1 : 0;
    EXPECT_EQ(counts->getAccumulatedCounts(3), (std::map<std::string, int>{{"human", before}}));
    if (row.record != Record::lost) {
      EXPECT_NE(file(), std::string(R"({"human":1})")) << "the file from before is gone or replaced";
    }
    cross(5);
    counts = lastCounts();
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->getAccumulatedCounts(3), (std::map<std::string, int>{{"human", before + 1}}));
    stop();
    EXPECT_FALSE(reported());
  }
}

// The same for the history: a removed scenario's file that its folder would
// not let go is deleted once the folder takes it, and the scenario added
// back under its id shows none of its past.
TEST_F(CountsRefused, AScenarioAddedBackHasNoHistoryFromBefore) {
  struct Row {
    const char* name;
    bool retried;                // the retry before it is added back
    bool refusedWhenAddedBack;   // the folder takes the file only afterwards
  };
  const Row rows[] = {{"added back once the folder takes it", false, false},
                      {"added back after the retry", true, false},
                      {"added back while the folder refuses", false, true}};
  const fs::path history = root.at(objectCountingHistoryPath);
  const fs::path file = root.at(crosslineCountingHistoryPrefix + "3");
  Config::Scenarios scenarios;
  scenarios.crosslineCountingScenarios = {crossline(3)};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root.at(localDataPath));
    fs::create_directories(root.at(localDataPath));
    startHandler();
    configure(scenarios);
    cross(1);
    cross(2);
    ASSERT_EQ(countedIn(file), 2u);
    refuse(history);
    configure({});
    if (row.refusedWhenAddedBack) configure(scenarios);
    allow(history);
    if (row.retried || row.refusedWhenAddedBack) {
      ASSERT_TRUE(retry(clock_));
      EXPECT_FALSE(fs::exists(file)) << "deleted once the folder takes it";
    }
    if (!row.refusedWhenAddedBack) {
      configure(scenarios);
      cross(5);
      EXPECT_EQ(countedIn(file), 1u) << "nothing counted before the removal";
    }
    stop();
  }
}

// Where the history folder lets nothing go but its files can still be
// written (a folder without write permission), the scenario added back
// takes the file over with nothing of its past, and nothing deletes it later.
TEST_F(CountsRefused, AScenarioAddedBackWhereTheOldHistoryWillNotGoStartsItAnew) {
  if (const auto failed = ovk::testing::rerunWithoutDacOverride(
          "CountsRefused.AScenarioAddedBackWhereTheOldHistoryWillNotGoStartsItAnew")) {
    EXPECT_EQ(*failed, "");
    return;
  }
  const fs::path history = root.at(objectCountingHistoryPath);
  const fs::path file = root.at(crosslineCountingHistoryPrefix + "3");
  Config::Scenarios scenarios;
  scenarios.crosslineCountingScenarios = {crossline(3)};
  startHandler();
  configure(scenarios);
  cross(1);
  cross(2);
  fs::permissions(history, fs::perms::owner_write, fs::perm_options::remove);
  configure({});
  ASSERT_TRUE(fs::exists(file)) << "the folder let it go";
  configure(scenarios);
  cross(5);
  EXPECT_EQ(countedIn(file), 1u) << "nothing counted before the removal";
  fs::permissions(history, fs::perms::owner_write, fs::perm_options::add);
  ASSERT_TRUE(retry(clock_));
  cross(6);
  EXPECT_EQ(countedIn(file), 2u) << "the file is the scenario's now";
  stop();
}

// A scenario added back while its history folder refuses writes has no
// history at first, none from before either; once the folder takes writes
// its history is set up again, with only its own crossings.
TEST_F(CountsRefused, AHistoryThatCouldNotBeSetUpIsSetUpOnceItsFolderTakesIt) {
  const fs::path history = root.at(objectCountingHistoryPath);
  struct Row {
    const char* name;
    bool occupancy;
  };
  for (const Row& row : {Row{"crossline counting", false}, Row{"occupancy", true}}) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root.at(localDataPath));
    fs::create_directories(root.at(localDataPath));
    Config::Scenarios scenarios;
    if (row.occupancy)
      scenarios.occupancyInAreaScenarios = {occupancy(3)};
    else
      scenarios.crosslineCountingScenarios = {crossline(3)};
    const std::string& kind = row.occupancy ? Keys::occupancyInArea : Keys::crosslinecounting;
    const std::string& prefix = row.occupancy ? occupancyInAreaHistoryPrefix : crosslineCountingHistoryPrefix;
    // What the history holds for the scenario's setup; nothing when it refuses the file.
    const auto held = [&]() -> std::optional<std::uint32_t> {
      const ScenarioSetup setup = ScenarioSetups::instance().of(kind, 3);
      try {
        if (row.occupancy) {
          const OccupancyHistoryReader reader(3, {"human"}, prefix, 3360, 900, setup);
          const auto interval = reader.getDataInterval();
          const auto buckets = interval ? reader.getBuckets(interval->second, interval->first + 900) : std::nullopt;
          return buckets ? buckets->maxCounts.at("human") : 0u;
        }
        const CrosslineHistoryReader reader(3, {"human"}, prefix, 3360, 900, setup);
        const auto interval = reader.getDataInterval();
        const auto buckets = interval ? reader.getBuckets(interval->second, interval->first + 900) : std::nullopt;
        return buckets ? buckets->counts.at("human") : 0u;
      } catch (const ResourceNotAccessibleException&) {
        return std::nullopt;
      }
    };
    startHandler();
    configure(scenarios);
    cross(1);
    step(1, {{7, 0.1f}, {8, 0.2f}});  // two in the area at once
    ASSERT_EQ(held(), std::optional<std::uint32_t>(row.occupancy ? 2u : 1u));

    refuse(history);
    configure({});
    configure(scenarios);
    cross(5);
    EXPECT_EQ(held(), std::nullopt) << "nothing from before the removal";
    allow(history);
    clock_.advance(SetupRetry::firstWait);
    cross(6);
    EXPECT_EQ(held(), std::optional<std::uint32_t>(1u)) << "set up again, with its own crossing only";
    stop();
  }
}

// Event intervals of scenario 3, a crossline or an occupancy one, with
// scenes seen as they come, so that their wall-clock times, which end the
// intervals, are the clock's.
class IntervalsRefused : public CountsRefused {
 protected:
  void SetUp() override {
    CountsRefused::SetUp();
    timeUs_ = std::chrono::duration_cast<std::chrono::microseconds>(ovk::clock::steadyNow().time_since_epoch()).count();
  }
  void wait(std::chrono::seconds seconds) {
    clock_.advance(seconds);
    timeUs_ += std::chrono::duration_cast<std::chrono::microseconds>(seconds).count();
  }
  static Config::Scenarios configured(bool occupancyRow, bool on) {
    Config::Scenarios scenarios;
    if (occupancyRow) {
      scenarios.occupancyInAreaScenarios = {occupancy(3, {"human"}, 1, on)};
    } else {
      scenarios.crosslineCountingScenarios = {crossline(3)};
      scenarios.crosslineCountingScenarios[0].eventInterval = Config::EventInterval(on);
    }
    return scenarios;
  }
  // The first interval reported since the last look: its start, and its
  // count of people (for occupancy, the most at once).
  std::optional<std::pair<std::uint32_t, int>> firstReported(bool occupancyRow) {
    if (occupancyRow) {
      for (const auto& message : collector_->take<OccupancyInAreaSceneMessage>())
        if (const auto interval = message->getEventInterval(3))
          return std::make_pair(interval->start, interval->max.count("human") ? interval->max.at("human") : 0);
      return std::nullopt;
    }
    for (const auto& message : collector_->take<CrosslineCountingSceneMessage>())
      if (const auto interval = message->getEventInterval(3))
        return std::make_pair(interval->start, interval->counts.count("human") ? interval->counts.at("human") : 0);
    return std::nullopt;
  }

  const fs::path intervalFolder = root.at(objectCountingIntervalPath);
};

// Event intervals switched on while their folder refuses writes: the failure
// is logged once, whatever configurations keep them on meanwhile. Switched
// off, they stay off once the folder takes writes, whatever retry was
// pending; switched on again, the first interval starts then and holds only
// what came since.
TEST_F(IntervalsRefused, SwitchedOffTheyStayOffAndOnAgainStartAtTheSwitchOn) {
  for (const bool occupancyRow : {false, true}) {
    SCOPED_TRACE(occupancyRow ? "occupancy" : "crossline counting");
    fs::remove_all(intervalFolder);
    fs::create_directories(intervalFolder);
    ovk::log::CaptureForTest log;
    startHandler();
    refuse(intervalFolder);
    for (int configuration = 0; configuration < 3; ++configuration) {
      configure(configured(occupancyRow, true));
      wait(std::chrono::seconds(5));
    }
    EXPECT_EQ(log.count(LOG_ERR, "Failed to setup object counting event interval for scenario 3\n"), 1);

    configure(configured(occupancyRow, false));
    allow(intervalFolder);
    wait(std::chrono::seconds(5));  // past any retry's wait
    cross(1);
    cross(2);
    step(1, {{7, 0.1f}, {8, 0.2f}});  // two in the area at once
    wait(std::chrono::seconds(40));
    step(1, {});
    const std::string& prefix = occupancyRow ? occupancyInAreaIntervalPrefix : crosslineCountingIntervalPrefix;
    EXPECT_FALSE(fs::exists(root.at(prefix + "3"))) << "no interval file while off";

    const std::time_t on = std::chrono::system_clock::to_time_t(ovk::clock::systemNow());
    configure(configured(occupancyRow, true));
    cross(5);
    wait(std::chrono::seconds(61));
    step(1, {});
    const auto first = firstReported(occupancyRow);
    ASSERT_TRUE(first);
    EXPECT_GE(first->first, static_cast<std::uint32_t>(on)) << "started " << on - first->first << " s before";
    EXPECT_EQ(first->second, 1) << "only the crossing since";
    stop();
  }
}

// An interval file that a switch-off could not remove (its folder refused)
// is back when intervals are switched on again within the same minute, by a
// configuration or by a start: the first interval holds only what came since
// the switch-on, not the minute's earlier crossings, nor the most people at
// once before it.
TEST_F(IntervalsRefused, SwitchedOnAgainTheyReadNothingAFileLeftByTheSwitchOffHeld) {
  for (const auto& [occupancyRow, start] : {std::pair{false, false}, std::pair{true, false}, std::pair{false, true},
                                            std::pair{true, true}}) {
    SCOPED_TRACE(std::string(occupancyRow ? "occupancy" : "crossline counting") +
                 (start ? ", on again at a start" : ", on again"));
    fs::remove_all(intervalFolder);
    fs::create_directories(intervalFolder);
    startHandler();
    // The start of a minute, so that all before the check is in one.
    const auto sinceMinute = std::chrono::system_clock::to_time_t(ovk::clock::systemNow()) % 60;
    wait(std::chrono::seconds(61 - sinceMinute));
    configure(configured(occupancyRow, true));
    cross(1);
    step(1, {{7, 0.1f}, {8, 0.2f}});  // two in the area at once
    step(1, {});
    refuse(intervalFolder);
    configure(configured(occupancyRow, false));
    allow(intervalFolder);
    if (start) restartHandler();
    configure(configured(occupancyRow, true));
    cross(5);
    wait(std::chrono::seconds(61));
    step(1, {});
    const auto first = firstReported(occupancyRow);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->second, 1) << "only what came since the switch-on";
    stop();
  }
}

// A start that keeps every counting file (a configuration was kept aside)
// finds the counts a scenario removed before the stop left, which the stop
// could not delete: the scenario added back after the start does not read them.
TEST_F(CountingHandler, AStartKeepingEveryFileGivesAScenarioAddedBackNoneOfAnEarlierOnesCounts) {
  // As the last run left them: scenario 3 removed, its counts still there.
  root.writeFile(scenarioSetupsFilePath, R"({"crosslinecounting":{"5":{"setup":77}}})");
  root.writeFile(crosslineCountingAccumulationPrefix + "3.json", R"({"human":4,"setup":41})");
  startHandler();
  configureCameras({}, true, NewConfigurationMessage::OthersCountingFiles::Keep);
  ASSERT_TRUE(fs::exists(root.at(crosslineCountingAccumulationPrefix + "3.json"))) << "kept by the start";

  Config::Scenarios scenarios;
  scenarios.crosslineCountingScenarios = {crossline(3)};
  configure(scenarios);
  step(1, {});
  auto counts = lastCounts();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->getAccumulatedCounts(3), (std::map<std::string, int>{{"human", 0}}));
  cross(1);
  counts = lastCounts();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->getAccumulatedCounts(3), (std::map<std::string, int>{{"human", 1}}));
}

// The first start of this version, on files an earlier one wrote, with the
// configuration kept aside (it could not be read): the client who sets it
// again gets the counts as last answered and the history it held.
TEST_F(CountingHandler, AnUpgradeWithAConfigurationKeptAsideKeepsItsCountsAndHistory) {
  namespace pt = boost::posix_time;
  root.writeFile(crosslineCountingAccumulationPrefix + "3.json", R"({"human":20})");
  {
    CrosslineHistoryWriter(3, {"human"}, crosslineCountingHistoryPrefix, 3360, 900, ScenarioSetup::any())
        .append(pt::from_time_t(900000), {{"human", 6}});
  }
  startHandler();
  configureCameras({}, true, NewConfigurationMessage::OthersCountingFiles::Keep);  // the default runs
  restartHandler();
  configureCameras({}, true, NewConfigurationMessage::OthersCountingFiles::Keep);

  Config::Scenarios scenarios;
  scenarios.crosslineCountingScenarios = {crossline(3)};
  configure(scenarios);
  step(1, {});
  const auto counts = lastCounts();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->getAccumulatedCounts(3), (std::map<std::string, int>{{"human", 20}}));
  const CrosslineHistoryReader history(3, {"human"}, crosslineCountingHistoryPrefix, 3360, 900,
                                       ScenarioSetups::instance().of(Keys::crosslinecounting, 3));
  const auto held = history.getBuckets(900000, 900900);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->counts.at("human"), 6u);
}

TEST_F(CountingHandler, ABikeWithoutSubclassesLeavesItsScenarioOutAndTheOthersRun) {
  ovk::log::CaptureForTest log;
  startHandler(false);
  Config::Scenarios scenarios;
  scenarios.crosslineCountingScenarios = {crossline(3, 1, {"bike"}), crossline(5, 1, {"human", "car"})};
  scenarios.occupancyInAreaScenarios = {occupancy(6, {"bike", "human"}), occupancy(8)};
  configure(scenarios);
  EXPECT_TRUE(log.contains(LOG_WARNING, "Scenario 3 left out: class 'bike' cannot be counted without subclasses\n"));
  EXPECT_TRUE(log.contains(LOG_WARNING, "Scenario 6 left out: class 'bike' cannot be counted without subclasses\n"));

  cross(1);
  const auto counts = lastCounts();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->getScenarioIds(), std::vector<int>{5});
  EXPECT_EQ(counts->getAccumulatedCounts(5), (std::map<std::string, int>{{"human", 1}, {"vehicle", 0}}));
  const auto occupancies = collector_->take<OccupancyInAreaSceneMessage>();
  ASSERT_FALSE(occupancies.empty());
  EXPECT_EQ(occupancies.back()->getScenarioIds(), std::vector<int>{8});
}

}  // namespace
}  // namespace scw
