/*
 * Checks ovk::Radar in two ways: by converting hand-built protobuf messages directly, and by
 * subscribing or connecting and then driving the echofeed and wavemap libraries through their
 * control functions. In the second way a frame goes from echofeed through the decoder into the
 * callback of a Frames collector, from which the test takes it. The class table is shared by both
 * ways: a subscribe replaces it from radar.json, and the conversion tests set it themselves before
 * they look up names. Expected log output is compared as a complete list, so an additional line
 * fails a test just as a missing one does.
 */
#include "ovk/radar/Radar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "platform/echofeed/echofeed_control.h"
#include "platform/wavemap/wavemap_control.h"
#include "schemas/radar_scene.pb.h"
#include "sim/scene/Scene.h"

namespace {

using ovk::log::Line;
using ovk::Radar::Scene;

constexpr unsigned kFlags = ovk::Radar::kBoundingBoxFlag | ovk::Radar::kPolygonFlag | ovk::Radar::kVelocityFlag;
// The position in "classes" is the class id, so id 2 is "vehicle". The tilt is what the transform
// connection reports first.
constexpr const char* kRadar = R"({"classes": ["unknown", "human", "vehicle"], "camera": {"tilt": -18.5}})";

TEST(RadarConversion, SceneTimeAndObjectFieldsFollowWhatThePayloadHolds) {
  ovk::log::CaptureForTest log;
  ovk::Radar::setRadarClassificationsMap({{0, "unknown"}, {1, "human"}});

  RadarScene::Scene message;
  // A message without a time gives -1, not 0, so an unset time can be told from a real one. A set
  // time is divided by 1000 and the remainder dropped: 1500 becomes 1.
  EXPECT_EQ(ovk::Radar::createSceneProto(message, 4)->timestamp, -1);
  message.set_time(1500);
  std::unique_ptr<Scene> scene = ovk::Radar::createSceneProto(message, 4);
  EXPECT_EQ(scene->timestamp, 1);
  EXPECT_EQ(scene->source, 4);

  // An object with no fields set still converts: the id and timestamp become -1, and the box and
  // polygon stay null, so users of an object must check both before reading them.
  RadarScene::Object bare;
  std::unique_ptr<ovk::Radar::Object> o = ovk::Radar::createObjectProto(bare);
  EXPECT_EQ(o->id, -1);
  EXPECT_EQ(o->timestamp, -1);
  EXPECT_EQ(o->className, "") << "no labels";
  EXPECT_FALSE(o->boundingBox);
  EXPECT_FALSE(o->polygon);
  EXPECT_EQ(o->confidence, 0.0);
  EXPECT_TRUE(o->covariance.empty());

  RadarScene::Object full;
  full.set_object_id(17);
  full.set_confidence(0.75f);
  // The corners are set as left, top, right, bottom, while the Polygon compared below takes left,
  // right, bottom, top: -1, 2, 1, 0 here becomes (-1, 1, 0, 2) there.
  full.mutable_bounding_box()->set_left(-1);
  full.mutable_bounding_box()->set_top(2);
  full.mutable_bounding_box()->set_right(1);
  full.mutable_bounding_box()->set_bottom(0);
  for (auto [x, y] : {std::pair{0.0f, 0.0f}, {1.0f, 0.0f}, {0.5f, 1.0f}}) {
    RadarScene::Point* p = full.mutable_polygon()->add_points();
    p->set_x(x);
    p->set_y(y);
  }
  full.mutable_velocity()->set_vx(1.5f);
  full.mutable_velocity()->set_vy(-2.0f);
  full.mutable_position()->set_x(3);
  full.mutable_position()->set_y(4);
  full.mutable_position()->set_z(5);
  // vz stays unset, which gives z the value 0 and causes the one warning expected below. The
  // position has its z and so adds no warning.
  full.mutable_velocity3d()->set_vx(6);
  full.mutable_velocity3d()->set_vy(7);
  full.mutable_covariance()->add_values(0.25f);
  full.mutable_covariance()->add_values(0.5f);
  full.mutable_labels()->add_labels()->set_class_id(1);
  // Drops what earlier conversions may have logged, so that the exact comparison covers this
  // object alone.
  log.clear();
  o = ovk::Radar::createObjectProto(full);
  EXPECT_EQ(o->id, 17);
  EXPECT_DOUBLE_EQ(o->confidence, 0.75);
  ASSERT_TRUE(o->boundingBox);
  EXPECT_EQ(*o->boundingBox, ovk::Geometry::Polygon(-1.0f, 1.0f, 0.0f, 2.0f));
  ASSERT_TRUE(o->polygon);
  EXPECT_EQ(o->polygon->getSize(), 3);
  EXPECT_EQ(o->velocity.x, 1.5f);
  EXPECT_EQ(o->velocity.y, -2.0f);
  EXPECT_EQ(o->position.z, 5.0f);
  EXPECT_EQ(o->velocity3d.y, 7.0f);
  EXPECT_EQ(o->velocity3d.z, 0.0f);
  EXPECT_EQ(o->covariance, (std::vector<float>{0.25f, 0.5f}));
  EXPECT_EQ(o->className, "human");
  EXPECT_EQ(log.lines(), (std::vector<Line>{{LOG_WARNING, "Object velocity (3D) does not have elevation!\n"}}));

  RadarScene::Object flat;
  flat.mutable_position()->set_x(1);
  log.clear();
  EXPECT_EQ(ovk::Radar::createObjectProto(flat)->position.z, 0.0f);
  EXPECT_EQ(log.lines(), (std::vector<Line>{{LOG_WARNING, "Object position does not have elevation!\n"}}));
}

TEST(RadarConversion, LabelsGiveTheClassNameOfTheRadarClassTable) {
  ovk::log::CaptureForTest log;
  const std::map<unsigned, std::string> table = {{0, "unknown"}, {1, "human"}, {2, "vehicle"}};
  ovk::Radar::setRadarClassificationsMap(table);
  struct Case {
    const char* what;
    std::function<void(RadarScene::Labels&)> fill;
    std::string className;
    std::vector<Line> lines;
  };
  // With one label the class id decides the name and the label's own name is ignored: the "human"
  // without an id gives "". An id outside the table also gives "", but without a warning. With 0
  // or 2 labels the result is "unknown" and a warning that states the count.
  const Case cases[] = {
      {"one known class", [](RadarScene::Labels& l) { l.add_labels()->set_class_id(2); }, "vehicle", {}},
      {"beyond the table", [](RadarScene::Labels& l) { l.add_labels()->set_class_id(9); }, "", {}},
      {"without class id", [](RadarScene::Labels& l) { l.add_labels()->set_name("human"); }, "",
       {{LOG_WARNING, "One label found, but class id was not set.\n"}}},
      {"two labels",
       [](RadarScene::Labels& l) {
         l.add_labels()->set_class_id(1);
         l.add_labels()->set_class_id(2);
       },
       "unknown", {{LOG_WARNING, "Got 2 labels. Expected only one label.\n"}}},
      {"an empty label list", [](RadarScene::Labels&) {}, "unknown",
       {{LOG_WARNING, "Got 0 labels. Expected only one label.\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    RadarScene::Object object;
    // mutable_labels() marks the labels field as present even when fill adds nothing. That
    // separates the empty list, which gives "unknown", from an object with no labels field, which
    // gives "".
    c.fill(*object.mutable_labels());
    EXPECT_EQ(ovk::Radar::createObjectProto(object)->className, c.className);
    EXPECT_EQ(log.lines(), c.lines);
  }
  // Looking up id 9 with the map's operator[] would insert an empty entry for it; comparing the
  // whole table catches that.
  EXPECT_EQ(ovk::Radar::radarClassificationsForTest(), table) << "lookups leave the table alone";
}

// Collects delivered scenes with the tag of the callback they came through. A bad frame is stored
// too, as an entry with a null scene, so tests can count calls as well as scenes. The callbacks
// hold a pointer to this object, which therefore has to outlive the subscriptions using them.
class Frames {
 public:
  ovk::Radar::SceneCallback callback(const std::string& tag = "") {
    // The scene arrives by reference to its owner, so moving from it takes ownership and leaves
    // the caller a null pointer. The lock covers deliveries made on a thread other than the one
    // calling take().
    return [this, tag](std::unique_ptr<Scene>& scene) {
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.emplace_back(tag, std::move(scene));
    };
  }
  // The result is move-constructed while the lock is held, which leaves frames_ empty. Each call
  // thus returns just the frames that came since the one before.
  std::vector<std::pair<std::string, std::unique_ptr<Scene>>> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(frames_);
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::unique_ptr<Scene>>> frames_;
};

// The time of 42000 shows up as timestamp 42 after conversion.
RadarScene::Scene sceneWithObject(unsigned id, unsigned classId) {
  RadarScene::Scene scene;
  scene.set_time(42000);
  RadarScene::Object* o = scene.add_objects();
  o->set_object_id(id);
  o->mutable_labels()->add_labels()->set_class_id(classId);
  return scene;
}

// Encodes a length as the four big-endian bytes that start a frame. The length counts these four
// bytes as well, so a 20-byte payload needs prefix(24), or 00 00 00 18. Going through uint32_t
// makes the shifts of a negative length well defined: -5 becomes ff ff ff fb.
std::string prefix(std::int32_t length) {
  const auto u = static_cast<std::uint32_t>(length);
  return {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8), static_cast<char>(u)};
}

class RadarSubscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root.writeFile("/sim/radar.json", kRadar);
    echofeed::resetForTest();
    wavemap::resetForTest();
  }
  void TearDown() override {
    // Covers sources 1 to 3 whether or not the test subscribed them, so cleanup also happens when
    // an ASSERT ended the test early. A test that uses another source has to unsubscribe it itself
    // or extend this range.
    for (int source = 1; source <= 3; ++source) ovk::Radar::unsubscribe(source);
    ovk::Radar::disconnect();
    EXPECT_EQ(echofeed::subscribersForTest(), 0) << "a library subscriber was left behind";
    EXPECT_EQ(wavemap::contextsForTest(), 0);
    EXPECT_FALSE(ovk::Radar::isSceneLibraryLoadedForTest());
  }

  // Members are destroyed in reverse order, so frames goes first; by then TearDown has dropped the
  // subscriptions whose callbacks point to it.
  ovk::testing::TempDeviceRoot root;
  ovk::log::CaptureForTest log;
  Frames frames;
};

TEST_F(RadarSubscriptionTest, DeliversDecodedFramesWithTheProvidersClasses) {
  ASSERT_TRUE(ovk::Radar::subscribe(2, kFlags, frames.callback()));
  EXPECT_EQ(ovk::Radar::radarClassificationsForTest(),
            (std::map<unsigned, std::string>{{0, "unknown"}, {1, "human"}, {2, "vehicle"}}));
  EXPECT_TRUE(log.lines().empty());
  echofeed::deliverSceneForTest(sceneWithObject(8, 2));
  auto got = frames.take();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].second);
  // The payload carries no source; the number comes from the subscription that received the frame.
  EXPECT_EQ(got[0].second->source, 2);
  EXPECT_EQ(got[0].second->timestamp, 42);
  ASSERT_EQ(got[0].second->objects.size(), 1u);
  EXPECT_EQ(got[0].second->objects[0]->id, 8);
  EXPECT_EQ(got[0].second->objects[0]->className, "vehicle");
}

