// What the program keeps on file and could not write the last time it
// tried. A writer marks what failed and clears it once it is written; the
// program's stop reads what is left, says it and ends with a failure status.
//
//   ovk::unsaved::mark("the accumulated counts of scenario 3");   // a write failed
//   ovk::unsaved::clear("the accumulated counts of scenario 3");  // a later one went through
//   for (const std::string& what : ovk::unsaved::list()) ...
//
// DueWrite holds the one rule every such writer follows: when a write is
// due, when a failed one is tried again, and what the stop reports.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ovk/sys/Clock.h"

namespace ovk::unsaved {

void mark(const std::string& what);
void clear(const std::string& what);
// Sorted.
std::vector<std::string> list();

// When one thing kept on file is written. A change makes it due once
// `period` has passed since the last try, also after a try that failed. A
// failed try marks it unsaved and leaves it due, changed or not: `period`
// after that try, minimumRetry at least when nothing changed since (a
// period of 0 must not spin), so that what was answered is on file soon
// after the disk takes writes again.
// Whatever is not known to be on file gets a last try at the stop, whatever
// the wait. A failure while failing() goes on the spell of failures that a
// first one began: the writer logs only that first one. Its owner guards it.
//
//   ovk::unsaved::DueWrite counts("the accumulated counts of scenario 3", std::chrono::seconds(3));
//   counts.changed();
//   if (counts.isDue(now)) counts.tried(save(/*logFailure=*/!counts.failing()), now);
//   if (counts.pending()) counts.tried(save(!counts.failing()), now);  // the stop's last try
//   counts.forget();  // nobody can read it back any more
//
// One without a name (a removed scenario's leftover file to delete) follows
// the same rule and is never reported: nobody can read it back.
class DueWrite {
 public:
  static constexpr std::chrono::seconds minimumRetry{1};

  explicit DueWrite(std::string what, std::chrono::nanoseconds period = {});

  // Something new to write.
  void changed() {
    pending_ = true;
    changedSinceTry_ = true;
  }
  // Not known to be on file: changed since the last good write, or that
  // write failed.
  bool pending() const { return pending_; }
  // The last try failed: a failure now goes on the same spell.
  bool failing() const { return failing_; }
  // Pending and its wait has passed (a first change is due at once).
  bool isDue(clock::SteadyTime now) const;
  // When it will be due; nothing while nothing is pending.
  std::optional<clock::SteadyTime> dueAt() const;
  // The outcome of a write made at `now`: on file, or marked unsaved and
  // due again after its period, minimumRetry at least.
  void tried(bool written, clock::SteadyTime now);
  // Nothing of it is to be written any more (it was removed, or its
  // owner wrote it otherwise): no longer due nor reported.
  void forget();
  const std::string& what() const { return what_; }

 private:
  std::string what_;
  std::chrono::nanoseconds period_;
  bool pending_ = false;
  bool failing_ = false;
  bool changedSinceTry_ = false;
  std::optional<clock::SteadyTime> lastTry_;
};

}  // namespace ovk::unsaved
