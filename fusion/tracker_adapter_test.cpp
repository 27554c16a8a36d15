// The tracker adapter: tracked scenes with their ended tracks, the drop rule
// of the realtime throttle on a manual clock (also through a running bus),
// ended ids carried over dropped scenes, and the "tracker" visual log.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include "app/bus/Channel.h"
#include "app/bus/testing/BusCollector.h"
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
      {"0.45 s ahead of the stream", [](std::uint64_t t) -> std::uint64_t { return t + 420'000'000; }, false},
      {"good, 0.45 s later than that one", [](std::uint64_t t) -> std::uint64_t { return t - 30'000'000; },
       true},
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
  struct Step {
    std::int64_t advance;  // nanoseconds before the scene
    std::int64_t latency;  // negative: stamped ahead of the clock
    bool dropped;
    int logLines;    // "Throttled" lines so far
    int aheadLines;  // "ahead of the rest of their stream" lines so far
    int source = 1;
  };
  const Step steps[] = {
      {0, 100'000'000, false, 0, 0},
      {1000, 599'999'999, false, 0, 0},
      {1000, 600'000'000, true, 1, 0},
      {1000, 700'000'000, true, 1, 0},  // within 600 s of the log
      {1000, 50'000'000, false, 1, 0},  // a better latency is the best from now on
      {1000, 549'999'999, false, 1, 0},
      {1000, 550'000'000, true, 1, 0},
      {599'999'996'000, 900'000'000, true, 1, 0},  // exactly 600 s after the log
      {1, 900'000'000, true, 2, 0},
      {1000, 50'000'000, false, 2, 0},                // the best itself is kept
      {1000, 900'000'000, false, 2, 0, 2},            // another source: its own stream
      {1000, -2'000'000'000, true, 2, 1},             // from the future: dropped, not learned
      {1000, -1, true, 2, 1},                         // the stream runs behind our clock: any time past it
      {1000, 50'000'000, false, 2, 1},                // the next scene is not late
      {600'000'000'000, -1'500'000'000, true, 2, 2},  // logged once per 600 s
      {1000, 10'000'000, false, 2, 2},                // catching up: kept, and the best
      {1000, 510'000'000, true, 3, 2},
  };
  int index = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(index++);
    clock.advance(nanoseconds(step.advance));
    TrackedVodScene scene;
    scene.sourceId = step.source;
    scene.timestamp = now() - step.latency;
    EXPECT_EQ(throttle.shouldThrottleTrackedScene(scene), step.dropped);
    EXPECT_EQ(log.count(LOG_INFO, "Throttled tracked scene messages\n"), step.logLines);
    EXPECT_EQ(log.count(LOG_WARNING, "Dropped detector frames stamped ahead of the rest of their stream\n"),
              step.aheadLines);
  }
}

// Moves the manual clock on to the moment each detector frame reaches the
// dispatcher, just before the receivers registered after it see the frame.
class FrameArrivals : public MessageReceiver {
 public:
  FrameArrivals(ovk::clock::ManualClockForTest& clock, std::chrono::nanoseconds every)
      : MessageReceiver("FrameArrivals"), clock_(clock), every_(every) {}
  void receive(std::shared_ptr<Message> message) override {
    if (message->getType() == VOD_SceneMessage::type) clock_.advance(every_);
  }

 private:
  ovk::clock::ManualClockForTest& clock_;
  const std::chrono::nanoseconds every_;
};

