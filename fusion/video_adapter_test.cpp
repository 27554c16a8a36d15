// The motion-tracker scene adapter: subscriptions per camera against the
// video-scene subscriber stand-in, scenes turned into the stream's
// orientation with box polygons from their outlines, and the "kinet" visual log.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "app/bus/Channel.h"
#include "app/bus/testing/BusCollector.h"
#include "config/ConfigurationMessages.h"
#include "fusion/FusionReceivers.h"
#include "fusion/fusion_input_testing.h"
#include "fusion/fusion_testing.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "platform/movefeed/movefeed_control.h"
#include "platform/trackfeed/trackfeed_writer.h"

namespace scw {
namespace {

using namespace fusion_testing;

// Flat list of x, y pairs, here the four corners of the -1 to 1 image. As a motion area it covers
// the test's person wherever the outline lies.
const Config::VertexList kWholeImage = {-1, -1, -1, 1, 1, 1, 1, -1};

// Builds a scene with one object, id 12. The outline is a flat x, y list, so its point count is
// half its size. Scene and object share one time in microseconds, and tests that need other times
// or ids overwrite the fields afterwards.
std::unique_ptr<ovk::Video::Scene> sceneWith(int source, std::vector<float> outline, float vx, float vy) {
  auto scene = std::make_unique<ovk::Video::Scene>();
  scene->source = source;
  scene->timestamp = 4'000'000;
  auto object = std::make_unique<ovk::Video::Object>();
  object->id = 12;
  object->timestamp = scene->timestamp;
  object->velocityX = vx;
  object->velocityY = vy;
  object->polygon = std::make_unique<ovk::Geometry::Polygon>(outline.data(), static_cast<int>(outline.size() / 2));
  // The four-float constructor takes min x, max x, min y, max y. This box covers the whole image
  // on purpose: it matches none of the outlines used here, so a test can tell whether the adapter
  // replaced it.
  object->boundingBox = std::make_unique<ovk::Geometry::Polygon>(-1.0f, 1.0f, -1.0f, 1.0f);
  scene->objects.push_back(std::move(object));
  return scene;
}

class VideoAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override { movefeed::resetForTest(); }
  // Runs after the test body has returned and its local adapter is gone, so the count is zero only
  // if destroying an adapter also ends its subscriptions.
  void TearDown() override { EXPECT_EQ(movefeed::subscribersForTest(), 0) << "a subscriber was left behind"; }

  // Hands the configuration straight to the adapter without a bus. The adapter has acted on it
  // when this returns, which is why tests check subscriptions on the very next line.
  void configure(VideoChannelAdapter& adapter, const std::vector<Config::Device>& devices) {
    adapter.receive(std::make_shared<NewConfigurationMessage>(configuration(devices)));
  }

