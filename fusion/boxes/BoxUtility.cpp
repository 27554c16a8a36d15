#include "fusion/boxes/BoxUtility.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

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

bool isProper(const Box& box) { return box.left < box.right && box.bottom < box.top; }

// Per thread, like the recursion's lists: the slab edges and the y spans.
thread_local std::vector<float> slabEdges;
thread_local std::vector<std::pair<float, float>> slabSpans;

}  // namespace

float BoxUtility::areaOfUnion(const std::vector<Box>& boxes) {
  if (boxes.size() > kLongList && std::all_of(boxes.begin(), boxes.end(), isProper))
    return areaOfUnionBySweep(boxes);
  return unionArea(boxes, 0);
}

float BoxUtility::areaOfUnionBySweep(const std::vector<Box>& boxes) {
  std::vector<float>& xs = slabEdges;
  xs.clear();
  for (const Box& box : boxes) {
    xs.push_back(box.left);
    xs.push_back(box.right);
  }
  std::sort(xs.begin(), xs.end());
  xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
  std::vector<std::pair<float, float>>& spans = slabSpans;
  double area = 0.0;
  for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
    spans.clear();
    for (const Box& box : boxes) {
      if (box.left <= xs[i] && xs[i + 1] <= box.right) spans.emplace_back(box.bottom, box.top);
    }
    std::sort(spans.begin(), spans.end());
    double covered = 0.0;
    double low = 0.0, high = 0.0;
    bool open = false;
    for (const auto& [bottom, top] : spans) {
      if (open && bottom <= high) {
        high = std::max(high, static_cast<double>(top));
        continue;
      }
      if (open) covered += high - low;
      low = bottom;
      high = top;
      open = true;
    }
    if (open) covered += high - low;
    area += covered * (static_cast<double>(xs[i + 1]) - static_cast<double>(xs[i]));
  }
  return static_cast<float>(area);
}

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
