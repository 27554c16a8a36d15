// The per-source fusion, the router and the fusion adapter: fused ids kept
// across scenes, ended and pruned ids reported, the output mode following
// the scenarios, the scene time rule, fusions following the configured
// devices, and fused scenes posted one per message on a real bus.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/bus/Channel.h"
#include "app/bus/testing/BusCollector.h"
#include "config/ConfigurationMessages.h"
#include "fusion/FusionMessageRouter.h"
#include "fusion/FusionReceivers.h"
#include "fusion/VodKinetFusion.h"
#include "fusion/fusion_input_testing.h"
#include "fusion/fusion_scene_testing.h"
#include "fusion/fusion_testing.h"
#include "ovk/sys/Log.h"

namespace scw {
namespace {

using namespace fusion_testing;
using ovk::Geometry::Box;

constexpr std::int64_t kMs = 1'000'000;  // nanoseconds
const Config::VertexList kArea = {-1, -1, -1, 1, 1, 1, 1, -1};

FusionConfig fusionConfig() {
  FusionConfig config;
  config.trackKinetOverlapAnalyzer.syncPolicy = "latest";
  config.trackKinetOverlapAnalyzer.iou = {{"human", 0.5f}};
  config.trackKinetOverlapAnalyzer.memoryInMs = std::chrono::milliseconds(1000);
  config.classificationAnalyzer.classScorePrecisionThresholds = {{"human", 0.9f}};
  return config;
}

const PrecisionRecallCurveMap kCurves({}, {{"human", 50.0f}});

Config::MotionScenario classified(int id, int device) {
  auto scenario = motion(id, {device}, kArea);
  scenario.objectClassifications = Config::Classifications({"human"});
  return scenario;
}

std::shared_ptr<NewConfigurationMessage> scenarios(std::vector<Config::MotionScenario> motions, int device = 1) {
  return std::make_shared<NewConfigurationMessage>(configuration({camera(device)}, Triggers(std::move(motions))));
}

std::shared_ptr<TrackedSceneMessage> tracked(std::int64_t ms, const std::vector<int>& tracks, std::set<int> ended = {},
                                             int source = 1) {
  std::vector<TrackedObjectDetection> objects;
  for (std::size_t i = 0; i < tracks.size(); ++i)
    objects.push_back(detection(tracks[i], "human", {0.1f * static_cast<float>(i), 0.5f, 0.1f * static_cast<float>(i) + 0.1f, 0.0f}));
  return std::make_shared<TrackedSceneMessage>(source, trackedScene(ms * kMs, objects, std::move(ended), source));
}

std::vector<int> ids(const FusedScene& scene) {
  std::vector<int> found;
  for (const FusedObject& object : scene.objects) found.push_back(object.id);
  return found;
}

// A fusion of source 1 whose fused scenes land in `out`.
struct FusionUnderTest {
  std::vector<FusedScene> out;
  VodKinetFusion fusion{fusionConfig(), kCurves, 1, [this](FusedScene scene) { out.push_back(std::move(scene)); }};

