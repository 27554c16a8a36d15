// The one decision of each alarm scenario's alarm on one device, made at
// every analysed scene for every output: the device events, the broker's
// alarm states and the overlays read the verdict it gives and decide
// nothing themselves. A held alarm names the objects that hold it: those
// that raised it at the last decided scene and are still there.
//
//   AlarmDecision decision;                  // the product's minute of hold
//   decision.configure(3, true, {true, std::chrono::seconds(3)});
//   message.setVerdict(3, decision.decide(3, sceneTime, results, {false, awaySince}));
//
// Only the motion tracker confirms an object that stands still. While it
// delivers no scenes (not yet, or away since `missingSince`), a scenario
// whose alarm needs it decides nothing that it could not tell: one without
// classes nothing at all, one with classes nothing but an alarm. Once the
// tracker is back a scenario with classes waits its decision wait more (an
// alarm ends that wait). A tracker away for the hold no longer holds: the
// scenario then decides without it until it is back. A scenario's first
// decision waits while an object in its area may still raise the alarm
// (new to a program just started: not yet confident or classified), its
// decision wait at most from the first scene it could judge.
//
// A change of configuration is an event of the scenario's life too: a
// scenario removed, or one whose setup (what decides its alarm: all of its
// configuration but its name) changed, ends what it held, and the one that
// now stands decides afresh, as after a start. One renamed or left as it was
// keeps its state; as its objects are new to the engine after any change,
// its next decision waits for them as a first one does, from the first
// scene after the change, keeping meanwhile what it decided last (a
// tracker's hold it is in keeps its bound).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "counting/scene/AnalyzedScene.h"

namespace scw {

class AlarmDecision {
 public:
  // How long a scenario holds what only the tracker could decide, from when
  // the tracker went away (scene time).
  static constexpr std::chrono::microseconds trackerAwayHold{std::chrono::minutes(1)};

  // How one scenario's alarm is decided.
  struct Terms {
    Terms() = default;
    Terms(bool tracked, std::chrono::microseconds decisionWait, std::string setup = {})
        : tracked(tracked), decisionWait(decisionWait), setup(std::move(setup)) {}

    // Its alarm needs the tracker to confirm an object that stands still
    // (some class, or any motion, without a time-in-area condition).
    bool tracked = false;
    // How long an object new to the area may take to raise the alarm (3 s
    // beyond the scenario's short-lived filter), and the tracker, once back,
    // to confirm who stands there.
    std::chrono::microseconds decisionWait{std::chrono::seconds(3)};
    // What the scenario is decided for: all of its configuration that
    // decides its alarm (its kind, areas, classes, conditions, filters),
    // not its name. A change of it ends the scenario's alarm.
    std::string setup;
  };

  // What the scenario's scene says of the motion tracker.
  struct MotionInput {
    bool delivered = true;
    long long missingSince = 0;  // microseconds; 0 when it never delivered
  };

  explicit AlarmDecision(std::chrono::microseconds hold = trackerAwayHold);

  // Sets how a scenario of a new configuration decides. One of the same
  // setup keeps what it held; one whose setup changed ends it and starts
  // afresh. anyMotion: without classes, it sees only what the tracker
  // reports.
  void configure(int scenarioId, bool anyMotion, const Terms& terms);
  // The scenario's verdict at the scene of `time` (microseconds) with its
  // results.
  AlarmVerdict decide(int scenarioId, long long time, const std::vector<AnalyzedSceneObject>& objects,
                      const MotionInput& input);
  // Ends and forgets every scenario not listed: the close of a new
  // configuration, which lists those configured.
  void retain(const std::set<int>& scenarioIds);
  // The scenarios ended since the last call, ascending; each ended once.
  std::vector<int> takeEnded();

 private:
  // A scenario's wait for the tracker: since when it has been away, since
  // when it is back, if it is, and whether the hold has run out.
  struct TrackerWait {
    long long since;
    std::optional<long long> backSince;
    bool heldLongEnough;
  };
  struct Scenario {
    bool anyMotion = false;
    Terms terms;
    std::optional<TrackerWait> trackerWait;
    std::optional<long long> firstJudged;  // the first scene it could judge
    // Kept by a change after it judged scenes: its first-decision wait runs
    // from the next scene, the tracker there or not.
    bool objectsRemade = false;
    bool decided = false;
    bool alarming = false;   // as last decided
    bool heldAlarm = false;  // held since it last decided an alarm
    // What raised the alarm it last decided, where they were last seen.
    std::vector<AnalyzedSceneObject> alarmObjects;
    // Its own alarm state outlives a held alarm that ended: whatever kept
    // it up was held too.
    bool ownAlarmEnded = false;
  };

  // Whether the tracker's absence keeps the scenario from deciding.
  bool waitsForTracker(Scenario& scenario, const MotionInput& input, long long time) const;

  long long hold_;  // microseconds
  std::map<int, Scenario> scenarios_;
  std::set<int> ended_;
};

}  // namespace scw
