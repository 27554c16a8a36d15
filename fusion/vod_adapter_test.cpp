// The detector adapter against the detection subscriber stand-in:
// subscriptions per camera and their reconciliation, regions of interest in
// the detector's orientation, boxes in the stream's, the frame rate, and
// reconfiguration while frames arrive.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "config/ConfigurationMessages.h"
#include "fusion/FusionReceivers.h"
#include "fusion/fusion_input_testing.h"
#include "fusion/fusion_testing.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "platform/spotter/spotter_control.h"

namespace scw {
namespace {

using namespace fusion_testing;
using ovk::Geometry::Box;

constexpr const char* kDetector = R"({"classes": [{"id": 0, "name": "human"}, {"id": 1, "name": "car"}]})";

// An area whose region of interest with aspect ratio 1 is {0, 0, 1, -1}.
const Config::VertexList kLowerRightArea{0.1, -0.1, 0.9, -0.1, 0.9, -0.9};

// Serializes a detector frame the way the subscriber delivers it. Detections get ids from 1 in the
// order of the boxes, all with class 1 and score 77; an empty list gives a frame without
// detections.
std::string frameBytes(std::uint64_t timestamp, const std::vector<Box>& boxes) {
  VOD::Scene scene;
  scene.set_timestamp(timestamp);
  unsigned id = 1;
  for (const Box& box : boxes) {
    VOD::Detection* d = scene.add_detections();
    d->set_left(box.left);
    d->set_top(box.top);
    d->set_right(box.right);
    d->set_bottom(box.bottom);
    d->set_id(id++);
    d->set_det_class(1);
    d->set_score(77);
    // Tracked but unconfident, so that a test can tell the two properties apart: the detection has
    // to report true for one and false for the other.
    d->set_detection_status(VOD::Detection::TRACKED_UNCONFIDENT);
  }
  return scene.SerializeAsString();
}

class VodAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root.writeFile("/sim/detector.json", kDetector);
    spotter::resetForTest();
    ovk::VOD::Handler::resetForTest();
  }
  void TearDown() override {
    // The adapter is a member and would still be subscribed here, so it has to be destroyed before
    // the subscriptions are counted.
    adapter.reset();
    EXPECT_EQ(spotter::subscribersForTest(), 0) << "a detector subscription was left behind";
  }

  // Builds the adapter with an aspect ratio of 1 for sources 1 to 3. Without regionOfInterest the
  // flag stays unset rather than off. onPost, if given, sees each message after the doubles have
  // stored it.
  void start(bool regionOfInterest, const std::set<std::string>& classes = {"car", "human", "bicycle"},
             std::function<void(const Message&)> onPost = nullptr) {
    FeatureFlags flags;
    if (regionOfInterest) flags.isVodRegionOfInterestEnabled.value = true;
    VideoCapabilities video;
    for (int source = 1; source <= 3; ++source) video.sources[source].sensorAspectRatio = 1.0f;
    VideoInputHooks hooks = doubles.hooks();
    if (onPost) {
      // The capture copies the original hook before the assignment replaces it. The message is
      // moved into that hook, so a second shared pointer keeps it alive for onPost.
      hooks.post = [post = hooks.post, onPost](std::shared_ptr<Message> message) {
        const std::shared_ptr<Message> seen = message;
        post(std::move(message));
        onPost(*seen);
      };
    }
    adapter = std::make_unique<VOD_ChannelAdapter>(classes, ParamSnapshot<VideoCapabilities, FeatureFlags>(video, flags),
                                                   std::move(hooks));
  }
  void configure(const std::vector<Config::Device>& devices, const Triggers& triggers = {}) {
    adapter->receive(std::make_shared<NewConfigurationMessage>(configuration(devices, triggers)));
  }
  std::vector<std::pair<int, Box>> regions() {
    std::vector<std::pair<int, Box>> found;
    for (const auto& [index, box] : spotter::channelConfigurationsForTest()) {
      found.push_back({index + 1, Box{box.left(), box.top(), box.right(), box.bottom()}});
    }
    return found;
  }

  ovk::testing::TempDeviceRoot root;
  ovk::clock::ManualClockForTest clock;  // the retry thread passes only when asked
  ovk::log::CaptureForTest log;
  InputDoubles doubles;
  // Declared last, so that the clock, the log and the doubles it works with outlive it.
  std::unique_ptr<VOD_ChannelAdapter> adapter;
};

