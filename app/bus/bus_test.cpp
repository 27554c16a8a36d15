#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/bus/Channel.h"
#include "app/bus/Message.h"
#include "app/bus/MessageReceiver.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"

namespace {

using namespace scw;

using ovk::log::Line;
using namespace std::chrono_literals;

// Only guards against a hang when the bus is broken; no test relies on it.
constexpr auto kHangGuard = 30s;

std::shared_ptr<Message> message(const std::string& type) {
  return std::make_shared<Message>(type);
}

// What the receivers saw, as "receiver:type" in delivery order, shared by all
// receivers of a test.
class Journal {
 public:
  void add(const std::string& receiver, const std::string& type) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(receiver + ":" + type);
    changed_.notify_all();
  }
  // False when it never gets that many entries.
  bool waitForSize(size_t size) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kHangGuard, [&] { return entries_.size() >= size; });
  }
  // False when this entry never shows up.
  bool waitForEntry(const std::string& entry) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kHangGuard, [&] {
      return std::find(entries_.begin(), entries_.end(), entry) != entries_.end();
    });
  }
  std::vector<std::string> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;  // guarded by mutex_
};

class RecordingReceiver : public MessageReceiver {
 public:
  using Hook = std::function<void(const std::shared_ptr<Message>&)>;
  RecordingReceiver(const std::string& name, Journal& journal, Hook hook = nullptr)
      : MessageReceiver(name), journal_(journal), hook_(std::move(hook)) {}
  void receive(std::shared_ptr<Message> message) override {
    journal_.add(name, message->getType());
    if (hook_) hook_(message);
  }

 private:
  Journal& journal_;
  Hook hook_;
};

// Holds the dispatcher inside receive: each held message waits there until
// the test lets it through, and the test can wait until the receiver is
// holding its n-th message. With an empty held type every message is held.
class GatedReceiver : public MessageReceiver {
 public:
  GatedReceiver(const std::string& name, Journal& journal, std::string heldType = "")
      : MessageReceiver(name), journal_(journal), heldType_(std::move(heldType)) {}

  void receive(std::shared_ptr<Message> message) override {
    const std::string type = message->getType();
    journal_.add(name, type);
    if (!heldType_.empty() && type != heldType_) return;
    std::unique_lock<std::mutex> lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_ || permits_ > 0; });
    if (!open_) --permits_;
  }

  // True once it is holding (or has held) its n-th message.
  bool waitEntered(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kHangGuard, [&] { return entered_ >= n; });
  }
  void allow(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    permits_ += count;
    changed_.notify_all();
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  Journal& journal_;
  const std::string heldType_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;    // guarded by mutex_
  int permits_ = 0;    // guarded by mutex_
  bool open_ = false;  // guarded by mutex_
};

const Line kRunningToFull{LOG_WARNING,
                          "Channel changing state, running -> full. No more messages are accepted\n"};
const Line kFullToRunning{LOG_INFO, "Channel changing state, full -> running\n"};
const Line kBlockedToRunning{LOG_INFO, "Channel changing state, blocked -> running.\n"};

Line contentLine(const std::string& histogram) {
  return {LOG_WARNING, "Channel content: " + histogram + "\n"};
}
Line blockedLine(const std::string& receiver, const std::string& type) {
  return {LOG_ERR,
          "Channel changing state, full -> blocked. Module: " + receiver + " Message: " + type + "\n"};
}
Line notStartedLine(const std::string& type) {
  return {LOG_WARNING, "Cannot send the message because the channel is not started: " + type + "\n"};
}

// Every test starts with the bus stopped, time standing still and the log
// captured, and leaves the bus stopped.
class ChannelTest : public ::testing::Test {
 protected:
  void TearDown() override {
    gate->open();
    Channel::stop();
  }

