/*
 * Turns the detector's scenes into tracked scenes, works out which tracks have ended, and drops
 * scenes whose timing the throttle strategy rejects. Ended tracks are found by comparing a
 * source's ids with those of its previous frame, so this comparison has to see throttled frames as
 * well. The ids that ended in a throttled scene are kept per source and travel with the next scene
 * that is posted. Configuration messages set which sources have such bookkeeping.
 */
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

#include "config/ConfigurationMessages.h"
#include "fusion/FusionReceivers.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"

namespace scw {

namespace {

// Ten minutes.
constexpr std::int64_t kThrottleLogPeriodNs = 600'000'000'000;

// Frame times are compared with this value, so they have to come from the same steady clock.
std::int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(ovk::clock::steadyNow().time_since_epoch()).count();
}

}  // namespace

// A source that is already known keeps its stored ids; emplace does not overwrite them.
void VodTrackerAdapter::addSource(int sourceId) {
  if (!trackIdsBySource.emplace(sourceId, std::set<int>()).second) {
    ovk::log::write(LOG_WARNING, "VodTrackerAdapter: Source with id %d already exists.\n", sourceId);
  }
}

void VodTrackerAdapter::removeSource(int sourceId) { trackIdsBySource.erase(sourceId); }

// Returns the ids that were in the previous frame and are missing now, then stores the current
// ones. Stored 1, 2, 3 and current 2, 4 give 1 and 3 as removed. The source must have been added,
// or at() throws.
std::set<int> VodTrackerAdapter::updateTrackIds(int sourceId, const std::set<int>& currentIds) {
  std::set<int>& stored = trackIdsBySource.at(sourceId);
  std::set<int> removed;
  for (int id : stored) {
    if (currentIds.count(id) == 0) removed.insert(id);
  }
  stored = currentIds;
  return removed;
}

TrackedVodScene VodTrackerAdapter::resolveTrackedVodScene(const VOD_DetectionContainer& container, int sourceId) {
  TrackedVodScene scene;
  scene.sourceId = sourceId;
  scene.timestamp = container.timestamp;
  // An unknown source gives a scene with source and time but no objects, and does not reach the
  // at() in updateTrackIds().
  if (trackIdsBySource.count(sourceId) == 0) return scene;
  std::set<int> currentIds;
  for (const VOD_Detection& detection : container.detections) {
    const VOD_Classification& classification = detection.getClassification();
    scene.objects.push_back({detection.getTrackId(), detection.getBox(),
                             static_cast<float>(classification.getScore()), classification.getClass(),
                             classification.getAttributes(), detection.isTrackConfident()});
    // Objects and ids are taken from the same detections, so a track cannot be both shown and
    // removed in one scene.
    currentIds.insert(detection.getTrackId());
  }
  scene.removedTrackIds = updateTrackIds(sourceId, currentIds);
  return scene;
}

// True means the scene must not be posted. The age of the frame is judged per source, with a judge
// created at the source's first scene.
bool TrackedSceneRealtimeThrottleStrategy::shouldThrottleTrackedScene(const TrackedVodScene& scene) {
  const std::int64_t now = steadyNanoseconds();
  // Outside the clock's range: the adapter drops and logs these before.
  if (scene.timestamp < 0) return true;
  const std::int64_t latency = now - scene.timestamp;  // both at least 0: no overflow
  switch (streams[scene.sourceId].judge(std::chrono::nanoseconds(latency))) {
    case StreamClockJudge::Verdict::onTime:
      return false;
    case StreamClockJudge::Verdict::ahead:
      if (aheadLog.allow(ovk::clock::SteadyTime(std::chrono::nanoseconds(now))))
        ovk::log::write(LOG_WARNING, "Dropped detector frames stamped ahead of the rest of their stream\n");
      return true;
    // Late scenes leave the switch to share one message, logged at most once per period for all
    // sources together.
    case StreamClockJudge::Verdict::late:
      break;
  }
  if (now - lastThrottleLogTime > kThrottleLogPeriodNs) {
    ovk::log::write(LOG_INFO, "Throttled tracked scene messages\n");
    lastThrottleLogTime = now;
  }
  return true;
}

TrackerChannelAdapter::TrackerChannelAdapter(const std::map<std::string, float>& classPrecisions,
                                             const PrecisionRecallCurveMap& curves,
                                             std::unique_ptr<TrackedSceneThrottleStrategy> throttle,
                                             VideoInputHooks hooks)
    : MessageReceiver("TrackerChannelAdapter"),
      throttleStrategy(std::move(throttle)),
      classPrecisions(classPrecisions),
      curves(curves),
      hooks(std::move(hooks)) {}

