// The event-interval file of a counting state, as both states use it: the
// reader opened on it, the interval in progress as the file holds it, and
// its removal. Private to the counting states.
#pragma once

#include <syslog.h>

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "counting/history/EventIntervalTimer.h"
#include "counting/history/HistoryFormat.h"
#include "counting/state/CountingFiles.h"
#include "counting/state/CountingTime.h"
#include "ovk/sys/Log.h"

namespace scw {

// The reader of a scenario's event-interval file; empty (logged) when the
// file cannot be opened.
template <typename Reader>
std::optional<Reader> openIntervalReader(int id, const std::set<std::string>& classes, const std::string& prefix) {
  try {
    return Reader(id, classes, prefix, kIntervalBuckets, kIntervalBucketSeconds);
  } catch (const ResourceNotAccessibleException& error) {
    ovk::log::write(LOG_WARNING, "Could not get event interval data for scenario %d: %s - %s\n", id, error.reason(),
                    error.what());
    return std::nullopt;
  }
}

// Deletes an interval file in the world-writable interval directory, through
// a descriptor of the directory that is checked to be ours. Logged, not thrown.
void removeIntervalFile(const std::string& path, int scenarioId);

inline void mergeInto(PublicCrosslineCountingEntry& into, const PublicCrosslineCountingEntry& from) {
  mergeCountingEntry(into, from);
}
inline void mergeInto(PublicOccupancyInAreaEntry& into, const PublicOccupancyInAreaEntry& from) {
  mergeOccupancyEntry(into, from);
}

// The event intervals of a state on its interval file: the interval each
// update counts in, and the finished intervals to report, so that every
// update is reported in exactly one of them whatever the wall clock does.
// An interval ends on a whole minute, so one bucket holds all of it: it is
// read by that bucket, whatever the clock and the newest bucket say. An
// update that takes the bucket's slot in the two-bucket ring (a pause) first
// keeps what the bucket held, and the interval is reported with that too.
// When the wall clock is set back, an update made while it shows a time
// before the interval in progress counts in that interval, which ends when
// the clock reaches its end again. A step of more than one interval either
// way (or a clock more than one interval behind the interval in progress)
// ends the interval in progress there, to be reported with what it holds;
// intervals start again at the clock's time, and the buckets up to the ended
// one are forgotten, so that a minute lived twice is counted afresh.
template <typename PublicEntry>
class IntervalInProgress {
 public:
  struct Finished {
    boost::posix_time::ptime start, end;
    std::optional<PublicEntry> entry;  // nothing: the file holds no data
  };

  // Records the counts of an update at `utc`.
  template <typename Writer, typename Reader>
  void record(Writer& writer, const std::optional<Reader>& reader, EventIntervalTimer& timer,
              boost::posix_time::ptime utc, const HistoryCounts& counts) {
    std::optional<std::pair<std::int64_t, std::int64_t>> interval = secondsOf(timer);
    if (interval && !utc.is_special()) {
      std::optional<long long> step = timer.stepAt(utc, EventIntervalTimer::Series::updates);
      const auto behind = *timer.lastResetTime - boost::posix_time::seconds(timer.intervalSeconds.value());
      if (!step && utc < behind) step = (utc - *timer.lastResetTime).total_seconds();
      if (step) {
        endAtStep(writer, reader, timer, utc, *step, EventIntervalTimer::Series::updates);
        interval = secondsOf(timer);
      }
    }
    const boost::posix_time::ptime at = interval && utc < *timer.lastResetTime ? *timer.lastResetTime : utc;
    std::optional<PublicEntry> held;
    if (reader && interval && !at.is_special() && unixSecondsOf(at) >= 0) {
      const std::int64_t key = unixSecondsOf(at) / kIntervalBucketSeconds;
      const std::int64_t own = (interval->second - 1) / kIntervalBucketSeconds;
      if (key != own && key % kIntervalBuckets == own % kIntervalBuckets) held = present(*reader, *interval);
    }
    writer.append(at, counts);
    // Kept only when the update did take the slot (it may have been refused).
    if (!held || present(*reader, *interval)) return;
    if (keptFor_ != interval) kept_.reset();
    keptFor_ = interval;
    if (kept_)
      mergeInto(*kept_, *held);
    else
      kept_ = std::move(held);
  }

