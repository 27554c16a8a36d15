// The per-device scenario engine: tracking-object storage, parsed scenes,
// the scene messages it posts, the render list, the PTZ guard and the
// scenario commands.
#include <gtest/gtest.h>
#include <syslog.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "app/bus/Channel.h"
#include "app/bus/MessageReceiver.h"
#include "app/bus/testing/BusCollector.h"
#include "app/messages/CoreMessages.h"
#include "counting/scene/AnalyzedScene.h"
#include "counting/scene/CountingScene.h"
#include "overlay/render/RenderMessage.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "scenarios/CountingScenarios.h"
#include "scenarios/handler/ScenarioDevice.h"
#include "scenarios/allocations_testing.h"
#include "scenarios/scenarios_testing.h"

namespace scw {
namespace {

using namespace std::chrono_literals;
using ovk::Geometry::Polygon;
using ovk::Geometry::Polyline;
using testing::boxAt;
using Classes = std::map<std::string, float>;

// Goes into the scenes, the scenario configurations and the devices from makeDevice alike, and the
// posted messages are checked for it. Tests that need another number, 6 for buildParsedScenes and
// 4 in the clear test, pass it themselves.
constexpr int kDevice = 2;
// The tests count log lines by this text, with the newline as part of it, so a change in the
// wording of the device's warning has to be made here too.
const char kEmptyPolygonLine[] = "Fused object not used since polygon doesn't contain any points\n";

// ---------------------------------------------------------------------------
// Scenes

FusedObject fusedObject(int id, long long time, Polygon polygon = boxAt(0.0f, 0.0f), Classes classes = {{"human", 0.8f}}) {
  // The values are positional, so they have to follow the order in which FusedObject declares its
  // fields. A test that needs a velocity, speed, tags or the like assigns them by name on the
  // returned object.
  return FusedObject{id,    time, {0.0f, 0.0f}, std::move(polygon), std::nullopt, std::nullopt, std::nullopt,
                     false, std::move(classes), {}, false, std::nullopt};
}

// The ids in `deleted` are plain fused ids, like those of the objects. The device combines them
// with the scene's profile to find the stored object, so the same id under another profile means
// another object. The state of the motion tracker keeps its default here; tests about verdicts set
// it on the returned scene.
FusedScene scene(long long time, std::vector<FusedObject> objects = {}, std::string profile = "video",
                 std::vector<int> deleted = {}) {
  FusedScene s;
  s.deviceNbr = kDevice;
  s.timestamp = time;
  s.objects = std::move(objects);
  s.deletedObjectIds = std::move(deleted);
  s.fusionProfile = std::move(profile);
  return s;
}

// The wrappers only refer to the caller's scenes, so the vector passed in must outlive the result.
// Callers build the wrappers inside the call that consumes them, while the vector is still alive.
std::vector<std::reference_wrapper<const FusedScene>> refs(const std::vector<FusedScene>& scenes) {
  return {scenes.begin(), scenes.end()};
}

// The explicitly typed empty vector selects the constructor from a point list. The result has no
// points at all, unlike a polygon of zero size, and that is the condition under which the device
// skips a fused object.
Polygon emptyPolygon() { return Polygon(std::vector<ovk::Geometry::PointType<float>>{}); }

// ---------------------------------------------------------------------------
// Result objects

AnalyzedSceneObject analyzed(int id, bool alarming, const std::string& marker = "",
                             std::optional<float> loitering = std::nullopt, bool exceeded = false) {
  // The polygon is a filler, since the tests tell result objects apart by id and marker. It is the
  // same box that counted uses.
  AnalyzedSceneObject object(Polygon(0.f, 0.1f, 0.f, 0.1f));
  object.id = id;
  object.alarmDetectionState = {alarming, false};
  // The marker becomes the sole class score, from which describe reads it back. Without one the
  // scores stay empty and describe gives, for id 5, "a5:".
  if (!marker.empty()) object.classScores = {{marker, 1.0f}};
  object.loiteringProgress = loitering;
  object.alarmDurationExceeded = exceeded;
  return object;
}

// As with analyzed, the marker becomes the sole class, so two objects of one id from different
// scenarios can be told apart in the render list: counted(5, true, "line") is described as
// "c5:line".
CountSceneObject counted(int id, bool isCounted, const std::string& marker = "") {
  Classes classes;
  if (!marker.empty()) classes = {{marker, 1.0f}};
  // Every flag but the alarm flag set, so that only the alarm flag can decide.
  return CountSceneObject(Polygon(0.f, 0.1f, 0.f, 0.1f), {0.f, 0.f}, classes, id, {true, false},
                          /*passthroughReached=*/true, /*isConfident=*/true, isCounted, /*isVisible=*/true, {});
}

// Works for either alternative because both have a member `id`; an alternative without one would
// fail to compile here.
int idOf(const RenderObject& object) {
  return std::visit([](const auto& o) { return o.id; }, object);
}

// "a<id>:<marker>" or "c<id>:<marker>": which object a render entry holds.
std::string describe(const RenderObject& object) {
  // get_if yields null when the variant holds the other alternative, which then falls through to
  // the count object below. Only the first class in map order is printed, which is enough because
  // the helpers put in one at most.
  if (const auto* a = std::get_if<AnalyzedSceneObject>(&object))
    return "a" + std::to_string(a->id) + ":" + (a->classScores.empty() ? "" : a->classScores.begin()->first);
  // A plain std::get, so if RenderObject gained a third alternative this would throw
  // std::bad_variant_access instead of describing it wrongly.
  const auto& c = std::get<CountSceneObject>(object);
  return "c" + std::to_string(c.id) + ":" + (c.classifications.empty() ? "" : c.classifications.begin()->first);
}

// Keeps the order of the list, because the tests check positions as well as contents: a replaced
// render entry has to show up at the end.
std::vector<std::string> describe(const std::vector<RenderObject>& objects) {
  std::vector<std::string> out;
  for (const auto& object : objects) out.push_back(describe(object));
  return out;
}

// ---------------------------------------------------------------------------
// Scenarios with scripted results that record what the device hands them

// One tracking object as a scenario saw it.
struct SeenObject {
  // The id the tracking object carries, which is the key made from fused id and profile. Fused id
  // 4 under "video" is therefore seen as 16.
  int id;
  long long firstSeen;
  long long lastSeen;
  // Stands for the whole polygon. The boxes of boxAt reach 0.05 to the left of the given x, so
  // boxAt(0.5f, 0.0f) is recognised by 0.45.
  float minX;
  Classes classes;
  std::optional<double> speed;
  std::optional<double> distance;
  std::optional<std::set<std::string>> tags;
  std::size_t attributeCount;
  bool confident;
  bool confirmedMotion;
  std::optional<float> realWorldHeight;
  float velocityX;
};

// A copy by value of what one analyzeImpl call received. The device updates tracking objects in
// place, so pointers kept from the first scene would show the second scene's values by the time
// the test looks at them.
struct SeenScene {
  long long timestamp;
  int deviceNbr;
  std::string profile;
  std::vector<SeenObject> objects;
  std::vector<SeenObject> deleted;
};

// Copies field by field in the declaration order of SeenObject, so a field added there has to be
// added at the same place here.
SeenObject seenObject(const TrackingObject& object) {
  return {object.getId(),       object.getFirstSeen(),       object.getLastSeen(),  object.getPolygon().getMinX(),
          object.getClassifications(), object.getSpeed(),     object.getDistance(),  object.getTags(),
          object.getAttributes().size(), object.isConfident(), object.hasConfirmedMotion(),
          object.getRealWorldHeight(), object.getVelocity().x};
}

struct Record {
  std::vector<SeenScene> scenes;  // one per analyzeImpl call
  // Shares ownership of the deleted tracking objects, so that a test can read them after the
  // device has dropped its parsed scene and find them unharmed.
  std::vector<std::shared_ptr<TrackingObject>> keptDeleted;
};

// Shared by the three scripted scenario kinds. The scene's objects are plain pointers and are only
// read during the call, while the deleted ones are shared pointers and may be kept. An object that
// was listed and deleted in the same scene ends up in both lists.
void record(Record& rec, const ParsedScene& scene) {
  SeenScene seen{scene.timestamp, scene.deviceNbr, scene.fusionProfile, {}, {}};
  for (const TrackingObject* object : scene.objects) seen.objects.push_back(seenObject(*object));
  for (const auto& object : scene.deletedObjects) {
    seen.deleted.push_back(seenObject(*object));
    rec.keptDeleted.push_back(object);  // a scenario may hold on to a deleted object
  }
  // Appended once per call, so the size of `scenes` tells how often the scenario was really run.
  // Tests use an empty list to show that a scenario was passed over.
  rec.scenes.push_back(std::move(seen));
}

class ScriptedScenario : public Scenario {
 public:
  // The id and profile decide which scene the scenario is given and under which id its results are
  // posted. The results are returned for whatever scene comes, so their ids need not match those
  // of the fused objects.
  ScriptedScenario(int id, std::string profile = "video", std::vector<AnalyzedSceneObject> results = {})
      : Scenario(Config::Scenario(id, "scripted", "motion", {kDevice}), 3, ConfigScenarioUtility::Type::Motion, false),
        results(std::move(results)),
        profile_(std::move(profile)) {}

  std::string getFusionProfile() const override { return profile_; }
  std::vector<AnalyzedSceneObject> analyzeImpl(const ParsedScene& scene) override {
    record(rec, scene);
    return results;
  }
  // The entry for the scenario's own area, empty unless a test sets it. The overlay test relies on
  // it: at 2.5 s the results hold no area, and yet the held alarm has to show one.
  std::optional<AnalyzedSceneObject> areaEntry() const override { return area; }

  Record rec;
  std::vector<AnalyzedSceneObject> results;  // of every scene
  std::optional<AnalyzedSceneObject> area;

 private:
  std::string profile_;
};

// Returns the concrete type, so that the caller can still set a PTZ preset or an area before the
// device takes ownership.
std::unique_ptr<ScriptedScenario> alarmScenario(int id, std::string profile,
                                                std::vector<AnalyzedSceneObject> results) {
  return std::make_unique<ScriptedScenario>(id, std::move(profile), std::move(results));
}

// What a scripted counting scenario reports, and what it was asked.
struct CountingScript {
  // Decides which scene the scenario matches. With a profile that no scene has, analyzeImpl is not
  // called, but the remaining values below are still asked for and posted.
  std::string profile = "video";
  std::vector<CountSceneObject> results;
  std::map<std::string, int> accumulated;
  std::vector<Polyline> segments;
  FenceAlarmDirection direction = FenceAlarmDirection::LeftToRight;
  long lastReset = 0;
  std::optional<EventIntervalData> interval;

  Record rec;
  std::vector<long long> intervalAsked;  // wall-clock seconds
  // Counts the send-count commands that reached this scenario, since the command leaves no other
  // trace in a scripted one.
  int sendCountCalls = 0;
};

// The counting virtuals over a script, for CountingScenario and for
// CrosslineCountingScenario alike.
template <typename Base>
class ScriptedCounting : public Base {
 public:
  // The script comes first and the remaining arguments go unchanged to the base constructor. That
  // lets one template serve two bases with different constructors: CountingScenario takes a
  // configuration and a type, CrosslineCountingScenario a configuration and a state object.
  template <typename... Args>
  explicit ScriptedCounting(CountingScript script, Args&&... args)
      : Base(std::forward<Args>(args)...), script(std::move(script)) {}

  std::string getFusionProfile() const override { return script.profile; }
  std::vector<CountSceneObject> analyzeImpl(const ParsedScene& scene) override {
    record(script.rec, scene);
    return script.results;
  }
  std::map<std::string, int> getAccumulatedCounts() const override { return script.accumulated; }
  // Notes the second it was asked for before answering, so a test can check both how often the
  // device asks and the conversion from scene time to wall-clock time.
  std::optional<EventIntervalData> getEventInterval(long long unixSeconds) override {
    script.intervalAsked.push_back(unixSeconds);
    return script.interval;
  }
  // Returns a reference into the script, which lives as long as the scenario. The device owns the
  // scenario, so such a reference ends with device->clear().
  const std::vector<Polyline>& getSegments() const override { return script.segments; }
  FenceAlarmDirection getAlarmDirection() const override { return script.direction; }
  long getLastCountReset() const override { return script.lastReset; }
  void handleSendCount() override { ++script.sendCountCalls; }