  ovk::testing::TempDeviceRoot root;
  // Stands in for what the adapter reaches through its hooks: it collects posted messages,
  // supplies an orientation per source and notes the observers made. As a fixture member it
  // outlives the adapters local to a test.
  InputDoubles doubles;
};

TEST_F(VideoAdapterTest, SubscribesEveryCameraAndFollowsNewConfigurations) {
  VideoChannelAdapter adapter(doubles.hooks());
  configure(adapter, {camera(1), camera(2), radar(3)});
  EXPECT_EQ(movefeed::subscribedForTest(0), 1);
  EXPECT_EQ(movefeed::subscribedForTest(1), 1);
  EXPECT_EQ(movefeed::subscribedForTest(2), 0);
  // Source 1 disappears and source 2 stays. Its count must remain 1: neither dropped nor
  // subscribed a second time.
  configure(adapter, {camera(2)});
  EXPECT_EQ(movefeed::subscribedForTest(0), 0);
  EXPECT_EQ(movefeed::subscribedForTest(1), 1);
  {
    std::lock_guard<std::mutex> lock(doubles.mutex);
    // Source 2 was in both configurations but got one observer, and the radar got none.
    EXPECT_EQ(doubles.observersMade, (std::vector<int>{1, 2}));
  }

  // Outlines and velocities were asked for: the scene arrives with both.
  trackfeed::SceneRecord record;
  // Record times are in nanoseconds, unlike the microseconds of the scenes built by sceneWith.
  record.time = 9'000'000;
  // Velocities and coordinates are fixed-point numbers with 4096 for 1.0: the velocity 2048
  // arrives as 0.5, as checked below.
  record.objects.push_back({5,
                            {trackfeed::int32Property(TRACKFEED_OBJ_PROP_VELOCITY, {2048, 0}),
                             trackfeed::pointsProperty(TRACKFEED_OBJ_PROP_POLYGON, {{-2048, -1024}, {2048, -1024}, {2048, 2048}}),
                             trackfeed::int16Property(TRACKFEED_OBJ_PROP_CONFIDENCE, {1024})}});
  movefeed::deliverForTest(1, trackfeed::encodeScene(record));
  const auto scenes = doubles.posted.take<VideoSceneMessage>();
  ASSERT_EQ(scenes.size(), 1u);
  const ovk::Video::Scene& scene = scenes[0]->getScene();
  EXPECT_EQ(scene.source, 2);
  ASSERT_EQ(scene.objects.size(), 1u);  // a low-confidence object too
  const ovk::Video::Object& object = *scene.objects[0];
  ASSERT_TRUE(object.polygon && object.boundingBox);
  EXPECT_FLOAT_EQ(object.velocityX, 0.5f);
  // Compared with the outline's own extents, so the check holds whatever the conversion does to
  // the coordinates, as long as the box is derived from the converted outline.
  EXPECT_EQ(*object.boundingBox, ovk::Geometry::Polygon(object.polygon->getMinX(), object.polygon->getMaxX(),
                                                         object.polygon->getMinY(), object.polygon->getMaxY()));
}

TEST_F(VideoAdapterTest, PlaysTheSceneScriptOfItsCameras) {
  // Script channels count from 1, like sources. The line for channel 2 is there to be ignored:
  // that device is a radar, so one scene is expected in all.
  root.writeFile("/sim/scene.jsonl", R"({"scene": "one object", "duration": 1.0}
{"t": 0.1, "channel": 1, "tracker": {"objects": [{"id": 101, "box": [-0.5, 0.4, -0.3, -0.2], "polygon": [[0.5, 0.2], [0.6, 0.2], [0.6, 0.4]], "velocity": [0.1, 0.0], "confidence": 0.5}], "deleted": [100]}}
{"t": 0.1, "channel": 2, "tracker": {"objects": [], "deleted": []}}
)");
  // The script, its pace and the orientation are all in place before configure() subscribes. The
  // flush after it comes before the messages are taken, so the scripted scene is there to be
  // checked.
  movefeed::setScenePaceForTest(sim::Pace::instant);
  doubles.orientations[1] = {90, false};
  VideoChannelAdapter adapter(doubles.hooks());
  configure(adapter, {camera(1), radar(2)});
  movefeed::flushForTest();
  const auto scenes = doubles.posted.take<VideoSceneMessage>();
  ASSERT_EQ(scenes.size(), 1u);
  const ovk::Video::Scene& scene = scenes[0]->getScene();
  EXPECT_EQ(scene.source, 1);
  EXPECT_EQ(scene.deletedObjectIds, std::vector<int>{100});
  ASSERT_EQ(scene.objects.size(), 1u);  // a low-confidence object
  const ovk::Video::Object& object = *scene.objects[0];
  EXPECT_EQ(object.id, 101);
  // A turn by 90 takes (x, y) to (y, -x): the point (0.5, 0.2) becomes (0.2, -0.5) and the
  // velocity (0.1, 0) becomes (0, -0.1). The tolerance leaves room for coordinates in steps of
  // 1/4096, in which 0.2 is not a whole number (819.2).
  EXPECT_NEAR((*object.polygon)[0].x, 0.2f, 1e-3);
  EXPECT_NEAR((*object.polygon)[0].y, -0.5f, 1e-3);
  EXPECT_NEAR(object.velocityX, 0.0f, 1e-3);
  EXPECT_NEAR(object.velocityY, -0.1f, 1e-3);
  // Spanning the turned outline, not the box the tracker drew.
  EXPECT_NEAR(object.boundingBox->getMinX(), 0.2f, 1e-3);
  // The turned outline is (0.2, -0.5), (0.2, -0.6), (0.4, -0.6), which gives a min x of 0.2 and a
  // y range from -0.6 to -0.5.
  EXPECT_NEAR(object.boundingBox->getMaxY(), -0.5f, 1e-3);
  EXPECT_NEAR(object.boundingBox->getMinY(), -0.6f, 1e-3);
}

TEST_F(VideoAdapterTest, TurnsScenesIntoTheStreamsOrientation) {
  struct Case {
    int rotation;
    bool mirrored;
    float vx, vy;
    ovk::Geometry::PointType<float> point;  // where (0.5, 0.2) goes
    float expectedVx, expectedVy;
  };
  // Rotations map (x, y) to (y, -x) for 90, (-x, -y) for 180 and (-y, x) for 270; mirroring
  // negates x. The last row fixes the order, rotation first: (0.5, 0.2) turns to (0.2, -0.5) and
  // mirrors to (-0.2, -0.5), whereas mirroring first would end at (0.2, 0.5). Velocities follow
  // the same mapping.
  const Case cases[] = {
      {0, false, 0.1f, 0.05f, {0.5f, 0.2f}, 0.1f, 0.05f},
      {90, false, 0.1f, 0.0f, {0.2f, -0.5f}, 0.0f, -0.1f},
      {180, false, 0.1f, 0.05f, {-0.5f, -0.2f}, -0.1f, -0.05f},
      {270, false, 0.1f, 0.0f, {-0.2f, 0.5f}, 0.0f, 0.1f},
      {0, true, 0.1f, 0.05f, {-0.5f, 0.2f}, -0.1f, 0.05f},
      {90, true, 0.1f, 0.0f, {-0.2f, -0.5f}, 0.0f, -0.1f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rotation) + (c.mirrored ? " mirrored" : ""));
    InputDoubles local;
    local.orientations[1] = {c.rotation, c.mirrored};
    VideoChannelAdapter adapter(local.hooks());
    configure(adapter, {camera(1)});
    // Calling the callback directly skips the encoded record and its fixed-point steps, so the
    // results can be compared as floats without a wider tolerance.
    adapter.videoSceneCallback(sceneWith(1, {0.5f, 0.2f}, c.vx, c.vy));
    const auto scenes = local.posted.take<VideoSceneMessage>();
    ASSERT_EQ(scenes.size(), 1u);
    const ovk::Video::Object& object = *scenes[0]->getScene().objects.at(0);
    EXPECT_FLOAT_EQ((*object.polygon)[0].x, c.point.x);
    EXPECT_FLOAT_EQ((*object.polygon)[0].y, c.point.y);
    // The polygon's extents have to follow its turned points. For 90 degrees the min x is 0.2, not
    // the 0.5 from before the turn.
    EXPECT_FLOAT_EQ(object.polygon->getMinX(), c.point.x);
    EXPECT_FLOAT_EQ(object.velocityX, c.expectedVx);
    EXPECT_FLOAT_EQ(object.velocityY, c.expectedVy);
  }
}