// Configurations and detector scenes are handled; other messages are ignored.
void TrackerChannelAdapter::receive(std::shared_ptr<Message> message) {
  if (const auto* update = dynamic_cast<const NewConfigurationMessage*>(message.get())) {
    handleNewConfiguration(update->getConfiguration());
    return;
  }
  if (dynamic_cast<const VOD_SceneMessage*>(message.get()) != nullptr) handleVodSceneMessage(message);
}

// Applies the difference between the old and new sources, so that a source which stays keeps its
// track ids and loses no pending end.
void TrackerChannelAdapter::handleNewConfiguration(const Configuration& configuration) {
  std::set<int> configured;
  for (const auto& device : configuration.getDevices()) {
    if (device.getType() != "radar") configured.insert(device.getId());
  }
  // Before the first detection there is no bookkeeping to adjust; storing the sources is enough,
  // since they are added when it is created.
  if (vodTrackerAdapter) {
    for (int source : sources) {
      if (configured.count(source) == 0) vodTrackerAdapter->removeSource(source);
    }
    for (int source : configured) {
      if (sources.count(source) == 0) vodTrackerAdapter->addSource(source);
    }
  }
  // Ended ids of a removed source wait for its return.
  sources = std::move(configured);
}

// Works through one detector frame: check its time, resolve tracks, ask the throttle, then post
// the scene or keep its ended ids. The cast is valid because receive() has checked the type.
void TrackerChannelAdapter::handleVodSceneMessage(const std::shared_ptr<Message>& message) {
  const auto& frame = static_cast<const VOD_SceneMessage&>(*message);
  const int source = frame.getSourceId();
  const VOD_DetectionContainer& container = frame.getVOD_Detections();
  // A frame time of 2^63 ns or more arrives negative: no clock reads that.
  // Dropped before it touches the track bookkeeping or the throttle.
  if (container.timestamp < 0) {
    if (outOfRangeLog.allow())
      ovk::log::write(LOG_WARNING, "Dropped detector frames with a time outside the clock's range\n");
    return;
  }

  TrackedVodScene scene;
  scene.sourceId = source;
  scene.timestamp = container.timestamp;
  // The bookkeeping is created by the first frame that has detections. Until then scenes go on
  // empty, with source and time alone.
  if (!vodTrackerAdapter && !container.detections.empty()) {
    vodTrackerAdapter = std::make_unique<VodTrackerAdapter>();
    for (int id : sources) vodTrackerAdapter->addSource(id);
  }
  // Has to run before the throttle decides, since it updates the stored ids. If a dropped frame
  // skipped it, the next comparison would be made with older ids.
  if (vodTrackerAdapter) scene = vodTrackerAdapter->resolveTrackedVodScene(container, source);

  std::set<int>& pending = pendingRemovedTrackIds[source];
  if (!throttleStrategy->shouldThrottleTrackedScene(scene)) {
    // If track 7 ended in a throttled scene and track 9 ends in this one, the scene goes out with
    // both, and the pending set starts empty again.
    scene.removedTrackIds.insert(pending.begin(), pending.end());
    pending.clear();
    hooks.post(std::make_shared<TrackedSceneMessage>(source, scene));
  } else {
    pending.insert(scene.removedTrackIds.begin(), scene.removedTrackIds.end());
  }
  // Throttled scenes are drawn too, as this comes after the decision.
  if (hooks.visualLog->isTagConsumed("tracker")) logScene(scene);
}

void TrackerChannelAdapter::logScene(const TrackedVodScene& scene) {
  VisualLog& log = *hooks.visualLog;
  // The scene counts in nanoseconds and the log is given microseconds.
  log.beginScene(scene.sourceId, "tracker", scene.timestamp / 1000);
  for (const TrackedObjectDetection& object : scene.objects) {
    const ovk::Geometry::Box& box = object.box;
    log.addLine(box.left, box.top, box.right, box.top);
    log.addLine(box.left, box.top, box.left, box.bottom);
    log.addLine(box.left, box.bottom, box.right, box.bottom);
    log.addLine(box.right, box.bottom, box.right, box.top);
    log.addText(std::to_string(object.trackId), VisualLogAnchorPoint::centeredIn(box));
  }
  log.postScene();
}

}  // namespace scw
