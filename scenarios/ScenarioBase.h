// The interface the scenario device drives on every scenario, over the
// result type of the scenario's family: the alarm scenarios give one
// AnalyzedSceneObject per object, the counting and occupancy scenarios their
// own count results.
//
//   std::vector<Result> results = scenario.analyzeImpl(parsedSceneOf(scenario.getFusionProfile()));
#pragma once

#include <string>
#include <vector>

#include "scenarios/ParsedScene.h"

namespace scw {

template <typename Result>
class ScenarioBase {
 public:
  virtual ~ScenarioBase() = default;
  // The fusion profile whose parsed scene the scenario analyses.
  virtual std::string getFusionProfile() const = 0;
  virtual std::vector<Result> analyzeImpl(const ParsedScene& scene) = 0;
};

}  // namespace scw
