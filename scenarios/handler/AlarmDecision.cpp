#include "scenarios/handler/AlarmDecision.h"

#include <algorithm>

namespace scw {
namespace {

// In the area without raising the alarm, and maybe not for good: held back
// by a filter (a track not yet confident or classified, too young) or of no
// class the scenario alarms for yet. The scenario's own area and objects
// whose alarm time ran out are decided.
bool mayStillAlarm(const AnalyzedSceneObject& object, bool scenarioOfClasses) {
  return object.alarmDetectionState.triggered && !object.alarmDurationExceeded &&
         !raisesAlarm(object, scenarioOfClasses) && !showsScenarioArea(object);
}

}  // namespace

AlarmDecision::AlarmDecision(std::chrono::microseconds hold) : hold_(hold.count()) {}

void AlarmDecision::configure(int scenarioId, bool anyMotion, const Terms& terms) {
  const auto known = scenarios_.find(scenarioId);
  if (known != scenarios_.end() && known->second.terms.setup != terms.setup) {
    // What the old scenario held was decided for what it no longer is.
    ended_.insert(scenarioId);
    scenarios_.erase(known);
  }
  Scenario& scenario = scenarios_[scenarioId];
  scenario.anyMotion = anyMotion;
  scenario.terms = terms;
  // Every object is new to the engine after a change: the next decision
  // waits for them as a first one does, and what was decided last stands
  // meanwhile. For a scenario that has judged a scene, that wait runs from
  // the next scene, where its objects are made anew, whether the tracker
  // is there or not: a tracker's hold keeps its own bound.
  scenario.objectsRemade = scenario.decided || scenario.firstJudged.has_value();
  scenario.decided = false;
  scenario.firstJudged.reset();
}

void AlarmDecision::retain(const std::set<int>& scenarioIds) {
  for (auto it = scenarios_.begin(); it != scenarios_.end();) {
    if (scenarioIds.count(it->first) > 0) {
      ++it;
      continue;
    }
    ended_.insert(it->first);
    it = scenarios_.erase(it);
  }
}

std::vector<int> AlarmDecision::takeEnded() {
  std::vector<int> ended(ended_.begin(), ended_.end());
  ended_.clear();
  return ended;
}

bool AlarmDecision::waitsForTracker(Scenario& scenario, const MotionInput& input, long long time) const {
  if (!scenario.trackerWait) {
    if (input.delivered) return false;
    // The hold runs from when the tracker went away, however much later the
    // first scene without it came.
    const long long since = input.missingSince > 0 ? std::min(input.missingSince, time) : time;
    scenario.trackerWait = TrackerWait{since, std::nullopt, false};
  }
  TrackerWait& wait = *scenario.trackerWait;
  if (!input.delivered) {
    wait.backSince.reset();
  } else if (!wait.backSince) {
    wait.backSince = time;
  }
  if (time - wait.since >= hold_) wait.heldLongEnough = true;
  // Without classes the tracker's first scene shows all there is.
  const long long backWait = scenario.anyMotion ? 0 : scenario.terms.decisionWait.count();
  if (wait.backSince && (wait.heldLongEnough || time - *wait.backSince >= backWait)) {
    scenario.trackerWait.reset();
    return false;
  }
  return !wait.heldLongEnough;
}

AlarmVerdict AlarmDecision::decide(int scenarioId, long long time, const std::vector<AnalyzedSceneObject>& objects,
                                   const MotionInput& input) {
  Scenario& scenario = scenarios_[scenarioId];
  const bool ofClasses = !scenario.anyMotion;
  const bool alarm =
      std::any_of(objects.begin(), objects.end(), [&](const auto& o) { return raisesAlarm(o, ofClasses); });
  const bool trackerHeld = scenario.terms.tracked && waitsForTracker(scenario, input, time);
  // A scene without the tracker tells nothing of a scenario without classes;
  // one with classes may still see an alarm.
  bool held = trackerHeld && (scenario.anyMotion || !alarm);
  // The first decision's wait runs from the first scene with the tracker
  // (or past its hold), or after a change from its first scene.
  if (!scenario.firstJudged && (input.delivered || !trackerHeld || scenario.objectsRemade)) {
    scenario.firstJudged = time;
  }
  if (!held && !scenario.decided && !alarm &&
      std::any_of(objects.begin(), objects.end(), [&](const auto& o) { return mayStillAlarm(o, ofClasses); })) {
    held = time - scenario.firstJudged.value_or(time) < scenario.terms.decisionWait.count();
  }

  AlarmVerdict verdict;
  if (held) {
    verdict.held = true;
    verdict.alarming = scenario.alarming;
    if (scenario.alarming) {
      scenario.heldAlarm = true;
      // The objects that raised it hold it, where the scene still shows
      // them or, the tracker gone, where they were last seen.
      for (AnalyzedSceneObject& raised : scenario.alarmObjects) {
        const auto seen = std::find_if(objects.begin(), objects.end(), [&](const AnalyzedSceneObject& object) {
          return object.id == raised.id && !showsScenarioArea(object);
        });
        if (seen != objects.end()) {
          raised.polygon = seen->polygon;
          raised.trail = seen->trail;
        }
        verdict.holdingObjects.push_back(raised);
      }
    }
    return verdict;
  }
  verdict.alarming = alarm;
  verdict.holdEnded = scenario.heldAlarm && !alarm;
  scenario.heldAlarm = false;
  const bool ownAlarm = std::any_of(objects.begin(), objects.end(), countsAsAlarming);
  if (verdict.holdEnded) {
    scenario.ownAlarmEnded = true;
  } else if (alarm || !ownAlarm) {
    scenario.ownAlarmEnded = false;
  }
  verdict.ownAlarm = !alarm && ownAlarm && !scenario.ownAlarmEnded;
  scenario.decided = true;
  scenario.alarming = alarm;
  scenario.alarmObjects.clear();
  for (const AnalyzedSceneObject& object : objects) {
    if (!raisesAlarm(object, ofClasses)) continue;
    scenario.alarmObjects.push_back(object);
    scenario.alarmObjects.back().alarmDetectionState = AlarmDetectionState::getAnyAlarmingState();
  }
  // An alarm with the tracker there ends the wait for it.
  if (alarm && input.delivered) scenario.trackerWait.reset();
  return verdict;
}

}  // namespace scw
