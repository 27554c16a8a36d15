// Lets a warning that inputs may repeat many times a second (frames from the
// future, out-of-range times, oversized scenes) out at most once per period
// of the steady clock, so a bad source cannot flood the log.
//
//   ovk::log::Throttle throttle;
//   if (throttle.allow()) ovk::log::write(LOG_WARNING, "...\n");
#pragma once

#include <chrono>

#include "ovk/sys/Clock.h"

namespace ovk::log {

// The one period every input drop shares, so their lines read alike.
constexpr std::chrono::steady_clock::duration kRepeatedWarningPeriod = std::chrono::seconds(600);

class Throttle {
 public:
  explicit Throttle(std::chrono::steady_clock::duration period = kRepeatedWarningPeriod) : period_(period) {}

  // True for the first call and then once more than the period has passed
  // since the last true.
  bool allow(ovk::clock::SteadyTime now) {
    if (logged_ && now - last_ <= period_) return false;
    logged_ = true;
    last_ = now;
    return true;
  }
  bool allow() { return allow(ovk::clock::steadyNow()); }

 private:
  std::chrono::steady_clock::duration period_;
  bool logged_ = false;
  ovk::clock::SteadyTime last_{};
};

}  // namespace ovk::log
