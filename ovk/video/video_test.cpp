/*
 * Checks how tracker buffers become Scene records and how a source's subscription lives through
 * refusal, loss, retry and unsubscribe. The decoding tests build a buffer with the trackfeed
 * writer, pass it to createScene directly and compare fields, so they need no library. The
 * subscription tests drive the library through the movefeed control functions, which inject
 * failures, disconnects and scenes, while retry passes are run by hand so that attempts can be
 * counted. Delivered scenes gather in a locked collector that a test empties when it wants to
 * compare. A test sets the library's behaviour before the subscribe or retry pass that is to meet
 * it.
 */
#include "ovk/video/Video.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <vector>

#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "platform/movefeed/movefeed_control.h"
#include "platform/trackfeed/trackfeed_writer.h"
#include "sim/scene/Scene.h"

namespace {

using ovk::log::Line;
using ovk::Video::Scene;
using trackfeed::int16Property;
using trackfeed::int32Property;
using trackfeed::pointsProperty;

// With all parts asked for, a part that is empty in the result comes from the tracker's data and
// not from a flag left out.
constexpr unsigned kAllFlags = ovk::Video::kBoundingBoxFlag | ovk::Video::kPolygonFlag | ovk::Video::kVelocityFlag |
                               ovk::Video::kLowConfidentFlag;

// Decodes a buffer as the library would hand it over (malloc'ed).
std::unique_ptr<Scene> decode(const std::vector<std::uint8_t>& bytes, unsigned flags, int source = 3) {
  // The buffer is freed before the scene is looked at, so a Scene that still pointed into it would
  // be caught under ASan.
  void* buffer = std::malloc(bytes.size());
  std::memcpy(buffer, bytes.data(), bytes.size());
  std::unique_ptr<Scene> scene = ovk::Video::createScene(buffer, flags, source);
  std::free(buffer);
  return scene;
}

// The confidence of 5000 lies above the limit of 4096, so the object decodes as confident. The
// default time of 2000 gives a scene timestamp of 2.
trackfeed::SceneRecord sceneWithObject(int id, std::uint64_t time = 2000) {
  trackfeed::SceneRecord scene;
  scene.time = time;
  scene.objects.push_back({id, {int16Property(TRACKFEED_OBJ_PROP_CONFIDENCE, {5000})}});
  return scene;
}

TEST(VideoCreateScene, DecodesObjectsAndEventsOfTheTrackerScene) {
  ovk::log::CaptureForTest log;
  trackfeed::SceneRecord record;
  // 1500999 divided by 1000 has to give 1500: the rest is cut off, where rounding would give 1501.
  record.time = 1500999;
  // Coordinates and velocities are fixed point with 4096 as 1.0: the velocity 2048, -4096 reads as
  // 0.5, -1.0. The polygon's 5000 and -9000 would be about 1.22 and -2.2 and are clamped to 1 and
  // -1. The confidence sits exactly on the limit and still counts as confident.
  record.objects.push_back({7,
                            {int32Property(TRACKFEED_OBJ_PROP_VELOCITY, {2048, -4096}),
                             pointsProperty(TRACKFEED_OBJ_PROP_POLYGON, {{5000, -4096}, {2048, -9000}, {0, 4096}}),
                             pointsProperty(TRACKFEED_OBJ_PROP_BOX, {{-2048, -2048}, {-2048, 2048}, {2048, 2048}, {2048, -2048}}),
                             int16Property(TRACKFEED_OBJ_PROP_CONFIDENCE, {4096})}});
  // The counterpart at the edges: a velocity with one value too many, a polygon without points, no
  // box at all, and a confidence one below the limit.
  record.objects.push_back({8,
                            {int32Property(TRACKFEED_OBJ_PROP_VELOCITY, {1, 2, 3}),
                             pointsProperty(TRACKFEED_OBJ_PROP_POLYGON, {}),
                             int16Property(TRACKFEED_OBJ_PROP_CONFIDENCE, {4095})}});
  record.objects.push_back({9, {}});  // no confidence at all
  auto ids = [](int property, std::vector<std::int32_t> values) { return int32Property(property, std::move(values)); };
  // In a merge or split, property 9 names the object the event is about and property 10 the
  // others: here objectId 5 with objectIds 6 and 7.
  record.events.push_back({TRACKFEED_EVENT_MERGE, {ids(9, {5}), ids(10, {6, 7})}});
  record.events.push_back({TRACKFEED_EVENT_SPLIT, {ids(9, {1}), ids(10, {})}});  // nothing split off
  record.events.push_back({TRACKFEED_EVENT_DELETE, {ids(9, {3, 4})}});
  // Just the first id of property 9 is taken, so 99 must not turn up in the result. The two delete
  // events around this one must end up in one list.
  record.events.push_back({TRACKFEED_EVENT_SPLIT, {ids(9, {1, 99}), ids(10, {2, 3})}});
  record.events.push_back({TRACKFEED_EVENT_DELETE, {ids(9, {11})}});

  std::unique_ptr<Scene> scene = decode(trackfeed::encodeScene(record), kAllFlags);
  EXPECT_EQ(scene->source, 3);
  EXPECT_EQ(scene->timestamp, 1500);
  ASSERT_EQ(scene->objects.size(), 3u);
  const ovk::Video::Object& first = *scene->objects[0];
  EXPECT_EQ(first.id, 7);
  EXPECT_EQ(first.timestamp, 1500);
  EXPECT_EQ(first.className, "unknown");
  EXPECT_FLOAT_EQ(first.velocityX, 0.5f);
  EXPECT_FLOAT_EQ(first.velocityY, -1.0f);
  ASSERT_TRUE(first.polygon);
  EXPECT_EQ(*first.polygon, ovk::Geometry::Polygon(std::vector<ovk::Geometry::PointType<float>>{
                                {1.0f, -1.0f}, {0.5f, -1.0f}, {0.0f, 1.0f}}))
      << "coordinates beyond the image are clamped";
  ASSERT_TRUE(first.boundingBox);
  EXPECT_EQ(*first.boundingBox, ovk::Geometry::Polygon(-0.5f, 0.5f, -0.5f, 0.5f));
  EXPECT_TRUE(first.confident);

  const ovk::Video::Object& second = *scene->objects[1];
  EXPECT_EQ(second.velocityX, 0.0f) << "three velocity values are not a velocity";
  EXPECT_EQ(second.velocityY, 0.0f);
  ASSERT_TRUE(second.polygon);
  EXPECT_EQ(second.polygon->getSize(), 0);
  ASSERT_TRUE(second.boundingBox) << "asked for, so present even when the tracker gave none";
  EXPECT_EQ(second.boundingBox->getSize(), 0);
  EXPECT_FALSE(second.confident);
  EXPECT_FALSE(scene->objects[2]->confident);
  // The list is compared whole, so the single warning belongs to object 9. A confidence of 4095 is
  // a readable value, and neither the odd velocity nor the absent box of object 8 logs anything.
  EXPECT_EQ(log.lines(), (std::vector<Line>{{LOG_WARNING, "Could not get confidence value for object\n"}}));

  // Ids of both delete events, in the order of the events.
  EXPECT_EQ(scene->deletedObjectIds, (std::vector<int>{3, 4, 11}));
  // One split out of two: the event without split-off objects leaves no entry, not an entry with
  // an empty list.
  ASSERT_EQ(scene->splits.size(), 1u);
  EXPECT_EQ(scene->splits[0].objectId, 1);
  EXPECT_EQ(scene->splits[0].objectIds, (std::vector<int>{2, 3}));
  ASSERT_EQ(scene->merges.size(), 1u);
  EXPECT_EQ(scene->merges[0].objectId, 5);
  EXPECT_EQ(scene->merges[0].objectIds, (std::vector<int>{6, 7}));

  // The clone must own polygons of its own: a different address, equal points.
  std::unique_ptr<Scene> copy = scene->clone();
  ASSERT_EQ(copy->objects.size(), 3u);
  EXPECT_NE(copy->objects[0]->polygon.get(), first.polygon.get());
  EXPECT_EQ(*copy->objects[0]->polygon, *first.polygon);
  EXPECT_EQ(copy->merges[0].objectIds, scene->merges[0].objectIds);
}

TEST(VideoCreateScene, ReadsOnlyTheFlaggedPartsAndSurvivesUnreadableBuffers) {
  trackfeed::SceneRecord record = sceneWithObject(4);
  record.objects[0].properties.push_back(int32Property(TRACKFEED_OBJ_PROP_VELOCITY, {4096, 4096}));
  record.objects[0].properties.push_back(pointsProperty(TRACKFEED_OBJ_PROP_POLYGON, {{0, 0}}));
  // The buffer holds velocity, polygon and confidence, yet flags of 0 must leave all three at
  // their defaults. The confidence of 5000 would otherwise read as confident.
  std::unique_ptr<Scene> bare = decode(trackfeed::encodeScene(record), 0);
  ASSERT_EQ(bare->objects.size(), 1u);
  EXPECT_FALSE(bare->objects[0]->polygon);
  EXPECT_FALSE(bare->objects[0]->boundingBox);
  EXPECT_EQ(bare->objects[0]->velocityX, 0.0f);
  EXPECT_FALSE(bare->objects[0]->confident);

  // A scene without a time is still decoded, with timestamp 0.
  record.time.reset();
  EXPECT_EQ(decode(trackfeed::encodeScene(record), kAllFlags)->timestamp, 0);

  // An unreadable buffer yields an empty scene rather than null, and the source still comes from
  // the argument, so a receiver can use the pointer without a check.
  std::vector<std::uint8_t> garbage(64, 0xAB);
  std::unique_ptr<Scene> unreadable = decode(garbage, kAllFlags, 2);
  EXPECT_EQ(unreadable->source, 2);
  EXPECT_EQ(unreadable->timestamp, 0);
  EXPECT_TRUE(unreadable->objects.empty());
  EXPECT_TRUE(unreadable->deletedObjectIds.empty());
}

// Collects delivered scenes with the tag of the callback that got them. The lock is needed because
// callbacks run on the library's thread while the test takes the scenes on its own.
class Scenes {
 public:
  // The callback keeps a pointer to this collector, which therefore has to outlive the
  // subscription.
  ovk::Video::SceneCallback callback(const std::string& tag = "") {
    return [this, tag](std::unique_ptr<Scene> scene) {
      std::lock_guard<std::mutex> lock(mutex_);
      scenes_.emplace_back(tag, std::move(scene));
    };
  }
  // Moving the vector out leaves the collector empty, so a second take returns just what arrived
  // after the first.
  std::vector<std::pair<std::string, std::unique_ptr<Scene>>> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(scenes_);
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::unique_ptr<Scene>>> scenes_;
};

// Unsubscribing happens in TearDown, which runs before the members are destroyed, so no callback
// can reach a collector that is gone. Tests use sources 1 to 4; one that uses another has to
// unsubscribe it itself, or the library stays loaded and the check below fails.
class VideoSubscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override { movefeed::resetForTest(); }
  // The retry thread starts with the first subscription and passes at once;
  // have that pass behind us, so that from here on passes run only when asked.
  void subscribe(int source, unsigned flags, ovk::Video::VideoSceneVersion version, ovk::Video::SceneCallback callback) {
    ovk::Video::subscribe(source, flags, version, std::move(callback));
    ovk::Video::retryNowForTest();
  }
  void TearDown() override {
    for (int source = 1; source <= 4; ++source) ovk::Video::unsubscribe(source);
    EXPECT_EQ(movefeed::subscribersForTest(), 0) << "a library subscriber was left behind";
    EXPECT_FALSE(ovk::Video::isLibraryLoadedForTest());
  }

