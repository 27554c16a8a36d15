#include "fusion/boxes/BoxUtility.h"

#include <algorithm>
#include <cstddef>
#include <memory>

#include "ovk/sys/Clock.h"

namespace scw {

namespace {

using ovk::Geometry::Box;

float areaOf(const Box& box) { return (box.right - box.left) * (box.top - box.bottom); }

// One scratch list per recursion depth, per thread; lists keep their
// capacity, so the steady state allocates nothing.
struct ScratchPool {
  std::vector<std::unique_ptr<std::vector<Box>>> levels;

  std::vector<Box>& at(std::size_t depth) {
    while (levels.size() <= depth) levels.push_back(std::make_unique<std::vector<Box>>());
    return *levels[depth];
  }
};

thread_local ScratchPool scratch;

float unionArea(const std::vector<Box>& boxes, std::size_t depth) {
  float area = 0.0f;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    // The pool may grow below us, but each level is its own heap vector.
    std::vector<Box>& overlaps = scratch.at(depth);
    overlaps.clear();
    for (std::size_t j = i + 1; j < boxes.size(); ++j) {
      Box common{};
      if (BoxUtility::intersection(common, boxes[i], boxes[j])) overlaps.push_back(common);
    }
    const float covered = overlaps.empty() ? 0.0f : unionArea(overlaps, depth + 1);
    area += areaOf(boxes[i]) - covered;
  }
  if (depth < scratch.levels.size()) scratch.levels[depth]->clear();
  return area;
}

}  // namespace

float BoxUtility::areaOfUnion(const std::vector<Box>& boxes) { return unionArea(boxes, 0); }

bool BoxUtility::intersection(Box& out, const Box& a, const Box& b) {
  out.left = std::max(a.left, b.left);
  out.top = std::min(a.top, b.top);
  out.right = std::min(a.right, b.right);
  out.bottom = std::max(a.bottom, b.bottom);
  return out.left < out.right && out.bottom < out.top;
}

BoxLinearPredictor::BoxLinearPredictor(Box box, float velocityX, float velocityY, std::chrono::microseconds time)
    : box_(box), velocityX_(velocityX), velocityY_(velocityY), time_(time) {}

std::chrono::microseconds BoxLinearPredictor::now() {
  const auto sinceEpoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(ovk::clock::steadyNow().time_since_epoch());
  return std::chrono::microseconds(sinceEpoch.count() / 1000);
}

Box BoxLinearPredictor::predict(std::chrono::microseconds t) const {
  const float dt = static_cast<float>((t - time_).count()) / 1e6f;
  const float dx = velocityX_ * dt;
  const float dy = velocityY_ * dt;
  return Box{box_.left + dx, box_.top + dy, box_.right + dx, box_.bottom + dy};
}

}  // namespace scw
