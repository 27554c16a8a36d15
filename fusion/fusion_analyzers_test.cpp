// The fusion's analyzers: the sync policies' pairings, the track overlap
// filter, the classification analyzer, the motion analysis by travel
// distance and velocity, the track/motion-tracker overlap analysis and the
// frame logger's labels and entry names.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fusion/FusionFrameLogger.h"
#include "fusion/FusionSyncPolicy.h"
#include "fusion/TrackAnalyzers.h"
#include "fusion/fusion_input_testing.h"
#include "fusion/fusion_scene_testing.h"
#include "ovk/sys/Log.h"

namespace scw {
namespace {

using namespace fusion_testing;
using namespace std::chrono_literals;
using ovk::Geometry::Box;

constexpr std::int64_t kMs = 1'000'000;  // nanoseconds

// ---- sync policies

// 'T' offers a tracked scene, 'M' a motion-tracker scene, at the time in ms;
// after each step a ready pair is written down as (motion ms, tracked ms).
using Step = std::pair<char, std::int64_t>;
using Pairs = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Feeds the scenes in the given order and asks for a pair after each one, so the result also shows
// which step completed a pair. The scenes are empty, as only their times matter here.
Pairs run(FusionSyncPolicy& policy, const std::vector<Step>& steps) {
  Pairs pairs;
  for (const auto& [kind, ms] : steps) {
    if (kind == 'T') {
      policy.updateWithTrackedVodScene(std::make_shared<const TrackedVodScene>(trackedScene(ms * kMs, {})));
    } else {
      // Motion scenes are stamped in microseconds and tracked scenes in nanoseconds, hence the
      // factors 1000 and kMs here and the matching divisions below.
      policy.updateWithKinet(kinetScene(ms * 1000, {}));
    }
    if (policy.isSyncedMessageReady()) {
      const auto [kinet, tracked] = policy.getSyncedMessage();
      pairs.emplace_back(kinet->getScene().timestamp / 1000, tracked->timestamp / kMs);
    }
  }
  return pairs;
}

// In the first case T1 finds no motion scene, T3 and T4 both take M2, and T6 takes M5, which has
// replaced it. Under the history policy it is the motion scene that asks: 190 is 90 from 100 but
// 10 from 200, so 200 is chosen. A chosen scene can be chosen again, while the ones before the
// motion time are used up, which is why M300 gets nothing after M200 took 150.
TEST(FusionSyncPolicy, PairsScenesAsEachPolicyPromises) {
  struct Case {
    const char* name;
    const char* policy;
    std::vector<Step> steps;
    Pairs pairs;
  };
  const std::vector<Case> cases = {
      {"latest: each later tracked scene with the newest motion", "latest",
       {{'T', 1}, {'M', 2}, {'T', 3}, {'T', 4}, {'M', 5}, {'T', 6}}, {{2, 3}, {2, 4}, {5, 6}}},
      {"latest: motion scenes alone pair nothing", "latest", {{'M', 1}, {'M', 2}}, {}},
      {"history: the nearest, 200 against 100 ms", "history",
       {{'T', 100}, {'T', 200}, {'T', 300}, {'M', 190}, {'T', 400}}, {{190, 200}}},
      {"history: a tie goes to the later scene", "", {{'T', 100}, {'T', 300}, {'M', 200}}, {{200, 300}}},
      {"history: only later scenes, the first is chosen and kept", "Latest",
       {{'T', 300}, {'T', 400}, {'M', 200}, {'M', 310}}, {{200, 300}, {310, 300}}},
      {"history: only earlier scenes, the last is chosen", "history",
       {{'T', 100}, {'T', 150}, {'M', 200}, {'M', 300}}, {{200, 150}}},
      {"history: an empty history pairs nothing until the next motion", "history",
       {{'M', 100}, {'T', 150}, {'M', 200}}, {{200, 150}}},
  };
  for (const Case& c : cases) {
    FusionConfig::TrackKinetOverlapAnalyzerConfig config;
    config.syncPolicy = c.policy;
    // A new policy for each case keeps one case's scenes out of the next one's pairs.
    const auto policy = config.makeSyncPolicy();
    // Only the exact name "latest" selects that policy; the empty name and "Latest" with a capital
    // both give the history policy.
    EXPECT_EQ(dynamic_cast<FusionLatestMessagesSyncPolicy*>(policy.get()) != nullptr,
              std::string(c.policy) == "latest")
        << c.name;
    EXPECT_EQ(run(*policy, c.steps), c.pairs) << c.name;
  }
}

TEST(FusionSyncPolicy, HistoryScenesAreConsumedUpToTheMotionTimeAndCappedWithoutMotion) {
  FusionOdHistorySyncPolicy policy;
  // The motion scene at 190 takes 200 and uses up 100, which lies before it.
  run(policy, {{'T', 100}, {'T', 200}, {'T', 300}, {'M', 190}});
  EXPECT_EQ(policy.getHistorySizeForTest(), 2u);  // 200 and 300 stay

  FusionOdHistorySyncPolicy capped;
  std::vector<Step> steps;
  // One scene more than the history holds. Scene 1 is dropped, so the motion scene at 0 finds 2 as
  // its nearest, which puts the cap at 300.
  for (std::int64_t ms = 1; ms <= 301; ++ms) steps.push_back({'T', ms});
  run(capped, steps);
  EXPECT_EQ(capped.getHistorySizeForTest(), FusionOdHistorySyncPolicy::maxHistorySize);
  // The oldest went first: a motion scene before them all meets the second.
  EXPECT_EQ(run(capped, {{'M', 0}}), (Pairs{{0, 2}}));
}

// ---- track overlap filter

FusionConfig::TrackOverlapFilterConfig filterConfig(std::set<std::string> filtered) {
  // With these limits one overlap covering 0.8 of a track is enough to filter it, provided its
  // class is in the given set. An empty set leaves the counts and coverages working but filters
  // nothing, which is how the motion tests use it.
  FusionConfig::TrackOverlapFilterConfig config;
  config.minimumNumberOfOverlaps = 1;
  config.ioa = 0.8f;
  config.largeObjectSizeThreshold = 1.0f;
  config.largeObjectSizeScoreThreshold = 30.0f;
  config.timeoutInMs = 1000ms;
  config.filteredClasses = std::move(filtered);
  return config;
}

// Coverage is the shared area divided by the track's own area, so the two tracks of a pair can
// differ: a 0.5 x 0.5 box inside a unit box shares 0.25, which is 0.25 of the large one and all of
// the small one. In the large and uncertain case the first box has area 1.5, above the limit of 1,
// and score 20, below 30, so neither track counts an overlap.
TEST(TrackOverlapFilter, CountsOverlapsAndCoverageBetweenAssociatedClasses) {
  struct Case {
    const char* name;
    std::vector<TrackedObjectDetection> objects;
    std::vector<std::pair<int, float>> expected;  // track id: count 1 and this coverage, or count 0 for -1
  };
  const Box unit{0, 1, 1, 0};
  const std::vector<Case> cases = {
      {"identical humans", {detection(1, "human", unit), detection(2, "human", unit)}, {{1, 1.0f}, {2, 1.0f}}},
      {"small inside large",
       {detection(1, "car", {0, 1, 1, 0}), detection(2, "car", {0.25f, 0.75f, 0.75f, 0.25f})},
       {{1, 0.25f}, {2, 1.0f}}},
      {"car and truck share vehicle", {detection(1, "car", unit), detection(2, "truck", unit)}, {{1, 1}, {2, 1}}},
      {"car and human do not", {detection(1, "car", unit), detection(2, "human", unit)}, {{1, -1}, {2, -1}}},
      {"two animals by name", {detection(1, "animal", unit), detection(2, "animal", unit)}, {{1, 1}, {2, 1}}},
      {"touching boxes", {detection(1, "human", unit), detection(2, "human", {1, 1, 2, 0})}, {{1, -1}, {2, -1}}},
      {"large and uncertain takes no part",
       {detection(1, "human", {0, 1.5f, 1, 0}, 20.0f), detection(2, "human", unit)}, {{1, -1}, {2, -1}}},
      {"unknown class names by name", {detection(1, "kite", unit), detection(2, "kite", unit)}, {{1, 1}, {2, 1}}},
  };
  for (const Case& c : cases) {
    // A new filter for each case, as the cases reuse the track ids 1 and 2.
    TrackOverlapFilter filter(filterConfig({}));
    filter.update(trackedScene(1000 * kMs, c.objects));
    for (const auto& [id, coverage] : c.expected) {
      // A negative coverage in the table stands for no overlap, which must read as count 0 and
      // coverage 0.
      EXPECT_EQ(filter.getOverlapCount(id), coverage < 0 ? 0 : 1) << c.name << " track " << id;
      EXPECT_FLOAT_EQ(filter.getIntersectionOverArea(id), coverage < 0 ? 0.0f : coverage) << c.name << " track " << id;
      EXPECT_FALSE(filter.isFiltered(id)) << c.name << ": no filtered classes";
    }
  }
}

TEST(TrackOverlapFilter, FiltersQualifyingTracksUntilTheTimeoutPasses) {
  TrackOverlapFilter filter(filterConfig({"human"}));
  const Box unit{0, 1, 1, 0};
  // Both pairs overlap completely, humans with humans and cars with cars, so the class list alone
  // decides who is filtered.
  filter.update(trackedScene(1000 * kMs, {detection(1, "human", unit), detection(2, "human", unit),
                                          detection(3, "car", unit), detection(4, "car", unit)}));
  EXPECT_TRUE(filter.isFiltered(1));
  EXPECT_TRUE(filter.isFiltered(2));
  EXPECT_FALSE(filter.isFiltered(3)) << "cars are not a filtered class";
  // An empty scene only moves the time on. Being filtered outlasts the track's absence, with the
  // bound of 1000 ms included, while the overlap figures do not.
  filter.update(trackedScene(2000 * kMs, {}));
  EXPECT_TRUE(filter.isFiltered(1)) << "exactly one timeout later";
  filter.update(trackedScene(2000 * kMs + 1, {}));
  EXPECT_FALSE(filter.isFiltered(1));
  EXPECT_EQ(filter.getOverlapCount(1), 0) << "figures describe the last scene only";
}

// ---- classification analyzer

TEST(ClassificationAnalyzer, ConfidentWhenTheScoreReachesItsClassThresholdInTheLastScene) {
  // The thresholds go by class name. A class without an entry is never confident here, not even at
  // a score of 100.
  TrackedVodSceneClassificationAnalyzer analyzer({{"human", 50.0f}, {"car", 60.0f}});
  const Box box{0, 1, 1, 0};
  analyzer.update(trackedScene(1, {detection(1, "human", box, 50.0f), detection(2, "car", box, 59.9f),
                                   detection(3, "animal", box, 100.0f)}));
  EXPECT_TRUE(analyzer.isClassificationConfident(1)) << "equal to the threshold";
  EXPECT_FALSE(analyzer.isClassificationConfident(2));
  EXPECT_FALSE(analyzer.isClassificationConfident(3)) << "a class without threshold";
  // Track 1 is missing from this scene and loses its verdict, although nothing contradicted it:
  // the verdicts are those of the latest scene, with no memory.
  analyzer.update(trackedScene(2, {detection(2, "car", box, 60.0f)}));
  EXPECT_FALSE(analyzer.isClassificationConfident(1)) << "absent from the last scene";
  EXPECT_TRUE(analyzer.isClassificationConfident(2));
  analyzer.update(trackedScene(3, {}));
  EXPECT_FALSE(analyzer.isClassificationConfident(2));
}

// ---- motion analysis

struct MotionSetup {
  FusionConfig::TrackVelocityEstimatorConfig velocity;
  FusionConfig::TrackTravelDistanceAnalyzerConfig distance;
  // The common starting point of the motion tests. A test changes single fields before it builds
  // its analyzer from them. Trail and distance tables are keyed by "human" or "vehicle", and a car
  // or truck is looked up under "vehicle".
  MotionSetup() {
    velocity.requireTrackConfidence = false;
    velocity.trailSize = {{"human", 16}, {"vehicle", 4}};
    velocity.intervalScaleInStandardDeviations = 2.0;
    velocity.memoryInMs = 500ms;
    distance.requireTrackConfidence = false;
    distance.trailSize = 50;
    distance.minDistance = {{"human", 0.35f}};
    distance.minDistanceMotion = {{"human", 0.1f}};
    distance.minDistanceScale = {{"human", 0.1f}};
    distance.aspectRatioTolerance = 0.5f;
    distance.memoryInMs = 500ms;
  }
};

// The default box is 0.2 wide and 0.4 high, a ratio of 0.5. Tests that move only the centre keep
// that ratio, so the shape check does not interfere.
Box boxAt(float x, float y, float width = 0.2f, float height = 0.4f) {
  return {x - width / 2, y + height / 2, x + width / 2, y - height / 2};
}

// The first half finds the step at which a steadily moving track is confirmed; the second shows
// that a track trembling on the spot is confirmed by neither method.
TEST(MotionAnalyzer, TravelDistanceConfirmsOnceTheCentreSpreadsOverTheMinimum) {
  MotionSetup setup;
  TrackedVodSceneMotionAnalyzer analyzer(setup.velocity, setup.distance);
  TrackOverlapFilter filter(filterConfig({}));
  // No track counts as overlapping a motion object here, so only the plain distance applies.
  const TrackIdSet none(0ns);
  std::optional<int> firstConfirmed;
  for (int step = 0; step <= 10; ++step) {  // 0.05 per step, 0.5 in all
    analyzer.update(trackedScene((step + 1) * 100 * kMs, {detection(1, "human", boxAt(-0.25f + 0.05f * step, 0))}),
                    filter, none);
    if (!firstConfirmed && analyzer.isMotionConfirmedByTravelDistance(1)) firstConfirmed = step;
  }
  // An assertion, since the next line reads the value and must not run without one.
  ASSERT_TRUE(firstConfirmed.has_value());
  EXPECT_EQ(*firstConfirmed, 7) << "0.35 is spanned after seven steps of 0.05";

  TrackedVodSceneMotionAnalyzer still(setup.velocity, setup.distance);
  for (int step = 0; step < 40; ++step) {
    // The centre swings by 0.02 in x and in y, far below 0.35. Its velocities alternate between
    // about +0.2 and -0.2 per second, so their mean stays near zero inside a wide interval even
    // after the trail of 16 is full.
    const float jitter = step % 2 == 0 ? 0.01f : -0.01f;
    still.update(trackedScene((step + 1) * 100 * kMs, {detection(1, "human", boxAt(jitter, -jitter))}), filter, none);
    EXPECT_FALSE(still.isMotionConfirmedByTravelDistance(1));
    EXPECT_FALSE(still.isMotionConfirmedByVelocity(1)) << "step " << step;
  }
}

// Two boxes 0.4 apart exceed the distance of 0.35. The third lies 0.5 from the first, so had the
// trail been kept the answer would still be true; false shows that the older centres were dropped
// with the change of shape.
TEST(MotionAnalyzer, AShapeChangeRestartsTheTrail) {
  TrackTravelDistanceAnalyzer analyzer(10, 0.35f, 0.35f, 0.0f, 0.5f);
  analyzer.update(boxAt(-0.3f, 0, 0.2f, 0.4f));
  analyzer.update(boxAt(0.1f, 0, 0.2f, 0.4f));
  EXPECT_TRUE(analyzer.doesTrackHaveMotion(true, false));
  analyzer.update(boxAt(0.2f, 0, 0.4f, 0.2f));  // wide now: ratio 2 against 0.5
  EXPECT_FALSE(analyzer.doesTrackHaveMotion(true, false));
  EXPECT_FALSE(analyzer.doesTrackHaveMotion(false, true)) << "neither flag alone";
}

TEST(MotionAnalyzer, OverlapUsesItsOwnDistanceWhenConfidenceIsRequired) {
  MotionSetup setup;
  setup.distance.requireTrackConfidence = true;
  TrackedVodSceneMotionAnalyzer analyzer(setup.velocity, setup.distance);
  TrackOverlapFilter filter(filterConfig({}));
  // The set remembers for 10 s, so the key inserted at 0 lasts through the scenes up to 300 ms.
  TrackIdSet overlapping(10s);
  overlapping.insert(1, 0ns);
  for (int step = 0; step <= 2; ++step) {
    // Both tracks are marked unconfident and travel the same 0.12, less than the plain distance of
    // 0.35. They differ only in that track 1 is in the overlapping set. The 0.5 offset in y keeps
    // their boxes apart, so the filter sees no overlap.
    analyzer.update(trackedScene((step + 1) * 100 * kMs,
                                 {detection(1, "human", boxAt(0.06f * step, 0), 90.0f, false),
                                  detection(2, "human", boxAt(0.06f * step, 0.5f), 90.0f, false)}),
                    filter, overlapping);
  }
  EXPECT_TRUE(analyzer.isMotionConfirmedByTravelDistance(1)) << "0.12 beyond the overlap distance 0.1";
  EXPECT_FALSE(analyzer.isMotionConfirmedByTravelDistance(2)) << "not confident and not overlapping";
}

// The first box gives no sample and the second only one, so the mean stays 0 until the third. Box
// 17 brings the sixteenth sample, and only then may the velocity confirm motion, although the
// estimate has been right since box 3.
TEST(MotionAnalyzer, VelocityIsSignificantForASteadyTrackOnceTheTrailIsFull) {
  MotionSetup setup;
  TrackedVodSceneMotionAnalyzer analyzer(setup.velocity, setup.distance);
  TrackOverlapFilter filter(filterConfig({}));
  const TrackIdSet none(0ns);
  for (int box = 1; box <= 17; ++box) {  // 0.01 per 100 ms: 0.1 per second
    analyzer.update(trackedScene(box * 100 * kMs, {detection(1, "human", boxAt(0.01f * box, 0))}), filter, none);
    const auto velocity = analyzer.getTrackVelocity(1);
    if (box <= 2) {
      EXPECT_FLOAT_EQ(velocity.x, 0.0f) << "box " << box << ": no statistics yet";
    } else {
      EXPECT_NEAR(velocity.x, 0.1f, 1e-3f) << "box " << box;
    }
    EXPECT_EQ(analyzer.isMotionConfirmedByVelocity(1), box == 17) << "box " << box;
  }
}

TEST(MotionAnalyzer, ConfirmationsAreRememberedForTheirMemoryAndResetByFilteringOrBlocking) {
  MotionSetup setup;
  // A trail of 2 is full after three boxes, and 0.1 of travel is one step, so three scenes are
  // enough for both confirmations.
  setup.velocity.trailSize = {{"vehicle", 2}};
  setup.distance.minDistance = {{"vehicle", 0.1f}};
  setup.distance.minDistanceScale = {{"vehicle", 0.0f}};
  setup.distance.blockedClasses = {"truck"};
  TrackedVodSceneMotionAnalyzer analyzer(setup.velocity, setup.distance);
  TrackOverlapFilter filter(filterConfig({}));
  const TrackIdSet none(0ns);
  for (int box = 0; box < 3; ++box) {
    analyzer.update(trackedScene((box + 1) * 100 * kMs, {detection(1, "car", boxAt(0.1f * box, 0)),
                                                         detection(2, "truck", boxAt(0.1f * box, 0.5f))}),
                    filter, none);
  }
  EXPECT_TRUE(analyzer.isMotionConfirmedByTravelDistance(1));
  EXPECT_TRUE(analyzer.isMotionConfirmedByVelocity(1));
  EXPECT_FALSE(analyzer.isMotionConfirmedByTravelDistance(2)) << "blocked class";
  EXPECT_TRUE(analyzer.isMotionConfirmedByVelocity(2)) << "blocking leaves velocity alone";

  // Gone from the scenes: remembered up to the memory, aging meanwhile.
  analyzer.update(trackedScene(500 * kMs, {}), filter, none);
  // The track was last seen at 300 ms, so its age is 200 ms at 500 ms. At 800 ms it equals the
  // memory of 500 ms and still holds; a nanosecond later both confirmations are gone.
  EXPECT_EQ(analyzer.getMotionConfirmedByTravelDistanceAge(1), 200ms);
  analyzer.update(trackedScene(800 * kMs, {}), filter, none);
  EXPECT_EQ(analyzer.getMotionConfirmedByVelocityAge(1), 500ms);
  analyzer.update(trackedScene(800 * kMs + 1, {}), filter, none);
  EXPECT_FALSE(analyzer.isMotionConfirmedByVelocity(1));
  EXPECT_FALSE(analyzer.isMotionConfirmedByTravelDistance(1));

  // Filtered: both confirmations go at once.
  TrackedVodSceneMotionAnalyzer filtered(setup.velocity, setup.distance);
  // This filter does list cars, so a second car on the same spot is enough to get track 1
  // filtered.
  TrackOverlapFilter humans(filterConfig({"car"}));
  for (int box = 0; box < 4; ++box) {
    std::vector<TrackedObjectDetection> objects = {detection(1, "car", boxAt(0.1f * box, 0))};
    // Until the last scene track 1 is alone and can be confirmed: by distance from box 1, after
    // one step of 0.1, and by velocity at box 2, with two samples. Box 3 ends both, even though
    // the track keeps moving and the memory has not run out.
    if (box == 3) objects.push_back(detection(2, "car", boxAt(0.1f * box, 0)));  // covers track 1
    const TrackedVodScene scene = trackedScene((box + 1) * 100 * kMs, objects);
    // The filter gets the scene first, so the analyzer acts on this scene's verdict and not on the
    // one before.
    humans.update(scene);
    filtered.update(scene, humans, none);
    EXPECT_EQ(filtered.isMotionConfirmedByVelocity(1), box == 2) << "box " << box;
    EXPECT_EQ(filtered.isMotionConfirmedByTravelDistance(1), box >= 1 && box < 3) << "box " << box;
  }
}

// "kite" is in none of the tables. The track goes from -0.9 to 0.78, a travel of 1.68, which is
// plenty for the velocity but not for the default distance.
TEST(MotionAnalyzer, AClassOutsideTheTableUsesTheDefaultsAndAnOldTimestampIsLogged) {
  MotionSetup setup;
  TrackedVodSceneMotionAnalyzer analyzer(setup.velocity, setup.distance);
  TrackOverlapFilter filter(filterConfig({}));
  const TrackIdSet none(0ns);
  // Set up before any update, so that the count of one covers the regular scenes as well as the
  // late one.
  ovk::log::CaptureForTest log;
  for (int box = 0; box < 25; ++box) {
    analyzer.update(trackedScene((box + 1) * 100 * kMs, {detection(1, "kite", boxAt(-0.9f + 0.07f * box, 0))}),
                    filter, none);
    // The default trail of 20 velocities is full at the 21st box; the
    // default distance of 2.83 is never reached inside the image.
    EXPECT_EQ(analyzer.isMotionConfirmedByVelocity(1), box >= 20) << "box " << box;
    EXPECT_FALSE(analyzer.isMotionConfirmedByTravelDistance(1));
  }
  // 100 ms lies before the last scene at 2500 ms. The estimator refuses the box and logs it once.
  analyzer.update(trackedScene(100 * kMs, {detection(1, "kite", boxAt(0, 0))}), filter, none);
  EXPECT_EQ(log.count(LOG_WARNING, "Track velocity estimator updated with historical timestamp\n"), 1);
}

// ---- track/motion-tracker overlap

FusionConfig::TrackKinetOverlapAnalyzerConfig overlapConfig() {
  FusionConfig::TrackKinetOverlapAnalyzerConfig config;
  config.requireTrackConfidence = false;
  config.iou = {{"human", 0.7f}, {"vehicle", 0.7f}};
  config.minNbrOverlaps = 0;
  config.overlapMemoryInMs = 1000;
  config.syncPolicy = "latest";
  config.longLivedTrackThreshold = 40;
  config.longLivedTrackHistory = 40;
  config.memoryInMs = 2000ms;
  config.minUniqueTrackBoxes = 0;
  config.minUniqueTrackBoxIou = 0.5f;
  return config;
}

// The shared area is divided by the area of the track and the predictions together. Inside a 2 x 2
// box that is 1 / 4. Two predictions on the same half share 0.5 with the track and count as 0.5;
// adding them up one by one would give 1.
TEST(KinetOverlap, OverlapIsTheIouOfTheTrackAndTheUnionOfPredictions) {
  struct Case {
    const char* name;
    std::vector<Box> predicted;
    float overlap;
  };
  const std::vector<Case> cases = {
      {"inside one box four times its area", {{-0.5f, 1.5f, 1.5f, -0.5f}}, 0.25f},
      {"two halves exactly covering it", {{0, 1, 0.5f, 0}, {0.5f, 1, 1, 0}}, 1.0f},
      {"two boxes on the same half count once", {{0, 1, 0.5f, 0}, {0, 1, 0.5f, 0}}, 0.5f},
      {"touching only", {{1, 1, 2, 0}}, 0.0f},
      {"none", {}, 0.0f},
  };
  TrackKinetOverlapAnalyzer analyzer(overlapConfig());
  for (const Case& c : cases) {
    std::vector<TrackKinetOverlapAnalyzer::KinetPrediction> predictions;
    // The velocities are zero and the boxes are passed in as already predicted, so this test
    // covers the area alone.
    for (const Box& box : c.predicted) predictions.push_back({box, 0.0f, 0.0f});
    EXPECT_FLOAT_EQ(analyzer.calculateKinetOverlap(detection(1, "car", {0, 1, 1, 0}), predictions), c.overlap)
        << c.name;
  }
}

// Object times are in microseconds and the scene's in nanoseconds. 900 ms to 1000 ms at 1 per
// second is a shift of 0.1, which takes the x range 0 to 0.2 to 0.1 to 0.3 and leaves y alone.
TEST(KinetOverlap, PredictsTheOutlineAlongItsVelocityAndSkipsObjectsWithoutOne) {
  ovk::Video::Object object;
  object.timestamp = 900'000;  // 100 ms before the detector scene
  object.velocityX = 1.0f;
  object.boundingBox = std::make_unique<ovk::Geometry::Polygon>(0.0f, 0.2f, 0.0f, 0.4f);
  const auto predicted = TrackKinetOverlapAnalyzer::predictKinetBox(object, 1000 * kMs);
  ASSERT_TRUE(predicted.has_value());
  EXPECT_NEAR(predicted->left, 0.1f, 1e-6f);
  EXPECT_NEAR(predicted->right, 0.3f, 1e-6f);
  EXPECT_FLOAT_EQ(predicted->top, 0.4f);
  // Without an outline there is nothing to move, so the result is empty rather than a box of zero
  // size.
  object.boundingBox.reset();
  EXPECT_FALSE(TrackKinetOverlapAnalyzer::predictKinetBox(object, 1000 * kMs).has_value());

  // A scene holding such an object still analyses the others.
  TrackKinetOverlapAnalyzer analyzer(overlapConfig());
  auto message = kinetScene(1'000'000, {{1, {0, 1, 1, 0}}});
  // The objects are added to a copy, which then goes into a message of its own.
  auto bare = message->getScene().clone();
  // Put at the front, so the analysis must get past the object without an outline to reach the one
  // that covers the track.
  bare->objects.insert(bare->objects.begin(), std::make_unique<ovk::Video::Object>());
  analyzer.updateWithKinet(std::make_shared<VideoSceneMessage>(std::move(bare)));
  analyzer.updateWithTrackedVodScene(
      std::make_shared<const TrackedVodScene>(trackedScene(1000 * kMs, {detection(1, "human", {0, 1, 1, 0})})));
  EXPECT_TRUE(analyzer.doesKinetOverlapWithTrack(1));
}

// Frames of one track against one motion object covering `overlaps[i]` of it.
std::vector<bool> confirmations(TrackKinetOverlapAnalyzer& analyzer, const std::string& className,
                                const std::vector<float>& overlaps, const std::vector<bool>& confident = {},
                                const std::vector<Box>& trackBoxes = {}) {
  // Returns the verdict after each frame, so a test can check when a confirmation comes and goes.
  // An empty confident list means confident throughout, and an empty box list means one unit box
  // that stays put; otherwise both need an entry for each frame.
  std::vector<bool> confirmed;
  for (std::size_t frame = 0; frame < overlaps.size(); ++frame) {
    // Frames are 100 ms apart and start at 100 ms in each call, so a second call on the same
    // analyzer goes back in time.
    const std::int64_t ms = static_cast<std::int64_t>(frame + 1) * 100;
    const Box track = trackBoxes.empty() ? Box{0, 1, 1, 0} : trackBoxes[frame];
    // The motion box is the left part of the track at full height. It lies inside the track, so
    // their overlap is exactly the given share: 0.9 gives 0.9 / 1.
    const Box moving{track.left, track.top, track.left + overlaps[frame] * (track.right - track.left), track.bottom};
    std::vector<KinetObject> objects;
    // Zero overlap means no motion object at all, not a box without width.
    if (overlaps[frame] > 0) objects.push_back({1, moving});
    // Motion first: the tracked scene completes the pair with the newest motion scene, which must
    // be this frame's.
    analyzer.updateWithKinet(kinetScene(ms * 1000, objects));
    const bool trackConfident = confident.empty() || confident[frame];
    analyzer.updateWithTrackedVodScene(std::make_shared<const TrackedVodScene>(
        trackedScene(ms * kMs, {detection(7, className, track, 90.0f, trackConfident)})));
    confirmed.push_back(analyzer.doesKinetOverlapWithTrack(7));
  }
  return confirmed;
}

// With three overlaps needed, the weak third frame adds nothing, so the count reaches three only
// at the fourth frame. All of them lie within the 1000 ms overlap memory. The second half then
// needs no count but a confident track.
TEST(KinetOverlap, ConfirmsAfterEnoughRecentOverlapsWithConfidenceWhenRequired) {
  auto config = overlapConfig();
  config.minNbrOverlaps = 3;
  TrackKinetOverlapAnalyzer analyzer(config);
  EXPECT_EQ(confirmations(analyzer, "human", {0.9f, 0.9f, 0.1f, 0.9f}), (std::vector<bool>{false, false, false, true}));

  config.minNbrOverlaps = 0;
  config.requireTrackConfidence = true;
  TrackKinetOverlapAnalyzer gated(config);
  EXPECT_EQ(confirmations(gated, "human", {0.9f, 0.9f, 0.9f}, {true, false, true}),
            (std::vector<bool>{true, false, true}))
      << "an unconfident frame loses the confirmation at once";
  // 0.1 is far below 0.7, so this frame could not confirm by itself; true shows that the
  // confirmation remembered from the call before still holds.
  EXPECT_EQ(confirmations(gated, "human", {0.1f}), (std::vector<bool>{true})) << "a weak confident frame keeps it";
}

TEST(KinetOverlap, LongLivedNonHumanTracksAreJudgedOnTheirAverageToo) {
  // Forty frames bring the track to the long-lived threshold: 39 x 0.3 + 0.9 = 12.6, and 12.6 / 40
  // = 0.315, below 0.7. The last frame alone would pass at 0.9, and for a human it does, since the
  // average is not applied there.
  std::vector<float> overlaps(39, 0.3f);
  overlaps.push_back(0.9f);
  TrackKinetOverlapAnalyzer vehicles(overlapConfig());
  EXPECT_FALSE(confirmations(vehicles, "car", overlaps).back()) << "judged on 0.315";
  TrackKinetOverlapAnalyzer humans(overlapConfig());
  EXPECT_TRUE(confirmations(humans, "human", overlaps).back()) << "judged on 0.9";
}

TEST(KinetOverlap, NonHumansNeedDistinctBoxesOfTheirOwn) {
  auto config = overlapConfig();
  config.minUniqueTrackBoxes = 2;
  TrackKinetOverlapAnalyzer still(config);
  // The track's box never changes, so it counts as one distinct box however often it overlaps, and
  // two are needed.
  EXPECT_EQ(confirmations(still, "car", {0.9f, 0.9f, 0.9f}), (std::vector<bool>{false, false, false}));
  TrackKinetOverlapAnalyzer human(config);
  // Humans are exempt from the distinct box rule, so the first frame confirms.
  EXPECT_EQ(confirmations(human, "human", {0.9f}), (std::vector<bool>{true}));
  TrackKinetOverlapAnalyzer moving(config);
  // Shifted by 0.8, the second box shares 0.2 with the first out of a joint 1.8, about 0.11. That
  // is below the limit of 0.5, so it counts as a second distinct box.
  EXPECT_EQ(confirmations(moving, "car", {0.9f, 0.9f}, {}, {{0, 1, 1, 0}, {0.8f, 1, 1.8f, 0}}),
            (std::vector<bool>{false, true}));
  TrackKinetOverlapAnalyzer outside(config);
  EXPECT_EQ(confirmations(outside, "kite", {0.9f}), (std::vector<bool>{false})) << "no threshold: 1.0";
}

// ---- frame logger

TEST(FusionFrameLogger, LabelsAndEntryNamesTellTheVerdict) {
  struct Case {
    const char* name;
    int id;
    FusedObjectState state;
    std::string entryName;
    std::string label;
    ovk::Color color;
  };
  // Builds a state from the parts that differ between the cases. The overlap count and coverage
  // are fixed, so each label ends in the same "2, 0.75" apart from the one with a calibration
  // value, which gets a further line.
  const auto state = [](bool track, bool classification, std::optional<std::chrono::nanoseconds> kinet,
                        std::optional<std::chrono::nanoseconds> velocity,
                        std::optional<std::chrono::nanoseconds> distance, std::optional<int> calibration = {}) {
    FusedObjectState s;
    // 5000 ms in nanoseconds; the entry must carry it in microseconds, as 5'000'000.
    s.timestamp = 5000 * kMs;
    s.trackIsConfident = track;
    s.classificationIsConfident = classification;
    s.overlapCount = 2;
    s.intersectionOverArea = 0.75f;
    s.kinetOverlapAge = kinet;
    s.velocityMotionAge = velocity;
    s.distanceMotionAge = distance;
    s.calibrationValue = calibration;
    return s;
  };
  const std::vector<Case> cases = {
      {"all ages now", 42, state(true, true, 0ns, 0ns, 0ns), "00042.confident_with_motion.car",
       "car:42\nmotion: MVD\n 2, 0.75", ovk::Color(0, 255, 0, 255)},
      {"velocity remembered", 7, state(true, true, {}, 200ms, {}), "00007.confident_with_motion.car",
       "car:7\nmotion: v\n 2, 0.75", ovk::Color(0, 255, 0, 255)},
      {"no motion", 123456, state(true, true, {}, {}, {}, 170), "123456.confident.car",
       "car:123456\nno motion\n 2, 0.75\n rwh: 170", ovk::Color(255, 255, 0, 255)},
      {"track not confident", 3, state(false, true, 1ms, {}, 0ns), "00003.not_confident.car",
       "car:3\nmotion: mD\nnot confident\n 2, 0.75", ovk::Color(0, 0, 0, 255)},
      {"score too low", 4, state(true, false, {}, {}, {}), "00004.not_confident.car",
       "car:4\nno motion\ntoo low score\n 2, 0.75", ovk::Color(51, 51, 0, 255)},
  };
  for (const Case& c : cases) {
    // A new logger for each case, so that the case's entry is the only one.
    FusionFrameLogger logger(3);
    logger.addBox(c.id, "car", {0, 1, 1, 0}, c.state);
    // An assertion, because the next line takes the first entry.
    ASSERT_EQ(logger.getEntries().size(), 1u);
    const auto& entry = logger.getEntries()[0];
    EXPECT_EQ(entry.name, c.entryName) << c.name;
    EXPECT_EQ(entry.label, c.label) << c.name;
    EXPECT_TRUE(entry.color == c.color) << c.name;
    EXPECT_EQ(entry.time, 5'000'000) << c.name;
  }
}

// Expects the complete record in order: begin, colour, velocity, the four edges of the box, the
// label and the post. The 3 given to the logger appears in the begin line, with the time in
// microseconds.
TEST(FusionFrameLogger, PostsOneFusionSceneWithEdgesAndLabels) {
  RecordingVisualLog log({"fusion"});
  FusionFrameLogger logger(3);
  FusedObjectState state;
  state.timestamp = 2000 * kMs;
  state.trackIsConfident = true;
  state.classificationIsConfident = true;
  // No motion age is set, so the label says "no motion" and the colour is the yellow of a
  // confident track without motion. The velocity is written all the same, as it does not depend on
  // a confirmation.
  state.velocity = {0.5f, 0.0f};
  logger.addBox(1, "human", {0, 1, 1, 0}, state);
  logger.postTo(log);
  EXPECT_EQ(log.take(), (std::vector<std::string>{"begin 3 fusion 2000000", "color rgb(255,255,0)", "velocity 0.5 0",
                                                  "line 0 1 1 1", "line 0 1 0 0", "line 0 0 1 0", "line 1 0 1 1",
                                                  "text human:1\nno motion\n 0, 0.00 0 0 1", "post"}));
}

}  // namespace
}  // namespace scw
