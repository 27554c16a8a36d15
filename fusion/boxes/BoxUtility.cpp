#include "fusion/boxes/BoxUtility.h"

#include <algorithm>
#include <climits>
#include <cmath>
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

// True when every y length the sweep forms (differences of the boxes' y
// edges and sums of disjoint ones) is exact in double: all edges finite and
// within 2^28 of each other in magnitude, zero aside. The x edges must be
// finite too. Then any order of adding up a slab's covered length gives the
// same double.
bool lengthsAreExact(const std::vector<Box>& boxes, const Box* extra = nullptr) {
  int highest = INT_MIN;
  int lowest = INT_MAX;
  for (std::size_t i = 0; i <= boxes.size(); ++i) {
    if (i == boxes.size() && extra == nullptr) break;
    const Box& box = i < boxes.size() ? boxes[i] : *extra;
    for (float x : {box.left, box.right}) {
      if (!std::isfinite(x)) return false;
    }
    for (float y : {box.bottom, box.top}) {
      if (!std::isfinite(y)) return false;
      if (y == 0.0f) continue;
      int exponent = 0;
      std::frexp(y, &exponent);  // |y| < 2^exponent, its last bit 2^(exponent - 24)
      highest = std::max(highest, exponent);
      lowest = std::min(lowest, exponent - 24);
    }
  }
  return highest == INT_MIN || highest + 1 - lowest <= 53;
}

// Covered length of the y axis by a multiset of intervals over fixed edges:
// counts per node, a node fully covered measures its whole span.
class CoverTree {
 public:
  void reset(const std::vector<double>& edges) {
    edges_ = &edges;
    const std::size_t leaves = edges.size() - 1;
    count_.assign(4 * leaves, 0);
    covered_.assign(4 * leaves, 0.0);
  }
  void add(std::size_t from, std::size_t to, int delta) { update(1, 0, edges_->size() - 1, from, to, delta); }
  double covered() const { return covered_[1]; }
  // The covered length between edges from and to.
  double coveredWithin(std::size_t from, std::size_t to) const { return query(1, 0, edges_->size() - 1, from, to); }

 private:
  double query(std::size_t node, std::size_t low, std::size_t high, std::size_t from, std::size_t to) const {
    if (to <= low || high <= from) return 0.0;
    if (from <= low && high <= to) return covered_[node];
    if (count_[node] > 0) return (*edges_)[std::min(high, to)] - (*edges_)[std::max(low, from)];
    const std::size_t middle = (low + high) / 2;
    return query(2 * node, low, middle, from, to) + query(2 * node + 1, middle, high, from, to);
  }

  void update(std::size_t node, std::size_t low, std::size_t high, std::size_t from, std::size_t to, int delta) {
    if (to <= low || high <= from) return;
    if (from <= low && high <= to) {
      count_[node] += delta;
    } else {
      const std::size_t middle = (low + high) / 2;
      update(2 * node, low, middle, from, to, delta);
      update(2 * node + 1, middle, high, from, to, delta);
    }
    if (count_[node] > 0) {
      covered_[node] = (*edges_)[high] - (*edges_)[low];
    } else if (high - low == 1) {
      covered_[node] = 0.0;
    } else {
      covered_[node] = covered_[2 * node] + covered_[2 * node + 1];
    }
  }

  const std::vector<double>* edges_ = nullptr;
  std::vector<int> count_;
  std::vector<double> covered_;
};

struct SweepEvent {
  float x;
  std::size_t bottom;  // index into the y edges
  std::size_t top;
  int delta;           // +1 where a box starts, -1 where it ends
};

thread_local std::vector<double> sweepYs;
thread_local std::vector<SweepEvent> sweepEvents;
thread_local CoverTree sweepTree;

}  // namespace

