// One point of an object's trail: where its trigger box was centred and
// when. Tracking objects, the scene results and the overlays share it.
//
//   TrailEntry entry{{0.1f, -0.2f}, 1'000'000, 0};
//
// `SharedTrail` is a trail that never changes once made: every result of one
// observation holds the same one, and copying it copies a pointer. It may be
// a window of a longer buffer that only grows past its end.
//
//   SharedTrail trail(std::vector<TrailEntry>{entry});
//   trail.size() is 1, trail.back().timestamp is 1'000'000.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "ovk/geometry/Geometry.h"

namespace scw {

// State 1 marks a blocked point that trail post-processing drops, state 2
// the point where a trail enters an area (overlay cropping); a tracking
// object always writes 0.
struct TrailEntry {
  ovk::Geometry::PointType<float> point;
  long long timestamp;  // microseconds
  int state;
};

class SharedTrail {
 public:
  using const_iterator = const TrailEntry*;

  SharedTrail() = default;
  // Takes the entries over; implicit, as a trail stands for its entries.
  SharedTrail(std::vector<TrailEntry> entries) {
    auto owned = std::make_shared<const std::vector<TrailEntry>>(std::move(entries));
    first_ = owned->data();
    size_ = owned->size();
    owner_ = std::move(owned);
  }
  // count entries from first, which the owner keeps alive and never changes.
  SharedTrail(std::shared_ptr<const void> owner, const TrailEntry* first, std::size_t count)
      : owner_(std::move(owner)), first_(first), size_(count) {}

  // A copy of the entries.
  std::vector<TrailEntry> entries() const { return std::vector<TrailEntry>(begin(), end()); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const TrailEntry& operator[](std::size_t index) const { return first_[index]; }
  const TrailEntry& front() const { return first_[0]; }
  const TrailEntry& back() const { return first_[size_ - 1]; }
  const_iterator begin() const { return first_; }
  const_iterator end() const { return first_ + size_; }

 private:
  std::shared_ptr<const void> owner_;
  const TrailEntry* first_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace scw