  // Parks the dispatcher inside the gate on a message of this type, with the
  // queue empty behind it.
  void holdDispatcher(int limit, const std::string& type = "stuckType") {
    Channel::registerReceiver(gate);
    Channel::start(limit, false);
    ASSERT_TRUE(Channel::sendMessage(message(type)));
    ASSERT_TRUE(gate->waitEntered(1));
  }

  // Lets the dispatcher take messages until `left` stay queued behind the one
  // in hand, after a hold and a fill of `queued` messages.
  void drainTo(int queued, int left) {
    gate->allow(queued - left);
    ASSERT_TRUE(gate->waitEntered(1 + queued - left));
  }

  void sendAll(int count, const std::string& type) {
    for (int i = 0; i < count; ++i) ASSERT_TRUE(Channel::sendMessage(message(type))) << type << " #" << i;
  }

  ovk::log::CaptureForTest capture;
  ovk::clock::ManualClockForTest clock;
  Journal journal;
  std::shared_ptr<GatedReceiver> gate = std::make_shared<GatedReceiver>("StuckReceiver", journal);
};

TEST_F(ChannelTest, RefusesMessagesWhileNotStarted) {
  struct Case {
    const char* name;
    bool startAndStopFirst;
  };
  for (const Case& c : {Case{"before start", false}, Case{"after stop", true}}) {
    SCOPED_TRACE(c.name);
    capture.clear();
    Journal seen;
    auto recorder = std::make_shared<RecordingReceiver>("Recorder", seen);
    if (c.startAndStopFirst) {
      Channel::start(500, false);
      Channel::stop();
    }
    EXPECT_FALSE(Channel::sendMessage(message("refusedType")));
    EXPECT_EQ(capture.lines(), std::vector<Line>{notStartedLine("refusedType")});

    // The refused message is gone for good: a later start does not deliver it.
    Channel::registerReceiver(recorder);
    Channel::start(500, false);
    ASSERT_TRUE(Channel::sendMessage(message("accepted")));
    ASSERT_TRUE(seen.waitForSize(1));
    Channel::stop();
    EXPECT_EQ(seen.entries(), std::vector<std::string>{"Recorder:accepted"});
  }
}

TEST_F(ChannelTest, TurnsFullAtTheLimitAndLogsTheQueuedTypesOnce) {
  struct Case {
    const char* name;
    int limit;
    std::vector<std::string> queued;  // sent in this order
    std::string histogram;
  };
  std::vector<std::string> scenes;
  for (int i = 0; i < 250; ++i) {
    scenes.push_back("videoScene");
    scenes.push_back("TrackedScene");
  }
  const Case cases[] = {
      {"program limit", 500, scenes, "TrackedScene:250 videoScene:250 "},
      {"byte order", 5, {"b", "a", "_", "b", "B"}, "B:1 _:1 a:1 b:2 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    holdDispatcher(c.limit);
    capture.clear();
    for (const auto& type : c.queued) ASSERT_TRUE(Channel::sendMessage(message(type)));

    EXPECT_FALSE(Channel::sendMessage(message("overflow")));
    EXPECT_FALSE(Channel::sendMessage(message("overflow")));
    EXPECT_EQ(capture.lines(), (std::vector<Line>{kRunningToFull, contentLine(c.histogram)}));
    gate->open();
    Channel::stop();
    gate = std::make_shared<GatedReceiver>("StuckReceiver", journal);
  }
}

// What follows from a write already taken (a configuration's ended alarms)
// is queued past the limit, behind what came before it, and changes nothing
// of the full bus for the others.
TEST_F(ChannelTest, AFullBusQueuesAMessageMadeToBeQueuedWhenFull) {
  holdDispatcher(3);
  sendAll(3, "scene");
  EXPECT_FALSE(Channel::sendMessage(message("scene")));
  EXPECT_TRUE(Channel::sendMessage(std::make_shared<Message>("ended", Message::WhenFull::Queued)));
  EXPECT_FALSE(Channel::sendMessage(message("scene"))) << "still full for the others";

  gate->open();
  ASSERT_TRUE(journal.waitForSize(5));
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"StuckReceiver:stuckType", "StuckReceiver:scene",
                                                         "StuckReceiver:scene", "StuckReceiver:scene",
                                                         "StuckReceiver:ended"}));
}

