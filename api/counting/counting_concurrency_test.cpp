// The counting methods under load: request threads answer from the caches
// and the history files while the dispatcher fills and prunes the caches and
// a writer updates the files, and requests wait in the start-up window
// until a stop ends it. The handler's mutex is taken before the readers'
// lock and the window's, never the other way round.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/counting/CountingHandlers.h"
#include "api/counting/CountingHistoryHandler.h"
#include "api/counting/StartupWindow.h"
#include "app/bus/Channel.h"
#include "app/bus/testing/BusCollector.h"
#include "app/messages/CoreMessages.h"
#include "config/ConfigurationMessages.h"
#include "counting/history/testing/HistoryTesting.h"
#include "counting/scene/CountingScene.h"

namespace {

using namespace scw;

using scw::testing::utc;

std::shared_ptr<Message> configuration(bool withCounting) {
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

std::shared_ptr<scw::CrosslineCountingSceneMessage> lineScene(int count) {
  auto scene = std::make_shared<scw::CrosslineCountingSceneMessage>(1, 0);
  scene->setCountObjects(1, {});
  scene->setAccumulatedCounts(1, {{"human", count}});
  scene->setLastCountReset(1, 0);
  return scene;
}

std::shared_ptr<Message> areaScene(int count) {
  auto scene = std::make_shared<scw::OccupancyInAreaSceneMessage>(1, 0);
  scene->setCountObjects(2, {});
  scene->setOccupancies(2, {{"human", count}});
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
    for (int i = 0; i < rounds; ++i) {
      Channel::sendMessage(i % 10 == 9 ? configuration(i % 20 != 19)
                                       : (i % 2 == 0 ? lineScene(i) : areaScene(i)));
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
  // scenario, counted after the last reset (if any was taken).
  const auto resets = collector->take<scw::ResetAccumulatedCountsMessage>();
  const auto next = lineScene(7);
  next->setResetNumber(1, resets.empty() ? 0 : resets.back()->getNumber());
  Channel::start(-1, false);
  Channel::registerReceiver(counts);
  Channel::registerReceiver(collector);
  Channel::sendMessage(configuration(true));
  Channel::sendMessage(next);
  EXPECT_TRUE(collector->settle());
  Channel::stop();
  EXPECT_NE(counts->handle(callers[0].body).find(R"("totalHuman": 7)"), std::string::npos);
}

}  // namespace
