/*
 * Checks the message bus through its public interface: overflow policies, registration, channel
 * requests and their dependencies, ticks, failing receivers, holding and stopping. Recorders write
 * what they receive into a shared journal on the dispatcher thread, and the tests compare that
 * journal with the exact expected order. Since delivery is asynchronous, a test first waits for a
 * known entry, sends fence frames, or holds the dispatcher at a gate to fill the queue
 * undisturbed. The fixture stops the bus after each test, while the journal still exists.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <set>
#include <thread>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "trackmerge/core/Channel.h"
#include "trackmerge/core/Configuration.h"
#include "trackmerge/core/ErrorStop.h"

namespace trackmerge {

namespace {

using namespace std::chrono_literals;

// Only guards against a hang when the bus is broken.
constexpr auto kHangGuard = 20s;

// The number identifies a frame in the journal, so a test can tell which frames arrived and in
// what order.
struct FrameMessage : Message {
  explicit FrameMessage(int number) : number(number) {}
  const int number;
};

// Holds the dispatcher inside its delivery until released.
struct BlockMessage : Message {};

// What the receivers saw, in order, from the dispatcher thread.
class Journal {
 public:
  void add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
    changed_.notify_all();
  }
  // Waits until the entry is there; false after the hang guard.
  bool waitFor(const std::string& entry) {
    // Searches all entries kept so far, so an entry written before the call counts too. For the
    // same reason a leftover from an earlier phase would end the wait too soon, unless the journal
    // is cleared or the entry is unique.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kHangGuard, [&] {
      for (const auto& seen : entries_) {
        if (seen == entry) return true;
      }
      return false;
    });
  }
  // Returns a copy, so the caller can compare it without the lock while the dispatcher goes on
  // adding.
  std::vector<std::string> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

// A gate the dispatcher waits at while delivering a BlockMessage.
class Gate {
 public:
  // Waits without a time limit: a test that sends a BlockMessage has to open the gate, or the
  // dispatcher never gets past it. Neither flag is ever reset, so once opened the gate lets later
  // BlockMessages straight through.
  void enterAndWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // Once this returns true, the dispatcher has taken the BlockMessage off the queue and will take
  // nothing else until open is called.
  bool waitUntilEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kHangGuard, [&] { return entered_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

// Writes every message and every start and stop into a journal under a name.
class Recorder : public MessageReceiver {
 public:
  // Keeps only a reference to the journal, which must outlive every delivery to this recorder.
  Recorder(std::string name, Journal& journal, std::vector<ReceiverType> dependencies = {})
      : name_(std::move(name)), journal_(journal), dependencies_(std::move(dependencies)) {}

  std::vector<ReceiverType> dependencies() const override { return dependencies_; }
  void onStart(int channel) override { journal_.add(name_ + " start " + std::to_string(channel)); }
  void onStop(int channel) override { journal_.add(name_ + " stop " + std::to_string(channel)); }
  // A BlockMessage leaves no entry, nor does a message of a type not listed here. The hook runs
  // last, so the entry is already in the journal when the hook throws.
  void receive(const std::shared_ptr<Message>& message) override {
    if (dynamic_cast<const BlockMessage*>(message.get())) {
      gate.enterAndWait();
    } else if (const auto* frame = dynamic_cast<const FrameMessage*>(message.get())) {
      journal_.add(name_ + " frame " + std::to_string(frame->number));
    } else if (dynamic_cast<const ConfigurationMessage*>(message.get())) {
      journal_.add(name_ + " configuration");
    } else if (dynamic_cast<const TickMessage*>(message.get())) {
      journal_.add(name_ + " tick");
    }
    if (onReceive) onReceive(*message);
  }

  Gate gate;
  // Read on the dispatcher thread without a lock, so it has to be set before the messages it
  // should see are sent.
  std::function<void(const Message&)> onReceive;

 private:
  std::string name_;
  Journal& journal_;
  std::vector<ReceiverType> dependencies_;
};

// Runs a function on the dispatcher thread, where receivers keep their state.
struct ProbeMessage : Message {
  // Good for one delivery only: the promise can be fulfilled once, and a second set_value would
  // throw. A test must therefore register just one ProbeRunner and send each probe once.
  explicit ProbeMessage(std::function<void()> run) : run(std::move(run)) {}
  std::function<void()> run;
  std::promise<void> done;
};

class ProbeRunner : public MessageReceiver {
 public:
  void receive(const std::shared_ptr<Message>& message) override {
    if (auto* probe = dynamic_cast<ProbeMessage*>(message.get())) {
      // The function runs before the promise is fulfilled, so whatever it wrote is visible to the
      // thread that waits on the future.
      probe->run();
      probe->done.set_value();
    }
  }
};

// Distinct receiver types for dependency tests.
class Upstream : public Recorder {
  using Recorder::Recorder;
};
// A type of its own, because requests name their target by typeid: one for Downstream does not
// reach an Upstream or a plain Recorder.
class Downstream : public Recorder {
  using Recorder::Recorder;
};
// Serves only as a requester identity through its typeid; no object of it is created.
class RequesterA {};
class RequesterB {};

// Fence frames are numbered from here on.
const int kFenceBase = 100000;

// "r frame 100003" is a fence entry and "r frame 99" is not. The search for " frame " has to come
// first: an entry such as "r tick" has no number at its end, and std::stoi would throw on it.
bool isFenceEntry(const std::string& entry) {
  const auto space = entry.rfind(' ');
  return entry.find(" frame ") != std::string::npos && std::stoi(entry.substr(space + 1)) >= kFenceBase;
}

class BusTest : public ::testing::Test {
 protected:
  // Ends the dispatcher before the journal and the log capture are destroyed. Tests that have
  // already stopped the bus come through here too, so stopping twice has to work.
  void TearDown() override { Channel::stop(); }

  void startBus(int limit, OverflowPolicy policy) { Channel::start(limit, policy); }

  // The caller must keep the returned pointer. A receiver that is destroyed while registered gets
  // no further messages.
  std::shared_ptr<Recorder> addRecorder(const std::string& name) {
    auto recorder = std::make_shared<Recorder>(name, journal);
    Channel::registerReceiver(recorder);
    return recorder;
  }

  // Delivers everything queued before: once the recorder named has the
  // second fence frame, every receiver has had the first.
  void fence(const std::string& name = "r") {
    // Takes two fresh numbers per call: 100000 and 100001 first, then 100002 and 100003. Because
    // they do not repeat within a test, the wait cannot be met by an older fence.
    const int number = kFenceBase + 2 * fences++;
    ASSERT_TRUE(Channel::sendMessage(std::make_shared<FrameMessage>(number)));
    ASSERT_TRUE(Channel::sendMessage(std::make_shared<FrameMessage>(number + 1)));
    ASSERT_TRUE(journal.waitFor(name + " frame " + std::to_string(number + 1)));
  }

  // The journal without fence frames.
  std::vector<std::string> entriesBeforeFence() {
    auto entries = journal.entries();
    // Filters a copy; the journal itself keeps its fence entries until it is cleared.
    entries.erase(std::remove_if(entries.begin(), entries.end(), isFenceEntry), entries.end());
    return entries;
  }

  int fences = 0;
  ovk::log::CaptureForTest log;
  Journal journal;
};

// Compared with the log character by character, so this text has to change together with the one
// the bus writes.
const char* const kClearWarning =
    "Deleting all channel messages, there are %d message in the channel and only %d messages are allowed\n";

std::string clearWarning(int length, int limit) {
  char text[200];
  std::snprintf(text, sizeof text, kClearWarning, length, limit);
  return text;
}

// The number matters only for frames. Start and stop requests use channel 1 and address the type
// Recorder, so they act on recorders made by addRecorder.
std::shared_ptr<Message> makeMessage(char kind, int number) {
  switch (kind) {
    case 'S': return std::make_shared<StartMessage>(1, typeid(RequesterA), typeid(Recorder));
    case 'P': return std::make_shared<StopMessage>(1, typeid(RequesterA), typeid(Recorder));
    case 'C': return std::make_shared<ConfigurationMessage>(Configuration{});
    default: return std::make_shared<FrameMessage>(number);
  }
}

// The counterpart of makeMessage: both switches must know the same kinds, or a message would be
// expected under the wrong entry.
std::string expectedEntry(char kind, int number) {
  switch (kind) {
    case 'S': return "r start 1";
    case 'P': return "r stop 1";
    case 'C': return "r configuration";
    default: return "r frame " + std::to_string(number);
  }
}

// ClearQueue with the daemon's limit: the queue is held full behind a blocked
// delivery, then more messages come.
TEST_F(BusTest, ClearQueueDropsPerFrameDataAndKeepsRequestsAndConfigurations) {
  struct Case {
    const char* name;
    std::function<char(int)> queued;  // the kind of the i-th of 100 queued messages
    int extra;                        // frames sent after the 100
    std::vector<std::pair<int, int>> warnings;
  };
  // In the first case the 101st message clears all 100 frames and only frame 1000 arrives. In the
  // second, three kept messages and frame 1000 remain. In the third, clearing removes none of the
  // 100 configurations, so frame 1000 makes 101; frame 1001 then finds 101, which is the second
  // warning, and displaces frame 1000.
  const Case cases[] = {
      {"only per-frame data", [](int) { return 'F'; }, 1, {{100, 100}}},
      {"start, configuration and stop among them",
       [](int i) { return i == 10 ? 'S' : i == 50 ? 'C' : i == 90 ? 'P' : 'F'; }, 1, {{100, 100}}},
      {"100 kept ones", [](int) { return 'C'; }, 2, {{100, 100}, {101, 100}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startBus(100, OverflowPolicy::ClearQueue);
    auto recorder = addRecorder("r");
    ASSERT_TRUE(Channel::sendMessage(std::make_shared<BlockMessage>()));
    // The blocked message must have left the queue before it is filled. Otherwise it could count
    // towards the limit, and the lengths in the warnings would be off by one.
    ASSERT_TRUE(recorder->gate.waitUntilEntered());
    log.clear();

    std::vector<std::string> expected;
    for (int i = 0; i < 100; ++i) {
      const char kind = c.queued(i);
      ASSERT_TRUE(Channel::sendMessage(makeMessage(kind, i)));
      if (kind != 'F') expected.push_back(expectedEntry(kind, i));
    }
    for (int i = 0; i < c.extra; ++i) {
      EXPECT_TRUE(Channel::sendMessage(std::make_shared<FrameMessage>(1000 + i)));
      // Each of these finds the queue full: clearing drops the frames before.
      if (i > 0) expected.pop_back();
      expected.push_back(expectedEntry('F', 1000 + i));
    }
    std::vector<ovk::log::Line> warnings;
    for (const auto& [length, limit] : c.warnings) warnings.push_back({LOG_WARNING, clearWarning(length, limit)});
    // Checked while the gate is still closed, so these lines come from the sends alone and not
    // from later deliveries.
    EXPECT_EQ(log.lines(), warnings);

    recorder->gate.open();
    // A fence now could itself clear the queue: wait for the last message.
    ASSERT_TRUE(journal.waitFor(expected.back()));
    const auto entries = journal.entries();
    EXPECT_EQ(entries.size(), expected.size());
    EXPECT_EQ(entries, expected);
    // Each case starts its own bus. Clearing the journal matters as well: the first two cases both
    // wait for "r frame 1000", and an old entry would satisfy the second at once.
    Channel::stop();
    journal.clear();
  }
}

// With this policy no kind of message is favoured: even a start request is refused when 100 frames
// are waiting, and the sender learns it from the false result.
TEST_F(BusTest, DropNewMessageRefusesTheNewMessageAndKeepsTheQueue) {
  startBus(100, OverflowPolicy::DropNewMessage);
  auto recorder = addRecorder("r");
  ASSERT_TRUE(Channel::sendMessage(std::make_shared<BlockMessage>()));
  ASSERT_TRUE(recorder->gate.waitUntilEntered());
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(Channel::sendMessage(std::make_shared<FrameMessage>(i)));
  EXPECT_FALSE(Channel::sendMessage(std::make_shared<StartMessage>(1, typeid(RequesterA), typeid(Recorder))));
  EXPECT_EQ(log.lines(), (std::vector<ovk::log::Line>{
                             {LOG_WARNING,
                              "Deleting the channel message StartMessage, there are 100 message in the channel and "
                              "only 100 messages are allowed\n"}}));
  recorder->gate.open();
  // The fence itself is refused while the queue is full; wait for the last frame.
  ASSERT_TRUE(journal.waitFor("r frame 99"));
  const auto entries = journal.entries();
  // Asserted rather than expected, because calling front on an empty vector is undefined.
  ASSERT_EQ(entries.size(), 100u);
  EXPECT_EQ(entries.front(), "r frame 0");
  // The refused start request has left no trace: no channel became active.
  EXPECT_EQ(recorder->getActiveChannels(), std::set<int>{});
}

// Covers both sides of the running time, before the first start and after a stop. The log names
// the type of the refused message, with the namespace trackmerge left out.
TEST_F(BusTest, MessagesOutsideStartAndStopAreRefused) {
  EXPECT_FALSE(Channel::sendMessage(std::make_shared<TickMessage>()));
  startBus(-1, OverflowPolicy::ClearQueue);
  Channel::stop();
  EXPECT_FALSE(Channel::sendMessage(std::make_shared<FrameMessage>(1)));
  const std::string prefix = "Cannot send the message because the channel is not started: ";
  EXPECT_EQ(log.lines(), (std::vector<ovk::log::Line>{{LOG_WARNING, prefix + "TickMessage\n"},
                                                      {LOG_WARNING, prefix + "(anonymous namespace)::FrameMessage\n"}}));
}

// Receiver "a" is registered and then unregistered, yet still gets frame 1: the removal is applied
// first and finds nothing to remove. Receiver "b" is entered twice and so gets each frame twice.
TEST_F(BusTest, RegistrationsAreAppliedAfterUnregistrationsAndCountEntries) {
  startBus(-1, OverflowPolicy::ClearQueue);
  auto fenceRecorder = addRecorder("r");
  auto registeredAndUnregistered = std::make_shared<Recorder>("a", journal);
  Channel::registerReceiver(registeredAndUnregistered);
  Channel::unregisterReceiver(registeredAndUnregistered);
  auto twice = std::make_shared<Recorder>("b", journal);
  Channel::registerReceiver(twice);
  Channel::registerReceiver(twice);
  ASSERT_TRUE(Channel::sendMessage(std::make_shared<FrameMessage>(1)));
  fence();
  EXPECT_EQ(entriesBeforeFence(), (std::vector<std::string>{"r frame 1", "a frame 1", "b frame 1", "b frame 1"}));

  journal.clear();
  // Removes one of the two entries, so "b" goes on receiving, now once per frame.
  Channel::unregisterReceiver(twice);
  ASSERT_TRUE(Channel::sendMessage(std::make_shared<FrameMessage>(2)));
  fence();
  EXPECT_EQ(entriesBeforeFence(), (std::vector<std::string>{"r frame 2", "a frame 2", "b frame 2"}));

  // A receiver destroyed while registered drops out; the others go on.
  journal.clear();
  // Drops the last owning pointer without unregistering. The bus does not keep its receivers
  // alive, so "a" is gone from here on.
  registeredAndUnregistered.reset();
  ASSERT_TRUE(Channel::sendMessage(std::make_shared<FrameMessage>(3)));
  fence();
  EXPECT_EQ(entriesBeforeFence(), (std::vector<std::string>{"r frame 3", "b frame 3"}));
}

TEST_F(BusTest, ChannelRunsWhileAnyRequesterWantsItAndPropagatesToDependencies) {
  startBus(-1, OverflowPolicy::ClearQueue);
  auto fenceRecorder = addRecorder("r");
  auto upstream = std::make_shared<Upstream>("up", journal);
  auto downstream = std::make_shared<Downstream>("down", journal, std::vector<ReceiverType>{typeid(Upstream)});
  Channel::registerReceiver(downstream);
  // Registered after the receiver that depends on it; the expected order of starts still has
  // "down" before "up".
  Channel::registerReceiver(upstream);
  auto probeRunner = std::make_shared<ProbeRunner>();
  Channel::registerReceiver(probeRunner);
  // An ASSERT leaves only the function it stands in, here the lambda. A refused send is recorded
  // as a failure, but the step goes on.
  auto send = [](auto message) { ASSERT_TRUE(Channel::sendMessage(std::move(message))); };
  using Start = StartMessage;
  using Stop = StopMessage;

  struct Step {
    const char* name;
    std::function<void()> act;
    std::vector<std::string> entries;
    std::set<int> downstreamChannels;
    std::set<int> upstreamChannels;
  };
  // The steps build on each other and cannot be reordered. Downstream's channel 1 is wanted by A,
  // then by A and B; after the first stop B still holds it, and only the second stop ends it and,
  // through the dependency, Upstream's. The last step starts channel 3 on Upstream alone, which
  // does not reach back to Downstream.
  const Step steps[] = {
      {"first requester", [&] { send(std::make_shared<Start>(1, typeid(RequesterA), typeid(Downstream))); },
       {"down start 1", "up start 1"}, {1}, {1}},
      {"second requester and a duplicate",
       [&] {
         send(std::make_shared<Start>(1, typeid(RequesterB), typeid(Downstream)));
         send(std::make_shared<Start>(1, typeid(RequesterB), typeid(Downstream)));
       },
       {}, {1}, {1}},
      {"stop for a channel not started, from a requester that did not ask, to nobody",
       [&] {
         send(std::make_shared<Stop>(2, typeid(RequesterA), typeid(Downstream)));
         send(std::make_shared<Stop>(1, typeid(Recorder), typeid(Downstream)));
         send(std::make_shared<Start>(1, typeid(RequesterA), typeid(RequesterB)));
       },
       {}, {1}, {1}},
      {"first stop", [&] { send(std::make_shared<Stop>(1, typeid(RequesterA), typeid(Downstream))); }, {}, {1}, {1}},
      {"second stop", [&] { send(std::make_shared<Stop>(1, typeid(RequesterB), typeid(Downstream))); },
       {"down stop 1", "up stop 1"}, {}, {}},
      {"self request", [&] { upstream->sendStart(3); }, {"up start 3"}, {}, {3}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Only the entries of the current step are compared, while the active channels carry over from
    // the steps before.
    journal.clear();
    step.act();
    // Requests to dependencies go through the queue: a second fence covers them.
    fence();
    fence();
    EXPECT_EQ(entriesBeforeFence(), step.entries);
    std::set<int> downstreamChannels, upstreamChannels;
    // Reads the active channels on the dispatcher thread, where the requests change them, so no
    // lock is needed. The captured sets are looked at only after the future is ready.
    auto probe = std::make_shared<ProbeMessage>([&] {
      downstreamChannels = downstream->getActiveChannels();
      upstreamChannels = upstream->getActiveChannels();
    });
    auto done = probe->done.get_future();
    ASSERT_TRUE(Channel::sendMessage(probe));
    ASSERT_EQ(done.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(downstreamChannels, step.downstreamChannels);
    EXPECT_EQ(upstreamChannels, step.upstreamChannels);
  }
}

TEST_F(BusTest, TicksComeAboutEveryTenSecondsOfTheClock) {
  // Has to exist before the bus starts, so that the dispatcher measures its first interval on the
  // manual clock.
  ovk::clock::ManualClockForTest clock;
  startBus(-1, OverflowPolicy::ClearQueue);
  auto recorder = addRecorder("r");
  // The clock may move only once the dispatcher waits, or its wait would
  // begin at the moved time.
  auto fenceAndIdle = [&] {
    fence();
    const auto guard = std::chrono::steady_clock::now() + kHangGuard;
    while (!Channel::isIdle() && std::chrono::steady_clock::now() < guard) std::this_thread::yield();
  };
  // Moving the manual clock does not wake a waiting dispatcher, so it is woken explicitly to look
  // at the time again.
  auto advanceAndWake = [&](std::chrono::milliseconds by) {
    clock.advance(by);
    Channel::wakeForTest();
  };
  fenceAndIdle();
  advanceAndWake(10001ms);
  ASSERT_TRUE(journal.waitFor("r tick"));
  fenceAndIdle();
  advanceAndWake(10001ms);  // more than 10 s after the first tick
  fenceAndIdle();
  // The clock stood at 10001 ms and 20002 ms for the two ticks. At 25000 ms only 4998 ms have
  // passed since the second, so the fence must find no third.
  advanceAndWake(4998ms);  // 25 s after start
  fence();
  EXPECT_EQ(entriesBeforeFence(), (std::vector<std::string>{"r tick", "r tick"}));

  // On a busy bus the tick comes before the next message once it is due.
  journal.clear();
  // The clock now shows 31 s, 10998 ms after the last tick. The frame itself wakes the dispatcher,
  // which has to deliver the overdue tick first.
  clock.advance(6s);
  ASSERT_TRUE(Channel::sendMessage(std::make_shared<FrameMessage>(1)));
  fence();
  EXPECT_EQ(entriesBeforeFence(), (std::vector<std::string>{"r tick", "r frame 1"}));
}

// Atomic because the signal may be handled on another thread than the one that reads the count.
std::atomic<int> termSignals{0};
void countTerm(int) { termSignals.fetch_add(1); }

TEST_F(BusTest, AnExceptionFromAReceiverStopsTheDaemonWithAnError) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = countTerm;
  // Replaces the default action, which would end the test process. The previous action is kept and
  // put back at the end of the test.
  sigaction(SIGTERM, &action, &previous);

  startBus(-1, OverflowPolicy::ClearQueue);
  auto recorder = addRecorder("r");
  recorder->onReceive = [](const Message& message) {
    if (dynamic_cast<const FrameMessage*>(&message)) throw std::runtime_error("broken frame");
  };
  // Registered behind the recorder that throws, to show that frame 1 is not passed on to later
  // receivers either.
  auto after = addRecorder("after");
  ASSERT_TRUE(Channel::sendMessage(std::make_shared<FrameMessage>(1)));
  ASSERT_TRUE(Channel::sendMessage(std::make_shared<FrameMessage>(2)));
  const auto guard = std::chrono::steady_clock::now() + kHangGuard;
  while (termSignals.load() == 0 && std::chrono::steady_clock::now() < guard) std::this_thread::yield();
  // The daemon's stop waits for the delivery in hand: the broken one has
  // ended. Waited for on a thread of its own, so that a hang fails the test.
  Channel::unregisterReceiver(recorder);
  // Shared between the test and the detached thread, so the promise stays valid even if the test
  // gives up waiting and returns first.
  auto waited = std::make_shared<std::promise<void>>();
  std::future<void> removals = waited->get_future();
  std::thread([waited] {
    Channel::waitForRemovals();
    waited->set_value();
  }).detach();
  EXPECT_EQ(removals.wait_for(kHangGuard), std::future_status::ready);
  // The dispatcher has ended; stop joins it.
  Channel::stop();
  // The entry for frame 1 was written before the hook threw. Nothing from "after" and no frame 2
  // may follow.
  EXPECT_EQ(journal.entries(), std::vector<std::string>{"r frame 1"});
  EXPECT_EQ(log.lines(), (std::vector<ovk::log::Line>{
                             {LOG_ERR, "Unexpected error from run. Terminating program. Error info: broken frame\n"}}));
  // One exception must raise exactly one signal, although a second frame that would also throw was
  // queued.
  EXPECT_EQ(termSignals.load(), 1);
  EXPECT_TRUE(errorStopRaised());
  sigaction(SIGTERM, &previous, nullptr);
}

// The daemon holds delivery while it starts: a request made before its
// receiver is registered (a consumer that came early) reaches it once it
// is, in order with what came after.
TEST_F(BusTest, AHeldBusDeliversWhatCameMeanwhileToTheReceiversRegisteredMeanwhile) {
  startBus(100, OverflowPolicy::ClearQueue);
  Channel::holdDelivery(true);
  // Sent while no receiver is registered. On a bus that is not held it could be delivered to
  // nobody and be lost.
  ASSERT_TRUE(Channel::sendMessage(makeMessage('S', 0)));
  auto recorder = addRecorder("r");
  ASSERT_TRUE(Channel::sendMessage(makeMessage('C', 0)));
  Channel::holdDelivery(false);
  ASSERT_TRUE(journal.waitFor("r configuration"));
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"r start 1", "r configuration"}));
}

TEST_F(BusTest, StopDropsQueuedMessagesWithoutDelivery) {
  startBus(-1, OverflowPolicy::ClearQueue);
  auto recorder = addRecorder("r");
  ASSERT_TRUE(Channel::sendMessage(std::make_shared<BlockMessage>()));
  ASSERT_TRUE(recorder->gate.waitUntilEntered());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Channel::sendMessage(std::make_shared<FrameMessage>(i)));
  // Stopping joins the dispatcher, which is still held at the gate. Called on the test thread it
  // would never return, and the gate would never be opened.
  std::thread stopper([] { Channel::stop(); });
  // Once sends are refused, the dispatcher will not take another message.
  while (Channel::sendMessage(std::make_shared<TickMessage>())) {
  }
  // Opened only after sends are refused. Earlier, the dispatcher could come back from the blocked
  // delivery and still take frame 0.
  recorder->gate.open();
  stopper.join();
  // The blocked delivery writes no entry, so an empty journal proves that none of the five frames
  // and no tick got through.
  EXPECT_EQ(journal.entries(), std::vector<std::string>{});
}

}  // namespace

}  // namespace trackmerge
