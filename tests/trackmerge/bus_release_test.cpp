// A receiver released at a stop, on both message buses: scenewatch's and
// trackmerge's unregister and wait for the delivery in hand the same way, so
// that the owner's release ends the receiver on the owner's thread, never on
// the dispatcher, and the receiver is handed nothing after the wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/bus/Channel.h"
#include "trackmerge/core/Channel.h"

namespace {

using namespace std::chrono_literals;

// Only guards against a hang when a bus is broken.
constexpr auto kHangGuard = 60s;

// Registrations of one quiet receiver ahead of the subject: the pass that
// applies the subject's removal walks them, so a bus that takes a reference
// to the subject there holds it long enough to be caught.
constexpr int kEntriesAhead = 20000;

// What the receivers saw and where they ended, shared by all of one case.
class Journal {
 public:
  void add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
    changed_.notify_all();
  }
  void ended(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    endedOn_[name] = std::this_thread::get_id();
    entries_.push_back(name + " ended");
    changed_.notify_all();
  }
  // False when the entry never shows up.
  bool waitFor(const std::string& entry) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kHangGuard, [&] {
      return std::find(entries_.begin(), entries_.end(), entry) != entries_.end();
    });
  }
  std::vector<std::string> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  std::thread::id endedOn(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = endedOn_.find(name);
    return found == endedOn_.end() ? std::thread::id() : found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
  std::map<std::string, std::thread::id> endedOn_;
};

// The part of a receiver that is the same on both buses: it journals what it
// is handed ("name:tag") and its end, and holds the delivery of one tag until
// opened. A quiet one (no journal) journals nothing.
class Probe {
 public:
  Probe(std::string name, Journal* journal, std::string heldTag = "")
      : name_(std::move(name)), journal_(journal), heldTag_(std::move(heldTag)) {}
  virtual ~Probe() {
    if (journal_ != nullptr) journal_->ended(name_);
  }

  void handed(const std::string& tag) {
    if (journal_ == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(gateMutex_);
      lastOn_ = std::this_thread::get_id();
    }
    journal_->add(name_ + ":" + tag);
    if (tag == heldTag_) {
      std::unique_lock<std::mutex> lock(gateMutex_);
      gate_.wait_for(lock, kHangGuard, [this] { return open_; });
    }
    if (tag == "after") sawAfter_ = true;
  }
  void open() {
    std::lock_guard<std::mutex> lock(gateMutex_);
    open_ = true;
    gate_.notify_all();
  }
  bool sawAfter() const { return sawAfter_; }
  std::thread::id lastOn() const {
    std::lock_guard<std::mutex> lock(gateMutex_);
    return lastOn_;
  }

 private:
  const std::string name_;
  Journal* const journal_;
  const std::string heldTag_;
  mutable std::mutex gateMutex_;
  std::condition_variable gate_;
  bool open_ = false;
  std::thread::id lastOn_;
  std::atomic<bool> sawAfter_{false};
};

struct ScenewatchBus {
  class Receiver : public scw::MessageReceiver, public Probe {
   public:
    template <typename... Args>
    explicit Receiver(const std::string& name, Args&&... args)
        : scw::MessageReceiver(name), Probe(name, std::forward<Args>(args)...) {}
    void receive(std::shared_ptr<scw::Message> message) override { handed(message->getType()); }
  };
  static void start() { scw::Channel::start(-1, false); }
  static void stop() { scw::Channel::stop(); }
  static bool send(const std::string& tag) { return scw::Channel::sendMessage(std::make_shared<scw::Message>(tag)); }
  static void registerReceiver(const std::shared_ptr<Receiver>& receiver) { scw::Channel::registerReceiver(receiver); }
  static void unregisterReceiver(const std::shared_ptr<Receiver>& receiver) {
    scw::Channel::unregisterReceiver(receiver);
  }
  static void waitForRemovals() { scw::Channel::waitForRemovals(); }
};

struct TaggedMessage : trackmerge::Message {
  explicit TaggedMessage(std::string tag) : tag(std::move(tag)) {}
  const std::string tag;
};