// Detector frames of one or two sources, one every 66 ms per source, 40 to
// 50 ms late by our clock apart from what each case adds, posted on a
// running bus to the tracker adapter with its realtime throttle; the tracked
// scenes come back from the bus. Every good frame is posted whatever the
// steady offset of a detector's clock, however late a source starts or
// runs, and whatever the other source does; a frame stamped ahead of its
// stream costs only itself, and a detector clock that really moves costs at
// most the window that learns it.
TEST(TrackerAdapterOnBus, PostsEveryGoodFrameOfEachSource) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  ovk::clock::ManualClockForTest clock;
  clock.advance(std::chrono::hours(1));  // so that a detector 10 minutes behind still has times
  ovk::log::CaptureForTest log;
  enum Expect { kPosted, kDropped, kEither };
  struct Frame {
    int source;
    std::chrono::nanoseconds age;  // added to its latency; negative: stamped ahead
    Expect expect;
  };
  const auto one = [](std::chrono::nanoseconds age, Expect expect = kPosted) {
    return Frame{1, age, expect};
  };
  const auto zero = std::chrono::nanoseconds(0);
  // A detector clock that moves at frame 500: the 49 frames after it may go.
  const auto stepAt500 = [one](std::chrono::nanoseconds by) {
    return [one, by](int i) {
      return one(i < 500 ? std::chrono::nanoseconds(0) : by, i >= 500 && i < 549 ? kEither : kPosted);
    };
  };
  struct Case {
    const char* name;
    int sources;                        // interleaved, one frame of each in turn
    int frames;                         // of all sources
    std::function<Frame(int i)> frame;  // i: the frame's place in the sequence
  };
  const Case cases[] = {
      {"in step", 1, 1000, [&](int) { return one(zero); }},
      {"2 s behind", 1, 1000, [&](int) { return one(seconds(2)); }},
      {"10 minutes behind", 1, 1000, [&](int) { return one(seconds(600)); }},
      {"2 s ahead", 1, 1000, [&](int) { return one(-seconds(2)); }},
      {"10 minutes ahead", 1, 1000, [&](int) { return one(-seconds(600)); }},
      {"one frame an hour ahead", 1, 1000,
       [&](int i) { return i == 500 ? one(-seconds(3600), kDropped) : one(zero); }},
      {"a frame 0.9 s ahead in every 40", 1, 2000,
       [&](int i) { return i % 40 == 39 ? one(-milliseconds(900), kDropped) : one(zero); }},
      {"the detector's clock set forward 3 s", 1, 1000, stepAt500(-seconds(3))},
      {"the detector's clock set back 3 s", 1, 1000, stepAt500(seconds(3))},
      {"a stale first frame, 3 s old", 1, 1000, [&](int i) { return one(i == 0 ? seconds(3) : zero); }},
      {"ten warm-up frames 1.2 s old", 1, 1000,
       [&](int i) { return one(i < 10 ? milliseconds(1200) : zero); }},
      {"51 frames 0.66 s late, then on time", 1, 1000,
       [&](int i) { return one(i < 51 ? milliseconds(620) : zero); }},
      {"two glitches, 0.45 s then 0.9 s ahead", 1, 1000,
       [&](int i) {
         if (i == 300) return one(-milliseconds(450), kDropped);
         if (i == 301) return one(-milliseconds(900), kDropped);
         return one(zero);
       }},
      {"a first frame 0.9 s ahead", 1, 1000,
       [&](int i) { return i == 0 ? one(-milliseconds(900), kEither) : one(zero); }},
      {"two cameras, 40 ms and 700 ms late", 2, 1200,
       [&](int i) {
         return Frame{i % 2 + 1, i % 2 == 1 ? milliseconds(660) : zero, kPosted};
       }},
      {"camera 2's clock 3 s ahead", 2, 1200,
       [&](int i) {
         return Frame{i % 2 + 1, i % 2 == 1 ? -seconds(3) : zero, kPosted};
       }},
      {"camera 1 starts with stale frames, camera 2 700 ms late", 2, 1200,
       [&](int i) {
         if (i % 2 == 1) return Frame{2, milliseconds(660), kPosted};
         return Frame{1, i < 20 ? seconds(3) : zero, kPosted};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::chrono::nanoseconds every = milliseconds(66) / c.sources;
    Channel::start(-1, false);
    InputDoubles doubles;
    VideoInputHooks hooks = doubles.hooks();
    hooks.post = [](std::shared_ptr<Message> message) { Channel::sendMessage(std::move(message)); };
    auto adapter = std::make_shared<TrackerChannelAdapter>(
        std::map<std::string, float>{}, PrecisionRecallCurveMap({}),
        std::make_unique<TrackedSceneRealtimeThrottleStrategy>(), hooks);
    auto collector = std::make_shared<testing::BusCollector>();
    auto arrivals = std::make_shared<FrameArrivals>(clock, every);
    Channel::registerReceiver(arrivals);
    Channel::registerReceiver(adapter);
    Channel::registerReceiver(collector);
    Channel::sendMessage(std::make_shared<NewConfigurationMessage>(configuration({camera(1), camera(2)})));
    // The clock stands still until the first frame arrives.
    const auto start =
        std::chrono::duration_cast<std::chrono::nanoseconds>(ovk::clock::steadyNow().time_since_epoch());
    std::vector<Frame> frames;
    for (int i = 0; i < c.frames; ++i) {
      frames.push_back(c.frame(i));
      const auto arrival = start + every * (i + 1);
      const auto latency = milliseconds(40 + i / c.sources % 3 * 5) + frames.back().age;
      Channel::sendMessage(
          frame(frames.back().source, {i + 1}, static_cast<std::uint64_t>((arrival - latency).count())));
    }
    ASSERT_TRUE(collector->settle());
    std::set<int> posted;  // places in the sequence
    for (const auto& message : collector->take<TrackedSceneMessage>()) {
      const int i = message->getTrackedScene().objects.at(0).trackId - 1;
      EXPECT_EQ(message->getSourceId(), frames.at(i).source);
      posted.insert(i);
    }
    Channel::stop();
    int lost = 0;
    for (int i = 0; i < c.frames; ++i) {
      const bool wasPosted = posted.count(i) != 0;
      if (frames[i].expect == kEither) {
        lost += wasPosted ? 0 : 1;
        continue;
      }
      EXPECT_EQ(wasPosted, frames[i].expect == kPosted) << "frame " << i;
    }
    EXPECT_LE(lost, 49);
  }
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
