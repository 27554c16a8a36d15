/*
 * Raises the alarm for objects that lie in the protection area and that no filter stops. The
 * filters' records are refreshed before they are asked, and one alarming object starts the
 * scenario's alarm state. While that state lasts, an entry for the include area follows the object
 * results.
 */
#include "scenarios/MissingHardHatScenario.h"

namespace scw {

MissingHardHatScenario::MissingHardHatScenario(const Config::MotionScenario& config, int alarmStateSeconds,
                                               const ovk::Geometry::Polygon& includeArea,
                                               const std::vector<ovk::Geometry::Polygon>& excludeAreas)
    : Scenario(config, alarmStateSeconds, ConfigScenarioUtility::Type::Motion, false),
      protectionArea_(config.id, includeArea, excludeAreas, ProtectionArea::Properties{}),
      includeAreaShape_(includeArea) {}

std::vector<AnalyzedSceneObject> MissingHardHatScenario::analyzeImpl(const ParsedScene& scene) {
  std::vector<AnalyzedSceneObject> results;
  exitAlarmStateIfExpired();

  bool sceneHasAlarm = false;
  for (TrackingObject* object : scene.objects) {
    updateFilterData(*object);
    AlarmDetectionState state;
    state.filteredOut = isAnyFilterStoppingAlarm(*object);
    // Asked for every object, stopped or not, so that the result shows where it is.
    state.triggered = protectionArea_.analyze(*object) == ProtectionArea::Result::InArea;
    // Triggered alone does not decide, since a stopped object inside the area has both flags set.
    if (state.isAlarming()) sceneHasAlarm = true;
    results.push_back(analyzedSceneObjectOf(*object, state));
  }

  if (sceneHasAlarm) triggerAlarmState();
  // Checked after the trigger above, so an alarm that starts in this scene can already add the
  // area's entry to it.
  if (isInAlarmState()) results.push_back(includeAreaResult());
  return results;
}

AnalyzedSceneObject MissingHardHatScenario::includeAreaResult() const {
  return includeAreaResultOf(includeAreaShape_, getId(), true);
}

}  // namespace scw