TEST_F(VodAdapterTest, SubscribesEveryCameraAndFollowsNewConfigurations) {
  start(false);
  configure({camera(1), radar(2)});
  EXPECT_EQ(spotter::subscribedForTest(0), 1);
  EXPECT_EQ(spotter::subscribedForTest(1), 0);

  configure({camera(2), camera(3)});
  EXPECT_EQ(spotter::subscribedForTest(0), 0);
  EXPECT_EQ(spotter::subscribedForTest(1), 1);
  EXPECT_EQ(spotter::subscribedForTest(2), 1);
  // The same configuration again must leave one subscription per channel and make no further
  // observers.
  configure({camera(2), camera(3)});
  EXPECT_EQ(spotter::subscribedForTest(1), 1);
  EXPECT_TRUE(regions().empty());
  std::lock_guard<std::mutex> lock(doubles.mutex);
  EXPECT_EQ(doubles.observersMade, (std::vector<int>{1, 2, 3}));
}

TEST_F(VodAdapterTest, HandsTheRegionOfInterestInTheDetectorsOrientation) {
  doubles.orientations[1] = {90, false};
  start(true);
  const Triggers area{{motion(1, {1}, kLowerRightArea)}};
  configure({camera(1), radar(2)}, area);
  // The region {0, 0, 1, -1} is in the stream's orientation, and frames are turned by (x, y) to
  // (y, -x). The detector needs the reverse, (x, y) to (-y, x), which gives left 0, top 1, right
  // 1, bottom 0.
  EXPECT_EQ(regions(), (std::vector<std::pair<int, Box>>{{1, {0, 1, 1, 0}}}));
  EXPECT_EQ(spotter::subscribedForTest(0), 1);

  // Unchanged, or moved by less than 1e-5: no new subscription.
  configure({camera(1)}, area);
  // The corner moves by 0.000001, under the limit, so the list of regions does not grow.
  configure({camera(1)}, Triggers{{motion(1, {1}, {0.100001, -0.1, 0.9, -0.1, 0.9, -0.9})}});
  EXPECT_EQ(regions().size(), 1u);

  // Moved: torn down and subscribed again with the new region, once.
  configure({camera(1)}, Triggers{{motion(1, {1}, {0.2, -0.1, 0.9, -0.1, 0.9, -0.9})}});
  ASSERT_EQ(regions().size(), 2u);
  EXPECT_EQ(regions()[1].first, 1);
  // Moving the area's left edge from 0.1 to 0.2 moves the region's left edge from 0 to 0.1. Turned
  // back for the detector, that left edge is the bottom one.
  EXPECT_EQ(regions()[1].second, (Box{0, 1, 1, 0.1f}));
  EXPECT_EQ(spotter::subscribedForTest(0), 1);

  // Away and back with the same region: set up with the stored region, no restart.
  configure({radar(2)});
  EXPECT_EQ(spotter::subscribedForTest(0), 0);
  configure({camera(1)}, Triggers{{motion(1, {1}, {0.2, -0.1, 0.9, -0.1, 0.9, -0.9})}});
  EXPECT_EQ(spotter::subscribedForTest(0), 1);
  // One more entry, not two: the new subscription carries the right region from the start and is
  // not made over afterwards.
  EXPECT_EQ(regions().size(), 3u);
}

TEST_F(VodAdapterTest, AnUnsetFlagOrAspectRatioLeavesTheRegionOutAndSubscribes) {
  // Flag unset.
  adapter = std::make_unique<VOD_ChannelAdapter>(std::set<std::string>{"human"},
                                                 ParamSnapshot<VideoCapabilities, FeatureFlags>(), doubles.hooks());
  configure({camera(1)}, Triggers{{motion(1, {1}, kLowerRightArea)}});
  EXPECT_EQ(spotter::subscribedForTest(0), 1);
  EXPECT_TRUE(log.contains(LOG_WARNING, "VOD_ChannelAdapter: feature flag isVodRegionOfInterestEnabled is unset, "
                                        "no region of interest for the detector\n"));
  // Assigning the second adapter straight away would build it while the first was still
  // subscribed, so the first one goes before that.
  adapter.reset();

  // Flag on, no aspect ratio for source 1.
  FeatureFlags flags;
  flags.isVodRegionOfInterestEnabled.alwaysOn = true;
  // Built by hand because start() fills in the aspect ratios, and this case needs them missing.
  // The camera must still be subscribed, only without a region.
  adapter = std::make_unique<VOD_ChannelAdapter>(
      std::set<std::string>{"human"}, ParamSnapshot<VideoCapabilities, FeatureFlags>(VideoCapabilities(), flags),
      doubles.hooks());
  configure({camera(1)}, Triggers{{motion(1, {1}, kLowerRightArea)}});
  EXPECT_EQ(spotter::subscribedForTest(0), 1);
  EXPECT_TRUE(regions().empty());
  EXPECT_TRUE(log.contains(LOG_WARNING, "VOD_ChannelAdapter: Parameter value is unset: sensorAspectRatio, "
                                        "no region of interest for channel 1\n"));
}

