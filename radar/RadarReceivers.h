// The radar receivers that the receiver factory creates on products with a
// radar. Until the radar-video fusion arrives the receivers take every
// message and do nothing with it.
#pragma once

#include <memory>

#include "app/bus/MessageReceiver.h"
#include "fusion/FusionConfig.h"
#include "radar/config/RadarVideoFusionConfig.h"

namespace scw {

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