float BoxUtility::areaOfUnion(const std::vector<Box>& boxes) {
  if (boxes.size() > kLongList && std::all_of(boxes.begin(), boxes.end(), isProper))
    return areaOfUnionBySweep(boxes);
  // A box with an edge that is not a number makes the sum not a number, but
  // only after the recursion has gone through every overlap of the others:
  // in a crowd, for ever.
  const auto firstNan = std::find_if(boxes.begin(), boxes.end(), [](const Box& box) {
    return std::isnan(box.left) || std::isnan(box.top) || std::isnan(box.right) || std::isnan(box.bottom);
  });
  if (firstNan != boxes.end() && boxes.size() > kLongList) return areaOf(*firstNan);
  return unionArea(boxes, 0);
}

namespace {

// The tree sweep over proper boxes with exact lengths; with a window, also
// the area of the union within it, as the sweep of the boxes clipped to the
// window gives it: the same slabs inside the window (the window's own edges
// only add empty ones) and the same exact covered lengths.
std::pair<double, double> sweep(const std::vector<Box>& boxes, const Box* window) {
  std::vector<double>& ys = sweepYs;
  ys.clear();
  for (const Box& box : boxes) {
    ys.push_back(box.bottom);
    ys.push_back(box.top);
  }
  if (window != nullptr) {
    ys.push_back(window->bottom);
    ys.push_back(window->top);
  }
  std::sort(ys.begin(), ys.end());
  ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
  const auto indexOf = [&ys](float y) {
    return static_cast<std::size_t>(std::lower_bound(ys.begin(), ys.end(), static_cast<double>(y)) - ys.begin());
  };
  std::vector<SweepEvent>& events = sweepEvents;
  events.clear();
  for (const Box& box : boxes) {
    const std::size_t bottom = indexOf(box.bottom), top = indexOf(box.top);
    events.push_back({box.left, bottom, top, +1});
    events.push_back({box.right, bottom, top, -1});
  }
  std::sort(events.begin(), events.end(), [](const SweepEvent& a, const SweepEvent& b) { return a.x < b.x; });
  CoverTree& tree = sweepTree;
  tree.reset(ys);
  const std::size_t windowBottom = window != nullptr ? indexOf(window->bottom) : 0;
  const std::size_t windowTop = window != nullptr ? indexOf(window->top) : 0;
  // The same slabs, in the same order, as the slab scan: each covered
  // length is exact, so each product and sum is the scan's own.
  double area = 0.0;
  double within = 0.0;
  std::size_t next = 0;
  while (next < events.size()) {
    const float x = events[next].x;
    for (; next < events.size() && events[next].x == x; ++next)
      tree.add(events[next].bottom, events[next].top, events[next].delta);
    if (next == events.size()) break;
    const float nextX = events[next].x;
    area += tree.covered() * (static_cast<double>(nextX) - static_cast<double>(x));
    if (window == nullptr) continue;
    const float from = std::max(x, window->left), to = std::min(nextX, window->right);
    if (from < to)
      within += tree.coveredWithin(windowBottom, windowTop) * (static_cast<double>(to) - static_cast<double>(from));
  }
  return {area, within};
}

}  // namespace

float BoxUtility::areaOfUnionBySweep(const std::vector<Box>& boxes) {
  // Outside exact lengths only the slab scan's own order of additions gives
  // its result.
  if (boxes.empty() || !lengthsAreExact(boxes)) return areaOfUnionBySlabScan(boxes);
  return static_cast<float>(sweep(boxes, nullptr).first);
}

std::pair<float, float> BoxUtility::areasOfUnionAndWithin(const std::vector<Box>& boxes, const Box& window,
                                                          std::vector<Box>& clipped) {
  const bool proper = std::all_of(boxes.begin(), boxes.end(), [&window](const Box& box) {
    Box common{};
    return isProper(box) && intersection(common, window, box);
  });
  if (boxes.size() > kLongList && proper && lengthsAreExact(boxes, &window)) {
    const auto [area, within] = sweep(boxes, &window);
    return {static_cast<float>(area), static_cast<float>(within)};
  }
  clipped.clear();
  for (const Box& box : boxes) {
    Box common{};
    intersection(common, window, box);  // window first: the order decides where an edge is NaN
    clipped.push_back(common);
  }
  return {areaOfUnion(boxes), areaOfUnion(clipped)};
}

float BoxUtility::areaOfUnionBySlabScan(const std::vector<Box>& boxes) {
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
