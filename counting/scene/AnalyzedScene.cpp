/*
 * Orders alarm states so that they can live in sets, and stores one scene's results by scenario id
 * in three separate maps: objects, verdicts and held areas. Setters fill these maps independently,
 * so an id may have a verdict without objects or the reverse. The alarm queries and the label
 * lookup read the objects alone, never the verdict. A lookup of an absent id gives a neutral
 * answer (no alarm, an empty list, a clear verdict, null) and adds no entry.
 */
#include "counting/scene/AnalyzedScene.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace scw {

namespace {
// Tuples compare left to right, so triggered outweighs filteredOut: (false, true) sorts before
// (true, false). The sets below rely on this order through operator<.
std::tuple<bool, bool> key(const AlarmDetectionState& state) { return {state.triggered, state.filteredOut}; }
}  // namespace

bool operator<(const AlarmDetectionState& a, const AlarmDetectionState& b) { return key(a) < key(b); }
bool operator<=(const AlarmDetectionState& a, const AlarmDetectionState& b) { return key(a) <= key(b); }
bool operator>(const AlarmDetectionState& a, const AlarmDetectionState& b) { return key(a) > key(b); }
bool operator>=(const AlarmDetectionState& a, const AlarmDetectionState& b) { return key(a) >= key(b); }

const std::set<AlarmDetectionState>& AlarmDetectionState::getAlarmingStates() {
  static const std::set<AlarmDetectionState> states{{true, false}};
  return states;
}

const std::set<AlarmDetectionState>& AlarmDetectionState::getNonAlarmingStates() {
  // Exactly the complement of the alarming set: the two together cover all four flag combinations,
  // so a change to one needs the matching change to the other and to isAlarming().
  static const std::set<AlarmDetectionState> states{{false, false}, {false, true}, {true, true}};
  return states;
}

const std::set<AlarmDetectionState>& AlarmDetectionState::getNotFilteredOutStates() {
  static const std::set<AlarmDetectionState> states{{false, false}, {true, false}};
  return states;
}

// Dereferencing begin() requires the alarming set to be non-empty.
AlarmDetectionState AlarmDetectionState::getAnyAlarmingState() { return *getAlarmingStates().begin(); }

const std::string AnalyzedSceneMessage::type = "analyzedScene";
const std::string AlarmsEndedMessage::type = "alarmsEnded";

AlarmsEndedMessage::AlarmsEndedMessage(int deviceNbr, long long timestamp, std::vector<int> scenarioIds)
    : Message(type, WhenFull::Queued),
      deviceNbr_(deviceNbr),
      timestamp_(timestamp),
      scenarioIds_(std::move(scenarioIds)) {
  // Sorting keeps duplicates: {7, 3, 7} becomes {3, 7, 7}.
  std::sort(scenarioIds_.begin(), scenarioIds_.end());
}

AnalyzedSceneMessage::AnalyzedSceneMessage(int deviceNbr, const long long& timestamp)
    : Message(type), deviceNbr_(deviceNbr), timestamp_(timestamp) {}

AnalyzedSceneMessage::~AnalyzedSceneMessage() = default;

void AnalyzedSceneMessage::setAnalyzedObjects(int scenarioId, std::vector<AnalyzedSceneObject> objects) {
  // An empty vector still creates the entry, so the id then counts as present.
  objects_[scenarioId] = std::move(objects);
}

std::vector<int> AnalyzedSceneMessage::getAnalyzerIds() const {
  std::vector<int> ids;
  for (const auto& entry : objects_) ids.push_back(entry.first);
  return ids;
}

const AlarmVerdict& AnalyzedSceneMessage::getVerdict(int scenarioId) const {
  // One shared default verdict lets the getter return a reference even for an absent id.
  static const AlarmVerdict clear;
  const auto found = verdicts_.find(scenarioId);
  return found != verdicts_.end() ? found->second : clear;
}

void AnalyzedSceneMessage::setHeldArea(int scenarioId, AnalyzedSceneObject area) {
  // AnalyzedSceneObject has no default constructor, which operator[] would need.
  heldAreas_.insert_or_assign(scenarioId, std::move(area));
}

const AnalyzedSceneObject* AnalyzedSceneMessage::getHeldArea(int scenarioId) const {
  const auto found = heldAreas_.find(scenarioId);
  return found != heldAreas_.end() ? &found->second : nullptr;
}

// With held and ownAlarm set but alarming false, the result is false; the same verdict without
// held gives true.
bool showsAlarm(const AlarmVerdict& verdict) {
  // At a held scene the scenario's own alarm state tells nothing: it keeps
  // what was decided.
  return verdict.alarming || (!verdict.held && verdict.ownAlarm);
}

// Looks at this scene's objects only, so during a hold it can differ from showsAlarm().
bool AnalyzedSceneMessage::hasAnalyzerAlarm(int scenarioId) const {
  const auto it = objects_.find(scenarioId);
  if (it == objects_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), countsAsAlarming);
}

std::vector<int> AnalyzedSceneMessage::getAlarmingObjectIds(int scenarioId) const {
  std::vector<int> ids;
  const auto it = objects_.find(scenarioId);
  if (it == objects_.end()) return ids;
  for (const auto& object : it->second) {
    if (countsAsAlarming(object)) ids.push_back(object.id);
  }
  return ids;
}

std::string AnalyzedSceneMessage::lookupObjectClassification(int scenarioId, int objectId) const {
  const auto it = objects_.find(scenarioId);
  if (it == objects_.end()) return "";
  const auto object = std::find_if(it->second.begin(), it->second.end(),
                                   [objectId](const AnalyzedSceneObject& candidate) { return candidate.id == objectId; });
  if (object == it->second.end() || object->classScores.empty()) return "";
  return object->classScores.begin()->first;
}

}  // namespace scw
