// The receivers of the video detection input and the fusion that the
// receiver factory creates, and the detector's scene message.
//
// The detector adapter turns each detector frame into a VOD_SceneMessage,
// the tracker adapter turns those into TrackedSceneMessages, and the video
// adapter brings the motion tracker's scenes onto the bus as
// VideoSceneMessages; the fusion adapter fuses them per source into the
// FusedSceneMessages of the scenario engine.
//
// The detector and video adapters run their callbacks on the input
// libraries' threads; everything else runs on the bus dispatcher.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ovk/sys/LogThrottle.h"
#include "app/bus/MessageReceiver.h"
#include "app/messages/CoreMessages.h"
#include "app/params/Capabilities.h"
#include "app/util/FpsTracker.h"
#include "config/Configuration.h"
#include "fusion/FusionConfig.h"
#include "fusion/FusionMessageRouter.h"
#include "fusion/StreamClockJudge.h"
#include "ovk/stream/StreamObserver.h"
#include "ovk/video/Video.h"
#include "ovk/vod/Handler.h"
#include "overlay/visuallog/VisualLog.h"

namespace scw {

// Posted for every detector frame of one video source.
class VOD_SceneMessage : public Message {
 public:
  static const std::string type;  // "VOD_Scene"
  VOD_SceneMessage(int sourceId, float fps, VOD_DetectionContainer detections);
  ~VOD_SceneMessage() override;

  int getSourceId() const { return sourceId_; }
  // The detector's frame rate on the source at this frame.
  float getFps() const { return fps_; }
  const VOD_DetectionContainer& getVOD_Detections() const { return *detections_; }

 private:
  const int sourceId_;
  const float fps_;
  const std::unique_ptr<VOD_DetectionContainer> detections_;
};

// What the input adapters post and where they learn a channel's rotation
// and mirroring; tests replace both.
struct VideoInputHooks {
  std::function<void(std::shared_ptr<Message>)> post;  // Channel::sendMessage
  std::function<std::unique_ptr<ovk::StreamObserver>(int channel)> makeStreamObserver;  // a VideoStreamObserver
  std::shared_ptr<VisualLog> visualLog;                 // makeVisualLog()

  static VideoInputHooks standard();
};

// The names of the detector class table.
std::set<std::string> getVOD_SupportedClasses();

// Subscribes the detector for every camera of the configuration, hands it
// the channel's region of interest when that feature is on, and posts each
// frame as a VOD_SceneMessage with the boxes turned into the stream's
// orientation and the channel's frame rate.
class VOD_ChannelAdapter : public MessageReceiver {
 public:
  // Starts the detector input's retry thread (every second) unless it runs.
  VOD_ChannelAdapter(const std::set<std::string>& requestedClasses,
                     ParamSnapshot<VideoCapabilities, FeatureFlags> snapshot,
                     VideoInputHooks hooks = VideoInputHooks::standard());
  // Ends every subscription and the retry thread.
  ~VOD_ChannelAdapter() override;
  void receive(std::shared_ptr<Message> message) override;

  void handleNewConfiguration(const Configuration& configuration);
  // Stores the channel's region of interest in the detector's orientation;
  // true when it is new or moved by 1e-5 or more.
  bool newChannelConfig(const Configuration& configuration, const Config::Device& device, int channel);
  void startSubscriptions(const std::set<int>& channels, const std::set<std::string>& supportedClasses);
  void stopSubscriptions(const std::set<int>& channels);
  void stopAllSubscriptions();
  // On the detector library's thread.
  void vodHandlerCallback(std::unique_ptr<ovk::VOD::DetectionData> data, int channel);

 private:
  void ensureStreamObserver(int channel);

  std::set<int> activeChannels;
  const std::set<std::string> requestedClasses;
  // The callback thread reads both maps while the dispatcher changes them on
  // a new configuration. Never held across a detector setup or teardown,
  // which wait for a running callback.
  std::mutex mutex;
  std::map<int, std::unique_ptr<ovk::StreamObserver>> streamObservers;  // guarded by mutex
  std::map<int, FpsTracker> fpsTrackers;                                // guarded by mutex
  VideoCapabilities videoCapabilities;
  FeatureFlags featureFlags;
  std::map<int, ovk::VOD::VodChannelConfiguration> channelConfigurations;
  const VideoInputHooks hooks;
};

// Keeps, per source, the track ids of its last frame.
class VodTrackerAdapter {
 public:
  void addSource(int sourceId);
  void removeSource(int sourceId);
  // The stored ids missing from currentIds; currentIds become the stored
  // ones. Throws std::out_of_range for an unknown source.
  std::set<int> updateTrackIds(int sourceId, const std::set<int>& currentIds);
  TrackedVodScene resolveTrackedVodScene(const VOD_DetectionContainer& container, int sourceId);

 private:
  std::map<int, std::set<int>> trackIdsBySource;
};

// How far ahead of the steady clock a motion-tracker scene time may lie
// before the scene is dropped: the fusions take their clocks from the scenes.
constexpr std::chrono::nanoseconds kMaxSceneTimeAhead = std::chrono::seconds(1);

// Decides which tracked detector scenes the tracker adapter drops.
class TrackedSceneThrottleStrategy {
 public:
  virtual ~TrackedSceneThrottleStrategy() = default;
  // True: drop the scene.
  virtual bool shouldThrottleTrackedScene(const TrackedVodScene& scene) = 0;
};

// Drops a scene that arrives 0.5 s or more later, relative to its frame
// time, than the promptest recent scene of its source, and a scene stamped
// ahead of its source's stream and of the steady clock (StreamClockJudge):
// any constant offset between the detector's clock and ours cancels out, a
// source that starts late keeps the frames with which it catches up, and
// each source is judged against its own stream.
class TrackedSceneRealtimeThrottleStrategy : public TrackedSceneThrottleStrategy {
 public:
  bool shouldThrottleTrackedScene(const TrackedVodScene& scene) override;

