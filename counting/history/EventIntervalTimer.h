// Cuts time into consecutive event intervals of 60 s for the counting
// scenarios that report per-interval counts. The first interval runs from the
// moment the timer is switched on to the start of the UTC minute that holds
// that moment + 60 s; every later one lasts exactly 60 s, so it ends on a
// whole minute.
//
//   EventIntervalTimer timer(true);               // on at 10:15:42
//   // last 10:15:42, next 10:16:00
//   const auto scenes = EventIntervalTimer::Series::scenes;
//   if (auto step = timer.stepAt(sceneTime, scenes)) { report(*timer.lastResetTime, *timer.nextResetTime);
//                                                      timer.restartAfterStep(sceneTime, *step, scenes); }
//   else if (auto passed = timer.intervalsPassed(sceneTime)) {   // the one in progress, and a pause's
//     reportFrom(*timer.lastResetTime, *timer.nextResetTime, passed);  // one a scene
//     timer.catchUpTo(sceneTime);                                   // sceneTime is in the interval now
//   }
//
// The current time is read through the clock facade, in whole UTC seconds.
// No lock: its owner uses it from one thread.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <chrono>
#include <optional>
#include <utility>

namespace scw {

class EventIntervalTimer {
 public:
  // Off: no interval length, no reset times.
  EventIntervalTimer() = default;
  // On starts the intervals at the current time.
  explicit EventIntervalTimer(bool on);

  // last = start; next = start + interval, truncated to the whole minute.
  // The start is taken as the wall clock's time now, against which the first
  // scene is checked for a step. std::bad_optional_access without an
  // interval length.
  void initEventIntervalResetTime(boost::posix_time::ptime start);
  void initEventIntervalResetTime();
  // Advances by one interval (exactly); nothing when not running.
  void updateEventIntervalResetTime();
  // How many intervals have ended by `now`, the one in progress first: 0
  // while `now` is before the next reset, and when not running or a reset
  // time is special.
  long long intervalsPassed(boost::posix_time::ptime now) const;
  // Advances by that many intervals at once, so that `now` is in the
  // interval in progress (after a pause in the scenes, for one).
  void catchUpTo(boost::posix_time::ptime now);
  // On restarts the intervals at the current time; off empties the reset
  // times. The enabled flag is left as it was.
  void setEventIntervalTimer(bool on);

  // The wall-clock times noted come in two series, each checked against
  // itself: those of the updates (the clock when a scene is counted) and those
  // of the scenes (when they were seen, behind by the scenes' age).
  enum class Series { updates, scenes };
  // Notes a wall-clock time of the series: the step of the wall clock, in
  // seconds, when it moved more than one interval against the steady clock
  // since the series' time before (or the start), either way.
  std::optional<long long> stepAt(boost::posix_time::ptime now, Series series);
  // After a step noted in the series: logged, and the intervals start again
  // at `now`; the other series is checked from its next time on.
  void restartAfterStep(boost::posix_time::ptime now, long long stepSeconds, Series series);

  bool enabled = false;
  std::optional<int> intervalSeconds;
  std::optional<boost::posix_time::ptime> lastResetTime;
  std::optional<boost::posix_time::ptime> nextResetTime;

 private:
  // Per series, the wall-clock time noted last (or of the start), with the steady time then.
  using Seen = std::pair<boost::posix_time::ptime, std::chrono::steady_clock::time_point>;
  std::optional<Seen> lastSeen_[2];
};

}  // namespace scw
