// Questions about sets of class names that the counting code and the HTTP
// API both ask.
//
//   countsVehicles({"human", "vehicle"})  // true: a camera without subclasses
#pragma once

#include <set>
#include <string>

#include "app/constants/Constants.h"

namespace scw {

// Whether a set of class names counts vehicles: the undivided class (what a
// camera without subclasses configures) or any of its subclasses.
inline bool countsVehicles(const std::set<std::string>& classes) {
  if (classes.count(ClassNames::vehicle) != 0) return true;
  for (const std::string& name : vehicleSubclasses)
    if (classes.count(name) != 0) return true;
  return false;
}

}  // namespace scw
