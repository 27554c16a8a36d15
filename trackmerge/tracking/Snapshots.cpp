/*
 * Pairs fused scenes with buffered video frames and cuts a crop for a track whenever its box has
 * grown enough. Messages enter through receive: frames go to the buffer of their channel, and a
 * scene takes at most one frame from it, updates the state of each track and is posted again as a
 * copy carrying the new crops. In normal mode the scenes also steer the buffer, because push keeps
 * a frame only when its position within the second matches that of a recent scene. Channel state
 * exists only while snapshots are enabled.
 */
#include "trackmerge/tracking/Snapshots.h"

#include <algorithm>
#include <cstdlib>

#include "trackmerge/core/Channel.h"
#include "trackmerge/core/Configuration.h"
#include "trackmerge/tracking/CropEncoding.h"

namespace trackmerge {

namespace {

constexpr std::int64_t kSecondUs = 1000000;
// Frame and scene times, in microseconds, match when they differ by less than 5 ms within their
// second.
constexpr std::int64_t kMatchUs = 5000;
constexpr double kGrowth = 1.05;
// Crops from a frame of another time than the scene's compete only among
// themselves.
constexpr double kMovedBoxCredit = 1e-100;

// With y pointing downwards, bottom is the larger value, so an upright box has a positive area.
double area(const kse::BoundingBox& b) { return (b.bottom - b.top) * (b.right - b.left); }

}  // namespace

void SnapshotFrameBuffer::push(std::shared_ptr<VideoFrame> frame) {
  if (ambarellaCv) {
    // In this mode nothing is matched by time: two frames wait at most, and a newer one is dropped
    // while both places are taken.
    if (frames.size() < 2) frames.push_back(std::move(frame));
    return;
  }
  // Only the position within the second counts, so a scene at 7,250,000 also selects a frame at
  // 8,252,000: 252,000 and 250,000 differ by 2,000. Until take has recorded a first scene time, no
  // frame is kept.
  const std::int64_t r = frame->getTimestamp() % kSecondUs;
  for (std::int64_t t : sceneTimes) {
    if (std::llabs(t % kSecondUs - r) < kMatchUs) {
      statistics->addBufferedImage();
      frames.push_back(std::move(frame));
      if (frames.size() > kMaxFrames) frames.pop_front();
      return;
    }
  }
}

std::optional<std::shared_ptr<VideoFrame>> SnapshotFrameBuffer::take(std::int64_t sceneTime) {
  if (!ambarellaCv) {
    // Recorded before the lookup, so that a scene that finds no frame still tells push which
    // frames to keep. Times more than a second older than the newest are dropped.
    sceneTimes.push_back(sceneTime);
    while (sceneTimes.back() - sceneTimes.front() > kSecondUs) sceneTimes.pop_front();
  }
  // A frame later than the scene stays in front for a later scene.
  if (frames.empty() || frames.front()->getTimestamp() > sceneTime) return std::nullopt;
  if (frames.front()->getTimestamp() < sceneTime) statistics->addUnusedBufferedImage();
  auto frame = std::move(frames.front());
  frames.pop_front();
  return frame;
}

// Maps coordinates from -1 to 1 with y upwards to fractions from 0 to 1 with y downwards: a
// minimum y of -0.5 becomes bottom 0.75, a maximum y of 0.5 becomes top 0.25.
kse::BoundingBox toCropBox(const ovk::Geometry::Polygon& shape) {
  return kse::BoundingBox{0.5 - 0.5 * static_cast<double>(shape.getMinY()),
                          0.5 + 0.5 * static_cast<double>(shape.getMinX()),
                          0.5 + 0.5 * static_cast<double>(shape.getMaxX()),
                          0.5 - 0.5 * static_cast<double>(shape.getMaxY())};
}

void SnapshotAdapter::onStart(int channel) {
  if (enabled && channels.count(channel) == 0)
    channels.emplace(channel,
                     SnapshotChannelState(ambarellaCv, margin ? kMarginFactor : 0.0, FusionStatistics::instance()));
}

void SnapshotAdapter::onStop(int channel) { channels.erase(channel); }

std::vector<ReceiverType> SnapshotAdapter::dependencies() const {
  return {typeid(FusionAdapter), typeid(FsrcAdapter)};
}

void SnapshotAdapter::receive(const std::shared_ptr<Message>& message) {
  if (auto scene = std::dynamic_pointer_cast<FusedSceneMessage>(message)) {
    handleScene(*scene);
  } else if (auto frame = std::dynamic_pointer_cast<VideoFrameMessage>(message)) {
    auto state = channels.find(frame->getChannel());
    if (state != channels.end()) state->second.frames.push(frame->getFrame());
  } else if (auto config = std::dynamic_pointer_cast<ConfigurationMessage>(message)) {
    const auto& c = config->getConfiguration();
    configure(c.bestSnapshotEnabled, c.bestSnapshotMargin);
  }
}

void SnapshotAdapter::configure(bool newEnabled, bool newMargin) {
  enabled = newEnabled;
  margin = newMargin;
  if (!enabled) {
    // Best areas go too, so after snapshots are enabled again each track starts over with a first
    // crop.
    channels.clear();
    return;
  }
  for (int channel : getActiveChannels()) {
    auto state = channels.find(channel);
    if (state == channels.end())
      state = channels.emplace(channel, SnapshotChannelState(ambarellaCv, 0.0, FusionStatistics::instance())).first;
    // Tracks of an existing channel are kept; the new margin applies from their next crop on.
    state->second.marginFactor = margin ? kMarginFactor : 0.0;
  }
}

void SnapshotAdapter::handleScene(const FusedSceneMessage& message) {
  // The message's scene is const, so the crops are attached to a copy, which is then moved into
  // the new message.
  FusedScene scene = message.getScene();
  auto state = channels.find(scene.channel);
  if (state != channels.end()) updateSnapshots(state->second, scene);
  Channel::sendMessage(std::make_shared<SnapshotFusedSceneMessage>(std::move(scene)));
}

void SnapshotAdapter::updateSnapshots(SnapshotChannelState& state, FusedScene& scene) {
  const auto frame = state.frames.take(scene.timestamp);
  const VideoFrame* video = frame ? frame->get() : nullptr;
  // The frame reports its luma plane, the chroma rows follow it; a frame
  // with less luma than its size says gives no crops.
  if (video != nullptr) {
    const auto data = video->getData();
    const std::uint64_t needed = video->getWidth() * video->getHeight();
    if (data.first == nullptr || data.second < needed) video = nullptr;
  }

  std::map<int, ObjectSnapshot> taken;
  for (const auto& object : scene.objects) {
    kse::BoundingBox box = toCropBox(object.shape);
    TrackSnapshotState& track = state.tracks[static_cast<std::int64_t>(object.id)];
    // Saved before being overwritten, as the interpolation below needs both boxes. The new box and
    // time are stored even without a usable frame, so the next scene can still interpolate from
    // them.
    const auto previousBox = track.box;
    const auto previousTime = track.time;
    track.box = box;
    track.time = scene.timestamp;
    if (video == nullptr) continue;

    double credited = area(box);
    track.maxArea = std::max(track.maxArea, credited);
    const std::int64_t frameTime = video->getTimestamp();
    if (frameTime != scene.timestamp && previousBox && previousTime) {
      // A scene at the track's previous time leaves the box where it is.
      if (scene.timestamp != *previousTime) {
        // Share of the way from the previous scene to this one: with scenes at 1,000,000 and
        // 1,200,000, a frame at 1,150,000 gives 0.75, so each edge moves three quarters of the
        // way.
        const double z = static_cast<double>(frameTime - *previousTime) /
                         static_cast<double>(scene.timestamp - *previousTime);
        auto move = [z](double from, double to) { return from + (to - from) * z; };
        box = kse::BoundingBox{move(previousBox->bottom, box.bottom), move(previousBox->left, box.left),
                               move(previousBox->right, box.right), move(previousBox->top, box.top)};
      }
      credited *= kMovedBoxCredit;
    }
    // After a crop credited with 0.10 the next needs at least 0.105. A best area of 0 lets the
    // first one through.
    if (track.bestArea * kGrowth > credited) continue;

    // Each side grows by the mean of width and height times the factor: 0.2 by 0.4 with factor 0.1
    // adds 0.03.
    const double m = ((box.right - box.left) + (box.bottom - box.top)) * 0.5 * state.marginFactor;
    box.bottom += m;
    box.left -= m;
    box.right += m;
    box.top -= m;
    // A moved box may lie past any edge or be inverted.
    const auto cropBox = clampCropBox(box);
    if (!cropBox) continue;
    auto image = encodeCrop(video->getData().first, *cropBox, video->getHeight(), video->getWidth());
    if (!image) continue;
    // Set only once the crop exists, so a failed one leaves the track free to try again in the
    // next scene.
    track.bestArea = credited;
    const auto f = [](double v) { return static_cast<float>(v); };
    taken[object.id] = ObjectSnapshot{
        *image, ovk::Geometry::Polygon(f(2 * (cropBox->left - 0.5)), f(2 * (cropBox->right - 0.5)),
                                       f(-2 * (cropBox->bottom - 0.5)), f(-2 * (cropBox->top - 0.5)))};
  }
  if (!taken.empty())
    for (auto& object : scene.objects) {
      auto found = taken.find(object.id);
      if (found != taken.end()) object.snapshot = found->second;
    }
  // Handled after the objects, so a track that ends in this scene can still get a crop before its
  // scores are reported and its state goes.
  for (int id : scene.deletedIds) {
    auto track = state.tracks.find(static_cast<std::int64_t>(id));
    if (track == state.tracks.end()) continue;
    state.statistics->addCompletedTrackScores(track->second.bestArea, track->second.maxArea);
    state.tracks.erase(track);
  }
}

}  // namespace trackmerge