// Running -> Full -> (Blocked ->) Running: the bus leaves Full or Blocked only
// for a send that finds fewer than half the limit queued.
TEST_F(ChannelTest, RecoversOnlyBelowHalfTheLimit) {
  struct Case {
    const char* name;
    bool blocked;
    int queuedWhenSending;
    bool accepted;
  };
  const Case cases[] = {
      {"full, half queued", false, 250, false},
      {"full, one below half", false, 249, true},
      {"blocked, half queued", true, 250, false},
      {"blocked, one below half", true, 249, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    holdDispatcher(500);
    capture.clear();
    sendAll(500, "filler");
    ASSERT_FALSE(Channel::sendMessage(message("overflow")));
    std::vector<Line> expected = {kRunningToFull, contentLine("filler:500 ")};
    if (c.blocked) {
      clock.advance(11s);
      ASSERT_FALSE(Channel::sendMessage(message("overflow")));
      expected.push_back(blockedLine("StuckReceiver", "stuckType"));
    }

    drainTo(500, c.queuedWhenSending);
    const std::string late = std::string("late, ") + c.name;
    const std::string next = std::string("next, ") + c.name;
    EXPECT_EQ(Channel::sendMessage(message(late)), c.accepted);
    if (c.accepted) {
      expected.push_back(c.blocked ? kBlockedToRunning : kFullToRunning);
      // Running again: the queue takes messages up to the limit once more.
      EXPECT_TRUE(Channel::sendMessage(message(next)));
    }
    EXPECT_EQ(capture.lines(), expected);

    gate->open();
    if (c.accepted) {
      // Accepted means delivered, behind what was queued before.
      ASSERT_TRUE(journal.waitForEntry("StuckReceiver:" + next));
      const auto entries = journal.entries();
      EXPECT_EQ(entries[entries.size() - 2], "StuckReceiver:" + late);
      EXPECT_EQ(entries[entries.size() - 3], "StuckReceiver:filler");
    }
    Channel::stop();
    const auto entries = journal.entries();
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "StuckReceiver:overflow"), 0);
    gate = std::make_shared<GatedReceiver>("StuckReceiver", journal);
  }
}

// Time counts from the start of the dispatch, not from the stuck receiver's
// turn, and the receiver named is the one holding the dispatcher, not the
// first one handed the message.
TEST_F(ChannelTest, FullTurnsBlockedOnlyAfterMoreThanTenWholeSeconds) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds stuckFor;
    bool blocked;
  };
  const Case cases[] = {
      {"10 s", 10s, false},
      {"just under 11 s", 11s - 1ns, false},
      {"11 s", 11s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Journal seen;
    constexpr auto firstTakes = 4s;
    auto first = std::make_shared<RecordingReceiver>("FirstReceiver", seen,
                                                     [&](const auto&) { clock.advance(firstTakes); });
    Channel::registerReceiver(first);
    holdDispatcher(500);
    sendAll(500, "filler");
    ASSERT_FALSE(Channel::sendMessage(message("overflow")));
    capture.clear();

    clock.advance(c.stuckFor - firstTakes);
    EXPECT_FALSE(Channel::sendMessage(message("overflow")));
    const Line blocked = blockedLine("StuckReceiver", "stuckType");
    EXPECT_EQ(capture.lines(), c.blocked ? std::vector<Line>{blocked} : std::vector<Line>{});

    // Still Full turns Blocked later; Blocked stays Blocked without a new line.
    clock.advance(20s);
    EXPECT_FALSE(Channel::sendMessage(message("overflow")));
    EXPECT_FALSE(Channel::sendMessage(message("overflow")));
    EXPECT_EQ(capture.lines(), std::vector<Line>{blocked});
    gate->open();
    Channel::stop();
    gate = std::make_shared<GatedReceiver>("StuckReceiver", journal);
  }
}

