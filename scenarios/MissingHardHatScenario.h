// The missing-hard-hat scenario: alarms while an object inside the include
// area (and outside its exclude areas) is stopped by none of its filters,
// among them the hard-hat filter that lets through only people rated as
// wearing no hat. No time in area, no visual log: the area and the filters
// alone decide. Each scene gives one result per object, plus one for the
// include area (class "includeArea") while the scenario is in its alarm state.
//
//   MissingHardHatScenario scenario(config, 3, include, excludes);
//   scenario.insertFilter(std::make_unique<HardHatFilter>());
//   for (const AnalyzedSceneObject& result : scenario.analyzeImpl(scene)) ...
#pragma once

#include <string>
#include <vector>

#include "config/ConfigScenarios.h"
#include "scenarios/ProtectionArea.h"
#include "scenarios/Scenario.h"

namespace scw {

class MissingHardHatScenario : public Scenario {
 public:
  MissingHardHatScenario(const Config::MotionScenario& config, int alarmStateSeconds,
                         const ovk::Geometry::Polygon& includeArea,
                         const std::vector<ovk::Geometry::Polygon>& excludeAreas);

  // Hat ratings come from the video detector alone.
  std::string getFusionProfile() const override { return "video"; }
  std::vector<AnalyzedSceneObject> analyzeImpl(const ParsedScene& scene) override;
  std::optional<AnalyzedSceneObject> areaEntry() const override { return includeAreaResult(); }

 private:
  AnalyzedSceneObject includeAreaResult() const;

  ProtectionArea protectionArea_;
  SharedValue<ovk::Geometry::Polygon> includeAreaShape_;  // as configured, for the include-area entry
};

}  // namespace scw
