/*
 * Checks how frames are buffered, when a track gets a new crop and what is remembered per track,
 * by calling SnapshotFrameBuffer and SnapshotAdapter directly. The fixture cases put a synthetic
 * frame into a SnapshotChannelState, run updateSnapshots on a scene, then inspect both the
 * snapshot set on the object and the track entry in the state. Times are in microseconds; boxes
 * are written as image fractions and converted to -1..1 polygons. Counters live in one shared
 * FusionStatistics instance that is cleared by reading it, so each read covers just the steps
 * since the last one.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <vector>

#include "ovk/sys/Log.h"
#include "trackmerge/core/Configuration.h"
#include "trackmerge/tracking/Snapshots.h"

namespace trackmerge {

namespace {

// A 320 x 240 frame holds 115200 bytes (4:2:0 layout, 3/2 bytes per pixel) but reports 76800. The
// reported size is a separate public field so that a test can shorten it without touching the
// pixels.
class TestFrame : public VideoFrame {
 public:
  explicit TestFrame(std::int64_t time, std::uint64_t width = 320, std::uint64_t height = 240)
      : time(time), width(width), height(height), reported(width * height), bytes(width * height * 3 / 2, 100) {}
  // Like the capture library: the luma plane's size, the chroma follows.
  std::pair<const std::uint8_t*, std::size_t> getData() const override { return {bytes.data(), reported}; }
  std::uint64_t getWidth() const override { return width; }
  std::uint64_t getHeight() const override { return height; }
  std::int64_t getTimestamp() const override { return time; }

  std::int64_t time;
  std::uint64_t width, height;
  std::size_t reported;
  std::vector<std::uint8_t> bytes;
};

nlohmann::json statistics() { return nlohmann::json::parse(FusionStatistics::instance().summarizeAndReset(true)); }

// A box in image fractions as the object's shape.
FusedSceneObject object(int id, double left, double top, double right, double bottom) {
  FusedSceneObject o;
  o.id = id;
  // Fractions count downwards from the top, polygon y upwards, so bottom supplies the minimum y
  // and top the maximum. A top of 0.25 becomes 1 - 0.5 = 0.5.
  o.shape = ovk::Geometry::Polygon(static_cast<float>(2 * left - 1), static_cast<float>(2 * right - 1),
                                   static_cast<float>(1 - 2 * bottom), static_cast<float>(1 - 2 * top));
  return o;
}

FusedScene scene(std::int64_t time, std::vector<FusedSceneObject> objects, std::set<int> deleted = {}) {
  FusedScene s;
  s.channel = 1;
  s.timestamp = time;
  s.objects = std::move(objects);
  s.deletedIds = std::move(deleted);
  return s;
}

class Snapshots : public ::testing::Test {
 protected:
  // Reading resets, so this drops counts left in the shared instance by earlier tests.
  Snapshots() { statistics(); }

  // Buffers a frame of the given time for the scene of sceneTime and runs
  // the scene.
  FusedScene run(std::int64_t sceneTime, std::int64_t frameTime, std::vector<FusedSceneObject> objects,
                 std::set<int> deleted = {}) {
    // Goes straight into the deque and bypasses push with its time matching; that is how frames
    // far from the scene time reach updateSnapshots.
    state.frames.frames.push_back(std::make_shared<TestFrame>(frameTime));
    FusedScene s = scene(sceneTime, std::move(objects), std::move(deleted));
    SnapshotAdapter::updateSnapshots(state, s);
    return s;
  }

  ovk::log::CaptureForTest log;
  SnapshotChannelState state{false, 0.0, FusionStatistics::instance()};
};

TEST_F(Snapshots, FrameBufferMatchesSubSecondTimes) {
  struct Case {
    std::int64_t wanted, frame;
    bool buffered;
  } cases[] = {
      {5000000, 7004000, true},   // 4 ms apart, seconds ignored
      {5000000, 7005000, false},  // exactly 5 ms
      {5999999, 6000001, false},  // 2 us apart across a second: no wrap-around
      {5500000, 4496000, true},
      {5000000, 4996000, false},  // 4 ms before, but across the second
  };
  for (const auto& c : cases) {
    SnapshotFrameBuffer buffer(false, FusionStatistics::instance());
    // On an empty buffer take yields no frame but records the wanted time, and push keeps only
    // frames that match a recorded time. The order of these two calls therefore matters.
    buffer.take(c.wanted);
    buffer.push(std::make_shared<TestFrame>(c.frame));
    EXPECT_EQ(buffer.frames.size(), c.buffered ? 1u : 0u) << c.frame;
    EXPECT_EQ(statistics()["buffered_images"], c.buffered ? 1 : 0);
  }
}

TEST_F(Snapshots, FrameBufferKeepsTheLastSecondAndAtMostThirtyFrames) {
  SnapshotFrameBuffer buffer(false, FusionStatistics::instance());
  buffer.take(0);
  buffer.take(600000);
  buffer.take(1000001);
  // At 1000001 the time 0 is more than one second old and is dropped, while 600000 is 400001 us
  // old and stays.
  EXPECT_EQ(buffer.sceneTimes, (std::deque<std::int64_t>{600000, 1000001}));
  for (int i = 0; i < 40; ++i) buffer.push(std::make_shared<TestFrame>(600000 + i));
  ASSERT_EQ(buffer.frames.size(), SnapshotFrameBuffer::kMaxFrames);
  // All 40 frames lie within 5 ms of 600000, so each is accepted. The oldest ten are pushed out,
  // which leaves 600010 to 600039, yet the counter below includes them.
  EXPECT_EQ(buffer.frames.front()->getTimestamp(), 600010);
  EXPECT_EQ(statistics()["buffered_images"], 40);
}

TEST_F(Snapshots, FrameBufferTakesTheOldestNotLaterThanTheScene) {
  // With the flag set, frames are accepted without any scene time having been recorded. The buffer
  // holds two and refuses a newcomer, where the other mode evicts the oldest.
  SnapshotFrameBuffer ambarella(true, FusionStatistics::instance());
  for (std::int64_t t : {100, 200, 300}) ambarella.push(std::make_shared<TestFrame>(t));
  ASSERT_EQ(ambarella.frames.size(), 2u);  // the third is dropped
  EXPECT_FALSE(ambarella.take(50));        // older than every frame
  EXPECT_EQ(ambarella.frames.size(), 2u);
  auto exact = ambarella.take(100);
  ASSERT_TRUE(exact);
  EXPECT_EQ((*exact)->getTimestamp(), 100);
  EXPECT_EQ(statistics()["unused_buffered_images"], 0);
  auto earlier = ambarella.take(1000);
  ASSERT_TRUE(earlier);
  EXPECT_EQ((*earlier)->getTimestamp(), 200);
  // The read above reset the counter, so this 1 comes from the second take alone, which got 200
  // for a scene at 1000.
  EXPECT_EQ(statistics()["unused_buffered_images"], 1);
  EXPECT_TRUE(ambarella.sceneTimes.empty());
}

TEST_F(Snapshots, GrowthThreshold) {
  struct Case {
    double bestArea;
    double right;  // box 0..right by 0..1
    bool taken;
  } cases[] = {
      {0.0, 0.1, true},
      {0.5, 0.52, false},
      {0.5, 0.525, true},  // float shape: a hair above 1.05 * 0.5
      {0.5, 0.6, true},
  };
  for (const auto& c : cases) {
    state.tracks.clear();
    state.tracks[3].bestArea = c.bestArea;
    FusedScene s = run(1000, 1000, {object(3, 0.0, 0.0, c.right, 1.0)});
    EXPECT_EQ(s.objects[0].snapshot.has_value(), c.taken) << c.right;
    if (c.taken) {
      EXPECT_NEAR(state.tracks[3].bestArea, c.right, 1e-6);
    }
    // The largest area seen is updated even when no crop is taken, unlike bestArea.
    EXPECT_NEAR(state.tracks[3].maxArea, c.right, 1e-6);
  }
}

TEST_F(Snapshots, MarginIsClampedAtTheImageEdge) {
  state.marginFactor = SnapshotAdapter::kMarginFactor;
  FusedScene s = run(1000, 1000, {object(1, 0.01, 0.4, 0.21, 0.6)});
  ASSERT_TRUE(s.objects[0].snapshot);
  const auto& box = s.objects[0].snapshot->box;
  // m = 0.02: left 0 (not -0.01), right 0.23, top 0.38, bottom 0.62.
  EXPECT_FLOAT_EQ(box.getMinX(), -1.0f);
  // 2 * (x - 0.5) is the same mapping as 2x - 1 in object(); the y lines negate it because the
  // axis is flipped.
  EXPECT_NEAR(box.getMaxX(), 2 * (0.23 - 0.5), 1e-6);
  EXPECT_NEAR(box.getMaxY(), -2 * (0.38 - 0.5), 1e-6);
  EXPECT_NEAR(box.getMinY(), -2 * (0.62 - 0.5), 1e-6);

  state.marginFactor = 0.0;
  // A new id, so the best area of track 1 cannot block this crop. Without a margin the crop box
  // equals the shape.
  s = run(2000, 2000, {object(2, 0.25, 0.25, 0.75, 0.5)});
  ASSERT_TRUE(s.objects[0].snapshot);
  EXPECT_NEAR(s.objects[0].snapshot->box.getMinX(), s.objects[0].shape.getMinX(), 1e-6);
  EXPECT_NEAR(s.objects[0].snapshot->box.getMaxY(), s.objects[0].shape.getMaxY(), 1e-6);
}

TEST_F(Snapshots, FramesOfAnotherTime) {
  // A new track: nothing to move, full area credited.
  FusedScene s = run(1000000, 990000, {object(1, 0.0, 0.0, 0.5, 0.5)});
  EXPECT_TRUE(s.objects[0].snapshot);
  EXPECT_DOUBLE_EQ(state.tracks[1].bestArea, 0.25);
  // Known track with an exact-time crop: a moved box never beats it.
  s = run(1100000, 1090000, {object(1, 0.0, 0.0, 1.0, 1.0)});
  EXPECT_FALSE(s.objects[0].snapshot);

  // Known track without a crop (no frame in its first scene).
  FusedScene first = scene(1000000, {object(2, 0.0, 0.0, 0.4, 0.4)});
  SnapshotAdapter::updateSnapshots(state, first);
  // The frame lies half way between the scenes: z = 50000 / 100000 = 0.5, so left is 0 + 0.5 * 0.2
  // = 0.1.
  s = run(1100000, 1050000, {object(2, 0.2, 0.2, 0.6, 0.6)});
  ASSERT_TRUE(s.objects[0].snapshot);
  // The credit is tiny but not zero, and the tolerance is tight enough to tell the two apart. The
  // next crop at the exact time beats it and earns the full 0.16.
  EXPECT_NEAR(state.tracks[2].bestArea, 0.16 * 1e-100, 1e-106);
  // Moved half way: 0.1 .. 0.5.
  EXPECT_NEAR(s.objects[0].snapshot->box.getMinX(), 2 * (0.1 - 0.5), 1e-5);
  s = run(1200000, 1200000, {object(2, 0.2, 0.2, 0.6, 0.6)});
  EXPECT_TRUE(s.objects[0].snapshot);
  EXPECT_NEAR(state.tracks[2].bestArea, 0.16, 1e-6);
}

TEST_F(Snapshots, SceneAtTheTracksPreviousTimeDoesNotMoveTheBox) {
  FusedScene first = scene(1000000, {object(1, 0.0, 0.0, 0.4, 0.4)});
  SnapshotAdapter::updateSnapshots(state, first);
  // Both scenes have time 1000000, so the interpolation would divide by zero. The current box is
  // used unmoved, but the credit stays tiny because the frame is from another time.
  FusedScene s = run(1000000, 900000, {object(1, 0.5, 0.5, 0.9, 0.9)});
  ASSERT_TRUE(s.objects[0].snapshot);
  EXPECT_NEAR(s.objects[0].snapshot->box.getMinX(), 2 * (0.5 - 0.5), 1e-5);
  EXPECT_NEAR(state.tracks[1].bestArea, 0.16 * 1e-100, 1e-106);
}

TEST_F(Snapshots, MovedBoxesPastTheFrameGiveNoSnapshotAndNoFault) {
  // The previous scene at 1 000 000: z = (frame - 1 000 000) / (scene - 1 000 000).
  // Frames are never later than their scene, so z > 1 needs a scene older
  // than the track's previous one.
  struct Case {
    const char* name;
    std::int64_t sceneTime, frameTime;
    double previous[4];  // left, top, right, bottom
    double current[4];
    bool taken;
  } cases[] = {
      {"z = 2, past the right edge", 900000, 800000, {0.1, 0.0, 0.5, 1.0}, {0.4, 0.0, 0.8, 1.0}, true},
      {"z = 2, past the bottom edge", 900000, 800000, {0.0, 0.1, 1.0, 0.5}, {0.0, 0.4, 1.0, 0.8}, true},
      {"z = -1, inverted", 1100000, 900000, {0.1, 0.0, 0.3, 1.0}, {0.0, 0.0, 0.9, 1.0}, false},
      {"z = 100, wholly outside", 999000, 900000, {0.1, 0.0, 0.5, 1.0}, {0.2, 0.0, 0.6, 1.0}, false},
      {"z = -1000, wholly outside", 1100000, -99000000, {0.1, 0.0, 0.5, 1.0}, {0.2, 0.0, 0.6, 1.0}, false},
  };
  for (const auto& c : cases) {
    state.tracks.clear();
    const double* p = c.previous;
    const double* n = c.current;
    // Runs without a frame of its own, so it leaves the track a previous box and time but no crop
    // that could outbid the next one.
    FusedScene first = scene(1000000, {object(1, p[0], p[1], p[2], p[3])});
    SnapshotAdapter::updateSnapshots(state, first);
    FusedScene s;
    EXPECT_NO_THROW(s = run(c.sceneTime, c.frameTime, {object(1, n[0], n[1], n[2], n[3])})) << c.name;
    EXPECT_EQ(s.objects[0].snapshot.has_value(), c.taken) << c.name;
    if (c.taken) {
      const auto& box = s.objects[0].snapshot->box;
      EXPECT_GE(box.getMinX(), -1.0f);
      EXPECT_LE(box.getMaxX(), 1.0f);
      EXPECT_GE(box.getMinY(), -1.0f);
      EXPECT_LE(box.getMaxY(), 1.0f);
    }
  }
  // Boxes that cannot be cropped are passed over silently, without a log line.
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Snapshots, DeletedTracksAreReportedOnce) {
  run(1000, 1000, {object(1, 0.0, 0.0, 0.5, 0.5), object(2, 0.0, 0.0, 0.25, 0.5)});
  // Track 9 was never seen and must not be counted. Track 2 is absent from the scene but not
  // listed as deleted, so it stays.
  FusedScene s = scene(2000, {}, {1, 9});
  SnapshotAdapter::updateSnapshots(state, s);
  EXPECT_EQ(state.tracks.count(1), 0u);
  EXPECT_EQ(state.tracks.count(2), 1u);
  auto stats = statistics();
  EXPECT_EQ(stats["completed_tracks"], 1);
  // The score is the best area of track 1, 0.5 * 0.5 from a frame at the scene's exact time.
  EXPECT_DOUBLE_EQ(stats["snapshot_score_average"].get<double>(), 0.25);
  SnapshotAdapter::updateSnapshots(state, s);
  EXPECT_EQ(statistics()["completed_tracks"], 0);
}

TEST_F(Snapshots, ShortFrameGivesNoCrop) {
  auto frame = std::make_shared<TestFrame>(1000);
  // One byte less than the luma plane needs. The pixel vector keeps its full length, so the
  // reported size alone decides.
  frame->reported = 320 * 240 - 1;
  state.frames.frames.push_back(frame);
  FusedScene s = scene(1000, {object(1, 0.0, 0.0, 1.0, 1.0)});
  SnapshotAdapter::updateSnapshots(state, s);
  EXPECT_FALSE(s.objects[0].snapshot);
  // The box is remembered although the crop failed, so a later scene can still interpolate from
  // it.
  EXPECT_TRUE(state.tracks[1].box);
}

TEST(SnapshotAdapterTest, ConfigurationEnablesAndDisables) {
  SnapshotAdapter adapter(false, true, false);
  // Starting a channel while snapshots are disabled creates no state for it.
  adapter.onStart(1);
  EXPECT_TRUE(adapter.getChannels().empty());
  Configuration on;
  on.bestSnapshotEnabled = true;
  on.bestSnapshotMargin = false;
  adapter.receive(std::make_shared<ConfigurationMessage>(on));
  adapter.onStart(2);
  ASSERT_EQ(adapter.getChannels().count(2), 1u);
  // Switching the margin off in the configuration reaches new channel state as a factor of 0.
  EXPECT_EQ(adapter.getChannels().at(2).marginFactor, 0.0);
  adapter.receive(std::make_shared<VideoFrameMessage>(std::make_shared<TestFrame>(5), 3));  // no state: ignored
  Configuration off;
  // A default Configuration has snapshots off, and receiving it discards the state of channels
  // already running.
  adapter.receive(std::make_shared<ConfigurationMessage>(off));
  EXPECT_TRUE(adapter.getChannels().empty());
}

}  // namespace

}  // namespace trackmerge
