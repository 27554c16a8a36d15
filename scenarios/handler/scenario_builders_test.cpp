/*
 * Checks how configurations become scenarios and devices: which filters a motion, missing hard hat
 * or fence scenario gets and in which order, what those filters stop, and when a device is
 * created, kept, replaced or refused. Small factories make valid configurations, and each test
 * changes the one setting it is about before handing it to a builder. Results are read from the
 * outside, through filter names, the filters that stop an observed object, and whether a device
 * still has its scenario and preset. Failing builds must throw ScenarioBuildError and leave the
 * caller's devices and pointers as they were.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "app/messages/CoreMessages.h"
#include "ovk/sys/Log.h"
#include "scenarios/FenceScenario.h"
#include "scenarios/handler/ScenarioBuilders.h"
#include "scenarios/scenarios_testing.h"

namespace scw {
namespace {

using testing::box;
using testing::boxAt;
using testing::makeObject;
using testing::obs;
using testing::updateObject;
using Names = std::vector<std::string>;
using Devices = std::map<int, std::unique_ptr<ScenarioDevice>>;

// Observations and scenes are timed in microseconds, while the configurations below give their
// times in seconds.
constexpr long long kSecond = 1'000'000;
constexpr int kId = 7;
// Two different ratios, so that a test can make a video source disagree with the device that
// exists for it.
constexpr float kWide = 16.0f / 9.0f;
constexpr float kNarrow = 4.0f / 3.0f;
// A flat list of x and y in turn: the corners of a square from -0.5 to 0.5.
const Config::VertexList kSquare{-0.5, -0.5, 0.5, -0.5, 0.5, 0.5, -0.5, 0.5};

// Perspective 1 has bars, 2 has none.
const std::map<int, Config::Perspective> kPerspectives{
    {1, Config::Perspective{{{0.1f, -0.6f, 0.3f, -0.2f, 180}, {-0.4f, 0.2f, -0.2f, 0.4f, 180}}}},
    {2, Config::Perspective{}},
};

ParamSnapshot<AnalyticsCapabilities> analytics() {
  ParamSnapshot<AnalyticsCapabilities> capabilities;
  capabilities.get<AnalyticsCapabilities>().hasReId = false;
  return capabilities;
}

// Device number 1 is the one the configurations below name. The same ratio goes to the device and
// to its trigger strategy factory, so the two cannot disagree.
std::unique_ptr<ScenarioDevice> makeDevice(bool ptz = false, float aspectRatio = kWide) {
  return std::make_unique<ScenarioDevice>(1, aspectRatio, ptz,
                                          std::make_unique<FootboxTriggerStrategyFactory>(aspectRatio));
}

// Leaving out the classes leaves objectClassifications unset, which is what puts the built
// scenario in motion mode. An empty set would not do the same, since it would still set the
// member.
Config::MotionScenario motionConfig(std::optional<std::set<std::string>> classes = std::nullopt,
                                    std::vector<Config::IndividualCondition> conditions = {}) {
  Config::MotionScenario config(kId, "Yard", "motion", {1}, Config::IncludeArea(kSquare, conditions));
  if (classes) config.objectClassifications = Config::Classifications(*classes);
  return config;
}

// An ordinary motion configuration with other default classes; it becomes a missing hard hat
// scenario only through the builder it is given to.
Config::MotionScenario hardHatConfig(std::set<std::string> classes = {"human_head"},
                                     std::vector<Config::IndividualCondition> conditions = {}) {
  return motionConfig(classes, conditions);
}

// The fence is a vertical line at x = 0 from y = -0.7 to 0.7. The direction is passed on as text,
// so a test can also give a word the builder does not know.
Config::FenceScenario fenceConfig(const std::string& direction = "leftToRight") {
  return Config::FenceScenario(kId, "Gate", "fence", {1}, Config::Fence({0.0, -0.7, 0.0, 0.7}, direction));
}

// Every optional filter of a scenario configured.
void configureAllFilters(Config::Scenario& config) {
  // Takes the base configuration so that motion and fence scenarios can both use it. The swaying
  // filter is not set here; tests that need it set it on their motion configuration.
  config.shortLivedFilter = Config::ShortLivedFilter(2);
  config.sizePercentageFilter = Config::SizeFilter(10, 20);
  config.sizePerspectiveFilter = Config::SizeFilter(50, 150);
  // Two ranges, each of which becomes a filter of its own: "speedFilter" appears twice in the
  // expected lists.
  config.speedFilters = {Config::SpeedFilter(0.0f, 1.0f), Config::SpeedFilter(5.0f, 9.0f)};
  // This setting is what brings "RequresAnyOfTagsFilter" into the expected lists; configurations
  // without it do not get that filter.
  config.alarmRate = "medium";
}

// The builder fills an output pointer. Starting it at null means that a non-null result was built
// by this call, and a ScenarioBuildError passes through to the test.
std::unique_ptr<MotionScenario> buildMotion(const Config::MotionScenario& config,
                                            const ScenarioDevice& device) {
  std::unique_ptr<MotionScenario> out;
  buildMotionScenario(out, config, kPerspectives, device, analytics());
  return out;
}

std::unique_ptr<MissingHardHatScenario> buildHardHat(const Config::MotionScenario& config,
                                                     const ScenarioDevice& device) {
  std::unique_ptr<MissingHardHatScenario> out;
  buildMissingHardHatScenario(out, config, kPerspectives, device);
  return out;
}

// The filters that stop an object after its two observations.
Names stoppingAfter(Scenario& scenario, testing::Observation first, testing::Observation then) {
  // The filter data is updated after each observation, not once at the end, so the filters have
  // taken in the first one before the second replaces it. That matters for objects that moved
  // first and stand still later. The stopping filters are asked for after both.
  auto object = makeObject(1, first);
  scenario.updateFilterData(*object);
  updateObject(*object, then);
  scenario.updateFilterData(*object);
  return scenario.getFiltersStoppingAlarm(*object);
}

// Type, time in the area and alarm time, in that order.
const Config::IndividualCondition kHumanCondition{"human", 30, 60};

// The whole list is compared, so a filter too many, one missing and a changed order all fail. The
// values given to the filters do not matter here, since only names are read; what they do is
// tested further down.
TEST(ScenarioBuilders, MotionFilterOrder) {
  struct Case {
    const char* what;
    std::function<void(Config::MotionScenario&)> configure;
    Names filters;
  };
  const Case cases[] = {
      {"without classes: the motion-mode filters",
       [](Config::MotionScenario& c) {
         c.shortLivedFilter = Config::ShortLivedFilter(2);
         c.sizePercentageFilter = Config::SizeFilter(10, 20);
         c.swayingFilter = Config::SwayingFilter(5);
       },
       {"lowConfidence", "shortLived", "sizeFilterPercent", "swaying", "confirmedMotion", "hasHadMotion"}},
      {"with classes: no motion-mode filters even when configured",
       [](Config::MotionScenario& c) {
         // Replaces the whole configuration, so it has to come before the filters are set: placed
         // after them it would wipe them, and the case would no longer show that classes keep them
         // out.
         c = motionConfig(std::set<std::string>{"human", "car"}, {kHumanCondition});
         c.shortLivedFilter = Config::ShortLivedFilter(2);
         c.sizePercentageFilter = Config::SizeFilter(10, 20);
         c.swayingFilter = Config::SwayingFilter(5);
       },
       {"lowConfidence", "objectClassification", "confirmedMotion", "hasHadMotion"}},
      {"size perspective without a perspective falls back to auto perspective",
       [](Config::MotionScenario& c) {
         // Sets the short-lived and percent-size filters too, which the classes on the next line
         // keep out of the expected list. No perspective is chosen, hence "autoPerspective" where
         // a usable one would give "sizeRealWorld".
         configureAllFilters(c);
         c.objectClassifications = Config::Classifications({"human"});
       },
       {"autoPerspective", "speedFilter", "speedFilter", "RequresAnyOfTagsFilter", "lowConfidence",
        "objectClassification", "confirmedMotion", "hasHadMotion"}},
      {"a perspective without bars counts as none",
       [](Config::MotionScenario& c) {
         c.sizePerspectiveFilter = Config::SizeFilter(50, 150);
         // Perspective 2 exists but has no bars, so the build succeeds with the fallback; an id
         // that is not in the map makes it throw instead.
         c.perspective = 2;
       },
       {"autoPerspective", "lowConfidence", "confirmedMotion", "hasHadMotion"}},
      {"size perspective with a perspective",
       [](Config::MotionScenario& c) {
         c.sizePerspectiveFilter = Config::SizeFilter(50, 150);
         c.perspective = 1;
       },
       {"sizeRealWorld", "lowConfidence", "confirmedMotion", "hasHadMotion"}},
  };
  const auto device = makeDevice();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Config::MotionScenario config = motionConfig();
    c.configure(config);
    const auto scenario = buildMotion(config, *device);
    // Stops the test here on a null scenario, as the lines below dereference it.
    ASSERT_TRUE(scenario);
    EXPECT_EQ(scenario->getFilterNames(), c.filters);
    // The mode must follow from the presence of classes alone, whatever filters are configured.
    EXPECT_EQ(scenario->isMotionMode(), !config.objectClassifications.has_value());
    EXPECT_EQ(scenario->getAspectRatio(), kWide);
  }
}

// Unlike a motion scenario, this one has no "hasHadMotion" at the end of its list, and it has a
// "hardHat" filter between low confidence and classification.
TEST(ScenarioBuilders, MissingHardHatFilterOrder) {
  const auto device = makeDevice();
  Config::MotionScenario config = hardHatConfig();
  configureAllFilters(config);
  config.swayingFilter = Config::SwayingFilter(5);
  // No fallback without a perspective, and no percent-size, speed or swaying filter.
  EXPECT_EQ(buildHardHat(config, *device)->getFilterNames(),
            (Names{"shortLived", "RequresAnyOfTagsFilter", "lowConfidence", "hardHat", "objectClassification",
                   "confirmedMotion"}));

  // Starts over from a plain configuration, so that the filters set above do not reach the second
  // list.
  config = hardHatConfig();
  config.sizePerspectiveFilter = Config::SizeFilter(50, 150);
  config.perspective = 1;
  const auto scenario = buildHardHat(config, *device);
  EXPECT_EQ(scenario->getFilterNames(),
            (Names{"sizeRealWorld", "lowConfidence", "hardHat", "objectClassification", "confirmedMotion"}));
  EXPECT_EQ(scenario->getAspectRatio(), kWide);
}

// Builds the same fence first without classes and then with them. Classification comes before low
// confidence here, while the motion and hard hat scenarios have these two the other way round.
TEST(ScenarioBuilders, FenceFilterOrderAndDirection) {
  const auto device = makeDevice();
  Config::FenceScenario config = fenceConfig();
  configureAllFilters(config);
  // With a usable perspective the size filter becomes "sizeRealWorld", which stays in the list
  // with and without classes.
  config.perspective = 1;
  auto scenario = buildFenceScenario(config, kPerspectives, *device, analytics());
  EXPECT_TRUE(scenario->isMotionMode());
  EXPECT_EQ(scenario->getFilterNames(),
            (Names{"shortLived", "sizeFilterPercent", "sizeRealWorld", "speedFilter", "speedFilter",
                   "RequresAnyOfTagsFilter", "lowConfidence", "confirmedMotion"}));

  // With classes, the short-lived and percent-size filters are left out.
  config.objectClassifications = Config::Classifications({"human"});
  scenario = buildFenceScenario(config, kPerspectives, *device, analytics());
  EXPECT_FALSE(scenario->isMotionMode());
  EXPECT_EQ(scenario->getFilterNames(),
            (Names{"sizeRealWorld", "speedFilter", "speedFilter", "RequresAnyOfTagsFilter",
                   "objectClassification", "lowConfidence", "confirmedMotion"}));

  // Only the exact spelling "leftToRight" gives that direction. Other words are not refused but
  // fall to RightToLeft, even one that differs just in its first capital.
  const std::pair<const char*, FenceAlarmDirection> directions[] = {
      {"leftToRight", FenceAlarmDirection::LeftToRight},
      {"rightToLeft", FenceAlarmDirection::RightToLeft},
      {"LeftToRight", FenceAlarmDirection::RightToLeft},
      {"", FenceAlarmDirection::RightToLeft},
  };
  for (const auto& [word, direction] : directions) {
    SCOPED_TRACE(word);
    const auto fence = buildFenceScenario(fenceConfig(word), kPerspectives, *device, analytics());
    // The cast is unchecked and relies on the fence builder making a FenceScenario.
    EXPECT_EQ(static_cast<const FenceScenario&>(*fence).getFence().getAlarmDirection(), direction);
  }
}

// What the filters are built with shows in what they stop: an object seen
// at time 0 (with motion) and again later (with or without motion).
TEST(ScenarioBuilders, FiltersStopWhatTheConfigurationSays) {
  // One object in the same place at two times. The build function makes the scenario, `at` is the
  // time of the second observation, and `stopping` lists the expected filters in the order they
  // run.
  struct Case {
    const char* what;
    std::function<std::unique_ptr<Scenario>(ScenarioDevice&)> build;
    std::map<std::string, float> classes;
    ovk::Geometry::Polygon polygon;
    long long at;
    bool motionThen;
    Names stopping;
  };
  const auto motionMode = [](ScenarioDevice& device) -> std::unique_ptr<Scenario> {
    Config::MotionScenario config = motionConfig();
    config.shortLivedFilter = Config::ShortLivedFilter(2);
    config.sizePercentageFilter = Config::SizeFilter(10, 20);  // 0.2 x 0.4 in scene units
    return buildMotion(config, device);
  };
  // "human" has a time-in-area condition, "car" (a vehicle) has none.
  const auto humanCondition = [](ScenarioDevice& device) -> std::unique_ptr<Scenario> {
    return buildMotion(motionConfig(std::set<std::string>{"human", "car"}, {kHumanCondition}), device);
  };
  // The condition is on "vehicle", which covers "car" but not "human": the reverse of the scenario
  // above with the same two classes.
  const auto vehicleCondition = [](ScenarioDevice& device) -> std::unique_ptr<Scenario> {
    return buildMotion(motionConfig(std::set<std::string>{"human", "car"}, {{"vehicle", 30, 60}}), device);
  };
  const auto fenceAll = [](ScenarioDevice& device) -> std::unique_ptr<Scenario> {
    return buildFenceScenario(fenceConfig(), kPerspectives, device, analytics());
  };
  const auto fenceHuman = [](ScenarioDevice& device) -> std::unique_ptr<Scenario> {
    Config::FenceScenario config = fenceConfig();
    config.objectClassifications = Config::Classifications({"human"});
    return buildFenceScenario(config, kPerspectives, device, analytics());
  };
  // The condition for a missing hard hat covers "human_head". "human" is watched as well but has
  // no condition, so it must be moving now.
  const auto hardHat = [](ScenarioDevice& device) -> std::unique_ptr<Scenario> {
    return buildHardHat(hardHatConfig({"human_head", "human"}, {{"missing_hardhat", 10, 1}}), device);
  };
  const std::map<std::string, float> human{{"human", 0.9f}};
  const std::map<std::string, float> car{{"car", 0.9f}};
  const std::map<std::string, float> bike{{"bike", 0.9f}};
  const std::map<std::string, float> head{{"human_head", 0.9f}};
  // Just below both limits of 0.2 and 0.4, so that enlarging one side by 0.02 passes that limit
  // while the other side stays below it.
  const auto small = boxAt(0.0f, 0.0f, 0.19f, 0.39f);
  // One microsecond short of the short-lived filter's 2 s; at exactly 2 s the object is old
  // enough.
  const long long soon = 2 * kSecond - 1;
  // The size filter stops an object only while both sides are too small: 0.21 x 0.39 and 0.19 x
  // 0.41 both pass. An object standing still at 1 s passes if its class has a condition, because
  // it moved at time 0, and is otherwise stopped by "confirmedMotion". A bike at a fence for
  // humans is stopped by its class alone, although it stands still too.
  const Case cases[] = {
      {"young and small", motionMode, human, small, soon, true, {"shortLived", "sizeFilterPercent"}},
      {"old enough", motionMode, human, small, 2 * kSecond, true, {"sizeFilterPercent"}},
      {"wide enough", motionMode, human, boxAt(0, 0, 0.21f, 0.39f), 2 * kSecond, true, {}},
      {"tall enough", motionMode, human, boxAt(0, 0, 0.19f, 0.41f), 2 * kSecond, true, {}},
      {"condition class: past motion suffices", humanCondition, human, small, kSecond, false, {}},
      {"other class: needs motion now", humanCondition, car, small, kSecond, false, {"confirmedMotion"}},
      {"vehicle condition: car had motion", vehicleCondition, car, small, kSecond, false, {}},
      {"vehicle cond.: human needs it", vehicleCondition, human, small, kSecond, false, {"confirmedMotion"}},
      {"fence without classes watches all ten", fenceAll, bike, small, kSecond, false, {"confirmedMotion"}},
      {"fence with classes", fenceHuman, bike, small, kSecond, false, {"objectClassification"}},
      {"hard hat: head has a condition", hardHat, head, small, kSecond, false, {"hardHat"}},
      {"hard hat: human needs motion", hardHat, human, small, kSecond, false, {"hardHat", "confirmedMotion"}},
  };
  // One device serves all the cases, since the scenarios are built for it but not inserted into
  // it.
  const auto device = makeDevice();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto scenario = c.build(*device);
    EXPECT_EQ(stoppingAfter(*scenario, obs(c.polygon, c.classes, 0, true, true),
                            obs(c.polygon, c.classes, c.at, true, c.motionThen)),
              c.stopping);
  }
}

// A scenario's alarm verdict waits for the motion tracker exactly when its
// filters stop some class it watches that stands still now (no time-in-area
// condition keeps it); a fence's alarm is a crossing and never waits. Its
// first decision may wait 3 s beyond its short-lived filter.
TEST(ScenarioBuilders, AlarmDecisionWaitsForTheTrackerWhereAStandingClassNeedsIt) {
  struct Case {
    const char* what;
    Config::MotionScenario config;
    bool hardHat;
    std::vector<std::string> classes;  // those it watches
  };
  // The object below is 1 s old at its second observation, so this 2 s filter stops it as well.
  // That is why the test looks for "confirmedMotion" by name and does not ask whether anything
  // stopped the object.
  Config::MotionScenario shortLived = motionConfig();
  shortLived.shortLivedFilter = Config::ShortLivedFilter(2);
  const Case cases[] = {
      {"without classes", shortLived, false, {"unknown", "human"}},
      {"a class with a condition beside one without",
       motionConfig(std::set<std::string>{"human", "car"}, {kHumanCondition}), false, {"human", "car"}},
      {"only classes with a condition", motionConfig(std::set<std::string>{"human"}, {kHumanCondition}), false,
       {"human"}},
      {"a class without a condition", motionConfig(std::set<std::string>{"human"}), false, {"human"}},
      {"hard hat with a condition", hardHatConfig({"human_head"}, {{"missing_hardhat", 10, 1}}), true, {"human_head"}},
      {"hard hat without", hardHatConfig(), true, {"human_head"}},
  };
  const auto device = makeDevice();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Scenario> scenario;
    if (c.hardHat) {
      scenario = buildHardHat(c.config, *device);
    } else {
      scenario = buildMotion(c.config, *device);
    }
    // The expected answer comes from the filters the builder really made, not from a table, so the
    // terms and the filters cannot drift apart unnoticed.
    bool standingStopped = false;
    for (const std::string& name : c.classes) {
      const std::map<std::string, float> classes{{name, 0.9f}};
      // Seen moving, then standing still.
      const Names stopping = stoppingAfter(*scenario, obs(box(0, 0, 0.5f, 0.5f), classes, 0),
                                           obs(box(0, 0, 0.5f, 0.5f), classes, kSecond, true, false));
      // One class that is stopped is enough. With "human" and "car" and a condition for humans,
      // the human passes and the car is stopped, so the scenario needs the tracker.
      standingStopped |= std::count(stopping.begin(), stopping.end(), "confirmedMotion") > 0;
    }
    const AlarmDecision::Terms terms = alarmDecisionTermsOf(c.config);
    EXPECT_EQ(terms.tracked, standingStopped);
    // With the 2 s short-lived filter the wait is 3 + 2 = 5 s; the other cases have no such filter
    // and get 3 s.
    EXPECT_EQ(terms.decisionWait, std::chrono::seconds(c.config.shortLivedFilter ? 5 : 3));
  }
  // A fence without classes still has a "confirmedMotion" filter, yet its terms must not ask for
  // the tracker. Its wait follows the same sum: 3 + 4 = 7 s.
  Config::FenceScenario fence = fenceConfig();
  fence.shortLivedFilter = Config::ShortLivedFilter(4);
  EXPECT_FALSE(alarmDecisionTermsOf(fence).tracked);
  EXPECT_EQ(alarmDecisionTermsOf(fence).decisionWait, std::chrono::seconds(7));
}

// Only the first of several presets is used: {4, 7} gives 4. An empty list, no list, or a device
// that is not PTZ gives kNoPtzPreset, and the three builders must agree on that.
TEST(ScenarioBuilders, PtzPresetOnlyOnPtzDevices) {
  struct Case {
    bool ptz;
    std::optional<std::vector<int>> presets;
    int expected;
  };
  const Case cases[] = {
      {true, std::vector<int>{4, 7}, 4},
      {true, std::vector<int>{}, Scenario::kNoPtzPreset},
      {true, std::nullopt, Scenario::kNoPtzPreset},
      {false, std::vector<int>{4}, Scenario::kNoPtzPreset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "ptz " << c.ptz << " presets " << c.presets.has_value());
    const auto device = makeDevice(c.ptz);
    Config::MotionScenario motion = motionConfig();
    motion.presets = c.presets;
    Config::MotionScenario hardHat = hardHatConfig();
    hardHat.presets = c.presets;
    Config::FenceScenario fence = fenceConfig();
    fence.presets = c.presets;
    EXPECT_EQ(buildMotion(motion, *device)->getPtzPreset(), c.expected);
    EXPECT_EQ(buildHardHat(hardHat, *device)->getPtzPreset(), c.expected);
    EXPECT_EQ(buildFenceScenario(fence, kPerspectives, *device, analytics())->getPtzPreset(), c.expected);
  }
}

TEST(ScenarioBuilders, ProtectionAreaProperties) {
  // Has to exist before the properties are made, because the errors it should catch are logged
  // during that call.
  ovk::log::CaptureForTest log;
  const auto properties =
      makeProtectionAreaProperties(Config::IncludeArea(kSquare, {{"human", 3000, 60},
                                                                 {"vehicle", 10, 0},
                                                                 {"missing_hardhat", 5, 2},
                                                                 {"animal", 7, 1},
                                                                 {"human", 99, 99},
                                                                 {"bike", 8, 3}}));
  // Seconds become microseconds, while the alarm time stays as configured. 3000 s is
  // 3,000,000,000, more than a 32-bit int can hold. The first condition of a type wins, so the
  // second "human" with 99 is dropped. The unknown "animal" is logged but still kept under key 4
  // with its 7 s; "bike" is logged too and its 8 s do not appear.
  const std::map<int, std::pair<long long, int>> expected{
      {0, {3'000'000'000LL, 60}}, {1, {5 * kSecond, 2}}, {2, {10 * kSecond, 0}}, {4, {7 * kSecond, 1}}};
  std::map<int, std::pair<long long, int>> actual;
  for (const auto& [type, condition] : properties.individualConditions) {
    actual[type] = {condition.time, condition.alarmTime};
  }
  // Comparing whole maps also catches a type that should not be there.
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(log.lines(), (std::vector<ovk::log::Line>{{LOG_ERR, "Invalid condition type 'animal'\n"},
                                                      {LOG_ERR, "Invalid condition type 'bike'\n"}}));
}

// No perspective chosen and one without bars both give an empty result and no error, which is what
// lets the motion builder fall back.
TEST(ScenarioBuilders, ScenarioPerspective) {
  Config::MotionScenario config = motionConfig();
  EXPECT_FALSE(getScenarioPerspective(config, kPerspectives));
  config.perspective = 2;
  EXPECT_FALSE(getScenarioPerspective(config, kPerspectives));
  config.perspective = 1;
  const auto perspective = getScenarioPerspective(config, kPerspectives);
  ASSERT_TRUE(perspective);
  // Each bar stands on its first vertex's y and reaches its second's.
  const Perspective expected({PerspectiveBar(-0.6f, -0.2f, 180), PerspectiveBar(0.2f, 0.4f, 180)});
  EXPECT_EQ(perspective->getSlope(), expected.getSlope());
  EXPECT_EQ(perspective->getOffset(), expected.getOffset());
  // Guards the two comparisons above: if both slopes were zero they would agree without showing
  // that the bars were used.
  EXPECT_NE(perspective->getSlope(), 0.0f);
}

// The defaults make a complete source. The ceiling mount is left unset because only a fisheye
// source needs it, and a test can unset another value by passing nullopt for it.
VideoSourceParams videoSource(std::optional<float> aspectRatio = kWide, std::optional<bool> fisheye = false,
                              std::optional<bool> ceiling = std::nullopt, std::optional<bool> ptz = false) {
  VideoSourceParams source;
  source.sensorAspectRatio.value = aspectRatio;
  source.isFisheye.value = fisheye;
  source.isCeilingMounted.value = ceiling;
  source.isPtz.value = ptz;
  return source;
}

// Tells a PTZ device that it is at a preset. Until then it turns down the scenes of that preset,
// which makes the answer of shouldAnalyzeScene() a mark of the device's own state.
void gotoPreset(ScenarioDevice& device, int preset, long long time) {
  device.handlePtzPresetEventMessage(
      std::make_shared<PtzPresetEventMessage>(PtzPresetEvent{time, preset, true}));
}

TEST(ScenarioBuilders, EnsureScenarioDeviceKeepsOrReplaces) {
  Devices devices;
  ScenarioDevice& created =
      ensureScenarioDevice(1, devices, {{1, videoSource(kNarrow, false, std::nullopt, true)}});
  ASSERT_EQ(devices.at(1).get(), &created);
  EXPECT_EQ(created.getDeviceNbr(), 1);
  EXPECT_EQ(created.getAspectRatio(), kNarrow);
  EXPECT_TRUE(created.isPtzDevice());
  // A new PTZ device has had no preset event yet. This is the answer a replaced device must give
  // again at the end of the test.
  EXPECT_FALSE(created.shouldAnalyzeScene(5, 2 * kSecond));

  // The device carries a scenario and sits on preset 5: both show whether
  // the same object is still there.
  created.insertScenario(buildMotion(motionConfig(), created));
  gotoPreset(created, 5, kSecond);
  ASSERT_TRUE(created.shouldAnalyzeScene(5, 2 * kSecond));

  // The same parameters again: the device stays, with its scenario and its preset. Losing either
  // would mean that an unchanged source resets the device.
  ScenarioDevice& kept =
      ensureScenarioDevice(1, devices, {{1, videoSource(kNarrow, false, std::nullopt, true)}});
  EXPECT_EQ(&kept, devices.at(1).get());
  EXPECT_TRUE(kept.hasScenarios());
  EXPECT_TRUE(kept.shouldAnalyzeScene(5, 2 * kSecond));

  // Another aspect ratio replaces the device in the map and destroys the old one, so the
  // references `created` and `kept` must not be used from here on. The new device starts without
  // scenarios and without a preset.
  ScenarioDevice& replaced =
      ensureScenarioDevice(1, devices, {{1, videoSource(kWide, false, std::nullopt, true)}});
  EXPECT_EQ(&replaced, devices.at(1).get());
  EXPECT_EQ(replaced.getAspectRatio(), kWide);
  EXPECT_FALSE(replaced.hasScenarios());
  EXPECT_FALSE(replaced.shouldAnalyzeScene(5, 2 * kSecond));
  EXPECT_EQ(devices.size(), 1u);
}

TEST(ScenarioBuilders, CeilingMountIsReadOnlyForFisheyeSources) {
  struct Case {
    std::optional<bool> fisheye;
    std::optional<bool> ceiling;
    bool builds;
  };
  // For a fisheye source both mounts are fine as long as one is stated. The ordinary source builds
  // with the mount unset.
  const Case cases[] = {
      {false, std::nullopt, true},
      {true, true, true},
      {true, false, true},
      {true, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "fisheye " << c.fisheye.value_or(false) << " ceiling "
                                      << (c.ceiling ? (*c.ceiling ? "true" : "false") : "unset"));
    Devices devices;
    const std::map<int, VideoSourceParams> sources{{1, videoSource(kWide, c.fisheye, c.ceiling)}};
    if (c.builds) {
      EXPECT_NO_THROW(ensureScenarioDevice(1, devices, sources));
      EXPECT_EQ(devices.count(1), 1u);
    } else {
      EXPECT_THROW(ensureScenarioDevice(1, devices, sources), ScenarioBuildError);
      // A refused source must not leave an entry behind, such as a null device under number 1.
      EXPECT_TRUE(devices.empty());
    }
  }
}

// Starts each case with a device that has a scenario and a preset, asks for a device from an
// unusable source, and checks that the error names the cause and that the old device still has
// both.
TEST(ScenarioBuilders, UnusableVideoSourceLeavesTheDevicesAlone) {
  struct Case {
    const char* what;
    int deviceNbr;
    VideoSourceParams source;
    const char* mentions;
  };
  // Each source, were it complete, would replace device 1 (another aspect ratio).
  const Case cases[] = {
      {"no video source (a radar)", 2, videoSource(), "device 2"},
      {"aspect ratio unset", 1, videoSource(std::nullopt), "sensorAspectRatio"},
      {"fisheye unset", 1, videoSource(kWide, std::nullopt), "isFisheye"},
      {"ceiling mount unset on a fisheye", 1, videoSource(kWide, true, std::nullopt), "isCeilingMounted"},
      {"ptz unset", 1, videoSource(kWide, false, std::nullopt, std::nullopt), "isPtz"},
      {"ptz unset, same aspect ratio", 1, videoSource(kNarrow, false, std::nullopt, std::nullopt), "isPtz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Devices devices;
    devices[1] = makeDevice(true, kNarrow);
    // Kept as a raw pointer to compare with the map's entry afterwards; the map owns the device.
    ScenarioDevice* const before = devices[1].get();
    before->insertScenario(buildMotion(motionConfig(), *before));
    gotoPreset(*before, 5, kSecond);

    std::map<int, VideoSourceParams> sources;
    sources.emplace(1, c.source);
    // Device 2 has no source, while 1 and 3 have complete ones, so the error must come from
    // looking up the number asked for and not from an empty map.
    if (c.deviceNbr == 2) sources.emplace(3, videoSource());
    // Caught by hand and not with EXPECT_THROW, because the message is checked too: it has to name
    // the setting or device at fault.
    try {
      ensureScenarioDevice(c.deviceNbr, devices, sources);
      ADD_FAILURE() << "no ScenarioBuildError";
    } catch (const ScenarioBuildError& error) {
      EXPECT_NE(std::string(error.what()).find(c.mentions), std::string::npos) << error.what();
    }
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices.at(1).get(), before);
    EXPECT_EQ(before->getAspectRatio(), kNarrow);
    EXPECT_TRUE(before->hasScenarios());
    EXPECT_TRUE(before->shouldAnalyzeScene(5, 2 * kSecond));
  }
}

TEST(ScenarioBuilders, UnbuildableScenariosThrowAndBuildNothing) {
  struct Case {
    const char* what;
    std::function<bool(ScenarioDevice&)> build;  // true when something was built
    const char* mentions;
  };
  // Generic and by value, so it serves fence and motion configurations and returns a changed copy.
  // Id 9 is not in kPerspectives.
  const auto withPerspective = [](auto config) {
    config.perspective = 9;
    return config;
  };
  // The motion case has a condition, "animal", that would be logged as invalid if the conditions
  // were read. Its error must be about the class "bike" instead, and the hard hat scenario refuses
  // that class even without conditions.
  const Case cases[] = {
      {"fence, unknown perspective",
       [&](ScenarioDevice& d) {
         return buildFenceScenario(withPerspective(fenceConfig()), kPerspectives, d, analytics()) != nullptr;
       },
       "perspective id 9"},
      {"motion, unknown perspective",
       [&](ScenarioDevice& d) { return buildMotion(withPerspective(motionConfig()), d) != nullptr; },
       "perspective id 9"},
      {"motion, class without a condition type",
       [](ScenarioDevice& d) {
         return buildMotion(motionConfig(std::set<std::string>{"human", "bike"}, {{"animal", 5, 1}}), d) !=
                nullptr;
       },
       "'bike'"},
      {"missing hard hat, unknown perspective",
       [&](ScenarioDevice& d) { return buildHardHat(withPerspective(hardHatConfig()), d) != nullptr; },
       "perspective id 9"},
      {"missing hard hat, class without a condition type",
       [](ScenarioDevice& d) {
         return buildHardHat(hardHatConfig({"human_head", "bike"}), d) != nullptr;
       },
       "'bike'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty log after the failure shows that the classes are checked before the conditions are
    // turned into properties, which would log "animal".
    ovk::log::CaptureForTest log;
    const auto device = makeDevice();
    try {
      c.build(*device);
      ADD_FAILURE() << "no ScenarioBuildError";
    } catch (const ScenarioBuildError& error) {
      EXPECT_NE(std::string(error.what()).find(c.mentions), std::string::npos) << error.what();
    }
    // Nothing half-built reports on its conditions.
    EXPECT_TRUE(log.lines().empty());
  }

  // The output stays empty when the build fails.
  const auto device = makeDevice();
  // Made directly and not by a builder, so that the output pointer already holds a scenario when
  // the failing build starts.
  auto motion =
      std::make_unique<MotionScenario>(motionConfig(), 3, true, box(0, 0, 1, 1), ProtectionArea::Properties{},
                                       std::vector<ovk::Geometry::Polygon>{}, analytics());
  MotionScenario* const previous = motion.get();
  EXPECT_THROW(
      buildMotionScenario(motion, withPerspective(motionConfig()), kPerspectives, *device, analytics()),
      ScenarioBuildError);
  // A failed build leaves the output as it was: the scenario held before is neither reset nor
  // replaced, so the caller can go on using it.
  EXPECT_EQ(motion.get(), previous);
}

}  // namespace
}  // namespace scw
