/*
 * Takes the fused scenes of one device through object tracking, scenario analysis and the overlay,
 * and sends the outcome over the channel. handleFusedScenes drives it: it stores the objects,
 * builds parsed scenes pointing into that storage, and runs the alarm, crossline counting and
 * occupancy scenarios in that order. The render merge meanwhile keeps pointers to the results, so
 * its list is taken before the results move into their messages. PTZ events, guarded by their own
 * mutex, decide whether a scenario may analyse a scene. On a rebuild, counting states are taken
 * before clear(), and alarm ends after the new scenarios are inserted.
 */
#include "scenarios/handler/ScenarioDevice.h"

#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <iterator>
#include <list>
#include <optional>
#include <set>
#include <utility>

#include "app/bus/Channel.h"
#include "app/constants/Constants.h"
#include "app/messages/CoreMessages.h"
#include "counting/scene/AnalyzedScene.h"
#include "counting/scene/CountingScene.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"

namespace scw {
namespace {

constexpr int kStorageSize = 500;  // the storage evicts a fifth (100) when full
constexpr unsigned int kLogEvery = 100;  // throttled lines: the first, then every 100th

// An empty polygon passes, because the loop has nothing to refuse; updateStorage turns empty ones
// away first, with its own log line.
bool isUsablePolygon(const ovk::Geometry::Polygon& polygon) {
  for (int i = 0; i < polygon.getSize(); ++i) {
    if (!ScenarioDevice::isUsableCoordinate(polygon[i].x) || !ScenarioDevice::isUsableCoordinate(polygon[i].y)) {
      return false;
    }
  }
  return true;
}

// One scenario's analysis; a failure is logged and gives the empty entry of a
// skipped scenario, so the other scenarios and the process go on.
template <typename ScenarioType>
auto analyzeGuarded(ScenarioType& scenario, const ParsedScene& scene, unsigned int& failures)
    -> decltype(scenario.analyzeImpl(scene)) {
  try {
    return scenario.analyzeImpl(scene);
  } catch (const std::exception& e) {
    // The old count is tested before it grows, so failures 1, 101 and 201 are logged. The device
    // passes one counter for all its scenarios, so a scenario that starts failing between those
    // numbers stays silent for a while.
    if (failures++ % kLogEvery == 0) {
      ovk::log::write(LOG_ERR, "Scenario %d: analysis failed: %s\n", scenario.getId(), e.what());
    }
    // The caller can't tell this from an analysis that found nothing: the scenario still gets its
    // report, its place in the message and, for an alarm scenario, a verdict.
    return {};
  }
}

long long monotonicMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(ovk::clock::steadyNow().time_since_epoch())
      .count();
}

// The wall-clock second at which a scene of monotonic time `sceneTime` was
// seen: now on the system clock minus the scene's age.
long long wallSecondsOf(long long sceneTime) {
  // Example: with the monotonic clock at 10,000,000 us and a scene at 7,500,000 us, the age is 2.5
  // s. If the system clock then reads 1000.2 s, the scene was seen at 997.7 s, and the integer
  // division gives second 997.
  const long long monotonicNow = monotonicMicros();
  const long long systemNowNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(ovk::clock::systemNow().time_since_epoch())
          .count();
  // Microseconds become seconds, then nanoseconds, to match the unit of the system clock reading.
  const auto ageNs = static_cast<std::int64_t>(static_cast<double>(monotonicNow - sceneTime) * 1e-6 * 1e9);
  return (systemNowNs - ageNs) / 1'000'000'000;
}

// Whether `incoming` takes the place of `existing` in the render list.
bool replaces(const RenderMerge::Candidate& incoming, const RenderMerge::Candidate& existing) {
  // A count object takes a place only when it is counted, and then only from an analyzed object
  // that isn't alarming or from a count object that isn't counted. Two counted objects leave the
  // first in place.
  if (const auto* countIncoming = std::get_if<const CountSceneObject*>(&incoming)) {
    const CountSceneObject& count = **countIncoming;
    if (!count.isCounted) return false;
    if (const auto* analyzed = std::get_if<const AnalyzedSceneObject*>(&existing))
      return !(*analyzed)->alarmDetectionState.isAlarming();
    return !std::get<const CountSceneObject*>(existing)->isCounted;
  }
  const AnalyzedSceneObject& analyzed = *std::get<const AnalyzedSceneObject*>(incoming);
  const bool newAlarming = analyzed.alarmDetectionState.isAlarming();
  // An alarming object displaces a count object even if that one is counted; without an alarm the
  // count object stays.
  if (std::holds_alternative<const CountSceneObject*>(existing)) return newAlarming;
  const AnalyzedSceneObject& old = *std::get<const AnalyzedSceneObject*>(existing);
  const bool oldAlarming = old.alarmDetectionState.isAlarming();
  if (newAlarming && !oldAlarming) return true;
  // Between two alarms, the one still within its alarm duration wins over one that has exceeded
  // it. If both are within it, or both past it, the earlier entry stays.
  if (newAlarming && oldAlarming) return old.alarmDurationExceeded && !analyzed.alarmDurationExceeded;
  if (!newAlarming) return analyzed.loiteringProgress.has_value() && !old.loiteringProgress.has_value();
  return false;
}

// The parsed scene a scenario of `profile` analyses; logs when there is none.
const ParsedScene* firstSceneOf(const std::vector<ParsedScene>& scenes, const std::string& profile) {
  // The result points into `scenes`, so it holds only as long as that vector is neither changed
  // nor destroyed.
  for (const ParsedScene& scene : scenes)
    if (scene.fusionProfile == profile) return &scene;
  return nullptr;
}

// The logging happens here and not in firstSceneOf, because the verdict step looks up the same
// scene again and would otherwise repeat the line for one missing profile.
const ParsedScene* sceneFor(const std::vector<ParsedScene>& scenes, const std::string& profile) {
  const ParsedScene* scene = firstSceneOf(scenes, profile);
  if (scene == nullptr) ovk::log::write(LOG_INFO, "No match for fusion profile: %s\n", profile.c_str());
  return scene;
}

// The overloads are chosen by the result type, which lets KindResults::post serve all three kinds
// with one loop.
void setResults(AnalyzedSceneMessage& message, int id, std::vector<AnalyzedSceneObject>&& results) {
  message.setAnalyzedObjects(id, std::move(results));
}
template <typename CountMessage>
void setResults(CountMessage& message, int id, std::vector<CountSceneObject>&& results) {
  message.setCountObjects(id, std::move(results));
}

// The results of one kind of scenario (alarm, crossline counting or
// occupancy) for one batch of scenes, on their way to the kind's scene
// message. They stay here, where the render merge points, until the merge
// has copied what it keeps; then post() moves them into the message.
template <typename SceneMessage, typename Result>
struct KindResults {
  std::shared_ptr<SceneMessage> message;  // none when the device has no scenario of the kind
  std::vector<std::pair<int, std::vector<Result>>> results;

