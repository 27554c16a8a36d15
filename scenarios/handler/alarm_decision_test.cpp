// The one decision of a scenario's alarm that every output reads: what it
// says at each scene while the motion tracker is there, away, back or lost
// for good, and at a start.
#include "scenarios/handler/AlarmDecision.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace scw {
namespace {

using namespace std::chrono_literals;

// A person who raises the alarm; one standing still, in the area but held
// back (only the tracker confirms them); the motion tracker's object; the
// scenario's own include area in its alarm state; a person outside the
// area; one whose alarm time ran out.
enum class Seen { Nothing, Person, Standing, Motion, Area, Outside, Expired };

// Each call gives id 7 and the same small polygon, so objects in successive scenes are one object
// to the decision, and class and flags alone tell the kinds apart. Motion gets the class "unknown"
// and Area "includeArea"; the others are "human". The first state flag is false just for Outside
// and the second is true just for Standing. Expired keeps the first flag set, so it is the run-out
// alarm time alone that stops it from alarming.
AnalyzedSceneObject objectOf(Seen seen) {
  AnalyzedSceneObject object(ovk::Geometry::Polygon(0.f, 0.1f, 0.f, 0.1f));
  object.id = 7;
  object.classScores = {{seen == Seen::Motion ? "unknown" : seen == Seen::Area ? "includeArea" : "human", 0.9f}};
  object.alarmDetectionState = {seen != Seen::Outside, seen == Seen::Standing};
  object.alarmDurationExceeded = seen == Seen::Expired;
  return object;
}

// Times are absolute, not steps from the scene before, and stay in seconds to keep the tables
// readable; the tests convert them to the microseconds that decide() takes.
struct Scene {
  double at;  // seconds
  Seen seen;
  bool tracker;               // the scene has the motion tracker
  double trackerAwaySince;    // seconds; 0 when it never delivered
};

// What the verdict says: "alarm", "clear", "held alarm", "held clear",
// "clear, hold ended", "clear, own alarm".
std::string said(const AlarmVerdict& v) {
  // Held is asked first because a held verdict may be alarming or not. The later answers hide one
  // another: an alarm does not show whether a hold ended with it, and a clear verdict with both
  // holdEnded and ownAlarm reads "clear, hold ended". A row that wants to see ownAlarm must reach
  // it in a scene where no hold ends.
  if (v.held) return v.alarming ? "held alarm" : "held clear";
  if (v.alarming) return "alarm";
  return v.holdEnded ? "clear, hold ended" : v.ownAlarm ? "clear, own alarm" : "clear";
}

TEST(AlarmDecision, WhatOnlyTheMotionTrackerCouldTellIsHeldForAMinuteAtMost) {
  struct Row {
    const char* name;
    // Goes to configure() as its second argument. With it set, the tracker's first scene settles
    // the matter: the row that is back at 5 s clears at 5 s, where a scenario with classes would
    // hold until 8 s.
    bool anyMotion;  // without classes
    AlarmDecision::Terms terms;
    std::vector<std::pair<Scene, const char*>> scenes;
  };
  // The tracker is needed, and a decision may wait 3 s for an object that could still alarm.
  const AlarmDecision::Terms tracked{true, 3s};
  // The limits are met exactly, so a scene one microsecond earlier still holds. A tracker gone at
  // 1.5 s bounds the hold at 61.5 s, even if the first scene without it came at 3.5 s; one that
  // never delivered is counted from the first scene, 1 s, which gives 61 s. The wait after a
  // return starts at the return: back at 31 s gives 34 s, back at 10 s gives 13 s. With the 8 s
  // terms a start at 1 s could wait until 9 s, but the alarm at 6.5 s decides it, so 7 s is
  // already clear.
  const std::vector<Row> rows = {
      {"away: a person stands, the tracker confirms them once back", false, tracked,
       {{{1, Seen::Person, true, 0}, "alarm"},
        {{2, Seen::Person, false, 1.5}, "alarm"},
        {{3, Seen::Standing, false, 1.5}, "held alarm"},
        {{30, Seen::Standing, false, 1.5}, "held alarm"},
        {{31, Seen::Standing, true, 0}, "held alarm"},
        {{33.999999, Seen::Standing, true, 0}, "held alarm"},
        {{34, Seen::Person, true, 0}, "alarm"}}},
      {"back within the minute: a person who left is cleared its wait after the return", false, tracked,
       {{{1, Seen::Person, true, 0}, "alarm"},
        {{2, Seen::Nothing, false, 1.5}, "held alarm"},
        {{10, Seen::Nothing, true, 0}, "held alarm"},
        {{12.999999, Seen::Nothing, true, 0}, "held alarm"},
        {{13, Seen::Nothing, true, 0}, "clear, hold ended"},
        {{14, Seen::Nothing, true, 0}, "clear"}}},
      {"lost for good: the minute runs from when the tracker went away, then it decides without it", false, tracked,
       {{{1, Seen::Person, true, 0}, "alarm"},
        {{3.5, Seen::Standing, false, 1.5}, "held alarm"},
        {{61.499999, Seen::Standing, false, 1.5}, "held alarm"},
        {{61.5, Seen::Standing, false, 1.5}, "clear, hold ended"},
        {{63, Seen::Person, false, 1.5}, "alarm"},
        {{64, Seen::Standing, false, 1.5}, "clear"}}},
      {"back after the minute: no wait", false, tracked,
       {{{1, Seen::Person, true, 0}, "alarm"},
        {{2, Seen::Standing, false, 1.5}, "held alarm"},
        {{61.5, Seen::Standing, false, 1.5}, "clear, hold ended"},
        {{70, Seen::Standing, true, 0}, "clear"},
        {{71, Seen::Person, true, 0}, "alarm"}}},
      {"an alarm with the tracker back ends the wait for it", false, tracked,
       {{{1, Seen::Person, true, 0}, "alarm"},
        {{2, Seen::Standing, false, 1.5}, "held alarm"},
        {{10, Seen::Person, true, 0}, "alarm"},
        {{10.2, Seen::Nothing, true, 0}, "clear"}}},
      {"never up: held from the first scene, an alarm goes out", false, tracked,
       {{{1, Seen::Standing, false, 0}, "held clear"},
        {{2, Seen::Person, false, 0}, "alarm"},
        {{3, Seen::Standing, false, 0}, "held alarm"},
        {{60.999999, Seen::Nothing, false, 0}, "held alarm"},
        {{61, Seen::Nothing, false, 0}, "clear, hold ended"}}},
      {"without classes: nothing decided while away, whatever it shows; decided with the tracker's first scene",
       true, tracked,
       {{{1, Seen::Motion, true, 0}, "alarm"},
        {{2, Seen::Motion, false, 1.5}, "held alarm"},
        {{3, Seen::Nothing, false, 1.5}, "held alarm"},
        {{5, Seen::Nothing, true, 0}, "clear, hold ended"},
        {{6, Seen::Motion, true, 0}, "alarm"}}},
      {"without classes, lost for good: the minute from when it went away, not from the first scene without it",
       true, tracked,
       {{{1, Seen::Motion, true, 0}, "alarm"},
        {{3.5, Seen::Nothing, false, 1.5}, "held alarm"},
        {{61.499999, Seen::Nothing, false, 1.5}, "held alarm"},
        {{61.5, Seen::Nothing, false, 1.5}, "clear, hold ended"}}},
      {"a start: the first decision waits for an object that may still alarm", false, tracked,
       {{{1, Seen::Standing, true, 0}, "held clear"},
        {{3.999999, Seen::Standing, true, 0}, "held clear"},
        {{4, Seen::Standing, true, 0}, "clear"},
        {{5, Seen::Nothing, true, 0}, "clear"}}},
      {"a start with a short-lived filter: its time more", false, {true, 8s},
       {{{1, Seen::Standing, true, 0}, "held clear"},
        {{6.5, Seen::Person, true, 0}, "alarm"},
        {{7, Seen::Standing, true, 0}, "clear"}}},
      {"a start before the tracker's first scene: the wait runs from that scene", false, tracked,
       {{{1, Seen::Standing, false, 0}, "held clear"},
        {{6, Seen::Standing, true, 0}, "held clear"},
        {{8.999999, Seen::Standing, true, 0}, "held clear"},
        {{9, Seen::Standing, true, 0}, "clear"}}},
      {"a start with nothing that may alarm is decided at once: its own area", false, tracked,
       {{{1, Seen::Area, true, 0}, "clear, own alarm"}, {{2, Seen::Nothing, true, 0}, "clear"}}},
      {"a start with nothing that may alarm: a person outside", false, tracked,
       {{{1, Seen::Outside, true, 0}, "clear"}}},
      {"a start with nothing that may alarm: an alarm time run out", false, tracked,
       {{{1, Seen::Expired, true, 0}, "clear"}}},
      {"its own alarm state counts after a decided alarm, not after a held one", false, tracked,
       {{{1, Seen::Person, true, 0}, "alarm"},
        {{1.2, Seen::Area, true, 0}, "clear, own alarm"},
        {{2, Seen::Person, true, 0}, "alarm"},
        {{2.5, Seen::Area, false, 2.2}, "held alarm"},
        {{10, Seen::Area, true, 0}, "held alarm"},
        {{13, Seen::Area, true, 0}, "clear, hold ended"},
        {{14, Seen::Area, true, 0}, "clear"},
        {{15, Seen::Nothing, true, 0}, "clear"},
        {{16, Seen::Area, true, 0}, "clear, own alarm"}}},
      {"no need of the tracker (a fence, time in area): decided without it", false, {false, 3s},
       {{{1, Seen::Person, true, 0}, "alarm"},
        {{2, Seen::Standing, false, 1.5}, "clear"},
        {{3, Seen::Nothing, false, 1.5}, "clear"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new decision for each row: verdicts depend on the scenes before them, so sharing one would
    // let a row's hold leak into the next.
    AlarmDecision decision;
    decision.configure(4, row.anyMotion, row.terms);
    for (const auto& [scene, expected] : row.scenes) {
      std::vector<AnalyzedSceneObject> objects;
      // Nothing leaves the list empty; the scene is still decided, since an empty scene can clear
      // an alarm or continue a hold.
      if (scene.seen != Seen::Nothing) objects.push_back(objectOf(scene.seen));
      // The cast cuts off the fraction, and a product such as 33.999999 * 1e6 may come out just
      // below the whole number. Adding a half keeps the result at 33999999, which the rows that
      // test the last microsecond before a limit depend on.
      const auto micros = [](double seconds) { return static_cast<long long>(seconds * 1e6 + 0.5); };
      // The last argument pairs whether this scene has the tracker with the time it went away,
      // which the rows leave at 0 while it is there or when it has yet to deliver.
      const AlarmVerdict verdict =
          decision.decide(4, micros(scene.at), objects, {scene.tracker, micros(scene.trackerAwaySince)});
      EXPECT_EQ(said(verdict), expected) << "at " << scene.at << " s";
    }
  }
}

// While an alarm is held, the verdict names the objects that hold it: those
// that raised it at the last decided scene, alarming, where the scene shows
// them or else where they were last seen; not an object that came or stood
// only since.
TEST(AlarmDecision, AHeldAlarmNamesTheObjectsThatRaisedItWhereTheyWereLastSeen) {
  // The left edge doubles as a position mark: the box keeps its width of 0.1, so its smallest x
  // tells at which place a holding object was last taken from.
  const auto human = [](int id, bool alarming, bool standing, float left = 0.f) {
    AnalyzedSceneObject object(ovk::Geometry::Polygon(left, left + 0.1f, 0.f, 0.1f));
    object.id = id;
    object.classScores = {{"human", 0.9f}};
    object.alarmDetectionState = {alarming, standing};
    return object;
  };
  // Starts as an alarming human and changes nothing but the class, so the class is the one thing
  // that can keep id 1 out of the holding objects.
  AnalyzedSceneObject area = human(1, true, false);
  area.classScores = {{"includeArea", 0.0f}};
  struct Step {
    long long at;  // microseconds; the tracker, when away, went at 1.5 s
    bool tracker;
    std::vector<AnalyzedSceneObject> objects;
    bool held;
    std::string holding;  // id@left edge of each holding object
  };
  // Objects 5 and 7 raise the alarm at 1 s; 6 is there but does not. At 2 s object 5 is seen at
  // 0.3 and moves there, while 7 is missing and stays at 0.2; 9 and the area are new and do not
  // count. At 3 s both are missing, and 5 keeps 0.3, its place in the held scene, not the 0 where
  // it raised the alarm. At 4 s object 7 reappears at 0.4 with its first flag false and is still
  // named there.
  const std::vector<Step> steps = {
      {1'000'000, true, {human(5, true, false), human(6, false, false), human(7, true, false, 0.2f)}, false, ""},
      {2'000'000,
       false,
       {human(5, true, true, 0.3f), human(6, false, false), human(9, true, true), area},
       true,
       "5@0.3 7@0.2"},
      {3'000'000, false, {human(9, true, true), human(6, false, false)}, true, "5@0.3 7@0.2"},
      {4'000'000, false, {human(7, false, true, 0.4f)}, true, "5@0.3 7@0.4"},
  };
  AlarmDecision decision;
  decision.configure(1, false, {true, 3s});
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at);
    // The away time is passed in the first step too, where the tracker is there and the alarm is
    // decided without a hold.
    const AlarmVerdict verdict = decision.decide(1, step.at, step.objects, {step.tracker, 1'500'000});
    EXPECT_EQ(verdict.held, step.held);
    // True for all the steps: the first alarm is decided, the later ones are that alarm held.
    EXPECT_TRUE(verdict.alarming);
    std::ostringstream holding;
    for (const AnalyzedSceneObject& object : verdict.holdingObjects) {
      // Holding objects must read as alarming whatever the scene shows of them, as with 5, which
      // is standing at 2 s, and 7, whose first flag is false at 4 s.
      EXPECT_TRUE(raisesAlarm(object, true)) << object.id;
      // A space goes in only once something has been written. The stream's default six digits
      // print 0.3f as 0.3, so the expected text can be written plainly.
      holding << (holding.tellp() > 0 ? " " : "") << object.id << '@' << object.polygon->getMinX();
    }
    // Comparing the text checks the order as well as the objects: 5 comes before 7.
    EXPECT_EQ(holding.str(), step.holding);
  }
}

// A new configuration: a scenario of the same setup (renamed, or left as
// it was) keeps what it held, its next decision waiting for its objects,
// new to the engine, as a first one does; one whose setup changed, or that
// is gone, ends, and the one that stands decides afresh.
TEST(AlarmDecision, AChangeOfSetupEndsWhatTheScenarioHeld) {
  struct Step {
    const char* setup;  // a new configuration with this setup, "" for none
    Scene scene;
    const char* expected;
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
    std::vector<int> ended;  // at the last configuration
  };
  // A new setup comes into force before the scene beside it. Under the same setup the hold keeps
  // its old limit: configured again at 20 s, it still ends at 61.5 s, which is 1.5 s plus the
  // minute. Under another setup the alarm is dropped and the wait starts anew: first scene at 1.2
  // s, clear at 4.2 s. With nobody in the scene there is nothing to wait for, so the verdict is
  // clear at once.
  const std::vector<Row> rows = {
      {"the same setup: the alarm stands while the new object matures",
       {{"", {1, Seen::Person, true, 0}, "alarm"},
        {"a", {1.2, Seen::Standing, true, 0}, "held alarm"},
        {"", {1.4, Seen::Person, true, 0}, "alarm"}},
       {}},
      {"the same setup, nobody there any more: clear at once",
       {{"", {1, Seen::Person, true, 0}, "alarm"}, {"a", {1.2, Seen::Nothing, true, 0}, "clear"}},
       {}},
      {"the same setup during the hold: still held",
       {{"", {1, Seen::Person, true, 0}, "alarm"},
        {"", {3, Seen::Standing, false, 1.5}, "held alarm"},
        {"a", {4, Seen::Standing, false, 1.5}, "held alarm"}},
       {}},
      {"the same setup during the hold: the hold keeps its bound, nothing waits past it",
       {{"", {1, Seen::Person, true, 0}, "alarm"},
        {"", {3, Seen::Standing, false, 1.5}, "held alarm"},
        {"a", {20, Seen::Standing, false, 1.5}, "held alarm"},
        {"", {61.499999, Seen::Standing, false, 1.5}, "held alarm"},
        {"", {61.5, Seen::Standing, false, 1.5}, "clear, hold ended"}},
       {}},
      {"another setup: ended, then a first decision",
       {{"", {1, Seen::Person, true, 0}, "alarm"},
        {"b", {1.2, Seen::Standing, true, 0}, "held clear"},
        {"", {4.2, Seen::Standing, true, 0}, "clear"}},
       {4}},
      {"another setup during the hold: ended, and nothing held of it",
       {{"", {1, Seen::Person, true, 0}, "alarm"},
        {"", {3, Seen::Standing, false, 1.5}, "held alarm"},
        {"b", {4, Seen::Standing, false, 1.5}, "held clear"},
        {"", {5, Seen::Person, false, 1.5}, "alarm"}},
       {4}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AlarmDecision decision;
    // The setup "a" is the starting point that the steps repeat or change. Applying it ends
    // nothing, which the check below makes sure of before the steps begin.
    decision.configure(4, false, {true, 3s, "a"});
    decision.retain({4});
    EXPECT_TRUE(decision.takeEnded().empty());
    std::vector<int> ended;
    for (const Step& step : row.steps) {
      if (*step.setup != '\0') {
        // The order of a configuration: configure the scenarios that stay, retain their ids, then
        // take what ended. The setup is the only term that changes, so an end can come from
        // nothing else.
        decision.configure(4, false, {true, 3s, step.setup});
        decision.retain({4});
        // Overwritten by each new configuration; a row without an end expects the empty list.
        ended = decision.takeEnded();
      }
      std::vector<AnalyzedSceneObject> objects;
      if (step.scene.seen != Seen::Nothing) objects.push_back(objectOf(step.scene.seen));
      const auto micros = [](double seconds) { return static_cast<long long>(seconds * 1e6 + 0.5); };
      EXPECT_EQ(said(decision.decide(4, micros(step.scene.at), objects,
                                     {step.scene.tracker, micros(step.scene.trackerAwaySince)})),
                step.expected)
          << "at " << step.scene.at << " s";
    }
    EXPECT_EQ(ended, row.ended);
  }
  // Two scenarios with the same setup, of which one is not retained. Scenario 4 is reported
  // although it has not decided a single scene, so being dropped is enough. Taking the list
  // empties it, which keeps an end from being reported twice.
  AlarmDecision decision;
  decision.configure(4, false, {true, 3s, "a"});
  decision.configure(5, false, {true, 3s, "a"});
  decision.retain({5});
  EXPECT_EQ(decision.takeEnded(), std::vector<int>{4}) << "one gone";
  EXPECT_TRUE(decision.takeEnded().empty()) << "ended once";
}

}  // namespace
}  // namespace scw