  ovk::testing::TempDeviceRoot root;
  ovk::clock::ManualClockForTest clock;  // the retry thread passes only when asked
  ovk::log::CaptureForTest log;
  Scenes scenes;
};

TEST_F(VideoSubscriptionTest, DeliversTheSourcesScenesAndRefusesASecondSubscription) {
  subscribe(2, kAllFlags, ovk::Video::VIDEO_SCENE_VERSION_2, scenes.callback("first"));
  EXPECT_TRUE(ovk::Video::isActiveForTest(2));
  // The refused call must leave the first subscription as it was: the scene below arrives under
  // the tag "first", and the library still has one subscriber.
  subscribe(2, kAllFlags, ovk::Video::VIDEO_SCENE_VERSION_2, scenes.callback("second"));
  EXPECT_EQ(log.lines(), (std::vector<Line>{{LOG_WARNING, "Cannot have multiple video subscriptions on one source\n"}}));
  EXPECT_EQ(movefeed::subscribersForTest(), 1);

  // The library's channels count from 0 and the sources from 1, so channel 1 is source 2. The time
  // 7000 becomes timestamp 7.
  movefeed::deliverForTest(1, trackfeed::encodeScene(sceneWithObject(12, 7000)));
  movefeed::deliverForTest(0, trackfeed::encodeScene(sceneWithObject(13)));  // source 1: nobody listens
  auto got = scenes.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "first");
  EXPECT_EQ(got[0].second->source, 2);
  EXPECT_EQ(got[0].second->timestamp, 7);
  ASSERT_EQ(got[0].second->objects.size(), 1u);
  EXPECT_EQ(got[0].second->objects[0]->id, 12);
  EXPECT_TRUE(got[0].second->objects[0]->confident);
}