  // To be called once, since the result vectors are moved out. A kind with scenarios sends its
  // message even when each of them found nothing.
  void post() {
    if (!message) return;
    for (auto& [id, objects] : results) setResults(*message, id, std::move(objects));
    Channel::sendMessage(message);
  }
};

// Analyses the scenarios of one kind in their order: after each analysis,
// `report` adds what the kind tells beyond its results (render data, the
// message's fields, the verdict), then `draw` hands the render merge what
// the overlay draws of them.
template <typename SceneMessage, typename Result, typename Scenarios, typename Analyze, typename Report,
          typename Draw>
KindResults<SceneMessage, Result> analyzeEach(const Scenarios& scenarios, int deviceNbr, long long sceneTime,
                                              const Analyze& analyze, const Report& report,
                                              const Draw& draw) {
  KindResults<SceneMessage, Result> kind;
  // Without a message, post() does nothing, so a device with no scenario of this kind sends none
  // for it.
  if (scenarios.empty()) return kind;
  kind.message = std::make_shared<SceneMessage>(deviceNbr, sceneTime);
  kind.results.reserve(scenarios.size());
  for (const auto& scenario : scenarios) {
    std::vector<Result> results = analyze(*scenario);
    // The order matters for alarm scenarios: `report` stores the verdict in the message and `draw`
    // reads it back from there.
    report(*scenario, *kind.message, results);
    draw(*scenario, *kind.message, results);
    // The render merge already points at elements of `results`. Moving the vector hands over its
    // buffer, so those elements keep their addresses and the pointers stay valid.
    kind.results.emplace_back(scenario->getId(), std::move(results));
  }
  return kind;
}

}  // namespace

