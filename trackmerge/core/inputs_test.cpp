// The detector and tracker inputs: conversion of the libraries' records,
// rotation, and the scenes they post on a running bus.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "platform/cameraservices/CameraServices.h"
#include "platform/movefeed/movefeed_control.h"
#include "platform/privatebus/PrivateBus.h"
#include "platform/spotter/spotter_control.h"
#include "platform/trackfeed/trackfeed_writer.h"
#include "trackmerge/core/Channel.h"
#include "trackmerge/core/DbusClients.h"
#include "trackmerge/core/KinetInput.h"
#include "trackmerge/core/VodInput.h"

namespace trackmerge {

namespace {

using namespace std::chrono_literals;
using ovk::Geometry::Box;

// Only guards against a hang when something is broken.
constexpr auto kHangGuard = 20s;

// Maps the numeric ids in detector records to names: class 1 is car, and value 1 of attribute type
// 7 is a white vehicle_color. deliverDetections uses exactly these ids.
constexpr const char* kDetector = R"({
  "classes": [{"id": 0, "name": "human", "attribute_types": [7]}, {"id": 1, "name": "car", "attribute_types": [7]}],
  "attribute_types": [{"id": 7, "name": "vehicle_color", "classes": [{"id": 1, "name": "white"}]}]
})";

// Rotations set by the test, per channel; a channel without one is refused
// as the rotation service refuses it.
class FakeRotations : public VideoRotationFactory {
 public:
  // Shares its value with the factory, so a later set for the channel is seen by rotation objects
  // handed out earlier. The value is atomic because the test thread writes it while an adapter may
  // read it elsewhere.
  class Rotation : public VideoRotation {
   public:
    explicit Rotation(std::shared_ptr<std::atomic<int>> degrees) : degrees(std::move(degrees)) {}
    int getRotation() override { return *degrees; }
    std::shared_ptr<std::atomic<int>> degrees;
  };
  std::unique_ptr<VideoRotation> create(int channel) override {
    auto found = channels.find(channel);
    if (found == channels.end()) throw std::runtime_error("no rotation object for the channel");
    ++created;
    return std::make_unique<Rotation>(found->second);
  }
  void set(int channel, int degrees) {
    auto& entry = channels[channel];
    // A new channel's entry starts as a null pointer. An existing one is kept and written through,
    // since replacing it would cut off the rotations already created.
    if (!entry) entry = std::make_shared<std::atomic<int>>(0);
    *entry = degrees;
  }
  std::map<int, std::shared_ptr<std::atomic<int>>> channels;
  int created = 0;
};

// The scenes posted on the bus, as the dispatcher delivered them.
class SceneRecorder : public MessageReceiver {
 public:
  void receive(const std::shared_ptr<Message>& message) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Detector and tracker scenes go to separate lists, so a test can read either kind without
    // depending on how the two interleave. Other messages match neither cast and leave the lists
    // alone.
    if (auto vod = std::dynamic_pointer_cast<VodSceneMessage>(message)) vodScenes.push_back(vod->getScene());
    if (auto kinet = std::dynamic_pointer_cast<KinetSceneMessage>(message)) kinetScenes.push_back(kinet->getScene());
    changed.notify_all();
  }
  // Takes the oldest detector scene, in delivery order. When none comes within the guard it
  // throws, which fails the test at once instead of handing back an empty scene that a test could
  // mistake for a real one.
  VodScene nextVod() {
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, kHangGuard, [&] { return !vodScenes.empty(); })) throw std::runtime_error("no scene");
    VodScene scene = vodScenes.front();
    vodScenes.erase(vodScenes.begin());
    return scene;
  }
  KinetScene nextKinet() {
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, kHangGuard, [&] { return !kinetScenes.empty(); })) throw std::runtime_error("no scene");
    KinetScene scene = kinetScenes.front();
    kinetScenes.erase(kinetScenes.begin());
    return scene;
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<VodScene> vodScenes;
  std::vector<KinetScene> kinetScenes;
};

// The adapter receives start and stop requests only through the bus.
void waitIdle() {
  // Returns quietly when the guard runs out; a bus that is stuck then shows in the caller's next
  // expectation.
  const auto guard = std::chrono::steady_clock::now() + kHangGuard;
  while (!Channel::isIdle() && std::chrono::steady_clock::now() < guard) std::this_thread::yield();
}

