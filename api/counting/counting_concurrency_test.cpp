// The HTTP methods under load. The counting methods: request threads answer
// from the caches and the history files while the dispatcher fills and
// prunes the caches and a writer updates the files, and requests wait in the
// start-up window until a stop ends it; the handler's mutex is taken before
// the readers' lock and the window's, never the other way round. A client's
// write while the dispatcher is held or the queue is full (a small queue, no
// real flood): it is answered success only once every receiver has had it,
// else "1000" with nothing of it left, now or after the dispatcher goes on;
// what it stores changes only as the bus takes it; and no change of a
// scenario (a reset, a removal, a move, a new kind, line or area) is undone
// by scenes counted before it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/counting/CountingHandlers.h"
#include "api/counting/CountingHistoryHandler.h"
#include "api/counting/StartupWindow.h"
#include "api/handlers/ConfigurationHandlers.h"
#include "api/handlers/SettingsHandlers.h"
#include "app/bus/Channel.h"
#include "app/bus/testing/BusCollector.h"
#include "app/bus/testing/FullBus.h"
#include "app/constants/Constants.h"
#include "app/messages/CoreMessages.h"
#include "config/ConfigurationMessages.h"
#include "config/FuzzParser.h"
#include "counting/history/testing/HistoryTesting.h"
#include "counting/scene/CountingScene.h"
#include "counting/scene/CountingStamps.h"
#include "ovk/sys/testing/TestSupport.h"