ScenarioDevice::ScenarioDevice(int deviceNbr, float aspectRatio, bool isPtzDevice,
                               std::unique_ptr<TriggerStrategyFactory> triggerStrategyFactory,
                               std::chrono::microseconds trackerAwayHold)
    : deviceNbr_(deviceNbr),
      aspectRatio_(aspectRatio),
      trackingObjects_(kStorageSize),
      ptzDevice_(isPtzDevice),
      triggerStrategyFactory_(std::move(triggerStrategyFactory)),
      alarmDecision_(trackerAwayHold) {}

ScenarioDevice::~ScenarioDevice() = default;

// The low two bits hold the kind and the id sits above them, so equal ids from different profiles
// don't clash. Id 5 gives 20 for video, 21 for radar video and 22 for any other profile; those
// others share one kind.
int ScenarioDevice::objectKey(int objectId, const std::string& fusionProfile) {
  int kind = 2;
  if (fusionProfile == Keys::video)
    kind = 0;
  else if (fusionProfile == Keys::radarVideo)
    kind = 1;
  // Shift as unsigned: an id past 2^29 wraps instead of overflowing.
  return static_cast<int>((static_cast<unsigned int>(objectId) << 2) | static_cast<unsigned int>(kind));
}

// The id is widened to Key before the shift, so with a Key wider than 32 bits the top two bits
// survive that objectKey loses. For video, id 1073741824 (2^30) gives 0 in objectKey, the same as
// id 0, but 4294967296 here. Going through uint32 keeps a negative id from spreading its sign over
// the upper bits.
TrackingObjectStorage::Key ScenarioDevice::storageKey(int objectId, const std::string& fusionProfile) {
  const auto kind = static_cast<TrackingObjectStorage::Key>(static_cast<unsigned int>(objectKey(0, fusionProfile)));
  return (static_cast<TrackingObjectStorage::Key>(static_cast<std::uint32_t>(objectId)) << 2) | kind;
}

// Refuses NaN and both infinities; the bound itself is still usable, on either side of zero.
bool ScenarioDevice::isUsableCoordinate(double value) {
  return std::isfinite(value) && std::fabs(value) <= kCoordinateBound;
}

// Has to run before buildParsedScenes, which only looks objects up and never creates them. An
// object refused here that is already stored keeps its former state.
void ScenarioDevice::updateStorage(const std::vector<std::reference_wrapper<const FusedScene>>& scenes) {
  for (const FusedScene& scene : scenes) {
    for (const FusedObject& object : scene.objects) {
      if (object.polygon.getSize() == 0) {
        ovk::log::write(LOG_WARNING, "Fused object not used since polygon doesn't contain any points\n");
        continue;
      }
      if (!isUsablePolygon(object.polygon)) {
        if (unusableObjects_++ % kLogEvery == 0) {
          ovk::log::write(LOG_WARNING, "Fused object %d not used since a coordinate is not finite or out of range\n",
                          object.id);
        }
        continue;
      }
      // Two keys for one object: `stored` finds it in the storage, while `key` is the int that the
      // tracking object itself carries.
      const TrackingObjectStorage::Key stored = storageKey(object.id, scene.fusionProfile);
      const int key = objectKey(object.id, scene.fusionProfile);
      if (TrackingObject* tracked = trackingObjects_.getObject(stored)) {
        tracked->update(object.polygon, object.velocity, object.timestamp, object.classScores,
                        object.attributes, object.speed, object.distance, object.tags, object.confident,
                        object.confirmedMotion, object.realWorldHeight);
      } else {
        auto* created = new TrackingObject(
            key, object.polygon, object.velocity, object.timestamp, object.classScores, object.attributes,
            triggerStrategyFactory_->create(), object.speed, object.distance, object.tags, object.confident,
            object.confirmedMotion, object.realWorldHeight);
        // clear() left the keys of objects that had confirmed motion. Erasing the key while
        // testing it hands that fact on once, to the first new object under the same key.
        if (confirmedMotionSeen_.erase(stored) > 0) created->carryConfirmedMotion();
        trackingObjects_.insert(stored, created);
      }
    }
  }
}

