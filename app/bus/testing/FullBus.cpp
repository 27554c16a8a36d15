/*
 * Fills the message bus to its limit for a test by blocking its dispatcher. FullBus sends the
 * gate's hold message, waits until receive blocks on it, then sends fillers until one is refused;
 * opening the gate lets them drain. ClockWatch separately counts reads of a manual clock, so a
 * test can wait for another thread to take the time. These waits return false after kHangGuard,
 * while receive itself blocks without limit until open.
 */
#include "app/bus/testing/FullBus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/bus/Channel.h"

namespace scw::testing {
namespace {

constexpr auto kHangGuard = std::chrono::seconds(30);

}  // namespace

DispatchGate::DispatchGate() : MessageReceiver("DispatchGate") {}

void DispatchGate::receive(std::shared_ptr<Message> message) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counted on arrival, before the wait, so a message still held here already counts as passed.
  ++passed_[message->getType()];
  holding_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return open_; });
}

bool DispatchGate::waitHolding() {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, kHangGuard, [this] { return holding_; });
}

bool DispatchGate::waitPassed(const std::string& type, int count) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, kHangGuard, [&] { return passed_[type] >= count; });
}

void DispatchGate::open() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = true;
  changed_.notify_all();
}

FullBus::FullBus(int limit, const std::vector<std::shared_ptr<MessageReceiver>>& receivers)
    : gate_(std::make_shared<DispatchGate>()) {
  for (const auto& receiver : receivers) Channel::registerReceiver(receiver);
  Channel::registerReceiver(gate_);
  Channel::start(limit, false);
  EXPECT_TRUE(Channel::sendMessage(gate_->hold));
  EXPECT_TRUE(gate_->waitHolding());
  // Allows one send more than the limit, and a refused send is not counted: if a limit of 4 takes
  // four fillers, the fifth is refused and fillers_ stays 4, the number open() waits for.
  for (; fillers_ <= limit; ++fillers_) {
    if (!Channel::sendMessage(std::make_shared<Message>("filler"))) return;
  }
  ADD_FAILURE() << "the bus took more than its limit";
}

FullBus::~FullBus() {
  gate_->open();
  Channel::stop();
}

void FullBus::open() {
  gate_->open();
  // The queue is then empty of them: the next send finds room.
  EXPECT_TRUE(gate_->waitPassed("filler", fillers_));
}

ovk::clock::SteadyTime ClockWatch::steadyNow() {
  const ovk::clock::SteadyTime now = ManualClockForTest::steadyNow();
  std::lock_guard<std::mutex> lock(mutex_);
  ++reads_;
  changed_.notify_all();
  return now;
}

void ClockWatch::clearReads() {
  std::lock_guard<std::mutex> lock(mutex_);
  reads_ = 0;
}

bool ClockWatch::waitForReads(int count) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, kHangGuard, [&] { return reads_ >= count; });
}

}  // namespace scw::testing
