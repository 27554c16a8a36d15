/*
 * Combines two inputs of one source, the detector's tracked objects and the motion tracker's
 * objects, into fused scenes with ids of their own. Both inputs feed the analyzers whatever the
 * configuration, while the enabled kinds of scenario decide which objects are put out. Detector
 * frames drive the output when classified objects are wanted; otherwise the motion tracker's
 * scenes do, until that tracker is lost. Ended objects gather in one list that leaves with the
 * next dispatched scene. Scene times are in microseconds, detector times arrive in nanoseconds.
 */
#include "fusion/VodKinetFusion.h"

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include "fusion/FusionFrameLogger.h"

namespace scw {
namespace {

// A tracker at a few frames a second leaves gaps of this much.
constexpr std::int64_t kLeastTrackerSilenceMicros = 300'000;

// Names the order of the four numbers: both x limits first, then both y limits, unlike the left,
// top, right, bottom of a box.
ovk::Geometry::Polygon rectangle(float minX, float maxX, float minY, float maxY) {
  return ovk::Geometry::Polygon(minX, maxX, minY, maxY);
}

}  // namespace

// The silence limit is half the overlap memory, in microseconds: 2000 ms gives 1,000,000. A memory
// of 400 ms would give 200,000 and is raised to the least of 300,000.
VodKinetFusion::VodKinetFusion(const FusionConfig& config, const PrecisionRecallCurveMap& curves, int sourceId,
                               std::function<void(FusedScene)> fusedSceneCallback,
                               std::shared_ptr<VisualLog> visualLog)
    : fusedSceneCallback(std::move(fusedSceneCallback)),
      trackOverlapFilter(config.trackOverlapFilter),
      classificationAnalyzer(
          curves.getThresholdsForPrecisions(config.classificationAnalyzer.classScorePrecisionThresholds)),
      motionAnalyzer(config.trackVelocityEstimator, config.trackTravelDistanceAnalyzer),
      kinetOverlapAnalyzer(config.trackKinetOverlapAnalyzer),
      trackerSilenceMicros(std::max<std::int64_t>(std::int64_t{config.trackKinetOverlapAnalyzer.overlapMemoryInMs} * 500,
                                                  kLeastTrackerSilenceMicros)),
      sourceId(sourceId),
      visualLog(std::move(visualLog)) {
  if (config.secondaryTrackKinetOverlapAnalyzer) secondaryKinetOverlapAnalyzer.emplace(*config.secondaryTrackKinetOverlapAnalyzer);
}

// Sends the message to the handler of its type; the handlers share their state through the
// members.
void VodKinetFusion::update(const std::shared_ptr<Message>& message) {
  visitFusionMessage(
      message, [this](const auto& video) { handleKinetSceneMessage(video); },
      [this](const auto& tracked) { handleTrackedSceneMessage(tracked); },
      [this](const auto& configuration) { handleNewConfigurationMessage(configuration); },
      [this](const auto& calibration) { handleCalibrationSceneMessage(calibration); });
}

// Handles one detector frame. The analyzers run even if no classified objects are wanted, so their
// histories are ready when a configuration asks for them.
void VodKinetFusion::handleTrackedSceneMessage(const std::shared_ptr<TrackedSceneMessage>& message) {
  const auto scene = std::make_shared<const TrackedVodScene>(message->getTrackedScene());
  const std::int64_t frameTime = scene->timestamp / 1000;
  // Kept as a maximum, so a frame that arrives out of order cannot make a lost tracker look
  // present again.
  latestFrameTime = std::max(latestFrameTime, frameTime);
  // A tracker that has never delivered is not lost; there is nothing of it to end.
  const bool trackerLost = motionInputDelivered && latestFrameTime - lastKinetSceneTime > kTrackerLostMicros;
  // The filter comes before the motion analyzer, which asks it about each track of the same scene.
  trackOverlapFilter.updateOverlaps(*scene);
  trackOverlapFilter.updateFilteredTrackIds(*scene);
  classificationAnalyzer.update(*scene);
  if (trackerLost) {
    // A lost tracker sees nothing: its last scene, paired with every new
    // frame, would confirm a track where its objects last stood for good.
    auto nothing = std::make_unique<ovk::Video::Scene>();
    nothing->source = scene->sourceId;
    nothing->timestamp = frameTime;
    const auto empty = std::make_shared<VideoSceneMessage>(std::move(nothing));
    kinetOverlapAnalyzer.updateWithKinet(empty);
    if (secondaryKinetOverlapAnalyzer) secondaryKinetOverlapAnalyzer->updateWithKinet(empty);
  }
  kinetOverlapAnalyzer.updateWithTrackedVodScene(scene);
  // Without the secondary analyzer this stays empty, and travel distance can then be confirmed for
  // confident tracks alone.
  TrackIdSet overlapping(std::chrono::nanoseconds(0));
  if (secondaryKinetOverlapAnalyzer) {
    secondaryKinetOverlapAnalyzer->updateWithTrackedVodScene(scene);
    overlapping = secondaryKinetOverlapAnalyzer->getOverlappingTracks();
  }
  motionAnalyzer.update(*scene, trackOverlapFilter, overlapping);
  // Nobody reports the end of a lost tracker's objects: they end here, or
  // they would stand in every scene for good and hold its time back.
  if (trackerLost) endTrackerObjects();
  if (classifiedEnabled) {
    updateClassifiedObjects(*scene);
    dispatchFusedScene(scene->sourceId, std::chrono::microseconds(frameTime));
  } else if (anyMotionEnabled && trackerLost) {
    // The tracker's scenes drove the output; the detector's frames go on.
    dispatchFusedScene(scene->sourceId, std::chrono::microseconds(frameTime));
  }
}

// Strictly greater: a gap of exactly the limit still counts as delivering.
bool VodKinetFusion::trackerSilentAt(std::int64_t time) const { return time - lastKinetSceneTime > trackerSilenceMicros; }

// Ends the fused objects of the motion tracker. Repeated calls while it stays lost add nothing, as
// the map is empty by then; an object that returns gets a new fused id.
void VodKinetFusion::endTrackerObjects() {
  for (const auto& [kinetId, entry] : kinetObjectIds) deletedObjectIds.push_back(entry.fusedId);
  kinetObjectIds.clear();
  anyMotionObjects.clear();
}

void VodKinetFusion::handleKinetSceneMessage(const std::shared_ptr<VideoSceneMessage>& message) {
  motionInputDelivered = true;
  // Does not go back for an older scene, so silence is measured from the latest time seen.
  lastKinetSceneTime = std::max<std::int64_t>(lastKinetSceneTime, message->getScene().timestamp);
  latestFrameTime = std::max(latestFrameTime, lastKinetSceneTime);
  kinetOverlapAnalyzer.updateWithKinet(message);
  if (secondaryKinetOverlapAnalyzer) secondaryKinetOverlapAnalyzer->updateWithKinet(message);
  // The overlap analyzers above need the scene in any case, since they confirm the motion of
  // classified objects.
  if (!anyMotionEnabled) return;
  const ovk::Video::Scene& scene = message->getScene();
  updateAnyMotionObjects(scene);
  // With classified objects enabled, these objects wait for the next detector frame and leave
  // together with its tracks.
  if (!classifiedEnabled) dispatchFusedScene(scene.source, std::chrono::microseconds(scene.timestamp));
}

// A scenario on this source that names classifications asks for classified objects, one without
// asks for any motion, and both can be wanted at once.
void VodKinetFusion::handleNewConfigurationMessage(const std::shared_ptr<NewConfigurationMessage>& message) {
  bool wantClassified = false;
  bool wantAnyMotion = false;
  for (const Config::Scenario* scenario : message->getConfiguration().getAllScenarios()) {
    if (std::find(scenario->devices.begin(), scenario->devices.end(), sourceId) == scenario->devices.end()) continue;
    if (scenario->objectClassifications) {
      wantClassified = true;
    } else {
      wantAnyMotion = true;
    }
  }
  // An unchanged demand keeps objects and ids, so an unrelated configuration does not interrupt
  // what is on display.
  if (wantClassified == classifiedEnabled && wantAnyMotion == anyMotionEnabled) return;
  classifiedEnabled = wantClassified;
  anyMotionEnabled = wantAnyMotion;
  // On a change everything shown so far is ended, and the id maps are emptied: objects that stay
  // in view come back under new fused ids.
  for (const FusedObject& object : anyMotionObjects) deletedObjectIds.push_back(object.id);
  for (const FusedObject& object : classifiedObjects) deletedObjectIds.push_back(object.id);
  anyMotionObjects.clear();
  classifiedObjects.clear();
  kinetObjectIds.clear();
  trackIds.clear();
}

void VodKinetFusion::handleCalibrationSceneMessage(const std::shared_ptr<CalibrationSceneMessage>& message) {
  // Replaces the earlier predictions as a whole; a track missing from the new ones has no height
  // from then on.
  calibrationValues = message->getHeightPredictions();
}

// Finds or creates the fused id of an input id and marks it as just used. Tracks and motion
// objects have separate maps but one counter, so track 5 and motion object 5 get different fused
// ids.
VodKinetFusion::FusedIdEntry& VodKinetFusion::lookUp(std::map<int, FusedIdEntry>& ids, int id) {
  auto found = ids.find(id);
  if (found == ids.end()) found = ids.emplace(id, FusedIdEntry{++lastFusedObjectId, 0}).first;
  found->second.lastUpdate = ++updateSequence;
  return found->second;
}

// Bounds a map whose inputs never report ends. Above the limit, the entries unused for longest are
// removed in one batch and reported as ended.
void VodKinetFusion::prune(std::map<int, FusedIdEntry>& ids) {
  if (ids.size() <= maxIdEntries) return;
  std::vector<std::pair<std::int64_t, int>> byUse;  // last update, input id
  byUse.reserve(ids.size());
  for (const auto& [id, entry] : ids) byUse.emplace_back(entry.lastUpdate, id);
  // Sorted by last use, oldest first. Each lookup has its own sequence number, so there are no
  // ties.
  std::sort(byUse.begin(), byUse.end());
  byUse.resize(std::min(byUse.size(), prunedIdEntries));
  for (const auto& [lastUpdate, id] : byUse) {
    deletedObjectIds.push_back(ids.at(id).fusedId);
    ids.erase(id);
  }
}

// Rebuilds the classified objects from one frame. The list starts empty each time; identity across
// frames comes from the id map alone.
void VodKinetFusion::updateClassifiedObjects(const TrackedVodScene& scene) {
  std::optional<FusionFrameLogger> logger;
  if (visualLog->isTagConsumed("fusion")) logger.emplace(sourceId);
  classifiedObjects.clear();
  for (const TrackedObjectDetection& detection : scene.objects) {
    const int fusedId = lookUp(trackIds, detection.trackId).fusedId;
    const int id = detection.trackId;
    FusedObjectState state;
    // The state keeps nanoseconds, while the object below is given microseconds, as the dispatch
    // needs.
    state.timestamp = scene.timestamp;
    state.trackIsConfident = detection.isTrackConfident;
    state.classificationIsConfident = classificationAnalyzer.isClassificationConfident(id);
    state.velocity = motionAnalyzer.getTrackVelocity(id);
    state.overlapCount = trackOverlapFilter.getOverlapCount(id);
    state.intersectionOverArea = trackOverlapFilter.getIntersectionOverArea(id);
    const auto calibration = calibrationValues.find(id);
    if (calibration != calibrationValues.end()) state.calibrationValue = calibration->second;
    // The ages stay unset unless their analyzer confirms the track, and a single one that is set
    // is enough for confirmed motion.
    if (kinetOverlapAnalyzer.doesKinetOverlapWithTrack(id))
      state.kinetOverlapAge = kinetOverlapAnalyzer.getTrackKinetOverlapAge(id);
    if (motionAnalyzer.isMotionConfirmedByVelocity(id))
      state.velocityMotionAge = motionAnalyzer.getMotionConfirmedByVelocityAge(id);
    if (motionAnalyzer.isMotionConfirmedByTravelDistance(id))
      state.distanceMotionAge = motionAnalyzer.getMotionConfirmedByTravelDistanceAge(id);

    FusedObject object;
    object.id = fusedId;
    object.timestamp = scene.timestamp / 1000;
    object.velocity = state.velocity;
    object.polygon = rectangle(detection.box.left, detection.box.right, detection.box.bottom, detection.box.top);
    object.tags = std::set<std::string>{};
    if (detection.isTrackConfident) object.tags->insert("trackIsConfident");
    // Needs both: a steady track with a doubtful class is not confident, nor is a sure class on a
    // doubtful track.
    object.confident = state.trackIsConfident && state.classificationIsConfident;
    object.classScores = {{detection.className, detection.score}};
    object.attributes = detection.attributes;
    object.confirmedMotion = state.kinetOverlapAge || state.velocityMotionAge || state.distanceMotionAge;
    if (state.calibrationValue) object.realWorldHeight = static_cast<float>(*state.calibrationValue);
    classifiedObjects.push_back(std::move(object));

    if (logger) logger->addBox(fusedId, detection.className, detection.box, state);
  }
  if (logger) logger->postTo(*visualLog);
  for (const int ended : scene.removedTrackIds) {
    // The fused id is read before the entry goes. If the detector uses the same track id again, it
    // gets a new one.
    deletedObjectIds.push_back(lookUp(trackIds, ended).fusedId);
    trackIds.erase(ended);
  }
  // Runs after the lookups, so the tracks of this frame carry the latest sequence numbers and
  // would be removed last.
  prune(trackIds);
}

// Rebuilds the motion tracker's objects from one scene, each with its own time, which may differ
// from the scene's. They have no class, so they go out as unknown, and their motion counts as
// confirmed.
void VodKinetFusion::updateAnyMotionObjects(const ovk::Video::Scene& scene) {
  anyMotionObjects.clear();
  for (const auto& kinet : scene.objects) {
    const ovk::Geometry::Polygon* outline = kinet->polygon ? kinet->polygon.get() : kinet->boundingBox.get();
    // Nothing to place: the object is left out rather than drawn at the origin.
    if (outline == nullptr || outline->getSize() == 0) continue;
    FusedObject object;
    object.id = lookUp(kinetObjectIds, kinet->id).fusedId;
    object.timestamp = kinet->timestamp;
    object.velocity = {kinet->velocityX, kinet->velocityY};
    object.polygon = rectangle(outline->getMinX(), outline->getMaxX(), outline->getMinY(), outline->getMaxY());
    object.confident = kinet->confident;
    object.classScores = {{"unknown", 100.0f}};
    object.confirmedMotion = true;
    anyMotionObjects.push_back(std::move(object));
  }
  for (const int removed : scene.deletedObjectIds) {
    deletedObjectIds.push_back(lookUp(kinetObjectIds, removed).fusedId);
    kinetObjectIds.erase(removed);
  }
  prune(kinetObjectIds);
}

// Brings the objects of both inputs to one common time and sends them. It works on copies, so the
// stored objects keep their measured place and time, and the next dispatch moves them from there
// instead of adding up shifts.
void VodKinetFusion::dispatchFusedScene(int device, std::chrono::microseconds time) {
  std::vector<FusedObject> objects;
  objects.reserve(anyMotionObjects.size() + classifiedObjects.size());
  objects.insert(objects.end(), anyMotionObjects.begin(), anyMotionObjects.end());
  objects.insert(objects.end(), classifiedObjects.begin(), classifiedObjects.end());
  // Scene time never runs backwards: an older time is raised to that of the last dispatch.
  std::int64_t sceneTime = std::max(lastDispatchTime, static_cast<std::int64_t>(time.count()));
  if (!objects.empty()) {
    std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
    std::int64_t latest = 0;
    for (const FusedObject& object : objects) {
      earliest = std::min<std::int64_t>(earliest, object.timestamp);
      latest = std::max<std::int64_t>(latest, object.timestamp);
    }
    // Objects from 1,000,000 to 1,040,000 us give 1,020,000, halfway, which keeps the largest
    // shift small.
    sceneTime = std::max(lastDispatchTime, (earliest + latest) / 2);
  }
  for (FusedObject& object : objects) {
    // Seconds from the object's time to the scene's, negative for newer objects, which move back.
    // At 0.5 per second, an object 20,000 us older than the scene shifts by 0.01.
    const float dt = static_cast<float>(sceneTime - object.timestamp) / 1'000'000.0f;
    const float dx = object.velocity.x * dt;
    const float dy = object.velocity.y * dt;
    const ovk::Geometry::Polygon& old = object.polygon;
    object.polygon = rectangle(old.getMinX() + dx, old.getMaxX() + dx, old.getMinY() + dy, old.getMaxY() + dy);
    object.timestamp = sceneTime;
  }
  lastDispatchTime = sceneTime;
  FusedScene scene;
  scene.deviceNbr = device;
  scene.timestamp = sceneTime;
  scene.objects = std::move(objects);
  scene.deletedObjectIds = std::move(deletedObjectIds);
  // A vector that has been moved from has no guaranteed content, so it is emptied before new ends
  // are collected.
  deletedObjectIds.clear();
  scene.fusionProfile = "video";
  // A tracker that went silent (lost, or stalled) leaves a standing object
  // unconfirmed as much as one that never came; judged by the latest frame
  // of either input, however the scene time moves.
  scene.motionInputDelivered = motionInputDelivered && !trackerSilentAt(std::max(sceneTime, latestFrameTime));
  if (!scene.motionInputDelivered && motionInputDelivered) {
    // The moment the silence limit ran out, not the last scene itself: with a last scene at
    // 5,000,000 and a limit of 300,000 it is 5,300,000.
    scene.motionInputMissingSince = lastKinetSceneTime + trackerSilenceMicros;
  }
  fusedSceneCallback(std::move(scene));
}

}  // namespace scw
