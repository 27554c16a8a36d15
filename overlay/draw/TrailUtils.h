// Operations on an object's trail (oldest first) before it is drawn: cut
// what is too old, cut it where it enters an area, drop the part inside, thin
// it out. Each returns a new trail.
//
// Entry states: 0 ordinary, 1 blocked (inside the area; the newest entry
// after cropTrail), 2 crossing (where the trail enters the area).
//
//   auto drawn = TrailUtils::simplifyTrail(TrailUtils::trimTrail(trail, now, 10), 0.0025f);
#pragma once

#include <cstdint>
#include <vector>

#include "counting/scene/TrailEntry.h"
#include "ovk/geometry/Geometry.h"

namespace scw {

class TrailUtils {
 public:
  static constexpr int ordinary = 0;
  static constexpr int blocked = 1;
  static constexpr int crossing = 2;

  // From the first entry at most maxAgeSeconds older than now (both
  // microseconds) on; a trail of at most one entry is kept whole.
  static std::vector<TrailEntry> trimTrail(std::vector<TrailEntry> trail, std::int64_t now, int maxAgeSeconds);
  // Walks back from the newest entry through the area's bounding box: inside
  // entries are blocked, the entry point is added as a crossing, everything
  // older is ordinary.
  static std::vector<TrailEntry> cropTrail(std::vector<TrailEntry>& trail, const ovk::Geometry::Polygon& area);
  static std::vector<TrailEntry> removeBlockedItems(const std::vector<TrailEntry>& trail);
  // Douglas-Peucker that never removes a crossing.
  static std::vector<TrailEntry> simplifyTrail(const std::vector<TrailEntry>& trail, float tolerance);
};

}  // namespace scw
