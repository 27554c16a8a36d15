/*
 * Works out which scenario kinds and classes a product offers and words the refusals for the rest.
 * Kinds follow from capabilities and feature flags; classes follow from asking the policy whether
 * each one, taken alone, leads to a valid internal configuration. productOffer combines both into
 * the value that offersKind searches.
 */
#include "config/ProductOffer.h"

#include <algorithm>

#include "app/constants/Constants.h"

namespace scw {
namespace {

// The detector can give what the classes ask for: a class the detector has
// none of would be taken and never alarm or count.
bool detectable(const ClassificationConfigurationPolicy& policy, const ClassHierarchy& classes) {
  // The translation can leave no class at all, so emptiness is tested before the policy judges the
  // result.
  const Config::Classifications internal = policy.createClassificationsFromConfigHierarchy(classes);
  return !internal.classes.empty() && policy.isValidConfiguration(internal);
}

std::string scenarioNamed(int id, const std::string& name) {
  return "Scenario " + std::to_string(id) + " (" + name + ")";
}

const char* const notOffered = ", which this product does not offer";

}  // namespace

std::vector<std::string> supportedScenarioKinds(const ApplicationCapabilities& application,
                                                const FeatureFlags& flags) {
  // The two counting kinds need their feature flag as well as the capability; motion and fence
  // need the capability alone. The order here is the order of the returned words.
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
  ClassHierarchy offered;
  for (const auto& [className, subclasses] : policy.getConfigHierarchy()) {
    // Tests the class without subclasses first; if that fails, its subclasses are not tried and
    // the class is left out.
    if (!detectable(policy, {{className, {}}})) continue;
    // Creates the entry even if no subclass follows, so an empty set means the class is offered
    // without subclasses.
    std::set<std::string>& kept = offered[className];
    if (!withSubTypes || className == ClassNames::missingHardhat) continue;
    for (const std::string& subclass : subclasses) {
      // Each subclass is tested singly, so one the detector lacks does not remove its siblings: of
      // s and t with only s detectable, {s} is kept.
      if (detectable(policy, {{className, {subclass}}})) kept.insert(subclass);
    }
  }
  return offered;
}

ProductOffer productOffer(const ApplicationCapabilities& application, const AnalyticsCapabilities& analytics,
                          const FeatureFlags& flags, const ClassificationConfigurationPolicy& policy) {
  return {supportedScenarioKinds(application, flags), offeredClasses(policy, analytics.subclassesAvailable.get())};
}

bool ProductOffer::offersKind(const std::string& kind) const {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// Id 3, name Gate and kind fence give "Scenario 3 (Gate) has the type fence, which this product
// does not offer".
std::string kindNotOffered(int id, const std::string& name, const std::string& kind) {
  return scenarioNamed(id, name) + " has the type " + kind + notOffered;
}

std::string classNotOffered(int id, const std::string& name, const std::string& className) {
  return scenarioNamed(id, name) + " names the class " + className + notOffered;
}

std::string subclassNotOffered(int id, const std::string& name, const std::string& className,
                               const std::string& subclass) {
  return scenarioNamed(id, name) + " names the subclass " + subclass + " of " + className + notOffered;
}

}  // namespace scw