// The subscription a late callback names is gone; under ASan a read through
// its address fails the test. Another source keeps the library loaded.
TEST_F(RadarSubscriptionTest, CallbacksWithADeletedSubscribersUserDataAreIgnored) {
  ASSERT_TRUE(ovk::Radar::subscribe(1, kFlags, frames.callback("kept")));
  ASSERT_TRUE(ovk::Radar::subscribe(2, kFlags, frames.callback("gone")));
  ovk::Radar::unsubscribe(2);
  const std::string payload = sceneWithObject(8, 2).SerializeAsString();
  // The size passed to prefix includes its own four bytes, so this frame is well formed. Nothing
  // but the deleted subscription can be the reason that it is ignored.
  echofeed::deliverToDeletedForTest(prefix(static_cast<std::int32_t>(payload.size() + 4)) + payload);
  EXPECT_TRUE(frames.take().empty());
  // A normal delivery afterwards still reaches source 1, and the single result shows that source 2
  // gets nothing.
  echofeed::deliverSceneForTest(sceneWithObject(9, 2));
  auto got = frames.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "kept");
}

TEST_F(RadarSubscriptionTest, BadFramesReachTheCallbackEmptyWithTheirLogLine) {
  ASSERT_TRUE(ovk::Radar::subscribe(2, kFlags, frames.callback()));
  const std::string payload = sceneWithObject(1, 1).SerializeAsString();
  struct Case {
    const char* what;
    std::string frame;
    std::string line;
  };
  // The first five cases fail on the length alone; 4 is refused because it covers just the prefix.
  // The last two have an acceptable length and fail in parsing. In "payload cut short" the prefix
  // agrees with the bytes sent: for a 20-byte payload it says 20, which is 4 for itself and the 16
  // that remain after the cut. The ceiling is 1048576, so one more gives the 1048577 in the log
  // line.
  const Case cases[] = {
      {"length 0", prefix(0) + payload, "Got invalid serialized scene size 0\n"},
      {"length 4", prefix(4), "Got invalid serialized scene size 4\n"},
      {"negative length", prefix(-5) + payload, "Got invalid serialized scene size -5\n"},
      {"length above the ceiling", prefix(ovk::Radar::kMaxSerializedSceneSize + 1) + payload,
       "Got invalid serialized scene size 1048577\n"},
      {"largest length", prefix(0x7fffffff) + payload, "Got invalid serialized scene size 2147483647\n"},
      {"payload not a scene", prefix(8) + std::string("\xff\xff\xff\xff", 4), "Could not parse scene data\n"},
      {"payload cut short", prefix(static_cast<std::int32_t>(payload.size())) + payload.substr(0, payload.size() - 4),
       "Could not parse scene data\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    echofeed::deliverFrameForTest(c.frame);
    auto got = frames.take();
    // A bad frame still causes exactly one callback, with a null scene, so callbacks must check
    // the pointer before using it.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].second);
    EXPECT_EQ(log.lines(), (std::vector<Line>{{LOG_WARNING, c.line}}));
  }
  echofeed::deliverFrameForTest(prefix(static_cast<std::int32_t>(payload.size() + 4)) + payload);
  auto got = frames.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].second) << "a good frame after the bad ones";
}

