/*
 * Puts load on the message bus from several threads at once and checks its bookkeeping afterwards.
 * Producers post countable messages mixed with start and stop requests for a receiver that depends
 * on another, so the bus must also pass the requests on. Fence messages then show that the queue
 * has been worked off, and the counters are compared once the bus has stopped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ovk/sys/Log.h"
#include "trackmerge/core/Channel.h"

namespace trackmerge {

namespace {

using namespace std::chrono_literals;

// With these numbers 4 * 2000 = 8000 counted messages are posted, and every tenth step adds a
// start and stop pair, 4 * 200 = 800 pairs in all.
constexpr int kProducers = 4;
constexpr int kPerProducer = 2000;
constexpr int kChannels = 3;

// Separate types with no content; Dependency tells them apart by dynamic_cast.
struct CountedMessage : Message {};
struct FenceMessage : Message {};

// Counts starts, stops and messages; all on the dispatcher thread, read by
// the test after the fence.
class Dependency : public MessageReceiver {
 public:
  void onStart(int) override { ++starts; }
  void onStop(int) override { ++stops; }
  void receive(const std::shared_ptr<Message>& message) override {
    if (dynamic_cast<const CountedMessage*>(message.get())) ++counted;
    if (dynamic_cast<const FenceMessage*>(message.get())) {
      std::lock_guard<std::mutex> lock(mutex);
      fenced = true;
      changed.notify_all();
    }
  }
  int starts = 0;
  int stops = 0;
  long counted = 0;
  std::mutex mutex;
  std::condition_variable changed;
  bool fenced = false;  // guarded by mutex
};

class Consumer : public MessageReceiver {
 public:
  // Makes the bus pass the channel requests for a Consumer on to Dependency, which no producer
  // addresses directly.
  std::vector<ReceiverType> dependencies() const override { return {typeid(Dependency)}; }
  void onStart(int) override { ++starts; }
  void onStop(int) override { ++stops; }
  void receive(const std::shared_ptr<Message>&) override {}
  int starts = 0;
  int stops = 0;
};

class RequesterTag {};

// Producers post messages and balanced start and stop requests from several
// threads while receivers register: every message arrives once, and every
// chain that was started ends stopped.
TEST(BusStress, PostsAndRequestsFromManyThreads) {
  ovk::log::CaptureForTest log;
  Channel::start(-1, OverflowPolicy::ClearQueue);
  auto dependency = std::make_shared<Dependency>();
  auto consumer = std::make_shared<Consumer>();
  Channel::registerReceiver(dependency);

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, &consumer] {
      // Registers while the other producers may already be posting, so requests can come before
      // the consumer is known. The number of starts is therefore not fixed, and the test compares
      // starts with stops instead.
      if (p == 0) Channel::registerReceiver(consumer);
      for (int i = 0; i < kPerProducer; ++i) {
        Channel::sendMessage(std::make_shared<CountedMessage>());
        if (i % 10 == 0) {
          // Steps through the channels: i = 0, 10, 20 and 30 give 1, 2, 3 and 1.
          const int channel = 1 + (i / 10) % kChannels;
          Channel::sendMessage(std::make_shared<StartMessage>(channel, typeid(RequesterTag), typeid(Consumer)));
          Channel::sendMessage(std::make_shared<StopMessage>(channel, typeid(RequesterTag), typeid(Consumer)));
        }
      }
    });
  }
  for (auto& producer : producers) producer.join();
  // Requests to dependencies are posted from the dispatcher: two fences.
  for (int round = 0; round < 2; ++round) {
    {
      std::lock_guard<std::mutex> lock(dependency->mutex);
      // Reset before each round, or the second wait would be satisfied by the first fence.
      dependency->fenced = false;
    }
    ASSERT_TRUE(Channel::sendMessage(std::make_shared<FenceMessage>()));
    std::unique_lock<std::mutex> lock(dependency->mutex);
    ASSERT_TRUE(dependency->changed.wait_for(lock, 60s, [&] { return dependency->fenced; }));
  }
  // The counters are plain integers written by the dispatcher; they are read only after it has
  // ended.
  Channel::stop();

  EXPECT_EQ(dependency->counted, static_cast<long>(kProducers) * kPerProducer);
  EXPECT_EQ(consumer->starts, consumer->stops);
  EXPECT_EQ(dependency->starts, dependency->stops);
  EXPECT_EQ(dependency->starts, consumer->starts);
  EXPECT_TRUE(consumer->getActiveChannels().empty());
  EXPECT_TRUE(dependency->getActiveChannels().empty());
  EXPECT_EQ(log.lines(), std::vector<ovk::log::Line>{});
}

}  // namespace

}  // namespace trackmerge
