// Test helpers for code over the device event library: a manual clock that
// tells when it is read, so that a test can step a 2 s confirmation wait
// without waiting, and a scope that gives a test a fresh event service.
//
//   ovevent::testing::ObservedClock clock;
//   std::thread waiter([&] { ov_event_handler_undeclare(handler, id, nullptr); });
//   clock.waitForReads(2);  // the wait has started
//   clock.advance(std::chrono::seconds(2));
#pragma once

#include <condition_variable>
#include <mutex>

#include "ovk/sys/Clock.h"

namespace ovevent::testing {

// A ManualClockForTest that counts reads of its steady clock.
class ObservedClock : public ovk::clock::ManualClockForTest {
 public:
  ovk::clock::SteadyTime steadyNow() override;
  int steadyReads();
  // Returns once the steady clock has been read `more` times after this call.
  void waitForReads(int more);

 private:
  std::mutex mutex_;
  std::condition_variable read_;
  int reads_ = 0;  // guarded by mutex_
};

// A fresh event service for the scope: no declarations, records or hooks
// before, none left after.
class ScopedEventService {
 public:
  ScopedEventService();
  ~ScopedEventService();
  ScopedEventService(const ScopedEventService&) = delete;
  ScopedEventService& operator=(const ScopedEventService&) = delete;
};

}  // namespace ovevent::testing
