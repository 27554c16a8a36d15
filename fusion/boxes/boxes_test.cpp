// Union areas and intersections of boxes, box prediction, the expiry rule
// of the expiring set, and the track velocity estimator.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fusion/boxes/BoxUtility.h"
#include "fusion/boxes/ExpiringSet.h"
#include "fusion/boxes/TrackVelocityEstimator.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"

namespace scw {
namespace {

using ovk::Geometry::Box;
using namespace std::chrono_literals;

// In the three-box case the pairs share 1 x 2, 1.5 x 1 and 1.5 x 1, and all three share 1 x 1. The
// area is therefore 12 - 5 + 1 = 8, which comes out wrong if either the pairs or the triple is
// left out. The nested case must give the outer box alone, 4 x 4.
TEST(BoxUtility, AreaOfUnion) {
  struct Case {
    const char* name;
    std::vector<Box> boxes;
    float area;
  };
  const Case cases[] = {
      {"none", {}, 0.0f},
      {"one", {{0, 1, 1, 0}}, 1.0f},
      {"disjoint", {{0, 1, 1, 0}, {2, 1, 3, 0}}, 2.0f},
      {"the same box twice", {{0, 1, 1, 0}, {0, 1, 1, 0}}, 1.0f},
      {"sharing a strip", {{0, 1, 1, 0}, {0.5f, 1, 1.5f, 0}}, 1.5f},
      {"sharing an edge", {{0, 1, 1, 0}, {1, 1, 2, 0}}, 2.0f},
      // Three 2 x 2 boxes, each pair overlapping and all three in one unit square.
      {"three overlapping", {{0, 2, 2, 0}, {1, 2, 3, 0}, {0.5f, 3, 2.5f, 1}}, 12.0f - 2.0f - 1.5f - 1.5f + 1.0f},
      {"nested", {{0, 4, 4, 0}, {1, 2, 2, 1}, {1.5f, 3, 3, 1.5f}}, 16.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FLOAT_EQ(BoxUtility::areaOfUnion(c.boxes), c.area);
  }
}

// The slabs give the inclusion-exclusion's area; a crowd of overlapping
// boxes, which the recursion would take for ever over, goes through them.
TEST(BoxUtility, LongListsGoThroughTheSlabs) {
  // A fixed seed repeats the same boxes on every run, so a failing round can be run again.
  std::mt19937 random(17);
  std::uniform_real_distribution<float> at(-1.0f, 1.0f), size(0.01f, 0.6f);
  for (int round = 0; round < 200; ++round) {
    std::vector<Box> boxes;
    // Counts run from 1 to kLongList and no further, because a longer list would send areaOfUnion
    // through the sweep as well and the sweep would be compared with itself.
    const int count = 1 + round % static_cast<int>(BoxUtility::kLongList);
    for (int i = 0; i < count; ++i) {
      const float left = at(random), bottom = at(random);
      // Sizes are at least 0.01, so top lies above bottom and right beyond left, as the sweep
      // requires.
      boxes.push_back({left, bottom + size(random), left + size(random), bottom});
    }
    const float byRecursion = BoxUtility::areaOfUnion(boxes);
    // The two methods add in different orders and precisions, so the tolerance grows with the area
    // instead of asking for equal bits.
    EXPECT_NEAR(BoxUtility::areaOfUnionBySweep(boxes), byRecursion, 1e-4f * (1.0f + byRecursion)) << "round " << round;
  }

  // 400 unit squares, each 0.001 to the right of the one before.
  std::vector<Box> crowd;
  for (int i = 0; i < 400; ++i) {
    const float left = 0.001f * static_cast<float>(i);
    crowd.push_back({left, 1.0f, left + 1.0f, 0.0f});
  }
  // Neighbouring squares overlap, so the union is one strip of height 1 from x = 0 to 0.399 + 1 =
  // 1.399.
  EXPECT_NEAR(BoxUtility::areaOfUnion(crowd), 1.0f + 0.001f * 399.0f, 1e-4f);
  // One edge not a number: the area is not a number, at once.
  crowd[200].top = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(std::isnan(BoxUtility::areaOfUnion(crowd)));
}

// The tree sweep must give the slab scan's float bit for bit, also where
// edges coincide, boxes nest or touch, and where its sums could round (edges
// far apart in magnitude, not finite), which it hands to the scan.
TEST(BoxUtility, TheSweepGivesTheSlabScansAreaBitForBit) {
  std::mt19937 random(48);
  std::uniform_real_distribution<float> at(-1.0f, 1.0f), size(0.0001f, 1.2f);
  // In steps of 0.125 this range spans -1 to 1. Such multiples are exact in a float, so edges
  // meant to coincide really are equal.
  std::uniform_int_distribution<int> grid(-8, 8);
  struct Kind {
    const char* name;
    std::function<Box()> make;
  };
  const Kind kinds[] = {
      {"anywhere",
       [&] {
         const float left = at(random), bottom = at(random);
         return Box{left, bottom + size(random), left + size(random), bottom};
       }},
      {"on a grid, sharing edges",
       [&] {
         const float left = 0.125f * static_cast<float>(grid(random)), bottom = 0.125f * static_cast<float>(grid(random));
         // The added 8 lifts the drawn -8 to 8 to 0 to 16, so the height is 1 to 17 steps and
         // never zero.
         return Box{left, bottom + 0.125f * static_cast<float>(1 + grid(random) + 8), left + 0.25f, bottom};
       }},
      {"around one point",
       [&] {
         // Left and bottom are negative, right and top positive: every box holds the origin, so
         // all of them overlap each other.
         return Box{-size(random) / 2, size(random) / 2, size(random) / 2, -size(random) / 2};
       }},
      {"tiny and large edges",
       [&] {
         // Bottoms near 1e-9 meet tops of up to about 1200, the spread of magnitudes at which sums
         // of y lengths could round.
         const float left = at(random), bottom = at(random) * 1e-9f;
         return Box{left, bottom + size(random) * 1e3f, left + size(random), bottom};
       }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    for (int round = 0; round < 60; ++round) {
      std::vector<Box> boxes;
      // Lists grow from 11 to 424 boxes. Both methods are called directly, so the length does not
      // choose between them.
      for (int i = 0; i < 11 + round * 7; ++i) boxes.push_back(kind.make());
      const float scanned = BoxUtility::areaOfUnionBySlabScan(boxes);
      const float swept = BoxUtility::areaOfUnionBySweep(boxes);
      // Comparing bytes is stricter than ==, which takes 0 and -0 for equal, and it also works for
      // a result that is not a number.
      ASSERT_EQ(std::memcmp(&scanned, &swept, sizeof(float)), 0) << "round " << round << ": " << scanned << " " << swept;
    }
  }
  // One sweep for a track: the union of the boxes overlapping its box and
  // the union of their intersections with it, each as its own call gives it,
  // also where a box has an edge that is not a number.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The copied makers still refer to the same generator, so these rounds go on drawing where the
  // loop above stopped.
  std::vector<Kind> windowKinds(std::begin(kinds), std::end(kinds));
  windowKinds.push_back({"with edges not a number", [&, make = kinds[0].make] {
                           Box box = make();
                           // One value in 17 of the grid range is 0, so about one box in 17 gets
                           // the bad edge.
                           if (grid(random) == 0) box.left = nan;
                           return box;
                         }});
  for (const auto& kind : windowKinds) {
    SCOPED_TRACE(std::string("window, ") + kind.name);
    for (int round = 0; round < 60; ++round) {
      // Even rounds use a fixed window; odd rounds draw one of the same kind as the boxes, so its
      // edges can be as awkward as theirs.
      const Box window = round % 2 == 0 ? Box{-0.3f, 0.25f, 0.2f, -0.35f} : kind.make();
      std::vector<Box> boxes, clipped, scratch;
      // The target of 1 to 296 boxes falls on both sides of kLongList. The cap of 5000 draws ends
      // the loop when a small window is overlapped by too few boxes, and the round then runs with
      // what was found.
      for (int i = 0; boxes.size() < static_cast<std::size_t>(1 + round * 5) && i < 5000; ++i) {
        const Box box = kind.make();
        Box common{};
        // Only boxes that properly overlap the window may be passed to areasOfUnionAndWithin. The
        // rectangle written here is also the clipped box that the expected area is built from.
        if (!BoxUtility::intersection(common, window, box)) continue;
        boxes.push_back(box);
        clipped.push_back(common);
      }
      const auto [area, within] = BoxUtility::areasOfUnionAndWithin(boxes, window, scratch);
      const float expectedArea = BoxUtility::areaOfUnion(boxes), expectedWithin = BoxUtility::areaOfUnion(clipped);
      // A value that is not a number has many bit patterns, so here only the fact is compared.
      if (std::isnan(expectedArea)) {
        ASSERT_TRUE(std::isnan(area)) << "round " << round;
      } else {
        ASSERT_EQ(std::memcmp(&area, &expectedArea, sizeof(float)), 0) << "round " << round;
      }
      ASSERT_EQ(std::memcmp(&within, &expectedWithin, sizeof(float)), 0)
          << "round " << round << ": " << within << " " << expectedWithin;
    }
  }

  const float infinity = std::numeric_limits<float>::infinity();
  const std::vector<Box> unbounded = {{-infinity, 1, 0, 0}, {-1, 2, 1, 0.5f}};
  const float scanned = BoxUtility::areaOfUnionBySlabScan(unbounded);
  const float swept = BoxUtility::areaOfUnionBySweep(unbounded);
  EXPECT_EQ(std::memcmp(&scanned, &swept, sizeof(float)), 0);
}

// The three cases are a real overlap, a shared edge giving width 0, and boxes apart in both
// directions. In the last, width and height are both -1 and their product is +1, so a check of the
// product alone would wrongly report an overlap.
TEST(BoxUtility, IntersectionWritesTheRectangleEvenWhenItIsNotProper) {
  Box out{};
  EXPECT_TRUE(BoxUtility::intersection(out, {0, 1, 1, 0}, {0.5f, 2, 2, 0.25f}));
  EXPECT_EQ(out, (Box{0.5f, 1, 1, 0.25f}));
  EXPECT_FALSE(BoxUtility::intersection(out, {0, 1, 1, 0}, {1, 1, 2, 0}));
  EXPECT_EQ(out, (Box{1, 1, 1, 0}));
  EXPECT_FALSE(BoxUtility::intersection(out, {0, 1, 1, 0}, {2, 3, 3, 2}));
  EXPECT_EQ(out, (Box{2, 1, 1, 2}));
}

// The threads run the recursion at the same time on one shared, unchanged list; scratch lists
// shared between them would mix up their sums. The fourth box lies inside the first, so the area
// is that of the first three.
TEST(BoxUtility, ThreadsKeepTheirOwnScratchLists) {
  const std::vector<Box> boxes{{0, 2, 2, 0}, {1, 2, 3, 0}, {0.5f, 3, 2.5f, 1}, {0, 1, 1, 0}};
  const float expected = BoxUtility::areaOfUnion(boxes);
  std::vector<std::thread> threads;
  std::vector<float> results(4, 0.0f);
  for (std::size_t t = 0; t < results.size(); ++t) {
    // t is captured by value because the loop changes it. Each thread writes its own element, and
    // the elements are read only after the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) results[t] = BoxUtility::areaOfUnion(boxes);
    });
  }
  for (auto& thread : threads) thread.join();
  for (float result : results) EXPECT_FLOAT_EQ(result, expected);
}

TEST(BoxLinearPredictor, MovesTheBoxByItsVelocity) {
  const BoxLinearPredictor predictor({0, 1, 1, 0}, 0.5f, -0.25f, 10s);
  EXPECT_EQ(predictor.predict(10s), (Box{0, 1, 1, 0}));
  EXPECT_EQ(predictor.predict(11s), (Box{0.5f, 0.75f, 1.5f, -0.25f}));
  // Two seconds before the box's time, the shift is -2 x 0.5 = -1 in x and -2 x -0.25 = +0.5 in y.
  // These values are exact in binary, so == is fair.
  EXPECT_EQ(predictor.predict(8s), (Box{-1, 1.5f, 0, 0.5f}));
}

TEST(BoxLinearPredictor, NowIsTheSteadyClockInMicroseconds) {
  // The manual clock moves only when advanced, so two readings in a row are equal.
  ovk::clock::ManualClockForTest clock;
  const auto expected =
      std::chrono::duration_cast<std::chrono::microseconds>(ovk::clock::steadyNow().time_since_epoch());
  EXPECT_EQ(BoxLinearPredictor::now(), expected);
  const BoxLinearPredictor predictor({0, 1, 1, 0}, 1.0f, 0.0f, BoxLinearPredictor::now());
  clock.advance(500ms);
  EXPECT_EQ(predictor.predict(), (Box{0.5f, 1, 1.5f, 0}));
}

TEST(ExpiringSet, KeysExpireOneMemoryAfterTheirLastInsertion) {
  using Set = ExpiringSet<int, std::chrono::nanoseconds>;
  // At 11 s the age equals the memory and the walk is not even started; one nanosecond more starts
  // it and drops the key.
  Set set(1s);
  set.insert(7, 10s);
  set.advance(11s);
  EXPECT_TRUE(set.contains(7));
  set.advance(11s + 1ns);
  EXPECT_FALSE(set.contains(7));

  Set refreshed(1s);
  refreshed.insert(7, 10s);
  refreshed.insert(7, 10500ms);
  refreshed.advance(10700ms);
  EXPECT_EQ(refreshed.getAge(7), 200ms);
  // The set still counts 10 s as its oldest time, so this call walks the entries, finds the key's
  // time is 10.5 s, keeps it and corrects the oldest time.
  refreshed.advance(11500ms);
  EXPECT_TRUE(refreshed.contains(7));
  refreshed.advance(11500ms + 1ns);
  EXPECT_FALSE(refreshed.contains(7));
  // An absent key has the same age as one just inserted; only contains tells them apart.
  EXPECT_EQ(refreshed.getAge(7), 0ns);

  Set erased(1s);
  erased.insert(7, 10s);
  erased.insert(8, 10s);
  erased.erase(7);
  EXPECT_FALSE(erased.contains(7));
  EXPECT_TRUE(erased.contains(8));
}

TEST(ExpiringSet, AnEarlierInsertionLowersTheKeysTimeButNotTheNewest) {
  ExpiringSet<int, std::chrono::nanoseconds> set(1s);
  set.insert(1, 10s);
  // The newest time stays 10 s, so key 2 is 0.5 s old at once. At 10.6 s it is 1.1 s old and goes,
  // while key 1 is 0.6 s old and stays.
  set.insert(2, 9500ms);
  EXPECT_EQ(set.getAge(2), 500ms);
  set.advance(10600ms);
  EXPECT_FALSE(set.contains(2));
  EXPECT_TRUE(set.contains(1));
}

// A box of that centre and size; quarters keep the centre exact.
Box around(float x, float y, float width = 0.25f, float height = 0.25f) {
  return Box{x - width / 2, y + height / 2, x + width / 2, y - height / 2};
}

TEST(TrackVelocityEstimator, FirstUpdateOnlyRecordsAndRepeatedTimesAreIgnored) {
  ovk::log::CaptureForTest capture;
  TrackVelocityEstimator estimator(16, 2.58, 0.0);
  estimator.update(around(0, 0), 1s);
  EXPECT_EQ(estimator.getEstimatedVelocity(), (std::pair<float, float>{0.0f, 0.0f}));
  estimator.update(around(0.5f, 0), 2s);
  estimator.update(around(1.0f, 0), 3s);
  const auto velocity = estimator.getEstimatedVelocity();
  EXPECT_FLOAT_EQ(velocity.first, 0.5f);
  // Accepting this box would divide by a time step of zero; the velocity must stay at 0.5.
  estimator.update(around(-1.0f, 0), 3s);
  EXPECT_EQ(capture.count(LOG_WARNING, "Track velocity estimator updated with historical timestamp\n"), 1);
  EXPECT_EQ(estimator.getEstimatedVelocity(), velocity);
}

TEST(TrackVelocityEstimator, SignificantOnlyOnAFullTrail) {
  TrackVelocityEstimator estimator(16, 2.58, 0.0);
  // Seventeen boxes give sixteen samples. The y velocity is zero throughout, so x alone makes the
  // motion significant.
  for (int update = 1; update <= 17; ++update) {
    estimator.update(around(-0.9f + 0.05f * update, 0), std::chrono::milliseconds(100 * update));
    EXPECT_EQ(estimator.isMotionSignificant(), update == 17) << "update " << update;
  }
}

TEST(TrackVelocityEstimator, ZeroExactlyKSigmaAndTheMarginAwayIsInsignificant) {
  // Velocities 0, 0.25 and 0.5 per second: mean 0.25, standard deviation 0.25.
  const struct {
    double k;
    double margin;
    bool significant;
  } rows[] = {{1.0, 0.0, false}, {0.99, 0.0, true}, {0.998, 0.0, true}, {0.998, 0.001, false}};
  for (const auto& row : rows) {
    TrackVelocityEstimator estimator(3, row.k, row.margin);
    const float centres[] = {0.0f, 0.0f, 0.25f, 0.75f};
    for (int i = 0; i < 4; ++i) estimator.update(around(centres[i], 0), std::chrono::seconds(i + 1));
    EXPECT_EQ(estimator.isMotionSignificant(), row.significant) << row.k << " " << row.margin;
  }
}

TEST(TrackVelocityEstimator, UnrepresentableTrailThrows) {
  // Converted to an unsigned size, -1 becomes the largest value there is, which the buffer
  // refuses.
  EXPECT_THROW(TrackVelocityEstimator(-1, 2.58, 0.0), std::length_error);
}

}  // namespace
}  // namespace scw
