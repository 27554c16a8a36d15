/*
 * Turns a parsed scene into alarm results for one fence. For an object that is analysed, the sway
 * and filter records are refreshed first, then the fence's anchors, and only then are the filters
 * and the fence asked, because both answer from what those updates stored. One alarming object is
 * enough to start the scenario's alarm state, and while that state lasts the fence's own entry
 * follows the object results.
 */
#include "scenarios/FenceScenario.h"

namespace scw {

namespace {

// The count passed on is in points, not floats: three vertices give six floats and a count of 3.
ovk::Geometry::Polygon polygonOf(const ovk::Geometry::Polyline& polyline) {
  std::vector<float> xy;
  for (int i = 0; i < polyline.getSize(); ++i) {
    xy.push_back(polyline[i].x);
    xy.push_back(polyline[i].y);
  }
  return ovk::Geometry::Polygon(xy.data(), polyline.getSize());
}

}  // namespace

FenceScenario::FenceScenario(const Config::FenceScenario& config, int alarmStateSeconds, bool motionMode,
                             const ovk::Geometry::Polyline& fenceVertices, FenceAlarmDirection direction,
                             const ParamSnapshot<AnalyticsCapabilities>& capabilities)
    : Scenario(config, alarmStateSeconds, ConfigScenarioUtility::Type::Fence, motionMode),
      fence_(fenceVertices, direction, config.id),
      fencePolygon_(polygonOf(fenceVertices)) {
  resolveFusionProfile(capabilities.get<AnalyticsCapabilities>(), config);
}

void FenceScenario::resolveFusionProfile(const AnalyticsCapabilities& capabilities,
                                         const Config::FenceScenario& config) {
  // Both conditions must hold: with the profile available but one or three devices configured,
  // "video" is used.
  const bool radarVideo =
      capabilities.availableProfiles.value.count("radarVideo") != 0 && config.devices.size() == 2;
  fusionProfile_ = radarVideo ? "radarVideo" : "video";
}

AlarmDetectionState FenceScenario::updateAlarmDetectionState(TrackingObject& object, long long now) {
  AlarmDetectionState state;
  // The filters go first because the fence takes their verdict as input and never triggers while
  // filtered.
  state.filteredOut = isAnyFilterStoppingAlarm(object);
  state.triggered = fence_.analyze(object, now, state.filteredOut);
  return state;
}

std::vector<AnalyzedSceneObject> FenceScenario::analyzeImpl(const ParsedScene& scene) {
  std::vector<AnalyzedSceneObject> results;
  results.reserve(scene.objects.size() + 1);  // every object and the scenario's own entry
  exitAlarmStateIfExpired();

  VisualLog& log = visualLog();
  const bool drawing = log.isTagConsumed("scenario");
  if (drawing) {
    log.beginScene(scene.deviceNbr,
                   VisualLogTagBuilder().append("scenario").append("fence").appendNumber(getId(), 2).str(),
                   scene.timestamp);
  }

  bool sceneHasAlarm = false;
  for (TrackingObject* object : scene.objects) {
    // In motion mode only objects with no class at all, or with "unknown" among their classes, are
    // analysed; the others get no result entry.
    const auto& classes = object->getClassifications();
    // A skipped object keeps its anchors: its next step starts where it was last analysed.
    if (isMotionMode() && !classes.empty() && classes.count("unknown") == 0) continue;
    updateSwayingFilter(*object);
    updateFilterData(*object);
    updateAnchorPoints(*object);
    const AlarmDetectionState state = updateAlarmDetectionState(*object, scene.timestamp);
    if (state.isAlarming()) sceneHasAlarm = true;
    results.push_back(analyzedSceneObjectOf(*object, state));
    if (drawing) logFilteredObject(log, *object);
  }

  if (drawing) log.postScene();
  if (sceneHasAlarm) triggerAlarmState();
  if (isInAlarmState()) results.push_back(fenceResult());
  return results;
}

AnalyzedSceneObject FenceScenario::fenceResult() const {
  AnalyzedSceneObject result(fencePolygon_);
  result.classScores = fenceClass_;
  result.id = getId();
  // The set of alarming states must not be empty, as its first element is dereferenced.
  result.alarmDetectionState = *AlarmDetectionState::getAlarmingStates().begin();
  result.confident = true;
  return result;
}

}  // namespace scw
