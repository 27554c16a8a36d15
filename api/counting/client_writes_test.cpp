// The counts after a reset while the queue is full (a small queue, no real
// flood): a reset's effect is not undone by the scenes counted before it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "api/counting/CountingHandlers.h"
#include "app/bus/Channel.h"
#include "app/bus/testing/BusCollector.h"
#include "app/bus/testing/FullBus.h"
#include "app/constants/Constants.h"
#include "app/messages/CoreMessages.h"
#include "config/ConfigurationMessages.h"
#include "counting/scene/CountingScene.h"

namespace {

using namespace scw;

std::string request(const std::string& method, const std::string& params) {
  return R"({"apiVersion": "1.6", "context": "c", "method": ")" + method + R"(", "params": )" + params + "}";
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

// A counting scene of camera 1: `humans` counted in scenario `id`.
std::shared_ptr<CrosslineCountingSceneMessage> lineScene(int id, int humans) {
  auto scene = std::make_shared<CrosslineCountingSceneMessage>(1, 0);
  scene->setCountObjects(id, {});
  scene->setAccumulatedCounts(id, {{"human", humans}});
  scene->setLastCountReset(id, 0);
  return scene;
}

// Calls `read` each time a counting scene passes it.
class ReadAfterEachScene : public MessageReceiver {
 public:
  explicit ReadAfterEachScene(std::function<int()> read) : MessageReceiver("Reads"), read_(std::move(read)) {}
  void receive(std::shared_ptr<Message> message) override {
    if (message->getType() != CrosslineCountingSceneMessage::type) return;
    const int value = read_();
    std::lock_guard<std::mutex> lock(mutex_);
    totals_.push_back(value);
  }
  std::vector<int> totals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return totals_;
  }

 private:
  std::function<int()> read_;
  std::mutex mutex_;
  std::vector<int> totals_;  // guarded by mutex_
};

// A reset taken while the queue is full, with scenes counted before it
// behind it (the scenario engine posted them as it analysed the scenes
// queued ahead of the reset): no read after the reset shows the counts
// before it, and the first scene counted after it (it carries the reset's
// number) is answered.
TEST(ClientWrites, ScenesCountedBeforeAResetNeverUndoItWhateverTheQueueHolds) {
  ovk::clock::ManualClockForTest clock;
  api::CountingSnapshot snapshot;
  snapshot.get<AnalyticsCapabilities>().subclassesAvailable = false;
  auto counts = std::make_shared<CGI_MethodHandlerGetAccumulatedCounts>(snapshot, supportedApiVersions);
  counts->receive(crosslineConfiguration(7));
  counts->receive(lineScene(7, 320));
  // Reads the total as each counting scene has passed the handler.
  auto reads = std::make_shared<ReadAfterEachScene>([&counts] {
    const std::string reply = counts->handle(request("getAccumulatedCounts", R"({"scenario": 7})"));
    return nlohmann::json::parse(reply)["data"].value("total", -1);
  });
  auto collector = std::make_shared<scw::testing::BusCollector>();
  auto gate = std::make_shared<scw::testing::DispatchGate>();
  for (const std::shared_ptr<MessageReceiver>& receiver :
       std::vector<std::shared_ptr<MessageReceiver>>{counts, reads, collector, gate}) {
    Channel::registerReceiver(receiver);
  }
  Channel::start(8, false);
  ASSERT_TRUE(Channel::sendMessage(gate->hold));
  ASSERT_TRUE(gate->waitHolding());
  const auto reset = std::make_shared<ResetAccumulatedCountsMessage>(7);
  ASSERT_TRUE(Channel::sendMessage(reset));
  for (int humans : {321, 322}) ASSERT_TRUE(Channel::sendMessage(lineScene(7, humans)));
  const auto counted = lineScene(7, 1);
  counted->setResetNumber(7, reset->getNumber());
  ASSERT_TRUE(Channel::sendMessage(counted));
  while (Channel::sendMessage(std::make_shared<Message>("filler"))) {
  }
  gate->open();
  for (int scene = 0; scene < 3; ++scene) {
    ASSERT_FALSE(collector->takeThrough(CrosslineCountingSceneMessage::type).empty());
  }
  Channel::stop();
  EXPECT_EQ(reads->totals(), (std::vector<int>{0, 0, 1}));
}

}  // namespace