// The scenes come out in input order, their objects as plain pointers into the storage. The parsed
// scenes must therefore be used up before the storage changes again.
std::vector<ParsedScene> ScenarioDevice::buildParsedScenes(
    const std::vector<std::reference_wrapper<const FusedScene>>& scenes, int deviceNbr,
    TrackingObjectStorage& storage) {
  std::vector<ParsedScene> parsed;
  parsed.reserve(scenes.size());
  for (const FusedScene& scene : scenes) {
    ParsedScene& out = parsed.emplace_back(scene.timestamp, deviceNbr, scene.fusionProfile);
    out.motionInputDelivered = scene.motionInputDelivered;
    out.motionInputMissingSince = scene.motionInputMissingSince;
    out.objects.reserve(scene.objects.size());
    // The lookup can fail for an object that updateStorage refused or that the full storage
    // evicted meanwhile; such an object is left out.
    for (const FusedObject& object : scene.objects)
      if (TrackingObject* tracked = storage.getObject(storageKey(object.id, scene.fusionProfile)))
        out.objects.push_back(tracked);
    // Deleted objects leave the storage but travel on with the parsed scene, so scenarios can
    // still look at them in this analysis. An id that isn't stored is passed over.
    for (int id : scene.deletedObjectIds)
      if (TrackingObject* removed = storage.remove(storageKey(id, scene.fusionProfile)))
        out.deletedObjects.emplace_back(removed);
  }
  return parsed;
}

void RenderMerge::add(const AnalyzedSceneObject& object) { add(object, showsScenarioArea(object)); }

void RenderMerge::add(const AnalyzedSceneObject& object, bool isArea) {
  // Areas get keys from 2^32 up, so they never compete with a tracked object: area 7 becomes
  // 4294967303 while object 7 stays 7.
  constexpr std::int64_t areaKeys = std::int64_t{1} << 32;
  addCandidate(isArea ? areaKeys + object.id : object.id, &object);
}

// Uses the plain object id, so a count object and an alarm scenario's object with the same id
// compete for one entry.
void RenderMerge::add(const CountSceneObject& object) { addCandidate(object.id, &object); }

void RenderMerge::add(const RenderObject& object) {
  std::visit([this](const auto& o) { add(o); }, object);
}

// Only the pointer is kept, so the object must stay alive and in place until take() has copied it.
void RenderMerge::addCandidate(std::int64_t key, Candidate object) {
  const auto [slot, fresh] = indexOfId_.try_emplace(key, Slot{list_, entries_.size()});
  // A slot stamped with an earlier list number counts as absent, which is how clear() can empty
  // the list without touching the index.
  if (fresh || slot->second.list != list_) {
    slot->second = {list_, entries_.size()};
    entries_.push_back({nextOrder_++, object});
    return;
  }
  Entry& existing = entries_[slot->second.index];
  if (!replaces(object, existing.object)) return;
  // The winner gets a new order number and moves to the end: if 1 is replaced after 1, 2 and 3
  // were added, take() returns 2, 3, 1. Its index in entries_ doesn't change, so the slot stays
  // right.
  existing = {nextOrder_++, object};
}

