/*
 * Holds the fixed class tables and answers lookups over them. The three name translations share
 * one lookup and differ just in the table they hand it; a table lists only the pairs whose
 * spelling changes, and other names fall through. The two hierarchy getters extend a copy, so the
 * shared constants stay as they are. The tables are filled during static initialization, so static
 * initializers in other source files can't rely on them.
 */
#include "config/ClassHierarchy.h"

#include "config/ClassificationConstants.h"

namespace scw {
namespace {

std::string lookupClassName(const std::map<std::string, std::string>& table, const std::string& className,
                            const std::string& subclassName) {
  // With the configuration table, ("vehicle", "unknown") looks up "vehicle:unknown" and gives
  // "vehicle_other"; ("vehicle", "car") finds nothing and gives "car", without the class.
  const std::string key = subclassName.empty() ? className : className + ":" + subclassName;
  const auto found = table.find(key);
  if (found != table.end()) return found->second;
  return subclassName.empty() ? className : subclassName;
}

}  // namespace

const ClassHierarchy baseClassHierarchy = {
    {Classification::human, {}},
    {Classification::vehicle,
     {Classification::bus, Classification::car, Classification::motorcycleBicycle, Classification::truck,
      Classification::vehicleOther}},
};

const ClassHierarchy ppeClassHierarchy = {
    {Classification::missingHardhat, {Classification::humanHead}},
};

const std::map<std::string, std::string> configToInternalClassNames = {
    {"vehicle:motorcycle/bicycle", "motorcycle_bicycle"},
    {"vehicle:unknown", "vehicle_other"},
};

// Mirrors configToInternalClassNames entry by entry. A pair added to one table needs its reverse
// in the other, or the name won't survive a round trip.
const std::map<std::string, std::string> internalToConfigClassNames = {
    {"vehicle:motorcycle_bicycle", "motorcycle/bicycle"},
    {"vehicle:vehicle_other", "unknown"},
};

const std::map<std::string, std::string> internalToCgiClassNames = {
    {"vehicle:motorcycle_bicycle", "bike"},
    {"vehicle:vehicle_other", "otherVehicle"},
};

const std::map<std::string, float> detectorClassThresholds = {
    {Classification::animal, 87}, {Classification::bus, 46},       {Classification::car, 39},
    {Classification::human, 41},  {Classification::humanHead, 83}, {Classification::motorcycleBicycle, 39},
    {Classification::truck, 37},  {Classification::vehicle, 39},   {Classification::vehicleOther, 50},
};

ClassHierarchy getClassHierarchy() {
  ClassHierarchy hierarchy = baseClassHierarchy;
  hierarchy.insert(ppeClassHierarchy.begin(), ppeClassHierarchy.end());
  return hierarchy;
}

ClassHierarchy getFilteredClassHierarchy(const std::set<std::string>& availableClasses,
                                         bool ppeMonitoringEnabled) {
  ClassHierarchy hierarchy = baseClassHierarchy;
  // The available classes decide on this entry alone: the base classes stay in the result even
  // when the detector doesn't offer them.
  if (ppeMonitoringEnabled && availableClasses.count(Classification::humanHead) > 0) {
    hierarchy[Classification::missingHardhat] = {Classification::humanHead};
  }
  return hierarchy;
}

std::string toInternalClassName(const std::string& className, const std::string& subclassName) {
  return lookupClassName(configToInternalClassNames, className, subclassName);
}

std::string toConfigClassName(const std::string& className, const std::string& subclassName) {
  return lookupClassName(internalToConfigClassNames, className, subclassName);
}

std::string toCgiClassName(const std::string& className, const std::string& subclassName) {
  return lookupClassName(internalToCgiClassNames, className, subclassName);
}

}  // namespace scw