// The record a late callback names is gone; under ASan a read through its
// address fails the test. Another source keeps the library loaded.
TEST_F(VideoSubscriptionTest, CallbacksWithADeletedSubscribersUserDataAreIgnored) {
  subscribe(1, kAllFlags, ovk::Video::VIDEO_SCENE_VERSION_2, scenes.callback("kept"));
  subscribe(2, kAllFlags, ovk::Video::VIDEO_SCENE_VERSION_2, scenes.callback("gone"));
  ovk::Video::unsubscribe(2);
  movefeed::deliverToDeletedForTest(trackfeed::encodeScene(sceneWithObject(12)));
  // Both callbacks feed the same collector, so this also shows that the scene was not handed to
  // source 1 by mistake.
  EXPECT_TRUE(scenes.take().empty());
  EXPECT_TRUE(ovk::Video::isActiveForTest(1));
  EXPECT_FALSE(ovk::Video::isActiveForTest(2) || ovk::Video::isPendingForTest(2));
}

TEST_F(VideoSubscriptionTest, RefusedSubscribeTurnsPendingAndTheRetrySubscribesOnceTheProviderIsUp) {
  // The result stays in force until it is set back to 0, so retry passes are refused as well.
  movefeed::setSubscribeResultForTest(VIDEO_SCENE_SUBSCRIBER_NO_PROVIDER);
  subscribe(1, kAllFlags, ovk::Video::VIDEO_SCENE_VERSION_2, scenes.callback());
  EXPECT_TRUE(ovk::Video::isPendingForTest(1));
  // A pending source keeps no library subscriber: the refused one is deleted, and the attempt that
  // succeeds has its own.
  EXPECT_EQ(movefeed::subscribersForTest(), 0);
  EXPECT_TRUE(log.contains(LOG_WARNING, "Could not subscribe to scene data. Code: -3\n"));

  log.clear();
  ovk::Video::subscribe(1, kAllFlags, ovk::Video::VIDEO_SCENE_VERSION_2, scenes.callback("again"));
  EXPECT_EQ(log.lines(), (std::vector<Line>{{LOG_WARNING, "Cannot have multiple video subscriptions on one source\n"}}))
      << "a pending source is subscribed already";

  ASSERT_TRUE(ovk::Video::retryNowForTest());
  EXPECT_TRUE(ovk::Video::isPendingForTest(1));
  movefeed::setSubscribeResultForTest(0);
  ASSERT_TRUE(ovk::Video::retryNowForTest());
  EXPECT_TRUE(ovk::Video::isActiveForTest(1));
  EXPECT_FALSE(ovk::Video::isPendingForTest(1));
  EXPECT_EQ(movefeed::subscribersForTest(), 1);

  movefeed::deliverForTest(0, trackfeed::encodeScene(sceneWithObject(5)));
  auto got = scenes.take();
  ASSERT_EQ(got.size(), 1u);
  // The empty tag is that of the first callback: it was kept while the source was pending, and the
  // refused second call did not replace it.
  EXPECT_EQ(got[0].first, "");
}

