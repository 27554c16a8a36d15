// The capabilities document: one line of JSON that tells a configuration
// client what a configuration may hold on this device (scenario kinds,
// templates with limits and defaults for triggers and filters, scenario
// limits, overlay options per camera, classes and devices).
//
//   ConfigCapabilities capabilities(snapshot, policy);
//   std::string reply = capabilities.get();  // {"filters": [...], "triggers": [...], ...}
//
// Built from copies of its arguments; every call gives the same text. A
// capability value the document needs that was never set throws
// std::runtime_error; a JSON value that cannot be built throws
// CGI_Exception with status 256.
#pragma once

#include <string>

#include "app/json/Json.h"
#include "app/params/Capabilities.h"
#include "config/ClassificationConfigurationPolicy.h"

namespace scw {

class ConfigCapabilities {
 public:
  using Snapshot = ParamSnapshot<RadarCapabilities, ApplicationCapabilities, VideoCapabilities,
                                 AnalyticsCapabilities, FeatureFlags>;

  ConfigCapabilities(Snapshot snapshot, const ClassificationConfigurationPolicy& policy);

  std::string get() const;

  // The pieces of the document.
  Json::Ptr createExcludeArea() const;
  Json::Ptr createIncludeArea() const;
  Json::Ptr createIncludeAreaConditions() const;
  Json::Ptr createFence() const;
  Json::Ptr createCountingLine() const;
  Json::Ptr createSizePercentFilter() const;
  Json::Ptr createSizePerspectiveFilter() const;
  Json::Ptr createTimeShortLivedFilter() const;
  Json::Ptr createSwayingFilter() const;
  Json::Ptr createSpeedFilter() const;
  Json::Ptr createPerspective() const;
  Json::Ptr createPtzPresets() const;
  Json::Ptr createScenarios() const;
  Json::Ptr createOccupancyThresholdConfiguration() const;
  Json::Ptr createEventInterval() const;
  Json::Ptr createAccumulatedCounts() const;
  Json::Ptr createPassthroughThresholdConfiguration() const;
  Json::Ptr createMetadataOverlay() const;
  // The classes of the policy's hierarchy, with their subclasses when asked.
  Json::Ptr createObjectClassifications(bool withSubTypes,
                                        const ClassificationConfigurationPolicy& policy) const;

 private:
  Json::Ptr createDevices() const;

  Snapshot snapshot_;
  ClassificationConfigurationPolicy policy_;
};

}  // namespace scw
