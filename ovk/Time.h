// The monotonic clock in microseconds, the clock GLib's monotonic time reads.
// It goes through the clock facade, so a test's manual clock drives it.
//
//   const std::int64_t started = ovk::Time::getMonotonicTime();
#pragma once

#include <cstdint>

namespace ovk {

class Time {
 public:
  Time() = delete;

  static std::int64_t getMonotonicTime();
};

}  // namespace ovk