TEST_F(VodAdapterTest, PostsFramesInTheStreamsOrientationWithTheFrameRate) {
  doubles.orientations[1] = {90, false};
  doubles.orientations[2] = {0, true};
  start(false);
  configure({camera(1), camera(2)});

  // Turned by 90, this box spans x from 0 to 1 and y from 0 to -1, so it arrives as {0, 0, 1, -1}.
  spotter::deliverForTest(0, frameBytes(1'999'999, {{0, 1, 1, 0}}));
  spotter::deliverForTest(1, frameBytes(5'000, {{0.25f, 0.5f, 0.75f, -0.5f}}));
  spotter::deliverForTest(0, frameBytes(2'000'000, {}));
  auto frames = doubles.posted.take<VOD_SceneMessage>();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]->getSourceId(), 1);
  // Fewer than forty frames have come, so this is the default rate and not one measured from the
  // two timestamps.
  EXPECT_EQ(frames[0]->getFps(), 15.0f);
  const VOD_DetectionContainer& first = frames[0]->getVOD_Detections();
  EXPECT_EQ(first.timestamp, 1'999'999);
  ASSERT_EQ(first.detections.size(), 1u);
  const VOD_Detection& car = first.detections[0];
  EXPECT_EQ(car.getBox(), (Box{0, 0, 1, -1}));
  EXPECT_EQ(car.getTrackId(), 1);
  EXPECT_EQ(car.getClassification().getClass(), "car");
  EXPECT_EQ(car.getClassification().getScore(), 77.0);
  EXPECT_TRUE(car.isDetectionTracked());
  EXPECT_FALSE(car.isTrackConfident());
  EXPECT_EQ(frames[1]->getSourceId(), 2);
  // Mirroring negates x and thereby swaps the sides: 0.25 to 0.75 becomes -0.75 to -0.25, with
  // left still the smaller. Top and bottom stay as they are.
  EXPECT_EQ(frames[1]->getVOD_Detections().detections.at(0).getBox(), (Box{-0.75f, 0.5f, -0.25f, -0.5f}));
  EXPECT_TRUE(frames[2]->getVOD_Detections().detections.empty());
}

TEST_F(VodAdapterTest, PlaysTheSceneScriptOfItsCameras) {
  // Channel 2 is a radar here, so its line must not produce a frame. The last line has no
  // detections, only the deletion of object 7, and still has to arrive as an empty frame.
  root.writeFile("/sim/scene.jsonl", R"({"scene": "two frames", "duration": 1.0}
{"t": 0.1, "channel": 1, "detector": {"detections": [{"id": 7, "class": "car", "box": [0, 1, 1, 0], "score": 60, "status": 2}], "events": []}}
{"t": 0.1, "channel": 2, "detector": {"detections": [{"id": 8, "class": "human", "box": [0, 1, 1, 0], "score": 60, "status": 2}], "events": []}}
{"t": 0.2, "channel": 1, "detector": {"detections": [], "events": [{"delete": 7}]}}
)");
  spotter::setScenePaceForTest(sim::Pace::instant);
  doubles.orientations[1] = {90, false};
  start(false);
  configure({camera(1), radar(2)});
  spotter::flushForTest();
  const auto frames = doubles.posted.take<VOD_SceneMessage>();
  ASSERT_EQ(frames.size(), 2u);
  for (const auto& frame : frames) EXPECT_EQ(frame->getSourceId(), 1);
  const auto& detections = frames[0]->getVOD_Detections().detections;
  ASSERT_EQ(detections.size(), 1u);
  EXPECT_EQ(detections[0].getTrackId(), 7);
  EXPECT_EQ(detections[0].getBox(), (Box{0, 0, 1, -1}));
  EXPECT_TRUE(detections[0].isTrackConfident());
  EXPECT_TRUE(frames[1]->getVOD_Detections().detections.empty());
  EXPECT_LT(frames[0]->getVOD_Detections().timestamp, frames[1]->getVOD_Detections().timestamp);
}

