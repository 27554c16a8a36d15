/*
 * Creates the message receivers the application runs with. The constructor takes the capability
 * and option groups out of the parameters, reads the fusion configurations and takes over the
 * styling factory; createReceivers then builds a new list from these on each call. Part of the
 * list is fixed, and the rest depends on flags, on the radar sources and on debug options. The
 * receivers are returned in the order in which they are created here.
 */
#include "app/factory/MessageReceiverFactory.h"

#include <utility>

#include "app/constants/Constants.h"
#include "app/diagnostics/HealthMonitorAdapter.h"
#include "app/diagnostics/IddChannelAdapter.h"
#include "app/diagnostics/SerializerChannelAdapter.h"
#include "app/json/JsonNode.h"
#include "counting/CountingScenarioBuilders.h"
#include "events/scenario/ScenarioEventHandler.h"
#include "events/broker/MessageBrokerChannelAdapter.h"
#include "fusion/FusionReceivers.h"
#include "ovk/vod/Handler.h"
#include "scenarios/handler/ScenarioHandler.h"

namespace scw {

// The styling factory is passed by reference and moved from, so the caller's pointer is null
// afterwards. Both fusion configurations are read here and kept, so later changes to those files
// do not affect the receivers.
MessageReceiverFactory::MessageReceiverFactory(Params params, const std::string& fusionConfigPath,
                                               std::chrono::milliseconds eventTimeout,
                                               std::chrono::milliseconds watchdogPeriod,
                                               std::unique_ptr<VisualConfirmationStylingFactory>& stylingFactory,
                                               std::optional<std::chrono::milliseconds> trackerAwayHold)
    : video_(params.get<VideoCapabilities>()),
      radar_(params.get<RadarCapabilities>()),
      featureFlags_(params.get<FeatureFlags>()),
      analytics_(params.get<AnalyticsCapabilities>()),
      application_(params.get<ApplicationCapabilities>()),
      debug_(params.get<DebugOptions>()),
      eventTimeout_(eventTimeout),
      watchdogPeriod_(watchdogPeriod),
      trackerAwayHold_(trackerAwayHold),
      fusionConfig_(FusionConfig::parse(JsonNode::fromFile(fusionConfigPath))),
      // Loaded on every product, with or without a radar.
      radarVideoFusionConfig_(RadarVideoFusion::Config::parse(JsonNode::fromFile(rvfConfigFilePath))),
      stylingFactory_(std::move(stylingFactory)) {}

std::vector<std::shared_ptr<MessageReceiver>> MessageReceiverFactory::createReceivers() const {
  std::vector<std::shared_ptr<MessageReceiver>> receivers;
  ovk::VOD::DetectorInformation detectorInformation;
  // The same curves go to the tracker receiver and to whichever fusion receiver is chosen below.
  const PrecisionRecallCurveMap curves = createPrecisionRecallCurveMap(detectorInformation);
  const ParamSnapshot<VideoCapabilities, AnalyticsCapabilities> videoAndAnalytics(video_, analytics_);

  // The order is output, configuration, data, parameters. The adapter takes all four as strings,
  // so swapped paths would still compile.
  receivers.push_back(std::make_shared<IddChannelAdapter>(iddDataFilePath, configFilePath, dataFilePath, paramsFilePath));
  receivers.push_back(std::make_shared<VideoChannelAdapter>());
  receivers.push_back(std::make_shared<TrackerChannelAdapter>(fusionConfig_.tracker.classScorePrecisionThresholds,
                                                              curves,
                                                              std::make_unique<TrackedSceneRealtimeThrottleStrategy>()));
  // The test is for presence, not for value, so a hold of zero is passed on and only an unset one
  // selects the default. The conversion to microseconds is exact: 1500 ms become 1500000.
  receivers.push_back(std::make_shared<ScenarioHandler>(
      videoAndAnalytics, countingBuilders(),
      trackerAwayHold_ ? std::chrono::microseconds(*trackerAwayHold_) : AlarmDecision::trackerAwayHold));
  // The watchdog period comes before the event timeout here, the reverse of this factory's
  // constructor. Both are plain integers in milliseconds, so the compiler would not notice a swap.
  receivers.push_back(std::make_shared<ScenarioEventHandler>(videoAndAnalytics, "Scene Watch",
                                                             static_cast<int>(watchdogPeriod_.count()),
                                                             static_cast<int>(eventTimeout_.count())));
  receivers.push_back(std::make_shared<MessageBrokerChannelAdapter>());

  // Exactly one of the two groups is created, so a change to how confirmations or overlays are
  // shown may be needed in both.
  if (featureFlags_.isUsingNextGenArchitecture.isEnabled()) {
    receivers.push_back(std::make_shared<NextGenAdapter>("NextGen"));
    receivers.push_back(std::make_shared<PluginAdapter>());
    receivers.push_back(std::make_shared<VisualConfirmationAdapter>("VisualConfirmation"));
    receivers.push_back(std::make_shared<OverlayAdapter>("Overlay"));
  } else {
    // The styling factory is used only in this branch.
    auto styling = stylingFactory_->createVisualConfirmationStyling();
    auto icons = stylingFactory_->createVisualConfirmationIconFactory();
    auto allIcons = stylingFactory_->createVisualConfirmationAllIconsFactory();
    // The contents of the three local objects are moved into the serializer, so the locals must
    // not be used after this.
    receivers.push_back(std::make_shared<VisualConfirmationHandler>(
        ParamSnapshot<VideoCapabilities, ApplicationCapabilities>(video_, application_),
        static_cast<int>(eventTimeout_.count()),
        std::make_unique<VisualConfirmationSvgSerializer>(std::move(*styling), std::move(*icons), std::move(*allIcons))));
    // The flag is negated: the drawer receives false when cnnLite is set.
    receivers.push_back(std::make_shared<StreamDrawerAdapter>(visualLogConfigFilePath, !analytics_.cnnLite.get(),
                                                              ParamSnapshot<VideoCapabilities>(video_)));
  }

  // The adapter registers its event when constructed, so without this capability it declares no
  // health event either.
  if (application_.isHealthMonitoringSupported.get()) receivers.push_back(std::make_shared<HealthMonitorAdapter>());

  // One fusion receiver is created either way. A single radar source is enough to choose the radar
  // and video variant, which comes with two further radar receivers and is the only user of the
  // radar fusion configuration.
  if (!radar_.sources.empty()) {
    receivers.push_back(std::make_shared<RadarChannelAdapter>());
    receivers.push_back(std::make_shared<RadarVideoFusionChannelAdapter>(fusionConfig_, curves, radarVideoFusionConfig_));
    receivers.push_back(std::make_shared<RadarTransformChannelAdapter>());
  } else {
    receivers.push_back(std::make_shared<FusionChannelAdapter>(fusionConfig_, curves));
  }

  receivers.push_back(std::make_shared<VOD_ChannelAdapter>(analytics_.availableClasses.get(),
                                                           ParamSnapshot<VideoCapabilities, FeatureFlags>(video_, featureFlags_)));

  // Constructing this adapter truncates its file, so with the option off an earlier file is left
  // as it was.
  if (debug_.serializeAnalyzedMessages.get()) {
    receivers.push_back(std::make_shared<SerializerChannelAdapter>(analyzedScenesFilePath));
  }
  return receivers;
}

}  // namespace scw
