// The tracker adapter: tracked scenes with their ended tracks, the drop rule
// of the realtime throttle on a manual clock, ended ids carried over dropped
// scenes, and the "tracker" visual log.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <stdexcept>

#include "config/ConfigurationMessages.h"
#include "fusion/FusionReceivers.h"
#include "fusion/fusion_input_testing.h"
#include "fusion/fusion_testing.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"

namespace scw {
namespace {

using namespace fusion_testing;
using ovk::Geometry::Box;

// Drops exactly the scenes it is told to, in order.
class ScriptedThrottle : public TrackedSceneThrottleStrategy {
 public:
  explicit ScriptedThrottle(std::deque<bool>& drops) : drops_(drops) {}
  bool shouldThrottleTrackedScene(const TrackedVodScene&) override {
    if (drops_.empty()) return false;
    const bool drop = drops_.front();
    drops_.pop_front();
    return drop;
  }

 private:
  std::deque<bool>& drops_;
};

std::shared_ptr<Message> frame(int source, const std::vector<int>& ids, std::uint64_t time = 1000) {
  std::vector<VOD_Detection> detections;
  for (int id : ids) {
    detections.emplace_back(id, "human", std::vector<ovk::VOD::Attribute>{{"clothing_upper_color", "red", 70}},
                            Box{-0.5f, 0.5f, 0.0f, -0.25f}, 80 + id, ovk::VOD::TRACKED_CONFIDENT);
  }
  return std::make_shared<VOD_SceneMessage>(source, 15.0f, VOD_DetectionContainer(time, std::move(detections)));
}

class TrackerAdapterTest : public ::testing::Test {
 protected:
  TrackerAdapterTest()
      : adapter({{"human", 0.5f}}, PrecisionRecallCurveMap({}), std::make_unique<ScriptedThrottle>(drops),
                doubles.hooks()) {}

  void configure(const std::vector<Config::Device>& devices) {
    adapter.receive(std::make_shared<NewConfigurationMessage>(configuration(devices)));
  }
  // What each posted scene holds: source, object ids and ended ids.
  std::vector<std::string> scenes() {
    std::vector<std::string> texts;
    for (const auto& message : doubles.posted.take<TrackedSceneMessage>()) {
      const TrackedVodScene& scene = message->getTrackedScene();
      EXPECT_EQ(message->getSourceId(), scene.sourceId);
      std::string text = std::to_string(scene.sourceId) + ":";
      for (const auto& object : scene.objects) text += " " + std::to_string(object.trackId);
      text += " |";
      for (int id : scene.removedTrackIds) text += " " + std::to_string(id);
      texts.push_back(text);
    }
    return texts;
  }