namespace {

using namespace scw;

using scw::testing::utc;

std::shared_ptr<scw::NewConfigurationMessage> configuration(bool withCounting) {
  using namespace scw::Config;
  Scenarios scenarios;
  if (withCounting) {
    CrosslineCountingScenario line(
        1, "Line", "crosslinecounting", {1}, CountingLine({0.0, -1.0, 0.0, 1.0}, "leftToRight"),
        PassthroughThresholdConfiguration(false, 3), AccumulatedCounts{}, EventInterval(false));
    line.objectClassifications = Classifications({"human"});
    scenarios.crosslineCountingScenarios.push_back(line);
    OccupancyInAreaScenario area(
        2, "Area", "occupancyInArea", {1}, IncludeArea({-1.0, -1.0, 1.0, -1.0, 0.0, 1.0}),
        OccupancyThreshold(false, 1, OccupancyThresholdOperator::MoreThan, 0), EventInterval(false));
    area.objectClassifications = Classifications({"human"});
    scenarios.occupancyInAreaScenarios.push_back(area);
  }
  return std::make_shared<scw::NewConfigurationMessage>(scw::Configuration({}, scenarios, {}, {}));
}

// Counted under `stamp`, where there is one.
std::shared_ptr<scw::CrosslineCountingSceneMessage> lineScene(int count,
                                                              std::optional<scw::CountingStamp> stamp = {}) {
  auto scene = std::make_shared<scw::CrosslineCountingSceneMessage>(1, 0);
  scene->setCountObjects(1, {});
  scene->setAccumulatedCounts(1, {{"human", count}});
  scene->setLastCountReset(1, 0);
  if (stamp) scene->setStamp(1, *stamp);
  return scene;
}

std::shared_ptr<Message> areaScene(int count, std::optional<scw::CountingStamp> stamp = {}) {
  auto scene = std::make_shared<scw::OccupancyInAreaSceneMessage>(1, 0);
  scene->setCountObjects(2, {});
  scene->setOccupancies(2, {{"human", count}});
  if (stamp) scene->setStamp(2, *stamp);
  return scene;
}

class CountingUnderLoad : public scw::testing::HistoryTree {};

TEST_F(CountingUnderLoad, RequestsScenesConfigurationsAndHistoryWrites) {
  const std::set<std::string>& versions = scw::supportedApiVersions;
  api::CountingSnapshot snapshot;
  snapshot.get<scw::AnalyticsCapabilities>().subclassesAvailable = false;
  CGI_MethodHandlerGetCountingHistory::Snapshot historySnapshot;
  historySnapshot.get<scw::AnalyticsCapabilities>().subclassesAvailable = false;
  historySnapshot.get<scw::DeviceInfo>().serialNumber = std::string("ACCC8E000001");
  // Requests wait in the start-up window while the storm runs, and a stop
  // ends it in the middle.
  auto window = std::make_shared<api::StartupWindow>();
  window->begin();
  const api::CountingStartup startup{window, nullptr};
  auto counts = std::make_shared<CGI_MethodHandlerGetAccumulatedCounts>(snapshot, versions, startup);
  auto occupancy = std::make_shared<CGI_MethodHandlerGetOccupancy>(snapshot, versions, startup);
  auto history = std::make_shared<CGI_MethodHandlerGetCountingHistory>(historySnapshot, versions, startup);
  auto resetCounts = std::make_shared<CGI_MethodHandlerResetAccumulatedCounts>(versions, defaultPoster(), startup);
  auto resetPassthrough =
      std::make_shared<CGI_MethodHandlerResetPassthrough>(versions, defaultPoster(), startup);
  auto collector = std::make_shared<scw::testing::BusCollector>();
  Channel::start(-1, false);
  for (const std::shared_ptr<MessageReceiver>& receiver : std::vector<std::shared_ptr<MessageReceiver>>{
           counts, history, occupancy, resetCounts, resetPassthrough, collector}) {
    Channel::registerReceiver(receiver);
  }

  constexpr int rounds = 200;
  constexpr std::uint32_t start = 20000 * 86400;
  std::thread writer([&] {
    scw::CrosslineHistoryWriter line(1, {"human"}, scw::crosslineCountingHistoryPrefix, 3360, 900);
    scw::OccupancyHistoryWriter area(2, {"human"}, scw::occupancyInAreaHistoryPrefix, 3360, 900);
    for (std::uint32_t i = 0; i < rounds; ++i) {
      line.append(utc(start + i * 450), {{"human", 1}});
      area.append(utc(start + i * 450), {{"human", static_cast<unsigned short>(i % 4)}});
    }
  });
  std::thread sender([&] {
    // The scenes counted as the engine counts them, behind the configurations
    // sent before them (the requests' resets left out).
    scw::CountingStamps stamps;
    for (int i = 0; i < rounds; ++i) {
      if (i % 10 == 9) {
        const auto next = configuration(i % 20 != 19);
        stamps.configure(next->getConfiguration(), next->getNumber());
        Channel::sendMessage(next);
      } else {
        Channel::sendMessage(i % 2 == 0 ? lineScene(i, stamps.of(1)) : areaScene(i, stamps.of(2)));
      }
      if (i == rounds / 2) window->end();
    }
  });
  struct Caller {
    CGI_MethodHandler* handler;
    std::string body;
  };
  const std::string head = R"({"apiVersion": "1.6", "context": "c", "method": ")";
  const std::vector<Caller> callers = {
      {counts.get(), head + R"(getAccumulatedCounts", "params": {"scenario": 1}})"},
      {occupancy.get(), head + R"(getOccupancy", "params": {"scenario": 2}})"},
      {history.get(), head + R"(getCountingHistory", "params": {"scenario": 1, "resolution": "1h"}})"},
      {history.get(), head + R"(getCountingHistory", "params": {"scenario": 2, "resolution": "15m"}})"},
      {resetCounts.get(), head + R"(resetAccumulatedCounts", "params": {"scenario": 1}})"},
      {resetPassthrough.get(), head + R"(resetPassthrough", "params": {"scenario": 1}})"},
  };
  std::atomic<int> unexpected{0};
  std::vector<std::thread> requests;
  for (const Caller& caller : callers) {
    requests.emplace_back([&, caller] {
      for (int i = 0; i < rounds / 2; ++i) {
        const nlohmann::json reply =
            nlohmann::json::parse(caller.handler->handle(caller.body), nullptr, false);
        // Data, an unknown scenario between configurations, or no history,
        // configuration or scene yet.
        const bool expected = reply.contains("data") ||
                              (reply.contains("error") &&
                               (reply["error"]["code"] == "2004" || reply["error"]["code"] == "1000"));
        if (!expected) ++unexpected;
      }
    });
  }
  writer.join();
  sender.join();
  for (std::thread& request : requests) request.join();
  EXPECT_TRUE(collector->settle());
  Channel::stop();
  EXPECT_EQ(unexpected.load(), 0);
  // After the storm the cache still takes the next scene of a configured
  // scenario (the last configuration held none), counted under it.
  const auto added = configuration(true);
  Channel::start(-1, false);
  Channel::registerReceiver(counts);
  Channel::registerReceiver(collector);
  Channel::sendMessage(added);
  Channel::sendMessage(lineScene(7, scw::CountingStamp{added->getNumber(), 0}));
  EXPECT_TRUE(collector->settle());
  Channel::stop();
  EXPECT_NE(counts->handle(callers[0].body).find(R"("totalHuman": 7)"), std::string::npos);
}