// An empty optional stands for a field absent from the record, which is a different input from a
// score of 0.
ovk::VOD::Attribute attribute(const std::string& type, std::optional<std::string> value,
                              std::optional<std::int32_t> score) {
  return {type, std::move(value), score};
}

ovk::VOD::DetectionData oneDetection(std::vector<ovk::VOD::Attribute> attributes,
                                     std::vector<ovk::VOD::Classification> classifications = {}) {
  ovk::VOD::DetectionData data{};
  data.timestamp = 5000000000ull;
  ovk::VOD::Detection d{};
  // The vertical axis points up, so top 0.8 lies above bottom 0.2. All four edges differ in
  // magnitude, so a rotation that swaps or negates the wrong one is noticed.
  d.left = -0.5f, d.top = 0.8f, d.right = 0.1f, d.bottom = 0.2f;
  d.id = 4, d.className = "car", d.score = 77, d.status = ovk::VOD::TRACKED_CONFIDENT;
  d.attributes = std::move(attributes);
  d.classifications = std::move(classifications);
  data.detections.push_back(d);
  return data;
}

TEST(VodSceneConversion, AttributesAndClassificationsFollowTheirRules) {
  struct Case {
    const char* what;
    std::vector<ovk::VOD::Attribute> attributes;
    std::vector<ClassScore> colors;
    // No value means that no clothing colour was kept, which differs from a value holding one
    // empty and one filled list.
    std::optional<ClothingColors> clothing;
    std::optional<FaceVisibility> face;
  };
  const std::vector<Case> cases = {
      {"unknown vehicle colour dropped",
       {attribute("vehicle_color", "unknown", 80), attribute("vehicle_color", "white", 60)},
       {{"white", 60}}, std::nullopt, std::nullopt},
      {"confidence 0 or no value ignored",
       {attribute("vehicle_color", "red", 0), attribute("vehicle_color", std::nullopt, 50),
        attribute("clothing_upper_color", "red", std::nullopt), attribute("human_face_visibility", "face_visible", 0)},
       {}, std::nullopt, std::nullopt},
      {"one lower clothing colour engages both lists",
       {attribute("clothing_lower_color", "blue", 70)}, {}, ClothingColors{{}, {{"blue", 70}}}, std::nullopt},
      {"unknown clothing colour leaves it disengaged",
       {attribute("clothing_upper_color", "unknown", 70)}, {}, std::nullopt, std::nullopt},
      {"face non-visible, overwritten by a later one",
       {attribute("human_face_visibility", "face_non_visible", 30),
        attribute("human_face_visibility", "face_non_visible", 45)},
       {}, std::nullopt, FaceVisibility{std::nullopt, 45.0f}},
      {"face visible beside non-visible",
       {attribute("human_face_visibility", "face_visible", 90),
        attribute("human_face_visibility", "face_non_visible", 10)},
       {}, std::nullopt, FaceVisibility{90.0f, 10.0f}},
      {"other face value ignored", {attribute("human_face_visibility", "face_blurred", 90)}, {}, std::nullopt,
       std::nullopt},
      {"names compare case-sensitively",
       {attribute("Vehicle_color", "white", 60), attribute("vehicle_color", "Unknown", 20)},
       {{"Unknown", 20}}, std::nullopt, std::nullopt},
  };
  // An entry needs a value and a score other than 0 to count, and colours named exactly unknown
  // are dropped as well. Kept colours are collected in a list, while a face value replaces an
  // earlier one of its kind, so 30 followed by 45 leaves 45.
  for (const Case& c : cases) {
    const VodScene scene = toVodScene(oneDetection(c.attributes), 2);
    ASSERT_EQ(scene.detections.size(), 1u) << c.what;
    const VodDetection& d = scene.detections[0];
    EXPECT_EQ(d.colors, c.colors) << c.what;
    EXPECT_EQ(d.clothingColors, c.clothing) << c.what;
    EXPECT_EQ(d.faceVisibility, c.face) << c.what;
  }
}

