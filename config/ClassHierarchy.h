// The fixed class tables: the two-level class hierarchy, the translation of
// class names between their three spellings (internal, configuration, API
// output) and the detector classes with their default score thresholds.
//
// Internal names are the detector's ("motorcycle_bicycle"), configuration
// names are the documents' ("motorcycle/bicycle"), API output names are the
// counts' and events' ("bike"); they differ only for two vehicle subclasses:
//
//   toConfigClassName("vehicle", "motorcycle_bicycle") gives "motorcycle/bicycle"
//   toCgiClassName("vehicle", "vehicle_other") gives "otherVehicle"
//   toInternalClassName("animal", "") gives "animal"
#pragma once

#include <map>
#include <set>
#include <string>

namespace scw {

// Class to its subclasses; a class without subclasses maps to an empty set.
using ClassHierarchy = std::map<std::string, std::set<std::string>>;

// "human" and "vehicle" with its five subclasses.
extern const ClassHierarchy baseClassHierarchy;
// "missing_hardhat" with "human_head".
extern const ClassHierarchy ppeClassHierarchy;

// Keys are "class" or "class:subclass".
extern const std::map<std::string, std::string> configToInternalClassNames;
extern const std::map<std::string, std::string> internalToConfigClassNames;
extern const std::map<std::string, std::string> internalToCgiClassNames;

// The nine classes the detection input can subscribe to, with the score
// threshold used where the detector gives no precision-recall curve.
extern const std::map<std::string, float> detectorClassThresholds;

// The base hierarchy with the PPE classes.
ClassHierarchy getClassHierarchy();
// The base hierarchy, with the PPE classes only when the flag is on and
// the detector offers "human_head".
ClassHierarchy getFilteredClassHierarchy(const std::set<std::string>& availableClasses,
                                         bool ppeMonitoringEnabled);

// The table's name for the class (or, with a subclass, for the pair); a
// pair no table names keeps the subclass's name, a bare class its own.
std::string toInternalClassName(const std::string& className, const std::string& subclassName);
std::string toConfigClassName(const std::string& className, const std::string& subclassName);
std::string toCgiClassName(const std::string& className, const std::string& subclassName);

}  // namespace scw