constexpr auto kGuard = std::chrono::seconds(30);  // against a hang only

std::string request(const std::string& method, const std::string& params) {
  return R"({"apiVersion": "1.6", "context": "c", "method": ")" + method + R"(", "params": )" + params + "}";
}

std::string answerCode(const std::string& reply) {
  const nlohmann::json document = nlohmann::json::parse(reply, nullptr, false);
  if (document.contains("data")) return "data";
  return document.value("/error/code"_json_pointer, std::string("none"));
}

std::shared_ptr<Message> crosslineConfiguration(int id) {
  Config::Scenarios scenarios;
  scenarios.crosslineCountingScenarios.emplace_back(
      id, "Line", "crosslinecounting", std::vector<int>{1},
      Config::CountingLine({0.0, -1.0, 0.0, 1.0}, "leftToRight"),
      Config::PassthroughThresholdConfiguration(false, 3), Config::AccumulatedCounts{},
      Config::EventInterval(false));
  return std::make_shared<NewConfigurationMessage>(Configuration({}, scenarios, {}, {}));
}

// Scenario 7 as a configuration holds it: a counting line or an area, on
// camera 1 or 2, its line or area as first set or moved, its camera on or off.
struct Scenario7 {
  enum Kind { Line, Area } kind = Line;
  int camera = 1;
  bool reshaped = false;
  bool cameraOn = true;
};

std::shared_ptr<NewConfigurationMessage> configurationWith(std::optional<Scenario7> scenario) {
  Config::Scenarios scenarios;
  if (scenario && scenario->kind == Scenario7::Line) {
    const double x = scenario->reshaped ? 0.5 : 0.0;
    scenarios.crosslineCountingScenarios.emplace_back(
        7, "Line", "crosslinecounting", std::vector<int>{scenario->camera},
        Config::CountingLine({x, -1.0, x, 1.0}, "leftToRight"),
        Config::PassthroughThresholdConfiguration(false, 3), Config::AccumulatedCounts{},
        Config::EventInterval(false));
  } else if (scenario) {
    const double top = scenario->reshaped ? 0.5 : 1.0;
    scenarios.occupancyInAreaScenarios.emplace_back(
        7, "Area", "occupancyInArea", std::vector<int>{scenario->camera},
        Config::IncludeArea({-1.0, -1.0, 1.0, -1.0, 0.0, top}),
        Config::OccupancyThreshold(false, 1, Config::OccupancyThresholdOperator::MoreThan, 0),
        Config::EventInterval(false));
  }
  const bool off = scenario && !scenario->cameraOn;
  Configuration configuration({Config::Device(1, 0, "camera", !off || scenario->camera != 1),
                               Config::Device(2, 0, "camera", !off || scenario->camera != 2)},
                              scenarios, {}, {});
  configuration.pruneInactiveDevices();
  return std::make_shared<NewConfigurationMessage>(configuration);
}

// A scene of the camera in which scenario 7 of that kind counted `value`,
// counted under `stamp`.
std::shared_ptr<Message> sceneOf(Scenario7::Kind kind, int camera, int value,
                                 std::optional<CountingStamp> stamp) {
  if (kind == Scenario7::Line) {
    auto scene = std::make_shared<CrosslineCountingSceneMessage>(camera, 0);
    scene->setCountObjects(7, {});
    scene->setAccumulatedCounts(7, {{"human", value}});
    scene->setLastCountReset(7, 0);
    if (stamp) scene->setStamp(7, *stamp);
    return scene;
  }
  auto scene = std::make_shared<OccupancyInAreaSceneMessage>(camera, 0);
  scene->setCountObjects(7, {});
  scene->setOccupancies(7, {{"human", value}});
  if (stamp) scene->setStamp(7, *stamp);
  return scene;
}