  CountingScript script;
};

// The configuration names crossline counting whatever the caller does with it. The type that
// matters to a scenario built from it is the separate argument of otherCounting.
Config::Scenario plainConfig(int id) { return Config::Scenario(id, "counting", "crosslineCounting", {kDevice}); }

// The period of 5 is the value the passthrough starts from and returns to on a reset; the reset
// test relies on it when it expects 3 after two counts and 5 after the reset.
Config::CrosslineCountingScenario crosslineConfig(int id, int passthroughPeriod = 5) {
  return Config::CrosslineCountingScenario(id, "line", "crosslineCounting", {kDevice},
                                           Config::CountingLine({0.0, -0.5, 0.0, 0.5}, "leftToRight"),
                                           Config::PassthroughThresholdConfiguration(true, passthroughPeriod),
                                           Config::AccumulatedCounts{}, Config::EventInterval(false));
}

// A counting scenario that is not a crossline counting scenario.
using OtherCounting = ScriptedCounting<CountingScenario>;

class Crossline : public ScriptedCounting<CrosslineCountingScenario> {
 public:
  // The configuration is built twice from the same id, once for the scenario and once for its
  // state object, so both start with the same passthrough settings. Changing one call without the
  // other would make the countdown start from a value the scenario does not know.
  explicit Crossline(int id, CountingScript script = {})
      : ScriptedCounting(std::move(script), crosslineConfig(id),
                         CrosslineCountingScenarioStateObject(id, crosslineConfig(id).passthroughConfiguration)) {}
  // Lowers the passthrough by one directly in the state object, without running a scene: a fresh
  // scenario goes from 5 to 4 with the first call and to 3 with the second.
  void countDown() { getStateObject().countPassthrough(); }
};

// The type can be set to CrosslineCounting although the object is no CrosslineCountingScenario.
// The command and state tests use just that to show that the class of the object decides, not the
// type it claims.
std::unique_ptr<OtherCounting> otherCounting(int id, ConfigScenarioUtility::Type type, CountingScript script = {}) {
  return std::make_unique<OtherCounting>(std::move(script), plainConfig(id), type);
}

struct OccupancyScript {
  std::string profile = "video";
  std::vector<CountSceneObject> results;
  std::map<std::string, int> occupancies;
  OccupancyInArea::AlarmStatus status = OccupancyInArea::AlarmStatus::notReached;
  std::optional<float> progress;
  std::tuple<Config::OccupancyThresholdOperator, int> threshold{Config::OccupancyThresholdOperator::MoreThan, 3};
  std::optional<OccupancyInArea::EventIntervalData> interval;

  Record rec;
  // The times passed to getAlarmStatus. The device may ask more than once per call, so the test
  // checks the values and not their number.
  std::vector<long long> statusAsked;
  std::vector<std::pair<int, long long>> progressAsked;  // (count, time)
  std::vector<long long> intervalAsked;
};

class Occupancy : public OccupancyInAreaScenario {
 public:
  // The configured area and the default polygon are the same square. A test can pass another
  // polygon for `area`, and the posted message must then carry that one: scenario 8 is given a
  // square of 0.2 around the centre while its configuration still says 0.5.
  explicit Occupancy(int id, OccupancyScript script = {}, Polygon area = Polygon(-0.5f, 0.5f, -0.5f, 0.5f))
      : OccupancyInAreaScenario(
            Config::OccupancyInAreaScenario(id, "area", "occupancyInArea", {kDevice},
                                            Config::IncludeArea({-0.5, -0.5, -0.5, 0.5, 0.5, 0.5, 0.5, -0.5}),
                                            Config::OccupancyThreshold(true, 3, Config::OccupancyThresholdOperator::MoreThan, 0),
                                            Config::EventInterval(false)),
            std::move(area), OccupancyInAreaScenarioStateObject(id)),
        script(std::move(script)) {}

  std::string getFusionProfile() const override { return script.profile; }
  std::vector<CountSceneObject> analyzeImpl(const ParsedScene& scene) override {
    record(script.rec, scene);
    return script.results;
  }
  std::map<std::string, int> getOccupancies() const override { return script.occupancies; }
  // Records the time and answers from the script, so the status does not depend on the results or
  // the threshold: a test can combine an alarm with any occupancies.
  OccupancyInArea::AlarmStatus getAlarmStatus(long long time) override {
    script.statusAsked.push_back(time);
    return script.status;
  }
  // The count is worked out by the device, not by the scenario. Recording it together with the
  // time shows which occupancies were summed, for example 2 humans and 3 vehicles as 5.
  std::optional<float> getAlarmProgress(int count, long long time) override {
    script.progressAsked.emplace_back(count, time);
    return script.progress;
  }
  std::tuple<Config::OccupancyThresholdOperator, int> getThresholdTypeAndLevel() const override {
    return script.threshold;
  }
  std::optional<OccupancyInArea::EventIntervalData> getEventInterval(long long unixSeconds) override {
    script.intervalAsked.push_back(unixSeconds);
    return script.interval;
  }

  OccupancyScript script;
};

// Inserts and returns the scenario, which the device now owns.
template <typename T>
T* add(ScenarioDevice& device, std::unique_ptr<T> scenario) {
  // Taken before the move, since the unique pointer is null afterwards. The returned pointer is
  // valid only while the device keeps the scenario, so it must not be used after clear() or after
  // the device is gone.
  T* raw = scenario.get();
  // The branch is chosen at compile time because the three insert methods take different pointer
  // types, and the branches not chosen would not compile for T. Anything that is neither a
  // Scenario nor a CountingScenario has to be an occupancy scenario.
  if constexpr (std::is_base_of_v<Scenario, T>)
    device.insertScenario(std::move(scenario));
  else if constexpr (std::is_base_of_v<CountingScenario, T>)
    device.insertCountingScenario(std::move(scenario));
  else
    device.insertOccupancyInAreaScenario(std::move(scenario));
  return raw;
}

// Leaves the constructor's last argument, the time an alarm is held, at its default. The two tests
// that depend on that time construct the device themselves and pass 2 s.
std::unique_ptr<ScenarioDevice> makeDevice(bool ptz = false) {
  return std::make_unique<ScenarioDevice>(kDevice, 1.5f, ptz, std::make_unique<DefaultTriggerStrategyFactory>());
}

// Sends the event straight to the handler rather than over the bus, so the device's PTZ state has
// changed when the call returns and the guard tests need no channel.
void ptzMove(ScenarioDevice& device, long long time, bool moving) {
  device.handlePtzMovementEventMessage(std::make_shared<PtzMovementEventMessage>(PtzMovementEvent{time, moving}));
}

// With `onPreset` true the camera has arrived at the preset `token`, with false it has left it.
void ptzPreset(ScenarioDevice& device, long long time, int token, bool onPreset) {
  device.handlePtzPresetEventMessage(
      std::make_shared<PtzPresetEventMessage>(PtzPresetEvent{time, token, onPreset}));
}

// ---------------------------------------------------------------------------
// The bus side: what one handleFusedScenes call posted

struct Posted {
  // The message types in the order they were posted, the render message included. A test can
  // compare this list to see both which messages came and in what order.
  std::vector<std::string> types;
  // This pointer and the three below stay null when no message of their type was posted, so tests
  // assert them before reading through them.
  std::shared_ptr<AnalyzedSceneMessage> analyzed;
  std::shared_ptr<CrosslineCountingSceneMessage> crossline;
  std::shared_ptr<OccupancyInAreaSceneMessage> occupancy;
  std::shared_ptr<RenderMessage> render;
};

class ScenarioDeviceBusTest : public ::testing::Test {
 protected:
  // The channel has to run before the collector is registered, and TearDown goes the opposite way.
  // The channel is reached through static calls, so a test that left it running would hand its
  // state on to the next one.
  void SetUp() override {
    Channel::start(-1, false);
    Channel::registerReceiver(collector_);
  }
  void TearDown() override {
    Channel::unregisterReceiver(collector_);
    Channel::stop();
  }

  // Hands the scenes over in one call and sorts what came back. A test that ignores the result
  // still has to go through here, because this also empties the collector; otherwise the messages
  // of one call would be taken for those of the next.
  Posted run(ScenarioDevice& device, const std::vector<FusedScene>& scenes) {
    device.handleFusedScenes(refs(scenes));
    Posted posted;
    // The render message marks the end of a call: it is posted last, and also when the device has
    // no scenarios. Anything posted after it would be attributed to the next run, so a new message
    // type has to go before it.
    for (const auto& message : collector_->takeThrough(RenderMessage::type)) {
      posted.types.push_back(message->getType());
      // The casts are tried one after the other and a null result is skipped, so one message fills
      // the member of its own type. If two of a type were posted the later would win, while
      // `types` would list both.
      if (auto m = std::dynamic_pointer_cast<AnalyzedSceneMessage>(message)) posted.analyzed = m;
      if (auto m = std::dynamic_pointer_cast<CrosslineCountingSceneMessage>(message)) posted.crossline = m;
      if (auto m = std::dynamic_pointer_cast<OccupancyInAreaSceneMessage>(message)) posted.occupancy = m;
      if (auto m = std::dynamic_pointer_cast<RenderMessage>(message)) posted.render = m;
    }
    return posted;
  }

