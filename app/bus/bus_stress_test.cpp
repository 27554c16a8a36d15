#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/bus/Channel.h"
#include "app/bus/Message.h"
#include "app/bus/MessageReceiver.h"
#include "app/bus/testing/BusCollector.h"
#include "app/bus/testing/FullBus.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"

namespace {

using namespace scw;

using namespace std::chrono_literals;

constexpr int kProducers = 4;
constexpr int kPerProducer = 1500;
// Only guards against a hang when the bus is broken.
constexpr auto kHangGuard = 60s;

struct SequencedMessage : Message {
  static const std::string type;
  SequencedMessage(int producer, int sequence) : Message(type), producer(producer), sequence(sequence) {}
  const int producer;
  const int sequence;
};
const std::string SequencedMessage::type = "sequenced";

struct RelayedMessage : Message {
  static const std::string type;
  explicit RelayedMessage(int sequence) : Message(type), sequence(sequence) {}
  const int sequence;
};
const std::string RelayedMessage::type = "relayed";

// Checks what it is handed against per-producer order. Touched only on the
// dispatcher thread; read by the test after Channel::stop has joined it.
class OrderChecker : public MessageReceiver {
 public:
  explicit OrderChecker(const std::string& name) : MessageReceiver(name), next_(kProducers, -1) {}

  void receive(std::shared_ptr<Message> message) override {
    if (auto relayed = std::dynamic_pointer_cast<RelayedMessage>(message)) {
      if (relayed->sequence <= lastRelayed_) ++faults;
      lastRelayed_ = relayed->sequence;
      ++relayedSeen;
      return;
    }
    auto sequenced = std::dynamic_pointer_cast<SequencedMessage>(message);
    if (!sequenced) return;
    int& next = next_[sequenced->producer];
    // A receiver that joins late starts anywhere, then must see every message.
    if (next != -1 && sequenced->sequence != next) ++faults;
    next = sequenced->sequence + 1;
    ++sequencedSeen;
    ++delivered;
  }

  // The next sequence it expects from this producer; -1 if none seen yet.
  int nextFrom(int producer) const { return next_[producer]; }

  int faults = 0;
  int sequencedSeen = 0;
  std::atomic<int> delivered{0};  // read by the churn thread
  int relayedSeen = 0;

 private:
  std::vector<int> next_;
  int lastRelayed_ = -1;
};

// Counts deliveries so that the test can wait for the last one.
class Tally : public MessageReceiver {
 public:
  Tally() : MessageReceiver("Tally") {}
  void receive(std::shared_ptr<Message>) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  bool waitFor(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kHangGuard, [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;  // guarded by mutex_
};

// Sends a message of its own from inside receive for every tenth message of
// producer 0.
class Relay : public MessageReceiver {
 public:
  Relay() : MessageReceiver("Relay") {}
  void receive(std::shared_ptr<Message> message) override {
    auto sequenced = std::dynamic_pointer_cast<SequencedMessage>(message);
    if (!sequenced || sequenced->producer != 0 || sequenced->sequence % 10 != 0) return;
    if (!Channel::sendMessage(std::make_shared<RelayedMessage>(sequenced->sequence))) ++refused;
  }
  int refused = 0;  // dispatcher thread only
};

// Makes the dispatches of every other run of 200 last 11 s of bus time: in
// those a send finding the queue full reads the dispatch record while the
// dispatcher writes it, and the bus goes Blocked; in the others it stays Full.
class Stall : public MessageReceiver {
 public:
  explicit Stall(ovk::clock::ManualClockForTest& clock) : MessageReceiver("Stall"), clock_(clock) {}
  void receive(std::shared_ptr<Message>) override {
    if (++dispatches_ / 200 % 2 == 1) clock_.advance(11s);
  }

 private:
  ovk::clock::ManualClockForTest& clock_;
  int dispatches_ = 0;  // dispatcher thread only
};

// Registers receivers while the producers run and, once each has been handed
// a message, unregisters it or (every third) drops it while still registered.
// Waiting for a delivery keeps each registration and its removal in separate
// dispatches; in one dispatch the removal would come first and miss.
class Churn {
 public:
  void start() {
    thread_ = std::thread([this] {
      while (!done_) {
        auto checker = std::make_shared<OrderChecker>("Churned");
        Channel::registerReceiver(checker);
        while (!done_ && checker->delivered == 0) std::this_thread::yield();
        if (++rounds_ % 3 != 0) {
          Channel::unregisterReceiver(checker);
          kept_.push_back(checker);
        }
      }
    });
  }
  // The churned receivers that still exist.
  std::vector<std::shared_ptr<OrderChecker>> finish() {
    done_ = true;
    thread_.join();
    return std::move(kept_);
  }

 private:
  std::thread thread_;
  std::atomic<bool> done_{false};
  int rounds_ = 0;
  std::vector<std::shared_ptr<OrderChecker>> kept_;
};

// sendMessage is retried until accepted when `retry` is set.
std::vector<std::thread> startProducers(bool retry, std::atomic<int>& refusals,
                                        std::function<void()> onRefused = nullptr) {
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, retry, &refusals, onRefused] {
      for (int i = 0; i < kPerProducer; ++i) {
        auto message = std::make_shared<SequencedMessage>(p, i);
        while (!Channel::sendMessage(message)) {
          ++refusals;
          if (onRefused) onRefused();
          if (!retry) break;
          std::this_thread::yield();
        }
      }
    });
  }
  return producers;
}