  std::deque<bool> drops;
  InputDoubles doubles;
  TrackerChannelAdapter adapter;
};

TEST_F(TrackerAdapterTest, ScenesCarryTheirObjectsAndTheTracksThatEnded) {
  configure({camera(1), camera(2), radar(3)});
  adapter.receive(frame(1, {1, 2}, 123456789));
  adapter.receive(frame(1, {2, 3}));
  adapter.receive(frame(1, {}));
  adapter.receive(frame(2, {5, 5}));  // one id twice: two objects, one track
  adapter.receive(frame(2, {}));
  adapter.receive(frame(3, {9}));     // the radar's id: not a source
  EXPECT_EQ(scenes(), (std::vector<std::string>{"1: 1 2 |", "1: 2 3 | 1", "1: | 2 3", "2: 5 5 |", "2: | 5", "3: |"}));

  adapter.receive(frame(1, {4}, 123456789));
  const auto posted = doubles.posted.take<TrackedSceneMessage>();
  ASSERT_EQ(posted.size(), 1u);
  const TrackedVodScene& scene = posted[0]->getTrackedScene();
  EXPECT_EQ(scene.timestamp, 123456789);
  ASSERT_EQ(scene.objects.size(), 1u);
  const TrackedObjectDetection& object = scene.objects[0];
  EXPECT_EQ(object.box, (Box{-0.5f, 0.5f, 0.0f, -0.25f}));
  EXPECT_FLOAT_EQ(object.score, 84.0f);
  EXPECT_EQ(object.className, "human");
  ASSERT_EQ(object.attributes.size(), 1u);
  EXPECT_EQ(object.attributes[0].className, "red");
  EXPECT_TRUE(object.isTrackConfident);
}

TEST_F(TrackerAdapterTest, NothingIsTrackedBeforeTheFirstDetection) {
  configure({camera(1)});
  adapter.receive(frame(1, {}));
  adapter.receive(frame(1, {}));
  adapter.receive(frame(1, {7}));
  adapter.receive(frame(1, {}));
  EXPECT_EQ(scenes(), (std::vector<std::string>{"1: |", "1: |", "1: 7 |", "1: | 7"}));
}

TEST_F(TrackerAdapterTest, ANewConfigurationAddsAndRemovesSources) {
  configure({camera(1), camera(2)});
  adapter.receive(frame(1, {1}));
  adapter.receive(frame(2, {2}));
  configure({camera(2), camera(4)});
  adapter.receive(frame(1, {1}));  // gone: no tracking
  adapter.receive(frame(2, {}));   // kept: its ids stay
  adapter.receive(frame(4, {3}));  // added
  configure({camera(1), camera(2), camera(4)});
  adapter.receive(frame(1, {}));   // back, without its old ids
  EXPECT_EQ(scenes(), (std::vector<std::string>{"1: 1 |", "2: 2 |", "1: |", "2: | 2", "4: 3 |", "1: |"}));
}

TEST_F(TrackerAdapterTest, EndedTracksOfDroppedScenesReachTheNextPostedSceneOfTheirSource) {
  configure({camera(1), camera(2)});
  drops = {false, false, true, true, false, false};
  adapter.receive(frame(2, {1, 2}));
  adapter.receive(frame(1, {8}));
  adapter.receive(frame(2, {2}));  // dropped: 1 ended
  adapter.receive(frame(2, {}));   // dropped: 2 ended
  adapter.receive(frame(1, {}));   // posted: 8 ended, nothing of source 2
  adapter.receive(frame(2, {3}));  // posted with 1 and 2
  EXPECT_EQ(scenes(), (std::vector<std::string>{"2: 1 2 |", "1: 8 |", "1: | 8", "2: 3 | 1 2"}));
}

// Frames stamped out of the clock's range or ahead of the rest of their
// stream, between good frames, through the realtime throttle: they are
// dropped without touching the track bookkeeping, each kind logged once, and
// the good frames after them all reach the bus.
TEST(TrackerAdapterHostileTimes, OnlyTheBadFramesAreDropped) {
  ovk::clock::ManualClockForTest clock;
  ovk::log::CaptureForTest log;
  InputDoubles doubles;
  TrackerChannelAdapter adapter({}, PrecisionRecallCurveMap({}),
                                std::make_unique<TrackedSceneRealtimeThrottleStrategy>(), doubles.hooks());
  adapter.receive(std::make_shared<NewConfigurationMessage>(configuration({camera(1)})));
  const auto now = [] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(ovk::clock::steadyNow().time_since_epoch()).count());
  };
  struct Case {
    const char* what;
    std::uint64_t (*time)(std::uint64_t now);
    bool posted;
  };
  const Case cases[] = {
      {"good", [](std::uint64_t t) -> std::uint64_t { return t - 30'000'000; }, true},
      {"2^63 ns", [](std::uint64_t) -> std::uint64_t { return 1ull << 63; }, false},
      {"2^63 + 1 ns", [](std::uint64_t) -> std::uint64_t { return (1ull << 63) + 1; }, false},
      {"2^64 - 1 ns", [](std::uint64_t) -> std::uint64_t { return ~0ull; }, false},
      {"2 s ahead", [](std::uint64_t t) -> std::uint64_t { return t + 2'000'000'000; }, false},
      {"2^63 - 1 ns", [](std::uint64_t) -> std::uint64_t { return (1ull << 63) - 1; }, false},
      {"1 s ahead", [](std::uint64_t t) -> std::uint64_t { return t + 1'000'000'000; }, false},
      {"0.45 s ahead of the stream", [](std::uint64_t t) -> std::uint64_t { return t + 420'000'000; }, true},
      {"good, 0.45 s later than that one", [](std::uint64_t t) -> std::uint64_t { return t - 30'000'000; }, true},
  };
  int id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clock.advance(std::chrono::milliseconds(33));
    adapter.receive(frame(1, {id++}, c.time(now())));
    EXPECT_EQ(doubles.posted.take<TrackedSceneMessage>().size(), c.posted ? 1u : 0u);
  }
  EXPECT_EQ(log.count(LOG_WARNING, "Dropped detector frames with a time outside the clock's range\n"), 1);
  EXPECT_EQ(log.count(LOG_WARNING, "Dropped detector frames stamped ahead of the rest of their stream\n"), 1);

  // The future frame, then 100 good frames: all posted. The future frame's
  // tracks end in the next posted scene, like those of any dropped frame;
  // the frame out of range never reaches the bookkeeping.
  InputDoubles fresh;
  TrackerChannelAdapter second({}, PrecisionRecallCurveMap({}),
                               std::make_unique<TrackedSceneRealtimeThrottleStrategy>(), fresh.hooks());
  second.receive(std::make_shared<NewConfigurationMessage>(configuration({camera(1)})));
  second.receive(frame(1, {1}, now() - 20'000'000));
  second.receive(frame(1, {2}, now() + 2'000'000'000));
  second.receive(frame(1, {1u << 20}, 1ull << 63));
  for (int i = 0; i < 100; ++i) {
    clock.advance(std::chrono::milliseconds(33));
    second.receive(frame(1, {3}, now() - 20'000'000));
  }
  const auto posted = fresh.posted.take<TrackedSceneMessage>();
  ASSERT_EQ(posted.size(), 101u);
  EXPECT_EQ(posted[1]->getTrackedScene().removedTrackIds, (std::set<int>{1, 2}));
  EXPECT_EQ(posted[2]->getTrackedScene().removedTrackIds, std::set<int>{});
}

TEST(VodTrackerAdapter, SourceBookkeeping) {
  ovk::log::CaptureForTest log;
  VodTrackerAdapter tracker;
  tracker.addSource(1);
  EXPECT_EQ(tracker.updateTrackIds(1, {4, 5}), std::set<int>{});
  tracker.addSource(1);
  EXPECT_TRUE(log.contains(LOG_WARNING, "VodTrackerAdapter: Source with id 1 already exists.\n"));
  EXPECT_EQ(tracker.updateTrackIds(1, {5}), std::set<int>{4});
  tracker.removeSource(1);
  tracker.removeSource(2);
  EXPECT_THROW(tracker.updateTrackIds(1, {}), std::out_of_range);
}

TEST(RealtimeThrottle, DropsScenesHalfASecondLaterThanTheBestLatency) {
  using std::chrono::nanoseconds;
  ovk::clock::ManualClockForTest clock;
  ovk::log::CaptureForTest log;
  TrackedSceneRealtimeThrottleStrategy throttle;
  const auto now = [] {
    return std::chrono::duration_cast<nanoseconds>(ovk::clock::steadyNow().time_since_epoch()).count();
  };
  const auto sceneWithLatency = [&](std::int64_t latency) {
    TrackedVodScene scene;
    scene.timestamp = now() - latency;
    return scene;
  };
  struct Step {
    std::int64_t advance;  // nanoseconds before the scene
    std::int64_t latency;  // negative: stamped ahead of the clock
    bool dropped;
    std::int64_t minLatency;
    int logLines;    // "Throttled" lines so far
    int aheadLines;  // "ahead of the rest of their stream" lines so far
  };
  const Step steps[] = {
      {0, 100'000'000, false, 100'000'000, 0, 0},
      {1000, 599'999'999, false, 100'000'000, 0, 0},
      {1000, 600'000'000, true, 100'000'000, 1, 0},
      {1000, 700'000'000, true, 100'000'000, 1, 0},          // within 600 s of the log
      {1000, 50'000'000, false, 50'000'000, 1, 0},           // a better latency lowers the minimum
      {1000, 549'999'999, false, 50'000'000, 1, 0},
      {1000, 550'000'000, true, 50'000'000, 1, 0},
      {599'999'996'000, 900'000'000, true, 50'000'000, 1, 0},  // exactly 600 s after the log
      {1, 900'000'000, true, 50'000'000, 2, 0},
      {1000, 50'000'000, false, 50'000'000, 2, 0},           // the minimum itself is kept
      {1000, -2'000'000'000, true, 50'000'000, 2, 1},        // from the future: dropped, not learned
      {1000, -1'000'000'001, true, 50'000'000, 2, 1},        // logged once per 600 s
      {1000, 50'000'000, false, 50'000'000, 2, 1},           // the next scene is not late
      {600'000'000'000, -1'500'000'000, true, 50'000'000, 2, 2},
      {1000, -450'000'000, true, 50'000'000, 2, 2},          // half a second ahead of the best
      {1000, -449'999'999, false, -449'999'999, 2, 2},       // less: kept, and the best latency
  };
  int index = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(index++);
    clock.advance(nanoseconds(step.advance));
    EXPECT_EQ(throttle.shouldThrottleTrackedScene(sceneWithLatency(step.latency)), step.dropped);
    EXPECT_EQ(throttle.getMinLatencyForTest(), step.minLatency);
    EXPECT_EQ(log.count(LOG_INFO, "Throttled tracked scene messages\n"), step.logLines);
    EXPECT_EQ(log.count(LOG_WARNING, "Dropped detector frames stamped ahead of the rest of their stream\n"),
              step.aheadLines);
  }
}

// Detector streams of a frame every 66 ms, 40 to 50 ms late by our clock
// once the detector's own offset is taken out. An offset of any size between
// its clock and ours posts every frame; a frame far ahead of its stream is
// dropped alone, glitches every 40th frame cost only the glitching frames,
// and a real step of the detector's clock costs one run of frames until the
// best latency is learned again.
TEST(RealtimeThrottle, OnlyFramesAheadOfTheirStreamAreDropped) {
  ovk::clock::ManualClockForTest clock;
  clock.advance(std::chrono::hours(1));  // so that a detector 10 minutes behind still has times
  ovk::log::CaptureForTest log;
  constexpr std::int64_t second = 1'000'000'000;
  const int run = TrackedSceneRealtimeThrottleStrategy::kRelearnAfterLateScenes;
  struct Case {
    const char* name;
    int frames;
    std::function<std::int64_t(int frame)> offset;  // how far the detector's clock is ahead of ours
    int posted;
  };
  const Case cases[] = {
      {"10 minutes behind", 1000, [](int) { return -600 * second; }, 1000},
      {"2 s behind", 1000, [](int) { return -2 * second; }, 1000},
      {"in step", 1000, [](int) { return std::int64_t{0}; }, 1000},
      {"2 s ahead", 1000, [](int) { return 2 * second; }, 1000},
      {"10 minutes ahead", 1000, [](int) { return 600 * second; }, 1000},
      {"one frame an hour ahead", 1000, [](int frame) { return frame == 500 ? 3600 * second : 0; }, 999},
      {"a frame 0.9 s ahead in every 40", 2000,
       [](int frame) { return frame % 40 == 39 ? 900'000'000 : std::int64_t{0}; }, 1950},
      {"the detector's clock set forward 5 s", 1000, [](int frame) { return frame < 500 ? 0 : 5 * second; },
       1000 - (run - 1)},
      {"the detector's clock set back 5 s", 1000, [](int frame) { return frame < 500 ? 0 : -5 * second; },
       1000 - (run - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackedSceneRealtimeThrottleStrategy throttle;
    int posted = 0;
    for (int frame = 0; frame < c.frames; ++frame) {
      clock.advance(std::chrono::milliseconds(66));
      const std::int64_t now =
          std::chrono::duration_cast<std::chrono::nanoseconds>(ovk::clock::steadyNow().time_since_epoch()).count();
      TrackedVodScene scene;
      scene.timestamp = now - (40 + frame % 3 * 5) * 1'000'000 + c.offset(frame);
      if (!throttle.shouldThrottleTrackedScene(scene)) ++posted;
    }
    EXPECT_EQ(posted, c.posted);
  }
}

// A first scene 0.9 s ahead has nothing to be measured against: it makes
// every real scene look late, until a run of late scenes in a row re-learns
// the best latency from that run; a scene kept in between starts the run anew.
TEST(RealtimeThrottle, RelearnsTheBestLatencyAfterARunOfLateScenes) {
  ovk::clock::ManualClockForTest clock;
  ovk::log::CaptureForTest log;
  TrackedSceneRealtimeThrottleStrategy throttle;
  const auto offer = [&](std::int64_t latency) {
    clock.advance(std::chrono::milliseconds(33));
    TrackedVodScene scene;
    scene.timestamp =
        std::chrono::duration_cast<std::chrono::nanoseconds>(ovk::clock::steadyNow().time_since_epoch()).count() -
        latency;
    return throttle.shouldThrottleTrackedScene(scene);
  };
  const int run = TrackedSceneRealtimeThrottleStrategy::kRelearnAfterLateScenes;
  EXPECT_FALSE(offer(-900'000'000));
  for (int i = 1; i < run; ++i) EXPECT_TRUE(offer(50'000'000 + i % 3 * 1'000'000)) << i;
  EXPECT_FALSE(offer(-800'000'000));  // close enough to the bad minimum: kept, the run restarts
  for (int i = 1; i < run; ++i) EXPECT_TRUE(offer(50'000'000)) << i;
  EXPECT_FALSE(offer(60'000'000));  // the run is complete: its best latency, 50 ms, is the minimum
  EXPECT_EQ(throttle.getMinLatencyForTest(), 50'000'000);
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(offer(45'000'000 + i % 2 * 400'000'000)) << i;
  EXPECT_TRUE(offer(600'000'000));  // still half a second over the best
}

TEST(TrackerVisualLog, DrawsEachObjectsBoxAndIdWhenTrackerIsWanted) {
  for (bool wanted : {true, false}) {
    SCOPED_TRACE(wanted);
    InputDoubles doubles;
    doubles.log = std::make_shared<RecordingVisualLog>(wanted ? std::set<std::string>{"tracker"}
                                                              : std::set<std::string>{"kinet", "scene"});
    TrackerChannelAdapter adapter({}, PrecisionRecallCurveMap({}),
                                  std::make_unique<TrackedSceneRealtimeThrottleStrategy>(), doubles.hooks());
    adapter.receive(std::make_shared<NewConfigurationMessage>(configuration({camera(1)})));
    adapter.receive(frame(1, {7}, 5'000'000));
    adapter.receive(frame(1, {}, 6'000'000));
    const std::vector<std::string> expected{"begin 1 tracker 5000",
                                            "line -0.5 0.5 0 0.5",
                                            "line -0.5 0.5 -0.5 -0.25",
                                            "line -0.5 -0.25 0 -0.25",
                                            "line 0 -0.25 0 0.5",
                                            "text 7 4 -0.5 0.5",
                                            "post",
                                            "begin 1 tracker 6000",
                                            "post"};
    EXPECT_EQ(doubles.log->take(), wanted ? expected : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace scw