  // Built with the fixture, before SetUp registers it. GoogleTest makes a new fixture for each
  // test, so no messages are carried from one test to another.
  std::shared_ptr<testing::BusCollector> collector_ =
      std::make_shared<testing::BusCollector>("ScenarioDeviceTestCollector");
};

// ===========================================================================
// Object keys and the storage

TEST(ScenarioDeviceKeys, KindComesFromTheFusionProfile) {
  struct Case {
    int id;
    const char* profile;
    int key;
  };
  // The key is the id times 4 plus the kind: 0 for "video", 1 for "radarVideo", 2 for anything
  // else. So id 5 gives 20, 21 and 22, and id 1000 as "radarVideo" gives 4001. The profile is
  // compared exactly: "Video" with a capital and the empty string both fall into the third kind.
  for (const Case& c : {Case{5, "video", 20}, Case{5, "radarVideo", 21}, Case{5, "thermal", 22}, Case{5, "", 22},
                        Case{5, "Video", 22}, Case{0, "video", 0}, Case{1000, "radarVideo", 4001}}) {
    SCOPED_TRACE(c.profile);
    EXPECT_EQ(ScenarioDevice::objectKey(c.id, c.profile), c.key);
  }
}

TEST_F(ScenarioDeviceBusTest, SameIdThroughTwoProfilesGivesTwoTrackingObjects) {
  auto device = makeDevice();
  auto* video = add(*device, std::make_unique<ScriptedScenario>(1, "video"));
  auto* radar = add(*device, std::make_unique<ScriptedScenario>(2, "radarVideo"));
  auto* other = add(*device, std::make_unique<ScriptedScenario>(3, "thermal"));

  // Three scenes of one call that differ only in their profile. Were the object stored under its
  // bare id 7, the three would overwrite each other and the storage would hold one.
  run(*device, {scene(100, {fusedObject(7, 100)}, "video"), scene(100, {fusedObject(7, 100)}, "radarVideo"),
                scene(100, {fusedObject(7, 100)}, "thermal")});

  const auto& storage = device->getTrackingObjects();
  EXPECT_EQ(storage.getSize(), 3);
  // 7 * 4 is 28, and the kinds of the three profiles add 0, 1 and 2.
  EXPECT_TRUE(storage.contains(28));
  EXPECT_TRUE(storage.contains(29));
  EXPECT_TRUE(storage.contains(30));
  // A tracking object carries its key as its id; each scenario sees its own profile's object.
  ASSERT_EQ(video->rec.scenes.size(), 1u);
  ASSERT_EQ(video->rec.scenes[0].objects.size(), 1u);
  EXPECT_EQ(video->rec.scenes[0].objects[0].id, 28);
  ASSERT_EQ(radar->rec.scenes.size(), 1u);
  ASSERT_EQ(radar->rec.scenes[0].objects.size(), 1u);
  EXPECT_EQ(radar->rec.scenes[0].objects[0].id, 29);
  EXPECT_EQ(radar->rec.scenes[0].profile, "radarVideo");
  ASSERT_EQ(other->rec.scenes.size(), 1u);
  ASSERT_EQ(other->rec.scenes[0].objects.size(), 1u);
  EXPECT_EQ(other->rec.scenes[0].objects[0].id, 30);
}

// The reported id wraps past 2^29; the storage keeps two tracks apart all the same.
TEST_F(ScenarioDeviceBusTest, IdsThatDifferByAMultipleOfTwoToTheThirtyKeepTheirOwnTrackingObjects) {
  auto device = makeDevice();
  auto* scenario = add(*device, std::make_unique<ScriptedScenario>(1));
  // Times 4 this is 2^32 + 20, which in 32 bits leaves 20, the very key of id 5. The reported ids
  // of the two tracks are therefore equal, and only storageKey tells them apart.
  const int far = 5 + (1 << 30);
  run(*device, {scene(100, {fusedObject(5, 100, boxAt(-0.5f, 0.0f)), fusedObject(far, 100, boxAt(0.5f, 0.0f))})});
  EXPECT_EQ(device->getTrackingObjects().getSize(), 2);
  // Moves the far track and deletes track 5 in the same scene. If the storage used the reported
  // id, the update and the deletion would hit the same object, and the positions checked below
  // would come out wrong.
  run(*device, {scene(200, {fusedObject(far, 200, boxAt(0.6f, 0.0f))}, "video", {5})});

  ASSERT_EQ(scenario->rec.scenes.size(), 2u);
  const SeenScene& second = scenario->rec.scenes[1];
  ASSERT_EQ(second.objects.size(), 1u);
  EXPECT_EQ(second.objects[0].id, ScenarioDevice::objectKey(far, "video")) << "results keep the id they reported";
  EXPECT_FLOAT_EQ(second.objects[0].minX, 0.55f) << "the far track moved, not the deleted one";
  ASSERT_EQ(second.deleted.size(), 1u);
  EXPECT_FLOAT_EQ(second.deleted[0].minX, -0.55f);
  EXPECT_EQ(device->getTrackingObjects().getSize(), 1);
  // Only one object is left, and it has to be looked up by storageKey, since objectKey would give
  // the value that the deleted track had too.
  EXPECT_TRUE(device->getTrackingObjects().contains(ScenarioDevice::storageKey(far, "video")));
}

TEST_F(ScenarioDeviceBusTest, CreatesThenUpdatesTrackingObjectsWithEveryFusedField) {
  auto device = makeDevice();
  auto* scenario = add(*device, std::make_unique<ScriptedScenario>(1));

  // Fills the optional fields with values that differ from their defaults, so that a field lost
  // when the tracking object is created shows up.
  FusedObject first = fusedObject(4, 1000, boxAt(0.0f, 0.0f), {{"human", 0.7f}});
  first.velocity = {0.25f, 0.0f};
  first.speed = 1.5;
  first.distance = 12.0;
  first.tags = std::set<std::string>{"helmet"};
  first.attributes = {ovk::VOD::Attribute{"hat_type", "hard", 90}};
  first.confident = true;
  first.confirmedMotion = false;
  first.realWorldHeight = 1.8f;
  run(*device, {scene(1000, {first})});

  // Sets only part of the fields again. The update has to take over the absent ones as absent:
  // distance, tags, attributes and height go back to empty instead of keeping what the first scene
  // said.
  FusedObject second = fusedObject(4, 2000, boxAt(0.5f, 0.0f), {{"vehicle", 0.6f}});
  second.velocity = {-0.5f, 0.0f};
  second.speed = 2.5;  // distance cleared
  second.confident = false;
  second.confirmedMotion = true;
  run(*device, {scene(2000, {second})});

  EXPECT_EQ(device->getTrackingObjects().getSize(), 1);
  ASSERT_EQ(scenario->rec.scenes.size(), 2u);
  ASSERT_EQ(scenario->rec.scenes[0].objects.size(), 1u);
  // Reads the snapshot taken during the first call. The live object has long been overwritten by
  // the second scene.
  const SeenObject& created = scenario->rec.scenes[0].objects[0];
  EXPECT_EQ(created.id, 16);
  EXPECT_EQ(created.firstSeen, 1000);
  EXPECT_EQ(created.classes, (Classes{{"human", 0.7f}}));
  EXPECT_EQ(created.speed, 1.5);
  EXPECT_EQ(created.distance, 12.0);
  EXPECT_EQ(created.tags, (std::set<std::string>{"helmet"}));
  EXPECT_EQ(created.attributeCount, 1u);
  EXPECT_TRUE(created.confident);
  EXPECT_FALSE(created.confirmedMotion);
  EXPECT_EQ(created.realWorldHeight, 1.8f);
  EXPECT_EQ(created.velocityX, 0.25f);

  ASSERT_EQ(scenario->rec.scenes[1].objects.size(), 1u);
  const SeenObject& updated = scenario->rec.scenes[1].objects[0];
  EXPECT_EQ(updated.id, 16);
  EXPECT_EQ(updated.firstSeen, 1000);  // the same object, updated in place
  EXPECT_EQ(updated.lastSeen, 2000);
  EXPECT_FLOAT_EQ(updated.minX, 0.45f);
  EXPECT_EQ(updated.classes, (Classes{{"vehicle", 0.6f}}));
  EXPECT_EQ(updated.speed, 2.5);
  EXPECT_FALSE(updated.distance.has_value());
  // The second scene carries no tags, so the "helmet" of the first must be gone. An update that
  // only copied fields with a value would fail here and at the distance and height.
  EXPECT_FALSE(updated.tags.has_value());
  EXPECT_EQ(updated.attributeCount, 0u);
  EXPECT_FALSE(updated.confident);
  EXPECT_TRUE(updated.confirmedMotion);
  EXPECT_FALSE(updated.realWorldHeight.has_value());
  EXPECT_EQ(updated.velocityX, -0.5f);
}

TEST_F(ScenarioDeviceBusTest, ObjectWithoutPolygonPointsIsSkippedButAnEarlierStateIsListed) {
  auto device = makeDevice();
  auto* scenario = add(*device, std::make_unique<ScriptedScenario>(1));
  run(*device, {scene(1000, {fusedObject(1, 1000, boxAt(0.2f, 0.2f))})});

  // Starts only after the first run, so the two warnings counted below come from the second scene:
  // one for object 1, one for object 2.
  ovk::log::CaptureForTest capture;
  // Three cases in one scene: object 1 is known but comes without points, object 2 is unknown and
  // without points, object 3 is new and complete. Only the last changes the storage, which
  // therefore ends up with 1 and 3.
  run(*device, {scene(2000, {fusedObject(1, 2000, emptyPolygon()), fusedObject(2, 2000, emptyPolygon()),
                             fusedObject(3, 2000)})});

  EXPECT_EQ(capture.count(LOG_WARNING, kEmptyPolygonLine), 2);
  const auto& storage = device->getTrackingObjects();
  EXPECT_EQ(storage.getSize(), 2);  // object 2 was never created
  EXPECT_FALSE(storage.contains(ScenarioDevice::objectKey(2, "video")));
  ASSERT_EQ(scenario->rec.scenes.size(), 2u);
  const auto& objects = scenario->rec.scenes[1].objects;
  // Object 1 is still listed, because a fused object is looked up in the storage whether or not it
  // was used for an update. Object 2 has no stored state and is left out without leaving a gap.
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].id, ScenarioDevice::objectKey(1, "video"));
  EXPECT_EQ(objects[0].lastSeen, 1000);  // its previous state
  EXPECT_FLOAT_EQ(objects[0].minX, 0.15f);
  EXPECT_EQ(objects[1].id, ScenarioDevice::objectKey(3, "video"));
}

TEST_F(ScenarioDeviceBusTest, DeletedObjectsMoveFromTheStorageIntoTheParsedScene) {
  auto device = makeDevice();
  auto* scenario = add(*device, std::make_unique<ScriptedScenario>(1));
  run(*device, {scene(1000, {fusedObject(1, 1000), fusedObject(2, 1000), fusedObject(3, 1000)})});

  // 1: listed and deleted in the same scene; 2: deleted only; 3: deleted
  // under another profile, so not this object; 99: never stored.
  run(*device, {scene(2000, {fusedObject(1, 2000, boxAt(0.3f, 0.0f))}, "video", {1, 2, 99}),
                scene(2000, {}, "radarVideo", {3})});

  const int key1 = ScenarioDevice::objectKey(1, "video");
  const int key2 = ScenarioDevice::objectKey(2, "video");
  const auto& storage = device->getTrackingObjects();
  EXPECT_FALSE(storage.contains(key1));
  EXPECT_FALSE(storage.contains(key2));
  EXPECT_TRUE(storage.contains(ScenarioDevice::objectKey(3, "video")));
  EXPECT_EQ(storage.getSize(), 1);

  ASSERT_EQ(scenario->rec.scenes.size(), 2u);
  const SeenScene& seen = scenario->rec.scenes[1];
  // The object is listed although the same scene deletes it. The pointer in the list stays valid
  // because the parsed scene owns the deleted object until the scenarios are done.
  ASSERT_EQ(seen.objects.size(), 1u);
  EXPECT_EQ(seen.objects[0].id, key1);
  EXPECT_EQ(seen.objects[0].lastSeen, 2000);  // updated before it was taken out
  ASSERT_EQ(seen.deleted.size(), 2u);
  EXPECT_EQ(seen.deleted[0].id, key1);
  EXPECT_EQ(seen.deleted[0].lastSeen, 2000);
  EXPECT_EQ(seen.deleted[1].id, key2);

  // Owned by the parsed scene, not deleted by the storage: what the scenario
  // kept is still intact after the call.
  ASSERT_EQ(scenario->rec.keptDeleted.size(), 2u);
  EXPECT_EQ(scenario->rec.keptDeleted[0]->getId(), key1);
  EXPECT_EQ(scenario->rec.keptDeleted[0]->getLastSeen(), 2000);
}

TEST(ScenarioDeviceParsedScenes, OneParsedScenePerSceneWithStoredAndDeletedObjectsInOrder) {
  TrackingObjectStorage storage(500);
  const int key1 = ScenarioDevice::objectKey(1, "video");
  const int key2 = ScenarioDevice::objectKey(2, "video");
  // The storage receives a raw pointer that release() has given up, so from here on it is
  // responsible for the object. The tracking object gets the key as its id too, which is what the
  // id lists below compare.
  storage.insert(key1, testing::makeObject(key1, testing::obs(boxAt(0.f, 0.f), {}, 10)).release());
  storage.insert(key2, testing::makeObject(key2, testing::obs(boxAt(0.f, 0.f), {}, 10)).release());

  // 3 was never stored; 1 is deleted by the first scene, so the second no
  // longer lists it; 5 is unknown; the radar scene's 1 is another key.
  const std::vector<FusedScene> scenes{
      scene(100, {fusedObject(2, 100), fusedObject(3, 100), fusedObject(1, 100)}, "video", {1}),
      scene(200, {fusedObject(1, 200), fusedObject(2, 200)}, "video", {5, 2}),
      scene(50, {fusedObject(1, 50)}, "radarVideo", {1}),
  };
  // The device number 6 differs on purpose from the 2 in the scenes, which shows that the parsed
  // scenes take it from this argument. The storage is changed by the call: deleted objects are
  // moved out of it scene by scene.
  const std::vector<ParsedScene> parsed = ScenarioDevice::buildParsedScenes(refs(scenes), 6, storage);

  // A generic lambda, because `objects` holds plain pointers and `deletedObjects` shared ones;
  // both offer the arrow used here.
  auto ids = [](const auto& objects) {
    std::vector<int> out;
    for (const auto& object : objects) out.push_back(object->getId());
    return out;
  };
  ASSERT_EQ(parsed.size(), 3u);
  EXPECT_EQ(parsed[0].timestamp, 100);
  EXPECT_EQ(parsed[0].deviceNbr, 6);
  EXPECT_EQ(parsed[0].fusionProfile, "video");
  // The order is that of the fused scene, 2 before 1, not that of the keys or of the insertion.
  // The unknown 3 is dropped.
  EXPECT_EQ(ids(parsed[0].objects), (std::vector<int>{key2, key1}));
  EXPECT_EQ(ids(parsed[0].deletedObjects), (std::vector<int>{key1}));
  // The scenes are worked through one after the other: the first has already taken object 1 out,
  // so the second finds only 2. Looking up the objects of all scenes before deleting would list 1
  // here as well.
  EXPECT_EQ(ids(parsed[1].objects), (std::vector<int>{key2}));
  EXPECT_EQ(ids(parsed[1].deletedObjects), (std::vector<int>{key2}));
  EXPECT_EQ(parsed[2].timestamp, 50);
  EXPECT_EQ(parsed[2].fusionProfile, "radarVideo");
  EXPECT_TRUE(parsed[2].objects.empty());
  EXPECT_TRUE(parsed[2].deletedObjects.empty());
  EXPECT_EQ(storage.getSize(), 0);
}

