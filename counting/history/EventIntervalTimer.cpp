#include "counting/history/EventIntervalTimer.h"

#include <time.h>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/time_formatters.hpp>
#include <cstdlib>
#include <chrono>
#include <stdexcept>

#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"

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
  // The start is the wall clock now: the first scene is checked for a step
  // against it like every later one against the scene before.
  lastSeen_.emplace(start, ovk::clock::steadyNow());
  reanchorAt_.reset();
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

bool EventIntervalTimer::isIntervalDue(boost::posix_time::ptime now) {
  if (!lastResetTime || !nextResetTime) return false;
  const auto steady = ovk::clock::steadyNow();
  reanchorAt_.reset();
  if (lastSeen_ && !now.is_special() && !lastSeen_->first.is_special()) {
    const long long wallUs = (now - lastSeen_->first).total_microseconds();
    const long long steadyUs = std::chrono::duration_cast<std::chrono::microseconds>(steady - lastSeen_->second).count();
    const long long stepSeconds = (wallUs - steadyUs) / 1000000;
    if (std::llabs(stepSeconds) > intervalSeconds.value_or(defaultIntervalSeconds)) {
      ovk::log::write(LOG_NOTICE, "Wall clock moved %lld s: event intervals start again at %s\n", stepSeconds,
                      boost::posix_time::to_simple_string(now).c_str());
      reanchorAt_ = now;
    }
  }
  lastSeen_.emplace(now, steady);
  return reanchorAt_ || now >= *nextResetTime;
}

void EventIntervalTimer::finishInterval() {
  if (reanchorAt_)
    initEventIntervalResetTime(*reanchorAt_);
  else
    updateEventIntervalResetTime();
  reanchorAt_.reset();
}

}  // namespace scw
