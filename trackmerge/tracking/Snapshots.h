// The best picture of every track of a video channel: a JPEG crop of the
// video frame around the object's box, taken again whenever the box has
// grown by 5 %. Every fused scene is posted again as a
// SnapshotFusedSceneMessage, with the crops taken in it attached, also
// when snapshots are off.
//
//   auto snapshots = std::make_shared<SnapshotAdapter>(enabled, margin, ambarellaCv);
//   Channel::registerReceiver(snapshots);
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>

#include "trackmerge/core/FsrcInput.h"
#include "trackmerge/core/MessageReceiver.h"
#include "trackmerge/kse/Kse.h"
#include "trackmerge/tracking/FusedScene.h"
#include "trackmerge/tracking/FusionStatistics.h"

namespace trackmerge {

class SnapshotFusedSceneMessage : public Message {
 public:
  explicit SnapshotFusedSceneMessage(FusedScene scene) : scene(std::move(scene)) {}
  const FusedScene& getScene() const { return scene; }

 private:
  FusedScene scene;
};

// Frames waiting for the scene of their time.
class SnapshotFrameBuffer {
 public:
  // Normal mode keeps at most this many frames (about a second of video);
  // the oldest goes first.
  static constexpr std::size_t kMaxFrames = 30;

  SnapshotFrameBuffer(bool ambarellaCv, FusionStatistics& statistics)
      : ambarellaCv(ambarellaCv), statistics(&statistics) {}

  void push(std::shared_ptr<VideoFrame> frame);
  // The oldest frame when it is not later than the scene; at most one.
  std::optional<std::shared_ptr<VideoFrame>> take(std::int64_t sceneTime);

  std::deque<std::shared_ptr<VideoFrame>> frames;
  std::deque<std::int64_t> sceneTimes;  // wanted, oldest first

 private:
  bool ambarellaCv;
  FusionStatistics* statistics;
};

struct TrackSnapshotState {
  double bestArea = 0.0;  // credited to the last crop; 0: none yet
  double maxArea = 0.0;
  std::optional<kse::BoundingBox> box;  // in the previous scene
  std::optional<std::int64_t> time;
};

struct SnapshotChannelState {
  SnapshotChannelState(bool ambarellaCv, double marginFactor, FusionStatistics& statistics)
      : frames(ambarellaCv, statistics), marginFactor(marginFactor), statistics(&statistics) {}

  std::map<std::int64_t, TrackSnapshotState> tracks;
  SnapshotFrameBuffer frames;
  double marginFactor;
  FusionStatistics* statistics;
};

// Image fractions, y downwards.
kse::BoundingBox toCropBox(const ovk::Geometry::Polygon& shape);

class SnapshotAdapter : public MessageReceiver {
 public:
  static constexpr double kMarginFactor = 0.1;

  SnapshotAdapter(bool enabled, bool margin, bool ambarellaCv)
      : enabled(enabled), margin(margin), ambarellaCv(ambarellaCv) {}

  void onStart(int channel) override;
  void onStop(int channel) override;
  std::vector<ReceiverType> dependencies() const override;
  void receive(const std::shared_ptr<Message>& message) override;

  void handleScene(const FusedSceneMessage& message);
  static void updateSnapshots(SnapshotChannelState& state, FusedScene& scene);

  const std::map<int, SnapshotChannelState>& getChannels() const { return channels; }

 private:
  void configure(bool enabled, bool margin);

  bool enabled;
  bool margin;
  bool ambarellaCv;
  std::map<int, SnapshotChannelState> channels;
};

}  // namespace trackmerge