std::vector<RenderObject> RenderMerge::take() {
  // Sorting makes the indices in indexOfId_ wrong. That does no harm because clear() below retires
  // all slots before anything more is added.
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.order < b.order; });
  std::vector<RenderObject> list;
  list.reserve(entries_.size());
  for (const Entry& entry : entries_)
    std::visit([&list](const auto* object) { list.emplace_back(*object); }, entry.object);
  // Ids gone for good are dropped once they outnumber the ids of this list.
  // Only here, with a finished list: counted against an empty one (the
  // clear before a scene) every id would look gone, and a steady set of
  // more than 64 ids would be dropped and made anew on every scene.
  const std::size_t live = entries_.size();
  // With 10 entries in this list the sweep starts at 85 known ids and leaves 10. It has to come
  // before clear(), which changes list_ and would make the current ids look gone too.
  if (indexOfId_.size() > 2 * live + 64) {
    for (auto it = indexOfId_.begin(); it != indexOfId_.end();)
      it = it->second.list == list_ ? std::next(it) : indexOfId_.erase(it);
  }
  clear();
  return list;
}

// Leaves the index in place for the next list; raising list_ is what makes its slots stale.
void RenderMerge::clear() {
  entries_.clear();
  nextOrder_ = 0;
  ++list_;
}

