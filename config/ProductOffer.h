// What the product offers a configuration: the scenario kinds and the
// classes of its capabilities document. The document is written from it and
// the validation holds every scenario to it, so that a configuration the
// product cannot run is refused instead of taken.
//
//   ProductOffer offer = productOffer(application, analytics, flags, policy);
//   offer.kinds gives {"motion", "fence", "crosslinecounting"} on a product without occupancy
//   offer.classes.at("vehicle") is empty where subclasses are not offered
//   offer.classes.count("vehicle") is 0 where the detector has no vehicles
#pragma once

#include <string>
#include <vector>

#include "app/params/Capabilities.h"
#include "config/ClassificationConfigurationPolicy.h"

namespace scw {

struct ProductOffer {
  std::vector<std::string> kinds;  // scenario kind words, in the document's order
  ClassHierarchy classes;          // configuration names; a class's subclasses only where they are offered

  bool offersKind(const std::string& kind) const;
};

// The kinds of "supportedScenarios": a kind needs its switch, and the
// counting kinds their feature flags too.
std::vector<std::string> supportedScenarioKinds(const ApplicationCapabilities& application,
                                                const FeatureFlags& flags);

// The classes of "objectClassifications": the policy's hierarchy, less what
// the detector cannot give (a class or subclass the policy would refuse),
// with the subclasses of a class only when subclasses are offered at all.
// Hard-hat monitoring is offered as one class, never by its parts.
ClassHierarchy offeredClasses(const ClassificationConfigurationPolicy& policy, bool withSubTypes);

// Both, from the product's values (an unset one throws std::runtime_error).
ProductOffer productOffer(const ApplicationCapabilities& application, const AnalyticsCapabilities& analytics,
                          const FeatureFlags& flags, const ClassificationConfigurationPolicy& policy);

// The refusals of what is not offered, naming the scenario:
// "Scenario 4 (Room) has the type occupancyInArea, which this product does not offer"
std::string kindNotOffered(int id, const std::string& name, const std::string& kind);
std::string classNotOffered(int id, const std::string& name, const std::string& className);
std::string subclassNotOffered(int id, const std::string& name, const std::string& className,
                               const std::string& subclass);

}  // namespace scw