TEST_F(ChannelTest, UnlimitedQueueNeverFillsAndKeepsOrder) {
  holdDispatcher(-1, "first");
  capture.clear();
  const int count = 2000;
  for (int i = 0; i < count; ++i) ASSERT_TRUE(Channel::sendMessage(message(std::to_string(i))));
  clock.advance(60s);
  ASSERT_TRUE(Channel::sendMessage(message(std::to_string(count))));

  gate->open();
  ASSERT_TRUE(journal.waitForSize(count + 2));
  std::vector<std::string> expected = {"StuckReceiver:first"};
  for (int i = 0; i <= count; ++i) expected.push_back("StuckReceiver:" + std::to_string(i));
  EXPECT_EQ(journal.entries(), expected);
  EXPECT_EQ(capture.lines(), std::vector<Line>{});
}

TEST_F(ChannelTest, DeliversInQueueOrderToReceiversInRegistrationOrder) {
  const std::vector<std::string> names = {"C", "A", "B"};
  std::vector<std::shared_ptr<MessageReceiver>> receivers;
  for (const auto& name : names) {
    receivers.push_back(std::make_shared<RecordingReceiver>(name, journal));
    Channel::registerReceiver(receivers.back());
  }
  Channel::start(500, false);
  const int count = 20;
  for (int i = 0; i < count; ++i) ASSERT_TRUE(Channel::sendMessage(message("m" + std::to_string(i))));

  ASSERT_TRUE(journal.waitForSize(count * names.size()));
  std::vector<std::string> expected;
  for (int i = 0; i < count; ++i) {
    for (const auto& name : names) expected.push_back(name + ":m" + std::to_string(i));
  }
  EXPECT_EQ(journal.entries(), expected);
}

TEST_F(ChannelTest, ReceiverRegisteredInsideReceiveFirstSeesTheNextMessage) {
  auto late = std::make_shared<RecordingReceiver>("Late", journal);
  auto registrar = std::make_shared<RecordingReceiver>("Registrar", journal, [&](const auto& received) {
    if (received->getType() == "m1") Channel::registerReceiver(late);
  });
  Channel::registerReceiver(registrar);
  Channel::start(500, false);
  for (const char* type : {"m0", "m1", "m2", "m3"}) ASSERT_TRUE(Channel::sendMessage(message(type)));

  ASSERT_TRUE(journal.waitForSize(6));
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"Registrar:m0", "Registrar:m1", "Registrar:m2",
                                                         "Late:m2", "Registrar:m3", "Late:m3"}));
}

TEST_F(ChannelTest, ReceiverSendingFromInsideReceiveQueuesBehindTheOthers) {
  auto sender = std::make_shared<RecordingReceiver>("Sender", journal, [&](const auto& received) {
    if (received->getType() == "m0") {
      EXPECT_TRUE(Channel::sendMessage(message("reply")));
    }
  });
  Channel::registerReceiver(gate);
  Channel::registerReceiver(sender);
  Channel::start(500, false);
  ASSERT_TRUE(Channel::sendMessage(message("m0")));
  ASSERT_TRUE(gate->waitEntered(1));
  ASSERT_TRUE(Channel::sendMessage(message("m1")));
  gate->open();

  ASSERT_TRUE(journal.waitForSize(6));
  EXPECT_EQ(journal.entries(),
            (std::vector<std::string>{"StuckReceiver:m0", "Sender:m0", "StuckReceiver:m1", "Sender:m1",
                                      "StuckReceiver:reply", "Sender:reply"}));
}