TEST_F(RadarSubscriptionTest, ASecondSubscriptionOfASourceIsRefused) {
  ASSERT_TRUE(ovk::Radar::subscribe(2, kFlags, frames.callback("first")));
  // The refusal depends on the source, not on the version asked for, and it leaves the first
  // subscription working.
  EXPECT_FALSE(ovk::Radar::subscribe(2, kFlags, frames.callback("second"), ovk::Radar::RADAR_SCENE_VERSION_1));
  EXPECT_EQ(log.lines(), (std::vector<Line>{{LOG_WARNING, "Cannot have multiple radar subscriptions on one source\n"}}));
  echofeed::deliverSceneForTest(sceneWithObject(1, 1));
  auto got = frames.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "first");
}

TEST_F(RadarSubscriptionTest, FailedCreateReturnsFalseAndTheSourceCanBeSubscribedLater) {
  echofeed::failCreateForTest(true);
  EXPECT_FALSE(ovk::Radar::subscribe(2, kFlags, frames.callback()));
  EXPECT_EQ(log.lines(), (std::vector<Line>{{LOG_ERR, "Could not create subscriber for radar scene data\n"}}));
  // The library is loaded before the subscriber is created, so a failed create must also give up
  // its use of the library, or it would stay loaded with nobody subscribed.
  EXPECT_FALSE(ovk::Radar::isSceneLibraryLoadedForTest()) << "it was the only one";

  echofeed::failCreateForTest(false);
  ASSERT_TRUE(ovk::Radar::subscribe(2, kFlags, frames.callback()));
  // This time the failure happens while source 2 is subscribed; cleaning up after source 3 must
  // not unload the library under it.
  echofeed::failCreateForTest(true);
  EXPECT_FALSE(ovk::Radar::subscribe(3, kFlags, frames.callback()));
  EXPECT_TRUE(ovk::Radar::isSceneLibraryLoadedForTest()) << "source 2 still uses it";
  echofeed::deliverSceneForTest(sceneWithObject(1, 1));
  EXPECT_EQ(frames.take().size(), 1u);
}

