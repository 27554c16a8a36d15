/*
 * Turns each scene into alarm results, one for every object it analyses. Time gathered by lost
 * people is first carried over to current tracks, then each object takes either the motion or the
 * loitering path, and at the end the scene's alarms drive the scenario's alarm state. What must
 * outlast a scene is kept in records attached to the tracking object: one under this scenario's
 * key and one owned by the protection area. On both paths the filters are updated before they are
 * asked, and the loitering path updates the time in area before it reads the progress.
 */
#include "scenarios/MotionScenario.h"

#include "ovk/geometry/Operations.h"

namespace scw {

namespace {

constexpr long long kMicrosPerSecond = 1'000'000;
// Past this, the visual log shows how long an alarm has been expired.
constexpr long long kExpiredDisplayUs = 30'000'000;

bool hasLabel(const TrackingObject& object, const char* label) {
  return object.getClassifications().count(label) != 0;
}

}  // namespace

// The first call after a reset only sets the stamp, because 0 means there is no earlier update.
// Alarming calls at 5.0 s and 5.1 s therefore give 0 and then 100,000 microseconds.
void LoiteringScenarioExternalData::updateAlarmDurationInfo(bool alarming, long long now) {
  if (alarming && lastAlarmUpdate > 0) alarmDuration += now - lastAlarmUpdate;
  lastAlarmUpdate = now;
}

// The stamp is cleared with the total; a stale one would make the next alarm count the whole gap
// since the previous one.
void LoiteringScenarioExternalData::resetAlarmDurationInfo() {
  alarmDuration = 0;
  lastAlarmUpdate = 0;
}

// The id in the key keeps the records of several motion scenarios apart when they watch the same
// object.
MotionScenario::MotionScenario(const Config::MotionScenario& config, int alarmStateSeconds, bool motionMode,
                               const ovk::Geometry::Polygon& includeArea,
                               const ProtectionArea::Properties& properties,
                               const std::vector<ovk::Geometry::Polygon>& excludeAreas,
                               const ParamSnapshot<AnalyticsCapabilities>& capabilities)
    : Scenario(config, alarmStateSeconds, ConfigScenarioUtility::Type::Motion, motionMode),
      protectionArea_(config.id, includeArea, excludeAreas, properties),
      key_("motionScenario" + std::to_string(config.id)),
      hasReId_(capabilities.get<AnalyticsCapabilities>().hasReId.get()),
      includeAreaShape_(includeArea) {
  resolveFusionProfile(capabilities.get<AnalyticsCapabilities>(), properties, config);
}

// Picks "radarVideo" only if no class has a time condition, the profile is available and exactly
// two devices are configured; everything else runs on "video". analyzeImpl reads the choice again
// when it decides which objects to skip.
void MotionScenario::resolveFusionProfile(const AnalyticsCapabilities& capabilities,
                                          const ProtectionArea::Properties& properties,
                                          const Config::MotionScenario& config) {
  // Time in area needs the video tracks' identities, so it never runs on fused radar tracks.
  const bool radarVideo = properties.individualConditions.empty() &&
                          capabilities.availableProfiles.value.count("radarVideo") != 0 &&
                          config.devices.size() == 2;
  fusionProfile_ = radarVideo ? "radarVideo" : "video";
}

std::vector<AnalyzedSceneObject> MotionScenario::analyzeImpl(const ParsedScene& scene) {
  // Comes before the objects are judged, so an alarm in this very scene can still start the state
  // again below.
  exitAlarmStateIfExpired();

  VisualLog& log = visualLog();
  const bool drawing = log.isTagConsumed("scenario");
  if (drawing) {
    log.beginScene(scene.deviceNbr,
                   VisualLogTagBuilder().append("scenario").append("motion").appendNumber(getId(), 2).str(),
                   scene.timestamp);
  }

  // Direct handover comes first, and only what nobody took is stored as dropped time. Storing
  // before picking up lets a track in this same scene take the time over. All of it must precede
  // the object loop, which adds this scene's time on top and judges the result.
  if (!hasReId_) {
    const std::vector<TrackingObject*> lost = handleDeletedLoiteringObjects(scene);
    protectionArea_.removeExpiredDroppedTime(scene.timestamp);
    protectionArea_.addNewDroppedTime(lost, scene.timestamp);
    protectionArea_.pickUpDroppedTimeForNewObjects(scene);
  }

  std::vector<AnalyzedSceneObject> results;
  results.reserve(scene.objects.size() + 1);  // every object and the scenario's own entry
  bool sceneHasAlarm = false;
  for (TrackingObject* object : scene.objects) {
    // Without classes the scenario is for any object that moves. On video
    // the motion tracker's objects are those, class "unknown", beside the
    // detector's classified tracks; every object of a camera-and-radar scene
    // is one, whatever class the radar gave it.
    if (isMotionMode() && fusionProfile_ == "video" && !object->getClassifications().empty() &&
        !hasLabel(*object, "unknown")) {
      continue;
    }
    const bool loitering = protectionArea_.isDwellEnabled(*object);
    AnalyzedSceneObject result =
        loitering ? analyze_loitering(*object, scene.timestamp) : analyze_motion(*object, scene.timestamp);
    // An alarm past its time limit still appears in the results but no longer triggers the
    // scenario's alarm state.
    if (result.alarmDetectionState.isAlarming() && !result.alarmDurationExceeded) sceneHasAlarm = true;
    results.push_back(std::move(result));
    if (drawing) {
      if (loitering) logDwellingObject(log, scene, *object);
      logFilteredObject(log, *object);
      logTrackingObjectTriggerBox(log, *object);
    }
  }

  if (drawing) {
    logIncludeArea(log, *protectionArea_.getIncludeAreaPtr());
    log.postScene();
  }
  // Triggering before the state is read puts the include-area entry into the results of the first
  // alarming scene already.
  if (sceneHasAlarm) triggerAlarmState();
  if (isInAlarmState()) results.push_back(includeAreaResult());
  return results;
}

// Judges an object by its place in this scene or by a recently stopped alarm. Say a filter last
// stops it in the area at 4 s, it leaves, and the filter lets go at 6 s: 2 s is below the 10 s
// limit, so it alarms although it is outside.
AnalyzedSceneObject MotionScenario::analyze_motion(TrackingObject& object, long long now) {
  updateSwayingFilter(object);
  updateFilterData(object);
  ProtectionAreaExternalData* area = protectionArea_.getData(object, now);
  const ProtectionArea::Result areaResult = protectionArea_.analyze(object);

  AlarmDetectionState state;
  state.triggered = areaResult == ProtectionArea::Result::InArea || area->hasRetroactiveAlarm(now);
  state.filteredOut = isAnyFilterStoppingAlarm(object);
  if (state.filteredOut && areaResult == ProtectionArea::Result::InArea) area->setFilteredAlarm(now);
  // One alarm uses up the remembered stop. Otherwise an object that has left would stay triggered
  // for the rest of the ten seconds.
  if (state.isAlarming()) area->resetFilteredAlarm();
  return resultOf(object, state);
}

// Needs both a completed time and a trigger box in the area now. An object with full progress that
// moves under an exclude area has status Undecided: it keeps its time but does not trigger.
AnalyzedSceneObject MotionScenario::analyze_loitering(TrackingObject& object, long long now) {
  updateSwayingFilter(object);
  updateFilterData(object);
  const bool stopped = isAnyFilterStoppingAlarm(object);

  // The time in area does not grow while a filter stops the object.
  const ProtectionArea::Result status = protectionArea_.updateLoiteringTime(object, now, stopped);
  const ProtectionArea::Result areaResult = protectionArea_.analyze(object);
  const bool triggeredNow =
      areaResult == ProtectionArea::Result::InArea && status == ProtectionArea::Result::InArea;

  LoiteringScenarioExternalData* record = getData(object);
  AlarmDetectionState state;
  state.triggered = record->triggeredWhileFiltered || triggeredNow;
  state.filteredOut = stopped;
  // Remembers a trigger the filter held back, so the object alarms in the first scene without a
  // stop, even if it has left the area by then. That alarm clears the memory.
  if (stopped && state.triggered) record->triggeredWhileFiltered = true;
  if (!stopped && state.isAlarming()) record->triggeredWhileFiltered = false;

  const float progress = protectionArea_.getLoiteringProgress(object, now);
  // Has to run before hasAlarmExpired below, which compares the total updated here.
  updateAlarmDurationInfo(object, state, status, now);

  AnalyzedSceneObject result = resultOf(object, state);
  result.loiteringProgress = progress;
  result.alarmDurationExceeded = hasAlarmExpired(object);
  return result;
}

// Only tracks labelled "human" are considered. The inner loop does not end at the first match, so
// one lost person can pass the same time to several current objects. The returned pointers are
// borrowed from the scene's deletedObjects and must not outlive them.
std::vector<TrackingObject*> MotionScenario::handleDeletedLoiteringObjects(const ParsedScene& scene) const {
  std::vector<TrackingObject*> lost;
  for (const auto& deleted : scene.deletedObjects) {
    if (!hasLabel(*deleted, "human")) continue;
    bool handedOver = false;
    for (TrackingObject* current : scene.objects) {
      if (!protectionArea_.shouldInheritLoiteringTime(*deleted, *current, scene.timestamp)) continue;
      protectionArea_.handOverLoiteringTime(*deleted, *current, scene.timestamp);
      handedOver = true;
    }
    if (handedOver) continue;
    if (protectionArea_.getLoiteringProgress(*deleted, scene.timestamp) > 0.0f) lost.push_back(deleted.get());
  }
  return lost;
}

// Can be const because the record is stored on the object, not in the scenario.
LoiteringScenarioExternalData* MotionScenario::getData(TrackingObject& object) const {
  if (auto* data = object.findData<LoiteringScenarioExternalData>(key_)) return data;
  auto* data = new LoiteringScenarioExternalData(key_.name(), false);
  object.insertData(key_, data);
  return data;
}

// With a limit of 60 the alarm expires above 60,000,000 microseconds; at exactly 60 s it still
// counts.
bool MotionScenario::hasAlarmExpired(TrackingObject& object) {
  const int limitSeconds = protectionArea_.getAlarmDurationLimitInSec(object);
  if (limitSeconds == 0) return false;
  return getData(object)->isAlarmExpired(static_cast<long long>(limitSeconds) * kMicrosPerSecond);
}

// An alarming scene adds time, and an untriggered one with a clear area status starts over. In
// between, when a filter holds a triggered object or the status is Undecided, the total is kept.
void MotionScenario::updateAlarmDurationInfo(TrackingObject& object, const AlarmDetectionState& state,
                                             const ProtectionArea::Result& areaResult, long long now) {
  LoiteringScenarioExternalData* record = getData(object);
  if (state.isAlarming()) {
    record->updateAlarmDurationInfo(true, now);
    return;
  }
  if (!state.triggered && areaResult != ProtectionArea::Result::Undecided) {
    record->resetAlarmDurationInfo();
    return;
  }
  // Moving the stamp leaves the pause out of the total: after 20 s of alarm and 5 s held by a
  // filter, counting goes on from 20 s, not 25 s.
  record->lastAlarmUpdate = now;
}

float MotionScenario::getLoiteringProgress(TrackingObject& object, long long now) const {
  return protectionArea_.getLoiteringProgress(object, now);
}

AnalyzedSceneObject MotionScenario::resultOf(const TrackingObject& object, const AlarmDetectionState& state) const {
  return analyzedSceneObjectOf(object, state);
}

AnalyzedSceneObject MotionScenario::includeAreaResult() const {
  return includeAreaResultOf(includeAreaShape_, getId(), false);
}

void MotionScenario::logDwellingObject(VisualLog& log, const ParsedScene&, TrackingObject& object) {
  if (!protectionArea_.isDwellEnabled(object)) return;
  const ProtectionAreaExternalData* area = protectionArea_.getData(object, object.getLastSeen());
  if (area->getIndividualConditionTime() == 0) return;
  const LoiteringScenarioExternalData* record = getData(object);

  const long long lastSeen = object.getLastSeen();
  std::string text = " Object(" + std::to_string(object.getId()) + ") age: " +
                     formatDwellDuration(lastSeen - object.getFirstSeen());
  // The two differ once time was taken over from a lost track, so the inherited age is shown only
  // then.
  if (area->getFirstSeen() != object.getFirstSeen()) {
    text += "\n Inherit age: " + formatDwellDuration(lastSeen - area->getFirstSeen());
  }
  text += "\n Time in area: " + formatDwellDuration(area->getIndividualConditionTime());
  if (record->alarmDuration > kExpiredDisplayUs) {
    text += "\n Expired: " + formatDwellDuration(record->alarmDuration - kExpiredDisplayUs);
  } else if (record->alarmDuration > 0) {
    text += "\n Alarm: " + formatDwellDuration(record->alarmDuration);
  }

  log.setActiveName(VisualLogTagBuilder().append("loitering").appendNumber(object.getId(), 5).str());
  log.setActiveColor(ovk::Color::Black);
  log.setActiveVelocity(object.getVelocity().x, object.getVelocity().y);
  log.addPolygon(object.getPolygon());
  log.addText(text, VisualLogAnchorPoint::topRightOf(boundingBoxOf(object.getPolygon())));
}

}  // namespace scw
