// The results of the motion, fence and missing-hard-hat scenarios as they
// travel on the bus: the per-object alarm state, the analysed object, each
// scenario's alarm verdict and the message that carries every scenario's
// objects and verdict of one fused scene.
//
//   auto message = std::make_shared<AnalyzedSceneMessage>(device, timestamp);
//   message->setAnalyzedObjects(scenarioId, std::move(objects));
//   message->setVerdict(scenarioId, verdict);
//   Channel::sendMessage(message);
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/bus/Message.h"
#include "counting/scene/SharedValue.h"
#include "counting/scene/TrailEntry.h"
#include "ovk/geometry/Geometry.h"
#include "ovk/vod/Handler.h"

namespace scw {

// Whether one object meets its scenario's trigger and whether a filter stops
// its alarm; alarming means triggered and not filtered out.
struct AlarmDetectionState {
  bool triggered = false;
  bool filteredOut = false;

  static const std::set<AlarmDetectionState>& getAlarmingStates();
  static const std::set<AlarmDetectionState>& getNonAlarmingStates();
  static const std::set<AlarmDetectionState>& getNotFilteredOutStates();
  // (true, false): the state of a synthetic alarming object.
  static AlarmDetectionState getAnyAlarmingState();

  // The one alarming state, without the set lookup. This and the object
  // questions below run per object, scenario and output at every scene:
  // they are defined here, in place.
  bool isAlarming() const { return triggered && !filteredOut; }
};

// Ordered on (triggered, filteredOut), false before true.
inline bool operator==(const AlarmDetectionState& a, const AlarmDetectionState& b) {
  return a.triggered == b.triggered && a.filteredOut == b.filteredOut;
}
inline bool operator!=(const AlarmDetectionState& a, const AlarmDetectionState& b) { return !(a == b); }
bool operator<(const AlarmDetectionState& a, const AlarmDetectionState& b);
bool operator<=(const AlarmDetectionState& a, const AlarmDetectionState& b);
bool operator>(const AlarmDetectionState& a, const AlarmDetectionState& b);
bool operator>=(const AlarmDetectionState& a, const AlarmDetectionState& b);

// One analysed object of one scenario. The outline, class scores,
// attributes, tags and trail are the object's observation, shared by every
// scenario's result of it: they never change once made.
struct AnalyzedSceneObject {
  explicit AnalyzedSceneObject(SharedValue<ovk::Geometry::Polygon> shape) : polygon(std::move(shape)) {}

  SharedValue<ovk::Geometry::Polygon> polygon;
  SharedValue<std::map<std::string, float>> classScores;  // class label to score
  int id = 0;
  ovk::Geometry::PointType<float> velocity{0.0f, 0.0f};
  AlarmDetectionState alarmDetectionState;
  SharedValue<std::vector<ovk::VOD::Attribute>> attributes;
  bool confident = false;
  std::optional<double> speed;
  std::optional<double> distance;
  SharedValue<std::optional<std::set<std::string>>> tags;
  SharedTrail trail;
  std::optional<float> loiteringProgress;  // 0..1, only from loitering analysis
  bool alarmDurationExceeded = false;
};

// Alarming, and its alarm time not run out: what the alarm queries count.
inline bool countsAsAlarming(const AnalyzedSceneObject& object) {
  return object.alarmDetectionState.isAlarming() && !object.alarmDurationExceeded;
}
// The entry a scenario adds for its own include area or fence while in its
// alarm state (class "includeArea" or "fence").
inline bool showsScenarioArea(const AnalyzedSceneObject& object) {
  if (object.classScores.empty()) return false;
  // Compared as views, in place: no call into the library per result.
  const std::string_view label = object.classScores.begin()->first;
  return label == std::string_view("includeArea") || label == std::string_view("fence");
}
// Whether the object raises its scenario's alarm on every output: alarming,
// its alarm time not run out, of a class, and not the scenario's own area;
// in a scenario of classes, not the motion tracker's unclassified "unknown".
inline bool raisesAlarm(const AnalyzedSceneObject& object, bool scenarioOfClasses) {
  // An object without labels has no class to name.
  if (!countsAsAlarming(object) || object.classScores.empty() || showsScenarioArea(object)) return false;
  return !scenarioOfClasses || std::string_view(object.classScores.begin()->first) != std::string_view("unknown");
}

// One scenario's alarm at one analysed scene, decided once by the engine for
// every output: the device events and the broker's alarm states read it, and
// neither decides again.
struct AlarmVerdict {
  // Objects in the area raise the alarm: decided at this scene or, while
  // held, as last decided.
  bool alarming = false;
  // Nothing is decided at this scene: only the motion tracker could tell
  // (it is away, or back for less than the scenario's wait), or the
  // scenario's first decision waits for an object that may still alarm.
  // Every output keeps what it said last.
  bool held = false;
  // Decided clear right after a hold of an alarm: the alarm ends now; the
  // scenes that last alarmed are long past.
  bool holdEnded = false;
  // The scenario alarms with no object that raises the alarm: its own alarm
  // state (its area or fence held alarming for seconds after an alarm, a
  // test alarm). Only the device events carry it; a broker state names objects.
  bool ownAlarm = false;
  // While an alarm is held: the objects that raised it at the last decided
  // scene, alarming, where the scene still shows them or else where they
  // were last seen (the tracker lost, nobody confirms they left). The
  // broker's state and the overlays show these.
  std::vector<AnalyzedSceneObject> holdingObjects;
};

// Whether the scenario alarms at the scene of its verdict on every output:
// decided or held alarming, or in its own alarm state.
bool showsAlarm(const AlarmVerdict& verdict);
// What the overlays draw of one alarm scenario at one scene: draw(object,
// state, isArea) is called for each object shown, with the state it is
// drawn in and whether it is the scenario's own area or fence entry. An
// object is drawn alarming exactly while the verdict alarms: by its own
// state, or as one holding a held alarm (the verdict's copy, shown where it
// was last seen); the scenario's area or fence entry is drawn exactly then,
// from its results or else from `area`. Objects that are not among
// `objects` are handed to draw from the verdict or `area`: copy them to
// keep them beyond those. Called in place, per object of every scene.
template <typename Draw>
void drawAsDecided(const std::vector<AnalyzedSceneObject>& objects, const AlarmVerdict& verdict,
                   const AnalyzedSceneObject* area, Draw&& draw) {
  const bool alarms = showsAlarm(verdict);
  bool areaDrawn = false;
  for (const AnalyzedSceneObject& object : objects) {
    if (showsScenarioArea(object)) {
      if (!alarms) continue;
      draw(object, object.alarmDetectionState, true);
      areaDrawn = true;
    } else if (!alarms) {
      // What only its own state says, the scenario has not decided.
      draw(object,
           object.alarmDetectionState.isAlarming() ? AlarmDetectionState{} : object.alarmDetectionState, false);
    } else if (!verdict.held || std::none_of(verdict.holdingObjects.begin(), verdict.holdingObjects.end(),
                                             [&](const AnalyzedSceneObject& holding) {
                                               return holding.id == object.id;
                                             })) {
      draw(object, object.alarmDetectionState, false);
    }
  }
  if (alarms && verdict.held) {
    for (const AnalyzedSceneObject& holding : verdict.holdingObjects)
      draw(holding, holding.alarmDetectionState, false);
  }
  if (alarms && !areaDrawn && area != nullptr) draw(*area, area->alarmDetectionState, true);
}

// The analysed objects of one fused scene of one device, per scenario id.
class AnalyzedSceneMessage : public Message {
 public:
  static const std::string type;  // "analyzedScene"

