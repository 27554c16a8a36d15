#include "ovk/sys/Unsaved.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

namespace ovk::unsaved {
namespace {

struct Marks {
  std::mutex mutex;
  std::set<std::string> what;  // guarded by mutex
};

// Never destroyed: a writer may still mark as the process exits.
Marks& marks() {
  static Marks* kept = new Marks;
  return *kept;
}

}  // namespace

void mark(const std::string& what) {
  std::lock_guard<std::mutex> lock(marks().mutex);
  marks().what.insert(what);
}

void clear(const std::string& what) {
  std::lock_guard<std::mutex> lock(marks().mutex);
  marks().what.erase(what);
}

std::vector<std::string> list() {
  std::lock_guard<std::mutex> lock(marks().mutex);
  return {marks().what.begin(), marks().what.end()};
}

}  // namespace ovk::unsaved

namespace ovk::unsaved {

DueWrite::DueWrite(std::string what, std::chrono::nanoseconds period) : what_(std::move(what)), period_(period) {}

std::optional<clock::SteadyTime> DueWrite::dueAt() const {
  if (!pending_) return std::nullopt;
  if (!lastTry_) return clock::SteadyTime::min();
  // A change is written at the ordinary pace, also after a failure; a
  // failed write with nothing new waits minimumRetry at least, never spinning.
  const std::chrono::nanoseconds wait =
      failing_ && !changedSinceTry_ ? std::max<std::chrono::nanoseconds>(period_, minimumRetry) : period_;
  return *lastTry_ + std::chrono::duration_cast<clock::SteadyTime::duration>(wait);
}

bool DueWrite::isDue(clock::SteadyTime now) const {
  const std::optional<clock::SteadyTime> at = dueAt();
  return at && now >= *at;
}

void DueWrite::tried(bool written, clock::SteadyTime now) {
  lastTry_ = now;
  changedSinceTry_ = false;
  failing_ = !written;
  pending_ = !written;
  if (what_.empty()) return;
  if (written)
    clear(what_);
  else
    mark(what_);
}

void DueWrite::forget() {
  pending_ = false;
  failing_ = false;
  if (!what_.empty()) clear(what_);
}

}  // namespace ovk::unsaved
