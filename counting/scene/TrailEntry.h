// One point of an object's trail: where its trigger box was centred and
// when. Tracking objects, the scene results and the overlays share it.
//
//   TrailEntry entry{{0.1f, -0.2f}, 1'000'000, 0};
#pragma once

#include "ovk/geometry/Geometry.h"

namespace scw {

// State 1 marks a blocked point that trail post-processing drops; a
// tracking object always writes 0.
struct TrailEntry {
  ovk::Geometry::PointType<float> point;
  long long timestamp;  // microseconds
  int state;
};

}  // namespace scw