TEST_F(ChannelTest, DestroyedReceiverIsSkippedAndTheOthersKeepTheirOrder) {
  auto a = std::make_shared<RecordingReceiver>("A", journal);
  auto b = std::make_shared<RecordingReceiver>("B", journal);
  auto c = std::make_shared<RecordingReceiver>("C", journal);
  for (const auto& receiver : {a, b, c}) Channel::registerReceiver(receiver);
  Channel::start(500, false);
  ASSERT_TRUE(Channel::sendMessage(message("m0")));
  ASSERT_TRUE(journal.waitForSize(3));

  std::weak_ptr<RecordingReceiver> watchB = b;
  b.reset();
  for (const char* type : {"m1", "m2"}) ASSERT_TRUE(Channel::sendMessage(message(type)));
  ASSERT_TRUE(journal.waitForSize(7));
  EXPECT_EQ(journal.entries(),
            (std::vector<std::string>{"A:m0", "B:m0", "C:m0", "A:m1", "C:m1", "A:m2", "C:m2"}));
  EXPECT_TRUE(watchB.expired()) << "the bus must not keep a receiver alive";
}

TEST_F(ChannelTest, UnregisteringAReceiverThatIsNotThereChangesNothing) {
  struct Case {
    const char* name;
    bool registered;
    bool destroyed;
  };
  const Case cases[] = {
      {"never registered", false, false},
      {"never registered, destroyed", false, true},
      {"registered, destroyed before the removal applies", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Journal seen;
    auto a = std::make_shared<RecordingReceiver>("A", seen);
    auto b = std::make_shared<RecordingReceiver>("B", seen);
    std::shared_ptr<MessageReceiver> other = std::make_shared<RecordingReceiver>("Other", seen);
    Channel::registerReceiver(a);
    if (c.registered) Channel::registerReceiver(other);
    Channel::registerReceiver(b);
    Channel::start(500, false);
    ASSERT_TRUE(Channel::sendMessage(message("m0")));
    ASSERT_TRUE(seen.waitForSize(c.registered ? 3 : 2));

    Channel::unregisterReceiver(other);
    if (c.destroyed) other.reset();
    ASSERT_TRUE(Channel::sendMessage(message("m1")));
    ASSERT_TRUE(Channel::sendMessage(message("m2")));
    ASSERT_TRUE(seen.waitForSize(c.registered ? 7 : 6));
    std::vector<std::string> expected = {"A:m0", "B:m0", "A:m1", "B:m1", "A:m2", "B:m2"};
    if (c.registered) expected.insert(expected.begin() + 1, "Other:m0");
    EXPECT_EQ(seen.entries(), expected);
    Channel::stop();
  }
}

// Between two dispatches removals apply before registrations, and each
// registration is one entry.
TEST_F(ChannelTest, RegistrationsAndRemovalsApplyAtTheNextDispatch) {
  struct Case {
    const char* steps;  // R register, U unregister, D one dispatch
    int deliveries;     // of the next message to the subject
  };
  const Case cases[] = {
      {"U", 0},    {"RU", 1},   {"RR", 2},    {"RDU", 0},   {"RRDU", 1},
      {"RDUR", 1}, {"RDRU", 1}, {"RDRUU", 1}, {"RRDUU", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    Journal seen;
    auto probe = std::make_shared<RecordingReceiver>("Probe", seen);
    auto subject = std::make_shared<RecordingReceiver>("Subject", seen);
    Channel::registerReceiver(probe);
    Channel::start(500, false);
    int syncs = 0;
    for (const char* step = c.steps; *step != '\0'; ++step) {
      if (*step == 'R') Channel::registerReceiver(subject);
      if (*step == 'U') Channel::unregisterReceiver(subject);
      if (*step == 'D') {
        const std::string sync = "sync" + std::to_string(syncs++);
        ASSERT_TRUE(Channel::sendMessage(message(sync)));
        ASSERT_TRUE(seen.waitForEntry("Probe:" + sync));
      }
    }
    ASSERT_TRUE(Channel::sendMessage(message("measured")));
    ASSERT_TRUE(Channel::sendMessage(message("fence")));
    // The probe comes first, so once it has the fence the subject is done with
    // the measured message.
    ASSERT_TRUE(seen.waitForEntry("Probe:fence"));
    Channel::stop();
    const auto entries = seen.entries();
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "Subject:measured"), c.deliveries);
  }
}