// Reads with `read` each time a counting or occupancy scene has passed it.
class ReadAfterEachScene : public MessageReceiver {
 public:
  explicit ReadAfterEachScene(std::function<std::string()> read)
      : MessageReceiver("Reads"), read_(std::move(read)) {}
  void receive(std::shared_ptr<Message> message) override {
    if (message->getType() != CrosslineCountingSceneMessage::type &&
        message->getType() != OccupancyInAreaSceneMessage::type) {
      return;
    }
    std::string value = read_();
    std::lock_guard<std::mutex> lock(mutex_);
    reads_.push_back(std::move(value));
  }
  std::vector<std::string> reads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
  }

 private:
  std::function<std::string()> read_;
  std::mutex mutex_;
  std::vector<std::string> reads_;  // guarded by mutex_
};

const std::string motion =
    R"({"devices": [{"id": 1, "type": "camera", "rotation": 0}], "scenarios": [{"id": 1, "name": "Area", "type": "motion", "devices": [{"id": 1}], "filters": [], "triggers": [{"type": "includeArea", "vertices": [[-0.5, -0.5], [-0.5, 0.5], [0.5, 0.5]]}]}]})";
const std::string options = R"({"trail": {"isActive": true}, "boundingBox": {"isActive": false}})";
const std::string countsFile = crosslineCountingAccumulationPrefix + "3.json";

// Each write that stores a file, with the file before it (none: no file)
// and once it is done (none: gone).
struct StoringWrite {
  const char* method;
  std::string params;
  std::string path;
  std::optional<std::string> before;
  std::optional<std::string> after;
  std::string messageType;
};

std::shared_ptr<CGI_MethodHandler> handlerFor(const std::string& method) {
  static const ConfigParser parser = makeFuzzParser();
  if (method == "setConfiguration") {
    return std::make_shared<CGI_MethodHandlerSetConfig>(supportedApiVersions, configFilePath, parser);
  }
  if (method == "setMetadataOverlayOptions") {
    return std::make_shared<CGI_MethodHandlerSetMetadataOverlayOptions>(supportedApiVersions,
                                                                        metadataOverlayOptionsFilePath);
  }
  std::shared_ptr<CGI_MethodHandlerScenarioReset> reset;
  if (method == "resetAccumulatedCounts") {
    reset = std::make_shared<CGI_MethodHandlerResetAccumulatedCounts>(supportedApiVersions);
  } else {
    reset = std::make_shared<CGI_MethodHandlerResetPassthrough>(supportedApiVersions);
  }
  reset->receive(crosslineConfiguration(3));
  return reset;
}

// The dispatcher held in a receiver, with room in the queue or with the
// queue full as under a flood of scenes.
class HeldBus {
 public:
  HeldBus(bool full, const std::shared_ptr<MessageReceiver>& receiver) {
    if (full) {
      fullBus_.emplace(4, std::vector<std::shared_ptr<MessageReceiver>>{receiver});
      return;
    }
    Channel::registerReceiver(receiver);
    Channel::registerReceiver(gate_);
    Channel::start(4, false);
    EXPECT_TRUE(Channel::sendMessage(gate_->hold));
    EXPECT_TRUE(gate_->waitHolding());
  }
  ~HeldBus() { stop(); }
  void open() {
    if (fullBus_) fullBus_->open();
    gate_->open();
  }
  void stop() {
    gate_->open();
    fullBus_.reset();
    Channel::stop();
  }

 private:
  std::shared_ptr<scw::testing::DispatchGate> gate_ = std::make_shared<scw::testing::DispatchGate>();
  std::optional<scw::testing::FullBus> fullBus_;
};