TEST_F(ScenarioDeviceBusTest, FullStorageEvictsTheHundredLeastRecentlySeenBeforeInserting) {
  auto device = makeDevice();
  std::vector<FusedObject> objects;
  // The times rise with the id, which makes ids 0 to 99 the hundred least recently seen. The
  // scene's own time is the same for the 500 and would not rank them.
  for (int id = 0; id < 500; ++id) objects.push_back(fusedObject(id, 1000 + id));
  run(*device, {scene(2000, objects)});
  ASSERT_EQ(device->getTrackingObjects().getSize(), 500);

  run(*device, {scene(3000, {fusedObject(1000, 3000)})});

  const auto& storage = device->getTrackingObjects();
  // 500 objects fill the storage, so the new one first pushes out 100: 500 - 100 + 1 = 401. Of the
  // old ones, id 99 is the last to go and id 100 the first to stay.
  EXPECT_EQ(storage.getSize(), 401);
  EXPECT_FALSE(storage.contains(ScenarioDevice::objectKey(0, "video")));
  EXPECT_FALSE(storage.contains(ScenarioDevice::objectKey(99, "video")));
  EXPECT_TRUE(storage.contains(ScenarioDevice::objectKey(100, "video")));
  EXPECT_TRUE(storage.contains(ScenarioDevice::objectKey(1000, "video")));
}

// ===========================================================================
// Scene time, the family messages and the render message

