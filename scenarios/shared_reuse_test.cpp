// The reuse of shared result values: a value still held by a result stays
// as it was; one that no result holds any more takes the next value in its
// own memory, so that a steady object costs no allocation per update.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "counting/scene/SharedValue.h"
#include "scenarios/TrackingObject.h"
#include "scenarios/TriggerStrategy.h"
#include "scenarios/allocations_testing.h"
#include "scenarios/scenarios_testing.h"

namespace scw {
namespace {

using Polygon = ovk::Geometry::Polygon;
using testing::allocationsOf;
using testing::boxAt;
using testing::makeObject;
using testing::obs;
using testing::Observation;

constexpr long long kSecond = 1'000'000;

// The same points and extremes, bit for bit.
void expectSamePolygon(const Polygon& a, const Polygon& b) {
  ASSERT_EQ(a.getSize(), b.getSize());
  for (int i = 0; i < a.getSize(); ++i) {
    EXPECT_EQ(a[i].x, b[i].x);
    EXPECT_EQ(a[i].y, b[i].y);
  }
  EXPECT_EQ(a.getMinX(), b.getMinX());
  EXPECT_EQ(a.getMaxX(), b.getMaxX());
  EXPECT_EQ(a.getMinY(), b.getMinY());
  EXPECT_EQ(a.getMaxY(), b.getMaxY());
  EXPECT_EQ(a.getWidth(), b.getWidth());
  EXPECT_EQ(a.getHeight(), b.getHeight());
}

TEST(SharedValueReuse, ChangesInPlaceOnlyWhenNoCopyIsLeft) {
  SharedValue<std::vector<int>> value(std::vector<int>{1, 2, 3});
  const auto assign = [](std::vector<int>& v) { v = {4, 5, 6}; };
  {
    const SharedValue<std::vector<int>> copy = value;
    EXPECT_FALSE(value.changeInPlace(assign));
    EXPECT_EQ(*copy, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(*value, (std::vector<int>{1, 2, 3}));
  }
  const int* storage = value->data();
  EXPECT_EQ(allocationsOf([&] { EXPECT_TRUE(value.changeInPlace(assign)); }), 0);
  EXPECT_EQ(*value, (std::vector<int>{4, 5, 6}));
  EXPECT_EQ(value->data(), storage);

  SharedValue<std::vector<int>> empty;
  EXPECT_FALSE(empty.changeInPlace(assign));
  EXPECT_TRUE(empty.empty());
}

// A copy read and freed on another thread is done with the value before
// the maker writes over it (ThreadSanitizer checks the ordering).
TEST(SharedValueReuse, CopyFreedOnAnotherThreadIsDoneBeforeTheChange) {
  SharedValue<std::vector<int>> value(std::vector<int>(64, 7));
  std::atomic<long> sum{0};
  // Relaxed: it orders nothing, it only ends the wait of a broken count.
  std::atomic<bool> done{false};
  std::thread reader([copy = value, &sum, &done]() mutable {
    long total = 0;
    for (int element : *copy) total += element;
    sum = total;
    copy = SharedValue<std::vector<int>>();
    done.store(true, std::memory_order_relaxed);
  });
  const auto assignOnes = [](std::vector<int>& v) { v.assign(64, 1); };
  // Spins until the reader has let go: only the count tells.
  bool changed = false;
  while (!(changed = value.changeInPlace(assignOnes)) && !done.load(std::memory_order_relaxed))
    std::this_thread::yield();
  reader.join();
  if (!changed) {
    EXPECT_TRUE(value.changeInPlace(assignOnes));
  }
  EXPECT_EQ(sum.load(), 64 * 7);
  EXPECT_EQ(*value, std::vector<int>(64, 1));
}

class TrackingObjectReuse : public ::testing::Test {
 protected:
  // Positions along a walk: each observation moves the box a little.
  void update(int step, float score = 0.9f) {
    const Polygon& box = boxes_[static_cast<std::size_t>(step) % boxes_.size()];
    classes_["human"] = score;
    object_->update(box, {0.0f, 0.0f}, kStart + step * kSecond / 30, classes_, attributes_, std::nullopt,
                    std::nullopt, std::nullopt, true, true, std::nullopt);
  }

  static constexpr long long kStart = 10 * kSecond;
  std::vector<Polygon> boxes_{boxAt(0.1f, 0.1f), boxAt(0.2f, 0.15f), boxAt(0.3f, 0.2f), boxAt(0.4f, 0.25f)};
  TrackingObject::ClassScores classes_{{"human", 0.9f}};
  std::vector<ovk::VOD::Attribute> attributes_{{"color", std::string("red"), 70}};
  std::unique_ptr<TrackingObject> object_ =
      makeObject(1, obs(boxAt(0.0f, 0.0f), classes_, kStart), std::make_unique<FootboxTriggerStrategy>(1.0f));
};

TEST_F(TrackingObjectReuse, HeldResultsKeepTheirValues) {
  update(1);
  const SharedValue<Polygon> box = object_->getBoundingBoxSnapshot();
  const SharedValue<TrackingObject::ClassScores> classes = object_->getSharedClassifications();
  const Polygon before = *box;
  for (int step = 2; step < 6; ++step) {
    update(step, 0.5f + 0.05f * static_cast<float>(step));
    EXPECT_FALSE(object_->getBoundingBoxSnapshot().sharesWith(box));
  }
  EXPECT_EQ(*box, before);
  EXPECT_FLOAT_EQ(box->getMinX(), boxes_[1].getMinX());
  EXPECT_EQ(classes, (TrackingObject::ClassScores{{"human", 0.9f}}));
  EXPECT_FLOAT_EQ(object_->getClassifications().at("human"), 0.75f);
}

// With no result left (or only the last observation's, on its way), an
// update and its box snapshot allocate nothing, changed class scores
// included, and give what a fresh object would.
TEST_F(TrackingObjectReuse, UpdatesAllocateNothingOnceResultsAreGone) {
  for (bool holdLast : {false, true}) {
    SCOPED_TRACE(holdLast ? "the last box still held" : "no box held");
    const int first = holdLast ? 10 : 0;
    // The box held, if any (a polygon has no empty form).
    std::vector<SharedValue<Polygon>> held;
    held.reserve(1);
    for (int step = first + 1; step < first + 3; ++step) {
      update(step);
      held.assign(1, object_->getBoundingBoxSnapshot());
      if (!holdLast) held.clear();
    }
    for (int step = first + 3; step < first + 8; ++step) {
      EXPECT_EQ(allocationsOf([&] {
                  update(step, step % 2 == 0 ? 0.8f : 0.7f);
                  object_->getBoundingBoxSnapshot();
                }),
                0);
      const Polygon& box = boxes_[static_cast<std::size_t>(step) % boxes_.size()];
      expectSamePolygon(*object_->getBoundingBoxSnapshot(), *box.createBoundingBox());
      const auto fresh = makeObject(2, obs(box, classes_, 0), std::make_unique<FootboxTriggerStrategy>(1.0f));
      expectSamePolygon(object_->getIntersectionAnchorPolygon(), fresh->getIntersectionAnchorPolygon());
      EXPECT_EQ(object_->getClassifications(), classes_);
      if (holdLast) held.assign(1, object_->getBoundingBoxSnapshot());
    }
    if (holdLast) expectSamePolygon(*held.at(0), *boxes_[(first + 7) % boxes_.size()].createBoundingBox());
    held.clear();
  }
}

}  // namespace
}  // namespace scw