TEST(ClientWrites, WhatAWriteStoresChangesOnlyOnceEveryReceiverHasItAndAStopKeepsIt) {
  const std::vector<StoringWrite> writes = {
      {"setConfiguration", motion, configFilePath, "{}", motion, NewConfigurationMessage::type},
      {"setConfiguration", motion, configFilePath, std::nullopt, motion, NewConfigurationMessage::type},
      {"setMetadataOverlayOptions", options, metadataOverlayOptionsFilePath, "{}", options,
       NewMetadataOverlayOptionsMessage::type},
      {"resetAccumulatedCounts", R"({"scenario": 3})", countsFile, R"({"human":320})", std::nullopt,
       ResetAccumulatedCountsMessage::type},
      {"resetPassthrough", R"({"scenario": 3})", countsFile, R"({"human":320})", R"({"human":320})",
       ResetPassthroughMessage::type},
  };
  for (const StoringWrite& write : writes) {
    for (const bool full : {false, true}) {
      for (const bool taken : {true, false}) {
        SCOPED_TRACE(std::string(write.method) + (write.before ? "" : ", no file before") +
                     (full ? ", queue full" : "") + (taken ? ", taken in time" : ", not taken in time"));
        ovk::testing::TempDeviceRoot root;
        std::filesystem::create_directories(root.at(write.path).parent_path());
        if (write.before) root.writeFile(write.path, *write.before);
        scw::testing::ClockWatch clock;
        const std::shared_ptr<CGI_MethodHandler> handler = handlerFor(write.method);
        auto collector = std::make_shared<scw::testing::BusCollector>();
        HeldBus bus(full, collector);
        clock.clearReads();
        auto reply = std::async(std::launch::async,
                                [&] { return handler->handle(request(write.method, write.params)); });
        // The write has taken its deadline and waits for the dispatcher.
        ASSERT_TRUE(clock.waitForReads(2));
        EXPECT_EQ(root.readFile(write.path), write.before) << "changed before the bus took it";
        if (taken) {
          bus.open();
          ASSERT_EQ(reply.wait_for(kGuard), std::future_status::ready);
          EXPECT_EQ(answerCode(reply.get()), "data");
          EXPECT_EQ(collector->count(write.messageType), 1) << "answered before the receivers had it";
          EXPECT_EQ(root.readFile(write.path), write.after);
          // A stop right after the reply keeps it.
          bus.stop();
          EXPECT_EQ(root.readFile(write.path), write.after);
        } else {
          clock.advance(dispatchBound);
          ASSERT_EQ(reply.wait_for(kGuard), std::future_status::ready);
          EXPECT_EQ(answerCode(reply.get()), "1000");
          EXPECT_EQ(root.readFile(write.path), write.before);
          // Refused is refused: the dispatcher going on does not bring it back.
          bus.open();
          ASSERT_TRUE(collector->settle());
          bus.stop();
          EXPECT_EQ(collector->count(write.messageType), 0);
          EXPECT_EQ(root.readFile(write.path), write.before);
        }
        // Nothing staged is left beside the file.
        EXPECT_EQ(ovk::testing::TempDir::entriesOf(root.at(write.path).parent_path()).size(),
                  (taken ? write.after : write.before) ? 1u : 0u);
      }
    }
  }
}