void ScenarioDevice::handleFusedScenes(const std::vector<std::reference_wrapper<const FusedScene>>& scenes,
                                       const CountingStamps& stamps) {
  updateStorage(scenes);
  std::vector<ParsedScene> parsedScenes = buildParsedScenes(scenes, deviceNbr_, trackingObjects_);

  long long sceneTime = 0;
  // The newest timestamp of the batch, or 0 without scenes. It stamps the messages and is the time
  // the PTZ check uses, while each parsed scene keeps its own timestamp.
  for (const FusedScene& scene : scenes) sceneTime = std::max(sceneTime, scene.timestamp);

  // Left over only if an earlier scene failed half way: its results are gone.
  renderMerge_.clear();
  std::vector<RenderData> renderData;

  // One scenario's results: nothing while a PTZ camera is away from the
  // scenario's view or when no scene of its fusion profile came.
  const auto analyze = [&](auto& scenario) -> decltype(scenario.analyzeImpl(parsedScenes.front())) {
    // Returning nothing skips only the analysis. The scenario still reports, so its counts, areas
    // or verdict go out with this batch.
    if (!shouldAnalyzeScene(scenario.getPtzPreset(), sceneTime)) return {};
    const ParsedScene* scene = sceneFor(parsedScenes, scenario.getFusionProfile());
    if (!scene) return {};
    return analyzeGuarded(scenario, *scene, failedAnalyses_);
  };

  // Each alarm scenario's verdict, from its results and what its scene
  // says of the motion tracker.
  const auto decide = [&](Scenario& scenario, AnalyzedSceneMessage& message,
                          const std::vector<AnalyzedSceneObject>& results) {
    // Stays at its defaults when no scene of the scenario's profile came; a verdict is set all the
    // same, since drawAsVerdict reads one for each scenario.
    AlarmDecision::MotionInput input;
    if (const ParsedScene* scene = firstSceneOf(parsedScenes, scenario.getFusionProfile())) {
      input = {scene->motionInputDelivered, scene->motionInputMissingSince};
    }
    message.setVerdict(scenario.getId(), alarmDecision_.decide(scenario.getId(), sceneTime, results, input));
  };
  // The overlay draws an alarm scenario as its verdict decides (drawAsDecided).
  // What it draws stays where it is until the merge is taken: the results,
  // the verdict's holding objects and the held area in the message, and
  // here the objects drawn in another state than their own (a list: nothing
  // is allocated while none is).
  std::list<AnalyzedSceneObject> redrawn;
  const auto drawAsVerdict = [&](Scenario& scenario, AnalyzedSceneMessage& message,
                                 const std::vector<AnalyzedSceneObject>& results) {
    const int id = scenario.getId();
    const AlarmVerdict& verdict = message.getVerdict(id);
    // A held alarm may have no area among the current results. The scenario's own area then goes
    // into the message, which keeps it alive for the merge to point at.
    if (verdict.held && verdict.alarming &&
        std::none_of(results.begin(), results.end(), [](const auto& o) { return showsScenarioArea(o); })) {
      if (std::optional<AnalyzedSceneObject> area = scenario.areaEntry())
        message.setHeldArea(id, std::move(*area));
    }
    drawAsDecided(results, verdict, message.getHeldArea(id),
                  [&](const AnalyzedSceneObject& object, const AlarmDetectionState& state, bool isArea) {
                    if (state == object.alarmDetectionState) {
                      renderMerge_.add(object, isArea);
                      return;
                    }
                    // The merge keeps a pointer to this copy; list elements don't move when more
                    // are added, as those of a growing vector could.
                    AnalyzedSceneObject& drawn = redrawn.emplace_back(object);
                    drawn.alarmDetectionState = state;
                    renderMerge_.add(drawn, isArea);
                  });
  };
  auto analyzed = analyzeEach<AnalyzedSceneMessage, AnalyzedSceneObject>(scenarios_, deviceNbr_, sceneTime,
                                                                         analyze, decide, drawAsVerdict);

  // The counting scenarios' results are drawn as they are.
  const auto drawAll = [&](auto&, auto&, const auto& results) {
    for (const auto& result : results) renderMerge_.add(result);
  };
  auto counted = analyzeEach<CrosslineCountingSceneMessage, CountSceneObject>(
      countingScenarios_, deviceNbr_, sceneTime, analyze,
      [&](CountingScenario& scenario, CrosslineCountingSceneMessage& message,
          const std::vector<CountSceneObject>&) {
        const int id = scenario.getId();
        renderData.emplace_back(CrosslineCountingScenarioRenderData{
            id, scenario.getSegments(), scenario.getAccumulatedCounts(), scenario.getAlarmDirection()});
        message.setAccumulatedCounts(id, scenario.getAccumulatedCounts());
        message.setLastCountReset(id, scenario.getLastCountReset());
        // Only scenarios with an entry in `stamps` get a stamp; for the others the message's field
        // isn't set.
        if (const auto stamp = stamps.of(id)) message.setStamp(id, *stamp);
        message.setSegments(id, scenario.getSegments());
        message.setAlarmDirection(id, scenario.getAlarmDirection());
        message.setEventInterval(id, scenario.getEventInterval(wallSecondsOf(sceneTime)));
      },
      drawAll);

  auto occupying = analyzeEach<OccupancyInAreaSceneMessage, CountSceneObject>(
      occupancyInAreaScenarios_, deviceNbr_, sceneTime, analyze,
      [&](OccupancyInAreaScenario& scenario, OccupancyInAreaSceneMessage& message,
          const std::vector<CountSceneObject>&) {
        const int id = scenario.getId();
        const std::map<std::string, int> occupancies = scenario.getOccupancies();
        // Read once, so the overlay and the message can't show different states for the same
        // scene.
        const OccupancyInArea::AlarmStatus status = scenario.getAlarmStatus(sceneTime);
        renderData.emplace_back(OccupancyInAreaScenarioRenderData{
            id, scenario.getIncludeArea(), occupancies, status == OccupancyInArea::AlarmStatus::alarm});
        int total = 0;
        // The alarm progress is asked for with the sum over all labels: counts of 3 and 2 give 5.
        for (const auto& [label, count] : occupancies) total += count;
        message.setOccupancies(id, occupancies);
        if (const auto stamp = stamps.of(id)) message.setStamp(id, *stamp);
        message.setIncludeArea(id, scenario.getIncludeArea());
        message.setAlarmStatus(id, status);
        message.setAlarmProgress(id, scenario.getAlarmProgress(total, sceneTime));
        message.setThresholdTypeAndLevel(id, scenario.getThresholdTypeAndLevel());
        message.setEventInterval(id, scenario.getEventInterval(wallSecondsOf(sceneTime)));
      },
      drawAll);

  std::vector<RenderObject> renderList = renderMerge_.take();
  analyzed.post();
  counted.post();
  occupying.post();
  // Sent for each batch, even with an empty list and no scenarios of any kind.
  Channel::sendMessage(
      std::make_shared<RenderMessage>(deviceNbr_, sceneTime, std::move(renderList), std::move(renderData)));
}

