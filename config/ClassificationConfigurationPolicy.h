// Which object classes a configuration may name on this device, and how
// class names translate between the configuration documents, the detector
// and the API output. Built from the detector's available classes, whether
// vehicle subclasses can be configured and whether PPE monitoring is on.
//
//   ClassificationConfigurationPolicy policy({"human", "car", "bus"}, true, false);
//   policy.createClassificationsFromConfigHierarchy({{"vehicle", {"car"}}}).classes gives {"car"}
//   policy.getInternalToCgiMapping(false).at("car") gives "vehicle"
//
// The fixed class tables that the fusion reads come with this header.
#pragma once

#include <map>
#include <set>
#include <string>

#include "config/ClassHierarchy.h"
#include "config/ClassificationConstants.h"
#include "config/ConfigTypes.h"

namespace scw {

class ClassificationConfigurationPolicy {
 public:
  // Subclasses supported, PPE monitoring off.
  explicit ClassificationConfigurationPolicy(const std::set<std::string>& availableClasses);
  ClassificationConfigurationPolicy(const std::set<std::string>& availableClasses, bool subclassesSupported,
                                    bool ppeMonitoringEnabled);

  // True when the detector offers every class of the set; an empty set is valid.
  bool isValidConfiguration(const Config::Classifications& classifications) const;

  // The hierarchy to offer clients, in configuration names.
  ClassHierarchy getConfigHierarchy() const;

  // Internal name to API output name. Without subclass names a subclass
  // reports as its class ("car" as "vehicle").
  std::map<std::string, std::string> getInternalToCgiMapping(bool subclassNames) const;

  // The internal classes a configured hierarchy (configuration names; an
  // empty subclass set names the whole class) asks for. With subclass
  // support a class expands to its subclasses; without it the result is
  // the available classes that the hierarchy names.
  Config::Classifications createClassificationsFromConfigHierarchy(const ClassHierarchy& configured) const;

 private:
  std::set<std::string> availableClasses_;
  bool subclassesSupported_;
  bool ppeMonitoringEnabled_;
};

}  // namespace scw