class ChannelStressTest : public ::testing::Test {
 protected:
  void TearDown() override { Channel::stop(); }
  ovk::log::CaptureForTest capture;  // keeps the refusal lines out of syslog
};

TEST_F(ChannelStressTest, UnlimitedQueueLosesNothingUnderChurn) {
  auto first = std::make_shared<OrderChecker>("First");
  auto relay = std::make_shared<Relay>();
  auto last = std::make_shared<OrderChecker>("Last");
  auto tally = std::make_shared<Tally>();
  Channel::registerReceiver(first);
  Channel::registerReceiver(relay);
  Channel::registerReceiver(last);
  Channel::registerReceiver(tally);
  Channel::start(-1, false);

  Churn churn;
  churn.start();
  std::atomic<int> refusals{0};
  auto producers = startProducers(false, refusals);
  for (auto& producer : producers) producer.join();
  const int relayed = kPerProducer / 10;
  const int expected = kProducers * kPerProducer + relayed;
  const bool allDelivered = tally->waitFor(expected);
  auto churned = churn.finish();
  Channel::stop();

  ASSERT_TRUE(allDelivered) << tally->count() << " of " << expected;
  EXPECT_EQ(refusals, 0);
  EXPECT_EQ(relay->refused, 0);
  for (const auto& checker : {first, last}) {
    SCOPED_TRACE(checker->name);
    EXPECT_EQ(checker->faults, 0);
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(checker->nextFrom(p), kPerProducer) << "producer " << p;
    EXPECT_EQ(checker->sequencedSeen, kProducers * kPerProducer);
    EXPECT_EQ(checker->relayedSeen, relayed);
  }
  int churnedFaults = 0;
  for (const auto& checker : churned) churnedFaults += checker->faults;
  EXPECT_EQ(churnedFaults, 0);
  EXPECT_EQ(tally->count(), expected) << "nothing may be delivered twice";
}

TEST_F(ChannelStressTest, BoundedQueueDeliversEveryRetriedMessageOnce) {
  // The first message is held until a producer has been refused, so the
  // producers certainly meet a full queue.
  std::mutex mutex;
  std::condition_variable refused;
  bool anyRefused = false;  // guarded by mutex
  class HoldUntilRefused : public MessageReceiver {
   public:
    HoldUntilRefused(std::mutex& mutex, std::condition_variable& refused, bool& anyRefused)
        : MessageReceiver("HoldUntilRefused"), mutex_(mutex), refused_(refused), anyRefused_(anyRefused) {}
    void receive(std::shared_ptr<Message>) override {
      std::unique_lock<std::mutex> lock(mutex_);
      refused_.wait_for(lock, kHangGuard, [&] { return anyRefused_; });
    }

   private:
    std::mutex& mutex_;
    std::condition_variable& refused_;
    bool& anyRefused_;
  };
  auto holder = std::make_shared<HoldUntilRefused>(mutex, refused, anyRefused);
  ovk::clock::ManualClockForTest clock;
  auto stall = std::make_shared<Stall>(clock);
  auto checker = std::make_shared<OrderChecker>("Checker");
  auto tally = std::make_shared<Tally>();
  Channel::registerReceiver(holder);
  Channel::registerReceiver(stall);
  Channel::registerReceiver(checker);
  Channel::registerReceiver(tally);
  Channel::start(64, false);

  Churn churn;
  churn.start();
  std::atomic<int> refusals{0};
  auto producers = startProducers(true, refusals, [&] {
    std::lock_guard<std::mutex> lock(mutex);
    anyRefused = true;
    refused.notify_all();
  });
  for (auto& producer : producers) producer.join();
  const int expected = kProducers * kPerProducer;
  const bool allDelivered = tally->waitFor(expected);
  auto churned = churn.finish();
  Channel::stop();

  ASSERT_TRUE(allDelivered) << tally->count() << " of " << expected;
  EXPECT_GT(refusals, 0);
  // Every refused producer got through in the end, so the bus left Full (or
  // Blocked) at least once.
  EXPECT_GE(capture.count(LOG_INFO, "Channel changing state, full -> running\n") +
                capture.count(LOG_INFO, "Channel changing state, blocked -> running.\n"),
            1);
  EXPECT_EQ(checker->faults, 0);
  // Contiguous from the first message of each producer to the last: each
  // delivered exactly once and in order.
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(checker->nextFrom(p), kPerProducer) << "producer " << p;
  EXPECT_EQ(checker->sequencedSeen, expected);
  int churnedFaults = 0;
  for (const auto& churnedChecker : churned) churnedFaults += churnedChecker->faults;
  EXPECT_EQ(churnedFaults, 0);
  EXPECT_EQ(tally->count(), expected);
}

