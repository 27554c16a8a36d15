// The fusion adapter on a real bus with scripted tracked and motion-tracker
// scenes: fused ids kept across scenes, ended and pruned ids reported, the
// output mode following the scenarios, the scene time rule, one fused scene
// per message; and the router's fusions following the configured devices.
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
// The corners of the whole square from -1 to 1, so the area excludes none of the boxes within it.
const Config::VertexList kArea = {-1, -1, -1, 1, 1, 1, 1, -1};

// The one-second memories are what the silence tests below reckon with, and the overlap of 0.5 is
// what a motion object must reach to confirm a human track. Changing any of them moves the
// expected times and flags of those tests.
FusionConfig fusionConfig() {
  FusionConfig config;
  config.trackKinetOverlapAnalyzer.syncPolicy = "latest";
  config.trackKinetOverlapAnalyzer.iou = {{"human", 0.5f}};
  config.trackKinetOverlapAnalyzer.memoryInMs = std::chrono::milliseconds(1000);
  config.trackKinetOverlapAnalyzer.overlapMemoryInMs = 1000;
  config.classificationAnalyzer.classScorePrecisionThresholds = {{"human", 0.9f}};
  return config;
}

// With this curve the tests expect a human scored 90 to be confident and one scored 40 not to be.
const PrecisionRecallCurveMap kCurves({}, {{"human", 50.0f}});

// The class list is what makes a source's output classified; motion() alone gives a scenario
// without classes, which asks for any-motion output.
Config::MotionScenario classified(int id, int device) {
  auto scenario = motion(id, {device}, kArea);
  scenario.objectClassifications = Config::Classifications({"human"});
  return scenario;
}

// `device` sets only the camera that is configured. Each scenario names its own device, so the two
// have to agree.
std::shared_ptr<NewConfigurationMessage> scenarios(std::vector<Config::MotionScenario> motions, int device = 1) {
  return std::make_shared<NewConfigurationMessage>(configuration({camera(device)}, Triggers(std::move(motions))));
}

// Takes milliseconds. Boxes follow the position in the list, not the track id: the third track
// spans 0.2 to 0.3 whatever its id, so a track moves when one before it is dropped. Neighbours
// touch but do not overlap.
std::shared_ptr<TrackedSceneMessage> tracked(std::int64_t ms, const std::vector<int>& tracks, std::set<int> ended = {},
                                             int source = 1) {
  std::vector<TrackedObjectDetection> objects;
  for (std::size_t i = 0; i < tracks.size(); ++i)
    objects.push_back(detection(tracks[i], "human", {0.1f * static_cast<float>(i), 0.5f, 0.1f * static_cast<float>(i) + 0.1f, 0.0f}));
  return std::make_shared<TrackedSceneMessage>(source, trackedScene(ms * kMs, objects, std::move(ended), source));
}

// Keeps the order of the scene, since the tests also check which object comes first.
std::vector<int> ids(const FusedScene& scene) {
  std::vector<int> found;
  for (const FusedObject& object : scene.objects) found.push_back(object.id);
  return found;
}

// The fusion adapter on a running bus: messages go in through the bus, the
// fused scenes come back from it, one per FusedSceneMessage.
class FusionOnBus : public ::testing::Test {
 protected:
  // The standard hooks post to the bus, which is how the fused scenes reach the collector; only
  // the visual log is replaced. The bus is started before the receivers are registered.
  void SetUp() override {
    VideoInputHooks hooks = VideoInputHooks::standard();
    hooks.visualLog = log;
    adapter = std::make_shared<FusionChannelAdapter>(fusionConfig(), kCurves, hooks);
    Channel::start(-1, false);
    Channel::registerReceiver(adapter);
    Channel::registerReceiver(collector);
  }
  // The bus is reached through static calls and so is shared by the tests; each has to stop it
  // before the next one starts it.
  void TearDown() override { Channel::stop(); }

