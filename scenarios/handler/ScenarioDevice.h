// The scenario engine of one device: its tracking objects, its motion,
// fence and missing-hard-hat scenarios, its counting and occupancy
// scenarios and, on a PTZ camera, the movement and preset state that keeps
// scenarios from analysing a view they were not configured for.
//
// Every batch of fused scenes of the device goes through handleFusedScenes,
// which posts the device's scene messages and always a RenderMessage; the
// analysed scene carries each alarm scenario's verdict (AlarmDecision), and
// the RenderMessage draws each alarm scenario as that verdict decides.
//
//   ScenarioDevice device(1, 16.0f / 9.0f, false, std::make_unique<FootboxTriggerStrategyFactory>(16.0f / 9.0f));
//   device.insertScenario(std::move(fence));
//   device.handleFusedScenes({std::cref(scene)});
//
// Runs on the bus dispatcher thread under the scenario handler's lock; the
// PTZ fields have their own mutex, taken only inside that lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "app/bus/Message.h"
#include "counting/scene/CountingStamps.h"
#include "fusion/scene/FusionScenes.h"
#include "overlay/render/RenderMessage.h"
#include "scenarios/CountingScenarios.h"
#include "scenarios/ParsedScene.h"
#include "scenarios/Scenario.h"
#include "scenarios/TrackingObject.h"
#include "scenarios/TriggerStrategy.h"
#include "scenarios/handler/AlarmDecision.h"

namespace scw {

// The render list of one scene: at most one entry per object id, preferring
// what shows an alarm; an entry that replaces another moves to the end. A
// scenario's area or fence entry, which carries the scenario's id, is an
// entry of its own beside the object of that id. It
// holds the results it is given by address and copies only the kept ones.
// Kept from scene to scene, it reuses its memory for the ids seen before.
//
//   RenderMerge merge;
//   merge.add(quietFenceObject5); merge.add(countedLineObject5);
//   merge.take() holds only a copy of the counted object 5.
class RenderMerge {
 public:
  // Each object must stay where it is until take().
  void add(const AnalyzedSceneObject& object);
  // isArea: whether it is its scenario's own area or fence entry
  // (showsScenarioArea), where the caller knows it already.
  void add(const AnalyzedSceneObject& object, bool isArea);
  void add(const CountSceneObject& object);
  void add(const RenderObject& object);
  // Copies of the kept objects in order, leaving the merge empty.
  std::vector<RenderObject> take();
  // Forgets what was added since the last take.
  void clear();

  using Candidate = std::variant<const AnalyzedSceneObject*, const CountSceneObject*>;

 private:
  // The object's id, or for an area entry its scenario's id beyond every object id.
  void addCandidate(std::int64_t key, Candidate object);

  struct Entry {
    unsigned long order;  // when it entered the list
    Candidate object;
  };
  // Where an id's entry is, when its list is the current one: the ids of
  // earlier lists stay, so that a steady set of ids takes no new memory.
  struct Slot {
    std::uint64_t list;
    std::size_t index;
  };
  std::vector<Entry> entries_;
  std::unordered_map<std::int64_t, Slot> indexOfId_;
  unsigned long nextOrder_ = 0;
  std::uint64_t list_ = 0;  // never wraps
};

class ScenarioDevice {
 public:
  static constexpr int kNoPreset = -2;       // a scenario not bound to a preset
  static constexpr int kUnknownPreset = -3;  // the camera is on no known preset

  // trackerAwayHold: how long the verdicts hold what only the motion
  // tracker could decide (whole-program tests give a shorter one).
  ScenarioDevice(int deviceNbr, float aspectRatio, bool isPtzDevice,
                 std::unique_ptr<TriggerStrategyFactory> triggerStrategyFactory,
                 std::chrono::microseconds trackerAwayHold = AlarmDecision::trackerAwayHold);
  ~ScenarioDevice();
  ScenarioDevice(const ScenarioDevice&) = delete;
  ScenarioDevice& operator=(const ScenarioDevice&) = delete;

