// The clock facade: code that waits, times out or compares times reads the
// steady and system clocks here, so that tests can drive time by hand.
//
//   auto started = ovk::clock::steadyNow();
//   ...
//   ovk::clock::ManualClockForTest clock;  // in a test: time stands still
//   clock.advance(std::chrono::seconds(11));
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ovk::clock {

using SteadyTime = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;

SteadyTime steadyNow();
SystemTime systemNow();
// Pauses the calling thread for that long on the process's clock: the real
// clock sleeps (resuming after a signal), a manual clock moves forward by it
// and returns at once.
void sleepFor(std::chrono::nanoseconds duration);

// Waits on `condition` (with `lock` held) until `done()` holds or the steady
// clock reaches `deadline`; true when done. It looks at the clock now and
// then, so that a manual clock moved past the deadline ends the wait too.
template <typename Done>
bool waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, SteadyTime deadline,
               Done done) {
  constexpr std::chrono::milliseconds lookAgain{20};
  while (!done()) {
    const SteadyTime now = steadyNow();
    if (now >= deadline) return false;
    condition.wait_for(lock, std::min<std::chrono::nanoseconds>(deadline - now, lookAgain));
  }
  return true;
}

// A source of time; the real one reads the system's clocks.
class Source {
 public:
  virtual ~Source() = default;
  virtual SteadyTime steadyNow() = 0;
  virtual SystemTime systemNow() = 0;
  virtual void sleepFor(std::chrono::nanoseconds duration) = 0;
};

// Installs itself as the process's time source while alive. Both clocks start
// at the real current time and only move when advanced.
class ManualClockForTest : public Source {
 public:
  ManualClockForTest();
  ~ManualClockForTest() override;
  ManualClockForTest(const ManualClockForTest&) = delete;
  ManualClockForTest& operator=(const ManualClockForTest&) = delete;

  SteadyTime steadyNow() override;
  SystemTime systemNow() override;
  // Advances both clocks by the duration.
  void sleepFor(std::chrono::nanoseconds duration) override { advance(duration); }

  // Moves both clocks forward.
  void advance(std::chrono::nanoseconds by);
  void setSystemTime(SystemTime time);

 private:
  Source* previous_;
  std::mutex mutex_;  // guards steady_ and system_
  SteadyTime steady_;
  SystemTime system_;
};

}  // namespace ovk::clock
