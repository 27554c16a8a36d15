/*
 * Checks how detector tracks are judged by distance travelled, velocity, crowding by overlapping
 * boxes of their class, and overlap with tracker boxes. Small builders turn boxes into detections,
 * scenes and synchronized pairs, and two fixtures feed these to analyzers that keep state from
 * scene to scene. Scene timestamps are the only clock, so expiry is tested by feeding a later
 * scene rather than by waiting. For motion, each scene has to reach the overlap filter before the
 * motion analyzer, which reads the filter's verdict on that same scene.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <random>
#include <memory>
#include <string>
#include <vector>

#include "fusion/boxes/BoxUtility.h"
#include "ovk/sys/Log.h"
#include "trackmerge/tracking/TrackAnalyzers.h"

namespace trackmerge {

namespace {

using namespace std::chrono_literals;
using ovk::Geometry::Box;

// A box of that centre and size; quarters keep the centre exact.
Box around(float x, float y, float width = 0.25f, float height = 0.25f) {
  // The order is left, top, right, bottom with y pointing up, so top is the larger value:
  // around(0, 0) gives {-0.125, 0.125, 0.125, -0.125}.
  return Box{x - width / 2, y + height / 2, x + width / 2, y - height / 2};
}

// The default status 2 stands for a confident track in these tests; passing 1 makes the track
// unconfident, which costs it its marks.
VodDetection detection(int id, Box box, int status = 2, std::string className = "human") {
  VodDetection d;
  d.id = id;
  d.box = box;
  d.status = status;
  d.className = std::move(className);
  return d;
}

VodScene vodScene(std::chrono::nanoseconds time, std::vector<VodDetection> detections) {
  VodScene scene;
  scene.channel = 1;
  scene.timestamp = time;
  scene.detections = std::move(detections);
  return scene;
}

// Builds both halves of a pair for the same channel and instant, the tracker's time being cut to
// whole microseconds. Tracker ids count up from 100, apart from the small detector ids used here.
SyncedScenes synced(const VodScene& vod, const std::vector<Box>& trackerBoxes) {
  auto kinet = std::make_shared<KinetScene>();
  kinet->channel = vod.channel;
  kinet->timestamp = std::chrono::duration_cast<std::chrono::microseconds>(vod.timestamp);
  int id = 100;
  for (const Box& box : trackerBoxes) {
    KinetObject object;
    object.id = id++;
    object.timestamp = kinet->timestamp;
    object.velocity[0] = 0.5f;  // the prediction to the same instant keeps the box
    // Polygon takes left, right, bottom, top, unlike Box with its left, top, right, bottom;
    // swapping them would still compile, since all are floats.
    object.shape = ovk::Geometry::Polygon(box.left, box.right, box.bottom, box.top);
    kinet->objects.push_back(std::move(object));
  }
  return SyncedScenes{kinet, std::make_shared<VodScene>(vod)};
}

TEST(TrackTravelDistanceAnalyzer, UnrepresentableTrailThrows) {
  EXPECT_THROW(TrackTravelDistanceAnalyzer(-1, 0.35f, 0.5f), std::length_error);
}

// The span is measured between box centres: from (0, 0) to (0.3, 0.2) its square is 0.09 + 0.04 =
// 0.13, to be compared with the squared minimum distance. A box going from 0.25 by 0.25 to 0.5 by
// 0.25 doubles its aspect ratio and restarts the trail at span 0, which still meets a minimum of
// 0.
TEST(TrackTravelDistanceAnalyzer, SpanAndRestart) {
  const struct {
    const char* name;
    std::vector<Box> boxes;
    float minDistance;
    bool motion;
  } rows[] = {
      {"empty trail spans the whole image", {}, 0.35f, true},
      {"span squared 0.13 over 0.1225", {around(0, 0), around(0.3f, 0.2f)}, 0.35f, true},
      {"span squared 0.13 under 0.1369", {around(0, 0), around(0.3f, 0.2f)}, 0.37f, false},
      {"doubled aspect ratio restarts", {around(-0.5f, 0), around(0.5f, 0, 0.5f, 0.25f)}, 0.35f, false},
      {"restarted trail with no distance to cover", {around(-0.5f, 0), around(0.5f, 0, 0.5f, 0.25f)}, 0.0f, true},
      {"aspect ratio below double keeps the trail", {around(-0.5f, 0), around(0.5f, 0, 0.45f, 0.25f)}, 0.35f, true},
      {"a still box past the image edge has not travelled", {around(1.4f, -1.4f), around(1.4f, -1.4f)}, 0.35f, false},
      {"a box travelling out of the image", {around(0.9f, 0), around(1.3f, 0)}, 0.35f, true},
  };
  for (const auto& row : rows) {
    TrackTravelDistanceAnalyzer analyzer(300, row.minDistance, 0.5f);
    for (const Box& box : row.boxes) analyzer.update(box);
    EXPECT_EQ(analyzer.doesTrackHaveMotion(), row.motion) << row.name;
  }
}

// At 12 s, id 1 is 12 s old and beyond the 10 s memory, while id 2 is 7 s old and stays. Asking
// for the age of an unknown id gives 0 and must not insert it.
TEST(TrackIdExpiringSet, ForgetsOnlyWhenTheSpanExceedsTheMemory) {
  TrackIdExpiringSet set(10s);
  set.insert(1, 0s);
  set.insert(2, 5s);
  set.advance(12s);
  EXPECT_FALSE(set.contains(1));
  EXPECT_TRUE(set.contains(2));
  EXPECT_EQ(set.getAge(2), 7s);
  EXPECT_EQ(set.getAge(3), 0s);
  EXPECT_FALSE(set.contains(3));
}

TEST(TrackOverlapFilter, CountsAndCoverage) {
  // The first box is covered to 85 % by the others, which all overlap one another.
  std::vector<VodDetection> crowd = {detection(1, Box{0, 1, 1, 0})};
  // The left edges run from -0.5 to -0.2 and all right edges are 0.85, so each of these boxes
  // alone already covers 0.85 of the first. Adding more raises the count but not the coverage,
  // which lets the rows vary the two separately.
  for (int i = 0; i < 4; ++i) crowd.push_back(detection(2 + i, Box{-0.5f + 0.1f * i, 1, 0.85f, 0}));
  const struct {
    const char* name;
    std::vector<VodDetection> detections;
    int count;
    float coverage;
    bool filtered;
  } rows[] = {
      {"five of a class", crowd, 4, 0.85f, true},
      {"four of a class", {crowd[0], crowd[1], crowd[2], crowd[3]}, 3, 0.85f, false},
      {"other classes do not count",
       {crowd[0], crowd[1], detection(7, crowd[2].box, 2, "car"), detection(8, crowd[3].box, 2, "car")},
       1,
       0.85f,
       false},
      {"touching edges do not overlap", {crowd[0], detection(9, Box{1, 1, 2, 0}), detection(10, Box{0, 2, 1, 1})}, 0,
       0.0f, false},
  };
  // One filter serves all rows, so each update has to replace the results of the scene before: the
  // last row expects 0 for track 1 after rows that gave it overlaps.
  TrackOverlapFilter filter(NN_FusionConfig::TrackOverlapFilterConfig{});
  for (const auto& row : rows) {
    filter.update(vodScene(1s, row.detections));
    EXPECT_EQ(filter.getOverlapCount(1), row.count) << row.name;
    EXPECT_NEAR(filter.getIntersectionOverArea(1), row.coverage, 1e-6) << row.name;
    EXPECT_EQ(filter.isFiltered(1), row.filtered) << row.name;
  }
  EXPECT_EQ(filter.getOverlapCount(42), 0);
  EXPECT_EQ(filter.getIntersectionOverArea(42), 0.0f);
}

// Crowded random scenes of two classes, with repeated ids: counts and
// coverage equal those of the literal pass over every pair, exactly.
TEST(TrackOverlapFilter, SameAsEveryPairOnCrowdedScenes) {
  // The fixed seed repeats the same scenes on every run of a build, so a failing round can be
  // reproduced.
  std::mt19937 random(3);
  auto uniform = [&](float low, float high) { return std::uniform_real_distribution<float>(low, high)(random); };
  TrackOverlapFilter filter(NN_FusionConfig::TrackOverlapFilterConfig{});
  // Scenes grow from 10 to 155 detections, with ids drawn from only 200 values, so the later
  // rounds are crowded and repeat ids.
  for (int round = 0; round < 30; ++round) {
    std::vector<VodDetection> detections;
    for (int i = 0; i < 10 + round * 5; ++i) {
      const float x = uniform(-1.1f, 1.0f), y = uniform(-1.1f, 1.0f);
      detections.push_back(detection(static_cast<int>(random() % 200), Box{x, y + uniform(0, 0.2f), x + uniform(0, 0.15f), y},
                                     2, random() % 3 ? "human" : "car"));
    }
    std::map<int, std::vector<Box>> overlaps;
    std::map<int, int> counts;
    for (std::size_t i = 0; i < detections.size(); ++i) {
      // Starting at i + 1 visits each pair once; the overlap is then credited to both sides.
      for (std::size_t j = i + 1; j < detections.size(); ++j) {
        Box overlap{};
        if (detections[i].className != detections[j].className ||
            !scw::BoxUtility::intersection(overlap, detections[i].box, detections[j].box)) {
          continue;
        }
        overlaps[detections[i].id].push_back(overlap);
        overlaps[detections[j].id].push_back(overlap);
        // Counts are kept by id, not by detection: a repeated id sums the overlaps of all its
        // detections, and two overlapping detections with the same id add 2 to it.
        ++counts[detections[i].id];
        ++counts[detections[j].id];
      }
    }
    // A repeated id takes the coverage of its last detection.
    std::map<int, float> coverages;
    for (const VodDetection& d : detections) {
      const auto found = overlaps.find(d.id);
      if (found == overlaps.end()) continue;
      // The union takes in the overlaps of every detection with this id, but the divisor is the
      // area of this one alone, so a repeated id can get a coverage above 1.
      coverages[d.id] = scw::BoxUtility::areaOfUnion(found->second) / ((d.box.right - d.box.left) * (d.box.top - d.box.bottom));
    }
    filter.update(vodScene(1s, detections));
    for (const VodDetection& d : detections) {
      EXPECT_EQ(filter.getOverlapCount(d.id), counts[d.id]) << round;
      const float coverage = coverages.count(d.id) ? coverages[d.id] : 0.0f;
      // A box without area divides 0 by 0, and NaN never equals itself, so the exact comparison
      // below could not pass.
      if (std::isnan(coverage)) continue;
      EXPECT_EQ(filter.getIntersectionOverArea(d.id), coverage) << round;
    }
  }
}

class MotionAnalyzerTest : public ::testing::Test {
 protected:
  void feed(std::chrono::nanoseconds time, std::vector<VodDetection> detections) {
    const VodScene scene = vodScene(time, std::move(detections));
    // The filter goes first because the analyzer asks it about the tracks of this scene; in the
    // other order it would see the verdict on the previous one.
    filter.update(scene);
    analyzer.update(scene, filter);
  }
  // Track 1 moves 0.2 per scene: its span reaches 0.4 at the third scene.
  void moveTrack(int scenes) {
    for (int i = 0; i < scenes; ++i) feed(std::chrono::seconds(1 + i), {detection(1, around(-0.8f + 0.2f * i, 0))});
  }

  TrackOverlapFilter filter{NN_FusionConfig::TrackOverlapFilterConfig{}};
  TrackedVodSceneMotionAnalyzer analyzer{NN_FusionConfig::TrackVelocityEstimatorConfig{},
                                         NN_FusionConfig::TrackTravelDistanceAnalyzerConfig{}};
};

TEST_F(MotionAnalyzerTest, TravelConfirmationOutlivesTheTrackUntilItExpires) {
  moveTrack(2);
  EXPECT_FALSE(analyzer.isMotionConfirmedByTravelDistance(1));
  moveTrack(4);  // repeats scenes 1 and 2 (ignored by the estimator), then 3 and 4
  EXPECT_TRUE(analyzer.isMotionConfirmedByTravelDistance(1));
  EXPECT_NE(analyzer.getTrackVelocity(1), (std::pair<float, float>{0, 0}));
  // Track 1 is absent from here on: its velocity is dropped at once, but the travel confirmation
  // from 4 s stays. At 14 s it is exactly 10 s old and still held; one nanosecond more ends it.
  feed(6s, {detection(2, around(0, 0))});
  EXPECT_TRUE(analyzer.isMotionConfirmedByTravelDistance(1));
  EXPECT_EQ(analyzer.getMotionConfirmedByTravelDistanceAge(1), 2s);  // since the latest, at 4 s
  EXPECT_EQ(analyzer.getTrackVelocity(1), (std::pair<float, float>{0, 0}));
  feed(14s, {detection(2, around(0, 0))});
  EXPECT_TRUE(analyzer.isMotionConfirmedByTravelDistance(1));
  feed(14s + 1ns, {detection(2, around(0, 0))});
  EXPECT_FALSE(analyzer.isMotionConfirmedByTravelDistance(1));
}

TEST_F(MotionAnalyzerTest, UnconfidentOrFilteredTrackLosesEverythingAtOnce) {
  moveTrack(4);
  ASSERT_TRUE(analyzer.isMotionConfirmedByTravelDistance(1));
  feed(5s, {detection(1, around(0, 0), 1)});
  EXPECT_FALSE(analyzer.isMotionConfirmedByTravelDistance(1));
  EXPECT_EQ(analyzer.getMotionConfirmedByTravelDistanceAge(1), 0s);
  EXPECT_EQ(analyzer.getTrackVelocity(1), (std::pair<float, float>{0, 0}));

  moveTrack(4);
  ASSERT_TRUE(analyzer.isMotionConfirmedByTravelDistance(1));
  std::vector<VodDetection> crowd = {detection(1, Box{0, 1, 1, 0})};
  for (int i = 0; i < 4; ++i) crowd.push_back(detection(2 + i, Box{-0.5f + 0.1f * i, 1, 0.85f, 0}));
  // Track 1 is confident here, but four others of its class cover 85 % of it, so the filter
  // rejects it and the confirmation goes.
  feed(5s, crowd);
  EXPECT_FALSE(analyzer.isMotionConfirmedByTravelDistance(1));
}

// The track moves 0.01 every 100 ms, which is 0.1 per second. Over 17 scenes it covers just 0.16,
// less than the 0.2 that did not confirm travel above, so velocity has to confirm it, first at the
// 17th scene.
TEST_F(MotionAnalyzerTest, SteadyMotionIsConfirmedByVelocity) {
  for (int i = 1; i <= 17; ++i) {
    feed(std::chrono::milliseconds(100 * i), {detection(1, around(-0.9f + 0.01f * i, 0))});
    EXPECT_EQ(analyzer.isMotionConfirmedByVelocity(1), i == 17) << i;
  }
  EXPECT_NEAR(analyzer.getTrackVelocity(1).first, 0.1f, 1e-3);
  EXPECT_EQ(analyzer.getMotionConfirmedByVelocityAge(1), 0s);
}

class KinetOverlapTest : public ::testing::Test {
 protected:
  void pair(std::chrono::nanoseconds time, std::vector<VodDetection> detections, std::vector<Box> trackerBoxes) {
    analyzer->analyzeSyncedMessage(synced(vodScene(time, std::move(detections)), trackerBoxes));
  }
  void make() { analyzer = std::make_unique<TrackKinetOverlapAnalyzer>(config); }

  // Declared before analyzer, whose initializer reads it. A test that changes a setting calls
  // make() afterwards to build an analyzer from the new values.
  NN_FusionConfig::TrackKinetOverlapAnalyzerConfig config;
  std::unique_ptr<TrackKinetOverlapAnalyzer> analyzer = std::make_unique<TrackKinetOverlapAnalyzer>(config);
};

// A tracker box over the left part of Box{0, 1, 1, 0} with IoU 0.3.
const Box kUnit{0, 1, 1, 0};
const Box kThirty{0, 1, 0.3f, 0};

TEST_F(KinetOverlapTest, HumansAreMarkedAtOnceAndUnconfidentTracksLoseTheirMark) {
  config.minUniqueTrackBoxes = 3;
  make();
  pair(1s, {detection(1, kUnit)}, {kThirty});
  EXPECT_TRUE(analyzer->doesKinetOverlapWithTrack(1));
  pair(1s + 10ms, {detection(1, kUnit)}, {});
  EXPECT_TRUE(analyzer->doesKinetOverlapWithTrack(1));
  EXPECT_EQ(analyzer->getTrackKinetOverlapAge(1), 10ms);
  // Left and right are both 0.5, so the box has no area. It is skipped before its unconfident
  // status can remove the mark, as that status does 10 ms later on a full box.
  pair(1s + 20ms, {detection(1, Box{0.5f, 1, 0.5f, 0}, 1)}, {});
  EXPECT_TRUE(analyzer->doesKinetOverlapWithTrack(1)) << "a zero-area box changes nothing";
  pair(1s + 30ms, {detection(1, kUnit, 1)}, {kThirty});
  EXPECT_FALSE(analyzer->doesKinetOverlapWithTrack(1));
  EXPECT_EQ(analyzer->getTrackKinetOverlapAge(1), 0ns);
}

// The car and the human share one box that never moves, so 50 scenes yield a single unique box,
// short of the 3 required. The car stays unmarked despite full overlap, while the human is exempt
// from the count.
TEST_F(KinetOverlapTest, ParkedCarNeedsUniqueBoxes) {
  config.minUniqueTrackBoxes = 3;
  make();
  for (int i = 0; i < 50; ++i) {
    pair(std::chrono::milliseconds(10 * (i + 1)), {detection(1, kUnit, 2, "car"), detection(2, kUnit, 2, "human")},
         {kUnit});
  }
  EXPECT_FALSE(analyzer->doesKinetOverlapWithTrack(1));
  EXPECT_TRUE(analyzer->doesKinetOverlapWithTrack(2));
}

TEST_F(KinetOverlapTest, LongLivedCarIsJudgedOnItsAverage) {
  pair(10ms, {detection(1, kUnit, 2, "car")}, {kUnit});
  ASSERT_TRUE(analyzer->doesKinetOverlapWithTrack(1));
  // These 38 scenes without a tracker box add zeros to the car's history, so the average at 400 ms
  // is (1 + 0.5) / 40 = 0.0375.
  for (int i = 2; i < 40; ++i) pair(std::chrono::milliseconds(10 * i), {detection(1, kUnit, 2, "car")}, {});
  pair(400ms, {detection(1, kUnit, 2, "car")}, {Box{0, 1, 0.5f, 0}});  // 0.5 now, 0.0375 on average
  EXPECT_TRUE(analyzer->doesKinetOverlapWithTrack(1)) << "the earlier mark stays";
  EXPECT_EQ(analyzer->getTrackKinetOverlapAge(1), 390ms) << "and is not renewed";
  // This is 1501 ms after the mark of 10 ms; had the scene at 400 ms renewed it, it would be only
  // 1111 ms old and still held.
  pair(1511ms, {detection(1, kUnit, 2, "car")}, {});
  EXPECT_FALSE(analyzer->doesKinetOverlapWithTrack(1));
}

TEST_F(KinetOverlapTest, TrackerBoxesAreUnitedBeforeTheRatio) {
  // Two tracker boxes over the unit box share a quarter of their area: united
  // they cover 0.375; counted twice they would reach 0.5.
  const std::vector<Box> trackerBoxes = {Box{0, 0.5f, 0.5f, 0}, Box{0.25f, 0.5f, 0.75f, 0}};
  const struct {
    float iou;
    bool marked;
  } rows[] = {{0.4f, false}, {0.37f, true}};
  for (const auto& row : rows) {
    // The two thresholds bracket the united 0.375: 0.4 would be passed only by counting the shared
    // part twice, and 0.37 shows that the united area does count.
    config.iou = row.iou;
    make();
    pair(1s, {detection(1, kUnit)}, trackerBoxes);
    EXPECT_EQ(analyzer->doesKinetOverlapWithTrack(1), row.marked) << row.iou;
  }
}

TEST_F(KinetOverlapTest, TrackLeavingTheSceneKeepsItsMarkUntilItExpires) {
  pair(1s, {detection(1, kUnit)}, {kUnit});
  pair(2s, {detection(2, kUnit, 1)}, {});
  EXPECT_TRUE(analyzer->doesKinetOverlapWithTrack(1));
  // A scene with no detections and no tracker boxes still moves the clock on, taking the mark from
  // 1 s just past 1.5 s of age.
  pair(2s + 500ms + 1ns, {}, {});
  EXPECT_FALSE(analyzer->doesKinetOverlapWithTrack(1));
}

}  // namespace

}  // namespace trackmerge
