/*
 * Gives detection states a total order and sorts them into alarming and non-alarming ones, and
 * keeps the objects of a scene per scenario id. The order is what lets the states live in the
 * std::set tables, and isAlarming is a lookup in one of those.
 */
#include "counting/AnalyzedScene.h"

#include <tuple>
#include <utility>

namespace scw {

namespace {
// Triggered weighs more than filteredOut, so {false, true} sorts before {true, false}. All six
// operators go through this key and so cannot disagree.
std::tuple<bool, bool> key(const AlarmDetectionState& state) { return {state.triggered, state.filteredOut}; }
}  // namespace

bool operator==(const AlarmDetectionState& a, const AlarmDetectionState& b) { return key(a) == key(b); }
bool operator!=(const AlarmDetectionState& a, const AlarmDetectionState& b) { return key(a) != key(b); }
bool operator<(const AlarmDetectionState& a, const AlarmDetectionState& b) { return key(a) < key(b); }
bool operator<=(const AlarmDetectionState& a, const AlarmDetectionState& b) { return key(a) <= key(b); }
bool operator>(const AlarmDetectionState& a, const AlarmDetectionState& b) { return key(a) > key(b); }
bool operator>=(const AlarmDetectionState& a, const AlarmDetectionState& b) { return key(a) >= key(b); }

const std::set<AlarmDetectionState>& AlarmDetectionState::getAlarmingStates() {
  // Only a triggered state that no filter stopped alarms; {true, true} is listed as non-alarming
  // below.
  static const std::set<AlarmDetectionState> states{{true, false}};
  return states;
}

const std::set<AlarmDetectionState>& AlarmDetectionState::getNonAlarmingStates() {
  static const std::set<AlarmDetectionState> states{{false, false}, {false, true}, {true, true}};
  return states;
}

const std::set<AlarmDetectionState>& AlarmDetectionState::getNotFilteredOutStates() {
  static const std::set<AlarmDetectionState> states{{false, false}, {true, false}};
  return states;
}

// The set must never be empty, as begin() is dereferenced unchecked.
AlarmDetectionState AlarmDetectionState::getAnyAlarmingState() { return *getAlarmingStates().begin(); }

bool AlarmDetectionState::isAlarming() const { return getAlarmingStates().count(*this) > 0; }

const std::string AnalyzedSceneMessage::type = "analyzedScene";

AnalyzedSceneMessage::AnalyzedSceneMessage(int deviceNbr, const long long& timestamp)
    : Message(type), deviceNbr_(deviceNbr), timestamp_(timestamp) {}

AnalyzedSceneMessage::~AnalyzedSceneMessage() = default;

void AnalyzedSceneMessage::setAnalyzedObjects(int scenarioId, std::vector<AnalyzedSceneObject> objects) {
  // A second call for the same scenario id replaces the earlier list.
  objects_[scenarioId] = std::move(objects);
}

std::vector<int> AnalyzedSceneMessage::getAnalyzerIds() const {
  std::vector<int> ids;
  for (const auto& entry : objects_) ids.push_back(entry.first);
  return ids;
}

}  // namespace scw
