/*
 * Runs motion scenarios through scripted scenes and checks which objects trigger, which are
 * filtered, how far loitering has progressed and when the scenario's own include-area alarm starts
 * and ends. A script names the conditions, filters and modes of a new scenario; a player turns its
 * steps into tracked objects and scenes, and a checker compares the results step by step. Tracked
 * objects and the manual clock carry over between the steps of one script, so the order and times
 * of steps matter. Further tests cover the alarm message, the fusion profile, drawing and the text
 * helpers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>

#include "ovk/sys/Clock.h"
#include "scenarios/MotionScenario.h"
#include "scenarios/scenarios_testing.h"

namespace scw {
namespace {

using testing::box;
using testing::boxAt;
using Classes = std::map<std::string, float>;

constexpr long long kBaseUs = 100'000'000;  // scene times start here: 0 means "no time" to the engine
constexpr int kScenarioId = 99;
const Classes kHuman{{"human", 0.9f}};
const Classes kCar{{"car", 0.9f}};

// One object in one scene.
struct Seen {
  // The defaults describe a small human at the origin, inside the include area, with no measured
  // speed or real-world height.
  int id = 0;
  float x = 0.0f;
  float y = 0.0f;
  float width = 0.1f;
  float height = 0.1f;
  Classes classes = kHuman;
  std::optional<double> speed;
  std::optional<float> realWorldHeight;

  // Like the two helpers below, it changes a copy and returns it, so calls can be chained onto
  // at() inside a step table without touching a shared object.
  Seen size(float w, float h) const {
    Seen copy = *this;
    copy.width = w;
    copy.height = h;
    return copy;
  }
  Seen withSpeed(double value) const {
    Seen copy = *this;
    copy.speed = value;
    return copy;
  }
  Seen withHeight(float value) const {
    Seen copy = *this;
    copy.realWorldHeight = value;
    return copy;
  }
};

// The classes come before y, so a step that moves y has to spell out the classes too, as in at(1,
// 0.0f, kHuman, 0.2f).
Seen at(int id, float x, const Classes& classes = kHuman, float y = 0.0f) {
  Seen seen;
  seen.id = id;
  seen.x = x;
  seen.y = y;
  seen.classes = classes;
  return seen;
}

// The expected result of one object.
struct Expect {
  int id;
  AlarmDetectionState state;
  std::optional<float> progress;  // empty: the motion path, no progress
  // Compared with alarmDurationExceeded: the object is still triggered, but has alarmed for longer
  // than its class's alarm time.
  bool exceeded = false;

  Expect withProgress(float value) const {
    Expect copy = *this;
    copy.progress = value;
    return copy;
  }
  Expect expired() const {
    Expect copy = *this;
    copy.exceeded = true;
    return copy;
  }
};

// The state pair is {triggered, filteredOut}. These four helpers cover its four combinations, and
// an alarm is the one that is triggered and not filtered.
Expect quiet(int id) { return {id, {false, false}, std::nullopt}; }
Expect alarm(int id) { return {id, {true, false}, std::nullopt}; }
Expect held(int id) { return {id, {true, true}, std::nullopt}; }     // triggered, a filter stops it
Expect stopped(int id) { return {id, {false, true}, std::nullopt}; }  // not triggered, a filter stops it

struct Step {
  // Lets a step leave out the deleted ids. In the initialisers the name inside the parentheses is
  // the parameter, so the vectors are moved from the arguments and not from the members.
  Step(long long ms, std::vector<Seen> seen, std::vector<Expect> expect, bool areaAlarm, std::vector<int> deleted = {})
      : ms(ms), seen(std::move(seen)), expect(std::move(expect)), areaAlarm(areaAlarm), deleted(std::move(deleted)) {}

  long long ms;  // since the start of the script
  std::vector<Seen> seen;
  std::vector<Expect> expect;
  bool areaAlarm;  // the include-area object is in the results
  // Ids whose tracks end in this scene. Each must have been seen in an earlier step of the same
  // script.
  std::vector<int> deleted;
};

struct Script {
  const char* what;
  ProtectionArea::Properties properties;
  // Called once on the new scenario, before its first scene.
  std::function<void(MotionScenario&)> addFilters;
  bool hasReId;
  bool motionMode;
  std::vector<Step> steps;
};

// Turns seconds into the microseconds of the time condition but passes the alarm time on as given:
// humanCondition(5, 2) holds 5'000'000 and 2.
ProtectionArea::Properties humanCondition(long long seconds, int alarmTime = 0) {
  return ProtectionArea::Properties{{{0, {seconds * 1'000'000, alarmTime}}}};
}

// Without conditions the scenario takes the motion path: being inside the area triggers at once
// and results carry no progress.
const ProtectionArea::Properties kNoConditions{};
// A callable that does nothing is needed, because runScripts calls addFilters unconditionally and
// calling an empty std::function throws.
const std::function<void(MotionScenario&)> kNoFilters = [](MotionScenario&) {};

// The caller names the filter type F, and the argument types are deduced. The arguments are
// captured by value, so they outlive the expression that built the script, and each call makes a
// new filter for the scenario to own.
template <typename F, typename... Args>
std::function<void(MotionScenario&)> with(Args... args) {
  return [=](MotionScenario& scenario) { scenario.insertFilter(std::make_unique<F>(args...)); };
}

// Passing std::nullopt leaves hasReId unset, which the scenario constructor is expected to reject.
ParamSnapshot<AnalyticsCapabilities> capabilities(std::optional<bool> hasReId,
                                                   std::set<std::string> profiles = {"video"}) {
  AnalyticsCapabilities analytics;
  analytics.hasReId.value = hasReId;
  analytics.availableProfiles.value = std::move(profiles);
  return ParamSnapshot<AnalyticsCapabilities>(analytics);
}

// The area given here is a triangle, while results are compared with kInclude, the polygon handed
// to the constructor separately.
Config::MotionScenario config(int id, std::vector<int> devices = {1}) {
  return Config::MotionScenario(id, "Area", "motion", devices, Config::IncludeArea({-0.5, -0.5, 0.5, -0.5, 0.5, 0.5}));
}

// Objects at x = 0.8 are outside this box, and those at x = 0 or 0.2 are inside.
const ovk::Geometry::Polygon kInclude = box(-0.5f, -0.5f, 0.5f, 0.5f);

// Plays scenes into one scenario with the manual clock kept at the scene time.
class ScenePlayer {
 public:
  // Keeps a reference, so the scenario must outlive the player.
  explicit ScenePlayer(MotionScenario& scenario) : scenario_(scenario) {}

  std::vector<AnalyzedSceneObject> play(const Step& step) {
    const long long now = kBaseUs + step.ms * 1000;
    // The clock moves before the analysis, so a hold measured on the clock and a duration measured
    // on scene times agree. Steps must be in ascending order, as the difference to the last step
    // is what is added.
    clock_.advance(std::chrono::microseconds(now - clockUs_));
    clockUs_ = now;
    ParsedScene scene(now, 1);
    // Deletions come before sightings, so an id listed in both would start again as a new object.
    // The iterator is used unchecked, hence the id has to be known.
    for (int id : step.deleted) {
      auto it = objects_.find(id);
      // Ownership goes from the map to the scene. The map entry is then empty and is erased, so a
      // later sighting of the id creates a new track.
      scene.deletedObjects.push_back(std::shared_ptr<TrackingObject>(it->second.release()));
      objects_.erase(it);
    }
    for (const auto& seen : step.seen) {
      auto polygon = boxAt(seen.x, seen.y, seen.width, seen.height);
      // Inserts an empty pointer for an unknown id. Creating the object only then keeps the first
      // scene time of a track, on which its age depends.
      auto& object = objects_[seen.id];
      if (!object) {
        object = std::make_unique<TrackingObject>(seen.id, std::move(polygon), ovk::Geometry::PointType<float>{0, 0},
                                                  now, seen.classes, std::vector<ovk::VOD::Attribute>{},
                                                  std::make_unique<DefaultTriggerStrategy>(), seen.speed, std::nullopt,
                                                  std::nullopt, true, true, seen.realWorldHeight);
      } else {
        object->update(std::move(polygon), {0, 0}, now, seen.classes, {}, seen.speed, std::nullopt, std::nullopt,
                       true, true, seen.realWorldHeight);
      }
      // The scene borrows the object; the map keeps owning it until a step deletes it.
      scene.objects.push_back(object.get());
    }
    return scenario_.analyzeImpl(scene);
  }

 private:
  ovk::clock::ManualClockForTest clock_;
  long long clockUs_ = kBaseUs;
  MotionScenario& scenario_;
  std::map<int, std::unique_ptr<TrackingObject>> objects_;
};

// Checks the area result apart from the object results. The count together with the lookup of each
// expected id means that an unexpected object fails the step, as object 1 would in the motion mode
// script.
void checkStep(const Step& step, const std::vector<AnalyzedSceneObject>& results) {
  SCOPED_TRACE("at " + std::to_string(step.ms) + " ms");
  bool areaAlarm = false;
  std::size_t objectResults = 0;
  for (const auto& result : results) {
    if (result.classScores.count("includeArea") != 0) {
      areaAlarm = true;
      EXPECT_EQ(result.id, kScenarioId);
      EXPECT_EQ(result.polygon, kInclude);
      EXPECT_TRUE(result.alarmDetectionState.isAlarming());
      EXPECT_FALSE(result.loiteringProgress);
      continue;
    }
    ++objectResults;
  }
  EXPECT_EQ(areaAlarm, step.areaAlarm);
  EXPECT_EQ(objectResults, step.expect.size());
  for (const auto& expect : step.expect) {
    SCOPED_TRACE("object " + std::to_string(expect.id));
    // The area result is skipped here because it carries the scenario id, which may not be
    // mistaken for an object.
    const auto found = std::find_if(results.begin(), results.end(), [&](const AnalyzedSceneObject& r) {
      return r.id == expect.id && r.classScores.count("includeArea") == 0;
    });
    // A fatal assertion leaves this function, not the script: the remaining objects of the step go
    // unchecked and the next step still runs.
    ASSERT_NE(found, results.end());
    EXPECT_EQ(found->alarmDetectionState.triggered, expect.state.triggered);
    EXPECT_EQ(found->alarmDetectionState.filteredOut, expect.state.filteredOut);
    // Presence is compared first, so a result with progress on the motion path fails even though
    // there is no value to compare.
    EXPECT_EQ(found->loiteringProgress.has_value(), expect.progress.has_value());
    if (expect.progress && found->loiteringProgress) {
      // Progress is a computed fraction, such as 3.5 s of 10 s, so it is compared with a
      // tolerance.
      EXPECT_NEAR(*found->loiteringProgress, *expect.progress, 1e-5f);
    }
    EXPECT_EQ(found->alarmDurationExceeded, expect.exceeded);
  }
}

// On a product with a radar, a scenario of two devices runs on camera-and-radar scenes.
void runScripts(const std::vector<Script>& scripts, const std::vector<int>& devices = {1}) {
  for (const auto& script : scripts) {
    SCOPED_TRACE(script.what);
    // Every script gets its own scenario and player, so no alarm hold or track leaks into the next
    // one. Both profiles are on offer, which leaves the device list and the conditions to decide
    // the fusion profile.
    MotionScenario scenario(config(kScenarioId, devices), 3, script.motionMode, kInclude, script.properties, {},
                            capabilities(script.hasReId, {"video", "radarVideo"}));
    script.addFilters(scenario);
    ScenePlayer player(scenario);
    for (const auto& step : script.steps) checkStep(step, player.play(step));
  }
}

// An alarm holds the area result for 3 s after the last scene that alarmed. An expired alarm does
// not renew it: with a 5 s condition and a 2 s alarm time the object alarms from 5000 ms, is
// exactly at the limit at 7000 and expired at 8000, so the area result ends at 7000 + 3000 = 10000
// ms.
TEST(MotionScenario, ScriptedScenesGiveTheDocumentedStates) {
  // A trigger stopped by a filter is remembered after the object leaves. In the second script it
  // was inside until 1000 ms, is outside at 1500, and alarms at 2000 when the 2 s filter lets go;
  // the alarm is given once, so 2500 is quiet. In the third the last scene inside is also at 1000
  // ms, so the memory ends at 11000. Filtered time does not count as time in area: with a 3 s
  // filter and a 2 s condition, progress is 0 at 2000 ms and 0.5 at 3000.
  runScripts({
      {"entering the area alarms; the scenario holds its alarm 3 whole seconds", kNoConditions, kNoFilters, false,
       false,
       {{0, {at(1, 0.8f)}, {quiet(1)}, false},
        {1000, {at(1, 0.0f)}, {alarm(1)}, true},
        {2000, {at(1, 0.8f)}, {quiet(1)}, true},
        {3900, {at(1, 0.8f)}, {quiet(1)}, true},
        {4000, {at(1, 0.8f)}, {quiet(1)}, false}}},
      {"a short-lived object held back inside alarms when the filter lets go outside", kNoConditions,
       with<ShortLivedFilter>(2'000'000LL, std::string("99")), false, false,
       {{0, {at(1, 0.0f)}, {held(1)}, false},
        {1000, {at(1, 0.0f)}, {held(1)}, false},
        {1500, {at(1, 0.8f)}, {held(1)}, false},
        {2000, {at(1, 0.8f)}, {alarm(1)}, true},
        {2500, {at(1, 0.8f)}, {quiet(1)}, true}}},
      {"the retroactive alarm ends 10 s after the last held-back scene", kNoConditions,
       with<ShortLivedFilter>(12'000'000LL, std::string("99")), false, false,
       {{0, {at(1, 0.0f)}, {held(1)}, false},
        {1000, {at(1, 0.0f)}, {held(1)}, false},
        {2000, {at(1, 0.8f)}, {held(1)}, false},
        {10900, {at(1, 0.8f)}, {held(1)}, false},
        {11000, {at(1, 0.8f)}, {stopped(1)}, false},
        {12000, {at(1, 0.8f)}, {quiet(1)}, false}}},
      {"loitering progress reaches 1.0 at the condition time; an alarm past the class's alarm time is expired",
       humanCondition(5, 2), kNoFilters, false, false,
       {{0, {at(1, 0.0f)}, {quiet(1).withProgress(0.0f)}, false},
        {2500, {at(1, 0.0f)}, {quiet(1).withProgress(0.5f)}, false},
        {5000, {at(1, 0.0f)}, {alarm(1).withProgress(1.0f)}, true},
        {7000, {at(1, 0.0f)}, {alarm(1).withProgress(1.0f)}, true},
        {8000, {at(1, 0.0f)}, {alarm(1).withProgress(1.0f).expired()}, true},
        {10000, {at(1, 0.0f)}, {alarm(1).withProgress(1.0f).expired()}, false}}},
      {"a filter pauses the time in area", humanCondition(2), with<ShortLivedFilter>(3'000'000LL, std::string("99")),
       false, false,
       {{0, {at(1, 0.0f)}, {stopped(1).withProgress(0.0f)}, false},
        {2000, {at(1, 0.0f)}, {stopped(1).withProgress(0.0f)}, false},
        {3000, {at(1, 0.0f)}, {quiet(1).withProgress(0.5f)}, false},
        {4000, {at(1, 0.0f)}, {alarm(1).withProgress(1.0f)}, true}}},
      {"triggered while filtered, it alarms as soon as the filter lets go", humanCondition(2),
       with<SpeedFilter>(0.5f, 2.0f), false, false,
       {{0, {at(1, 0.0f).withSpeed(3.0)}, {quiet(1).withProgress(0.0f)}, false},
        {2000, {at(1, 0.0f).withSpeed(3.0)}, {alarm(1).withProgress(1.0f)}, true},
        {3000, {at(1, 0.0f).withSpeed(1.0)}, {held(1).withProgress(1.0f)}, true},
        {4000, {at(1, 0.8f).withSpeed(1.0)}, {held(1).withProgress(0.0f)}, true},
        {5000, {at(1, 0.8f).withSpeed(3.0)}, {alarm(1).withProgress(0.0f)}, true},
        {6000, {at(1, 0.8f).withSpeed(3.0)}, {quiet(1).withProgress(0.0f)}, true}}},
      {"with motion mode only unclassified or unknown objects are analysed", kNoConditions, kNoFilters, false, true,
       {{0, {at(1, 0.0f), at(2, 0.0f, {{"human", 0.5f}, {"unknown", 0.5f}}), at(3, 0.0f, {})},
         {alarm(2), alarm(3)}, true}}},
  });
}

// Every object of a camera-and-radar scene is one the camera or the radar
// sees moving, its class the radar's when the camera gave none: a scenario
// without classes is for all of them.
TEST(MotionScenario, WithoutClassesOnCameraAndRadarEveryObjectIsAnalysed) {
  // Makes sure that the setup really selects "radarVideo"; on "video" the script below would
  // exercise a different rule.
  ASSERT_EQ(MotionScenario(config(kScenarioId, {1, 2}), 3, true, kInclude, kNoConditions, {},
                           capabilities(false, {"video", "radarVideo"}))
                .getFusionProfile(),
            "radarVideo");
  // Motion mode is on, yet the human and the car are analysed, unlike in the motion mode script
  // above. Object 5 is outside and still has a result, a quiet one.
  runScripts({{"whatever class the radar gives", kNoConditions, kNoFilters, false, true,
               {{0,
                 {at(1, 0.0f), at(2, 0.0f, {{"car", 0.9f}}), at(3, 0.0f, {{"unknown", 0.5f}}), at(4, 0.0f, {}),
                  at(5, 0.8f)},
                 {alarm(1), alarm(2), alarm(3), alarm(4), quiet(5)},
                 true}}}},
             {1, 2});
}

TEST(MotionScenario, LostPersonsTimeGoesOnInANewTrack) {
  // Shared opening of the scripts: person 1 gathers 3 s in the area by 3000 ms, and the track is
  // deleted at 4000. The steps passed in say what a new track makes of those 3 s of the 10 s
  // condition.
  const auto lostAtFourSeconds = [](std::vector<Step> after) {
    std::vector<Step> steps{{0, {at(1, 0.0f)}, {quiet(1).withProgress(0.0f)}, false},
                            {3000, {at(1, 0.0f)}, {quiet(1).withProgress(0.3f)}, false},
                            {4000, {}, {}, false, {1}}};
    steps.insert(steps.end(), after.begin(), after.end());
    return steps;
  };
  // The new track takes over the gathered time but not the gap: at 5000 ms progress is 0.3, and 7
  // s later it is 1.0. The 10 s limit runs from the deletion at 4000 ms, not from the last
  // sighting at 3000, so 14000 still inherits and 14001 does not. The distance limit is exclusive:
  // 0.19 inherits and 0.2 does not.
  runScripts({
      {"within 0.2, younger than 5 s, within 10 s: the time is taken over", humanCondition(10), kNoFilters, false,
       false,
       lostAtFourSeconds({{5000, {at(2, 0.19f)}, {quiet(2).withProgress(0.3f)}, false},
                          {12000, {at(2, 0.19f)}, {alarm(2).withProgress(1.0f)}, true}})},
      {"0.2 away: nothing taken over", humanCondition(10), kNoFilters, false, false,
       lostAtFourSeconds({{5000, {at(2, 0.2f)}, {quiet(2).withProgress(0.0f)}, false},
                          {12000, {at(2, 0.2f)}, {quiet(2).withProgress(0.7f)}, false}})},
      {"exactly 10 s after the loss the time is still there", humanCondition(10), kNoFilters, false, false,
       lostAtFourSeconds({{14000, {at(2, 0.19f)}, {quiet(2).withProgress(0.3f)}, false}})},
      {"10 s and a little after the loss the time is gone", humanCondition(10), kNoFilters, false, false,
       lostAtFourSeconds({{14001, {at(2, 0.19f)}, {quiet(2).withProgress(0.0f)}, false}})},
      {"with re-identification nothing is handed over", humanCondition(10), kNoFilters, true, false,
       lostAtFourSeconds({{5000, {at(2, 0.19f)}, {quiet(2).withProgress(0.0f)}, false}})},
      {"an overlapping young track inherits at once", humanCondition(10), kNoFilters, false, false,
       {{0, {at(1, 0.0f)}, {quiet(1).withProgress(0.0f)}, false},
        {3000, {at(1, 0.0f)}, {quiet(1).withProgress(0.3f)}, false},
        {3500, {at(1, 0.0f), at(2, 0.05f)}, {quiet(1).withProgress(0.35f), quiet(2).withProgress(0.0f)}, false},
        // The lost track's 3.5 s, then its own half second since the last scene.
        {4000, {at(2, 0.05f)}, {quiet(2).withProgress(0.4f)}, false, {1}},
        // No dropped time was left behind for a third track.
        {4500, {at(2, 0.05f), at(3, -0.05f)}, {quiet(2).withProgress(0.45f), quiet(3).withProgress(0.0f)}, false}}},
      {"a track 5 s old takes nothing over", humanCondition(10), kNoFilters, false, false,
       {{0, {at(1, 0.0f), at(2, 0.8f)}, {quiet(1).withProgress(0.0f), quiet(2).withProgress(0.0f)}, false},
        {3000, {at(1, 0.0f), at(2, 0.8f)}, {quiet(1).withProgress(0.3f), quiet(2).withProgress(0.0f)}, false},
        {4000, {at(2, 0.8f)}, {quiet(2).withProgress(0.0f)}, false, {1}},
        // Its own second since the last scene counts once it is inside.
        {5000, {at(2, 0.19f)}, {quiet(2).withProgress(0.1f)}, false}}},
  });
}

TEST(MotionScenario, FiltersInTheAreaStopAndLetThrough) {
  // Both reference points stand for 180 units. At y = 0 that is a height of 0.5, so a box 0.4 high
  // measures 0.4 / 0.5 * 180 = 144.
  const Perspective perspective({{0.0f, 0.5f, 180}, {0.5f, 0.8f, 180}});
  // The object stays inside the area in each script, so a change from held to alarm comes from the
  // filter alone. In the perspective script y is half the height, which keeps the feet on y = 0
  // while the box grows. The size script changes just the height, from 0.1 to 0.3, and one side
  // beyond 0.2 is enough to pass. In the speed script a scene without a speed stays held after a
  // stopped one.
  runScripts({
      {"size", kNoConditions, with<SizeFilterPercent>(0.2f, 0.2f, std::string("99")), false, false,
       {{0, {at(1, 0.0f)}, {held(1)}, false}, {1000, {at(1, 0.0f).size(0.1f, 0.3f)}, {alarm(1)}, true}}},
      // Feet on y = 0: 0.4 high is 144 units, 0.5 high is 180.
      {"perspective size", kNoConditions, with<SizeFilterRealWorld>(100.0f, 170.0f, 1.0f, perspective, std::string("99")),
       false, false,
       {{0, {at(1, 0.0f, kHuman, 0.2f).size(0.1f, 0.4f)}, {held(1)}, false},
        {1000, {at(1, 0.0f, kHuman, 0.25f).size(0.1f, 0.5f)}, {alarm(1)}, true}}},
      {"automatic perspective", kNoConditions, with<AutoPerspectiveFilter>(), false, false,
       {{0, {at(1, 0.0f).withHeight(90.0f)}, {held(1)}, false},
        {1000, {at(1, 0.0f).withHeight(180.0f)}, {alarm(1)}, true}}},
      {"swaying", kNoConditions, with<SwayingFilter>(0.1f, std::string("99")), false, false,
       {{0, {at(1, 0.0f)}, {held(1)}, false},
        {1000, {at(1, 0.05f)}, {held(1)}, false},
        {2000, {at(1, 0.2f)}, {alarm(1)}, true}}},
      {"short lived", kNoConditions, with<ShortLivedFilter>(2'000'000LL, std::string("99")), false, false,
       {{0, {at(1, 0.0f)}, {held(1)}, false},
        {1999, {at(1, 0.0f)}, {held(1)}, false},
        {2000, {at(1, 0.0f)}, {alarm(1)}, true}}},
      // Kept as built: a speed inside [min, max] is stopped.
      {"speed", kNoConditions, with<SpeedFilter>(0.5f, 2.0f), false, false,
       {{0, {at(1, 0.0f).withSpeed(1.0)}, {held(1)}, false},
        {1000, {at(1, 0.0f)}, {held(1)}, false},
        {2000, {at(1, 0.0f).withSpeed(3.0)}, {alarm(1)}, true}}},
      {"class", kNoConditions, with<ObjectClassificationFilter>(std::set<std::string>{"car"}), false, false,
       {{0, {at(1, 0.0f)}, {held(1)}, false}, {1000, {at(1, 0.0f, kCar)}, {alarm(1)}, true}}},
  });
}

TEST(MotionScenario, SendAlarmPutsOnlyItsScenarioInAlarmState) {
  // The hold of a sent alarm runs on the clock, so the test needs one that it can move by itself.
  ovk::clock::ManualClockForTest clock;
  MotionScenario five(config(5), 3, false, kInclude, kNoConditions, {}, capabilities(false));
  MotionScenario six(config(6), 3, false, kInclude, kNoConditions, {}, capabilities(false));
  // Scenario six starts in alarm so that the message for five can be seen to end it, not merely to
  // leave it alone.
  six.handleSendAlarm(6);
  ASSERT_TRUE(six.isInAlarmState());
  for (MotionScenario* scenario : {&five, &six}) scenario->handleSendAlarm(5);
  EXPECT_TRUE(five.isInAlarmState());
  EXPECT_FALSE(six.isInAlarmState());

  // The scene has no objects, so the single result can come from the alarm state alone.
  const auto results = five.analyzeImpl(ParsedScene(kBaseUs, 1));
  // Fatal, because the next lines index the first result.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].id, 5);
  EXPECT_EQ(results[0].classScores, (Classes{{"includeArea", 0.0f}}));
  // The same entry, for the overlay to draw while a held alarm outlasts the state.
  const std::optional<AnalyzedSceneObject> entry = five.areaEntry();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->id, 5);
  EXPECT_EQ(entry->polygon, results[0].polygon);
  EXPECT_EQ(entry->classScores, results[0].classScores);
  EXPECT_EQ(entry->alarmDetectionState, results[0].alarmDetectionState);
  EXPECT_TRUE(six.analyzeImpl(ParsedScene(kBaseUs, 1)).empty());
  // Clock and scene time both move by the full 3 s hold, after which the area result is gone.
  clock.advance(std::chrono::seconds(3));
  EXPECT_TRUE(five.analyzeImpl(ParsedScene(kBaseUs + 3'000'000, 1)).empty());
}

TEST(MotionScenario, FusionProfile) {
  struct Case {
    const char* what;
    ProtectionArea::Properties properties;
    std::set<std::string> profiles;
    std::vector<int> devices;
    const char* profile;
  };
  // The first case meets the requirements for "radarVideo": two devices, the profile on offer and
  // no time condition. Each later case takes one of them away and must fall back to "video".
  const Case cases[] = {
      {"radar and video on a two-device scenario", kNoConditions, {"video", "radarVideo"}, {1, 2}, "radarVideo"},
      {"time in area stays on video", humanCondition(10), {"video", "radarVideo"}, {1, 2}, "video"},
      {"one device", kNoConditions, {"video", "radarVideo"}, {1}, "video"},
      {"no radar profile", kNoConditions, {"video"}, {1, 2}, "video"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MotionScenario scenario(config(1, c.devices), 3, false, kInclude, c.properties, {},
                            capabilities(false, c.profiles));
    EXPECT_EQ(scenario.getFusionProfile(), c.profile);
    EXPECT_EQ(scenario.getType(), ConfigScenarioUtility::Type::Motion);
    EXPECT_EQ(scenario.getPtzPreset(), -2);
  }
  try {
    // The constructor must throw. If it returns, FAIL ends the test; the message checked below has
    // to name the unset parameter.
    MotionScenario scenario(config(1), 3, false, kInclude, kNoConditions, {}, capabilities(std::nullopt));
    FAIL() << "an unset hasReId must not build a scenario";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Parameter value is unset: hasReId");
  }
}

TEST(MotionScenario, DrawsWhatItDecidedWhenTheTagIsConsumed) {
  MotionScenario scenario(config(kScenarioId), 3, false, kInclude, humanCondition(10), {}, capabilities(false));
  // Lets humans through and stops the car, so one scene gives both a plain box for object 42 and a
  // blocked entry for object 7.
  scenario.insertFilter(std::make_unique<ObjectClassificationFilter>(std::set<std::string>{"human"}));
  auto log = std::make_shared<testing::RecordingVisualLog>();
  scenario.setVisualLog(log);
  ScenePlayer player(scenario);
  // The first scene starts the age and the time in area, and its log is discarded. The
  // expectations in these steps stay empty because checkStep is not called.
  player.play(Step(0, {at(42, 0.0f), at(7, 0.2f, kCar)}, {}, false));
  log->entries.clear();
  player.play(Step(3000, {at(42, 0.0f), at(7, 0.2f, kCar)}, {}, false));
  // The order counts as well as the text. Both durations read 3s because the tracks began at 0 ms
  // inside the area, and object 42 is drawn first because it comes first in the scene.
  EXPECT_EQ(log->entries, (std::vector<std::string>{
                              "begin 1 scenario.motion.99",
                              "name loitering.00042",
                              "top-right  Object(42) age: 3s\n Time in area: 3s",
                              "name trigger_boxes.00042.human",
                              "name blocked.00007.car",
                              "bottom-left objectClassification",
                              "name trigger_boxes.00007.car",
                              "name include_area",
                              "post",
                          }));
}

// The include area does not move: it is drawn without the velocity of the
// object drawn before it, which would otherwise carry the outline off the
// area between scenes.
TEST(MotionScenario, TheIncludeAreaIsDrawnStillAfterAMovingObject) {
  // Models a log whose velocity stays in force until it is set again. It notes the velocity
  // current at the moment the include area's polygon is added, so one left over from an object
  // would show up.
  struct VelocityLog : testing::RecordingVisualLog {
    void setActiveName(const std::string& name) override {
      current = name;
      RecordingVisualLog::setActiveName(name);
    }
    void setActiveVelocity(float vx, float vy) override {
      velocity = {vx, vy};
      // Stays true once an object was drawn with a sideways velocity, even after the velocity is
      // reset to zero.
      objectMoved = objectMoved || vx != 0.0f;
    }
    void addPolygon(const ovk::Geometry::Polygon&) override {
      if (current == "include_area") areaVelocities.push_back(velocity);
    }
    std::string current;
    std::pair<float, float> velocity{0.0f, 0.0f};
    bool objectMoved = false;
    std::vector<std::pair<float, float>> areaVelocities;
  };
  ovk::clock::ManualClockForTest clock;
  MotionScenario scenario(config(kScenarioId), 3, false, kInclude, kNoConditions, {}, capabilities(false));
  auto log = std::make_shared<VelocityLog>();
  scenario.setVisualLog(log);
  // Moves at 0.5 along x. The scene holds only its address, so the object must live until the
  // analysis is done.
  TrackingObject walking(42, boxAt(0.0f, 0.0f, 0.1f, 0.1f), ovk::Geometry::PointType<float>{0.5f, 0.0f}, kBaseUs,
                         kHuman, std::vector<ovk::VOD::Attribute>{}, std::make_unique<DefaultTriggerStrategy>(),
                         std::nullopt, std::nullopt, std::nullopt, true, true, std::nullopt);
  ParsedScene scene(kBaseUs, 1);
  scene.objects.push_back(&walking);
  scenario.analyzeImpl(scene);
  // Without a moving object before the area, a zero velocity there would prove nothing.
  EXPECT_TRUE(log->objectMoved) << "the walking person's box moves with it";
  // Exactly one entry is expected, so the test also fails if the area is not drawn or is drawn
  // twice.
  EXPECT_EQ(log->areaVelocities, (std::vector<std::pair<float, float>>{{0.0f, 0.0f}}));
}

TEST(VisualLogText, DurationsAndTagNames) {
  // Durations are in microseconds, and parts that are zero are left out: 3603 s is 1 h, 0 min and
  // 3 s, hence "1h3s". Zero itself still gives "0s".
  const std::pair<long long, const char*> durations[] = {
      {3'723'000'000LL, "1h2m3s"}, {3'603'000'000LL, "1h3s"}, {45'000'000LL, "45s"}, {0, "0s"}, {61'000'000LL, "1m1s"}};
  for (const auto& d : durations) EXPECT_EQ(formatDwellDuration(d.first), d.second);

  // The second argument is a minimum width filled with zeros: 42 becomes 00042, while 123456 is
  // wider than 5 and is kept whole. Dots go between parts, so a single part has none.
  EXPECT_EQ(VisualLogTagBuilder().appendNumber(42, 5).str(), "00042");
  EXPECT_EQ(VisualLogTagBuilder().append("trigger_boxes").appendNumber(42, 5).append("human").str(),
            "trigger_boxes.00042.human");
  EXPECT_EQ(VisualLogTagBuilder().append("x").appendNumber(123456, 5).str(), "x.123456");
  EXPECT_EQ(VisualLogTagBuilder().append("scenario").append("motion").appendNumber(3, 2).str(), "scenario.motion.03");
}

}  // namespace
}  // namespace scw