// A fixed camera always passes. For a PTZ camera the scene's own time counts, not just the present
// state: a scene from before the camera arrived is refused even when it is handled afterwards.
// With presetTime_ at 5,000,000, a preset's scene at 4,900,000 is skipped.
bool ScenarioDevice::shouldAnalyzeScene(int preset, long long time) {
  if (!ptzDevice_) return true;
  std::lock_guard<std::mutex> lock(ptzMutex_);
  if (moving_) return false;
  // A scenario bound to no preset takes scenes from the last movement event on. While the current
  // preset is kNoPreset too, scenes since presetTime_ also pass.
  if (preset == kNoPreset)
    return time >= movementTime_ || (currentPreset_ == kNoPreset && time >= presetTime_);
  // Here -1 is a wildcard: it accepts whatever preset is current, except kUnknownPreset.
  if (preset == -1) return currentPreset_ != kUnknownPreset && time >= presetTime_;
  return preset == currentPreset_ && time >= presetTime_;
}

void ScenarioDevice::handlePtzMovementEventMessage(const std::shared_ptr<Message>& message) {
  const auto& event = static_cast<const PtzMovementEventMessage&>(*message).getEvent();
  std::lock_guard<std::mutex> lock(ptzMutex_);
  moving_ = event.moving;
  // Set by start and stop events alike. While the camera moves, moving_ refuses all scenes, so the
  // time that matters later is that of the stop.
  movementTime_ = event.timestamp;
}

void ScenarioDevice::handlePtzPresetEventMessage(const std::shared_ptr<Message>& message) {
  const auto& event = static_cast<const PtzPresetEventMessage&>(*message).getEvent();
  // A token of -1 must not become the current preset, since shouldAnalyzeScene gives that value a
  // meaning of its own.
  if (event.presetToken == -1) return;
  std::lock_guard<std::mutex> lock(ptzMutex_);
  // Leaving counts only for the current preset. If arrival at 3 is reported before the departure
  // from 2, the late departure changes nothing and 3 stays current.
  if (event.onPreset) {
    currentPreset_ = event.presetToken;
    presetTime_ = event.timestamp;
  } else if (event.presetToken == currentPreset_) {
    currentPreset_ = kUnknownPreset;
  }
}

// Each alarm scenario receives the id, whichever it is for; handleSendCount, by contrast, picks
// the matching scenario itself.
void ScenarioDevice::handleSendAlarm(int scenarioId) {
  for (auto& scenario : scenarios_) scenario->handleSendAlarm(scenarioId);
}

void ScenarioDevice::handleSendCount(int scenarioId) {
  for (auto& scenario : countingScenarios_)
    if (scenario->getId() == scenarioId) scenario->handleSendCount();
}

void ScenarioDevice::handleResetPassthroughMessage(const std::shared_ptr<Message>& message) {
  const int id = static_cast<const ResetPassthroughMessage&>(*message).getScenarioId();
  for (auto& scenario : countingScenarios_) {
    if (scenario->getId() != id) continue;
    // countingScenarios_ holds the base type, so the cast finds out whether this one has a
    // passthrough to reset. An id that no counting scenario has is ignored without a log line.
    if (auto* crossline = dynamic_cast<CrosslineCountingScenario*>(scenario.get()))
      crossline->resetPassthrough();
    else
      ovk::log::write(LOG_WARNING,
                      "Failed to reset passthrough for scenario %d: Not a crossline counting scenario.\n",
                      id);
  }
}