// A write goes by its own lane: the dispatcher takes it before every queued
// message, also from a full queue, and deliver answers true only once every
// receiver has had it, its store step having run first.
TEST(ChannelWrites, AWriteOvertakesTheQueueAndIsAnsweredOnceEveryReceiverHasIt) {
  scw::testing::ClockWatch clock;
  auto collector = std::make_shared<scw::testing::BusCollector>();
  scw::testing::FullBus bus(4, {collector});
  int storedBeforeReceivers = -1;
  clock.clearReads();
  auto delivered = std::async(std::launch::async, [&] {
    return Channel::deliver(std::make_shared<Message>("write"), ovk::clock::steadyNow() + kHangGuard,
                            [&] { return (storedBeforeReceivers = collector->count("write")), true; });
  });
  ASSERT_TRUE(clock.waitForReads(2));  // in the lane
  bus.open();
  ASSERT_EQ(delivered.wait_for(kHangGuard), std::future_status::ready);
  ASSERT_TRUE(delivered.get());
  EXPECT_EQ(storedBeforeReceivers, 0);
  const std::vector<std::shared_ptr<Message>> first = collector->takeThrough("write");
  EXPECT_EQ(first.size(), 2u) << "only the message that held the dispatcher came before it";
  EXPECT_EQ(collector->count("filler"), 4);
}

// A write that is not handed on is answered false, and never reaches a
// receiver later: one the dispatcher has not taken by its deadline, or one
// whose store step fails.
TEST(ChannelWrites, AWriteNotHandedOnIsAnsweredFalseAndNeverReachesAReceiver) {
  struct Case {
    const char* name;
    std::function<bool()> store;
    bool taken;  // the dispatcher goes on before the deadline
  };
  const std::vector<Case> cases = {
      {"not taken by its deadline", [] { return true; }, false},
      {"its store step fails", [] { return false; }, true},
      {"its store step throws", []() -> bool { throw std::runtime_error("disk full"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scw::testing::ClockWatch clock;
    auto collector = std::make_shared<scw::testing::BusCollector>();
    scw::testing::FullBus bus(4, {collector});
    std::atomic<int> storeRuns{0};
    clock.clearReads();
    auto delivered = std::async(std::launch::async, [&] {
      return Channel::deliver(std::make_shared<Message>("write"), ovk::clock::steadyNow() + 1s, [&] {
        ++storeRuns;
        return c.store();
      });
    });
    ASSERT_TRUE(clock.waitForReads(2));  // its deadline, and a look at the clock while it waits
    if (c.taken) {
      bus.open();
    } else {
      clock.advance(1s);
    }
    ASSERT_EQ(delivered.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_FALSE(delivered.get());
    bus.open();
    ASSERT_TRUE(collector->settle());
    EXPECT_EQ(collector->count("write"), 0);
    EXPECT_EQ(storeRuns, c.taken ? 1 : 0);
  }
}

// closeWrites, which a stop calls before the receivers go, returns once the
// waiting writes are handed on; every write after it is refused at once.
TEST(ChannelWrites, ClosingHandsOnTheWaitingWritesAndRefusesLaterOnes) {
  scw::testing::ClockWatch clock;
  auto collector = std::make_shared<scw::testing::BusCollector>();
  scw::testing::FullBus bus(4, {collector});
  clock.clearReads();
  auto waiting = std::async(std::launch::async, [] {
    return Channel::deliver(std::make_shared<Message>("waiting"), ovk::clock::steadyNow() + kHangGuard);
  });
  ASSERT_TRUE(clock.waitForReads(2));  // in the lane
  auto closed = std::async(std::launch::async, [&collector] {
    Channel::closeWrites();
    return collector->count("waiting");
  });
  bus.open();
  ASSERT_EQ(waiting.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  ASSERT_EQ(closed.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(closed.get(), 1) << "closed before the waiting write was handed on";
  EXPECT_FALSE(Channel::deliver(std::make_shared<Message>("late"), ovk::clock::steadyNow() + kHangGuard));
  ASSERT_TRUE(collector->settle());
  EXPECT_EQ(collector->count("late"), 0);
}

}  // namespace
