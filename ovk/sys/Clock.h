// The clock facade: code that waits, times out or compares times reads the
// steady and system clocks here, so that tests can drive time by hand.
//
//   auto started = ovk::clock::steadyNow();
//   ...
//   ovk::clock::ManualClockForTest clock;  // in a test: time stands still
//   clock.advance(std::chrono::seconds(11));
#pragma once

#include <chrono>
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
