// The radar channel adapters on a running bus with the radar-scene and radar
// transform stand-ins: subscriptions as configurations change, the camera
// parameters, the fusion pipeline switch, and radar and video scenes fused
// into the "radarVideo" scene.
#include <gtest/gtest.h>

#include <memory>

#include "app/bus/Channel.h"
#include "app/bus/testing/BusCollector.h"
#include "app/messages/CoreMessages.h"
#include "config/ConfigurationMessages.h"
#include "fusion/fusion_scene_testing.h"
#include "fusion/fusion_testing.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "platform/echofeed/echofeed_control.h"
#include "platform/wavemap/wavemap_control.h"
#include "radar/RadarReceivers.h"
#include "radar/handler/testing/RadarScenes.h"
#include "radar/handler/testing/RadarServices.h"

namespace scw {
namespace {

using namespace fusion_testing;
using Tags = std::set<std::string>;

radar_scenes::Services* services =
    static_cast<radar_scenes::Services*>(::testing::AddGlobalTestEnvironment(new radar_scenes::Services));

const Config::VertexList kArea = {-1, -1, -1, 1, 1, 1, 1, -1};
const PrecisionRecallCurveMap kCurves({}, {{"human", 50.0f}});

FusionConfig fusionConfig() {
  FusionConfig config;
  config.trackKinetOverlapAnalyzer.syncPolicy = "latest";
  config.trackKinetOverlapAnalyzer.iou = {{"human", 0.5f}};
  config.trackKinetOverlapAnalyzer.memoryInMs = std::chrono::milliseconds(1000);
  config.classificationAnalyzer.classScorePrecisionThresholds = {{"human", 0.9f}};
  return config;
}

// Camera 1 and the given devices, one motion scenario per device list.
std::shared_ptr<NewConfigurationMessage> configured(std::vector<Config::Device> devices,
                                                    const std::vector<std::vector<int>>& scenarios = {}) {
  devices.insert(devices.begin(), camera(1));
  std::vector<Config::MotionScenario> motions;
  for (size_t i = 0; i < scenarios.size(); ++i) {
    motions.push_back(motion(static_cast<int>(i) + 1, scenarios[i], kArea));
    motions.back().objectClassifications = Config::Classifications({"human"});
  }
  return std::make_shared<NewConfigurationMessage>(configuration(devices, Triggers(std::move(motions))));
}

// A radar scene of one person whose box is the given polygon, time in ms.
RadarScene::Scene radarProto(long long ms, const ovk::Geometry::Polygon& box, float range) {
  RadarScene::Scene scene;
  scene.set_time(static_cast<uint64_t>(ms) * 1000000u);
  RadarScene::Object* o = scene.add_objects();
  o->set_object_id(9);
  o->set_confidence(0.8f);
  o->mutable_bounding_box()->set_left(box.getMinX());
  o->mutable_bounding_box()->set_right(box.getMaxX());
  o->mutable_bounding_box()->set_bottom(box.getMinY());
  o->mutable_bounding_box()->set_top(box.getMaxY());
  o->mutable_velocity()->set_vx(0);
  o->mutable_position()->set_x(range);
  o->mutable_labels()->add_labels()->set_class_id(1);
  const float diagonal[] = {0.0025f, 0.01f, 0.0025f, 0.01f, 1.0f, 1.0f};
  for (int k = 0; k < 36; ++k) o->mutable_covariance()->add_values(k % 7 == 0 ? diagonal[k / 7] : 0.0f);
  return scene;
}

class RadarAdaptersOnBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // The transform reports the device's camera once it is connected.
    root.writeFile("/sim/radar.json", R"({"classes": ["unknown", "human", "vehicle"], "camera": )" +
                                          radar_scenes::cameraText() + "}");
    echofeed::resetForTest();
    wavemap::resetForTest();
    services->setRadar(true, "area");
    radarAdapter = std::make_shared<RadarChannelAdapter>();
    fusion =
        std::make_shared<RadarVideoFusionChannelAdapter>(fusionConfig(), kCurves, radar_scenes::config());
    transform = std::make_shared<RadarTransformChannelAdapter>();
    Channel::start(-1, false);
    for (const std::shared_ptr<MessageReceiver>& r :
         std::vector<std::shared_ptr<MessageReceiver>>{radarAdapter, fusion, transform, collector}) {
      Channel::registerReceiver(r);
    }
    ASSERT_FALSE(collector->takeThrough(RadarCameraParametersChangedMessage::type).empty());
    ASSERT_TRUE(collector->settle());
  }
  void TearDown() override {
    Channel::stop();
    radarAdapter.reset();
    transform.reset();
    EXPECT_EQ(echofeed::subscribersForTest(), 0);
    EXPECT_EQ(wavemap::contextsForTest(), 0);
  }