// A receiver whose destruction notes the thread it ran on.
class NotingReceiver : public RecordingReceiver {
 public:
  NotingReceiver(const std::string& name, Journal& journal, std::thread::id* destroyedOn)
      : RecordingReceiver(name, journal), destroyedOn_(destroyedOn) {}
  ~NotingReceiver() override { *destroyedOn_ = std::this_thread::get_id(); }

 private:
  std::thread::id* destroyedOn_;
};

// Waiting for removals outlasts the dispatch in hand, which still delivers to
// the unregistered receiver; afterwards the bus keeps running without it and
// takes no reference to it, so its owner's release ends it on the owner's
// thread while messages flow. Returns at once when nothing is dispatched.
TEST_F(ChannelTest, WaitForRemovalsOutlastsTheDispatchInHandAndLeavesTheReceiverToItsOwner) {
  Channel::waitForRemovals();  // not started
  std::thread::id destroyedOn;
  auto subject = std::make_shared<NotingReceiver>("Subject", journal, &destroyedOn);
  auto held = std::make_shared<GatedReceiver>("Held", journal, "inHand");
  Channel::registerReceiver(held);
  Channel::registerReceiver(subject);
  Channel::start(-1, false);
  ASSERT_TRUE(Channel::sendMessage(message("inHand")));
  ASSERT_TRUE(held->waitEntered(1));
  Channel::unregisterReceiver(subject);
  std::thread waiter([this] {
    Channel::waitForRemovals();
    journal.add("Waiter", "returned");
  });
  held->open();
  waiter.join();
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"Held:inHand", "Subject:inHand", "Waiter:returned"}));

  std::thread sender([] {
    for (int i = 0; i < 200; ++i) Channel::sendMessage(message("after"));
  });
  subject.reset();
  sender.join();
  EXPECT_EQ(destroyedOn, std::this_thread::get_id());
  ASSERT_TRUE(Channel::sendMessage(message("fence")));
  ASSERT_TRUE(journal.waitForEntry("Held:fence"));
  Channel::waitForRemovals();  // idle
  const auto entries = journal.entries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "Held:after"), 200);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "Subject:after"), 0);
}

TEST_F(ChannelTest, StopFinishesTheMessageInHandAndDropsTheQueue) {
  holdDispatcher(-1, "inHand");
  std::vector<std::weak_ptr<Message>> queued;
  for (const char* type : {"q1", "q2", "q3"}) {
    auto next = message(type);
    queued.push_back(next);
    ASSERT_TRUE(Channel::sendMessage(std::move(next)));
  }

  std::thread stopper([] { Channel::stop(); });
  // The bus refuses messages once stop has cleared the running flag; only
  // then may the held dispatch return.
  while (Channel::sendMessage(message("duringStop"))) std::this_thread::yield();
  gate->open();
  stopper.join();

  EXPECT_EQ(journal.entries(), std::vector<std::string>{"StuckReceiver:inHand"});
  for (const auto& dropped : queued) EXPECT_TRUE(dropped.expired()) << "queued messages must be released";
  EXPECT_TRUE(capture.contains(LOG_WARNING, notStartedLine("duringStop").text));

  // Stop also forgot the receivers: after a restart only new ones are served.
  Journal after;
  auto recorder = std::make_shared<RecordingReceiver>("Recorder", after);
  Channel::registerReceiver(recorder);
  Channel::start(-1, false);
  ASSERT_TRUE(Channel::sendMessage(message("restarted")));
  ASSERT_TRUE(after.waitForSize(1));
  Channel::stop();
  EXPECT_EQ(after.entries(), std::vector<std::string>{"Recorder:restarted"});
  EXPECT_EQ(journal.entries(), std::vector<std::string>{"StuckReceiver:inHand"});
}

