/*
 * Plays a table of timed scenes into a hard-hat scenario and compares each object's trigger and
 * filter state, and the presence of the include-area result, with the expected ones. One scenario,
 * one manual clock and one set of tracked objects live through the whole table, so a later step
 * depends on the earlier ones. Within a step the clock moves first, then objects are created or
 * updated, then the scene is analysed. A second test builds the scenario for one and for two
 * devices and checks its basic properties.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "ovk/sys/Clock.h"
#include "scenarios/MissingHardHatScenario.h"
#include "scenarios/scenarios_testing.h"

namespace scw {
namespace {

using testing::box;
using testing::boxAt;
using Classes = std::map<std::string, float>;

// Microseconds, like the scene times: the step at 2900 ms plays at 100'000'000 + 2'900'000 =
// 102'900'000.
constexpr long long kBaseUs = 100'000'000;
constexpr int kScenarioId = 12;
const ovk::Geometry::Polygon kInclude = box(-0.5f, -0.5f, 0.5f, 0.5f);
// Lies in a corner of kInclude, so an object at (0.35, 0.35) is inside both boxes and its
// untriggered state shows that the exclude area wins.
const ovk::Geometry::Polygon kExclude = box(0.2f, 0.2f, 0.5f, 0.5f);

Config::MotionScenario config(int id, std::vector<int> devices = {1}) {
  Config::MotionScenario scenario(id, "Site", "motion", devices,
                                  Config::IncludeArea({-0.5, -0.5, 0.5, -0.5, 0.5, 0.5, -0.5, 0.5}));
  scenario.objectClassifications = Config::Classifications({"human_head"});
  return scenario;
}

std::unique_ptr<MissingHardHatScenario> makeScenario() {
  // The 3 is the alarm hold in seconds: the area result raised at 0 ms is still there at 2900 ms
  // and gone at 3000 ms.
  auto scenario = std::make_unique<MissingHardHatScenario>(config(kScenarioId), 3, kInclude,
                                                           std::vector<ovk::Geometry::Polygon>{kExclude});
  scenario->insertFilter(std::make_unique<LowConfidenceFilter>());
  scenario->insertFilter(std::make_unique<HardHatFilter>());
  return scenario;
}

std::vector<ovk::VOD::Attribute> hat(const std::string& className, int score) {
  return {{"hat_type", className, score}};
}

// One object in one scene.
struct Seen {
  int id;
  float x;
  float y;
  std::vector<ovk::VOD::Attribute> attributes;
  bool confident = true;
  Classes classes = {{"human", 0.9f}};
};

struct Step {
  long long ms;
  std::vector<Seen> seen;
  // Keyed by object id. The include-area result is kept out of this map and checked through
  // areaEntry.
  std::map<int, AlarmDetectionState> expect;
  bool areaEntry;
};

TEST(MissingHardHatScenario, AreaAndFiltersDecide) {
  const auto noHat = hat("no_hat", 80);
  // Area and filters are judged apart: object 6 is outside and unrated, which gives {false, true}.
  // After 0 ms object 2 appears with its hat on and stays filtered, so it does not renew the hold
  // that objects 1 and 8 started.
  const std::vector<Step> steps{
      {0,
       {{1, 0.0f, 0.0f, noHat},                           // in the area, no hat
        {2, -0.2f, 0.0f, hat("hard_hat", 80)},            // in the area, hat on
        {3, 0.8f, 0.0f, noHat},                           // outside
        {4, 0.35f, 0.35f, noHat},                         // wholly in the exclude area
        {5, 0.0f, -0.2f, noHat, false},                   // in the area, not confident
        {6, 0.8f, -0.4f, {}},                             // outside, not rated
        {7, -0.3f, -0.3f, hat("no_hat", 59)},             // in the area, too unsure of no hat
        {8, -0.3f, 0.3f, noHat, true, {{"car", 0.9f}}}},  // classes do not matter
       {{1, {true, false}},
        {2, {true, true}},
        {3, {false, false}},
        {4, {false, false}},
        {5, {true, true}},
        {6, {false, true}},
        {7, {true, true}},
        {8, {true, false}}},
       true},
      {2900, {{2, -0.2f, 0.0f, hat("hard_hat", 80)}}, {{2, {true, true}}}, true},
      {3000, {{2, -0.2f, 0.0f, hat("hard_hat", 80)}}, {{2, {true, true}}}, false},
      {3100, {}, {}, false},
      {3200, {{1, 0.0f, 0.0f, noHat}}, {{1, {true, false}}}, true},
  };

  ovk::clock::ManualClockForTest clock;
  auto scenario = makeScenario();
  std::map<int, std::unique_ptr<TrackingObject>> objects;
  long long clockMs = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE("at " + std::to_string(step.ms) + " ms");
    // The clock takes differences, so steps must be in ascending time: from 0 to 2900 it advances
    // 2900 ms, then 100 ms to reach 3000.
    clock.advance(std::chrono::milliseconds(step.ms - clockMs));
    clockMs = step.ms;
    const long long now = kBaseUs + step.ms * 1000;
    ParsedScene scene(now, 1);
    for (const auto& seen : step.seen) {
      auto observed = testing::obs(boxAt(seen.x, seen.y), seen.classes, now, seen.confident);
      observed.attributes = seen.attributes;
      // A new id yields an empty pointer here and is created below. Later scenes update the same
      // object, so object 1 at 3200 ms is the track that was first seen at 0 ms.
      auto& object = objects[seen.id];
      if (!object) {
        object = testing::makeObject(seen.id, observed);
      } else {
        testing::updateObject(*object, observed);
      }
      scene.objects.push_back(object.get());
    }

    const auto results = scenario->analyzeImpl(scene);
    std::map<int, AlarmDetectionState> states;
    bool areaEntry = false;
    for (const auto& result : results) {
      // The class key tells the area result from object results; its id is the scenario's and
      // could equal an object id.
      if (result.classScores.count("includeArea") != 0) {
        EXPECT_EQ(&result, &results.back());
        EXPECT_EQ(result.id, kScenarioId);
        EXPECT_EQ(result.polygon, kInclude);
        EXPECT_EQ(result.classScores.size(), 1u);
        EXPECT_EQ(result.alarmDetectionState, (AlarmDetectionState{true, false}));
        EXPECT_TRUE(result.confident);
        EXPECT_TRUE(result.attributes.empty());
        // The same entry, for the overlay to draw while a held alarm outlasts the state.
        const std::optional<AnalyzedSceneObject> entry = scenario->areaEntry();
        // Ends the test when there is no entry, because the lines below dereference it.
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->polygon, result.polygon);
        EXPECT_EQ(entry->classScores, result.classScores);
        EXPECT_EQ(entry->alarmDetectionState, result.alarmDetectionState);
        areaEntry = true;
        continue;
      }
      EXPECT_EQ(result.polygon, *objects[result.id]->getPolygon().createBoundingBox());
      EXPECT_EQ(result.attributes.size(), objects[result.id]->getAttributes().size());
      EXPECT_FALSE(result.loiteringProgress);
      states[result.id] = result.alarmDetectionState;
    }
    // Comparing whole maps catches a surplus object as well as a missing one; at 3100 ms both must
    // be empty.
    EXPECT_EQ(states, step.expect);
    EXPECT_EQ(areaEntry, step.areaEntry);
  }
}

TEST(MissingHardHatScenario, BuiltAsAVideoMotionScenario) {
  // The second device must not change the profile: both lists are expected to stay on "video".
  const std::vector<std::vector<int>> deviceLists{{1}, {1, 2}};
  for (const auto& devices : deviceLists) {
    MissingHardHatScenario scenario(config(4, devices), 3, kInclude, {});
    EXPECT_EQ(scenario.getFusionProfile(), "video");
    EXPECT_EQ(scenario.getType(), ConfigScenarioUtility::Type::Motion);
    EXPECT_EQ(scenario.getPtzPreset(), -2);
    EXPECT_EQ(scenario.getId(), 4);
    EXPECT_FALSE(scenario.isMotionMode());
    EXPECT_FALSE(scenario.isInAlarmState());
  }
}

}  // namespace
}  // namespace scw