TEST_F(VideoAdapterTest, TheBoxPolygonSpansTheOutline) {
  VideoChannelAdapter adapter(doubles.hooks());
  configure(adapter, {camera(1)});
  // The x values run from -0.2 to 0.3 and the y values from -0.1 to 0.4, which is the box expected
  // below in place of the whole-image one.
  adapter.videoSceneCallback(sceneWith(1, {-0.2f, -0.1f, 0.3f, -0.1f, 0.3f, 0.4f}, 0, 0));
  auto withoutOutline = sceneWith(1, {0, 0}, 0.25f, 0);
  // A null outline leaves nothing to derive a box from, so the box that came with the object has
  // to survive, and the scene is still posted.
  withoutOutline->objects[0]->polygon.reset();
  adapter.videoSceneCallback(std::move(withoutOutline));
  const auto scenes = doubles.posted.take<VideoSceneMessage>();
  ASSERT_EQ(scenes.size(), 2u);
  EXPECT_EQ(*scenes[0]->getScene().objects[0]->boundingBox, ovk::Geometry::Polygon(-0.2f, 0.3f, -0.1f, 0.4f));
  // Passed on unchanged.
  const ovk::Video::Object& unchanged = *scenes[1]->getScene().objects[0];
  EXPECT_EQ(*unchanged.boundingBox, ovk::Geometry::Polygon(-1.0f, 1.0f, -1.0f, 1.0f));
  EXPECT_FLOAT_EQ(unchanged.velocityX, 0.25f);
}

