// Test-only: a receiver that keeps what the bus delivers, in order, and
// waits for it without sleeping.
//
//   auto collector = std::make_shared<scw::testing::BusCollector>();
//   Channel::registerReceiver(collector);
//   Channel::sendMessage(...);
//   collector->settle();  // what was queued, and what handling it posted, has arrived
//   auto scenes = collector->take<AnalyzedSceneMessage>();
//
// Every wait has a generous limit, only as a guard against a hang; a wait
// that runs out is reported as a test failure.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/bus/MessageReceiver.h"

namespace scw::testing {

class BusCollector : public MessageReceiver {
 public:
  explicit BusCollector(const std::string& name = "Collector");

  void receive(std::shared_ptr<Message> message) override;

  // Waits until every message queued so far, and what the receivers posted
  // while handling it, has been delivered; false (and a failure) on a hang.
  bool settle();

  // The last message of the type that has arrived, waiting for one; null
  // (and a failure) when none arrives.
  std::shared_ptr<Message> waitFor(const std::string& type);

  // The messages up to and including the next one of the type, taken out;
  // empty (and a failure) when none arrives.
  std::vector<std::shared_ptr<Message>> takeThrough(const std::string& type);

  // How many messages of the type have arrived and were not taken out.
  int count(const std::string& type);

  // Every message of type T so far, taken out.
  template <typename T>
  std::vector<std::shared_ptr<T>> take() {
    std::vector<std::shared_ptr<T>> found;
    for (auto& message : takeIf([](const Message& m) { return m.getType() == T::type; }))
      found.push_back(std::static_pointer_cast<T>(message));
    return found;
  }

 private:
  bool waitUntil(const std::function<bool()>& done);
  std::vector<std::shared_ptr<Message>> takeIf(const std::function<bool(const Message&)>& match);

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::shared_ptr<Message>> messages_;
};

}  // namespace scw::testing