TEST_F(RadarSubscriptionTest, RefusedSubscribeIsKeptAndDeliversOnceTheProviderIsUp) {
  echofeed::setProviderUpForTest(false);
  // Being refused by the provider differs from a failed create: the subscriber exists, so
  // subscribe returns true and only logs the code. The caller must not subscribe again, as the
  // source is now taken.
  EXPECT_TRUE(ovk::Radar::subscribe(2, kFlags, frames.callback()));
  EXPECT_EQ(log.lines(), (std::vector<Line>{{LOG_WARNING, "No valid scene provider available  (subscribe).\n"},
                                            {LOG_WARNING, "Could not subscribe to radar scene data. Code: -3\n"}}));
  echofeed::setProviderUpForTest(true);
  echofeed::deliverSceneForTest(sceneWithObject(1, 1));
  EXPECT_EQ(frames.take().size(), 1u) << "the library reconnected by itself";
}

TEST_F(RadarSubscriptionTest, WithoutClassNamesTheTableEmpties) {
  // The old entry has to disappear even though no new names replace it; otherwise ids would be
  // translated with a table that belongs to other data.
  ovk::Radar::setRadarClassificationsMap({{0, "stale"}});
  root.writeFile("/sim/radar.json", "{}");
  ASSERT_TRUE(ovk::Radar::subscribe(2, kFlags, frames.callback()));
  EXPECT_TRUE(ovk::Radar::radarClassificationsForTest().empty());
  EXPECT_EQ(log.lines(),
            (std::vector<Line>{{LOG_WARNING, "Failed to get object classifications from radar-scene-provider\n"}}));
}