  std::vector<FusedScene> take() { return std::move(out); }
};

TEST(VodKinetFusion, KeepsFusedIdsAndReportsEndedTracksOnce) {
  FusionUnderTest f;
  f.fusion.update(tracked(100, {10, 11, 12}));
  f.fusion.update(tracked(200, {10, 11}, {12}));
  f.fusion.update(tracked(300, {10, 12}, {99}));  // 12 again, 99 never seen
  const auto scenes = f.take();
  ASSERT_EQ(scenes.size(), 3u);
  EXPECT_EQ(ids(scenes[0]), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(scenes[0].deletedObjectIds.empty());
  EXPECT_EQ(ids(scenes[1]), (std::vector<int>{1, 2}));
  EXPECT_EQ(scenes[1].deletedObjectIds, (std::vector<int>{3}));
  EXPECT_EQ(ids(scenes[2]), (std::vector<int>{1, 4})) << "an ended track that returns gets a new id";
  EXPECT_EQ(scenes[2].deletedObjectIds, (std::vector<int>{5})) << "an unseen ended id consumes one";
  for (const FusedScene& scene : scenes) {
    EXPECT_EQ(scene.deviceNbr, 1);
    EXPECT_EQ(scene.fusionProfile, "video");
  }
}

TEST(VodKinetFusion, PrunesTheLeastRecentlySeenWhenTheMapExceedsAThousand) {
  FusionUnderTest f;
  std::vector<int> first(1000);
  for (int i = 0; i < 1000; ++i) first[static_cast<std::size_t>(i)] = i;
  f.fusion.update(tracked(100, first));
  std::vector<int> second;
  for (int i = 0; i < 100; ++i) second.push_back(i);
  second.push_back(1000);  // the 1001st entry
  f.fusion.update(tracked(200, second));
  auto scenes = f.take();
  ASSERT_EQ(scenes.size(), 2u);
  EXPECT_TRUE(scenes[0].deletedObjectIds.empty()) << "1000 entries are kept";
  std::vector<int> pruned;
  for (int fusedId = 101; fusedId <= 500; ++fusedId) pruned.push_back(fusedId);  // tracks 100 to 499
  EXPECT_EQ(scenes[1].deletedObjectIds, pruned);

  // 601 entries remained: every other track comes back under a new id.
  std::vector<int> all(1001);
  for (int i = 0; i <= 1000; ++i) all[static_cast<std::size_t>(i)] = i;
  f.fusion.update(tracked(300, all));
  scenes = f.take();
  ASSERT_EQ(scenes.size(), 1u);
  int kept = 0;
  for (const int id : ids(scenes[0])) kept += id <= 1001 ? 1 : 0;
  EXPECT_EQ(kept, 601);
}

TEST(VodKinetFusion, OutputModeFollowsTheScenariosOfTheSource) {
  FusionUnderTest both;
  both.fusion.update(scenarios({classified(1, 1), motion(2, {1}, kArea)}));
  both.fusion.update(kinetScene(100'000, {{7, {-0.5f, 0.5f, 0.0f, 0.0f}}}));
  EXPECT_TRUE(both.take().empty()) << "with classified output the tracked scenes drive";
  both.fusion.update(tracked(100, {10}));
  auto scenes = both.take();
  ASSERT_EQ(scenes.size(), 1u);
  ASSERT_EQ(scenes[0].objects.size(), 2u);
  EXPECT_EQ(scenes[0].objects[0].classScores, (std::map<std::string, float>{{"unknown", 100.0f}}));
  EXPECT_TRUE(scenes[0].objects[0].confirmedMotion);
  EXPECT_FALSE(scenes[0].objects[0].tags.has_value());
  EXPECT_EQ(scenes[0].objects[1].classScores, (std::map<std::string, float>{{"human", 90.0f}}));

  FusionUnderTest anyMotion;
  anyMotion.fusion.update(scenarios({motion(2, {1}, kArea)}));
  anyMotion.fusion.update(tracked(100, {10}));
  EXPECT_TRUE(anyMotion.take().empty());
  anyMotion.fusion.update(kinetScene(150'000, {{7, {-0.5f, 0.5f, 0.0f, 0.0f}}}));
  scenes = anyMotion.take();
  ASSERT_EQ(scenes.size(), 1u);
  EXPECT_EQ(ids(scenes[0]), (std::vector<int>{1}));

  FusionUnderTest none;
  none.fusion.update(scenarios({motion(2, {2}, kArea)}));  // on another device
  none.fusion.update(tracked(100, {10}));
  none.fusion.update(kinetScene(150'000, {{7, {-0.5f, 0.5f, 0.0f, 0.0f}}}));
  EXPECT_TRUE(none.take().empty());
}

TEST(VodKinetFusion, AModeChangeReportsThePresentObjectsAndRestartsTheIds) {
  FusionUnderTest f;
  f.fusion.update(scenarios({classified(1, 1)}));
  f.fusion.update(scenarios({classified(1, 1)}));  // no change: nothing reported
  f.fusion.update(tracked(100, {10, 11}));
  f.fusion.update(scenarios({classified(1, 1), motion(2, {1}, kArea)}));
  f.fusion.update(kinetScene(150'000, {{7, {-0.5f, 0.5f, 0.0f, 0.0f}}}));
  f.fusion.update(tracked(200, {10, 11}));
  const auto scenes = f.take();
  ASSERT_EQ(scenes.size(), 2u);
  EXPECT_EQ(ids(scenes[0]), (std::vector<int>{1, 2}));
  EXPECT_EQ(scenes[1].deletedObjectIds, (std::vector<int>{1, 2}));
  EXPECT_EQ(ids(scenes[1]), (std::vector<int>{3, 4, 5})) << "motion object first, then the tracks anew";
}

TEST(VodKinetFusion, SceneTimeIsTheMidpointOfTheObjectsAndNeverGoesBack) {
  FusionUnderTest f;
  f.fusion.update(scenarios({motion(2, {1}, kArea)}));
  f.fusion.update(kinetScene(500, {}));
  f.fusion.update(kinetScene(1'000'100, {{1, {0.0f, 0.5f, 0.5f, 0.0f}, 1.0f, 0.0f, 1'000'000},
                                         {2, {0.0f, 0.5f, 0.5f, 0.0f}, 0.0f, 2.0f, 1'000'100}}));
  f.fusion.update(kinetScene(400, {}, {1, 2}));
  const auto scenes = f.take();
  ASSERT_EQ(scenes.size(), 3u);
  EXPECT_EQ(scenes[0].timestamp, 500);
  EXPECT_EQ(scenes[1].timestamp, 1'000'050);
  const auto& moved = scenes[1].objects;
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_FLOAT_EQ(moved[0].polygon.getMinX(), 0.00005f) << "moved on by 50 us at 1 per second";
  EXPECT_FLOAT_EQ(moved[1].polygon.getMinY(), -0.0001f) << "moved back by 50 us at 2 per second";
  EXPECT_EQ(moved[0].timestamp, 1'000'050);
  EXPECT_EQ(scenes[2].timestamp, 1'000'050) << "an earlier empty scene keeps the last time";
  EXPECT_EQ(scenes[2].deletedObjectIds, (std::vector<int>{1, 2}));
}

TEST(VodKinetFusion, FillsTheClassifiedObjectsFromTheAnalyzers) {
  FusionUnderTest f;
  f.fusion.update(std::make_shared<CalibrationSceneMessage>(1, std::map<int, int>{{10, 175}}));
  f.fusion.update(std::make_shared<TrackedSceneMessage>(
      1, trackedScene(100 * kMs, {detection(10, "human", {0, 0.5f, 0.2f, 0}, 90.0f, true),
                                  detection(11, "human", {0.5f, 0.5f, 0.7f, 0}, 40.0f, true),
                                  detection(12, "human", {0.8f, 0.5f, 0.9f, 0}, 90.0f, false)})));
  const auto scenes = f.take();
  ASSERT_EQ(scenes.size(), 1u);
  const auto& objects = scenes[0].objects;
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_TRUE(objects[0].confident);
  EXPECT_EQ(*objects[0].tags, (std::set<std::string>{"trackIsConfident"}));
  EXPECT_EQ(objects[0].realWorldHeight, std::optional<float>(175.0f));
  EXPECT_EQ(objects[0].polygon, ovk::Geometry::Polygon(0.0f, 0.2f, 0.0f, 0.5f));
  EXPECT_FALSE(objects[1].confident) << "below the class threshold";
  EXPECT_FALSE(objects[1].realWorldHeight.has_value());
  EXPECT_FALSE(objects[2].confident);
  ASSERT_TRUE(objects[2].tags.has_value());
  EXPECT_TRUE(objects[2].tags->empty());
  EXPECT_EQ(scenes[0].timestamp, 100'000);
  for (const FusedObject& object : objects) EXPECT_FALSE(object.confirmedMotion);
}

TEST(VodKinetFusion, MotionTrackerOverlapConfirmsMotionAndTheFrameIsLogged) {
  auto log = std::make_shared<RecordingVisualLog>(std::set<std::string>{"fusion"});
  std::vector<FusedScene> out;
  VodKinetFusion fusion(fusionConfig(), kCurves, 1, [&](FusedScene scene) { out.push_back(std::move(scene)); }, log);
  fusion.update(kinetScene(100'000, {{7, {0, 0.5f, 0.1f, 0}}}));
  fusion.update(tracked(100, {10}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].objects[0].confirmedMotion);
  const auto drawn = log->take();
  ASSERT_FALSE(drawn.empty());
  EXPECT_EQ(drawn.front(), "begin 1 fusion 100000");
  EXPECT_EQ(drawn.back(), "post");
  EXPECT_NE(std::find(drawn.begin(), drawn.end(), "text human:1\nmotion: M\n 0, 0.00 0 0 0.5"), drawn.end());
}

TEST(FusionMessageRouter, KeepsOneFusionPerConfiguredVideoDevice) {
  std::vector<FusedScene> out;
  FusionMessageRouter router(fusionConfig(), kCurves, [&](FusedScene scene) { out.push_back(std::move(scene)); });
  const auto devices = [](std::vector<Config::Device> list) {
    std::vector<Config::MotionScenario> motions;
    for (const auto& device : list) motions.push_back(classified(device.getId(), device.getId()));
    return std::make_shared<NewConfigurationMessage>(configuration(list, Triggers(motions)));
  };
  router.route(devices({camera(1), camera(2)}));
  router.route(tracked(100, {10}, {}, 2));
  const VodKinetFusion* second = router.getFusion(2);
  ASSERT_NE(second, nullptr);
  router.route(devices({camera(2), camera(3)}));
  EXPECT_EQ(router.getFusion(1), nullptr);
  EXPECT_EQ(router.getFusion(2), second) << "kept with its state";
  router.route(devices({camera(2), camera(3)}));
  EXPECT_EQ(router.getFusion(2), second) << "the same configuration changes nothing";
  router.route(tracked(200, {10, 11}, {}, 2));
  router.route(tracked(200, {20}, {}, 3));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(ids(out[1]), (std::vector<int>{1, 2})) << "device 2 goes on with its ids";
  EXPECT_EQ(ids(out[2]), (std::vector<int>{1})) << "device 3 starts anew";
  EXPECT_EQ(out[2].deviceNbr, 3);

  router.route(std::make_shared<NewConfigurationMessage>(configuration({radar(2)})));
  EXPECT_EQ(router.getFusion(2), nullptr);
  EXPECT_EQ(router.getFusion(3), nullptr);
}

TEST(FusionMessageRouter, WarnsOnlyForAVideoSceneWithoutFusion) {
  std::vector<FusedScene> out;
  FusionMessageRouter router(fusionConfig(), kCurves, [&](FusedScene scene) { out.push_back(std::move(scene)); });
  ovk::log::CaptureForTest log;
  router.route(kinetScene(100, {}, {}, 4));
  router.route(tracked(100, {10}, {}, 4));
  router.route(std::make_shared<CalibrationSceneMessage>(4, std::map<int, int>{}));
  router.route(nullptr);
  router.route(std::make_shared<VOD_SceneMessage>(4, 10.0f, VOD_DetectionContainer(0, {})));
  router.route(std::make_shared<NewConfigurationMessage>(configuration({radar(4)}, Triggers({classified(1, 4)}))));
  router.route(kinetScene(100, {}, {}, 4));
  EXPECT_EQ(log.count(LOG_WARNING, "Unable to pass Video::Scene to fusion. No fusion set up with source id 4\n"), 2);
  EXPECT_EQ(log.lines().size(), 2u);
  EXPECT_TRUE(out.empty());
}

class FusionAdapterOnBus : public ::testing::Test {
 protected:
  void SetUp() override {
    Channel::start(-1, false);
    Channel::registerReceiver(adapter);
    Channel::registerReceiver(collector);
  }
  void TearDown() override { Channel::stop(); }

  std::shared_ptr<FusionChannelAdapter> adapter = std::make_shared<FusionChannelAdapter>(fusionConfig(), kCurves);
  std::shared_ptr<testing::BusCollector> collector = std::make_shared<testing::BusCollector>();
};

TEST_F(FusionAdapterOnBus, PostsEachFusedSceneAsItsOwnMessage) {
  Channel::sendMessage(std::make_shared<NewConfigurationMessage>(
      configuration({camera(1), camera(2)}, Triggers({classified(1, 1), motion(2, {2}, kArea)}))));
  Channel::sendMessage(tracked(100, {10, 11}));
  Channel::sendMessage(kinetScene(120'000, {{5, {0, 0.5f, 0.1f, 0}}}, {}, 2));
  Channel::sendMessage(tracked(200, {11}, {10}));
  Channel::sendMessage(kinetScene(90'000, {}, {5}, 2));
  ASSERT_TRUE(collector->settle());
  const auto messages = collector->take<FusedSceneMessage>();
  ASSERT_EQ(messages.size(), 4u);
  std::vector<std::pair<int, long long>> scenes;
  for (const auto& message : messages) {
    ASSERT_EQ(message->getScenes().size(), 1u);
    scenes.emplace_back(message->getScenes()[0].deviceNbr, message->getScenes()[0].timestamp);
  }
  EXPECT_EQ(scenes, (std::vector<std::pair<int, long long>>{{1, 100'000}, {2, 120'000}, {1, 200'000}, {2, 120'000}}));
  EXPECT_EQ(ids(messages[2]->getScenes()[0]), (std::vector<int>{2}));
  EXPECT_EQ(messages[2]->getScenes()[0].deletedObjectIds, (std::vector<int>{1}));
  EXPECT_EQ(messages[3]->getScenes()[0].deletedObjectIds, (std::vector<int>{1}));
}

}  // namespace
}  // namespace scw