TEST_F(VodAdapterTest, FrameRateIsTheDefaultUntilFortyFramesThenMeasured) {
  start(false);
  configure({camera(1)});
  struct Case {
    std::uint64_t spanNs;  // from the first to the fortieth frame
    float fps;
  };
  // Forty frames have 39 gaps: 2.6 s / 39 is about 66.7 ms, or 15 a second, and 3.9 s / 39 is 100
  // ms, or 10 a second. The first rate equals the default, so it is the second that shows the rate
  // is measured.
  for (const Case& c : {Case{2'600'000'000, 15.0f}, Case{3'900'000'000, 10.0f}}) {
    configure({camera(1)});  // resets the meter
    for (int frame = 0; frame < 40; ++frame) {
      // Multiplying before dividing keeps rounding from adding up from frame to frame: frame 39
      // falls exactly spanNs after frame 0.
      spotter::deliverForTest(0, frameBytes(1'000'000'000 + c.spanNs * frame / 39, {}));
    }
    const auto frames = doubles.posted.take<VOD_SceneMessage>();
    ASSERT_EQ(frames.size(), 40u);
    for (int frame = 0; frame < 39; ++frame) EXPECT_EQ(frames[frame]->getFps(), 15.0f) << frame;
    EXPECT_NEAR(frames[39]->getFps(), c.fps, 1e-3);
  }
}

TEST_F(VodAdapterTest, OnlyClassesTheDetectorTableListsAreRequested) {
  // "bicycle" is not a detector class: asking for it would park the channel.
  start(false, {"bicycle", "human"});
  configure({camera(1)});
  EXPECT_EQ(spotter::subscribedForTest(0), 1);
  EXPECT_FALSE(ovk::VOD::Handler::isPendingForTest(1));
  // The supported classes are a fixed set, wider than the two in this test's detector table. Being
  // supported is therefore not enough for a class to be requested.
  EXPECT_EQ(getVOD_SupportedClasses(), (std::set<std::string>{"animal", "bus", "car", "human", "human_head",
                                                              "motorcycle_bicycle", "truck", "vehicle",
                                                              "vehicle_other"}));
}

// Frames keep arriving on the library's thread while configurations take
// channels away, bring them back and move their regions; once every camera
// is subscribed again its frames still reach the bus.
TEST_F(VodAdapterTest, ReconfiguresWhileFramesArrive) {
  std::mutex mutex;
  std::condition_variable posted;
  bool scenePosted = false;  // guarded by mutex
  start(true, {"car", "human", "bicycle"}, [&](const Message& message) {
    // Other message types can pass through the same hook, and only a detector frame may count as
    // the arrival waited for below.
    if (dynamic_cast<const VOD_SceneMessage*>(&message) == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex);
    scenePosted = true;
    posted.notify_all();
  });
  configure({camera(1), camera(2)});
  std::atomic<bool> stop{false};
  std::atomic<int> delivered{0};
  std::thread frames([&] {
    for (std::uint64_t time = 1; !stop; ++time) {
      spotter::deliverForTest(0, frameBytes(time * 1000, {{0, 1, 1, 0}}));
      spotter::deliverForTest(1, frameBytes(time * 1000, {}));
      ++delivered;
    }
  });
  // At least 30 reconfigurations, with frames arriving during them.
  for (int round = 0; round < 30 || delivered < 30; ++round) {
    // Shifts the area by 0.01 each round, far more than the 1e-5 that counts as unchanged, so
    // source 1 gets a new region while frames arrive.
    const double x = 0.1 + 0.01 * round;
    configure({camera(1)}, Triggers{{motion(1, {1}, {x, -0.1, 0.9, -0.1, 0.9, -0.9})}});
    // Between them, these two configurations take each channel away once per round, and the third
    // brings both back.
    configure({camera(2)});
    configure({camera(1), camera(2)});
  }
  {
    // What reached the bus so far may all have come while a channel was
    // away: the frames go on until one comes while both are subscribed.
    std::unique_lock<std::mutex> lock(mutex);
    // Cleared under the lock after the last configuration, so only a frame posted from now on ends
    // the wait. The delivering thread must still be running here, which is why it is stopped only
    // afterwards.
    scenePosted = false;
    EXPECT_TRUE(posted.wait_for(lock, std::chrono::seconds(60), [&] { return scenePosted; }))
        << "no frame reached the bus within 60 s of the last configuration";
  }
  stop = true;
  // The hook refers to this test's locals while the adapter lives on until TearDown, so deliveries
  // have to end before the body returns.
  frames.join();
}

}  // namespace
}  // namespace scw