TEST_F(RadarSubscriptionTest, LastUnsubscribeUnloadsAndTheNextSubscribeSetsTheEnvironmentAgain) {
  ASSERT_TRUE(ovk::Radar::subscribe(1, kFlags, frames.callback()));
  ASSERT_TRUE(ovk::Radar::subscribe(2, kFlags, frames.callback()));
  ovk::Radar::unsubscribe(1);
  EXPECT_TRUE(ovk::Radar::isSceneLibraryLoadedForTest());
  ovk::Radar::unsubscribe(2);
  EXPECT_FALSE(ovk::Radar::isSceneLibraryLoadedForTest());
  EXPECT_EQ(echofeed::subscribersForTest(), 0);

  // The variable already holds "0" when the library is loaded again. Reading "1" afterwards shows
  // that subscribe overwrites an existing value instead of setting it only when absent.
  ovk::testing::ScopedEnv cleared("RADAR_USE_SCENE_TRANSFORMATIOND", "0");
  ASSERT_TRUE(ovk::Radar::subscribe(2, kFlags, frames.callback()));
  EXPECT_TRUE(ovk::Radar::isSceneLibraryLoadedForTest());
  EXPECT_STREQ(std::getenv("RADAR_USE_SCENE_TRANSFORMATIOND"), "1");
}