 private:
  std::map<int, StreamClockJudge> streams;  // by source
  std::int64_t lastThrottleLogTime = 0;     // nanoseconds of the steady clock
  ovk::log::Throttle aheadLog;
};

// Turns detector frames into tracked scenes with the ids of the tracks that
// ended, drops late ones (carrying their ended ids to the next scene it
// posts) and posts the rest as TrackedSceneMessages.
class TrackerChannelAdapter : public MessageReceiver {
 public:
  TrackerChannelAdapter(const std::map<std::string, float>& classPrecisions, const PrecisionRecallCurveMap& curves,
                        std::unique_ptr<TrackedSceneThrottleStrategy> throttle,
                        VideoInputHooks hooks = VideoInputHooks::standard());
  void receive(std::shared_ptr<Message> message) override;

  void handleNewConfiguration(const Configuration& configuration);
  void handleVodSceneMessage(const std::shared_ptr<Message>& message);

 private:
  void logScene(const TrackedVodScene& scene);

  std::set<int> sources;
  std::unique_ptr<VodTrackerAdapter> vodTrackerAdapter;
  std::unique_ptr<TrackedSceneThrottleStrategy> throttleStrategy;
  std::map<int, std::set<int>> pendingRemovedTrackIds;
  ovk::log::Throttle outOfRangeLog;
  // Kept for the classification thresholds; the adapter's own work needs neither.
  const std::map<std::string, float> classPrecisions;
  const PrecisionRecallCurveMap curves;
  const VideoInputHooks hooks;
};

// Subscribes the motion tracker's scenes of every camera and posts them as
// VideoSceneMessages, turned into the stream's orientation, each object with
// a box polygon around its outline. A scene whose time or any of whose
// object times lies outside the monotonic clock's range in microseconds
// (negative, or too large to be counted in nanoseconds), more than
// kMaxSceneTimeAhead ahead of the steady clock, or ahead of its source's
// stream and of the steady clock (StreamClockJudge), is dropped: the fusion
// takes its clock from the scenes, so one such scene would hold back every
// good scene after it. The objects a dropped scene ended end with the next
// scene of its source that is posted, as far as a posted scene showed them.
class VideoChannelAdapter : public MessageReceiver {
 public:
  explicit VideoChannelAdapter(VideoInputHooks hooks = VideoInputHooks::standard());
  // Unsubscribes every source.
  ~VideoChannelAdapter() override;
  void receive(std::shared_ptr<Message> message) override;

  // On the video-scene library's thread.
  void videoSceneCallback(std::unique_ptr<ovk::Video::Scene> scene);

  // Every time of the scene lies within the clock's range.
  static bool isWithinClockRange(const ovk::Video::Scene& scene);
  // A time of the scene lies more than kMaxSceneTimeAhead after `now`, a
  // steady time (times within the clock's range).
  static bool isAheadOfTheClock(const ovk::Video::Scene& scene, std::chrono::microseconds now);

 private:
  // What the adapter knows of one source's scenes.
  struct SourceStream {
    StreamClockJudge clock;
    // The objects that posted scenes showed and did not end, with the
    // number of the posted scene that last showed each: only their ends
    // matter to the fusion.
    std::map<int, std::uint64_t> shownObjects;
    std::uint64_t postedScenes = 0;
    std::vector<int> pendingDeletedIds;  // ended by dropped scenes, of shown objects
  };

  // False (and logged) when the scene must be dropped.
  bool isTimely(const ovk::Video::Scene& scene, SourceStream& stream);
  static void recordPosted(const ovk::Video::Scene& scene, SourceStream& stream);
  void logScene(const ovk::Video::Scene& scene);

  std::set<int> subscribedSources;
  // Read by the callback thread, changed by the dispatcher. Never held across
  // a subscribe or unsubscribe, which wait for a running callback.
  std::mutex mutex;
  std::map<int, std::unique_ptr<ovk::StreamObserver>> streamObservers;  // guarded by mutex
  std::map<int, SourceStream> streams;                                  // guarded by mutex
  ovk::log::Throttle outOfRangeLog;     // guarded by mutex
  ovk::log::Throttle aheadLog;          // guarded by mutex
  ovk::log::Throttle aheadOfStreamLog;  // guarded by mutex
  const VideoInputHooks hooks;
};

// Fuses the tracked detector scenes and the motion tracker's scenes of each
// configured video device and posts every fused scene as its own
// FusedSceneMessage.
class FusionChannelAdapter : public MessageReceiver {
 public:
  FusionChannelAdapter(const FusionConfig& config, const PrecisionRecallCurveMap& curves,
                       VideoInputHooks hooks = VideoInputHooks::standard());
  void receive(std::shared_ptr<Message> message) noexcept override;
  // Posts one FusedSceneMessage holding this scene.
  void dispatchFusedSceneMessage(FusedScene scene) const;

 private:
  const VideoInputHooks hooks;
  FusionMessageRouter router;
};

}  // namespace scw