  AnalyzedSceneMessage(int deviceNbr, const long long& timestamp);
  ~AnalyzedSceneMessage() override;

  // Stores the objects under the scenario id, replacing earlier ones.
  void setAnalyzedObjects(int scenarioId, std::vector<AnalyzedSceneObject> objects);
  void setVerdict(int scenarioId, AlarmVerdict verdict) { verdicts_[scenarioId] = std::move(verdict); }
  // A scenario given no verdict is clear. Valid while the message lives.
  const AlarmVerdict& getVerdict(int scenarioId) const;
  // The entry of the scenario's own area or fence, carried while it holds an
  // alarm that its results no longer show the entry of, for the overlays.
  void setHeldArea(int scenarioId, AnalyzedSceneObject area);
  // Null when none is carried.
  const AnalyzedSceneObject* getHeldArea(int scenarioId) const;

  int getDeviceNbr() const { return deviceNbr_; }
  // The fused scene's time in microseconds.
  long long getTimestamp() const { return timestamp_; }
  bool containsAnalyzerId(int scenarioId) const { return objects_.count(scenarioId) > 0; }
  // The scenario ids present, ascending.
  std::vector<int> getAnalyzerIds() const;
  // Throws std::out_of_range for an id that is not present.
  const std::vector<AnalyzedSceneObject>& getAnalysis(int scenarioId) const { return objects_.at(scenarioId); }
  // Alarming means an alarming state whose alarm duration is not exceeded;
  // an absent id has no alarm and no alarming objects.
  bool hasAnalyzerAlarm(int scenarioId) const;
  // In object order, duplicates kept.
  std::vector<int> getAlarmingObjectIds(int scenarioId) const;
  // The first label (smallest key, not the best score) of the first object
  // with that id; "" when there is no such object or it has no labels.
  std::string lookupObjectClassification(int scenarioId, int objectId) const;

 private:
  std::map<int, std::vector<AnalyzedSceneObject>> objects_;
  std::map<int, AlarmVerdict> verdicts_;
  std::map<int, AnalyzedSceneObject> heldAreas_;
  int deviceNbr_;
  long long timestamp_;
};

// The alarms that a change of configuration ended on one device, decided
// once by the engine for every output. Each listed scenario, as it stood
// before the change, ends here: it was removed, moved to another device,
// made a kind that raises no alarm here or its camera switched off, or what
// decides its alarm changed (its area, classes, conditions, kind, filters);
// a rename ends nothing. Every output ends what it carried of it (the
// broker its alarm state, on the topic it alarmed on; the device events
// their alarm), and the scenario as it now stands, if it does, decides
// afresh from its next scene. It is posted for every device of the engine
// while each configuration is applied, with no ids when the change ended
// nothing there: every receiver has the configuration before it, and every
// scene of the new scenarios comes after it, so it is also the word that
// settles what the change did to the device's alarms. A full bus queues it
// all the same: refused, an ended alarm would stand for good.
class AlarmsEndedMessage : public Message {
 public:
  static const std::string type;  // "alarmsEnded"

  // timestamp: microseconds on the scenes' clock, just after the device's
  // last scene before the change: later than every state the ended
  // scenarios sent, earlier than every scene after the change.
  AlarmsEndedMessage(int deviceNbr, long long timestamp, std::vector<int> scenarioIds);

  int getDeviceNbr() const { return deviceNbr_; }
  long long getTimestamp() const { return timestamp_; }
  // Ascending.
  const std::vector<int>& getScenarioIds() const { return scenarioIds_; }

 private:
  int deviceNbr_;
  long long timestamp_;
  std::vector<int> scenarioIds_;
};

}  // namespace scw
