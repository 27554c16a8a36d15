// What the product offers a configuration: the scenario kinds and the
// classes of its capabilities document. The document is written from it and
// the validation holds every scenario to it, so that a configuration the
// product cannot run is refused instead of taken.
//
//   ProductOffer offer = productOffer(application, analytics, flags, policy);
//   offer.kinds gives {"motion", "fence", "crosslinecounting"} on a product without occupancy
//   offer.classes.at("vehicle") is empty where subclasses are not offered
#pragma once

#include <string>
#include <vector>

#include "app/params/Capabilities.h"
#include "config/ClassificationConfigurationPolicy.h"

namespace scw {

struct ProductOffer {
  std::vector<std::string> kinds;  // scenario kind words, in the document's order
  ClassHierarchy classes;          // configuration names; a class's subclasses only where they are offered
};

// The kinds of "supportedScenarios": a kind needs its switch, and the
// counting kinds their feature flags too.
std::vector<std::string> supportedScenarioKinds(const ApplicationCapabilities& application,
                                                const FeatureFlags& flags);

// The classes of "objectClassifications": the policy's hierarchy, with the
// subclasses of a class only when subclasses are offered at all. Hard-hat
// monitoring is offered as one class, never by its parts.
ClassHierarchy offeredClasses(const ClassificationConfigurationPolicy& policy, bool withSubTypes);

// Both, from the product's values (an unset one throws std::runtime_error).
ProductOffer productOffer(const ApplicationCapabilities& application, const AnalyticsCapabilities& analytics,
                          const FeatureFlags& flags, const ClassificationConfigurationPolicy& policy);

}  // namespace scw
