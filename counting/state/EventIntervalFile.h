// The event-interval file of a counting state, as both states use it: the
// reader opened on it, the interval in progress as the file holds it, and
// its removal. Private to the counting states.
#pragma once

#include <syslog.h>

#include <cstdint>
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

// The event interval in progress as its interval file holds it. An interval
// ends on a whole minute, so one bucket holds all of it: the interval is read
// by that bucket, whatever the clock and the newest bucket say, so that it is
// still found after the wall clock was set back or forward. An update that
// takes the bucket's slot in the two-bucket ring (a clock moved by a minute
// or more, a pause) first keeps what the bucket held, and the interval is
// reported with that too.
template <typename PublicEntry>
class IntervalInProgress {
 public:
  // Records an update at `utc` through `write`.
  template <typename Reader, typename Write>
  void record(const std::optional<Reader>& reader, const EventIntervalTimer& timer, boost::posix_time::ptime utc,
              const Write& write) {
    const std::optional<std::pair<std::int64_t, std::int64_t>> interval = secondsOf(timer);
    std::optional<PublicEntry> held;
    if (reader && interval && !utc.is_special() && unixSecondsOf(utc) >= 0) {
      const std::int64_t key = unixSecondsOf(utc) / kIntervalBucketSeconds;
      const std::int64_t own = (interval->second - 1) / kIntervalBucketSeconds;
      if (key != own && key % kIntervalBuckets == own % kIntervalBuckets) held = present(*reader, *interval);
    }
    write();
    // Kept only when the update did take the slot (it may have been refused).
    if (!held || present(*reader, *interval)) return;
    if (keptFor_ != interval) kept_.reset();
    keptFor_ = interval;
    if (kept_)
      mergeInto(*kept_, *held);
    else
      kept_ = std::move(held);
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

  void forget() { kept_.reset(); }

 private:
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
};

}  // namespace scw
