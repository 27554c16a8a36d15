#include "config/ProductOffer.h"

#include "app/constants/Constants.h"

namespace scw {

std::vector<std::string> supportedScenarioKinds(const ApplicationCapabilities& application,
                                                const FeatureFlags& flags) {
  const std::pair<bool, const std::string*> kinds[] = {
      {application.supportObjectInArea.get(), &Keys::motion},
      {application.supportLineCrossing.get(), &Keys::fence},
      {application.supportCrosslineCounting.get() && flags.isObjectCountingEnabled.isEnabled(),
       &Keys::crosslinecounting},
      {application.supportOccupancyInArea.get() && flags.isOccupancyInAreaEnabled.isEnabled(),
       &Keys::occupancyInArea},
  };
  std::vector<std::string> supported;
  for (const auto& [offered, word] : kinds) {
    if (offered) supported.push_back(*word);
  }
  return supported;
}

ClassHierarchy offeredClasses(const ClassificationConfigurationPolicy& policy, bool withSubTypes) {
  ClassHierarchy classes = policy.getConfigHierarchy();
  for (auto& [className, subclasses] : classes) {
    if (!withSubTypes || className == ClassNames::missingHardhat) subclasses.clear();
  }
  return classes;
}

ProductOffer productOffer(const ApplicationCapabilities& application, const AnalyticsCapabilities& analytics,
                          const FeatureFlags& flags, const ClassificationConfigurationPolicy& policy) {
  return {supportedScenarioKinds(application, flags), offeredClasses(policy, analytics.subclassesAvailable.get())};
}

}  // namespace scw
