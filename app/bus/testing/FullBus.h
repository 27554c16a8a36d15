// Test-only: the bus started with a small queue that is full, so that a
// write posted now finds it refusing, as under a flood of scenes, without
// one.
//
//   scw::testing::ClockWatch clock;   // time stands still
//   scw::testing::FullBus bus(4);     // dispatcher held, queue full
//   auto reply = std::async(std::launch::async, [&] { return handler.handle(request); });
//   clock.waitForReads(1);            // the write has taken its deadline
//   clock.advance(std::chrono::seconds(1));   // not taken in time
//   ...
//   bus.open();                       // or: the dispatcher goes on
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/bus/MessageReceiver.h"
#include "ovk/sys/Clock.h"

namespace scw::testing {

// Holds the dispatcher at the first message it gets until opened, so that
// what is sent meanwhile queues behind it; then lets every message pass.
class DispatchGate : public MessageReceiver {
 public:
  DispatchGate();
  // A message to hold the dispatcher with.
  const std::shared_ptr<Message> hold = std::make_shared<Message>("hold");

  void receive(std::shared_ptr<Message> message) override;
  // True once the dispatcher is held here.
  bool waitHolding();
  void open();
  // True once that many messages of the type have passed.
  bool waitPassed(const std::string& type, int count);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;  // guarded by mutex_
  bool open_ = false;     // guarded by mutex_
  std::map<std::string, int> passed_;  // guarded by mutex_
};

class FullBus {
 public:
  // Starts the bus with that queue limit, registers `receivers` and then a
  // gate that holds the dispatcher at its first message, and sends until
  // the bus refuses.
  explicit FullBus(int limit, const std::vector<std::shared_ptr<MessageReceiver>>& receivers = {});
  // Opens the gate and stops the bus.
  ~FullBus();
  FullBus(const FullBus&) = delete;
  FullBus& operator=(const FullBus&) = delete;

  // Lets the dispatcher go on, and returns once the messages that filled
  // the bus have passed, so that it takes messages again.
  void open();

 private:
  std::shared_ptr<DispatchGate> gate_;
  int fillers_ = 0;
};

// A manual clock (time stands still) that tells when the steady clock has
// been read: a wait with a deadline reads it as it takes the deadline.
class ClockWatch : public ovk::clock::ManualClockForTest {
 public:
  ovk::clock::SteadyTime steadyNow() override;
  // Forgets the reads so far.
  void clearReads();
  // True once the clock has been read that often since the last clear (the
  // time is read before the count grows, so an advance made after this
  // moves the clock past what was read).
  bool waitForReads(int count);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int reads_ = 0;  // guarded by mutex_
};

}  // namespace scw::testing