// Camera changes reach the function on the poll thread; disconnect wakes that
// thread out of its poll through the eventfd and joins it before the context
// is freed.
TEST_F(RadarSubscriptionTest, TransformConnectionReportsCameraChangesUntilDisconnected) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> texts;
  ASSERT_TRUE(ovk::Radar::connect([&](std::string text) {
    std::lock_guard<std::mutex> lock(mutex);
    texts.push_back(std::move(text));
    changed.notify_all();
  }));
  // Waits for a total number of texts, not for a notification, so a text that arrived before the
  // call also counts. The 30 seconds merely bound how long a failing test hangs.
  auto waitFor = [&](std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return texts.size() >= count; });
  };
  // The first text comes without a camera change: connecting reports the current state. Waiting
  // for it makes sure the connection is running before the error and the change are injected.
  ASSERT_TRUE(waitFor(1));
  // The error goes to the log and not to the function, and the connection survives it, since the
  // change to -20 still arrives.
  wavemap::errorForTest(5, "radar unreachable");
  wavemap::cameraChangedForTest("{\"tilt\":-20}");
  ASSERT_TRUE(waitFor(2));

  ovk::Radar::disconnect();
  EXPECT_EQ(wavemap::contextsForTest(), 0);
  // texts can be read without the mutex here because disconnect has joined the thread that appends
  // to it.
  EXPECT_EQ(texts, (std::vector<std::string>{"{\"tilt\":-18.5}", "{\"tilt\":-20}"}));
  EXPECT_EQ(log.lines(), (std::vector<Line>{{LOG_WARNING, "Radar transform error code 5: radar unreachable\n"}}));
}

TEST_F(RadarSubscriptionTest, TransformFailuresAreLoggedWithTheLibrarysRecord) {
  wavemap::failCreateForTest(true);
  EXPECT_FALSE(ovk::Radar::connect([](std::string) {}));
  EXPECT_EQ(log.lines(), (std::vector<Line>{{LOG_WARNING,
                                             "libwavemap: radar transform service unavailable (code 1, "
                                             "createTransformContext)\n"}}));
  ovk::Radar::disconnect();  // releases the loaded library; there is no thread to join

  log.clear();
  // Ends the create failure set above, so that this connect gets past creating the context and
  // fails at the later step.
  wavemap::resetForTest();
  wavemap::failConnectForTest(true);
  // The true result only means that the poll thread was started. Its failure to connect is visible
  // in the log alone, which is read after disconnect has joined the thread.
  EXPECT_TRUE(ovk::Radar::connect([](std::string) {})) << "the poll thread connects, and carries on if it cannot";
  ovk::Radar::disconnect();
  EXPECT_EQ(log.lines(), (std::vector<Line>{{LOG_WARNING,
                                             "libwavemap: could not connect to the radar transform service (code 3, "
                                             "connect)\n"}}));
}

