/*
 * Reads the clock facade's steady time and cuts its span since the epoch to whole microseconds.
 */
#include "ovk/Time.h"

#include <chrono>

#include "ovk/sys/Clock.h"

namespace ovk {

std::int64_t Time::getMonotonicTime() {
  const auto sinceStart = ovk::clock::steadyNow().time_since_epoch();
  return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(sinceStart).count());
}

}  // namespace ovk