  // The finished interval to report at a scene of wall-clock time `now`: one
  // ended by a step, else the interval in progress once `now` has reached its
  // end (the timer then advances by one interval). Nothing otherwise.
  template <typename Writer, typename Reader>
  std::optional<Finished> finish(Writer& writer, const std::optional<Reader>& reader, EventIntervalTimer& timer,
                                 boost::posix_time::ptime now) {
    if (!timer.lastResetTime || !timer.nextResetTime) return std::nullopt;
    if (!now.is_special()) {
      const auto series = EventIntervalTimer::Series::scenes;
      if (const std::optional<long long> step = timer.stepAt(now, series))
        endAtStep(writer, reader, timer, now, *step, series);
    }
    if (!ended_.empty()) {
      Finished done = std::move(ended_.front());
      ended_.pop_front();
      return done;
    }
    if (now < *timer.nextResetTime) return std::nullopt;
    Finished done{*timer.lastResetTime, *timer.nextResetTime, read(reader, timer)};
    timer.updateEventIntervalResetTime();
    return done;
  }

  // The interval between the timer's reset times: nothing when they are not
  // both set, or the file holds no data and nothing was kept.
  template <typename Reader>
  std::optional<PublicEntry> read(const std::optional<Reader>& reader, const EventIntervalTimer& timer) const {
    const std::optional<std::pair<std::int64_t, std::int64_t>> interval = secondsOf(timer);
    if (!reader || !interval) return std::nullopt;
    std::optional<PublicEntry> entry = reader->getBuckets(static_cast<unsigned long>(interval->first),
                                                         static_cast<unsigned long>(interval->second));
    if (!kept_ || keptFor_ != interval) return entry;
    PublicEntry merged = *kept_;
    if (entry) mergeInto(merged, *entry);
    return merged;
  }

  // Drops what is kept and the ended intervals not yet reported.
  void forget() {
    kept_.reset();
    ended_.clear();
  }

 private:
  // Ends the interval in progress at a step and starts the intervals again.
  template <typename Writer, typename Reader>
  void endAtStep(Writer& writer, const std::optional<Reader>& reader, EventIntervalTimer& timer,
                 boost::posix_time::ptime now, long long step, EventIntervalTimer::Series series) {
    ended_.push_back({*timer.lastResetTime, *timer.nextResetTime, read(reader, timer)});
    // Its bucket and those before it are reported, or were.
    if (const auto interval = secondsOf(timer)) writer.forgetUpTo(static_cast<unsigned long>(interval->second - 1));
    kept_.reset();
    timer.restartAfterStep(now, step, series);
  }
  // The interval's start and end in Unix seconds; nothing for a timer that
  // does not run or has special reset times.
  static std::optional<std::pair<std::int64_t, std::int64_t>> secondsOf(const EventIntervalTimer& timer) {
    if (!timer.lastResetTime || !timer.nextResetTime) return std::nullopt;
    if (timer.lastResetTime->is_special() || timer.nextResetTime->is_special()) return std::nullopt;
    const std::int64_t start = unixSecondsOf(*timer.lastResetTime);
    const std::int64_t end = unixSecondsOf(*timer.nextResetTime);
    if (start < 0 || start >= end || end > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return std::make_pair(start, end);
  }
  // The interval's bucket when the file holds it.
  template <typename Reader>
  static std::optional<PublicEntry> present(const Reader& reader, const std::pair<std::int64_t, std::int64_t>& interval) {
    std::optional<PublicEntry> entry = reader.getBuckets(static_cast<unsigned long>(interval.first),
                                                         static_cast<unsigned long>(interval.second));
    if (entry && !entry->missingIntervals.empty()) entry.reset();
    return entry;
  }

  std::optional<std::pair<std::int64_t, std::int64_t>> keptFor_;
  std::optional<PublicEntry> kept_;
  std::deque<Finished> ended_;  // ended by steps, not yet reported
};

}  // namespace scw
