// Cuts time into consecutive event intervals of 60 s for the counting
// scenarios that report per-interval counts. The first interval runs from the
// moment the timer is switched on to the start of the UTC minute that holds
// that moment + 60 s; every later one lasts exactly 60 s, so it ends on a
// whole minute.
//
//   EventIntervalTimer timer(true);               // on at 10:15:42
//   // last 10:15:42, next 10:16:00
//   if (sceneTime >= *timer.nextResetTime) { report(*timer.lastResetTime, *timer.nextResetTime);
//                                           timer.updateEventIntervalResetTime(); }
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
  // On restarts the intervals at the current time; off empties the reset
  // times. The enabled flag is left as it was.
  void setEventIntervalTimer(bool on);

  // Asked once per analysed scene with its wall-clock time: true when the
  // interval between the reset times is to be reported now, because the time
  // has reached the next reset or because the wall clock was stepped (moved
  // more than one interval against the steady clock since the last scene,
  // either way; logged). finishInterval() then advances by one interval, or
  // after a step starts the intervals again at that scene's time.
  bool isIntervalDue(boost::posix_time::ptime now);
  void finishInterval();

  bool enabled = false;
  std::optional<int> intervalSeconds;
  std::optional<boost::posix_time::ptime> lastResetTime;
  std::optional<boost::posix_time::ptime> nextResetTime;

 private:
  // The wall-clock time of the last scene asked about (or of the start), with
  // the steady time then.
  std::optional<std::pair<boost::posix_time::ptime, std::chrono::steady_clock::time_point>> lastSeen_;
  std::optional<boost::posix_time::ptime> reanchorAt_;  // set when a step was seen
};

}  // namespace scw
