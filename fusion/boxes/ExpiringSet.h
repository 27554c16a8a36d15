// A set of keys that each remember their last insertion time and drop out
// once they are older than a fixed memory, measured against the newest time
// the set has seen.
//
//   ExpiringSet<int, std::chrono::nanoseconds> recent(1s);
//   recent.insert(7, 10s);
//   recent.advance(11s);   // 7 stays: exactly one memory old
//   recent.advance(11s + 1ns);  // 7 is gone
#pragma once

#include <algorithm>
#include <map>

namespace scw {

template <typename Key, typename Duration>
class ExpiringSet {
 public:
  explicit ExpiringSet(Duration memory) : memory_(memory) {}

  // Sets the key's time (an earlier time than newest lowers it), then advances.
  void insert(Key key, Duration time) {
    entries_[key] = time;
    advance(time);
  }

  // Expires what is older than the memory at the newest time seen. Walks the
  // entries only when the oldest time accounted for could have expired.
  void advance(Duration now) {
    newest_ = std::max(newest_, now);
    oldest_ = std::min(oldest_, now);
    if (newest_ - oldest_ <= memory_) return;
    oldest_ = newest_;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (newest_ - it->second > memory_) {
        it = entries_.erase(it);
        continue;
      }
      oldest_ = std::min(oldest_, it->second);
      ++it;
    }
  }

  bool contains(Key key) const { return entries_.count(key) != 0; }

  // Newest minus the key's time; zero for a key that is not present.
  Duration getAge(Key key) const {
    const auto it = entries_.find(key);
    return it == entries_.end() ? Duration(0) : newest_ - it->second;
  }

  void erase(Key key) { entries_.erase(key); }

 private:
  std::map<Key, Duration> entries_;
  Duration oldest_{0};
  Duration newest_{0};
  Duration memory_;
};

}  // namespace scw