void ScenarioDevice::handleResetAccumulatedCountsMessage(const std::shared_ptr<Message>& message) {
  const int id = static_cast<const ResetAccumulatedCountsMessage&>(*message).getScenarioId();
  for (auto& scenario : countingScenarios_) {
    if (scenario->getId() != id) continue;
    if (auto* crossline = dynamic_cast<CrosslineCountingScenario*>(scenario.get()))
      crossline->getStateObject().resetAccumulatedCounts();
    else
      ovk::log::write(
          LOG_WARNING,
          "Failed to reset accumulated counts for scenario %d: Not a crossline counting scenario.\n", id);
  }
}

void ScenarioDevice::insertScenario(std::unique_ptr<Scenario> scenario, const AlarmDecision::Terms& terms) {
  // Must come before the push, which moves the scenario away and leaves the pointer null.
  alarmDecision_.configure(scenario->getId(), scenario->isMotionMode(), terms);
  scenarios_.push_back(std::move(scenario));
}

void ScenarioDevice::insertCountingScenario(std::unique_ptr<CountingScenario> scenario) {
  countingScenarios_.push_back(std::move(scenario));
}

void ScenarioDevice::insertOccupancyInAreaScenario(std::unique_ptr<OccupancyInAreaScenario> scenario) {
  occupancyInAreaScenarios_.push_back(std::move(scenario));
}

// To be called before clear(), which destroys the scenarios that hold these states. The map is
// keyed by scenario id, so with a duplicate id the later scenario's state wins.
std::map<int, CrosslineCountingScenarioStateObject> ScenarioDevice::takeCrosslineCountingStates() const {
  std::map<int, CrosslineCountingScenarioStateObject> states;
  for (const auto& scenario : countingScenarios_) {
    if (scenario->getType() != ConfigScenarioUtility::Type::CrosslineCounting) continue;
    if (auto* crossline = dynamic_cast<CrosslineCountingScenario*>(scenario.get()))
      states.insert_or_assign(crossline->getId(), crossline->takeStateObject());
  }
  return states;
}

std::map<int, OccupancyInAreaScenarioStateObject> ScenarioDevice::takeOccupancyInAreaStates() const {
  std::map<int, OccupancyInAreaScenarioStateObject> states;
  for (const auto& scenario : occupancyInAreaScenarios_)
    states.insert_or_assign(scenario->getId(), scenario->takeStateObject());
  return states;
}

// Call this once the new scenarios are inserted. Between clear() and the inserts the id set would
// be empty, and retain would be told that no alarm scenario is left.
std::vector<int> ScenarioDevice::takeAlarmEnds() {
  std::set<int> alarmScenarios;
  for (const auto& scenario : scenarios_) alarmScenarios.insert(scenario->getId());
  alarmDecision_.retain(alarmScenarios);
  return alarmDecision_.takeEnded();
}

// Empties the device for a rebuild but leaves alarmDecision_ and the PTZ state alone, so both
// carry over to the scenarios inserted next.
void ScenarioDevice::clear() {
  scenarios_.clear();
  countingScenarios_.clear();
  occupancyInAreaScenarios_.clear();
  confirmedMotionSeen_.clear();
  // Has to happen before deleteAll, while the objects can still be asked; updateStorage uses the
  // keys when the same objects come back.
  trackingObjects_.forEach([this](TrackingObjectStorage::Key key, const TrackingObject& object) {
    if (object.hasHadConfirmedMotion()) confirmedMotionSeen_.insert(key);
  });
  trackingObjects_.deleteAll();
}

bool ScenarioDevice::hasScenarios() const {
  return !scenarios_.empty() || !countingScenarios_.empty() || !occupancyInAreaScenarios_.empty();
}

}  // namespace scw