TEST_F(VideoSubscriptionTest, FailedCreateIsLoggedAndRetried) {
  // This fails a step before the subscribe, and the source must still turn pending with its
  // callback kept, as the scene delivered at the end shows.
  movefeed::failCreateForTest(true);
  subscribe(1, kAllFlags, ovk::Video::VIDEO_SCENE_VERSION_2, scenes.callback());
  EXPECT_TRUE(ovk::Video::isPendingForTest(1));
  EXPECT_TRUE(log.contains(LOG_WARNING, "Could not create a video scene subscriber for source 1\n"));
  ASSERT_TRUE(ovk::Video::retryNowForTest());
  EXPECT_TRUE(ovk::Video::isPendingForTest(1));
  movefeed::failCreateForTest(false);
  ASSERT_TRUE(ovk::Video::retryNowForTest());
  EXPECT_TRUE(ovk::Video::isActiveForTest(1));
  movefeed::deliverForTest(0, trackfeed::encodeScene(sceneWithObject(5)));
  EXPECT_EQ(scenes.take().size(), 1u);
}

// A tracker that is not up fails every retry, twice a second: a source's
// first failure is logged, then every fifth (with the library's own text of
// the code), and a source that subscribed logs its next failure at once.
TEST_F(VideoSubscriptionTest, FailedAttemptsAreLoggedTheFirstTimeThenEveryFifth) {
  // One way to make an attempt fail: refuse(true) switches the failure on and refuse(false) off
  // again, so both kinds run through the same steps.
  struct Row {
    const char* name;
    std::function<void(bool)> refuse;
    std::vector<Line> logged;  // what one logged failure writes
  };
  // A refused subscribe writes two lines, the text of the result code and then the source's own
  // message. Both must appear together or not at all, which the comparison of whole lists checks.
  const Row rows[] = {
      {"a refused subscribe",
       [](bool on) { movefeed::setSubscribeResultForTest(on ? VIDEO_SCENE_SUBSCRIBER_NO_PROVIDER : 0); },
       {{LOG_WARNING, "No valid scene provider available  (subscribe).\n"},
        {LOG_WARNING, "Could not subscribe to scene data. Code: -3\n"}}},
      {"a subscriber that cannot be created", [](bool on) { movefeed::failCreateForTest(on); },
       {{LOG_WARNING, "Could not create a video scene subscriber for source 1\n"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log.clear();
    row.refuse(true);
    // Two or three attempts: the call's, and the retry thread's first passes.
    subscribe(1, kAllFlags, ovk::Video::VIDEO_SCENE_VERSION_2, scenes.callback());
    EXPECT_EQ(log.lines(), row.logged) << "only the first failure";
    // The sixth attempt comes within the next four passes.
    int passes = 0;
    // Stops at the first pass that logs. After two attempts the sixth is the fourth pass, after
    // three it is the third; with nothing logged after four passes the comparison below fails.
    for (log.clear(); log.lines().empty() && passes < 4; ++passes) ASSERT_TRUE(ovk::Video::retryNowForTest());
    EXPECT_EQ(log.lines(), row.logged) << "after " << passes << " passes";
    // Counted from the sixth attempt, four failures stay silent and the fifth, the eleventh
    // attempt in all, logs again.
    for (int attempt = 1; attempt <= 5; ++attempt) {
      log.clear();
      ASSERT_TRUE(ovk::Video::retryNowForTest());
      EXPECT_EQ(log.lines(), attempt == 5 ? row.logged : std::vector<Line>{})
          << "attempt " << attempt << " after it";
    }
    EXPECT_TRUE(ovk::Video::isPendingForTest(1));

    row.refuse(false);
    ASSERT_TRUE(ovk::Video::retryNowForTest());
    ASSERT_TRUE(ovk::Video::isActiveForTest(1));
    // The failure is switched on before the disconnect, so that the next attempt is sure to fail.
    row.refuse(true);
    movefeed::disconnectForTest(0);
    // Drops whatever the disconnect itself logged. The next failure would be a silent one had the
    // count gone on from before the success.
    log.clear();
    ASSERT_TRUE(ovk::Video::retryNowForTest());
    EXPECT_EQ(log.lines(), row.logged) << "the first failure since it subscribed";
    // Leaves the library accepting and the source free for the next row, whose count of failures
    // starts anew.
    row.refuse(false);
    ovk::Video::unsubscribe(1);
  }
}

TEST_F(VideoSubscriptionTest, DisconnectMakesTheSourcePendingUntilTheNextRetry) {
  // Uses version 1, where the other subscriptions here ask for version 2.
  subscribe(1, kAllFlags, ovk::Video::VIDEO_SCENE_VERSION_1, scenes.callback());
  ASSERT_TRUE(ovk::Video::isActiveForTest(1));
  movefeed::disconnectForTest(0);
  // Checked without a retry pass in between, which would already have subscribed the source again.
  EXPECT_TRUE(ovk::Video::isPendingForTest(1));
  EXPECT_EQ(movefeed::subscribersForTest(), 0) << "the lost subscriber is deleted";
  // A scene that comes while the source is pending is lost, not kept: after the retry just the
  // scene with object 2 arrives.
  movefeed::deliverForTest(0, trackfeed::encodeScene(sceneWithObject(1)));
  EXPECT_TRUE(scenes.take().empty());

  ASSERT_TRUE(ovk::Video::retryNowForTest());
  EXPECT_TRUE(ovk::Video::isActiveForTest(1));
  movefeed::deliverForTest(0, trackfeed::encodeScene(sceneWithObject(2)));
  EXPECT_EQ(scenes.take().size(), 1u);
}

TEST_F(VideoSubscriptionTest, LastUnsubscribeUnloadsAndStopsRetryingAndTheNextSubscribeLoadsAgain) {
  movefeed::setSubscribeResultForTest(VIDEO_SCENE_SUBSCRIBER_NO_PROVIDER);
  subscribe(1, kAllFlags, ovk::Video::VIDEO_SCENE_VERSION_2, scenes.callback());
  movefeed::setSubscribeResultForTest(0);
  // Calls the function directly, because the fixture's subscribe adds a retry pass, which would
  // now succeed for source 1 and end its pending state.
  ovk::Video::subscribe(2, kAllFlags, ovk::Video::VIDEO_SCENE_VERSION_2, scenes.callback());
  log.clear();

  ovk::Video::unsubscribe(1);  // pending: no library call, which would log a result
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(ovk::Video::isLibraryLoadedForTest());
  ovk::Video::unsubscribe(2);
  EXPECT_FALSE(ovk::Video::isLibraryLoadedForTest());
  EXPECT_FALSE(ovk::Video::retryNowForTest()) << "the retry thread has ended";
  EXPECT_EQ(movefeed::subscribersForTest(), 0);

  subscribe(2, kAllFlags, ovk::Video::VIDEO_SCENE_VERSION_2, scenes.callback());
  EXPECT_TRUE(ovk::Video::isLibraryLoadedForTest());
  // A retry thread that ended with the last unsubscribe has to be started anew by the next
  // subscribe; a true result shows that one runs.
  EXPECT_TRUE(ovk::Video::retryNowForTest());
  movefeed::deliverForTest(1, trackfeed::encodeScene(sceneWithObject(2)));
  EXPECT_EQ(scenes.take().size(), 1u);
}

TEST_F(VideoSubscriptionTest, ReplaysTheBundledSceneInOrderOnEveryChannel) {
  const char* source = std::getenv("SW_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "the test runs with SW_SOURCE_DIR set";
  std::ifstream in(std::string(source) + "/sim/scenes/crossing.jsonl");
  std::ostringstream text;
  text << in.rdbuf();
  root.writeFile("/sim/scene.jsonl", text.str());
  // The text written for the library is also parsed here, so the expected scenes and the delivered
  // ones come from the same script.
  std::istringstream script(text.str());
  const sim::Scene scene = sim::parseScene(script);

  movefeed::setScenePaceForTest(sim::Pace::instant);
  for (int s = 1; s <= 4; ++s) {
    subscribe(s, kAllFlags, ovk::Video::VIDEO_SCENE_VERSION_2, scenes.callback(std::to_string(s)));
  }
  // Delivery runs on the library's thread, so the scenes are taken after the flush.
  movefeed::flushForTest();
  std::map<int, std::vector<std::unique_ptr<Scene>>> bySource;
  // Scenes of different sources may arrive interleaved in any order; grouping by tag keeps the
  // order within a source, which is what the test compares.
  for (auto& [tag, got] : scenes.take()) bySource[std::stoi(tag)].push_back(std::move(got));
  for (int s = 1; s <= 4; ++s) {
    SCOPED_TRACE(s);
    // Channels in the script carry the source's number, unlike the 0-based channels of
    // deliverForTest.
    const std::vector<sim::Entry> lines = scene.select(sim::Kind::tracker, s);
    const auto& got = bySource[s];
    // Without this check a script with no tracker lines for the source would pass with nothing
    // compared.
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(got.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(got[i]->source, s);
      // Times are compared as distances from the first scene, since the library's clock need not
      // start where the script does. A timestamp counts microseconds and t seconds: 0.1 s in the
      // script is a difference of 100000. The tolerance is 10 microseconds.
      EXPECT_NEAR(static_cast<double>(got[i]->timestamp - got[0]->timestamp) / 1e6, lines[i].t - lines[0].t, 1e-5);
      std::vector<int> want;
      for (const auto& o : lines[i].body["objects"]) want.push_back(o["id"].get<int>());
      std::vector<int> ids;
      for (const auto& o : got[i]->objects) ids.push_back(o->id);
      EXPECT_EQ(ids, want) << "scene " << i;
      std::vector<int> deleted;
      for (const auto& id : lines[i].body["deleted"]) deleted.push_back(id.get<int>());
      EXPECT_EQ(got[i]->deletedObjectIds, deleted) << "scene " << i;
    }
  }
}

// As a camera's service, the library answers a subscribe at once, while the
// scene it plays is still being read, and reads the scene once for all its
// subscribers (again only once the file is another).
TEST_F(VideoSubscriptionTest, SubscribesAtOnceWhileTheSceneIsReadAndReadsItOnce) {
  const std::string script =
      "{\"scene\": \"s\", \"duration\": 1}\n"
      "{\"t\": 0.1, \"channel\": 1, \"tracker\": {\"objects\": [{\"id\": 7}]}}\n"
      "{\"t\": 0.2, \"channel\": 2, \"tracker\": {\"objects\": [{\"id\": 8}]}}\n";
  // Empties the collector as it reads, so a later call lists just the scenes delivered since.
  const auto objectIds = [this] {
    std::vector<std::pair<int, int>> ids;  // source, object
    for (const auto& taken : scenes.take()) {
      for (const auto& o : taken.second->objects) ids.emplace_back(taken.second->source, o->id);
    }
    return ids;
  };
  movefeed::setScenePaceForTest(sim::Pace::instant);
  // The counter is compared with this starting value, since earlier tests may have caused reads
  // too.
  const int reads = movefeed::sceneReadsForTest();
  {
    // The subscribe stands between the holding and the release of the file, so it has to return
    // before the script can be read.
    ovk::testing::HeldFile held(root.at("/sim/scene.jsonl"), script);
    subscribe(1, kAllFlags, ovk::Video::VIDEO_SCENE_VERSION_2, scenes.callback());
    EXPECT_TRUE(held.release()) << "the subscribe waited for the scene to be read";
  }
  movefeed::flushForTest();
  EXPECT_EQ(objectIds(), (std::vector<std::pair<int, int>>{{1, 7}}));

  // The file is replaced by a new one with the same text: it is another file, so it has to be read
  // once more.
  std::filesystem::remove(root.at("/sim/scene.jsonl"));
  root.writeFile("/sim/scene.jsonl", script);
  subscribe(2, kAllFlags, ovk::Video::VIDEO_SCENE_VERSION_2, scenes.callback());
  // Source 2 keeps the library loaded meanwhile. Subscribed anew, source 1 gets object 7 again
  // from the scene already read, without a third read.
  ovk::Video::unsubscribe(1);
  subscribe(1, kAllFlags, ovk::Video::VIDEO_SCENE_VERSION_2, scenes.callback());
  movefeed::flushForTest();
  auto ids = objectIds();
  // The two sources' scenes may arrive in either order, so they are sorted before the comparison.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::pair<int, int>>{{1, 7}, {2, 8}}));
  EXPECT_EQ(movefeed::sceneReadsForTest(), reads + 2) << "the held scene and the one written in its place";
}

}  // namespace
