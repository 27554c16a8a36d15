/*
 * Counts steady clock reads under a mutex and wakes waiting tests after each one, and resets the
 * event service at both ends of a scope.
 */
#include "ovevent/library/testing/EventTesting.h"

#include "platform/devbus/devbus_control.h"

namespace ovevent::testing {

ovk::clock::SteadyTime ObservedClock::steadyNow() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++reads_;
  }
  // Signalled after the mutex is released, so a woken waiter can take it at once.
  read_.notify_all();
  return ManualClockForTest::steadyNow();
}

int ObservedClock::steadyReads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return reads_;
}

void ObservedClock::waitForReads(int more) {
  std::unique_lock<std::mutex> lock(mutex_);
  const int target = reads_ + more;
  read_.wait(lock, [&] { return reads_ >= target; });
}

ScopedEventService::ScopedEventService() {
  devbus::resetForTest();
}
ScopedEventService::~ScopedEventService() {
  devbus::resetForTest();
}

}  // namespace ovevent::testing
