// Box helpers shared by the fusion analyzers, the overlays and the fusion
// daemon: the exact area covered by a list of upright boxes, the
// intersection of two boxes, and a box moving at constant velocity.
//
//   BoxUtility::areaOfUnion({{0, 1, 1, 0}, {0.5f, 1, 1.5f, 0}}) gives 1.5
//   BoxLinearPredictor(box, 0.1f, 0.0f, time).predict(time + 1s) is box moved by 0.1 in x
#pragma once

#include <chrono>
#include <cstddef>
#include <utility>
#include <vector>

#include "ovk/geometry/Geometry.h"

namespace scw {

class BoxUtility {
 public:
  // The area covered by at least one box, by inclusion-exclusion: exact for
  // any overlap, exponential in the number of boxes overlapping each other.
  // A list longer than kLongList of proper boxes (left < right, bottom <
  // top) goes through areaOfUnionBySweep instead, so a crowd cannot hold the
  // caller for ever. Allocates nothing once a thread's scratch lists have
  // grown.
  static float areaOfUnion(const std::vector<ovk::Geometry::Box>& boxes);
  // The same area by vertical slabs between the boxes' x edges, in double,
  // for proper boxes only: a sweep over the x edges keeping the covered y
  // length in a tree, O(n log n). Its result is the slab scan's, bit for
  // bit: where a sum of y lengths could round (edges far apart in
  // magnitude, or not finite) it runs the slab scan itself.
  static float areaOfUnionBySweep(const std::vector<ovk::Geometry::Box>& boxes);
  // areaOfUnion(boxes) and areaOfUnion of the boxes clipped to the window
  // (intersection(out, window, box)), each exactly as those calls give it,
  // for boxes that each overlap the window properly: from one sweep where
  // that gives both, else from the two calls (clipped is their scratch list).
  static std::pair<float, float> areasOfUnionAndWithin(const std::vector<ovk::Geometry::Box>& boxes,
                                                       const ovk::Geometry::Box& window,
                                                       std::vector<ovk::Geometry::Box>& clipped);
  // Each slab's boxes gathered, sorted and merged anew: O(n^2 log n).
  static float areaOfUnionBySlabScan(const std::vector<ovk::Geometry::Box>& boxes);
  static constexpr std::size_t kLongList = 10;

  // Writes {max left, min top, min right, max bottom} to out, also when the
  // boxes do not overlap; true when that rectangle has a positive area
  // (boxes that only touch give false).
  static bool intersection(ovk::Geometry::Box& out, const ovk::Geometry::Box& a, const ovk::Geometry::Box& b);
};

class BoxLinearPredictor {
 public:
  // velocity in coordinate units per second; time on the steady clock.
  BoxLinearPredictor(ovk::Geometry::Box box, float velocityX, float velocityY, std::chrono::microseconds time);

  // The steady clock (through the clock facade) in whole microseconds.
  static std::chrono::microseconds now();

  // The box shifted by velocity times (t - time); earlier times move it back.
  ovk::Geometry::Box predict(std::chrono::microseconds t) const;
  ovk::Geometry::Box predict() const { return predict(now()); }

 private:
  ovk::Geometry::Box box_;
  float velocityX_;
  float velocityY_;
  std::chrono::microseconds time_;
};

}  // namespace scw
