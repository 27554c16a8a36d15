/*
 * Keeps the pair of last and next reset times that bounds the interval in progress, and moves it
 * forward as wall-clock time passes. Starting sets both times and notes the start for both series;
 * the advancing methods then shift the pair by whole intervals. Step detection works apart from
 * that, on the wall and steady times noted per series, and changes no reset time itself. A caller
 * therefore asks for a step first and restarts on one, and otherwise counts the ended intervals,
 * reports them and only then catches up, since catching up overwrites the bounds.
 */
#include "counting/history/EventIntervalTimer.h"

#include <time.h>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/time_formatters.hpp>
#include <chrono>
#include <stdexcept>

#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"

namespace scw {
namespace {

// Also the tolerance for clock steps while no interval length is set.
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
  // Computed before any member is written, so a missing interval length throws with the old times
  // intact.
  const boost::posix_time::ptime next = start + boost::posix_time::seconds(intervalSeconds.value());
  lastResetTime = start;
  // The start is the wall clock now: the first update and scene are checked
  // for a step against it like every later one against the one before.
  for (std::optional<Seen>& seen : lastSeen_) seen.emplace(start, ovk::clock::steadyNow());
  // A special start stays special after the addition and has no time of day to cut.
  // intervalsPassed() then returns 0.
  if (next.is_special()) {
    nextResetTime = next;
    return;
  }
  // The date comes from the sum, not the start: 23:59:30 gives 00:00:30 and so 00:00:00 of the
  // following day.
  const auto sinceMidnight = next.time_of_day();
  nextResetTime = boost::posix_time::ptime(
      next.date(), boost::posix_time::hours(sinceMidnight.hours()) + boost::posix_time::minutes(sinceMidnight.minutes()));
}

void EventIntervalTimer::initEventIntervalResetTime() { initEventIntervalResetTime(utcNow()); }

void EventIntervalTimer::updateEventIntervalResetTime() {
  if (!nextResetTime) return;
  const int seconds = intervalSeconds.value();
  // Has to come before the addition, as the old end is the start of the new interval.
  lastResetTime = nextResetTime;
  *nextResetTime += boost::posix_time::seconds(seconds);
}

long long EventIntervalTimer::intervalsPassed(boost::posix_time::ptime now) const {
  if (!lastResetTime || !nextResetTime || !intervalSeconds || *intervalSeconds <= 0) return 0;
  if (now.is_special() || nextResetTime->is_special() || now < *nextResetTime) return 0;
  // With next at 10:16:00, a time of 10:16:00 gives 0 + 1 = 1 and 10:18:30 gives 150 / 60 + 1 = 3.
  return (now - *nextResetTime).total_microseconds() / (1000000LL * *intervalSeconds) + 1;
}

void EventIntervalTimer::catchUpTo(boost::posix_time::ptime now) {
  const long long passed = intervalsPassed(now);
  // A nonzero result also proves that both times and the length are set, so they can be
  // dereferenced below.
  if (passed == 0) return;
  const long long length = *intervalSeconds;
  // For 3 passed intervals and next at 10:16:00, last becomes 10:18:00 and next 10:19:00, around a
  // time of 10:18:30.
  lastResetTime = *nextResetTime + boost::posix_time::microseconds(1000000LL * length * (passed - 1));
  nextResetTime = *lastResetTime + boost::posix_time::seconds(length);
}

void EventIntervalTimer::setEventIntervalTimer(bool on) {
  if (!on) {
    nextResetTime.reset();
    lastResetTime.reset();
    return;
  }
  // Any other length set before is replaced by the default.
  intervalSeconds = defaultIntervalSeconds;
  initEventIntervalResetTime(utcNow());
}

std::optional<long long> EventIntervalTimer::stepAt(boost::posix_time::ptime now, Series series) {
  std::optional<Seen>& lastSeen = lastSeen_[static_cast<int>(series)];
  // The steady clock runs on through a pause in the scenes, so a long gap alone is no step.
  const auto steady = ovk::clock::steadyNow();
  std::optional<long long> step;
  if (lastSeen && !now.is_special() && !lastSeen->first.is_special()) {
    const long long wallUs = (now - lastSeen->first).total_microseconds();
    const long long steadyUs = std::chrono::duration_cast<std::chrono::microseconds>(steady - lastSeen->second).count();
    const long long limitUs = 1000000LL * intervalSeconds.value_or(defaultIntervalSeconds);
    // If the wall clock moved 3600 s and the steady clock 10 s, the step is 3590; a move back
    // gives a negative one. A difference of exactly the limit is no step.
    if (wallUs - steadyUs > limitUs || steadyUs - wallUs > limitUs) step = (wallUs - steadyUs) / 1000000;
  }
  // Noted even after a step, so the same jump is not found again at the next time.
  lastSeen.emplace(now, steady);
  return step;
}

void EventIntervalTimer::restartAfterStep(boost::posix_time::ptime now, long long stepSeconds, Series series) {
  ovk::log::write(LOG_NOTICE, "Wall clock moved %lld s: event intervals start again at %s\n", stepSeconds,
                  boost::posix_time::to_simple_string(now).c_str());
  // Saved first, because starting the intervals again overwrites the notes of both series.
  const Seen seen = lastSeen_[static_cast<int>(series)].value_or(Seen(now, ovk::clock::steadyNow()));
  // Whole seconds, as when switched on.
  if (!now.is_special())
    now = boost::posix_time::ptime(now.date(), boost::posix_time::seconds(now.time_of_day().total_seconds()));
  initEventIntervalResetTime(now);
  // Each series goes on from its own times, which may differ by the scenes' age.
  lastSeen_[static_cast<int>(series)] = seen;
  // Its noted time no longer fits the moved clock; when empty, its next time is noted without a
  // comparison.
  lastSeen_[static_cast<int>(series == Series::updates ? Series::scenes : Series::updates)].reset();
}

}  // namespace scw