TEST(VodSceneConversion, CopiesTheDetectionAndKeepsScoredClassifications) {
  // Of the five classifications, truck has score 0, one has no name and bus has no score, which
  // leaves car 80 and van 12 in their original order.
  ovk::VOD::DetectionData data =
      oneDetection({}, {{"car", 80}, {"truck", 0}, {std::nullopt, 30}, {"bus", std::nullopt}, {"van", 12}});
  // Id 9 is deleted twice; the set folds that into one and yields 3 and 9.
  data.events = {{9, 0}, {3, 0}, {9, 0}};
  const VodScene scene = toVodScene(data, 2);
  EXPECT_EQ(scene.channel, 2);
  EXPECT_EQ(scene.timestamp, std::chrono::nanoseconds(5000000000));
  EXPECT_EQ(scene.deletedIds, (std::set<int>{3, 9}));
  const VodDetection& d = scene.detections.at(0);
  EXPECT_EQ(d.id, 4);
  EXPECT_EQ(d.timestamp, std::chrono::nanoseconds(5000000000));
  EXPECT_EQ(d.className, "car");
  EXPECT_EQ(d.score, 77.0f);
  EXPECT_EQ(d.status, 2);
  EXPECT_EQ(d.classes, (std::vector<ClassScore>{{"car", 80}, {"van", 12}}));
}

// A rotation by 90 takes (x, y) to (y, -x): the point (0.5, 0.25) becomes (0.25, -0.5), and the
// box edges left -0.5, top 0.8, right 0.1, bottom 0.2 become left 0.2, top 0.5, right 0.8, bottom
// -0.1. By 180 it is (-x, -y) and by 270 (-y, x). An angle of 45 leaves the scene as it is.
TEST(InputRotation, BoxesShapesAndVelocitiesTurnAsTheTablesSay) {
  struct Case {
    int rotation;
    Box box;
    float point[2];
    float velocity[2];
  };
  // Box {-0.5, 0.8, 0.1, 0.2}, point (0.5, 0.25), velocity (0.1, -0.2).
  const std::vector<Case> cases = {
      {0, {-0.5f, 0.8f, 0.1f, 0.2f}, {0.5f, 0.25f}, {0.1f, -0.2f}},
      {90, {0.2f, 0.5f, 0.8f, -0.1f}, {0.25f, -0.5f}, {-0.2f, -0.1f}},
      {180, {-0.1f, -0.2f, 0.5f, -0.8f}, {-0.5f, -0.25f}, {-0.1f, 0.2f}},
      {270, {-0.8f, 0.1f, -0.2f, -0.5f}, {-0.25f, 0.5f}, {0.2f, 0.1f}},
      {45, {-0.5f, 0.8f, 0.1f, 0.2f}, {0.5f, 0.25f}, {0.1f, -0.2f}},
  };
  for (const Case& c : cases) {
    // The scene is built anew for each row, so the rotations do not add up.
    VodScene vod = toVodScene(oneDetection({}), 1);
    rotate(vod, c.rotation);
    // Quarter turns just swap and negate the edges, so the floats can be compared exactly.
    EXPECT_EQ(vod.detections[0].box, c.box) << c.rotation;

    KinetScene kinet;
    KinetObject object;
    object.velocity[0] = 0.1f, object.velocity[1] = -0.2f;
    object.shape = ovk::Geometry::Polygon(std::vector<ovk::Geometry::PointType<float>>{{0.5f, 0.25f}});
    kinet.objects.push_back(object);
    kinet.rotate(c.rotation);
    const KinetObject& turned = kinet.objects[0];
    EXPECT_FLOAT_EQ(turned.shape[0].x, c.point[0]) << c.rotation;
    EXPECT_FLOAT_EQ(turned.shape[0].y, c.point[1]) << c.rotation;
    // With a single point the bounds equal that point, so a bound kept from before the turn would
    // still be 0.5 at 90 degrees, where 0.25 is expected.
    EXPECT_FLOAT_EQ(turned.shape.getMinX(), c.point[0]) << "bounds recomputed, " << c.rotation;
    EXPECT_FLOAT_EQ(turned.shape.getMaxY(), c.point[1]) << "bounds recomputed, " << c.rotation;
    EXPECT_FLOAT_EQ(turned.velocity[0], c.velocity[0]) << c.rotation;
    EXPECT_FLOAT_EQ(turned.velocity[1], c.velocity[1]) << c.rotation;
  }
}