// Scene and object times the fusion cannot count in nanoseconds are dropped
// at the adapter, with one log line for a run of them.
TEST_F(VideoAdapterTest, DropsScenesWithTimesOutsideTheClocksRange) {
  ovk::clock::ManualClockForTest clock;
  ovk::log::CaptureForTest log;
  // The largest microsecond count that still fits a signed 64-bit number once multiplied by 1000.
  // One more would overflow in nanoseconds, hence the kLast + 1 rows.
  constexpr std::int64_t kLast = INT64_MAX / 1000;
  struct Case {
    std::int64_t sceneTime;
    std::int64_t objectTime;
    bool posted;
  };
  // The scene's time and the object's time are each tried below zero and past the limit, since
  // either one alone must drop the whole scene. The good rows at both ends show that 0 is accepted
  // and that a run of bad scenes does not block the source.
  const Case cases[] = {
      {0, 0, true},
      {kLast, kLast, false},  // in range, but past the clock (the other line)
      {-1, 0, false},
      {kLast + 1, 0, false},
      {INT64_MAX, 0, false},
      {INT64_MIN, 0, false},
      {4'000'000, -1, false},
      {4'000'000, kLast + 1, false},
      {4'000'000, 4'000'000, true},
  };
  VideoChannelAdapter adapter(doubles.hooks());
  configure(adapter, {camera(1)});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sceneTime) + " " + std::to_string(c.objectTime));
    auto scene = sceneWith(1, {0.5f, 0.2f}, 0.1f, 0.0f);
    scene->timestamp = c.sceneTime;
    scene->objects[0]->timestamp = c.objectTime;
    adapter.videoSceneCallback(std::move(scene));
    // take() also empties the collection, so each row counts its own scene only.
    EXPECT_EQ(doubles.posted.take<VideoSceneMessage>().size(), c.posted ? 1u : 0u);
  }
  const std::string line = "Dropped motion-tracker scenes with a time outside the clock's range\n";
  // Six rows in succession are dropped for their range and share one line. After a good scene and
  // another 601 seconds, the next bad one is logged again.
  EXPECT_EQ(log.count(LOG_WARNING, line), 1);
  clock.advance(std::chrono::seconds(601));
  auto late = sceneWith(1, {0.5f, 0.2f}, 0.1f, 0.0f);
  late->timestamp = -5;
  adapter.videoSceneCallback(std::move(late));
  EXPECT_EQ(log.count(LOG_WARNING, line), 2);
}