TEST_F(RadarSubscriptionTest, ReplaysTheBundledSceneInOrder) {
  const char* source = std::getenv("SW_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "the test runs with SW_SOURCE_DIR set";
  std::ifstream in(std::string(source) + "/sim/scenes/crossing.jsonl");
  std::ostringstream text;
  text << in.rdbuf();
  root.writeFile("/sim/scene.jsonl", text.str());
  std::istringstream script(text.str());
  // The expected values are parsed from the same text that was written for the library, so the
  // test holds for whatever the bundled scene contains.
  const std::vector<sim::Entry> lines = sim::parseScene(script).select(sim::Kind::radar, 0);
  ASSERT_FALSE(lines.empty());

  // The pace is set before subscribing, because the subscribe is what starts the scene playing.
  echofeed::setScenePaceForTest(sim::Pace::instant);
  ASSERT_TRUE(ovk::Radar::subscribe(2, kFlags, frames.callback()));
  echofeed::flushForTest();
  auto got = frames.take();
  ASSERT_EQ(got.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(got[i].second);
    // Only differences from the first frame are compared, as the scene's times are relative.
    // Dividing by 1e6 brings timestamps to the unit of t: lines at 0.1 and 0.3 should be 200000
    // apart, which gives 0.2. The tolerance absorbs rounding.
    EXPECT_NEAR(static_cast<double>(got[i].second->timestamp - got[0].second->timestamp) / 1e6, lines[i].t - lines[0].t,
                1e-5);
    ASSERT_EQ(got[i].second->objects.size(), lines[i].body["objects"].size());
    for (std::size_t k = 0; k < got[i].second->objects.size(); ++k) {
      EXPECT_EQ(got[i].second->objects[k]->id, lines[i].body["objects"][k]["id"].get<int>());
      EXPECT_EQ(got[i].second->objects[k]->className, lines[i].body["objects"][k]["class"].get<std::string>());
    }
  }
}

// As a camera's radar, the library answers a subscribe at once, while the
// scene it plays is still being read, and reads the scene once for all its
// subscribers (again only once the file is another).
TEST_F(RadarSubscriptionTest, SubscribesAtOnceWhileTheSceneIsReadAndReadsItOnce) {
  const std::string script =
      "{\"scene\": \"s\", \"duration\": 1}\n"
      "{\"t\": 0.1, \"channel\": 1, \"radar\": {\"objects\": [{\"id\": 7}]}}\n"
      "{\"t\": 0.2, \"channel\": 2, \"radar\": {\"objects\": [{\"id\": 8}]}}\n";
  // Empties the collector and returns the object ids sorted, since frames for two subscribers may
  // arrive interleaved in either order. Null scenes are skipped.
  const auto objectIds = [this] {
    std::vector<int> ids;
    for (const auto& frame : frames.take()) {
      if (frame.second) {
        for (const auto& o : frame.second->objects) ids.push_back(o->id);
      }
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  echofeed::setScenePaceForTest(sim::Pace::instant);
  // The count is compared relative to this value, so reads made earlier do not matter.
  const int reads = echofeed::sceneReadsForTest();
  {
    // The scene file is held back while subscribe runs. A subscribe that read the scene itself
    // could not return before the release, which is what the check on release() detects.
    ovk::testing::HeldFile held(root.at("/sim/scene.jsonl"), script);
    ASSERT_TRUE(ovk::Radar::subscribe(1, kFlags, frames.callback()));
    EXPECT_TRUE(held.release()) << "the subscribe waited for the scene to be read";
  }
  echofeed::flushForTest();
  EXPECT_EQ(objectIds(), (std::vector<int>{7, 8})) << "the library plays every channel's radar lines";

  // Removing the file first makes the write create a new one, which the library has to recognise
  // as another scene and read again.
  std::filesystem::remove(root.at("/sim/scene.jsonl"));
  root.writeFile("/sim/scene.jsonl", script);
  ASSERT_TRUE(ovk::Radar::subscribe(2, kFlags, frames.callback()));
  // Source 1 is dropped only after source 2 is subscribed, so the library stays loaded throughout
  // and can share one read of the new file between them. Each of the two new subscriptions plays
  // both lines, hence every id twice.
  ovk::Radar::unsubscribe(1);
  ASSERT_TRUE(ovk::Radar::subscribe(1, kFlags, frames.callback()));
  echofeed::flushForTest();
  EXPECT_EQ(objectIds(), (std::vector<int>{7, 7, 8, 8}));
  EXPECT_EQ(echofeed::sceneReadsForTest(), reads + 2) << "the held scene and the one written in its place";
}

}  // namespace