TEST(KinetSceneConversion, KeepsShapedObjectsAndCopiesEvents) {
  ovk::Video::Scene scene;
  scene.source = 3;
  scene.timestamp = 1500;
  auto shaped = std::make_unique<ovk::Video::Object>();
  shaped->id = 7;
  shaped->velocityX = 0.5f;
  shaped->velocityY = -0.25f;
  shaped->polygon = std::make_unique<ovk::Geometry::Polygon>(-0.5f, 0.5f, -0.25f, 0.25f);
  // The object without a polygon comes first, so the test would notice a conversion that keeps the
  // first object rather than the one with a shape.
  auto bare = std::make_unique<ovk::Video::Object>();
  bare->id = 8;
  scene.objects.push_back(std::move(bare));
  scene.objects.push_back(std::move(shaped));
  scene.deletedObjectIds = {4, 2, 4};
  scene.merges = {{5, {6, 7}}};
  scene.splits = {{1, {2, 3}}, {9, {10}}};

  const KinetScene kinet = toKinetScene(scene);
  EXPECT_EQ(kinet.channel, 3);
  EXPECT_EQ(kinet.timestamp, std::chrono::microseconds(1500));
  ASSERT_EQ(kinet.objects.size(), 1u);
  EXPECT_EQ(kinet.objects[0].id, 7);
  EXPECT_EQ(kinet.objects[0].timestamp, std::chrono::microseconds(1500));
  EXPECT_EQ(kinet.objects[0].velocity[0], 0.5f);
  EXPECT_EQ(kinet.objects[0].velocity[1], -0.25f);
  EXPECT_EQ(kinet.objects[0].shape, ovk::Geometry::Polygon(-0.5f, 0.5f, -0.25f, 0.25f));
  EXPECT_EQ(kinet.deletedIds, (std::set<int>{2, 4}));
  EXPECT_EQ(kinet.merges, (std::vector<ObjectRelation>{{5, {6, 7}}}));
  EXPECT_EQ(kinet.splits, (std::vector<ObjectRelation>{{1, {2, 3}}, {9, {10}}}));
}