// A scene or object time more than a second past the steady clock, or past
// the clock the source's scenes have shown, drops the scene, with one log
// line for a run of them; the objects such a scene ended end with the next
// scene of the source that is posted, as far as a posted scene showed them.
TEST_F(VideoAdapterTest, DropsScenesStampedAheadOfTheClockButNotTheObjectsTheyEnded) {
  ovk::clock::ManualClockForTest clock;
  ovk::log::CaptureForTest log;
  // Reads the manual clock in microseconds, the unit of scene times, so the offsets in the table
  // can be added directly.
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::microseconds>(ovk::clock::steadyNow().time_since_epoch()).count();
  };
  constexpr std::int64_t second = 1'000'000;
  struct Case {
    const char* name;
    std::int64_t sceneAhead;   // microseconds after the clock
    std::int64_t objectAhead;
    std::vector<int> shown;  // besides object 12
    std::vector<int> ended;
    bool posted;
    std::vector<int> deleted;  // of the posted scene
  };
  // Objects 3, 4 and 5 are shown by the first scene and ended by dropped ones, so the next posted
  // scene has to end them, 3 just once although two dropped scenes ended it. Objects 7, 8 and 9
  // were never shown and are forgotten. The posted scene's own 6 comes first and is kept although
  // no scene showed it.
  const Case cases[] = {
      {"now", 0, 0, {3, 4, 5}, {}, true, {}},
      {"a second ahead of the clock and of the stream", second, second, {}, {7}, false, {}},
      {"a second and a microsecond ahead", second + 1, 0, {}, {3}, false, {}},
      {"an object an hour ahead", 0, 3600 * second, {}, {4, 8}, false, {}},
      {"an hour ahead", 3600 * second, 3600 * second, {}, {3, 5, 9}, false, {}},
      {"the next good scene ends them", -40'000, -40'000, {}, {6}, true, {6, 3, 4, 5}},
      {"and only once", 0, 0, {}, {}, true, {}},
  };
  VideoChannelAdapter adapter(doubles.hooks());
  configure(adapter, {camera(1)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps the good scenes in order: the one stamped 40 ms late comes five steps after the first,
    // at 5 * 66 - 40 = 290 ms past it.
    clock.advance(std::chrono::milliseconds(66));
    auto scene = sceneWith(1, {0.5f, 0.2f}, 0.1f, 0.0f);
    scene->timestamp = now() + c.sceneAhead;
    scene->objects[0]->timestamp = now() + c.objectAhead;
    for (int id : c.shown) {
      // Builds a whole scene just to take its single object, which then moves into the scene under
      // test with the id and time it needs.
      auto object = sceneWith(1, {0.5f, 0.2f}, 0.1f, 0.0f);
      object->objects[0]->id = id;
      object->objects[0]->timestamp = scene->timestamp;
      scene->objects.push_back(std::move(object->objects[0]));
    }
    scene->deletedObjectIds = c.ended;
    adapter.videoSceneCallback(std::move(scene));
    const auto posted = doubles.posted.take<VideoSceneMessage>();
    ASSERT_EQ(posted.size(), c.posted ? 1u : 0u);
    if (c.posted) {
      EXPECT_EQ(posted[0]->getScene().deletedObjectIds, c.deleted);
    }
  }
  const std::string line = "Dropped motion-tracker scenes stamped ahead of the clock\n";
  const std::string streamLine = "Dropped motion-tracker scenes stamped ahead of the rest of their stream\n";
  // The scene exactly one second ahead is within the limit against the clock but ahead of its
  // stream, so the stream line comes first. The three scenes after it are past the clock and share
  // the second line.
  EXPECT_EQ(log.lines(), (std::vector<ovk::log::Line>{{LOG_WARNING, streamLine}, {LOG_WARNING, line}}));
  clock.advance(std::chrono::seconds(601));
  auto ahead = sceneWith(1, {0.5f, 0.2f}, 0.1f, 0.0f);
  ahead->timestamp = now() + 2 * second;
  adapter.videoSceneCallback(std::move(ahead));
  EXPECT_EQ(log.count(LOG_WARNING, line), 2);

  // A tracker steadily 1.5 s ahead for ten minutes, ending an object in
  // every scene that no posted scene showed, then a good scene: it ends
  // only what the fusion knows, object 12.
  for (int i = 0; i < 6000; ++i) {
    clock.advance(std::chrono::milliseconds(100));
    auto dropped = sceneWith(1, {0.5f, 0.2f}, 0.1f, 0.0f);
    dropped->timestamp = now() + 3 * second / 2;
    dropped->objects[0]->id = 100 + i;
    dropped->objects[0]->timestamp = dropped->timestamp;
    // The first dropped scene ends object 12, which posted scenes did show. Each later one ends
    // the object of the dropped scene before it: scene 1 ends 100, scene 2 ends 101. Those 5999
    // ids must not pile up or reach the fusion.
    dropped->deletedObjectIds = {i == 0 ? 12 : 99 + i};
    adapter.videoSceneCallback(std::move(dropped));
  }
  EXPECT_TRUE(doubles.posted.take<VideoSceneMessage>().empty());
  auto good = sceneWith(1, {0.5f, 0.2f}, 0.1f, 0.0f);
  good->timestamp = now();
  good->objects[0]->timestamp = now();
  // An id other than 12, so the scene does not show the very object it is expected to end.
  good->objects[0]->id = 20;
  adapter.videoSceneCallback(std::move(good));
  const auto posted = doubles.posted.take<VideoSceneMessage>();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]->getScene().deletedObjectIds, std::vector<int>{12});
}

