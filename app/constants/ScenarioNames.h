// Names the scenario engine reports: filter names and the scenario type
// numbers that configuration texts map to.
#pragma once

#include <string>
#include <unordered_map>

namespace scw {

namespace FilterNames {
const std::string swaying = "swayingFilter";
const std::string sizeRealWorld = "sizeFilterRealWorld";
const std::string sizePercent = "sizeFilterPercent";
const std::string shortLived = "shortLivedFilter";
const std::string hasHadMotion = "hasHadMotionFilter";
}  // namespace FilterNames

// Scenario type text to its number; lookups are exact (case-sensitive).
inline std::unordered_map<std::string, int> makeScenarioTypeNumbers() {
  std::unordered_map<std::string, int> numbers;
  numbers.max_load_factor(1.0f);
  numbers.emplace("motion", 0);
  numbers.emplace("fence", 1);
  numbers.emplace("crosslinecounting", 2);
  numbers.emplace("occupancyInArea", 3);
  return numbers;
}
const std::unordered_map<std::string, int> scenarioTypeNumbers = makeScenarioTypeNumbers();

}  // namespace scw
