// One point of an object's trail: where its trigger box was centred and
// when. Tracking objects, the scene results and the overlays share it.
//
//   TrailEntry entry{{0.1f, -0.2f}, 1'000'000, 0};
//
// `SharedTrail` is a trail that never changes once made: every result of one
// observation holds the same one, and copying it copies a pointer.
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
  using const_iterator = std::vector<TrailEntry>::const_iterator;

  SharedTrail() = default;
  // Takes the entries over; implicit, as a trail stands for its entries.
  SharedTrail(std::vector<TrailEntry> entries)
      : entries_(std::make_shared<const std::vector<TrailEntry>>(std::move(entries))) {}

  const std::vector<TrailEntry>& entries() const { return entries_ ? *entries_ : empty_; }
  std::size_t size() const { return entries().size(); }
  bool empty() const { return entries().empty(); }
  const TrailEntry& operator[](std::size_t index) const { return entries()[index]; }
  const TrailEntry& front() const { return entries().front(); }
  const TrailEntry& back() const { return entries().back(); }
  const_iterator begin() const { return entries().begin(); }
  const_iterator end() const { return entries().end(); }

 private:
  inline static const std::vector<TrailEntry> empty_{};
  std::shared_ptr<const std::vector<TrailEntry>> entries_;
};

}  // namespace scw