  // stamps: what each counting scenario counts under now, which the
  // counting and occupancy scenes carry for it.
  void handleFusedScenes(const std::vector<std::reference_wrapper<const FusedScene>>& scenes,
                         const CountingStamps& stamps = CountingStamps());
  bool shouldAnalyzeScene(int preset, long long time);

  void handlePtzMovementEventMessage(const std::shared_ptr<Message>& message);
  void handlePtzPresetEventMessage(const std::shared_ptr<Message>& message);
  void handleSendAlarm(int scenarioId);
  void handleSendCount(int scenarioId);
  void handleResetPassthroughMessage(const std::shared_ptr<Message>& message);
  void handleResetAccumulatedCountsMessage(const std::shared_ptr<Message>& message);

  // terms: how its alarm is decided; what it held under its id stays
  // unless its setup changed (AlarmDecision::configure).
  void insertScenario(std::unique_ptr<Scenario> scenario, const AlarmDecision::Terms& terms = {});
  void insertCountingScenario(std::unique_ptr<CountingScenario> scenario);
  void insertOccupancyInAreaScenario(std::unique_ptr<OccupancyInAreaScenario> scenario);

  // Moves the states out of the scenarios (each keeps an emptied one).
  std::map<int, CrosslineCountingScenarioStateObject> takeCrosslineCountingStates() const;
  std::map<int, OccupancyInAreaScenarioStateObject> takeOccupancyInAreaStates() const;

  // Deletes every scenario and tracking object; the PTZ state, the
  // trigger-strategy factory and what the alarm scenarios held stay, and so
  // does which objects the tracker confirmed moving, for the objects made
  // anew from the next scenes.
  void clear();
  // Once a configuration's scenarios are in: the alarm scenarios whose
  // alarm the change ended (removed from the device, or of a changed
  // setup), ascending.
  std::vector<int> takeAlarmEnds();
  bool hasScenarios() const;

  bool isPtzDevice() const { return ptzDevice_; }
  int getDeviceNbr() const { return deviceNbr_; }
  float getAspectRatio() const { return aspectRatio_; }
  const TrackingObjectStorage& getTrackingObjects() const { return trackingObjects_; }

  // (id << 2) | kind, kind 0 for "video", 1 for "radarVideo", 2 otherwise:
  // the id results report. It wraps for ids past 2^29, so the storage is
  // keyed on the pair instead (storageKey).
  static int objectKey(int objectId, const std::string& fusionProfile);
  static TrackingObjectStorage::Key storageKey(int objectId, const std::string& fusionProfile);
  // Coordinates beyond this, in the normalised frame, or not finite, make an
  // object or a configured shape unusable: geometry on them overflows.
  static constexpr double kCoordinateBound = 1e3;
  static bool isUsableCoordinate(double value);
  static std::vector<ParsedScene> buildParsedScenes(
      const std::vector<std::reference_wrapper<const FusedScene>>& scenes, int deviceNbr,
      TrackingObjectStorage& storage);

 private:
  void updateStorage(const std::vector<std::reference_wrapper<const FusedScene>>& scenes);

  int deviceNbr_;
  float aspectRatio_;
  TrackingObjectStorage trackingObjects_;
  std::vector<std::unique_ptr<Scenario>> scenarios_;
  std::vector<std::unique_ptr<CountingScenario>> countingScenarios_;
  std::vector<std::unique_ptr<OccupancyInAreaScenario>> occupancyInAreaScenarios_;
  long long presetTime_ = 0;
  long long movementTime_ = 0;
  int currentPreset_ = kUnknownPreset;
  bool ptzDevice_;
  bool moving_ = false;
  // Drops and failures seen, for throttling their log lines.
  unsigned int unusableObjects_ = 0;
  unsigned int failedAnalyses_ = 0;
  std::unique_ptr<TriggerStrategyFactory> triggerStrategyFactory_;
  RenderMerge renderMerge_;  // empty between scenes
  AlarmDecision alarmDecision_;
  // The objects confirmed moving when the last configuration replaced them,
  // each claimed by its object's next first scene.
  std::set<TrackingObjectStorage::Key> confirmedMotionSeen_;
  std::mutex ptzMutex_;
};

}  // namespace scw