TEST_F(ChannelTest, SecondStartChangesNothing) {
  Channel::registerReceiver(gate);
  Channel::start(2, false);
  Channel::start(-1, true);
  ASSERT_TRUE(Channel::sendMessage(message("first")));
  ASSERT_TRUE(gate->waitEntered(1));
  capture.clear();

  EXPECT_TRUE(Channel::sendMessage(message("a")));
  EXPECT_TRUE(Channel::sendMessage(message("b")));
  EXPECT_FALSE(Channel::sendMessage(message("c")));
  EXPECT_EQ(capture.lines(), (std::vector<Line>{kRunningToFull, contentLine("a:1 b:1 ")}));

  // Idle messages stay off. With b in hand and nothing queued, an idle
  // message would be dispatched as b returns, before stop ends the dispatcher.
  gate->allow(2);
  ASSERT_TRUE(gate->waitEntered(3));
  gate->open();
  Channel::stop();
  EXPECT_EQ(journal.entries(),
            (std::vector<std::string>{"StuckReceiver:first", "StuckReceiver:a", "StuckReceiver:b"}));
}

TEST_F(ChannelTest, IdleMessageAfterStartAndEachTimeTheQueueEmpties) {
  auto idleGate = std::make_shared<GatedReceiver>("Idle", journal, "hold");
  gate = idleGate;
  std::vector<std::string> idleTexts;
  auto inspector = std::make_shared<RecordingReceiver>("Inspector", journal, [&](const auto& received) {
    if (dynamic_cast<EmptyQueueMessage*>(received.get()) != nullptr)
      idleTexts.push_back(received->toString());
  });
  Channel::registerReceiver(idleGate);
  Channel::registerReceiver(inspector);
  Channel::start(-1, true);
  ASSERT_TRUE(journal.waitForSize(2));

  ASSERT_TRUE(Channel::sendMessage(message("hold")));
  ASSERT_TRUE(idleGate->waitEntered(1));
  ASSERT_TRUE(Channel::sendMessage(message("a")));
  ASSERT_TRUE(Channel::sendMessage(message("b")));
  idleGate->open();
  ASSERT_TRUE(journal.waitForSize(10));
  ASSERT_TRUE(Channel::sendMessage(message("c")));
  ASSERT_TRUE(journal.waitForSize(14));
  Channel::stop();

  std::vector<std::string> expected;
  for (const char* type : {"emptyQueue", "hold", "a", "b", "emptyQueue", "c", "emptyQueue"}) {
    expected.push_back(std::string("Idle:") + type);
    expected.push_back(std::string("Inspector:") + type);
  }
  EXPECT_EQ(journal.entries(), expected);
  EXPECT_EQ(idleTexts, std::vector<std::string>(3, EmptyQueueMessage::type));
}

class ThrowingReceiver : public MessageReceiver {
 public:
  ThrowingReceiver() : MessageReceiver("Thrower") {}
  void receive(std::shared_ptr<Message>) override { throw std::runtime_error("receiver failed"); }
};

TEST(ChannelDeathTest, ExceptionEscapingReceiveEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Journal seen;
        auto thrower = std::make_shared<ThrowingReceiver>();
        auto after = std::make_shared<RecordingReceiver>("After", seen);
        Channel::registerReceiver(thrower);
        Channel::registerReceiver(after);
        Channel::start(-1, false);
        Channel::sendMessage(message("m0"));
        // Reached only if the bus swallowed the exception and carried on.
        seen.waitForSize(1);
        Channel::stop();
      },
      "receiver failed");
}

}  // namespace
