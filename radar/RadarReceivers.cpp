#include "radar/RadarReceivers.h"

namespace scw {

RadarChannelAdapter::RadarChannelAdapter() : MessageReceiver("RadarChannelAdapter") {}
void RadarChannelAdapter::receive(std::shared_ptr<Message>) {}

RadarVideoFusionChannelAdapter::RadarVideoFusionChannelAdapter(const FusionConfig& fusionConfig,
                                                               const PrecisionRecallCurveMap& curves,
                                                               const RadarVideoFusion::Config& config)
    : MessageReceiver("RadarVideoFusionChannelAdapter"), fusionConfig_(fusionConfig), curves_(curves), config_(config) {}
void RadarVideoFusionChannelAdapter::receive(std::shared_ptr<Message>) {}

RadarTransformChannelAdapter::RadarTransformChannelAdapter() : MessageReceiver("RadarTransformChannelAdapter") {}
void RadarTransformChannelAdapter::receive(std::shared_ptr<Message>) {}

}  // namespace scw