  // Sends the messages in order; the fused scenes they produced.
  std::vector<FusedScene> play(const std::vector<std::shared_ptr<Message>>& messages) {
    for (const auto& message : messages) Channel::sendMessage(message);
    // The scenes come back over the bus, so they are taken only once it has settled. Each call
    // returns the scenes of its own messages, which lets a test call play() several times in a
    // row.
    EXPECT_TRUE(collector->settle());
    std::vector<FusedScene> scenes;
    for (const auto& message : collector->take<FusedSceneMessage>()) {
      EXPECT_EQ(message->getScenes().size(), 1u);
      scenes.insert(scenes.end(), message->getScenes().begin(), message->getScenes().end());
    }
    return scenes;
  }

  // Only a consumed tag is reported as wanted, so "fusion" has to be listed here for the drawings
  // to be written down.
  std::shared_ptr<RecordingVisualLog> log = std::make_shared<RecordingVisualLog>(std::set<std::string>{"fusion"});
  std::shared_ptr<FusionChannelAdapter> adapter;
  std::shared_ptr<testing::BusCollector> collector = std::make_shared<testing::BusCollector>();
};

TEST_F(FusionOnBus, KeepsFusedIdsAndReportsEndedTracksOnce) {
  // Tracks 10, 11 and 12 become 1, 2 and 3. In the third scene the present tracks get their ids
  // before the ended ones are looked up: 12 takes 4, then the unknown 99 takes 5 only to be
  // reported as deleted.
  const auto scenes = play({scenarios({classified(1, 1)}), tracked(100, {10, 11, 12}), tracked(200, {10, 11}, {12}),
                            tracked(300, {10, 12}, {99})});  // 12 again, 99 never seen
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

TEST_F(FusionOnBus, PrunesTheLeastRecentlySeenWhenTheMapExceedsAThousand) {
  // Tracks 0 to 999 get the fused ids 1 to 1000, so a fused id here is the track id plus one.
  std::vector<int> first(1000);
  for (int i = 0; i < 1000; ++i) first[static_cast<std::size_t>(i)] = i;
  std::vector<int> second;
  for (int i = 0; i < 100; ++i) second.push_back(i);
  second.push_back(1000);  // the 1001st entry
  auto scenes = play({scenarios({classified(1, 1)}), tracked(100, first), tracked(200, second)});
  ASSERT_EQ(scenes.size(), 2u);
  EXPECT_TRUE(scenes[0].deletedObjectIds.empty()) << "1000 entries are kept";
  std::vector<int> pruned;
  // The second scene renews tracks 0 to 99 and adds track 1000. Of the 1001 entries the 400 seen
  // longest ago go, and 601 stay. Tracks 100 to 999 were all last seen in the same scene; among
  // them the lower ones go first.
  for (int fusedId = 101; fusedId <= 500; ++fusedId) pruned.push_back(fusedId);  // tracks 100 to 499
  EXPECT_EQ(scenes[1].deletedObjectIds, pruned);

  // 601 entries remained: every other track comes back under a new id.
  std::vector<int> all(1001);
  for (int i = 0; i <= 1000; ++i) all[static_cast<std::size_t>(i)] = i;
  scenes = play({tracked(300, all)});
  ASSERT_EQ(scenes.size(), 1u);
  int kept = 0;
  // Track 1000 took id 1001, the last one given so far, so any id above it belongs to a pruned
  // track that came back.
  for (const int id : ids(scenes[0])) kept += id <= 1001 ? 1 : 0;
  EXPECT_EQ(kept, 601);
}

TEST_F(FusionOnBus, OutputModeFollowsTheScenariosOfTheSource) {
  // Camera 1: scenarios with and without classes; camera 2: only without;
  // camera 3: none.
  const Box box{-0.5f, 0.5f, 0.0f, 0.0f};
  // This play() only configures. The fusions keep their state over the calls that follow, so the
  // order of the blocks below matters.
  play({std::make_shared<NewConfigurationMessage>(configuration(
      {camera(1), camera(2), camera(3)}, Triggers({classified(1, 1), motion(2, {1}, kArea), motion(3, {2}, kArea)})))});
  EXPECT_TRUE(play({kinetScene(100'000, {{7, box}}, {}, 1)}).empty())
      << "with classified output the tracked scenes drive";
  // The motion object of the scene before has been waiting and comes out with this frame. Its box
  // ends at x = 0, where the track's box begins, so they do not overlap and remain two objects.
  // The motion object comes first, with the class "unknown" and no tags.
  auto scenes = play({tracked(100, {10})});
  ASSERT_EQ(scenes.size(), 1u);
  ASSERT_EQ(scenes[0].objects.size(), 2u);
  EXPECT_EQ(scenes[0].objects[0].classScores, (std::map<std::string, float>{{"unknown", 100.0f}}));
  EXPECT_TRUE(scenes[0].objects[0].confirmedMotion);
  EXPECT_FALSE(scenes[0].objects[0].tags.has_value());
  EXPECT_EQ(scenes[0].objects[1].classScores, (std::map<std::string, float>{{"human", 90.0f}}));

  EXPECT_TRUE(play({tracked(100, {10}, {}, 2)}).empty()) << "any-motion output: tracked scenes dispatch nothing";
  // The id is 1 again although source 1 has already given out ids: each source counts for itself.
  scenes = play({kinetScene(150'000, {{7, box}}, {}, 2)});
  ASSERT_EQ(scenes.size(), 1u);
  EXPECT_EQ(scenes[0].deviceNbr, 2);
  EXPECT_EQ(ids(scenes[0]), (std::vector<int>{1}));

  EXPECT_TRUE(play({tracked(100, {10}, {}, 3), kinetScene(150'000, {{7, box}}, {}, 3)}).empty())
      << "no scenario on the source";
}

TEST_F(FusionOnBus, AModeChangeReportsThePresentObjectsAndRestartsTheIds) {
  // Repeating the same configuration changes nothing; adding the scenario without classes changes
  // the mode. The change makes no scene by itself, nor does the motion scene after it: ids 1 and 2
  // are reported as deleted with the next tracked scene. The tracks then lose their old ids, but
  // the count goes on at 3.
  const auto scenes =
      play({scenarios({classified(1, 1)}), scenarios({classified(1, 1)}), tracked(100, {10, 11}),
            scenarios({classified(1, 1), motion(2, {1}, kArea)}), kinetScene(150'000, {{7, {-0.5f, 0.5f, 0.0f, 0.0f}}}),
            tracked(200, {10, 11})});
  ASSERT_EQ(scenes.size(), 2u);
  EXPECT_EQ(ids(scenes[0]), (std::vector<int>{1, 2}));
  EXPECT_EQ(scenes[1].deletedObjectIds, (std::vector<int>{1, 2}));
  EXPECT_EQ(ids(scenes[1]), (std::vector<int>{3, 4, 5})) << "motion object first, then the tracks anew";
}

// Classified output runs on the detector alone; until the motion tracker has
// delivered a scene of the source (an empty one will do), its fused scenes
// say so, also across a change of output mode; and so they do again once the
// tracker has been silent for longer than half the second its confirmation
// of a track lasts, until it delivers again.
TEST_F(FusionOnBus, ScenesMadeWhileTheMotionTrackerDeliversNothingSaySo) {
  const auto scenes = play({scenarios({classified(1, 1), motion(2, {1}, kArea)}), tracked(100, {10}),
                            tracked(200, {10}), kinetScene(250'000, {}), tracked(300, {10}),
                            scenarios({classified(1, 1)}), tracked(400, {10}), tracked(750, {10}),
                            tracked(800, {10}), tracked(2'000, {10}), kinetScene(2'050'000, {}),
                            tracked(2'100, {10})});
  // One entry per tracked scene. The tracker's scene at 250 ms makes those from 300 ms on true. At
  // 750 ms it has been silent for exactly 500 ms, which still counts as delivering; at 800 ms it
  // is 550 ms and the flag falls. The scene at 2'050 ms raises it again.
  const std::vector<bool> expected = {false, false, true, true, true, false, false, true};
  ASSERT_EQ(scenes.size(), expected.size());
  for (size_t i = 0; i < scenes.size(); ++i) {
    EXPECT_EQ(scenes[i].motionInputDelivered, expected[i]) << "scene at " << scenes[i].timestamp << " us";
  }
}

// The motion tracker delivers, then is lost for good (its last scene at
// 100 or 200 ms): silent half a second of the detector's frames it is away,
// and the scenes say since when, however much later the first of them
// comes; silent two seconds it is lost: its objects end, reported once, and
// the scene time follows the detector's frames; with only any-motion output
// the detector's frames drive the scenes until the tracker is back. A
// tracker that never delivered leaves that output without scenes, as before.
TEST_F(FusionOnBus, AMotionTrackerLostForGoodLeavesNoObjectBehind) {
  // What one fused scene should hold. `awaySince` stays 0 as long as the tracker delivers.
  struct Expected {
    std::int64_t time;  // microseconds
    std::vector<int> objects;
    std::vector<int> deleted;
    bool motionInputDelivered;
    std::int64_t awaySince = 0;  // microseconds
  };
  struct Row {
    const char* name;
    std::vector<Config::MotionScenario> scenarios;
    std::vector<std::shared_ptr<Message>> messages;
    std::vector<Expected> scenes;
  };
  const Box box{-0.5f, 0.5f, 0.0f, 0.0f};
  // In the first row the scene time lies midway between the motion object, left at 100 ms, and the
  // track: 350 ms for the frame at 600, 1'100 ms for the one at 2'100. That frame finds exactly
  // two seconds of silence, which is not yet a loss; the one at 2'200 does, so object 1 ends and
  // the time jumps to the frame's own.
  const std::vector<Row> rows = {
      {"classified and any-motion output",
       {classified(1, 1), motion(2, {1}, kArea)},
       {kinetScene(100'000, {{7, box}}), tracked(100, {10}), tracked(600, {10}), tracked(700, {10}),
        tracked(2'100, {10}), tracked(2'200, {10}), tracked(2'400, {}, {10})},
       {{100'000, {1, 2}, {}, true},
        {350'000, {1, 2}, {}, true},
        {400'000, {1, 2}, {}, false, 600'000},
        {1'100'000, {1, 2}, {}, false, 600'000},
        {2'200'000, {2}, {1}, false, 600'000},
        {2'400'000, {}, {2}, false, 600'000}}},
      {"any-motion output alone",
       {motion(2, {1}, kArea)},
       {kinetScene(100'000, {{7, box}}), tracked(100, {10}), kinetScene(200'000, {{7, box}}), tracked(700, {10}),
        tracked(2'300, {10}), tracked(2'500, {10}), kinetScene(2'600'000, {{7, box}}), tracked(2'700, {10})},
       {{100'000, {1}, {}, true},
        {200'000, {1}, {}, true},
        {2'300'000, {}, {1}, false, 700'000},
        {2'500'000, {}, {}, false, 700'000},
        {2'600'000, {2}, {}, true}}},
      // A busy camera delivers the tracker's scenes behind the detector's
      // frames: late, not lost, so its object keeps its id in every scene.
      {"any-motion output, the tracker's scenes late",
       {motion(2, {1}, kArea)},
       {kinetScene(100'000, {{7, box}}), tracked(100, {10}), tracked(300, {10}), tracked(500, {10}),
        tracked(700, {10}), tracked(900, {10}), kinetScene(300'000, {{7, box}}), kinetScene(500'000, {{7, box}}),
        kinetScene(700'000, {{7, box}}), kinetScene(900'000, {{7, box}})},
       {{100'000, {1}, {}, true},
        {300'000, {1}, {}, false, 800'000},
        {500'000, {1}, {}, true},
        {700'000, {1}, {}, true},
        {900'000, {1}, {}, true}}},
      {"any-motion output, the tracker never delivered", {motion(2, {1}, kArea)}, {tracked(100, {10}), tracked(900, {10})}, {}},
  };
  // The adapter from SetUp() has to leave the bus, or it would answer each message too and add its
  // own scenes to those of the row.
  Channel::unregisterReceiver(adapter);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fusion of its own per row: the ids and times start afresh.
    adapter = std::make_shared<FusionChannelAdapter>(fusionConfig(), kCurves, VideoInputHooks::standard());
    Channel::registerReceiver(adapter);
    // The configuration goes first: until the source has a scenario its scenes lead to no output.
    std::vector<std::shared_ptr<Message>> messages = {scenarios(row.scenarios)};
    messages.insert(messages.end(), row.messages.begin(), row.messages.end());
    const auto scenes = play(messages);
    // An ASSERT, because the loop below indexes both lists with the same number.
    ASSERT_EQ(scenes.size(), row.scenes.size());
    for (std::size_t i = 0; i < scenes.size(); ++i) {
      SCOPED_TRACE("scene " + std::to_string(i));
      EXPECT_EQ(scenes[i].timestamp, row.scenes[i].time);
      EXPECT_EQ(ids(scenes[i]), row.scenes[i].objects);
      EXPECT_EQ(scenes[i].deletedObjectIds, row.scenes[i].deleted);
      EXPECT_EQ(scenes[i].motionInputDelivered, row.scenes[i].motionInputDelivered);
      EXPECT_EQ(scenes[i].motionInputMissingSince, row.scenes[i].awaySince);
    }
    Channel::unregisterReceiver(adapter);
  }
}

// A track stands where the tracker's object stood when the tracker was
// lost (its last scene at 100 ms, lost once silent two seconds): the
// tracker's confirmation of it lasts the overlap analyzer's memory (a
// second here) past the loss and then ends; the lost tracker's last scene
// confirms it no more.
TEST_F(FusionOnBus, ALostMotionTrackersLastSceneConfirmsNoTrackForGood) {
  const auto scenes = play({scenarios({classified(1, 1)}), kinetScene(100'000, {{7, {0.0f, 0.5f, 0.1f, 0.0f}}}),
                            tracked(100, {10}), tracked(500, {10}), tracked(700, {10}), tracked(2'000, {10}),
                            tracked(2'200, {10}), tracked(3'300, {10}), tracked(4'000, {10})});
  // At 2'000 ms the tracker has been silent for 1'900 ms and its last scene still confirms the
  // track. At 2'200 it is lost and only the memory of a second confirms; by 3'300 that has run
  // out. The box of the motion object equals the track's, so the overlap is not in doubt.
  const std::vector<bool> confirmed = {true, true, true, true, true, false, false};
  ASSERT_EQ(scenes.size(), confirmed.size());
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    ASSERT_EQ(scenes[i].objects.size(), 1u);
    EXPECT_EQ(scenes[i].objects[0].confirmedMotion, confirmed[i]) << "scene at " << scenes[i].timestamp << " us";
  }
}

TEST_F(FusionOnBus, SceneTimeIsTheMidpointOfTheObjectsAndNeverGoesBack) {
  // The middle scene has objects at 1'000'000 and 1'000'100 us, so its time is 1'000'050. Each
  // object is moved to that time along its velocity: the first forward by 50 us, the second back
  // by as much. The last scene is older and empty, and tests that time stands still instead of
  // returning to 400.
  const auto scenes = play({scenarios({motion(2, {1}, kArea)}), kinetScene(500, {}),
                            kinetScene(1'000'100, {{1, {0.0f, 0.5f, 0.5f, 0.0f}, 1.0f, 0.0f, 1'000'000},
                                                   {2, {0.0f, 0.5f, 0.5f, 0.0f}, 0.0f, 2.0f, 1'000'100}}),
                            kinetScene(400, {}, {1, 2})});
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

TEST_F(FusionOnBus, FillsTheClassifiedObjectsFromTheAnalyzers) {
  // Each track fails in at most one way: 10 passes, 11 has too low a score, and 12 has the score
  // but an unconfident track. Only 10 has a calibrated height.
  const auto scenes = play(
      {scenarios({classified(1, 1)}), std::make_shared<CalibrationSceneMessage>(1, std::map<int, int>{{10, 175}}),
       std::make_shared<TrackedSceneMessage>(
           1, trackedScene(100 * kMs, {detection(10, "human", {0, 0.5f, 0.2f, 0}, 90.0f, true),
                                       detection(11, "human", {0.5f, 0.5f, 0.7f, 0}, 40.0f, true),
                                       detection(12, "human", {0.8f, 0.5f, 0.9f, 0}, 90.0f, false)}))});
  ASSERT_EQ(scenes.size(), 1u);
  const auto& objects = scenes[0].objects;
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_TRUE(objects[0].confident);
  EXPECT_EQ(*objects[0].tags, (std::set<std::string>{"trackIsConfident"}));
  EXPECT_EQ(objects[0].realWorldHeight, std::optional<float>(175.0f));
  // The box {0, 0.5, 0.2, 0} in the polygon's order of left, right, bottom, top.
  EXPECT_EQ(objects[0].polygon, ovk::Geometry::Polygon(0.0f, 0.2f, 0.0f, 0.5f));
  EXPECT_FALSE(objects[1].confident) << "below the class threshold";
  EXPECT_FALSE(objects[1].realWorldHeight.has_value());
  EXPECT_FALSE(objects[2].confident);
  // A classified object carries a tag set even when it is empty, unlike a motion object, which has
  // none.
  ASSERT_TRUE(objects[2].tags.has_value());
  EXPECT_TRUE(objects[2].tags->empty());
  EXPECT_EQ(scenes[0].timestamp, 100'000);
  // No motion scene was played, so nothing could confirm motion.
  for (const FusedObject& object : objects) EXPECT_FALSE(object.confirmedMotion);
}

TEST_F(FusionOnBus, MotionTrackerOverlapConfirmsMotionAndTheFrameIsLogged) {
  // Both boxes are the same, so they overlap fully, well above the 0.5 needed. The motion scene
  // has to come first, since it is the tracked scene that makes the fused one.
  const auto scenes = play({scenarios({classified(1, 1)}), kinetScene(100'000, {{7, {0, 0.5f, 0.1f, 0}}}),
                            tracked(100, {10})});
  ASSERT_EQ(scenes.size(), 1u);
  EXPECT_TRUE(scenes[0].objects[0].confirmedMotion);
  const auto drawn = log->take();
  ASSERT_FALSE(drawn.empty());
  EXPECT_EQ(drawn.front(), "begin 1 fusion 100000");
  EXPECT_EQ(drawn.back(), "post");
  // The label itself ends at "0.00"; the rest is what RecordingVisualLog adds: anchor type 0, then
  // left 0 and top 0.5 of the track's box.
  EXPECT_NE(std::find(drawn.begin(), drawn.end(), "text human:1\nmotion: M\n 0, 0.00 0 0 0.5"), drawn.end());
}

TEST(FusionMessageRouter, KeepsOneFusionPerConfiguredVideoDevice) {
  std::vector<FusedScene> out;
  // Used without a bus: each route() call leaves its fused scenes in `out` before it returns.
  FusionMessageRouter router(fusionConfig(), kCurves, [&](FusedScene scene) { out.push_back(std::move(scene)); });
  // Gives each listed device one scenario for humans, so that a tracked scene is enough to make it
  // produce output.
  const auto devices = [](std::vector<Config::Device> list) {
    std::vector<Config::MotionScenario> motions;
    for (const auto& device : list) motions.push_back(classified(device.getId(), device.getId()));
    return std::make_shared<NewConfigurationMessage>(configuration(list, Triggers(motions)));
  };
  router.route(devices({camera(1), camera(2)}));
  router.route(tracked(100, {10}, {}, 2));
  // Kept only to compare addresses: the same pointer after a new configuration shows that the
  // fusion was not built again.
  const VodKinetFusion* second = router.getFusion(2);
  ASSERT_NE(second, nullptr);
  router.route(devices({camera(2), camera(3)}));
  EXPECT_EQ(router.getFusion(1), nullptr);
  EXPECT_EQ(router.getFusion(2), second) << "kept with its state";
  router.route(devices({camera(2), camera(3)}));
  EXPECT_EQ(router.getFusion(2), second) << "the same configuration changes nothing";
  router.route(tracked(200, {10, 11}, {}, 2));
  router.route(tracked(200, {20}, {}, 3));
  // One scene from device 2 before the change and one from each device after it.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(ids(out[1]), (std::vector<int>{1, 2})) << "device 2 goes on with its ids";
  EXPECT_EQ(ids(out[2]), (std::vector<int>{1})) << "device 3 starts anew";
  EXPECT_EQ(out[2].deviceNbr, 3);

  // Device 2 is still configured, but as a radar, and that ends its video fusion; device 3 is gone
  // from the list.
  router.route(std::make_shared<NewConfigurationMessage>(configuration({radar(2)})));
  EXPECT_EQ(router.getFusion(2), nullptr);
  EXPECT_EQ(router.getFusion(3), nullptr);
}

TEST(FusionMessageRouter, WarnsOnlyForAVideoSceneWithoutFusion) {
  std::vector<FusedScene> out;
  FusionMessageRouter router(fusionConfig(), kCurves, [&](FusedScene scene) { out.push_back(std::move(scene)); });
  // Captures from here on, so what the router may log while it is built is not counted.
  ovk::log::CaptureForTest log;
  router.route(kinetScene(100, {}, {}, 4));
  router.route(tracked(100, {10}, {}, 4));
  router.route(std::make_shared<CalibrationSceneMessage>(4, std::map<int, int>{}));
  router.route(nullptr);
  router.route(std::make_shared<VOD_SceneMessage>(4, 10.0f, VOD_DetectionContainer(0, {})));
  // A scenario for source 4 does not help when the device is a radar: the motion scene after it
  // still finds no fusion and makes the second warning.
  router.route(std::make_shared<NewConfigurationMessage>(configuration({radar(4)}, Triggers({classified(1, 4)}))));
  router.route(kinetScene(100, {}, {}, 4));
  EXPECT_EQ(log.count(LOG_WARNING, "Unable to pass Video::Scene to fusion. No fusion set up with source id 4\n"), 2);
  // Two lines in all, so the tracked scene, the calibration, the null message and the detector
  // message passed without a word.
  EXPECT_EQ(log.lines().size(), 2u);
  EXPECT_TRUE(out.empty());
}


TEST_F(FusionOnBus, PostsEachFusedSceneOfEachSourceAsItsOwnMessage) {
  // Source 1 is driven by its tracked scenes and source 2 by its motion scenes, so each of the
  // four messages after the configuration makes exactly one fused scene.
  const auto scenes = play({std::make_shared<NewConfigurationMessage>(configuration(
                                {camera(1), camera(2)}, Triggers({classified(1, 1), motion(2, {2}, kArea)}))),
                            tracked(100, {10, 11}), kinetScene(120'000, {{5, {0, 0.5f, 0.1f, 0}}}, {}, 2),
                            tracked(200, {11}, {10}), kinetScene(90'000, {}, {5}, 2)});
  std::vector<std::pair<int, long long>> keys;
  for (const FusedScene& scene : scenes) keys.emplace_back(scene.deviceNbr, scene.timestamp);
  // Scenes come in the order their messages were sent. Time may fall from 200'000 to 120'000
  // between sources, as the rule holds for each source alone: the empty scene of 90'000 keeps
  // source 2 at 120'000.
  EXPECT_EQ(keys, (std::vector<std::pair<int, long long>>{{1, 100'000}, {2, 120'000}, {1, 200'000}, {2, 120'000}}));
  ASSERT_EQ(scenes.size(), 4u);
  EXPECT_EQ(ids(scenes[2]), (std::vector<int>{2}));
  // Id 1 is deleted on both sources, for track 10 on the first and motion object 5 on the second;
  // an id means something only together with its device number.
  EXPECT_EQ(scenes[2].deletedObjectIds, (std::vector<int>{1}));
  EXPECT_EQ(scenes[3].deletedObjectIds, (std::vector<int>{1}));
}

}  // namespace
}  // namespace scw
