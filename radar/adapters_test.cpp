// The radar channel adapters on a running bus with the radar-scene and radar
// transform stand-ins: subscriptions as configurations change, the camera
// parameters, the fusion pipeline switch, and radar and video scenes fused
// into the "radarVideo" scene.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/bus/Channel.h"
#include "app/bus/testing/BusCollector.h"
#include "app/messages/CoreMessages.h"
#include "config/ConfigurationMessages.h"
#include "fusion/fusion_scene_testing.h"
#include "fusion/fusion_testing.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "fusion/fusion_input_testing.h"
#include "platform/echofeed/echofeed_control.h"
#include "platform/movefeed/movefeed_control.h"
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
RadarScene::Scene radarProto(long long ms, const ovk::Geometry::Polygon& box, float range, int id = 9) {
  RadarScene::Scene scene;
  scene.set_time(static_cast<uint64_t>(ms) * 1000000u);
  RadarScene::Object* o = scene.add_objects();
  o->set_object_id(id);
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
    // As at start-up, every receiver exists before any is registered; the
    // transform reports the camera once the first message reaches it.
    transform = std::make_shared<RadarTransformChannelAdapter>();
    Channel::start(-1, false);
    for (const std::shared_ptr<MessageReceiver>& r :
         std::vector<std::shared_ptr<MessageReceiver>>{collector, radarAdapter, fusion, transform}) {
      Channel::registerReceiver(r);
    }
    Channel::sendMessage(std::make_shared<Message>("startUp"));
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

  // The first view of a person from the video alone gives where the radar
  // then sees it: its box and the range the camera has there.
  void startPerson() {
    auto first = video(ms);
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(first[0].objects.size(), 1u);
    personBox = first[0].objects[0].polygon;
    const auto camera = RadarVideoFusion::Camera::parse(JsonNode::fromString(radar_scenes::cameraText()));
    personRange = static_cast<float>(camera
                                         .getRangeToTarget((personBox.getMinX() + personBox.getMaxX()) / 2,
                                                           personBox.getMinY(), 1.0)
                                         .range);
  }
  // Rounds of the radar's and the video's view of that person, 100 ms apart
  // on the scenes' times and on the manual clock: the fusion cycles at the
  // later of the scene's time and the clock, so a real clock would let a slow
  // machine age the tracks between rounds. The scenes of the last round.
  std::vector<FusedScene> rounds(int n, ovk::clock::ManualClockForTest& clock) {
    std::vector<FusedScene> last;
    for (int i = 0; i < n; ++i) {
      ms += 100;
      clock.advance(std::chrono::milliseconds(100));
      echofeed::deliverSceneForTest(radarProto(ms, personBox, personRange));
      last = video(ms);
      EXPECT_EQ(last.size(), 2u);
      for (const auto& scene : last) everyScene.push_back(scene);
    }
    return last;
  }

  ovk::testing::TempDeviceRoot root;
  ovk::log::CaptureForTest log;
  long long ms = 100;
  ovk::Geometry::Polygon personBox{0.0f, 0.0f, 0.0f, 0.0f};
  float personRange = 0.0f;
  std::vector<FusedScene> everyScene;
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

// Each refused text is logged, the camera in use stays, and the fusion goes
// on with it as before.
TEST_F(RadarAdaptersOnBus, RejectedCameraTextKeepsThePreviousCamera) {
  ovk::clock::ManualClockForTest clock;
  const auto camera = fusion->getHandlerForTest().getCamera();
  ASSERT_TRUE(camera);
  send(configured({radar(2)}, {{1, 2}}));
  startPerson();
  const auto before = rounds(8, clock);
  ASSERT_EQ(before.at(1).objects.size(), 1u);
  const FusedObject fused = before[1].objects[0];
  ASSERT_TRUE(fused.distance);

  const std::string adapterFailed = "RadarVideoFusionChannelAdapter: radarCameraParametersChanged failed: ";
  const std::string good = radar_scenes::cameraText();
  auto replaced = [&good](const std::string& from, const std::string& to) {
    std::string text = good;
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  const std::string resolution = "\"resolution\": [1920, 1080]";
  const struct {
    const char* label;
    std::string text;
    std::string reason;  // of the camera parser; empty: the text is not JSON
  } cases[] = {
      {"huge height", replaced(resolution, "\"resolution\": [1920, 2147483647]"),
       "Implausible resolution height: 2147483647, must be from 1 to 8192"},
      {"huge width and height", replaced(resolution, "\"resolution\": [2147483647, 2147483647]"),
       "Implausible resolution width: 2147483647, must be from 1 to 8192"},
      {"zero width", replaced(resolution, "\"resolution\": [0, 1080]"),
       "Implausible resolution width: 0, must be from 1 to 8192"},
      {"zero resolution", replaced(resolution, "\"resolution\": [0, 0]"),
       "Implausible resolution width: 0, must be from 1 to 8192"},
      {"camera 1e300 high", replaced("\"position\": [0.0, 0.0, 3.5]", "\"position\": [0.0, 0.0, 1e300]"),
       "Implausible position: 1e+300, must be finite and at most 1000 in magnitude"},
      // JSON has no not-a-number: such a text is refused as text.
      {"NaN angles", replaced("\"pitch\": 18.0", "\"pitch\": NaN"), ""},
      {"pitch 1e300", replaced("\"pitch\": 18.0", "\"pitch\": 1e300"),
       "Implausible pitch: 1e+300, must be finite and at most 360 in magnitude"},
      {"cut text", "{\"resolution\": [1920", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    log.clear();
    setCamera(c.text);
    EXPECT_EQ(fusion->getHandlerForTest().getCamera(), camera);
    const auto lines = log.lines();
    if (!c.reason.empty()) {
      EXPECT_EQ(lines, (std::vector<ovk::log::Line>{{LOG_ERR, "Failed to parse fusion config: " + c.reason + "\n"},
                                                    {LOG_ERR, adapterFailed + "std::exception\n"}}));
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].text.rfind(adapterFailed + "Failed to load json from string: ", 0), 0u) << lines[0].text;
    }
    // The next scenes are fused as before.
    const auto after = rounds(2, clock);
    ASSERT_EQ(after.at(1).objects.size(), 1u);
    EXPECT_EQ(after[1].objects[0].id, fused.id);
    EXPECT_EQ(after[1].objects[0].tags, fused.tags);
    ASSERT_TRUE(after[1].objects[0].distance);
    EXPECT_NEAR(*after[1].objects[0].distance, *fused.distance, 0.5);
  }
  // The bus goes on.
  send(configured({radar(2)}, {{1}}));
  EXPECT_FALSE(fusion->getHandlerForTest().isFusionPipelineEnabled());
}

// A radar scene stamped an hour ahead would leave a track that never coasts
// and stays in every fused scene until the clock caught up with it.
TEST_F(RadarAdaptersOnBus, RadarSceneAheadOfTheClockIsDropped) {
  ovk::clock::ManualClockForTest clock;
  send(configured({radar(2)}, {{1, 2}}));
  const long long nowUs =
      std::chrono::duration_cast<std::chrono::microseconds>(ovk::clock::steadyNow().time_since_epoch()).count();
  ms = nowUs / 1000;
  startPerson();
  log.clear();
  // Far to the right of the person, so that it would be a track of its own.
  const ovk::Geometry::Polygon phantom(0.6f, 0.7f, -0.5f, -0.2f);
  const long long hourAheadMs = ms + 3600 * 1000;
  for (const long long at : {hourAheadMs, ms + 600 * 1000}) {
    echofeed::deliverSceneForTest(radarProto(at, phantom, 20.0f, 31));
    ASSERT_FALSE(collector->takeThrough(RadarSceneMessage::type).empty());
    ASSERT_TRUE(collector->settle());
  }
  // Logged once for both.
  std::vector<ovk::log::Line> dropped;
  for (const auto& line : log.lines()) {
    if (line.text.rfind("Radar scene dropped", 0) == 0) dropped.push_back(line);
  }
  EXPECT_EQ(dropped, (std::vector<ovk::log::Line>{
                         {LOG_WARNING, "Radar scene dropped: its time is " +
                                           std::to_string((hourAheadMs * 1000 - nowUs) / 1000) +
                                           " ms ahead of the clock\n"}}));

  rounds(50, clock);  // 5 s
  size_t fusedObjects = 0;
  for (const auto& scene : everyScene) {
    if (scene.fusionProfile != "radarVideo") continue;
    for (const auto& object : scene.objects) {
      ++fusedObjects;
      EXPECT_LT(object.polygon.getMinX(), 0.5f) << "an object of the scene ahead, id " << object.id;
    }
  }
  EXPECT_GE(fusedObjects, 50u);
}

// The motion tracker's scenes of a person reach the radar-video fusion
// through their adapter, for a scenario without object classes on camera 1
// and the radar, so that the video fusion takes its times from them. One of
// 100 scenes is stamped an hour ahead: it is dropped at the adapter, every
// other scene fuses at its own time, and once the person is gone its track
// ends rather than being held on at the future time.
TEST_F(RadarAdaptersOnBus, AMotionTrackerSceneAheadOfTheClockLeavesTheVideoTrackAlone) {
  ovk::clock::ManualClockForTest clock;
  movefeed::resetForTest();
  VideoInputHooks hooks = VideoInputHooks::standard();
  hooks.post = [](std::shared_ptr<Message> message) { Channel::sendMessage(std::move(message)); };
  hooks.makeStreamObserver = [](int) -> std::unique_ptr<ovk::StreamObserver> {
    return std::make_unique<FixedObserver>(0, false);
  };
  const auto videoAdapter = std::make_shared<VideoChannelAdapter>(hooks);
  Channel::registerReceiver(videoAdapter);
  send(std::make_shared<NewConfigurationMessage>(
      configuration({camera(1), radar(2)}, Triggers({motion(1, {1, 2}, kArea)}))));
  ASSERT_TRUE(fusion->getHandlerForTest().isFusionPipelineEnabled());

  std::vector<long long> sceneTimes;
  std::vector<FusedScene> videoScenes, radarVideoScenes;
  for (int i = 0; i <= 100; ++i) {
    clock.advance(std::chrono::milliseconds(100));
    const long long now =
        std::chrono::duration_cast<std::chrono::microseconds>(ovk::clock::steadyNow().time_since_epoch()).count();
    auto scene = std::make_unique<ovk::Video::Scene>();
    scene->source = 1;
    scene->timestamp = i == 50 ? now + 3'600'000'000 : now;
    if (i < 80) {  // then the person is gone
      auto person = std::make_unique<ovk::Video::Object>();
      person->id = 7;
      person->timestamp = scene->timestamp;
      const float outline[] = {-0.1f, 0.2f, 0.1f, 0.2f, 0.1f, 0.6f, -0.1f, 0.6f};
      person->polygon = std::make_unique<ovk::Geometry::Polygon>(outline, 4);
      scene->objects.push_back(std::move(person));
    }
    if (i != 50) sceneTimes.push_back(now);
    videoAdapter->videoSceneCallback(std::move(scene));
    ASSERT_TRUE(collector->settle());
    for (const auto& message : collector->take<FusedSceneMessage>()) {
      for (const FusedScene& fused : message->getScenes())
        (fused.fusionProfile == "radarVideo" ? radarVideoScenes : videoScenes).push_back(fused);
    }
  }
  std::vector<long long> videoTimes;
  for (const FusedScene& scene : videoScenes) videoTimes.push_back(scene.timestamp);
  EXPECT_EQ(videoTimes, sceneTimes);
  ASSERT_EQ(radarVideoScenes.size(), sceneTimes.size());
  const long long delay = radarVideoScenes[0].timestamp - sceneTimes[0];
  // Seconds in doubles on the way: a microsecond either way.
  for (std::size_t i = 0; i < sceneTimes.size(); ++i)
    EXPECT_NEAR(radarVideoScenes[i].timestamp, sceneTimes[i] + delay, 1) << i;
  EXPECT_EQ(radarVideoScenes[40].objects.size(), 1u) << "the person is fused";
  EXPECT_TRUE(radarVideoScenes.back().objects.empty()) << "the person's track ended";
}

// At start-up the receivers are all created before any is registered, and on
// a busy core the transform's thread and the dispatcher may run in between:
// a camera reported then reached no fusion adapter, and the radar-video
// fusion never ran. Nothing is connected until the receivers are on the bus.
TEST(RadarTransformAtStartUp, TheCameraReachesTheFusionAdapterRegisteredAfterTheTransformWasCreated) {
  ovk::testing::TempDeviceRoot root;
  root.writeFile("/sim/radar.json", R"({"classes": ["unknown", "human"], "camera": )" +
                                        radar_scenes::cameraText() + "}");
  wavemap::resetForTest();
  auto collector = std::make_shared<testing::BusCollector>();
  Channel::start(-1, false);
  Channel::registerReceiver(collector);
  auto fusion = std::make_shared<RadarVideoFusionChannelAdapter>(fusionConfig(), kCurves, radar_scenes::config());
  auto transform = std::make_shared<RadarTransformChannelAdapter>();
  EXPECT_TRUE(collector->settle());
  EXPECT_EQ(wavemap::contextsForTest(), 0) << "connected before its receivers are on the bus";

  Channel::registerReceiver(fusion);
  Channel::registerReceiver(transform);
  Channel::sendMessage(configured({radar(2)}, {{1, 2}}));
  EXPECT_FALSE(collector->takeThrough(RadarCameraParametersChangedMessage::type).empty());
  EXPECT_TRUE(collector->settle());
  EXPECT_TRUE(fusion->getHandlerForTest().getCamera());
  Channel::stop();
  transform.reset();
  EXPECT_EQ(wavemap::contextsForTest(), 0);
}

TEST_F(RadarAdaptersOnBus, RadarAndVideoScenesGiveAConfirmedFusedTrack) {
  ovk::clock::ManualClockForTest clock;
  send(configured({radar(2)}, {{1, 2}}));
  ASSERT_TRUE(fusion->getHandlerForTest().getCamera());
  startPerson();
  const std::vector<FusedScene> last = rounds(8, clock);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].fusionProfile, "video");
  ASSERT_EQ(last[0].objects.size(), 1u);
  EXPECT_EQ(last[1].fusionProfile, "radarVideo");
  ASSERT_EQ(last[1].objects.size(), 1u);
  EXPECT_EQ(last[1].objects[0].tags, (Tags{"1", "automatic", "maximizeDetections", "minimizeFalseAlarms"}));
}

}  // namespace
}  // namespace scw