// Motion-tracker scenes of a person, ten a second and 20 ms late, with one
// scene among them stamped ahead, from the video-scene library through the
// adapter, the bus and the fusion adapter, on a motion scenario without
// object classes (whose fused scenes the motion tracker's times make):
// every good scene is fused at its own time, the person where it shows it.
TEST_F(VideoAdapterTest, EveryGoodSceneIsFusedAtItsOwnTimeAroundOneAhead) {
  ovk::clock::ManualClockForTest clock;
  ovk::log::CaptureForTest log;
  constexpr std::int64_t ms = 1'000'000;  // nanoseconds
  // Scenes are stamped 20 ms late, so 1000 ms ahead is only 980 ms past the clock and has to be
  // caught against the stream, while 1500 ms is past the clock's limit too. With 100 ms the stray
  // scene carries exactly the time of the good scene that follows it.
  const std::int64_t cases[] = {100 * ms, 500 * ms, 950 * ms, 1000 * ms, 1500 * ms, 3600'000 * ms};
  for (const std::int64_t ahead : cases) {
    SCOPED_TRACE(std::to_string(ahead / ms) + " ms ahead");
    Channel::start(-1, false);
    VideoInputHooks hooks = doubles.hooks();
    // Replaces the collecting hook with the real bus, so that video scenes posted by the first
    // adapter reach the fusion adapter.
    hooks.post = [](std::shared_ptr<Message> message) { Channel::sendMessage(std::move(message)); };
    auto video = std::make_shared<VideoChannelAdapter>(hooks);
    auto fusion =
        std::make_shared<FusionChannelAdapter>(FusionConfig(), PrecisionRecallCurveMap({}, {}), hooks);
    auto collector = std::make_shared<testing::BusCollector>();
    for (const auto& receiver : std::vector<std::shared_ptr<MessageReceiver>>{video, fusion, collector})
      Channel::registerReceiver(receiver);
    Channel::sendMessage(std::make_shared<NewConfigurationMessage>(
        configuration({camera(1)}, Triggers({motion(1, {1}, kWholeImage)}))));
    // Waits until the bus has worked through the configuration. Scenes are delivered only once the
    // subscription exists.
    ASSERT_TRUE(collector->settle());
    ASSERT_EQ(movefeed::subscribedForTest(0), 1);

    std::vector<std::int64_t> goodTimes;  // microseconds
    for (int i = 0; i < 40; ++i) {
      clock.advance(std::chrono::milliseconds(100));
      const std::int64_t now =
          std::chrono::duration_cast<std::chrono::nanoseconds>(ovk::clock::steadyNow().time_since_epoch())
              .count();
      trackfeed::SceneRecord record;
      record.time = now - 20 * ms + (i == 20 ? ahead : 0);
      // Fused scenes carry microseconds, so the nanosecond time is divided by 1000. Scene 20, the
      // stray one, is left out of the expected times.
      if (i != 20) goodTimes.push_back(static_cast<std::int64_t>(*record.time) / 1000);
      // The outline's left edge is -2048 / 4096 = -0.5 in every scene although the object has a
      // velocity. A fused scene that moved the person along that velocity would not show -0.5.
      record.objects.push_back({7,
                                {trackfeed::int32Property(TRACKFEED_OBJ_PROP_VELOCITY, {1024, 0}),
                                 trackfeed::pointsProperty(TRACKFEED_OBJ_PROP_POLYGON,
                                                           {{-2048, -2048}, {-1024, -2048}, {-1024, 512}})}});
      movefeed::deliverForTest(0, trackfeed::encodeScene(record));
    }
    ASSERT_TRUE(collector->settle());
    std::vector<std::int64_t> times;
    for (const auto& message : collector->take<FusedSceneMessage>()) {
      const FusedScene& scene = message->getScenes().at(0);
      times.push_back(scene.timestamp);
      ASSERT_EQ(scene.objects.size(), 1u);
      EXPECT_FLOAT_EQ(scene.objects[0].polygon.getMinX(), -0.5f) << scene.timestamp;
    }
    Channel::stop();
    // Comparing the whole list catches a lost scene, a doubled one, a wrong order and a fused
    // stray scene alike.
    EXPECT_EQ(times, goodTimes);
  }
}

TEST_F(VideoAdapterTest, DrawsKinetScenesOnlyWhenSceneAndKinetAreWanted) {
  for (bool both : {true, false}) {
    SCOPED_TRACE(both);
    InputDoubles local;
    local.log = std::make_shared<RecordingVisualLog>(both ? std::set<std::string>{"scene", "kinet"}
                                                          : std::set<std::string>{"kinet"});
    VideoInputHooks hooks = local.hooks();
    // Notes the bus message in the same log as the drawing, which makes their order visible: the
    // drawing is finished before the scene is posted.
    hooks.post = [&](std::shared_ptr<Message> message) { local.log->note("bus " + message->getType()); };
    VideoChannelAdapter adapter(hooks);
    configure(adapter, {camera(1)});
    adapter.videoSceneCallback(sceneWith(1, {0, 0, 0.5f, 0, 0.5f, 0.5f, 0, 0.5f}, 0.1f, -0.2f));
    // The outline is a square from 0 to 0.5, so the label and the line start at its centre (0.25,
    // 0.25). The line ends at the centre plus the velocity: 0.25 + 0.1 = 0.35 and 0.25 - 0.2 =
    // 0.05.
    const std::vector<std::string> drawn{"begin 1 kinet 4000000",
                                         "color rgb(255,0,0)",
                                         "velocity 0.1 -0.2",
                                         "polygon 4",
                                         "text 12 5 0.25 0.25",
                                         "line 0.25 0.25 0.35 0.05",
                                         "post"};
    // With "kinet" alone nothing is drawn, yet the scene still goes to the bus.
    std::vector<std::string> expected = both ? drawn : std::vector<std::string>{};
    expected.push_back("bus videoScene");
    EXPECT_EQ(local.log->take(), expected);
  }
}

// Scenes of both sources keep arriving on the library's thread while
// configurations take source 1 away and bring it back.
TEST_F(VideoAdapterTest, ReconfiguresWhileScenesArrive) {
  VideoChannelAdapter adapter(doubles.hooks());
  configure(adapter, {camera(1), camera(2)});
  trackfeed::SceneRecord record;
  record.time = 1'000'000;
  record.objects.push_back({5, {trackfeed::pointsProperty(TRACKFEED_OBJ_PROP_POLYGON, {{0, 0}, {2048, 0}, {0, 2048}})}});
  const std::vector<std::uint8_t> bytes = trackfeed::encodeScene(record);
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread scenes([&] {
    while (!stop) {
      // Keeps delivering to channel 0 even while source 1 is out of the configuration, so
      // deliveries meet a subscription that is being removed or made.
      movefeed::deliverForTest(0, bytes);
      movefeed::deliverForTest(1, bytes);
      ++rounds;
    }
  });
  // At least 30 reconfigurations, with scenes arriving during them.
  for (int round = 0; round < 30 || rounds < 30; ++round) {
    configure(adapter, {camera(2), radar(3)});
    configure(adapter, {camera(1), camera(2)});
  }
  stop = true;
  // The thread uses locals by reference and has to be joined before they, and the adapter declared
  // above it, are destroyed.
  scenes.join();
  EXPECT_FALSE(doubles.posted.take<VideoSceneMessage>().empty());
}

}  // namespace
}  // namespace scw