// Both adapters on a running bus, fed by the detection and scene stand-ins.
class InputAdaptersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The detector description is in place before an adapter exists that could subscribe and need
    // it.
    root.writeFile("/sim/detector.json", kDetector);
    spotter::resetForTest();
    movefeed::resetForTest();
    Channel::start(100, OverflowPolicy::DropNewMessage);
    Channel::registerReceiver(recorder);
  }
  void TearDown() override {
    Channel::stop();
    // The fixture's references have to go before the counts below, as the subscriptions belong to
    // the adapters.
    vod.reset();
    kinet.reset();
    EXPECT_EQ(spotter::subscribersForTest(), 0) << "a detection subscriber was left behind";
    EXPECT_EQ(movefeed::subscribersForTest(), 0) << "a scene subscriber was left behind";
  }
  void makeAdapters(std::shared_ptr<VideoRotationFactory> factory) {
    vod = std::make_shared<VodChannelAdapter>(std::set<std::string>{"car", "human"}, factory);
    kinet = std::make_shared<KinetChannelAdapter>(6, factory);
    Channel::registerReceiver(vod);
    Channel::registerReceiver(kinet);
  }
  // Sends the same request to both adapters, since a message names one receiver type. The wait
  // lets the handlers run first; then the retry is triggered by hand, because with the manual
  // clock a retry thread would not get past its wait.
  void request(bool start, int channel) {
    for (ReceiverType target : {ReceiverType(typeid(VodChannelAdapter)), ReceiverType(typeid(KinetChannelAdapter))}) {
      if (start) {
        Channel::sendMessage(std::make_shared<StartMessage>(channel, typeid(SceneRecorder), target));
      } else {
        Channel::sendMessage(std::make_shared<StopMessage>(channel, typeid(SceneRecorder), target));
      }
    }
    waitIdle();
    ovk::VOD::Handler::retryNowForTest();
  }
  // The index counts from 0 while channels count from 1, so index 0 feeds channel 1.
  void deliverDetections(int channelIndex) {
    VOD::Scene scene;
    scene.set_timestamp(7000000);
    VOD::Detection* d = scene.add_detections();
    d->set_id(1), d->set_det_class(1), d->set_score(88);
    d->set_left(-0.5f), d->set_top(0.8f), d->set_right(0.1f), d->set_bottom(0.2f);
    VOD::Attribute* a = d->add_attributes();
    a->set_type(7), a->set_attr_class(1), a->set_score(60);
    spotter::deliverForTest(channelIndex, scene.SerializeAsString());
  }
  void deliverTrackerScene(int sourceIndex) {
    trackfeed::SceneRecord scene;
    // Given in nanoseconds: 7000000000 turns into 7000000 microseconds in the posted scene.
    scene.time = 7000000000ull;
    // (0.5, 0.25) and velocity (0.125, -0.25), in units of 2^-12.
    scene.objects.push_back({3,
                             {trackfeed::pointsProperty(TRACKFEED_OBJ_PROP_POLYGON, {{2048, 1024}}),
                              trackfeed::int32Property(TRACKFEED_OBJ_PROP_VELOCITY, {512, -1024})}});
    // The first list holds the id on the one side of the relation and the second those on the
    // other: this comes out as 5 related to 6 and 7, the split below as 8 related to 9.
    scene.events.push_back({TRACKFEED_EVENT_MERGE,
                            {trackfeed::int32Property(TRACKFEED_EVT_PROP_IDS, {5}),
                             trackfeed::int32Property(TRACKFEED_EVT_PROP_OTHER_IDS, {6, 7})}});
    scene.events.push_back({TRACKFEED_EVENT_SPLIT,
                            {trackfeed::int32Property(TRACKFEED_EVT_PROP_IDS, {8}),
                             trackfeed::int32Property(TRACKFEED_EVT_PROP_OTHER_IDS, {9})}});
    movefeed::deliverForTest(sourceIndex, trackfeed::encodeScene(scene));
  }

  ovk::testing::TempDeviceRoot root;
  ovk::clock::ManualClockForTest clock;  // retry threads pass only when asked
  ovk::log::CaptureForTest log;
  std::shared_ptr<SceneRecorder> recorder = std::make_shared<SceneRecorder>();
  std::shared_ptr<VodChannelAdapter> vod;
  std::shared_ptr<KinetChannelAdapter> kinet;
};

TEST_F(InputAdaptersTest, StartedChannelPostsTurnedScenesUntilStopped) {
  auto rotations = std::make_shared<FakeRotations>();
  rotations->set(1, 90);
  makeAdapters(rotations);
  request(true, 1);
  EXPECT_TRUE(log.contains(LOG_INFO, "VOD subscription started on channel 1\n"));
  EXPECT_TRUE(log.contains(LOG_INFO, "KINET subscription started on channel 1\n"));
  ASSERT_EQ(spotter::subscribedForTest(0), 1);
  ASSERT_EQ(movefeed::subscribedForTest(0), 1);

  deliverDetections(0);
  const VodScene scene = recorder->nextVod();
  EXPECT_EQ(scene.channel, 1);
  EXPECT_EQ(scene.timestamp, std::chrono::nanoseconds(7000000));
  ASSERT_EQ(scene.detections.size(), 1u);
  EXPECT_EQ(scene.detections[0].className, "car");
  EXPECT_EQ(scene.detections[0].colors, (std::vector<ClassScore>{{"white", 60}}));
  EXPECT_EQ(scene.detections[0].box, (Box{0.2f, 0.5f, 0.8f, -0.1f}));

  deliverTrackerScene(0);
  const KinetScene tracked = recorder->nextKinet();
  EXPECT_EQ(tracked.channel, 1);
  EXPECT_EQ(tracked.timestamp, std::chrono::microseconds(7000000));
  ASSERT_EQ(tracked.objects.size(), 1u);
  // By the 90 degree rule (x, y) to (y, -x), the point (0.5, 0.25) gives (0.25, -0.5) and the
  // velocity (0.125, -0.25) gives (-0.25, -0.125).
  EXPECT_FLOAT_EQ(tracked.objects[0].shape[0].x, 0.25f);
  EXPECT_FLOAT_EQ(tracked.objects[0].shape[0].y, -0.5f);
  EXPECT_FLOAT_EQ(tracked.objects[0].velocity[0], -0.25f);
  EXPECT_FLOAT_EQ(tracked.objects[0].velocity[1], -0.125f);
  EXPECT_EQ(tracked.merges, (std::vector<ObjectRelation>{{5, {6, 7}}}));
  EXPECT_EQ(tracked.splits, (std::vector<ObjectRelation>{{8, {9}}}));

  // Empty scenes are posted too.
  spotter::deliverForTest(0, VOD::Scene().SerializeAsString());
  EXPECT_TRUE(recorder->nextVod().detections.empty());
  movefeed::deliverForTest(0, trackfeed::encodeScene({}));
  EXPECT_TRUE(recorder->nextKinet().objects.empty());

  // A second start of the channel replaces the rotation object.
  rotations->set(1, 180);
  request(false, 1);
  EXPECT_TRUE(log.contains(LOG_INFO, "Stopped VOD subscription on channel: 1\n"));
  EXPECT_TRUE(log.contains(LOG_INFO, "Stopped KINET subscription on channel: 1\n"));
  EXPECT_EQ(spotter::subscribersForTest(), 0);
  EXPECT_EQ(movefeed::subscribersForTest(), 0);
  const int created = rotations->created;
  request(true, 1);
  // The restart makes both adapters ask the factory again, one rotation object each.
  EXPECT_EQ(rotations->created, created + 2);
  deliverDetections(0);
  EXPECT_EQ(recorder->nextVod().detections.at(0).box, (Box{-0.1f, -0.2f, 0.5f, -0.8f}));
}