// Changes to scenario 7 taken while the queue is full, with scenes counted
// before them still behind them (the scenario engine posted them as it
// analysed the scenes queued ahead of the changes; the writes' lane hands
// the changes on first): no read after a change answers what a scene
// counted before it holds. The scenario answers from its first scene counted
// under what it is now, "1000" until then where the change left it no values
// (a removal, a move, a change of kind, line or area; a camera switched off),
// the zeros of a reset where it did. A camera switched off and on changes
// nothing of what the scenario counts under.
TEST(ClientWrites, ScenesCountedBeforeAChangeOfTheirScenarioNeverReachAnAnswer) {
  struct Change {
    bool reset = false;
    std::optional<Scenario7> scenario;  // without a reset: the configuration's, none to remove it
  };
  struct Row {
    const char* name;
    Scenario7 before;
    std::vector<Change> changes;
    int counted;                     // what the scenario counts in its first scene after the changes
    std::vector<std::string> reads;  // after each of the two scenes from before and that one
  };
  using S = Scenario7;
  const Change reset{true, {}};
  const Change removed{false, std::nullopt};
  const std::vector<Row> rows = {
      {"reset", S{}, {reset}, 1, {"0", "0", "1"}},
      {"reset, then removed and added back", S{}, {reset, removed, {false, S{}}}, 1, {"1000", "1000", "1"}},
      {"reset, then its camera off and on",
       S{},
       {reset, {false, S{S::Line, 1, false, false}}, {false, S{}}},
       1,
       {"1000", "1000", "1"}},
      {"removed and added back", S{}, {removed, {false, S{}}}, 1, {"1000", "1000", "1"}},
      {"moved to camera 2 and back",
       S{},
       {{false, S{S::Line, 2}}, {false, S{}}},
       323,
       {"1000", "1000", "323"}},
      {"made an area and a line again", S{}, {{false, S{S::Area}}, {false, S{}}}, 1, {"1000", "1000", "1"}},
      {"its line moved", S{}, {{false, S{S::Line, 1, true}}}, 323, {"1000", "1000", "323"}},
      {"area: removed and added back", S{S::Area}, {removed, {false, S{S::Area}}}, 2, {"1000", "1000", "2"}},
      {"area: moved to camera 2 and back",
       S{S::Area},
       {{false, S{S::Area, 2}}, {false, S{S::Area}}},
       2,
       {"1000", "1000", "2"}},
      {"area: made a line and an area again",
       S{S::Area},
       {{false, S{S::Line}}, {false, S{S::Area}}},
       2,
       {"1000", "1000", "2"}},
      {"area: reshaped", S{S::Area}, {{false, S{S::Area, 1, true}}}, 2, {"1000", "1000", "2"}},
      // Not a change of what the scenario counts under: what was counted
      // before the camera went off is still its count.
      {"its camera off and on",
       S{},
       {{false, S{S::Line, 1, false, false}}, {false, S{}}},
       323,
       {"321", "322", "323"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ovk::clock::ManualClockForTest clock;
    api::CountingSnapshot snapshot;
    snapshot.get<AnalyticsCapabilities>().subclassesAvailable = false;
    std::shared_ptr<CGI_MethodHandler> method;
    std::shared_ptr<MessageReceiver> handler;
    std::string methodName;
    if (row.before.kind == S::Line) {
      auto counts = std::make_shared<CGI_MethodHandlerGetAccumulatedCounts>(snapshot, supportedApiVersions);
      method = counts;
      handler = counts;
      methodName = "getAccumulatedCounts";
    } else {
      auto occupancy = std::make_shared<CGI_MethodHandlerGetOccupancy>(snapshot, supportedApiVersions);
      method = occupancy;
      handler = occupancy;
      methodName = "getOccupancy";
    }
    // What the scenario counts under as the engine counts it.
    CountingStamps engine;
    const auto first = configurationWith(row.before);
    engine.configure(first->getConfiguration(), first->getNumber());
    handler->receive(first);
    handler->receive(sceneOf(row.before.kind, row.before.camera, 320, engine.of(7)));
    // Counted before the changes.
    const std::vector<std::shared_ptr<Message>> before = {
        sceneOf(row.before.kind, row.before.camera, 321, engine.of(7)),
        sceneOf(row.before.kind, row.before.camera, 322, engine.of(7))};

    auto reads = std::make_shared<ReadAfterEachScene>([&method, &methodName] {
      const std::string reply = method->handle(request(methodName, R"({"scenario": 7})"));
      const nlohmann::json document = nlohmann::json::parse(reply);
      if (document.contains("data")) return std::to_string(document["data"].value("total", -1));
      return document.value("/error/code"_json_pointer, std::string("none"));
    });
    auto collector = std::make_shared<scw::testing::BusCollector>();
    auto gate = std::make_shared<scw::testing::DispatchGate>();
    for (const std::shared_ptr<MessageReceiver>& receiver :
         std::vector<std::shared_ptr<MessageReceiver>>{handler, reads, collector, gate}) {
      Channel::registerReceiver(receiver);
    }
    Channel::start(8, false);
    ASSERT_TRUE(Channel::sendMessage(gate->hold));
    ASSERT_TRUE(gate->waitHolding());
    S now = row.before;
    for (const Change& change : row.changes) {
      if (change.reset) {
        const auto message = std::make_shared<ResetAccumulatedCountsMessage>(7);
        engine.reset(7, message->getNumber());
        ASSERT_TRUE(Channel::sendMessage(message));
        continue;
      }
      const auto message = configurationWith(change.scenario);
      engine.configure(message->getConfiguration(), message->getNumber());
      ASSERT_TRUE(Channel::sendMessage(message));
      if (change.scenario) now = *change.scenario;
    }
    for (const auto& scene : before) ASSERT_TRUE(Channel::sendMessage(scene));
    ASSERT_TRUE(Channel::sendMessage(sceneOf(now.kind, now.camera, row.counted, engine.of(7))));
    while (Channel::sendMessage(std::make_shared<Message>("filler"))) {
    }
    gate->open();
    ASSERT_EQ(now.kind, row.before.kind) << "a row ends with the kind it began with";
    const std::string& sceneType =
        now.kind == S::Line ? CrosslineCountingSceneMessage::type : OccupancyInAreaSceneMessage::type;
    for (int scene = 0; scene < 3; ++scene) ASSERT_FALSE(collector->takeThrough(sceneType).empty());
    Channel::stop();
    EXPECT_EQ(reads->reads(), row.reads);
  }
}

}  // namespace
