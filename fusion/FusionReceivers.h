// The receivers of the video detection input and the fusion that the
// receiver factory creates, and the detector's scene message. The adapters
// take every message and, until the fusion arrives, do nothing with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "app/bus/MessageReceiver.h"
#include "app/messages/CoreMessages.h"
#include "app/params/Capabilities.h"
#include "fusion/FusionConfig.h"

namespace scw {

// Posted for every detection result of one video source.
class VOD_SceneMessage : public Message {
 public:
  static const std::string type;  // "VOD_Scene"
  VOD_SceneMessage(int sourceId, float fps, VOD_DetectionContainer detections);
  ~VOD_SceneMessage() override;

  int getSourceId() const { return sourceId_; }
  // The detector's current frame rate on the source.
  float getFps() const { return fps_; }
  const VOD_DetectionContainer& getVOD_Detections() const { return detections_; }

 private:
  const int sourceId_;
  const float fps_;
  const VOD_DetectionContainer detections_;
};

// Decides which tracked detector scenes the tracker adapter passes on.
class TrackedSceneThrottleStrategy {
 public:
  virtual ~TrackedSceneThrottleStrategy() = default;
};

class TrackedSceneRealtimeThrottleStrategy : public TrackedSceneThrottleStrategy {
 public:
  std::int64_t smallestSceneDelayNs() const { return smallestSceneDelay_; }
  std::int64_t lastThrottlingLogNs() const { return lastThrottlingLog_; }

 private:
  std::int64_t smallestSceneDelay_ = INT64_MAX;
  std::int64_t lastThrottlingLog_ = 0;
};

class VideoChannelAdapter : public MessageReceiver {
 public:
  VideoChannelAdapter();
  void receive(std::shared_ptr<Message> message) override;
};

class TrackerChannelAdapter : public MessageReceiver {
 public:
  TrackerChannelAdapter(const std::map<std::string, float>& thresholds, const PrecisionRecallCurveMap& curves,
                        std::unique_ptr<TrackedSceneThrottleStrategy> throttle);
  void receive(std::shared_ptr<Message> message) override;

  const std::map<std::string, float>& thresholds() const { return thresholds_; }
  const TrackedSceneThrottleStrategy* throttleStrategy() const { return throttle_.get(); }

 private:
  const std::map<std::string, float> thresholds_;
  const PrecisionRecallCurveMap curves_;
  const std::unique_ptr<TrackedSceneThrottleStrategy> throttle_;
};

class FusionChannelAdapter : public MessageReceiver {
 public:
  FusionChannelAdapter(const FusionConfig& config, const PrecisionRecallCurveMap& curves);
  void receive(std::shared_ptr<Message> message) override;
  // Posts one FusedSceneMessage holding this scene.
  void dispatchFusedSceneMessage(FusedScene scene);

 private:
  const FusionConfig config_;
  const PrecisionRecallCurveMap curves_;
};

class VOD_ChannelAdapter : public MessageReceiver {
 public:
  VOD_ChannelAdapter(const std::set<std::string>& classes, ParamSnapshot<VideoCapabilities, FeatureFlags> params);
  void receive(std::shared_ptr<Message> message) override;

  const std::set<std::string>& classes() const { return classes_; }

 private:
  const std::set<std::string> classes_;
  const ParamSnapshot<VideoCapabilities, FeatureFlags> params_;
};

}  // namespace scw