// The stand-ins play the device's scene script from the subscription on.
TEST_F(InputAdaptersTest, SceneScriptReachesTheBusTurned) {
  root.writeFile("/sim/scene.jsonl", R"({"scene": "inputs", "duration": 2.0}
{"t": 0.1, "channel": 1, "detector": {"detections": [{"id": 7, "class": "car", "box": [-0.5, 0.8, 0.1, 0.2], "score": 86, "status": 2, "attributes": [{"type": "vehicle_color", "value": "white", "score": 70}]}]}}
{"t": 0.1, "channel": 1, "tracker": {"objects": [{"id": 101, "polygon": [[0.5, 0.25], [0.5, 0.5], [0.75, 0.5]], "velocity": [0.1, -0.2]}], "merges": [[4, [5, 6]]], "splits": [[1, [2, 3]]]}}
{"t": 0.2, "channel": 1, "detector": {"detections": [], "events": [{"delete": 7}]}}
{"t": 0.2, "channel": 2, "detector": {"detections": [{"id": 8, "class": "human", "box": [0, 0.1, 0.1, 0]}]}}
)");
  // Playback begins with the subscription, so the pace has to be set before the request. The
  // instant pace drops the delays between script lines, yet the timestamps still advance, as
  // checked below.
  spotter::setScenePaceForTest(sim::Pace::instant);
  movefeed::setScenePaceForTest(sim::Pace::instant);
  auto rotations = std::make_shared<FakeRotations>();
  rotations->set(1, 270);
  makeAdapters(rotations);
  request(true, 1);
  // request nudges the detector's retry; the tracker's has a trigger of its own.
  ovk::Video::retryNowForTest();

  const VodScene first = recorder->nextVod();
  EXPECT_EQ(first.channel, 1);
  ASSERT_EQ(first.detections.size(), 1u);
  EXPECT_EQ(first.detections[0].id, 7);
  // 270 degrees takes (x, y) to (-y, x): left is -0.8 from the old top, and top is 0.1 from the
  // old right.
  EXPECT_EQ(first.detections[0].box, (Box{-0.8f, 0.1f, -0.2f, -0.5f}));
  EXPECT_EQ(first.detections[0].colors, (std::vector<ClassScore>{{"white", 70}}));
  const VodScene second = recorder->nextVod();
  EXPECT_TRUE(second.detections.empty());
  EXPECT_EQ(second.deletedIds, (std::set<int>{7}));
  EXPECT_GT(second.timestamp, first.timestamp);

  const KinetScene tracked = recorder->nextKinet();
  EXPECT_EQ(tracked.channel, 1);
  ASSERT_EQ(tracked.objects.size(), 1u);
  EXPECT_FLOAT_EQ(tracked.objects[0].shape[0].x, -0.25f);
  EXPECT_FLOAT_EQ(tracked.objects[0].shape[0].y, 0.5f);
  // Tracker records store numbers in steps of 2^-12, about 0.00024, which 0.1 and -0.2 do not hit
  // exactly, so the velocity gets a tolerance of 0.001. The polygon's 0.5 and 0.25 fit exactly.
  EXPECT_NEAR(tracked.objects[0].velocity[0], 0.2f, 1e-3);
  EXPECT_NEAR(tracked.objects[0].velocity[1], 0.1f, 1e-3);
  EXPECT_EQ(tracked.merges, (std::vector<ObjectRelation>{{4, {5, 6}}}));
  EXPECT_EQ(tracked.splits, (std::vector<ObjectRelation>{{1, {2, 3}}}));

  request(false, 1);
  // The dispatcher writes these lists under the same mutex. Both detector scenes of channel 1 have
  // been taken out, so one left over could be from channel 2.
  std::lock_guard<std::mutex> lock(recorder->mutex);
  EXPECT_TRUE(recorder->vodScenes.empty()) << "channel 2 was never started";
}

