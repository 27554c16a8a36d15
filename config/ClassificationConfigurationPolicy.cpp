/*
 * Applies the fixed class tables to one detector's class set and two flags. Two methods walk the
 * filtered hierarchy and translate its names outwards, for configuration clients and for API
 * output; another goes the other way, from a configured hierarchy to internal class names.
 * Validation is a separate step that callers run on the resulting set. The object doesn't change
 * after construction.
 */
#include "config/ClassificationConfigurationPolicy.h"

#include <algorithm>

namespace scw {
namespace {

// Without subclass support the configuration can only ask for what the
// detector reports, whether it names it as a class or as a subclass.
bool namesClass(const ClassHierarchy& configured, const std::string& internalName) {
  // A key matches whatever its subclasses are, so {"vehicle", {"car"}} names an available
  // "vehicle" as well as "car". An empty set isn't expanded: {"vehicle", {}} doesn't name "car".
  if (configured.count(internalName) > 0) return true;
  for (const auto& [className, subclasses] : configured) {
    for (const auto& subclass : subclasses) {
      if (toInternalClassName(className, subclass) == internalName) return true;
    }
  }
  return false;
}

}  // namespace

ClassificationConfigurationPolicy::ClassificationConfigurationPolicy(
    const std::set<std::string>& availableClasses)
    : ClassificationConfigurationPolicy(availableClasses, true, false) {}

ClassificationConfigurationPolicy::ClassificationConfigurationPolicy(
    const std::set<std::string>& availableClasses, bool subclassesSupported, bool ppeMonitoringEnabled)
    : availableClasses_(availableClasses),
      subclassesSupported_(subclassesSupported),
      ppeMonitoringEnabled_(ppeMonitoringEnabled) {}

bool ClassificationConfigurationPolicy::isValidConfiguration(
    const Config::Classifications& classifications) const {
  // std::includes needs both ranges sorted in the same order. The std::set gives that for the
  // available classes, and classes has to keep it too.
  return std::includes(availableClasses_.begin(), availableClasses_.end(), classifications.classes.begin(),
                       classifications.classes.end());
}

ClassHierarchy ClassificationConfigurationPolicy::getConfigHierarchy() const {
  ClassHierarchy result;
  for (const auto& [className, subclasses] :
       getFilteredClassHierarchy(availableClasses_, ppeMonitoringEnabled_)) {
    // Indexing creates the entry, so a class without subclasses, such as "human", still appears
    // with an empty set.
    std::set<std::string>& configSubclasses = result[toConfigClassName(className, "")];
    for (const auto& subclass : subclasses) configSubclasses.insert(toConfigClassName(className, subclass));
  }
  return result;
}

std::map<std::string, std::string> ClassificationConfigurationPolicy::getInternalToCgiMapping(
    bool subclassNames) const {
  std::map<std::string, std::string> mapping;
  for (const auto& [className, subclasses] :
       getFilteredClassHierarchy(availableClasses_, ppeMonitoringEnabled_)) {
    const std::string classCgiName = toCgiClassName(className, "");
    mapping.emplace(className, classCgiName);
    for (const auto& subclass : subclasses) {
      // "motorcycle_bicycle" becomes "bike" with subclass names and "vehicle" without. As emplace
      // keeps the first entry, a name that occurs twice would keep its earlier translation.
      mapping.emplace(subclass, subclassNames ? toCgiClassName(className, subclass) : classCgiName);
    }
  }
  return mapping;
}

Config::Classifications ClassificationConfigurationPolicy::createClassificationsFromConfigHierarchy(
    const ClassHierarchy& configured) const {
  std::set<std::string> classes;
  if (subclassesSupported_) {
    // Uses the full hierarchy whatever the PPE flag says, so {"missing_hardhat", {}} expands to
    // "human_head". Nothing on this path is checked against the available classes.
    const ClassHierarchy hierarchy = getClassHierarchy();
    for (const auto& [className, subclasses] : configured) {
      if (!subclasses.empty()) {
        for (const auto& subclass : subclasses) classes.insert(toInternalClassName(className, subclass));
        continue;
      }
      const auto known = hierarchy.find(className);
      // Classes outside the hierarchy, such as "animal", and those without subclasses, such as
      // "human", stand for themselves.
      if (known == hierarchy.end() || known->second.empty()) {
        classes.insert(toInternalClassName(className, ""));
        continue;
      }
      // These subclasses are already internal names, which the configuration table doesn't list,
      // so they come back unchanged. "vehicle" gives its five subclasses but not "vehicle" itself.
      for (const auto& subclass : known->second) classes.insert(toInternalClassName(className, subclass));
    }
    return Config::Classifications(classes);
  }
  for (const auto& available : availableClasses_) {
    if (namesClass(configured, available)) classes.insert(available);
  }
  return Config::Classifications(classes);
}

}  // namespace scw
