/*
 * Plays hand-written scenes into a fence scenario and checks the entries it returns, its
 * configuration-derived properties and what it draws. A scene is a time, a source and raw pointers
 * to tracked objects that the test owns, and each analysis returns object entries, followed by an
 * entry for the fence itself while an alarm is held. Crossings need history, so an object must be
 * analysed at least once before the scene that takes it over the fence. Scene times and the manual
 * steady clock are separate: the player moves both together, while the tests that call the
 * scenario directly leave the clock still.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <stdexcept>

#include "ovk/sys/Clock.h"
#include "scenarios/FenceScenario.h"
#include "scenarios/scenarios_testing.h"

namespace scw {
namespace {

using testing::boxAt;
using Classes = std::map<std::string, float>;
using Point = ovk::Geometry::PointType<float>;

// Scene times are in microseconds. Script times are in milliseconds from this base, so 100 ms
// becomes 100'100'000.
constexpr long long kBaseUs = 100'000'000;
constexpr int kScenarioId = 3;
const Classes kHuman{{"human", 0.9f}};
const Classes kUnknown{{"unknown", 0.6f}};
const std::vector<float> kUpwards{0.0f, -0.7f, 0.0f, 0.7f};  // its right is x > 0

ovk::Geometry::Polyline line(const std::vector<float>& xy) {
  return ovk::Geometry::Polyline(xy.data(), static_cast<int>(xy.size() / 2));
}

ParamSnapshot<AnalyticsCapabilities> capabilities(std::set<std::string> profiles = {"video"}) {
  AnalyticsCapabilities analytics;
  analytics.hasReId.value = false;
  analytics.availableProfiles.value = std::move(profiles);
  return ParamSnapshot<AnalyticsCapabilities>(analytics);
}

// The direction in here stays leftToRight even in tests that pass RightToLeft to the scenario. The
// constructor's own line and direction arguments are the ones the expected alarms follow.
Config::FenceScenario config(int id, std::vector<int> devices = {1}) {
  return Config::FenceScenario(id, "Gate", "fence", devices,
                               Config::Fence({0.0, -0.7, 0.0, 0.7}, "leftToRight"));
}

std::unique_ptr<FenceScenario> makeScenario(
    bool motionMode = false, FenceAlarmDirection direction = FenceAlarmDirection::LeftToRight) {
  return std::make_unique<FenceScenario>(config(kScenarioId), 3, motionMode, line(kUpwards), direction,
                                         capabilities());
}

// One object in one scene.
struct Seen {
  int id;
  float x;
  // Left out of a scene, this gives a human. Written as {} it is an empty map, which makes the
  // object unclassified instead.
  Classes classes = kHuman;
  bool confident = true;
};

// Plays scenes into one scenario, the manual steady clock kept at the scene time.
class ScenePlayer {
 public:
  explicit ScenePlayer(FenceScenario& scenario) : scenario_(scenario) {}

  // Moves the clock by the difference from the previous scene, so going from 200 ms to 3000 ms
  // advances it by 2'800'000 us, and a first scene at 0 ms advances it by nothing. Times in a
  // script must therefore ascend. Objects not listed are absent from the scene but keep their
  // tracked state for a later one.
  std::vector<AnalyzedSceneObject> play(long long ms, const std::vector<Seen>& seen) {
    const long long now = kBaseUs + ms * 1000;
    clock_.advance(std::chrono::microseconds(now - clockUs_));
    clockUs_ = now;
    ParsedScene scene(now, 1);
    for (const auto& s : seen) {
      const auto observed = testing::obs(boxAt(s.x, 0.0f), s.classes, now, s.confident);
      // For a new id the map inserts a null pointer, which is how a first sighting is told from an
      // update.
      auto& object = objects_[s.id];
      if (!object) {
        object = testing::makeObject(s.id, observed);
      } else {
        testing::updateObject(*object, observed);
      }
      // The scene borrows the pointer. The map must go on owning the object, since the next scene
      // updates the same one and a crossing is judged against its earlier position.
      scene.objects.push_back(object.get());
    }
    return scenario_.analyzeImpl(scene);
  }

 private:
  ovk::clock::ManualClockForTest clock_;
  long long clockUs_ = kBaseUs;
  FenceScenario& scenario_;
  std::map<int, std::unique_ptr<TrackingObject>> objects_;
};

// The state of each object's entry, by id, and whether the fence's own entry is there.
struct Outcome {
  std::map<int, AlarmDetectionState> objects;
  bool fenceEntry = false;
};

// Sorts entries by class, not by id, because the fence's entry carries the scenario's id, which an
// object may share: both are 3 if a script uses object 3.
Outcome outcomeOf(const std::vector<AnalyzedSceneObject>& results) {
  Outcome outcome;
  for (const auto& result : results) {
    if (result.classScores.count("fence") != 0) {
      EXPECT_FALSE(outcome.fenceEntry) << "one fence entry at most";
      EXPECT_EQ(&result, &results.back()) << "the fence entry comes last";
      outcome.fenceEntry = true;
      continue;
    }
    // The emplace fails on an id already present, so two entries for one object fail the test
    // instead of overwriting each other.
    EXPECT_TRUE(outcome.objects.emplace(result.id, result.alarmDetectionState).second);
  }
  return outcome;
}

// The first flag is set on an object that alarms, the second on one that a filter stopped.
constexpr AlarmDetectionState kQuiet{false, false};
constexpr AlarmDetectionState kAlarm{true, false};
constexpr AlarmDetectionState kStopped{false, true};

struct Step {
  long long ms;
  std::vector<Seen> seen;
  // Compared as a whole map, so an object that is seen but not listed here must produce no entry
  // at all.
  std::map<int, AlarmDetectionState> expect;
  bool fenceEntry;
};

struct Script {
  const char* what;
  bool motionMode;
  FenceAlarmDirection direction;
  bool lowConfidenceFilter;
  std::vector<Step> steps;
};

TEST(FenceScenario, ScriptedScenesGiveTheDocumentedStates) {
  // The fence stands at x = 0, so going from -0.3 to 0.3 crosses it left to right. In the first
  // script the alarm comes at 100 ms: at 3099 ms it is 2.999 s old and the fence entry is still
  // there, at 3100 ms it is exactly 3 s old and the entry is gone. Object 2 keeps quiet
  // throughout, having first been seen past the fence.
  const Script scripts[] = {
      {"crossing the right way alarms; the fence entry stays 3 whole seconds on the steady clock",
       false,
       FenceAlarmDirection::LeftToRight,
       false,
       {{0, {{1, -0.3f}}, {{1, kQuiet}}, false},
        {100, {{1, 0.3f}}, {{1, kAlarm}}, true},
        {200, {}, {}, true},
        {3000, {{2, 0.5f}}, {{2, kQuiet}}, true},
        {3099, {}, {}, true},
        {3100, {}, {}, false}}},
      {"crossing the other way does not alarm",
       false,
       FenceAlarmDirection::RightToLeft,
       false,
       {{0, {{1, -0.3f}}, {{1, kQuiet}}, false}, {100, {{1, 0.3f}}, {{1, kQuiet}}, false}}},
      {"a stopped object never makes the scenario alarm",
       false,
       FenceAlarmDirection::LeftToRight,
       true,
       {{0, {{1, -0.3f, kHuman, false}}, {{1, kStopped}}, false},
        {100, {{1, 0.3f, kHuman, false}}, {{1, kStopped}}, false},
        // Once the filter lets go, the object past the fence alarms.
        {200, {{1, 0.3f}}, {{1, kAlarm}}, true}}},
      {"with motion mode only unclassified or unknown objects are analysed",
       true,
       FenceAlarmDirection::LeftToRight,
       false,
       {{0,
         {{1, -0.3f}, {2, -0.3f, {}}, {3, -0.3f, {{"human", 0.5f}, {"unknown", 0.5f}}}},
         {{2, kQuiet}, {3, kQuiet}},
         false},
        {100,
         {{1, 0.3f}, {2, 0.3f, {}}, {3, 0.3f, {{"human", 0.5f}, {"unknown", 0.5f}}}},
         {{2, kAlarm}, {3, kAlarm}},
         true}}},
      {"without motion mode every object is analysed",
       false,
       FenceAlarmDirection::LeftToRight,
       false,
       {{0, {{1, -0.3f}, {2, -0.3f, {}}}, {{1, kQuiet}, {2, kQuiet}}, false},
        {100, {{1, 0.3f}, {2, 0.3f, {}}}, {{1, kAlarm}, {2, kAlarm}}, true}}},
      // Had the skipped scene moved its anchors, the last step would not cross.
      {"a skipped object's next step starts where it was last analysed",
       true,
       FenceAlarmDirection::LeftToRight,
       false,
       {{0, {{1, -0.3f, kUnknown}}, {{1, kQuiet}}, false},
        {100, {{1, 0.1f, kHuman}}, {}, false},
        {200, {{1, 0.3f, kUnknown}}, {{1, kAlarm}}, true}}},
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script.what);
    // Each script gets its own scenario, so a held alarm or a remembered crossing can't leak into
    // the next one.
    auto scenario = std::make_unique<FenceScenario>(config(kScenarioId), 3, script.motionMode, line(kUpwards),
                                                    script.direction, capabilities());
    if (script.lowConfidenceFilter) scenario->insertFilter(std::make_unique<LowConfidenceFilter>());
    ScenePlayer player(*scenario);
    for (const auto& step : script.steps) {
      SCOPED_TRACE("at " + std::to_string(step.ms) + " ms");
      const Outcome outcome = outcomeOf(player.play(step.ms, step.seen));
      EXPECT_EQ(outcome.objects, step.expect);
      EXPECT_EQ(outcome.fenceEntry, step.fenceEntry);
    }
  }
}

TEST(FenceScenario, EntriesCarryTheObjectAndTheFence) {
  auto scenario = std::make_unique<FenceScenario>(config(kScenarioId), 3, false,
                                                  line({-0.2f, -0.7f, 0.0f, 0.0f, 0.2f, 0.7f}),
                                                  FenceAlarmDirection::LeftToRight, capabilities());
  // Not advanced in this test, so no steady time passes between the two scenes although their own
  // times are 100 ms apart.
  ovk::clock::ManualClockForTest clock;
  auto object = testing::makeObject(
      42, testing::obs(testing::box(-0.4f, -0.1f, -0.2f, 0.2f), {{"car", 0.8f}}, kBaseUs));
  ParsedScene first(kBaseUs, 1);
  first.objects.push_back(object.get());
  // The result is dropped: this scene is here to give the object a position left of the fence,
  // without which the next one would hold no crossing.
  scenario->analyzeImpl(first);

  testing::Observation moved =
      testing::obs(testing::box(0.2f, -0.1f, 0.4f, 0.2f), {{"car", 0.8f}}, kBaseUs + 100'000);
  moved.speed = 2.5;
  moved.tags = std::set<std::string>{"parked"};
  moved.attributes = {{"color", std::string("red"), 70}};
  testing::updateObject(*object, moved);
  ParsedScene second(kBaseUs + 100'000, 1);
  second.objects.push_back(object.get());
  const auto results = scenario->analyzeImpl(second);

  ASSERT_EQ(results.size(), 2u);
  const AnalyzedSceneObject& entry = results[0];
  EXPECT_EQ(entry.id, 42);
  // The polygon takes both x limits and then both y limits, whereas the box above takes one corner
  // and then the opposite one.
  EXPECT_EQ(entry.polygon, ovk::Geometry::Polygon(0.2f, 0.4f, -0.1f, 0.2f));
  EXPECT_EQ(entry.classScores, (Classes{{"car", 0.8f}}));
  EXPECT_EQ(entry.alarmDetectionState, (AlarmDetectionState{true, false}));
  EXPECT_TRUE(entry.confident);
  EXPECT_EQ(entry.speed, std::optional<double>(2.5));
  EXPECT_EQ(entry.tags, (std::optional<std::set<std::string>>{{"parked"}}));
  ASSERT_EQ(entry.attributes.size(), 1u);
  EXPECT_EQ(entry.attributes[0].className, std::optional<std::string>("red"));
  EXPECT_EQ(entry.trail.size(), object->getTrail().size());
  EXPECT_FALSE(entry.loiteringProgress);

  const AnalyzedSceneObject& fence = results[1];
  EXPECT_EQ(fence.id, kScenarioId);
  const std::vector<Point> vertices{{-0.2f, -0.7f}, {0.0f, 0.0f}, {0.2f, 0.7f}};
  // Fatal on a mismatch, because the loop below indexes three vertices.
  ASSERT_EQ(fence.polygon->getSize(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FLOAT_EQ(fence.polygon[i].x, vertices[static_cast<std::size_t>(i)].x);
    EXPECT_FLOAT_EQ(fence.polygon[i].y, vertices[static_cast<std::size_t>(i)].y);
  }
  EXPECT_EQ(fence.classScores, (Classes{{"fence", 0.0f}}));
  EXPECT_EQ(fence.alarmDetectionState, (AlarmDetectionState{true, false}));
  EXPECT_TRUE(fence.confident);
  EXPECT_TRUE(fence.trail.empty());
  EXPECT_FALSE(fence.speed);
  // The same entry, for the overlay to draw while a held alarm outlasts the state.
  const std::optional<AnalyzedSceneObject> fenceEntry = scenario->areaEntry();
  ASSERT_TRUE(fenceEntry);
  EXPECT_EQ(fenceEntry->id, fence.id);
  EXPECT_EQ(fenceEntry->polygon, fence.polygon);
  EXPECT_EQ(fenceEntry->classScores, fence.classScores);
  EXPECT_EQ(fenceEntry->alarmDetectionState, fence.alarmDetectionState);
}

TEST(FenceScenario, FusionProfileTypeAndPreset) {
  struct Case {
    std::set<std::string> profiles;
    std::vector<int> devices;
    const char* profile;
  };
  // The radarVideo profile needs both its presence among the available profiles and exactly two
  // devices: one or three devices fall back to video, and so do two devices without the profile.
  const Case cases[] = {
      {{"video", "radarVideo"}, {1, 2}, "radarVideo"},
      {{"video", "radarVideo"}, {1}, "video"},
      {{"video", "radarVideo"}, {1, 2, 3}, "video"},
      {{"video"}, {1, 2}, "video"},
  };
  for (const auto& c : cases) {
    FenceScenario scenario(config(5, c.devices), 3, false, line(kUpwards), FenceAlarmDirection::RightToLeft,
                           capabilities(c.profiles));
    EXPECT_EQ(scenario.getFusionProfile(), c.profile);
    EXPECT_EQ(scenario.getType(), ConfigScenarioUtility::Type::Fence);
    EXPECT_EQ(scenario.getPtzPreset(), -2);
    EXPECT_EQ(scenario.getId(), 5);
    EXPECT_EQ(scenario.getFence().getDataKey(), "fence5");
  }
}

// Records scene boundaries and names of what a scenario draws.
class RecordingVisualLog : public VisualLog {
 public:
  // Accepts the bare tag, while the scenes themselves begin under a longer one such as
  // scenario.fence.03.
  bool isTagConsumed(const std::string& tag) override { return tag == "scenario"; }
  void beginScene(int sourceId, const std::string& sceneTag, long long time) override {
    entries.push_back("begin " + std::to_string(sourceId) + " " + sceneTag + " " + std::to_string(time));
  }
  void setActiveName(const std::string& name) override { entries.push_back("name " + name); }
  void addText(const std::string& text, const VisualLogAnchorPoint&) override {
    entries.push_back("text " + text);
  }
  void postScene() override { entries.push_back("post"); }

  std::vector<std::string> entries;
};

// The whole call list is compared, so any extra drawing fails too. An empty scene still yields a
// begin and a post. In the second scene only object 7, stopped for low confidence, is named and
// labelled; object 8 passes the filter and leaves no trace. Ids are zero-padded in the names: 3
// becomes 03 for the scenario and 7 becomes 00007 for the object.
TEST(FenceScenario, DrawsStoppedObjectsAndPostsEveryScene) {
  auto scenario = makeScenario();
  scenario->insertFilter(std::make_unique<LowConfidenceFilter>());
  auto log = std::make_shared<RecordingVisualLog>();
  scenario->setVisualLog(log);
  ovk::clock::ManualClockForTest clock;

  EXPECT_TRUE(scenario->analyzeImpl(ParsedScene(kBaseUs, 4)).empty());
  auto doubtful = testing::makeObject(7, testing::obs(boxAt(-0.3f, 0.0f), kHuman, kBaseUs, false));
  auto sure = testing::makeObject(8, testing::obs(boxAt(0.3f, 0.0f), kHuman, kBaseUs, true));
  // Five microseconds later, enough to tell the two begin records apart.
  ParsedScene scene(kBaseUs + 5, 4);
  scene.objects = {doubtful.get(), sure.get()};
  scenario->analyzeImpl(scene);
  EXPECT_EQ(log->entries, (std::vector<std::string>{
                              "begin 4 scenario.fence.03 " + std::to_string(kBaseUs),
                              "post",
                              "begin 4 scenario.fence.03 " + std::to_string(kBaseUs + 5),
                              "name blocked.00007.human",
                              "text lowConfidence",
                              "post",
                          }));
}

}  // namespace
}  // namespace scw
