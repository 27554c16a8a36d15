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
std::optional<Reader> openIntervalReader(int id, const std::set<std::string>& classes, const std::string& prefix,
                                         const ScenarioSetup& setup) {
  try {
    return Reader(id, classes, prefix, kIntervalBuckets, kIntervalBucketSeconds, setup);
  } catch (const ResourceNotAccessibleException& error) {
    ovk::log::write(LOG_WARNING, "Could not get event interval data for scenario %d: %s - %s\n", id, error.reason(),
                    error.what());
    return std::nullopt;
  }
}

// An interval file set up after intervals went on (at a start, switched
// on, or its set-up tried again): nothing it holds is of these intervals. A
// file a switch-off could not remove, or one of before a stop, holds the
// minutes before, the switch-on's among them.
template <typename Writer>
void forgetEarlierIntervals(Writer& writer) {
  writer.forgetUpTo(std::numeric_limits<unsigned long>::max());
}

// Deletes an interval file in the world-writable interval directory, through
// a descriptor of the directory that is checked to be ours. Logged, not thrown.
void removeIntervalFile(const std::string& path, int scenarioId);

// The event intervals of a state on its interval file: the interval each
// update counts in, and the finished intervals to report, so that every
// update is reported in exactly one of them whatever the wall clock does.
// An interval ends on a whole minute, so one bucket holds all of it: it is
// read by that bucket, whatever the clock and the newest bucket say. Before
// an update is recorded, and at each scene, the interval in progress catches
// up to the clock: the intervals that ended are queued to be reported, one
// a scene, so that after a pause in the scenes an update is recorded in the
// interval of its time, never in a bucket ahead of the interval in progress.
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
    if (secondsOf(timer) && !utc.is_special()) {
      std::optional<long long> step = timer.stepAt(utc, EventIntervalTimer::Series::updates);
      const auto behind = *timer.lastResetTime - boost::posix_time::seconds(timer.intervalSeconds.value());
      if (!step && utc < behind) step = (utc - *timer.lastResetTime).total_seconds();
      if (step) endAtStep(writer, reader, timer, utc, *step, EventIntervalTimer::Series::updates);
    }
    catchUp(reader, timer, utc);
    const boost::posix_time::ptime at = secondsOf(timer) && utc < *timer.lastResetTime ? *timer.lastResetTime : utc;
    writer.append(at, counts);
  }

  // The finished interval to report at a scene of wall-clock time `now`, the
  // earliest first: one ended by a step, or by the clock passing its end.
  // Nothing otherwise.
  template <typename Writer, typename Reader>
  std::optional<Finished> finish(Writer& writer, const std::optional<Reader>& reader, EventIntervalTimer& timer,
                                 boost::posix_time::ptime now) {
    if (!timer.lastResetTime || !timer.nextResetTime) return std::nullopt;
    if (!now.is_special()) {
      const auto series = EventIntervalTimer::Series::scenes;
      if (const std::optional<long long> step = timer.stepAt(now, series))
        endAtStep(writer, reader, timer, now, *step, series);
    }
    catchUp(reader, timer, now);
    if (ended_.empty()) return std::nullopt;
    Ended& first = ended_.front();
    Finished done = std::move(first.interval);
    if (first.emptyAfter == 0) {
      ended_.pop_front();
      return done;
    }
    // The next, of a pause: read as the file held it when it ended, with nothing recorded in it.
    const boost::posix_time::ptime end = done.end + boost::posix_time::seconds(first.seconds);
    first.interval = {done.end, end, std::nullopt};
    const auto interval = secondsOf(done.end, end);
    if (first.fileHeldData && interval) {
      PublicEntry missing;
      missing.start = static_cast<std::uint32_t>(interval->first);
      missing.end = static_cast<std::uint32_t>(interval->second);
      missing.missingIntervals.emplace_back(missing.start, missing.end);
      first.interval.entry = std::move(missing);
    }
    --first.emptyAfter;
    return done;
  }

  // The interval between the timer's reset times: nothing when they are not
  // both set, or the file holds no data.
  template <typename Reader>
  std::optional<PublicEntry> read(const std::optional<Reader>& reader, const EventIntervalTimer& timer) const {
    const std::optional<std::pair<std::int64_t, std::int64_t>> interval = secondsOf(timer);
    if (!reader || !interval) return std::nullopt;
    return reader->getBuckets(static_cast<unsigned long>(interval->first),
                              static_cast<unsigned long>(interval->second));
  }

  // Drops the ended intervals not yet reported.
  void forget() { ended_.clear(); }

 private:
  // An interval that ended, and the number of whole intervals after it that
  // ended with it (a pause in the scenes), reported one by one.
  struct Ended {
    Finished interval;
    long long emptyAfter = 0;
    int seconds = 0;
    bool fileHeldData = false;  // then, so that those after it read as missing buckets
  };

  // Queues the interval in progress and those after it up to `now`, when
  // `now` is past its end, and moves the timer on to the interval of `now`.
  template <typename Reader>
  void catchUp(const std::optional<Reader>& reader, EventIntervalTimer& timer, boost::posix_time::ptime now) {
    const long long passed = timer.intervalsPassed(now);
    if (passed == 0) return;
    Finished inProgress{*timer.lastResetTime, *timer.nextResetTime, read(reader, timer)};
    const bool fileHeldData = inProgress.entry.has_value();
    ended_.push_back({std::move(inProgress), passed - 1, timer.intervalSeconds.value(), fileHeldData});
    timer.catchUpTo(now);
  }
  // Ends the interval in progress at a step and starts the intervals again.
  template <typename Writer, typename Reader>
  void endAtStep(Writer& writer, const std::optional<Reader>& reader, EventIntervalTimer& timer,
                 boost::posix_time::ptime now, long long step, EventIntervalTimer::Series series) {
    ended_.push_back({{*timer.lastResetTime, *timer.nextResetTime, read(reader, timer)}, 0, 0, false});
    // Its bucket and those before it are reported, or were.
    if (const auto interval = secondsOf(timer)) writer.forgetUpTo(static_cast<unsigned long>(interval->second - 1));
    timer.restartAfterStep(now, step, series);
  }
  // An interval's start and end in Unix seconds; nothing for special times
  // or times out of the files' range.
  static std::optional<std::pair<std::int64_t, std::int64_t>> secondsOf(boost::posix_time::ptime start,
                                                                        boost::posix_time::ptime end) {
    if (start.is_special() || end.is_special()) return std::nullopt;
    const std::int64_t from = unixSecondsOf(start);
    const std::int64_t to = unixSecondsOf(end);
    if (from < 0 || from >= to || to > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return std::make_pair(from, to);
  }
  // The same of the timer's interval; nothing for a timer that does not run.
  static std::optional<std::pair<std::int64_t, std::int64_t>> secondsOf(const EventIntervalTimer& timer) {
    if (!timer.lastResetTime || !timer.nextResetTime) return std::nullopt;
    return secondsOf(*timer.lastResetTime, *timer.nextResetTime);
  }

  std::deque<Ended> ended_;  // not yet reported, the earliest first
};

}  // namespace scw
