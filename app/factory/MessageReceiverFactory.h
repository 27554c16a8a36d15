// Decides which bus receivers scenewatch runs on this device and creates
// them in bus delivery order. Built once at start-up, where it also loads
// the fusion and radar-video fusion configurations.
//
//   MessageReceiverFactory factory(snapshot, fusionConfigPath, 3000ms, 1000ms, stylingFactory);
//   for (auto& receiver : factory.createReceivers()) Channel::registerReceiver(receiver);
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bus/MessageReceiver.h"
#include "app/params/Capabilities.h"
#include "fusion/FusionConfig.h"
#include "overlay/receivers/OverlayReceivers.h"
#include "radar/RadarReceivers.h"

namespace scw {

class MessageReceiverFactory {
 public:
  using Params = ParamSnapshot<VideoCapabilities, RadarCapabilities, FeatureFlags, AnalyticsCapabilities,
                               ApplicationCapabilities, DebugOptions>;

  // Throws when either configuration cannot be loaded or parsed. Takes over
  // the styling factory (the caller's pointer is left empty). Without a
  // tracker-away hold the alarm verdicts hold for the product's minute.
  MessageReceiverFactory(Params params, const std::string& fusionConfigPath, std::chrono::milliseconds eventTimeout,
                         std::chrono::milliseconds watchdogPeriod,
                         std::unique_ptr<VisualConfirmationStylingFactory>& stylingFactory,
                         std::optional<std::chrono::milliseconds> trackerAwayHold = std::nullopt);
  MessageReceiverFactory(const MessageReceiverFactory&) = delete;
  MessageReceiverFactory& operator=(const MessageReceiverFactory&) = delete;

  // The receivers of this device, in delivery order. Throws "Parameter value
  // is unset: <name>" when a deciding parameter is unset.
  std::vector<std::shared_ptr<MessageReceiver>> createReceivers() const;

 private:
  VideoCapabilities video_;
  RadarCapabilities radar_;
  FeatureFlags featureFlags_;
  AnalyticsCapabilities analytics_;
  ApplicationCapabilities application_;
  DebugOptions debug_;
  std::chrono::milliseconds eventTimeout_;
  std::chrono::milliseconds watchdogPeriod_;
  std::optional<std::chrono::milliseconds> trackerAwayHold_;
  FusionConfig fusionConfig_;
  RadarVideoFusion::Config radarVideoFusionConfig_;
  std::unique_ptr<VisualConfirmationStylingFactory> stylingFactory_;
};

}  // namespace scw
