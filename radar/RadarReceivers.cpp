#include "radar/RadarReceivers.h"

#include <exception>

#include "ovk/sys/Log.h"

namespace scw {

RadarVideoFusion::Config RadarVideoFusion::Config::parse(const JsonNode& node) {
  try {
    for (const char* section :
         {"radarVideoFusionInputs", "radarVideoFusionModule", "radarVideoFusionDetectionPriority"}) {
      node.at(section);
    }
    return Config{};
  } catch (const std::exception& error) {
    ovk::log::write(LOG_ERR, "Failed to parse fusion config: %s\n", error.what());
    throw std::exception();
  }
}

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