  void send(std::shared_ptr<Message> message) {
    Channel::sendMessage(std::move(message));
    ASSERT_TRUE(collector->settle());
  }
  void setCamera(const std::string& text) {
    wavemap::cameraChangedForTest(text);
    ASSERT_FALSE(collector->takeThrough(RadarCameraParametersChangedMessage::type).empty());
    ASSERT_TRUE(collector->settle());
  }
  // One round of the motion tracker's and the detector's view of a person.
  std::vector<FusedScene> video(long long ms) {
    Channel::sendMessage(kinetScene(ms * 1000, {{7, {-0.1f, 0.6f, 0.1f, 0.2f}}}));
    Channel::sendMessage(std::make_shared<TrackedSceneMessage>(
        1, trackedScene(ms * 1000000, {detection(10, "human", {-0.1f, 0.6f, 0.1f, 0.2f})}, {}, 1)));
    EXPECT_TRUE(collector->settle());
    std::vector<FusedScene> scenes;
    for (const auto& message : collector->take<FusedSceneMessage>()) scenes = message->getScenes();
    return scenes;
  }

  ovk::testing::TempDeviceRoot root;
  ovk::log::CaptureForTest log;
  std::shared_ptr<RadarChannelAdapter> radarAdapter;
  std::shared_ptr<RadarVideoFusionChannelAdapter> fusion;
  std::shared_ptr<RadarTransformChannelAdapter> transform;
  std::shared_ptr<testing::BusCollector> collector = std::make_shared<testing::BusCollector>();
};

TEST_F(RadarAdaptersOnBus, SubscriptionsFollowTheConfiguredRadar) {
  struct Step {
    const char* label;
    std::vector<Config::Device> devices;
    int subscribed;
  };
  const Step steps[] = {
      {"first radar of two", {radar(2), radar(3)}, 2},
      {"changed id keeps the running one", {radar(3)}, 2},
      {"no radar ends it", {}, 0},
      {"then the new id", {radar(3)}, 3},
      {"id 0 ends it", {radar(0)}, 0},
      {"negative id starts none", {radar(-4)}, 0},
  };
  for (const auto& step : steps) {
    send(configured(step.devices));
    EXPECT_EQ(radarAdapter->subscribedRadarId, step.subscribed) << step.label;
    EXPECT_EQ(echofeed::subscribedForTest(), step.subscribed > 0 ? 1 : 0) << step.label;
  }
  send(configured({radar(2)}));
  echofeed::deliverSceneForTest(radarProto(100, ovk::Geometry::Polygon(0, 0.1f, 0, 0.1f), 10));
  const auto scene = collector->waitFor(RadarSceneMessage::type);
  ASSERT_TRUE(scene);
  EXPECT_EQ(std::static_pointer_cast<RadarSceneMessage>(scene)->getScene().source, 2);
}

TEST_F(RadarAdaptersOnBus, PipelineFollowsTheLastScenario) {
  struct Case {
    std::vector<std::vector<int>> scenarios;
    bool on;
  };
  const Case cases[] = {
      {{{1, 2}, {1}}, false}, {{{1}, {2}}, true}, {{}, true}, {{{1}}, false}, {{{1, 5}}, false}};
  for (const auto& c : cases) {
    send(configured({radar(2)}, c.scenarios));
    EXPECT_EQ(fusion->getHandlerForTest().isFusionPipelineEnabled(), c.on) << c.scenarios.size();
  }
}

TEST_F(RadarAdaptersOnBus, RejectedCameraTextKeepsThePreviousCamera) {
  const auto camera = fusion->getHandlerForTest().getCamera();
  ASSERT_TRUE(camera);
  log.clear();
  setCamera("{\"resolution\": [1920");
  EXPECT_EQ(fusion->getHandlerForTest().getCamera(), camera);
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().text.rfind("RadarVideoFusionChannelAdapter: radarCameraParametersChanged failed: "
                                    "Failed to load json from string: {\"resolution\": [1920, error=",
                                    0),
            0u)
      << lines.back().text;
  // The bus goes on.
  send(configured({radar(2)}, {{1, 2}}));
  EXPECT_TRUE(fusion->getHandlerForTest().isFusionPipelineEnabled());
}

TEST_F(RadarAdaptersOnBus, RadarAndVideoScenesGiveAConfirmedFusedTrack) {
  send(configured({radar(2)}, {{1, 2}}));
  ASSERT_TRUE(fusion->getHandlerForTest().getCamera());
  const auto camera = RadarVideoFusion::Camera::parse(JsonNode::fromString(radar_scenes::cameraText()));
  long long ms = 100;
  auto first = video(ms);
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(first[0].objects.size(), 1u);
  const ovk::Geometry::Polygon box = first[0].objects[0].polygon;
  const auto range = static_cast<float>(
      camera.getRangeToTarget((box.getMinX() + box.getMaxX()) / 2, box.getMinY(), 1.0).range);
  std::vector<FusedScene> last;
  for (int round = 0; round < 8; ++round) {
    ms += 100;
    echofeed::deliverSceneForTest(radarProto(ms, box, range));
    last = video(ms);
  }
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].fusionProfile, "video");
  ASSERT_EQ(last[0].objects.size(), 1u);
  EXPECT_EQ(last[1].fusionProfile, "radarVideo");
  ASSERT_EQ(last[1].objects.size(), 1u);
  EXPECT_EQ(last[1].objects[0].tags, (Tags{"1", "automatic", "maximizeDetections", "minimizeFalseAlarms"}));
}

}  // namespace
}  // namespace scw