TEST_F(InputAdaptersTest, DeliveryWithoutRotationEntryIsDropped) {
  auto rotations = std::make_shared<FakeRotations>();
  makeAdapters(rotations);
  // Handed straight to the adapter without a start, so no rotation object exists for channel 3.
  vod->onDetections(std::make_unique<ovk::VOD::DetectionData>(oneDetection({})), 3);
  auto scene = std::make_unique<ovk::Video::Scene>();
  scene->source = 3;
  kinet->onScene(std::move(scene));
  // Without this wait a scene posted by mistake might still be on its way when the lists are
  // checked.
  waitIdle();
  std::lock_guard<std::mutex> lock(recorder->mutex);
  EXPECT_TRUE(recorder->vodScenes.empty());
  EXPECT_TRUE(recorder->kinetScenes.empty());
}

// The rotation service's own "CurrentRotationChanged" turns what follows.
TEST_F(InputAdaptersTest, RotationServiceChangesTurnTheNextScenes) {
  privatebus::PrivateBus bus;
  cameraservices::Standin services(bus, {"--rotation", "1=0"});
  std::shared_ptr<sdbus::IConnection> connection = sdbus::createSystemBusConnection();
  connection->enterEventLoopAsync();
  makeAdapters(std::make_shared<Dbus::DbusVideoRotationFactory>(connection));
  request(true, 1);

  // Each row's box is the original one turned by that angle, not by the sum of the angles so far;
  // the final 45 brings back the unturned box.
  const std::vector<std::pair<int, Box>> rows = {{90, {0.2f, 0.5f, 0.8f, -0.1f}},
                                                 {180, {-0.1f, -0.2f, 0.5f, -0.8f}},
                                                 {270, {-0.8f, 0.1f, -0.2f, -0.5f}},
                                                 {45, {-0.5f, 0.8f, 0.1f, 0.2f}}};
  for (const auto& [degrees, box] : rows) {
    // Clears the lines of the previous row, so the count below starts from 0.
    log.clear();
    services.setRotation(1, degrees);
    // The change arrives on the connection's own thread, at both adapters'
    // rotation objects.
    const auto guard = std::chrono::steady_clock::now() + kHangGuard;
    auto changed = [&] {
      int seen = 0;
      for (const auto& line : log.lines()) seen += line.text.rfind("Rotation changed", 0) == 0;
      // One line from each adapter's rotation object. Delivering after just one of them could turn
      // the detector scene by the old angle.
      return seen == 2;
    };
    while (!changed() && std::chrono::steady_clock::now() < guard) std::this_thread::yield();
    deliverDetections(0);
    EXPECT_EQ(recorder->nextVod().detections.at(0).box, box) << degrees;
  }
  request(false, 1);
  // The adapters hold rotation objects that live on this connection, so the fixture lets go of
  // them while the event loop runs and before the local bus is destroyed. TearDown then resets
  // pointers that are already empty.
  vod.reset();
  kinet.reset();
  connection->leaveEventLoop();
}

}  // namespace

}  // namespace trackmerge
