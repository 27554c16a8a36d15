// The radar-video fusion configuration and the radar receivers that the
// receiver factory creates on products with a radar. Until the radar-video
// fusion arrives the receivers take every message and do nothing with it.
//
//   auto config = RadarVideoFusion::Config::parse(JsonNode::fromFile(rvfConfigFilePath));
#pragma once

#include <memory>

#include "app/bus/MessageReceiver.h"
#include "app/json/JsonNode.h"
#include "fusion/FusionConfig.h"

namespace scw {

namespace RadarVideoFusion {

struct Config {
  // The three sections "radarVideoFusionInputs", "radarVideoFusionModule" and
  // "radarVideoFusionDetectionPriority" must be present. A bad document logs
  // "Failed to parse fusion config: <reason>" and throws a plain std::exception.
  static Config parse(const JsonNode& node);
};

}  // namespace RadarVideoFusion

class RadarChannelAdapter : public MessageReceiver {
 public:
  RadarChannelAdapter();
  void receive(std::shared_ptr<Message> message) override;
};

class RadarVideoFusionChannelAdapter : public MessageReceiver {
 public:
  RadarVideoFusionChannelAdapter(const FusionConfig& fusionConfig, const PrecisionRecallCurveMap& curves,
                                 const RadarVideoFusion::Config& config);
  void receive(std::shared_ptr<Message> message) override;

 private:
  const FusionConfig fusionConfig_;
  const PrecisionRecallCurveMap curves_;
  [[maybe_unused]] const RadarVideoFusion::Config config_;
};

class RadarTransformChannelAdapter : public MessageReceiver {
 public:
  RadarTransformChannelAdapter();
  void receive(std::shared_ptr<Message> message) override;
};

}  // namespace scw