struct TrackmergeBus {
  class Receiver : public trackmerge::MessageReceiver, public Probe {
   public:
    using Probe::Probe;
    void receive(const std::shared_ptr<trackmerge::Message>& message) override {
      if (const auto tagged = std::dynamic_pointer_cast<const TaggedMessage>(message)) handed(tagged->tag);
    }
  };
  static void start() { trackmerge::Channel::start(-1, trackmerge::OverflowPolicy::DropNewMessage); }
  static void stop() { trackmerge::Channel::stop(); }
  static bool send(const std::string& tag) {
    return trackmerge::Channel::sendMessage(std::make_shared<TaggedMessage>(tag));
  }
  static void registerReceiver(const std::shared_ptr<Receiver>& receiver) {
    trackmerge::Channel::registerReceiver(receiver);
  }
  static void unregisterReceiver(const std::shared_ptr<Receiver>& receiver) {
    trackmerge::Channel::unregisterReceiver(receiver);
  }
  static void waitForRemovals() { trackmerge::Channel::waitForRemovals(); }
};

template <typename Bus>
class BusRelease : public ::testing::Test {
 protected:
  // Also after a failed assertion.
  void TearDown() override { Bus::stop(); }
};

using Buses = ::testing::Types<ScenewatchBus, TrackmergeBus>;
class BusNames {
 public:
  template <typename Bus>
  static std::string GetName(int) {
    return std::is_same<Bus, ScenewatchBus>::value ? "scenewatch" : "trackmerge";
  }
};
TYPED_TEST_SUITE(BusRelease, Buses, BusNames);

// The stop of an owner: unregister, wait for the removals, release. The
// release lands at the worst moment the bus leaves: while the bus holds a
// reference to the subject, else once the next message has passed it.
TYPED_TEST(BusRelease, AReceiverReleasedAtStopNeverEndsOnTheBusThread) {
  using Bus = TypeParam;
  using Receiver = typename Bus::Receiver;
  const struct {
    const char* name;
    bool inHand;  // the subject is handed a message when it is unregistered
  } cases[] = {{"unregistered while the bus idles", false}, {"unregistered with a message in hand", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    const auto quiet = std::make_shared<Receiver>("Quiet", nullptr);
    auto subject = std::make_shared<Receiver>("Subject", &journal, "inHand");
    const auto fence = std::make_shared<Receiver>("Fence", &journal);
    for (int i = 0; i < kEntriesAhead; ++i) Bus::registerReceiver(quiet);
    Bus::registerReceiver(subject);
    Bus::registerReceiver(fence);
    Bus::start();
    ASSERT_TRUE(Bus::send("warm"));
    ASSERT_TRUE(journal.waitFor("Fence:warm"));
    const std::thread::id busThread = fence->lastOn();
    if (c.inHand) {
      ASSERT_TRUE(Bus::send("inHand"));
      ASSERT_TRUE(journal.waitFor("Subject:inHand"));
    }

    std::thread::id releasedOn;
    Receiver* const seen = subject.get();
    std::thread owner([&] {
      releasedOn = std::this_thread::get_id();
      Bus::unregisterReceiver(subject);
      journal.add("Owner:unregistered");
      Bus::waitForRemovals();
      journal.add("Owner:waited");
      Bus::send("after");
      // Spins: a notification would come too late for the moment the bus
      // holds a reference.
      const auto guard = std::chrono::steady_clock::now() + kHangGuard;
      while (subject.use_count() == 1 && !fence->sawAfter() && std::chrono::steady_clock::now() < guard) {
      }
      subject.reset();
    });
    if (c.inHand) {
      EXPECT_TRUE(journal.waitFor("Owner:unregistered"));
      seen->open();
    }
    owner.join();
    ASSERT_TRUE(journal.waitFor("Subject ended"));
    EXPECT_NE(journal.endedOn("Subject"), busThread);
    EXPECT_EQ(journal.endedOn("Subject"), releasedOn);

    // The bus goes on without the subject.
    ASSERT_TRUE(Bus::send("fence"));
    ASSERT_TRUE(journal.waitFor("Fence:fence"));
    const auto entries = journal.entries();
    const auto at = [&](const std::string& entry) {
      return std::find(entries.begin(), entries.end(), entry) - entries.begin();
    };
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "Subject:after"), 0);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "Subject:fence"), 0);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "Fence:after"), 1);
    // The message in hand reached the subject whole before the wait ended.
    if (c.inHand) {
      EXPECT_LT(at("Fence:inHand"), at("Owner:waited")) << ::testing::PrintToString(entries);
    }
    Bus::stop();
  }
}

}  // namespace
