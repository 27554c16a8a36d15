// Lets a warning that inputs may repeat many times a second out at most once
// per period of the steady clock, so the log is not flooded.
//
//   LogThrottle throttle(std::chrono::minutes(1));
//   if (throttle.allow()) ovk::log::write(LOG_WARNING, "...\n");
#pragma once

#include <chrono>

#include "ovk/sys/Clock.h"

namespace scw {

class LogThrottle {
 public:
  explicit LogThrottle(std::chrono::steady_clock::duration period) : period_(period) {}

  // True for the first call and then once the period has passed since the
  // last true.
  bool allow() {
    const auto now = ovk::clock::steadyNow();
    if (logged_ && now - last_ < period_) return false;
    logged_ = true;
    last_ = now;
    return true;
  }

 private:
  std::chrono::steady_clock::duration period_;
  bool logged_ = false;
  ovk::clock::SteadyTime last_{};
};

}  // namespace scw
