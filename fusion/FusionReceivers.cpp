/*
 * Carries messages from the bus into the router and fused scenes back out. The fusions call back
 * into the adapter with each finished scene, which leaves through the post hook as its own
 * message. The standard hooks tie this to the real bus, stream observers and visual log.
 */
#include "fusion/FusionReceivers.h"

#include <utility>
#include <vector>

#include "app/bus/Channel.h"

namespace scw {

const std::string VOD_SceneMessage::type = "VOD_Scene";

VOD_SceneMessage::VOD_SceneMessage(int sourceId, float fps, VOD_DetectionContainer detections)
    : Message(type),
      sourceId_(sourceId),
      fps_(fps),
      detections_(std::make_unique<VOD_DetectionContainer>(std::move(detections))) {}
VOD_SceneMessage::~VOD_SceneMessage() = default;

VideoInputHooks VideoInputHooks::standard() {
  VideoInputHooks hooks;
  // The bus reports a refusal in its log; the inputs go on either way.
  hooks.post = [](std::shared_ptr<Message> message) { Channel::sendMessage(std::move(message)); };
  hooks.makeStreamObserver = [](int channel) -> std::unique_ptr<ovk::StreamObserver> {
    return std::make_unique<ovk::VideoStreamObserver>(channel);
  };
  hooks.visualLog = makeVisualLog();
  return hooks;
}

// The router is given the member's visual log because the hooks parameter has already been moved
// from; this relies on hooks being declared before router. The callback captures this, so the
// adapter must outlive its router's work.
FusionChannelAdapter::FusionChannelAdapter(const FusionConfig& config, const PrecisionRecallCurveMap& curves,
                                           VideoInputHooks hooks)
    : MessageReceiver("FusionChannelAdapter"),
      hooks(std::move(hooks)),
      router(config, curves, [this](FusedScene scene) { dispatchFusedSceneMessage(std::move(scene)); },
             this->hooks.visualLog) {}

void FusionChannelAdapter::receive(std::shared_ptr<Message> message) noexcept { router.route(message); }

void FusionChannelAdapter::dispatchFusedSceneMessage(FusedScene scene) const {
  std::vector<FusedScene> scenes;
  scenes.push_back(std::move(scene));
  hooks.post(std::make_shared<FusedSceneMessage>(std::move(scenes)));
}

}  // namespace scw
