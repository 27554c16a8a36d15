#include "fusion/FusionReceivers.h"

#include <utility>
#include <vector>

#include "app/bus/Channel.h"

namespace scw {

const std::string VOD_SceneMessage::type = "VOD_Scene";

VOD_SceneMessage::VOD_SceneMessage(int sourceId, float fps, VOD_DetectionContainer detections)
    : Message(type), sourceId_(sourceId), fps_(fps), detections_(std::move(detections)) {}
VOD_SceneMessage::~VOD_SceneMessage() = default;

VideoChannelAdapter::VideoChannelAdapter() : MessageReceiver("VideoChannelAdapter") {}
void VideoChannelAdapter::receive(std::shared_ptr<Message>) {}

TrackerChannelAdapter::TrackerChannelAdapter(const std::map<std::string, float>& thresholds,
                                             const PrecisionRecallCurveMap& curves,
                                             std::unique_ptr<TrackedSceneThrottleStrategy> throttle)
    : MessageReceiver("TrackerChannelAdapter"), thresholds_(thresholds), curves_(curves), throttle_(std::move(throttle)) {}
void TrackerChannelAdapter::receive(std::shared_ptr<Message>) {}

FusionChannelAdapter::FusionChannelAdapter(const FusionConfig& config, const PrecisionRecallCurveMap& curves)
    : MessageReceiver("FusionChannelAdapter"), config_(config), curves_(curves) {}
void FusionChannelAdapter::receive(std::shared_ptr<Message>) {}

void FusionChannelAdapter::dispatchFusedSceneMessage(FusedScene scene) {
  std::vector<FusedScene> scenes;
  scenes.push_back(std::move(scene));
  Channel::sendMessage(std::make_shared<FusedSceneMessage>(std::move(scenes)));
}

VOD_ChannelAdapter::VOD_ChannelAdapter(const std::set<std::string>& classes,
                                       ParamSnapshot<VideoCapabilities, FeatureFlags> params)
    : MessageReceiver("VOD_ChannelAdapter"), classes_(classes), params_(std::move(params)) {}
void VOD_ChannelAdapter::receive(std::shared_ptr<Message>) {}

}  // namespace scw
