#include "counting/history/EventIntervalTimer.h"

#include <time.h>

#include <boost/date_time/posix_time/conversion.hpp>
#include <chrono>
#include <stdexcept>

#include "ovk/sys/Clock.h"

namespace scw {
namespace {

constexpr int defaultIntervalSeconds = 60;

// The current UTC time in whole seconds.
boost::posix_time::ptime utcNow() {
  const std::time_t now = std::chrono::system_clock::to_time_t(ovk::clock::systemNow());
  std::tm parts{};
  if (::gmtime_r(&now, &parts) == nullptr) throw std::runtime_error("could not convert calendar time to UTC time");
  return boost::posix_time::ptime_from_tm(parts);
}

}  // namespace

EventIntervalTimer::EventIntervalTimer(bool on) : enabled(on) {
  if (!on) return;
  intervalSeconds = defaultIntervalSeconds;
  initEventIntervalResetTime(utcNow());
}

void EventIntervalTimer::initEventIntervalResetTime(boost::posix_time::ptime start) {
  const boost::posix_time::ptime next = start + boost::posix_time::seconds(intervalSeconds.value());
  lastResetTime = start;
  if (next.is_special()) {
    nextResetTime = next;
    return;
  }
  const auto sinceMidnight = next.time_of_day();
  nextResetTime = boost::posix_time::ptime(
      next.date(), boost::posix_time::hours(sinceMidnight.hours()) + boost::posix_time::minutes(sinceMidnight.minutes()));
}

void EventIntervalTimer::initEventIntervalResetTime() { initEventIntervalResetTime(utcNow()); }

void EventIntervalTimer::updateEventIntervalResetTime() {
  if (!nextResetTime) return;
  const int seconds = intervalSeconds.value();
  lastResetTime = nextResetTime;
  *nextResetTime += boost::posix_time::seconds(seconds);
}

void EventIntervalTimer::setEventIntervalTimer(bool on) {
  if (!on) {
    nextResetTime.reset();
    lastResetTime.reset();
    return;
  }
  intervalSeconds = defaultIntervalSeconds;
  initEventIntervalResetTime(utcNow());
}

}  // namespace scw