TEST_F(ScenarioDeviceBusTest, SceneTimeIsTheLatestSceneTimeFromZero) {
  struct Case {
    const char* name;
    std::vector<long long> times;
    long long sceneTime;
  };
  // The scene time is a maximum that starts at 0. Times 300, 100, 200 give 300 though it comes
  // first, while -5 and -10 stay below the start and give 0, the same as no scenes at all.
  const Case cases[] = {
      {"no scenes", {}, 0},
      {"not in order", {300, 100, 200}, 300},
      {"all negative", {-5, -10}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = makeDevice();
    // One scenario of each family is needed, because a family without scenarios posts no message
    // whose time could be checked.
    add(*device, std::make_unique<ScriptedScenario>(1));
    add(*device, std::make_unique<Crossline>(2));
    add(*device, std::make_unique<Occupancy>(3));
    std::vector<FusedScene> scenes;
    for (long long t : c.times) scenes.push_back(scene(t));
    const Posted posted = run(*device, scenes);
    ASSERT_TRUE(posted.analyzed && posted.crossline && posted.occupancy && posted.render);
    EXPECT_EQ(posted.analyzed->getTimestamp(), c.sceneTime);
    EXPECT_EQ(posted.crossline->getTimestamp(), c.sceneTime);
    EXPECT_EQ(posted.occupancy->getTimestamp(), c.sceneTime);
    EXPECT_EQ(posted.render->getTimestamp(), c.sceneTime);
    EXPECT_EQ(posted.analyzed->getDeviceNbr(), kDevice);
    EXPECT_EQ(posted.crossline->getDeviceNbr(), kDevice);
    EXPECT_EQ(posted.occupancy->getDeviceNbr(), kDevice);
    EXPECT_EQ(posted.render->getDeviceNbr(), kDevice);
  }
}

TEST_F(ScenarioDeviceBusTest, PostsAFamilyMessageOnlyForNonEmptyListsAndAlwaysRenders) {
  struct Case {
    const char* name;
    bool alarm, counting, occupancy;
    std::vector<std::string> types;
  };
  // With several families the order is fixed: alarms, crossline counting, occupancy, render. The
  // comparison is on the whole list, so an additional message would fail it as well.
  const Case cases[] = {
      {"none", false, false, false, {"render"}},
      {"alarm only", true, false, false, {"analyzedScene", "render"}},
      {"counting only", false, true, false, {"crosslineCountingScene", "render"}},
      {"occupancy only", false, false, true, {"occupancyInAreaScene", "render"}},
      {"all", true, true, true, {"analyzedScene", "crosslineCountingScene", "occupancyInAreaScene", "render"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = makeDevice();
    if (c.alarm) add(*device, std::make_unique<ScriptedScenario>(1));
    if (c.counting) add(*device, std::make_unique<Crossline>(2));
    if (c.occupancy) add(*device, std::make_unique<Occupancy>(3));
    EXPECT_EQ(device->hasScenarios(), c.alarm || c.counting || c.occupancy);
    const Posted posted = run(*device, {scene(100, {fusedObject(1, 100)})});
    EXPECT_EQ(posted.types, c.types);
    ASSERT_TRUE(posted.render);
    // Render data is made per counting and per occupancy scenario. An alarm scenario adds none, so
    // the "alarm only" row expects 0 although a message was posted for it.
    EXPECT_EQ(posted.render->getRenderData().size(), (c.counting ? 1u : 0u) + (c.occupancy ? 1u : 0u));
  }
}

TEST_F(ScenarioDeviceBusTest, CallWithoutScenesStillFillsAnEmptyEntryPerScenario) {
  auto device = makeDevice();
  // The script has a result ready, yet the posted entry has to be empty. That proves the scenario
  // was not called, rather than called with an empty scene.
  auto* alarm = add(*device, alarmScenario(1, "video", {analyzed(1, true)}));
  CountingScript counting;
  counting.results = {counted(1, true)};
  counting.accumulated = {{"human", 4}};
  add(*device, std::make_unique<Crossline>(2, counting));
  OccupancyScript occupancy;
  occupancy.profile = "radarVideo";
  add(*device, std::make_unique<Occupancy>(3, occupancy));

  ovk::log::CaptureForTest capture;
  const Posted posted = run(*device, {});

  EXPECT_TRUE(alarm->rec.scenes.empty());
  // One line per scenario, not per profile: the alarm and the crossline scenario both look for
  // "video", the occupancy scenario for "radarVideo".
  EXPECT_EQ(capture.count(LOG_INFO, "No match for fusion profile: video\n"), 2);
  EXPECT_EQ(capture.count(LOG_INFO, "No match for fusion profile: radarVideo\n"), 1);
  ASSERT_TRUE(posted.analyzed && posted.crossline && posted.occupancy && posted.render);
  EXPECT_EQ(posted.analyzed->getAnalyzerIds(), (std::vector<int>{1}));
  EXPECT_TRUE(posted.analyzed->getAnalysis(1).empty());
  EXPECT_EQ(posted.crossline->getScenarioIds(), (std::vector<int>{2}));
  EXPECT_TRUE(posted.crossline->getAnalysis(2).empty());
  // The accumulated counts belong to the scenario and not to a scene, so they are sent also when
  // nothing was analysed.
  EXPECT_EQ(posted.crossline->getAccumulatedCounts(2), (std::map<std::string, int>{{"human", 4}}));
  EXPECT_EQ(posted.occupancy->getScenarioIds(), (std::vector<int>{3}));
  EXPECT_TRUE(posted.occupancy->getAnalysis(3).empty());
  EXPECT_TRUE(posted.render->getObjects().empty());
  EXPECT_EQ(posted.render->getRenderData().size(), 2u);
  EXPECT_EQ(device->getTrackingObjects().getSize(), 0);
}

class ThrowingScenario : public ScriptedScenario {
 public:
  using ScriptedScenario::ScriptedScenario;
  // Throws from inside the analysis. The text of the exception has to turn up in the logged error,
  // which the test below looks for.
  std::vector<AnalyzedSceneObject> analyzeImpl(const ParsedScene&) override {
    throw std::runtime_error("overflow");
  }
};

// One scenario's failure costs its own entry only.
TEST_F(ScenarioDeviceBusTest, AScenarioWhoseAnalysisThrowsGivesAnEmptyEntryAndTheOthersGoOn) {
  auto device = makeDevice();
  add(*device, alarmScenario(1, "video", {analyzed(1, true)}));
  // Placed between two working scenarios: 1 shows that results already collected survive the
  // exception, 3 that the loop continues after it.
  add(*device, std::make_unique<ThrowingScenario>(2));
  add(*device, alarmScenario(3, "video", {analyzed(3, true)}));

  ovk::log::CaptureForTest capture;
  const Posted posted = run(*device, {scene(100, {fusedObject(1, 100)})});
  ASSERT_TRUE(posted.analyzed && posted.render);
  // The failed scenario keeps its id in the message, so a receiver sees it as configured with
  // nothing found, not as removed.
  EXPECT_EQ(posted.analyzed->getAnalyzerIds(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(posted.analyzed->getAnalysis(1).size(), 1u);
  EXPECT_TRUE(posted.analyzed->getAnalysis(2).empty());
  EXPECT_EQ(posted.analyzed->getAnalysis(3).size(), 1u);
  EXPECT_EQ(capture.count(LOG_ERR, "Scenario 2: analysis failed: overflow\n"), 1);
}

TEST_F(ScenarioDeviceBusTest, ScenarioRunsOnTheFirstSceneOfItsProfileOnly) {
  auto device = makeDevice();
  auto* video = alarmScenario(1, "video", {analyzed(5, false)}).release();
  // Inserted by hand because add passes no second argument. Its first value says that this
  // scenario's alarm needs the motion tracker, which is why its verdict can be held below while
  // that of scenario 2 is not.
  device->insertScenario(std::unique_ptr<Scenario>(video), {true, 3s});
  auto* radar = add(*device, alarmScenario(2, "radarVideo", {analyzed(6, false)}));
  auto* missing = add(*device, alarmScenario(3, "thermal", {analyzed(7, false)}));

  ovk::log::CaptureForTest capture;
  FusedScene beforeTheMotionTracker = scene(200, {fusedObject(1, 200)}, "video");
  beforeTheMotionTracker.motionInputDelivered = false;
  // Two scenes have the profile "video". The scenario gets the one at 200, the first in the list,
  // although 300 is later; the radar scenario gets the one at 100, and no scene is there for
  // "thermal".
  const Posted posted = run(*device, {scene(100, {fusedObject(1, 100)}, "radarVideo"), beforeTheMotionTracker,
                                      scene(300, {fusedObject(2, 300)}, "video")});

  ASSERT_EQ(video->rec.scenes.size(), 1u);
  EXPECT_EQ(video->rec.scenes[0].timestamp, 200);
  EXPECT_EQ(video->rec.scenes[0].deviceNbr, kDevice);
  EXPECT_EQ(video->rec.scenes[0].profile, "video");
  ASSERT_EQ(radar->rec.scenes.size(), 1u);
  EXPECT_EQ(radar->rec.scenes[0].timestamp, 100);
  EXPECT_TRUE(missing->rec.scenes.empty());
  // Compares the complete log, so it also shows that the second video scene is passed over without
  // a line.
  EXPECT_EQ(capture.lines(), (std::vector<ovk::log::Line>{{LOG_INFO, "No match for fusion profile: thermal\n"}}));

  ASSERT_TRUE(posted.analyzed);
  EXPECT_EQ(posted.analyzed->getAnalyzerIds(), (std::vector<int>{1, 2, 3}));
  ASSERT_EQ(posted.analyzed->getAnalysis(1).size(), 1u);
  EXPECT_EQ(posted.analyzed->getAnalysis(1)[0].id, 5);
  EXPECT_EQ(posted.analyzed->getAnalysis(2)[0].id, 6);
  EXPECT_TRUE(posted.analyzed->getAnalysis(3).empty());
  EXPECT_TRUE(posted.analyzed->getVerdict(1).held) << "the scene it ran on came before the motion tracker's first";
  EXPECT_FALSE(posted.analyzed->getVerdict(2).held) << "decided without the tracker";
  EXPECT_FALSE(posted.analyzed->getVerdict(3).held) << "no scene of its profile";
  EXPECT_EQ(describe(posted.render->getObjects()), (std::vector<std::string>{"a5:", "a6:"}));
}

// Each alarm scenario's verdict comes from its own results and from what
// the scene of its profile says of the motion tracker, with the hold the
// device was given, counted from when that scene's tracker went away; a new
// configuration keeps what a scenario that stays held, and a scenario gone
// with it comes back with nothing held.
TEST_F(ScenarioDeviceBusTest, EachAlarmScenarioCarriesItsVerdictOnItsOwnScene) {
  auto device =
      std::make_unique<ScenarioDevice>(kDevice, 1.5f, false, std::make_unique<DefaultTriggerStrategyFactory>(), 2s);
  // The scenarios whose alarm the configuration ended.
  const auto configure = [&](std::vector<int> ids, bool alarming) {
    device->clear();
    for (int id : ids) {
      device->insertScenario(alarmScenario(id, id == 1 ? "video" : "radarVideo", {analyzed(id, alarming, "human")}),
                             {true, 3s});
    }
    return device->takeAlarmEnds();
  };
  // The video scene's tracker went away at 1.5 s, the radar-video scene's at 0.5 s.
  const auto at = [&](long long time, bool tracker) {
    std::vector<FusedScene> scenes = {scene(time, {}, "video"), scene(time, {}, "radarVideo")};
    for (FusedScene& fused : scenes) {
      fused.motionInputDelivered = tracker;
      if (!tracker) fused.motionInputMissingSince = fused.fusionProfile == "video" ? 1'500'000 : 500'000;
    }
    return run(*device, scenes).analyzed;
  };
  const auto verdicts = [](const std::shared_ptr<AnalyzedSceneMessage>& message) {
    std::map<int, std::string> out;
    for (int id : message->getAnalyzerIds()) {
      const AlarmVerdict v = message->getVerdict(id);
      out[id] = std::string(v.held ? "held " : "") + (v.alarming ? "alarm" : "clear") + (v.holdEnded ? ", ended" : "");
    }
    return out;
  };
  EXPECT_EQ(configure({1, 2}, true), std::vector<int>{});
  EXPECT_EQ(verdicts(at(1'000'000, true)), (std::map<int, std::string>{{1, "alarm"}, {2, "alarm"}}));
  // The new scenarios of the same ids report nothing alarming any more. The alarms at 2.0 s can
  // therefore only come from what was kept across the reconfiguration; the trackers have then been
  // away 0.5 s and 1.5 s, both less than the 2 s.
  EXPECT_EQ(configure({1, 2}, false), std::vector<int>{});
  EXPECT_EQ(verdicts(at(2'000'000, false)), (std::map<int, std::string>{{1, "held alarm"}, {2, "held alarm"}}));
  // Scenario 2 is missing from the new configuration while its alarm was held, so its id is
  // reported as ended. Scenario 1 stays and is not.
  EXPECT_EQ(configure({1}, false), std::vector<int>{2});
  EXPECT_EQ(verdicts(at(2'200'000, false)), (std::map<int, std::string>{{1, "held alarm"}}));
  EXPECT_EQ(configure({1, 2}, false), std::vector<int>{});
  EXPECT_EQ(verdicts(at(2'500'000, false)), (std::map<int, std::string>{{1, "held alarm"}, {2, "clear"}}))
      << "2 held nothing when it came back, and its tracker went away 2 s ago";
  // The video tracker has been away exactly 2 s, 3.5 - 1.5, so the limit itself already ends the
  // hold. Scenario 2 is just clear: it held nothing that could have ended.
  EXPECT_EQ(verdicts(at(3'500'000, false)), (std::map<int, std::string>{{1, "clear, ended"}, {2, "clear"}}));
}

// What the overlay is given shows each alarm scenario's alarm as its
// verdict decides it, side by side with the verdict, on the plain and the
// radar camera's scenes: while an alarm is held (the motion tracker away),
// the area and the objects that raised it and are still there are drawn
// alarming, whatever their own state; once the verdict is clear, or while a
// first decision waits, neither the area nor an object whose own state
// alarms is; an object of several scenarios is drawn alarming when one of
// them alarms for it; the area of scenario 4 is drawn beside the object of
// id 4; a fence, whose verdict follows each crossing and its own alarm
// state, is drawn as before.
TEST_F(ScenarioDeviceBusTest, TheOverlayDrawsEachScenariosAlarmAsItsVerdictSays) {
  using Results = std::map<int, std::vector<AnalyzedSceneObject>>;
  // One call of the device: the time and tracker state of the scene, what each scenario then
  // returns, and the verdicts and drawn alarms expected from it.
  struct Step {
    double at;  // seconds; the tracker, when away, went at 1.5 s
    bool tracker;
    Results results;
    std::map<int, std::string> verdicts;
    // Names are sorted as text, so digits come before "area" and an expectation reads "5 area1" or
    // "10 area6".
    std::string drawnAlarming;  // "area<scenario>" and object ids, sorted
  };
  struct Row {
    const char* name;
    // The flag is passed on to insertScenario as the first value of its second argument.
    std::vector<std::pair<int, bool>> scenarios;  // id, whose alarm needs the tracker
    std::vector<Step> steps;
    // Chooses what the scenario's own area looks like: a fence instead of an include area.
    bool fences = false;
  };
  const auto person = [](int id) { return analyzed(id, true, "human"); };
  const auto standing = [](int id) {
    AnalyzedSceneObject o = analyzed(id, true, "human");
    o.alarmDetectionState.filteredOut = true;  // only the tracker confirms them
    return o;
  };
  const auto quiet = [](int id) { return analyzed(id, false, "human"); };
  const auto unclassified = [](int id) { return analyzed(id, true, "unknown"); };  // alarms by its own state
  const auto area = [](int scenario) { return analyzed(scenario, true, "includeArea"); };
  const auto fence = [](int scenario) { return analyzed(scenario, true, "fence"); };
  // The tracker leaves at 1.5 s and the hold lasts 2 s. In the first row 3.4 s is 1.9 s after that
  // and still held, 3.5 s is 2.0 s after and ends it. During the hold person 5 and the area stay
  // alarming, whereas person 9, who appeared later and did not raise the alarm, is not drawn so.
  const std::vector<Row> rows = {
      {"a person stands through a hold, then it ends",
       {{1, true}},
       {{1.0, true, {{1, {person(5), quiet(6), area(1)}}}, {{1, "alarm"}}, "5 area1"},
        {2.0, false, {{1, {person(5), quiet(6), area(1)}}}, {{1, "alarm"}}, "5 area1"},
        {2.5, false, {{1, {standing(5), quiet(6)}}}, {{1, "held alarm"}}, "5 area1"},
        {3.0, false, {{1, {standing(5), standing(9), quiet(6)}}}, {{1, "held alarm"}}, "5 area1"},
        // Gone from the scene, the person is drawn where last seen: nobody
        // confirms they left while the hold lasts.
        {3.4, false, {{1, {standing(9), quiet(6)}}}, {{1, "held alarm"}}, "5 area1"},
        {3.5, false, {{1, {standing(9), unclassified(8), area(1)}}}, {{1, "clear, hold ended"}}, ""},
        {3.6, false, {{1, {standing(9), unclassified(8), area(1)}}}, {{1, "clear"}}, ""}}},
      {"a first decision waits for a person not yet confirmed",
       {{2, false}},
       {{1.0, true, {{2, {standing(7), unclassified(8), area(2)}}}, {{2, "held clear"}}, ""},
        {1.5, true, {{2, {person(7), area(2)}}}, {{2, "alarm"}}, "7 area2"}}},
      {"the tracker present: the area of scenario 4 and the person of id 4",
       {{4, true}},
       {{1.0, true, {{4, {person(4), area(4)}}}, {{4, "alarm"}}, "4 area4"},
        {2.0, true, {{4, {quiet(4), area(4)}}}, {{4, "clear, own alarm"}}, "area4"},
        {3.0, true, {{4, {quiet(4)}}}, {{4, "clear"}}, ""}}},
      {"one person in a scenario that holds an alarm and in one that is clear",
       {{3, false}, {1, true}},
       {{1.0, true, {{3, {quiet(5)}}, {1, {person(5), area(1)}}}, {{1, "alarm"}, {3, "clear"}}, "5 area1"},
        {2.5, false, {{3, {standing(5)}}, {1, {standing(5)}}}, {{1, "held alarm"}, {3, "clear"}}, "5 area1"},
        {3.5,
         false,
         {{3, {standing(5)}}, {1, {standing(5)}}},
         {{1, "clear, hold ended"}, {3, "clear"}},
         ""}}},
      {"a fence: a crossing, then its own alarm state",
       {{6, false}},
       {{1.0, true, {{6, {person(10), fence(6)}}}, {{6, "alarm"}}, "10 area6"},
        {2.0, false, {{6, {quiet(10), fence(6)}}}, {{6, "clear, own alarm"}}, "area6"},
        {3.0, false, {{6, {quiet(10)}}}, {{6, "clear"}}, ""}},
       true},
  };
  // The order of the questions matters. A held verdict is named first whatever else is set, and
  // "hold ended" comes before "own alarm", so a verdict with both is reported as the former.
  const auto said = [](const AlarmVerdict& v) -> std::string {
    if (v.held) return v.alarming ? "held alarm" : "held clear";
    if (v.alarming) return "alarm";
    return v.holdEnded ? "clear, hold ended" : v.ownAlarm ? "clear, own alarm" : "clear";
  };
  // Reduces the render list to the names drawn alarming. Count objects are passed over, since only
  // alarm scenarios take part here, and the set sorts the names and drops duplicates.
  const auto drawnAlarming = [](const RenderMessage& render) {
    std::set<std::string> drawn;
    for (const RenderObject& entry : render.getObjects()) {
      const auto* object = std::get_if<AnalyzedSceneObject>(&entry);
      if (object == nullptr || !object->alarmDetectionState.isAlarming()) continue;
      // An area has the id of its scenario, so scenario 4's area and person 4 have the same
      // number. showsScenarioArea tells them apart; without the prefix the set would merge the two
      // into one.
      drawn.insert((showsScenarioArea(*object) ? "area" : "") + std::to_string(object->id));
    }
    std::string out;
    for (const std::string& name : drawn) out += (out.empty() ? "" : " ") + name;
    return out;
  };
  for (const char* profile : {"video", "radarVideo"}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + " on " + profile);
      // A new device for each row and profile, so that no held alarm passes from one row into the
      // next. The hold of 2 s is the one the times in the steps are chosen for.
      ScenarioDevice device(kDevice, 1.5f, false, std::make_unique<DefaultTriggerStrategyFactory>(), 2s);
      std::map<int, ScriptedScenario*> scenarios;
      for (const auto& [id, tracked] : row.scenarios) {
        auto scenario = alarmScenario(id, profile, {});
        scenario->area = row.fences ? fence(id) : area(id);
        // Kept so that later steps can change the results of a scenario the device owns. It stays
        // valid through the row because the device is not cleared in it.
        scenarios[id] = scenario.get();
        device.insertScenario(std::move(scenario), {tracked, 3s});
      }
      for (const Step& step : row.steps) {
        // Replaces results only for the scenarios the step names; another would keep those of the
        // step before. at() throws for an id the row did not declare.
        for (const auto& [id, results] : step.results) scenarios.at(id)->results = results;
        // Seconds to microseconds, cut to a whole number. The step that must meet the limit
        // exactly, 3.5, is exact in binary and gives 3,500,000, so the cut cannot make it fall
        // short of the 2 s.
        FusedScene fused = scene(static_cast<long long>(step.at * 1e6), {}, profile);
        fused.motionInputDelivered = step.tracker;
        // Set only while the tracker is away. It stays at the same moment through the steps, since
        // the hold is counted from there and not from the scene before.
        if (!step.tracker) fused.motionInputMissingSince = 1'500'000;
        const Posted posted = run(device, {fused});
        ASSERT_TRUE(posted.analyzed && posted.render);
        std::map<int, std::string> verdicts;
        for (int id : posted.analyzed->getAnalyzerIds()) verdicts[id] = said(posted.analyzed->getVerdict(id));
        EXPECT_EQ(verdicts, step.verdicts) << "at " << step.at << " s";
        EXPECT_EQ(drawnAlarming(*posted.render), step.drawnAlarming) << "at " << step.at << " s";
      }
    }
  }
}

TEST_F(ScenarioDeviceBusTest, CountingMessageAndRenderDataCarryEachScenariosValues) {
  ovk::clock::ManualClockForTest clock;
  clock.setSystemTime(ovk::clock::SystemTime(std::chrono::seconds(1'700'000'000) + 200ms));
  // Scene times are microseconds of the steady clock, whereas the interval is asked in wall-clock
  // seconds. Fixing both clocks makes the conversion between them predictable.
  const long long now =
      std::chrono::duration_cast<std::chrono::microseconds>(clock.steadyNow().time_since_epoch()).count();
  const long long sceneTime = now - 2'500'000;  // 2.5 s old
  // The exact time is 1,699,999,997.7 s. The fraction is chosen so that rounding to the nearest
  // second would give 998 and be noticed.
  const long long wallSeconds = 1'699'999'997;  // 1'700'000'000.2 - 2.5, rounded down

  auto device = makeDevice();
  CountingScript a;
  a.results = {counted(11, true), counted(12, false)};
  a.accumulated = {{"human", 3}, {"vehicle", 1}};
  a.segments = {Polyline({0.f, -0.5f}, {0.f, 0.5f}), Polyline({0.f, 0.5f}, {0.5f, 0.5f})};
  a.direction = FenceAlarmDirection::RightToLeft;
  a.lastReset = 1'650'000'000;
  a.interval = EventIntervalData{{{"human", 2}}, 1'699'999'900, 1'699'999'960};
  // The script is copied into the scenario, so `a` keeps its values and serves as the expectation
  // further down.
  auto* first = add(*device, std::make_unique<Crossline>(7, a));
  CountingScript b;
  b.profile = "radarVideo";  // no such scene: empty results, but everything else filled
  b.accumulated = {{"bike", 9}};
  b.lastReset = 42;
  // Claims the crossline type but is a plain CountingScenario. It gets its place in the message
  // and in the render data all the same, with the values it returns.
  auto* second = add(*device, otherCounting(4, ConfigScenarioUtility::Type::CrosslineCounting, b));

  const Posted posted = run(*device, {scene(sceneTime, {fusedObject(11, sceneTime)})});
  ASSERT_TRUE(posted.crossline && posted.render);
  const auto& message = *posted.crossline;

  // The message lists the ids in ascending order, although 7 was inserted before 4. The render
  // data below keeps the order of insertion.
  EXPECT_EQ(message.getScenarioIds(), (std::vector<int>{4, 7}));
  ASSERT_EQ(message.getAnalysis(7).size(), 2u);
  EXPECT_EQ(message.getAnalysis(7)[1].id, 12);
  EXPECT_TRUE(message.getAnalysis(4).empty());
  EXPECT_EQ(message.getAccumulatedCounts(7), a.accumulated);
  EXPECT_EQ(message.getAccumulatedCounts(4), b.accumulated);
  EXPECT_EQ(message.getLastCountReset(7), a.lastReset);
  EXPECT_EQ(message.getLastCountReset(4), 42);
  EXPECT_EQ(message.getAlarmDirection(7), FenceAlarmDirection::RightToLeft);
  EXPECT_EQ(message.getAlarmDirection(4), FenceAlarmDirection::LeftToRight);
  // getSegments gives an optional reference, so it is checked for a value before the get() in the
  // next line follows it.
  ASSERT_TRUE(message.getSegments(7).has_value());
  EXPECT_EQ(message.getSegments(7)->get(), a.segments);
  ASSERT_TRUE(message.getEventInterval(7).has_value());
  EXPECT_EQ(message.getEventInterval(7)->counts, a.interval->counts);
  EXPECT_FALSE(message.getEventInterval(4).has_value());
  // The interval is asked at the wall-clock second the scene was seen.
  EXPECT_EQ(first->script.intervalAsked, (std::vector<long long>{wallSeconds}));
  // The interval is asked also of the scenario that found no scene, and at the same second,
  // because that second follows from the scene time of the call and not from a matching scene.
  EXPECT_EQ(second->script.intervalAsked, (std::vector<long long>{wallSeconds}));

  // Render data: one entry per counting scenario, in insertion order.
  const auto& data = posted.render->getRenderData();
  ASSERT_EQ(data.size(), 2u);
  const auto* d7 = std::get_if<CrosslineCountingScenarioRenderData>(&data[0]);
  ASSERT_NE(d7, nullptr);
  EXPECT_EQ(d7->scenarioId, 7);
  EXPECT_EQ(d7->segments, a.segments);
  EXPECT_EQ(d7->accumulatedCounts, a.accumulated);
  EXPECT_EQ(d7->alarmDirection, FenceAlarmDirection::RightToLeft);
  const auto* d4 = std::get_if<CrosslineCountingScenarioRenderData>(&data[1]);
  ASSERT_NE(d4, nullptr);
  EXPECT_EQ(d4->scenarioId, 4);
  EXPECT_EQ(d4->accumulatedCounts, b.accumulated);
  // Object 12 is drawn although it is not counted: the count flag decides between objects of one
  // id, not whether an object is shown.
  EXPECT_EQ(describe(posted.render->getObjects()), (std::vector<std::string>{"c11:", "c12:"}));
}

TEST_F(ScenarioDeviceBusTest, OccupancyMessageAndRenderDataCarryEachScenariosValues) {
  ovk::clock::ManualClockForTest clock;
  clock.setSystemTime(ovk::clock::SystemTime(std::chrono::seconds(1'800'000'000) + 900ms));
  const long long now =
      std::chrono::duration_cast<std::chrono::microseconds>(clock.steadyNow().time_since_epoch()).count();
  const long long sceneTime = now - 1'000'000;
  // One second before 1,800,000,000.9 is 1,799,999,999.9, of which only the whole seconds count.
  // Rounding would give 1,800,000,000.
  const long long wallSeconds = 1'799'999'999;

  auto device = makeDevice();
  OccupancyScript a;
  a.results = {counted(21, true)};
  a.occupancies = {{"human", 2}, {"vehicle", 3}};
  a.status = OccupancyInArea::AlarmStatus::alarm;
  a.progress = 0.75f;
  a.threshold = {Config::OccupancyThresholdOperator::LessThan, 6};
  a.interval = OccupancyInArea::EventIntervalData{{{"human", 1}}, {{"human", 4}}, {{"human", 2}}, 100, 160};
  auto* alarming = add(*device, std::make_unique<Occupancy>(8, a, Polygon(-0.2f, 0.2f, -0.2f, 0.2f)));
  OccupancyScript b;
  b.status = OccupancyInArea::AlarmStatus::pending;
  auto* pending = add(*device, std::make_unique<Occupancy>(5, b));

  // The second scene sets the scene time, the first is the one analysed. They are 10 microseconds
  // apart, so a mix-up of the two shows in the recorded times.
  const Posted posted = run(*device, {scene(sceneTime - 10), scene(sceneTime)});
  ASSERT_TRUE(posted.occupancy && posted.render);
  const auto& message = *posted.occupancy;

  EXPECT_EQ(message.getScenarioIds(), (std::vector<int>{5, 8}));
  ASSERT_EQ(message.getAnalysis(8).size(), 1u);
  EXPECT_EQ(message.getOccupancies(8), a.occupancies);
  EXPECT_EQ(message.getIncludeArea(8), Polygon(-0.2f, 0.2f, -0.2f, 0.2f));
  EXPECT_EQ(message.getAlarmStatus(8), OccupancyInArea::AlarmStatus::alarm);
  EXPECT_EQ(message.getAlarmStatus(5), OccupancyInArea::AlarmStatus::pending);
  EXPECT_EQ(message.getAlarmProgress(8), 0.75f);
  EXPECT_FALSE(message.getAlarmProgress(5).has_value());
  EXPECT_EQ(message.getThresholdTypeAndLevel(8), a.threshold);
  ASSERT_TRUE(message.getEventInterval(8).has_value());
  EXPECT_EQ(message.getEventInterval(8)->max, a.interval->max);

  // Status and progress at the scene time; progress for the sum of the occupancies.
  ASSERT_FALSE(alarming->script.statusAsked.empty());
  for (long long t : alarming->script.statusAsked) EXPECT_EQ(t, sceneTime);
  // The occupancies are 2 and 3, so the progress is asked for 5, and exactly once. The other
  // scenario has no occupancies and is asked with 0 rather than left out.
  EXPECT_EQ(alarming->script.progressAsked, (std::vector<std::pair<int, long long>>{{5, sceneTime}}));
  EXPECT_EQ(pending->script.progressAsked, (std::vector<std::pair<int, long long>>{{0, sceneTime}}));
  EXPECT_EQ(alarming->script.intervalAsked, (std::vector<long long>{wallSeconds}));
  // The scenario analyses the first video scene, not the latest one.
  ASSERT_EQ(alarming->script.rec.scenes.size(), 1u);
  EXPECT_EQ(alarming->script.rec.scenes[0].timestamp, sceneTime - 10);

  const auto& data = posted.render->getRenderData();
  ASSERT_EQ(data.size(), 2u);
  const auto* d8 = std::get_if<OccupancyInAreaScenarioRenderData>(&data[0]);
  ASSERT_NE(d8, nullptr);
  EXPECT_EQ(d8->scenarioId, 8);
  EXPECT_EQ(d8->includeArea, Polygon(-0.2f, 0.2f, -0.2f, 0.2f));
  EXPECT_EQ(d8->occupancies, a.occupancies);
  EXPECT_TRUE(d8->alarming);
  const auto* d5 = std::get_if<OccupancyInAreaScenarioRenderData>(&data[1]);
  ASSERT_NE(d5, nullptr);
  EXPECT_EQ(d5->scenarioId, 5);
  EXPECT_FALSE(d5->alarming);  // pending is not the alarm value
}

TEST_F(ScenarioDeviceBusTest, RenderDataListsCountingBeforeOccupancyAndMergesObjectsAcrossFamilies) {
  auto device = makeDevice();
  // The markers name the family an entry came from, "crosser", "line" or "area", since ids 5 and 6
  // occur in more than one and the id alone would not show which object won.
  add(*device, alarmScenario(1, "video", {analyzed(5, false, "crosser"), analyzed(6, true, "crosser")}));
  CountingScript counting;
  counting.results = {counted(5, true, "line"), counted(6, true, "line")};
  add(*device, std::make_unique<Crossline>(2, counting));
  OccupancyScript occupancy;
  occupancy.results = {counted(5, true, "area"), counted(7, false, "area")};
  add(*device, std::make_unique<Occupancy>(3, occupancy));

  const Posted posted = run(*device, {scene(100)});
  ASSERT_TRUE(posted.render);
  // 5: the counted line object replaces the quiet fence object and moves to
  // the end; the area's counted 5 does not replace a counted one. 6: a count
  // never replaces an alarming analysed object.
  EXPECT_EQ(describe(posted.render->getObjects()),
            (std::vector<std::string>{"a6:crosser", "c5:line", "c7:area"}));
  const auto& data = posted.render->getRenderData();
  ASSERT_EQ(data.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<CrosslineCountingScenarioRenderData>(data[0]));
  EXPECT_TRUE(std::holds_alternative<OccupancyInAreaScenarioRenderData>(data[1]));
}

// ===========================================================================
// The render-list merge

TEST(ScenarioDeviceRender, MergeKeepsOneEntryPerIdPreferringWhatShowsAnAlarm) {
  struct Case {
    const char* name;
    RenderObject existing;
    RenderObject incoming;
    bool replaces;
  };
  // A count object replaces an entry only if it is counted and the entry is neither counted nor
  // alarming. An analysed object whose alarm has not expired replaces a count object, a quiet one
  // or an expired one. A quiet one with loitering progress replaces an analysed entry without
  // progress, even an alarming one, but no count object. On a tie the existing entry stays.
  const Case cases[] = {
      // A new count object, by its alarm flag.
      {"counted count vs quiet analysed", analyzed(1, false, "old"), counted(1, true, "new"), true},
      {"counted count vs alarming analysed", analyzed(1, true, "old"), counted(1, true, "new"), false},
      {"counted count vs uncounted count", counted(1, false, "old"), counted(1, true, "new"), true},
      {"counted count vs counted count", counted(1, true, "old"), counted(1, true, "new"), false},
      {"uncounted count vs quiet analysed", analyzed(1, false, "old"), counted(1, false, "new"), false},
      {"uncounted count vs uncounted count", counted(1, false, "old"), counted(1, false, "new"), false},
      // A new analysed object against a count object.
      {"alarming analysed vs counted count", counted(1, true, "old"), analyzed(1, true, "new"), true},
      {"quiet analysed vs uncounted count", counted(1, false, "old"), analyzed(1, false, "new", 0.5f), false},
      // A new analysed object against an analysed one.
      {"alarming vs quiet", analyzed(1, false, "old"), analyzed(1, true, "new"), true},
      {"alarming vs alarming", analyzed(1, true, "old"), analyzed(1, true, "new"), false},
      {"alarming vs expired alarming", analyzed(1, true, "old", std::nullopt, true), analyzed(1, true, "new"), true},
      {"expired vs expired", analyzed(1, true, "old", std::nullopt, true),
       analyzed(1, true, "new", std::nullopt, true), false},
      {"alarming with progress vs alarming", analyzed(1, true, "old"), analyzed(1, true, "new", 0.5f), false},
      {"quiet with progress vs alarming", analyzed(1, true, "old"), analyzed(1, false, "new", 0.5f), true},
      {"quiet with progress vs quiet", analyzed(1, false, "old"), analyzed(1, false, "new", 0.5f), true},
      {"quiet with progress vs progress", analyzed(1, false, "old", 0.2f), analyzed(1, false, "new", 0.5f), false},
      {"quiet vs quiet", analyzed(1, false, "old"), analyzed(1, false, "new"), false},
      {"quiet vs alarming", analyzed(1, true, "old"), analyzed(1, false, "new"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A neighbour with another id, added between the two rivals. It makes the position visible: an
    // entry that is kept stays before it, one that is replaced ends up after it.
    const RenderObject other = analyzed(9, false, "other");
    RenderMerge merge;
    merge.add(c.existing);
    merge.add(other);
    merge.add(c.incoming);
    const std::vector<RenderObject> list = merge.take();
    // A replaced entry moves to the end.
    const std::string kept = describe(c.replaces ? c.incoming : c.existing);
    EXPECT_EQ(describe(list), c.replaces ? (std::vector<std::string>{"a9:other", kept})
                                         : (std::vector<std::string>{kept, "a9:other"}));
  }
}

TEST(ScenarioDeviceRender, MergeAppendsNewIds) {
  // Both kinds of object and ids that are not sorted: the result has to follow the order of
  // adding, with neither sorting nor grouping by kind.
  const RenderObject objects[] = {analyzed(3, false), counted(1, false), analyzed(2, true)};
  RenderMerge merge;
  for (const RenderObject& object : objects) merge.add(object);
  std::vector<int> ids;
  for (const auto& object : merge.take()) ids.push_back(idOf(object));
  EXPECT_EQ(ids, (std::vector<int>{3, 1, 2}));
}

// A merge serves scene after scene: what an id held in an earlier list
// neither stays nor misplaces it, also once dropped ids are pruned.
TEST(ScenarioDeviceRender, MergeStartsEachListAfresh) {
  RenderMerge merge;
  const RenderObject first[] = {analyzed(5, true, "a"), analyzed(6, false, "b")};
  for (const RenderObject& object : first) merge.add(object);
  EXPECT_EQ(describe(merge.take()), (std::vector<std::string>{"a5:a", "a6:b"}));
  // Id 6 was second in the first list and is first here. The alarming "e" then replaces the quiet
  // "c" and moves to the end, behind 7. An old position of 6 would remove the wrong entry.
  const RenderObject second[] = {analyzed(6, false, "c"), analyzed(7, false, "d"), analyzed(6, true, "e")};
  for (const RenderObject& object : second) merge.add(object);
  EXPECT_EQ(describe(merge.take()), (std::vector<std::string>{"a7:d", "a6:e"}));
  // Many ids seen once each, then an id of the first list again.
  for (int id = 100; id < 400; ++id) {
    // Built in place: moving a variant of these into a vector makes gcc 12
    // at -O2 warn of the other alternative's trail as uninitialised.
    const RenderObject object = analyzed(id, false, "x");
    merge.add(object);
    EXPECT_EQ(merge.take().size(), 1u);
  }
  // Quiet, whereas id 5 was alarming in the first list. If that old entry still counted, the new
  // object would lose against it and the list would stay empty. The second add is a tie and leaves
  // one entry.
  const RenderObject again = analyzed(5, false, "f");
  merge.add(again);
  merge.add(again);
  EXPECT_EQ(describe(merge.take()), (std::vector<std::string>{"a5:f"}));
  // Whatever an unfinished list held is forgotten.
  merge.add(again);
  merge.clear();
  EXPECT_TRUE(merge.take().empty());
}

// The device clears the merge before every scene and takes the list after
// it: a steady set of ids, however many, reuses the merge's memory.
TEST(ScenarioDeviceRender, MergeKeepsItsMemoryForASteadySetOfIds) {
  for (int count : {10, 60, 200, 500}) {
    SCOPED_TRACE(count);
    std::vector<RenderObject> objects;
    // In place, as above: a temporary variant moved in gets the same warning.
    for (int id = 0; id < count; ++id) objects.emplace_back(analyzed(id, false, "x"));
    RenderMerge merge;
    // Starts at a value that cannot pass for the expected 0, should the loop not run.
    int lastAdds = -1;
    for (int scene = 0; scene < 3; ++scene) {
      // Only the clearing and adding are measured; take() lies outside. The first round may
      // allocate as much as it needs, and only the third is compared with 0, when the memory of
      // the earlier rounds has to be enough for the same ids.
      lastAdds = testing::allocationsOf([&] {
        merge.clear();
        for (const RenderObject& object : objects) merge.add(object);
      });
      EXPECT_EQ(merge.take().size(), objects.size());
    }
    EXPECT_EQ(lastAdds, 0);
  }
}

// ===========================================================================
// The PTZ guard

struct PtzEvent {
  enum Kind { Move, Preset } kind;
  long long time;
  bool flag;      // moving, or on the preset
  int token = 0;  // preset events only
};

// Takes a time and a flag and is no relative of std::move, which is written with its namespace
// throughout.
PtzEvent move(long long time, bool moving) { return {PtzEvent::Move, time, moving}; }
PtzEvent arrive(long long time, int token) { return {PtzEvent::Preset, time, true, token}; }
PtzEvent leave(long long time, int token) { return {PtzEvent::Preset, time, false, token}; }

// Sends the events in list order, whatever their times. A row may thus report a movement with an
// earlier time than the arrival before it, as the clear test does with 1000 and then 500.
void apply(ScenarioDevice& device, const std::vector<PtzEvent>& events) {
  for (const PtzEvent& e : events) {
    if (e.kind == PtzEvent::Move)
      ptzMove(device, e.time, e.flag);
    else
      ptzPreset(device, e.time, e.token, e.flag);
  }
}

TEST(ScenarioDevicePtz, GuardFollowsMovementAndPresetState) {
  struct Case {
    const char* name;
    std::vector<PtzEvent> events;
    int preset;
    long long time;
    bool analyze;
  };
  // While the camera moves, no row allows analysis. At rest, an unbound scenario needs a time not
  // before the last movement, or not before an arrival on preset -2: 700 passes after arrive(500,
  // -2) and move(1000, false). The others need a known preset, a bound one its own, and a time not
  // before the arrival. Stopping does not clear the preset, and arriving again moves its time
  // forward, so 2000 fails after an arrival at 3000.
  const Case cases[] = {
      // Unbound scenarios (-2): after the last movement.
      {"unbound, nothing happened", {}, -2, 0, true},
      {"unbound, at the movement time", {move(1000, false)}, -2, 1000, true},
      {"unbound, just before the movement", {move(1000, false)}, -2, 999, false},
      {"unbound, while moving", {move(1000, true)}, -2, 5000, false},
      {"unbound, stopped later", {move(1000, true), move(2000, false)}, -2, 2000, true},
      {"unbound, before the movement but on preset -2 since", {arrive(500, -2), move(1000, false)}, -2, 700, true},
      {"unbound, before the movement and before preset -2", {arrive(800, -2), move(1000, false)}, -2, 700, false},
      {"unbound, before the movement on another preset", {arrive(500, 3), move(1000, false)}, -2, 700, false},
      // Any preset (-1): on some known preset.
      {"any, no preset known", {}, -1, 5000, false},
      {"any, on a preset at its time", {arrive(1000, 3)}, -1, 1000, true},
      {"any, before the arrival", {arrive(1000, 3)}, -1, 999, false},
      {"any, after leaving it", {arrive(1000, 3), leave(2000, 3)}, -1, 3000, false},
      {"any, while moving", {arrive(1000, 3), move(1500, true)}, -1, 3000, false},
      // A bound preset: that preset, since arriving.
      {"bound, on it at its time", {arrive(1000, 4)}, 4, 1000, true},
      {"bound, before arriving", {arrive(1000, 4)}, 4, 999, false},
      {"bound, on another preset", {arrive(1000, 5)}, 4, 2000, false},
      {"bound, after leaving it", {arrive(1000, 4), leave(2000, 4)}, 4, 3000, false},
      {"bound, leaving another preset changes nothing", {arrive(1000, 4), leave(2000, 5)}, 4, 3000, true},
      {"bound, token -1 arrival ignored", {arrive(1000, 4), arrive(2000, -1)}, 4, 1500, true},
      {"bound, token -1 leave ignored", {arrive(1000, 4), leave(2000, -1)}, 4, 1500, true},
      {"bound, re-arrival moves the preset time", {arrive(1000, 4), arrive(3000, 4)}, 4, 2000, false},
      {"bound, while moving", {arrive(1000, 4), move(1500, true)}, 4, 3000, false},
      {"bound, after moving stopped", {arrive(1000, 4), move(1500, true), move(1600, false)}, 4, 3000, true},
      {"bound, never arrived", {}, 4, 3000, false},
      // Times compare as signed 64-bit values.
      {"unbound, negative time before a zero movement", {move(0, false)}, -2, -1, false},
      {"bound, huge times", {arrive(4'000'000'000'000'000'000LL, 4)}, 4, 4'000'000'000'000'000'001LL, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new device for each row, because the movement and preset state lasts and would otherwise
    // add up across the table.
    auto device = makeDevice(/*ptz=*/true);
    apply(*device, c.events);
    EXPECT_EQ(device->shouldAnalyzeScene(c.preset, c.time), c.analyze);
  }
}

TEST(ScenarioDevicePtz, NonPtzDeviceAlwaysAnalyses) {
  auto device = makeDevice(/*ptz=*/false);
  EXPECT_FALSE(device->isPtzDevice());
  // Ends with the camera reported as moving, which on a PTZ device would block each of the presets
  // tried below. Here the events must have no influence.
  apply(*device, {arrive(1000, 4), move(2000, true)});
  for (int preset : {-2, -1, 4, 7}) {
    SCOPED_TRACE(preset);
    EXPECT_TRUE(device->shouldAnalyzeScene(preset, 0));
  }
}

TEST_F(ScenarioDeviceBusTest, GuardedScenariosOfEveryFamilyKeepEmptyEntriesAndLogNothing) {
  auto device = makeDevice(/*ptz=*/true);
  auto alarmOwned = alarmScenario(1, "video", {analyzed(1, true)});
  // Set before the scenario is handed over. Scenario 2 gets no preset and stands for the unbound
  // case.
  alarmOwned->setPtzPreset(4);
  auto* alarmOnPreset = add(*device, std::move(alarmOwned));
  auto* alarmUnbound = add(*device, alarmScenario(2, "video", {analyzed(2, true)}));
  CountingScript countingScript;
  countingScript.results = {counted(3, true)};
  auto countingOwned = std::make_unique<Crossline>(3, countingScript);
  countingOwned->setPtzPreset(5);
  auto* counting = add(*device, std::move(countingOwned));
  OccupancyScript occupancyScript;
  occupancyScript.results = {counted(4, true)};
  auto occupancyOwned = std::make_unique<Occupancy>(4, occupancyScript);
  occupancyOwned->setPtzPreset(4);
  auto* occupancy = add(*device, std::move(occupancyOwned));

  // On preset 4 since 1000, last movement at 3000: the guard compares the
  // latest scene time (3000), not the first scene's.
  apply(*device, {arrive(1000, 4), move(3000, false)});
  ovk::log::CaptureForTest capture;
  Posted posted = run(*device, {scene(3000, {fusedObject(1, 3000)}), scene(2000)});
  EXPECT_EQ(alarmOnPreset->rec.scenes.size(), 1u);
  EXPECT_EQ(alarmUnbound->rec.scenes.size(), 1u);
  EXPECT_TRUE(counting->script.rec.scenes.empty());  // bound to preset 5
  EXPECT_EQ(occupancy->script.rec.scenes.size(), 1u);
  ASSERT_TRUE(posted.crossline);
  EXPECT_TRUE(posted.crossline->containsScenarioId(3));
  EXPECT_TRUE(posted.crossline->getAnalysis(3).empty());

  // While moving nothing runs, whatever the preset, and nothing is looked up.
  ptzMove(*device, 4000, true);
  posted = run(*device, {scene(5000, {fusedObject(1, 5000)})});
  // Still 1 from the first run, since the records add up over both. A second entry would mean that
  // the scenario ran while the camera moved.
  EXPECT_EQ(alarmOnPreset->rec.scenes.size(), 1u);
  EXPECT_EQ(alarmUnbound->rec.scenes.size(), 1u);
  EXPECT_EQ(occupancy->script.rec.scenes.size(), 1u);
  ASSERT_TRUE(posted.analyzed && posted.crossline && posted.occupancy && posted.render);
  EXPECT_EQ(posted.analyzed->getAnalyzerIds(), (std::vector<int>{1, 2}));
  EXPECT_TRUE(posted.analyzed->getAnalysis(1).empty());
  EXPECT_TRUE(posted.analyzed->getAnalysis(2).empty());
  EXPECT_TRUE(posted.crossline->getAnalysis(3).empty());
  EXPECT_TRUE(posted.occupancy->getAnalysis(4).empty());
  EXPECT_TRUE(posted.render->getObjects().empty());
  EXPECT_EQ(posted.render->getRenderData().size(), 2u);
  // The capture spans both runs. A blocked scenario is turned away before its profile is looked
  // up, so it does not cause the line that a missing scene would.
  EXPECT_EQ(capture.count(LOG_INFO, "No match for fusion profile: video\n"), 0);
  // The storage is still updated.
  EXPECT_EQ(device->getTrackingObjects().getSize(), 1);
}

// ===========================================================================
// Commands

TEST(ScenarioDeviceCommands, SendAlarmPutsOnlyThatScenarioIntoItsAlarmState) {
  auto device = makeDevice();
  auto* one = add(*device, std::make_unique<ScriptedScenario>(1));
  auto* two = add(*device, std::make_unique<ScriptedScenario>(2));
  // The command works on the whole device: the named scenario enters its alarm state and the
  // others leave theirs. That is why an id nobody has, 99 below, clears the last alarm instead of
  // being ignored.
  device->handleSendAlarm(2);
  EXPECT_FALSE(one->isInAlarmState());
  EXPECT_TRUE(two->isInAlarmState());
  device->handleSendAlarm(1);
  EXPECT_TRUE(one->isInAlarmState());
  EXPECT_FALSE(two->isInAlarmState());
  device->handleSendAlarm(99);
  EXPECT_FALSE(one->isInAlarmState());
  EXPECT_FALSE(two->isInAlarmState());
}

TEST(ScenarioDeviceCommands, SendCountReachesEveryCountingScenarioWithThatId) {
  auto device = makeDevice();
  auto* a = add(*device, std::make_unique<Crossline>(5));
  // The same id 5 as the scenario before, and a different class and type. Ids need not be unique
  // among counting scenarios, so the device must not stop at the first match.
  auto* b = add(*device, otherCounting(5, ConfigScenarioUtility::Type::Unknown));
  auto* c = add(*device, std::make_unique<Crossline>(6));
  device->handleSendCount(5);
  EXPECT_EQ(a->script.sendCountCalls, 1);
  EXPECT_EQ(b->script.sendCountCalls, 1);
  EXPECT_EQ(c->script.sendCountCalls, 0);
}

TEST(ScenarioDeviceCommands, ResetPassthroughOnlyForCrosslineScenariosOfThatId) {
  auto device = makeDevice();
  auto* target = add(*device, std::make_unique<Crossline>(5));
  auto* otherId = add(*device, std::make_unique<Crossline>(6));
  // Same id as the target, and its type says crossline counting, but the object is of another
  // class. It has no passthrough to reset, so the device warns for it and still resets the real
  // one.
  add(*device, otherCounting(5, ConfigScenarioUtility::Type::CrosslineCounting));
  target->countDown();
  target->countDown();
  otherId->countDown();
  // 5 less two counts. Checked first, so that the 5 after the reset cannot simply be the untouched
  // starting value.
  ASSERT_EQ(target->getPassthrough(), 3);

  ovk::log::CaptureForTest capture;
  device->handleResetPassthroughMessage(std::make_shared<ResetPassthroughMessage>(5));

  EXPECT_EQ(target->getPassthrough(), 5);
  // Scenario 6 was counted down once, from 5 to 4, and must stay there: the reset goes by id and
  // not to the whole device.
  EXPECT_EQ(otherId->getPassthrough(), 4);
  EXPECT_EQ(capture.lines(),
            (std::vector<ovk::log::Line>{
                {LOG_WARNING, "Failed to reset passthrough for scenario 5: Not a crossline counting scenario.\n"}}));
}

TEST(ScenarioDeviceCommands, ResetAccumulatedCountsWarnsForNonCrosslineScenarios) {
  auto device = makeDevice();
  add(*device, std::make_unique<Crossline>(5));
  add(*device, otherCounting(6, ConfigScenarioUtility::Type::Unknown));
  // Two scenarios share id 6, one of them with the crossline type. Each gets its own warning, so
  // the type makes no difference and two equal lines are expected.
  add(*device, otherCounting(6, ConfigScenarioUtility::Type::CrosslineCounting));

  ovk::log::CaptureForTest capture;
  device->handleResetAccumulatedCountsMessage(std::make_shared<ResetAccumulatedCountsMessage>(5));
  EXPECT_TRUE(capture.lines().empty());
  device->handleResetAccumulatedCountsMessage(std::make_shared<ResetAccumulatedCountsMessage>(6));
  EXPECT_EQ(capture.count(LOG_WARNING,
                          "Failed to reset accumulated counts for scenario 6: Not a crossline counting scenario.\n"),
            2);
  EXPECT_EQ(capture.lines().size(), 2u);
  // An id that no scenario has passes without a line. The capture still holds the two from before,
  // so the size stays 2.
  device->handleResetAccumulatedCountsMessage(std::make_shared<ResetAccumulatedCountsMessage>(7));
  EXPECT_EQ(capture.lines().size(), 2u);
}

// ===========================================================================
// Configuration operations

TEST(ScenarioDeviceStates, TakingStatesLeavesEmptiedOnesBehind) {
  auto device = makeDevice();
  add(*device, std::make_unique<Crossline>(5));
  add(*device, std::make_unique<Crossline>(2));
  // Not a crossline scenario, whatever its type says: no state to take.
  add(*device, otherCounting(7, ConfigScenarioUtility::Type::CrosslineCounting));
  add(*device, std::make_unique<Occupancy>(9));
  add(*device, std::make_unique<Occupancy>(3));

  // Moves the states out of the scenarios, keyed by scenario id, so that counts can outlast the
  // scenarios they came from. The caller owns them afterwards, and the scenarios themselves stay
  // in the device.
  auto crossline = device->takeCrosslineCountingStates();
  auto occupancy = device->takeOccupancyInAreaStates();
  ASSERT_EQ(crossline.size(), 2u);
  for (const auto& [id, state] : crossline) {
    EXPECT_FALSE(state.isEmpty());
    EXPECT_EQ(state.getScenarioId(), id);
  }
  // Adding the two lookups checks that both ids are there without relying on the order of the map.
  // With a size of 2 it also rules out an entry for scenario 7.
  EXPECT_EQ(crossline.count(2) + crossline.count(5), 2u);
  ASSERT_EQ(occupancy.size(), 2u);
  for (const auto& [id, state] : occupancy) {
    EXPECT_FALSE(state.isEmpty());
    EXPECT_EQ(state.getScenarioId(), id);
  }
  EXPECT_EQ(occupancy.count(3) + occupancy.count(9), 2u);

  // The scenarios kept emptied states.
  for (const auto& [id, state] : device->takeCrosslineCountingStates()) EXPECT_TRUE(state.isEmpty()) << id;
  for (const auto& [id, state] : device->takeOccupancyInAreaStates()) EXPECT_TRUE(state.isEmpty()) << id;
}

TEST_F(ScenarioDeviceBusTest, ClearDropsScenariosAndObjectsButKeepsThePtzState) {
  // Built directly because it needs its own number and aspect ratio, which are read back below.
  // The factory is handed over for good, so tracking objects created after the clear depend on the
  // device still having it.
  auto device = std::make_unique<ScenarioDevice>(4, 16.0f / 9.0f, true, std::make_unique<DefaultTriggerStrategyFactory>());
  EXPECT_EQ(device->getDeviceNbr(), 4);
  EXPECT_EQ(device->getAspectRatio(), 16.0f / 9.0f);
  EXPECT_TRUE(device->isPtzDevice());
  EXPECT_FALSE(device->hasScenarios());

  add(*device, std::make_unique<ScriptedScenario>(1));
  add(*device, std::make_unique<Crossline>(2));
  add(*device, std::make_unique<Occupancy>(3));
  apply(*device, {arrive(1000, 4), move(500, false)});
  // The result is not needed, but going through run takes the messages out of the collector.
  // Otherwise the run at the end would find these first.
  run(*device, {scene(2000, {fusedObject(1, 2000), fusedObject(2, 2000)})});
  ASSERT_EQ(device->getTrackingObjects().getSize(), 2);
  ASSERT_TRUE(device->hasScenarios());

  device->clear();

  EXPECT_FALSE(device->hasScenarios());
  EXPECT_EQ(device->getTrackingObjects().getSize(), 0);
  // The arrival on preset 4 at 1000 and the movement at 500 have to survive the clear: 1000 is
  // allowed, 999 is before the arrival, and 499 is before the movement. The camera does not move
  // because of a new configuration, and a device that forgot its preset would refuse scenario
  // presets until the next event.
  EXPECT_TRUE(device->shouldAnalyzeScene(4, 1000));
  EXPECT_FALSE(device->shouldAnalyzeScene(4, 999));
  EXPECT_FALSE(device->shouldAnalyzeScene(-2, 499));
  // Still usable afterwards; the trigger-strategy factory is still there.
  const Posted posted = run(*device, {scene(3000, {fusedObject(1, 3000)})});
  // No scenario is left, so only the render message comes. The fused object is stored
  // nevertheless, and as the only one, since the two from before the clear are gone.
  EXPECT_EQ(posted.types, (std::vector<std::string>{"render"}));
  EXPECT_EQ(device->getTrackingObjects().getSize(), 1);
}

}  // namespace
}  // namespace scw
