// The scenario handler on a running bus: configurations, fused scenes, PTZ
// events and commands go in as messages; what it posts back is collected.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/bus/Channel.h"
#include "app/bus/testing/BusCollector.h"
#include "app/constants/Constants.h"
#include "app/json/Json.h"
#include "app/messages/CoreMessages.h"
#include "config/ConfigParser.h"
#include "config/ConfigurationMessages.h"
#include "counting/scene/AnalyzedScene.h"
#include "counting/scene/CountingScene.h"
#include "overlay/render/RenderMessage.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "scenarios/handler/CarriedStates.h"
#include "scenarios/handler/ScenarioHandler.h"
#include "scenarios/scenarios_testing.h"

namespace scw {
namespace {

namespace fs = std::filesystem;
using Classes = std::map<std::string, float>;

// Scene times start at 100 s and not at zero. SetUp moves the manual clock by the same amount, so
// a scene stamped at(100) carries 100,100,000 µs while the steady clock reads the same distance
// from its own start.
constexpr long long kBaseUs = 100'000'000;
const Classes kHuman{{"human", 0.9f}};

// Devices 1 and 2 are the only video sources the handler gets, and only 2 is a PTZ camera. Tests
// rely on the gaps: a scenario on device 7 or 9 has no source here and so must be left out. The
// one available profile, "video", has to match the profile that scene() and key() use.
ParamSnapshot<VideoCapabilities, AnalyticsCapabilities> snapshot() {
  ParamSnapshot<VideoCapabilities, AnalyticsCapabilities> params;
  auto& sources = params.get<VideoCapabilities>().sources;
  for (int device : {1, 2}) {
    VideoSourceParams& source = sources[device];
    source.sensorAspectRatio = 16.0f / 9.0f;
    source.isFisheye = false;
    source.isPtz = device == 2;
  }
  auto& analytics = params.get<AnalyticsCapabilities>();
  analytics.hasReId = false;
  analytics.availableProfiles.value = {"video"};
  return params;
}

// The fence stands upright at x = 0 from y = -0.9 to 0.9, so an object that goes from x = -0.3 to
// x = 0.3 crosses it left to right. Only the class "human" is set, which is the default class of a
// Seen.
Config::FenceScenario fence(int id, const std::string& direction, int device = 1) {
  Config::FenceScenario scenario(id, "Fence", "fence", {device}, Config::Fence({0.0, -0.9, 0.0, 0.9}, direction));
  scenario.objectClassifications = Config::Classifications({"human"});
  return scenario;
}

// The area reaches 0.95 to each side, so the objects the motion tests place between x = -0.2 and
// 0.5 stand inside it from their first scene; nothing has to cross a border. The classes alone
// decide what the scenario watches for.
Config::MotionScenario motion(int id, std::set<std::string> classes, int device = 1) {
  Config::MotionScenario scenario(id, "Area", "motion", {device},
                                  Config::IncludeArea({-0.95, -0.95, -0.95, 0.95, 0.95, 0.95, 0.95, -0.95}));
  scenario.objectClassifications = Config::Classifications(classes);
  return scenario;
}

// The counting line has the same end points as the line in fence(). Tests that pass another device
// use it either to move the scenario (device 2) or to make it impossible to build (device 7).
Config::CrosslineCountingScenario crossline(int id, int device = 1) {
  return Config::CrosslineCountingScenario(id, "Count", "crosslineCounting", {device},
                                           Config::CountingLine({0.0, -0.9, 0.0, 0.9}, "leftToRight"),
                                           Config::PassthroughThresholdConfiguration(false, 10),
                                           Config::AccumulatedCounts(), Config::EventInterval(false));
}

// With the defaults, {7, -0.3f} is enough for a person without attributes. The order of the fields
// matters, since the tests fill them by position.
struct Seen {
  int id;
  float x;
  Classes classes = kHuman;
  std::vector<ovk::VOD::Attribute> attributes = {};
};

// Turns the short Seen entries into what fusion would post. Scene and objects share one timestamp,
// and each object is confident with confirmed motion, so the tests differ only in position, class
// and attributes. An empty list gives a scene without objects, which is still sent and analysed.
FusedScene scene(int device, long long us, const std::vector<Seen>& seen) {
  FusedScene out;
  out.deviceNbr = device;
  out.timestamp = us;
  out.fusionProfile = "video";
  for (const Seen& s : seen) {
    FusedObject object;
    object.id = s.id;
    object.timestamp = us;
    object.polygon = testing::boxAt(s.x, 0.0f, 0.1f, 0.3f);
    object.confident = true;
    object.confirmedMotion = true;
    object.classScores = s.classes;
    object.attributes = s.attributes;
    out.objects.push_back(std::move(object));
  }
  return out;
}

// The entry a scenario in its alarm state adds for its fence or area.
bool isAreaEntry(const AnalyzedSceneObject& object) {
  // The class name alone tells these entries from real objects, which carry "human" or
  // "human_head" in this file. Without this filter an alarming fence would turn up among the
  // alarming object ids.
  return object.classScores.count("fence") != 0 || object.classScores.count("includeArea") != 0;
}

// The alarming object ids of each scenario of one analysed-scene message.
std::map<int, std::set<int>> alarmsOf(const AnalyzedSceneMessage& message) {
  std::map<int, std::set<int>> alarms;
  for (int id : message.getAnalyzerIds()) {
    // Creates the empty set even if nothing alarms, so a quiet scenario shows as {1, {}}. A test
    // can then tell a scenario that stayed quiet from one that is not in the message.
    alarms[id];
    for (const auto& object : message.getAnalysis(id))
      if (object.alarmDetectionState.isAlarming() && !isAreaEntry(object)) alarms[id].insert(object.id);
  }
  return alarms;
}

// Results carry the id that objectKey() makes from the object id and the fusion profile, not the
// id the test put into the scene. Expected ids must go through here, with the same profile as
// scene().
int key(int id) { return ScenarioDevice::objectKey(id, "video"); }

// A crossline counting scenario that only records what reaches it; its
// state says whether it was carried over.
class RecordingCrossline : public CrosslineCountingScenario {
 public:
  // The state goes on to the base class, and the journal is held by reference, so it must outlive
  // each call that writes to it. The fixture owns both the journal and the handler that holds
  // these scenarios.
  RecordingCrossline(const Config::CrosslineCountingScenario& config, CrosslineCountingScenarioStateObject state,
                     std::vector<std::string>& journal)
      : CrosslineCountingScenario(config, std::move(state)), journal_(journal) {}
  // Must be the profile scene() stamps on its scenes.
  std::string getFusionProfile() const override { return "video"; }
  std::vector<CountSceneObject> analyzeImpl(const ParsedScene&) override { return {}; }
  std::map<std::string, int> getAccumulatedCounts() const override { return {}; }
  std::optional<EventIntervalData> getEventInterval(long long) override { return std::nullopt; }
  const std::vector<ovk::Geometry::Polyline>& getSegments() const override { return segments_; }
  FenceAlarmDirection getAlarmDirection() const override { return FenceAlarmDirection::LeftToRight; }
  long getLastCountReset() const override { return 0; }
  // The id in the line shows which scenario the command reached, and a command for an unknown id
  // leaves no line at all.
  void handleSendCount() override { journal_.push_back("sendCount " + std::to_string(getId())); }

 private:
  std::vector<ovk::Geometry::Polyline> segments_;
  std::vector<std::string>& journal_;
};

class ScenarioHandlerTest : public ::testing::Test {
 protected:
  // The collector is registered here, before a test creates its handler, so it is already
  // listening when the handler posts its first message. The channel has to be started before
  // receivers are added.
  void SetUp() override {
    // Scene times and the steady clock (which times alarm states) move together.
    clock_.advance(std::chrono::microseconds(kBaseUs));
    Channel::start(500, false);
    Channel::registerReceiver(collector_);
  }
  void TearDown() override {
    Channel::unregisterReceiver(collector_);
    // A test can end on a failed ASSERT before it calls startHandler(), and then there is no
    // handler to unregister. Both receivers are taken off before the channel stops.
    if (handler_) Channel::unregisterReceiver(handler_);
    Channel::stop();
  }

  // Not part of SetUp, because some tests must first put files in place, start a log capture or
  // choose their own builders. Call it before configure() or play(), or there is no handler on the
  // bus to take the messages. Without builders the handler is made by its one-argument
  // constructor.
  void startHandler(std::optional<ScenarioHandler::CountingBuilders> builders = std::nullopt) {
    handler_ = builders ? std::make_shared<ScenarioHandler>(snapshot(), *builders)
                        : std::make_shared<ScenarioHandler>(snapshot());
    Channel::registerReceiver(handler_);
  }

  // Builds crossline scenarios that record whether they got a carried state.
  ScenarioHandler::CountingBuilders recordingBuilders() {
    ScenarioHandler::CountingBuilders builders;
    // The lambda keeps the fixture's address for the journal. That holds because the handler that
    // keeps these builders is a member of the same fixture.
    builders.crossline = [this](std::unique_ptr<CrosslineCountingScenario>& out,
                                const Config::CrosslineCountingScenario& config,
                                const std::map<int, Config::Perspective>&, ScenarioDevice& device,
                                std::optional<CrosslineCountingScenarioStateObject>&& state,
                                const ParamSnapshot<AnalyticsCapabilities>&) {
      // Gives lines such as "build 3 on 1 fresh": scenario id, device number, and whether a state
      // from the configuration before was handed in.
      journal_.push_back("build " + std::to_string(config.id) + " on " + std::to_string(device.getDeviceNbr()) +
                         (state ? " carried" : " fresh"));
      // A carried state is moved into the new scenario; without one the scenario starts from a
      // state that knows only its id.
      out = std::make_unique<RecordingCrossline>(
          config, state ? std::move(*state) : CrosslineCountingScenarioStateObject(config.id), journal_);
    };
    // Leaves the scenario empty on purpose: this is the case of an occupancy scenario that is
    // configured but that its builder does not deliver.
    builders.occupancy = [](std::unique_ptr<OccupancyInAreaScenario>& out, const Config::OccupancyInAreaScenario&,
                            const std::map<int, Config::Perspective>&, ScenarioDevice&,
                            std::optional<OccupancyInAreaScenarioStateObject>&&,
                            const ParamSnapshot<AnalyticsCapabilities>&) { out.reset(); };
    return builders;
  }

  // Passes an empty device list, which is enough for tests that do not look at how further devices
  // are named in the log. By default counting files of scenarios outside the configuration are
  // removed; a test that wants them kept has to say so.
  void configure(const Config::Scenarios& scenarios, std::map<int, Config::Perspective> perspectives = {},
                 NewConfigurationMessage::OthersCountingFiles others = NewConfigurationMessage::OthersCountingFiles::Remove) {
    configureOn({}, scenarios, perspectives, others);
  }
  void configureOn(const std::vector<Config::Device>& devices, const Config::Scenarios& scenarios,
                   std::map<int, Config::Perspective> perspectives = {},
                   NewConfigurationMessage::OthersCountingFiles others = NewConfigurationMessage::OthersCountingFiles::Remove) {
    const Configuration configuration(devices, scenarios, {}, perspectives);
    Channel::sendMessage(std::make_shared<NewConfigurationMessage>(configuration, others));
    // Waits until the bus has worked through the configuration, so journal, log and files can be
    // checked as soon as the call returns.
    collector_->settle();
  }

  // Posts the scenes as one fusion step at time `ms` and waits for the results.
  void play(long long ms, std::vector<FusedScene> scenes) {
    // Advances by the difference to the last scene, as the clock takes steps and not absolute
    // times: play(0) moves it by 0, a following play(100) by 100,000 µs. Times must not go down
    // from one call to the next, or the step turns negative. The clock moves before the scenes are
    // sent, so they are handled at their own time.
    clock_.advance(std::chrono::microseconds(kBaseUs + ms * 1000 - clockUs_));
    clockUs_ = kBaseUs + ms * 1000;
    Channel::sendMessage(std::make_shared<FusedSceneMessage>(std::move(scenes)));
    collector_->settle();
  }
  long long at(long long ms) const { return kBaseUs + ms * 1000; }

  // Declared first, so it is destroyed last and the manual clock is still in place while the
  // handler and the collector go away.
  ovk::clock::ManualClockForTest clock_;
  // The time clock_ has been moved to, in scene time. It starts at kBaseUs because SetUp makes
  // that first step; whoever moves clock_ elsewhere has to update it too.
  long long clockUs_ = kBaseUs;
  std::shared_ptr<testing::BusCollector> collector_ = std::make_shared<testing::BusCollector>();
  std::shared_ptr<ScenarioHandler> handler_;
  std::vector<std::string> journal_;
};

TEST_F(ScenarioHandlerTest, FencesAlarmOnlyInTheirDirectionAndTheRenderListKeepsTheAlarm) {
  startHandler();
  Config::Scenarios scenarios;
  scenarios.fenceScenarios = {fence(1, "leftToRight"), fence(2, "rightToLeft")};
  configure(scenarios);

  // Person 7 starts left of the fence and 8 right of it; 100 ms later they have changed sides. So
  // 7 crosses left to right for fence 1, and 8 right to left for fence 2. The first scene can
  // raise no alarm, as nobody has crossed yet.
  play(0, {scene(1, at(0), {{7, -0.3f}, {8, 0.3f}})});
  play(100, {scene(1, at(100), {{7, 0.3f}, {8, -0.3f}})});

  const auto analyzed = collector_->take<AnalyzedSceneMessage>();
  ASSERT_EQ(analyzed.size(), 2u);
  EXPECT_EQ(alarmsOf(*analyzed[0]), (std::map<int, std::set<int>>{{1, {}}, {2, {}}}));
  EXPECT_EQ(alarmsOf(*analyzed[1]), (std::map<int, std::set<int>>{{1, {key(7)}}, {2, {key(8)}}}));

  const auto renders = collector_->take<RenderMessage>();
  ASSERT_EQ(renders.size(), 2u);
  std::map<int, bool> alarming;  // object id to its state in the render list
  for (const auto& object : renders[1]->getObjects()) {
    // std::get throws if the render list holds another kind of object, so the test also fails if
    // something other than analysed objects is drawn here.
    const auto& analyzedObject = std::get<AnalyzedSceneObject>(object);
    if (isAreaEntry(analyzedObject)) continue;
    // emplace() reports false for an id that is already in the map, which is how a person listed
    // once per scenario would be noticed.
    EXPECT_TRUE(alarming.emplace(analyzedObject.id, analyzedObject.alarmDetectionState.isAlarming()).second)
        << "one entry per object";
  }
  // Each object is quiet in one scenario and alarming in the other: the
  // alarming entry wins whichever scenario ran first.
  EXPECT_EQ(alarming, (std::map<int, bool>{{key(7), true}, {key(8), true}}));
  EXPECT_EQ(renders[1]->getDeviceNbr(), 1);
  EXPECT_EQ(renders[1]->getTimestamp(), at(100));
}

TEST_F(ScenarioHandlerTest, MotionScenariosOfHardHatsAndOfPeople) {
  startHandler();
  const std::vector<ovk::VOD::Attribute> noHat{{"hat_type", "no_hat", 80}};
  const std::vector<ovk::VOD::Attribute> hardHat{{"hat_type", "hard_hat", 80}};
  Config::Scenarios scenarios;
  // Exactly {"human_head"} watches for missing hard hats; anything more is motion.
  scenarios.motionScenarios = {motion(1, {"human_head"}), motion(2, {"human_head", "human"})};
  configure(scenarios);

  const Classes head{{"human_head", 0.9f}};
  // Three scenes, 100 ms apart, with nobody moving. Only the last one is checked, so the test does
  // not fix in which scene an alarm has to begin.
  for (long long ms : {0, 100, 200})
    play(ms, {scene(1, at(ms), {{1, 0.2f, head, noHat}, {2, -0.2f, head, hardHat}, {3, 0.5f, kHuman}})});

  const auto analyzed = collector_->take<AnalyzedSceneMessage>();
  ASSERT_EQ(analyzed.size(), 3u);
  const auto alarms = alarmsOf(*analyzed.back());
  // Scenario 1 picks out only the head with "no_hat": head 2 wears a hard hat and 3 is a person,
  // not a head. Scenario 2 names both classes, ignores the hat and alarms for all three.
  EXPECT_EQ(alarms.at(1), (std::set<int>{key(1)}));
  EXPECT_EQ(alarms.at(2), (std::set<int>{key(1), key(2), key(3)}));
}

TEST_F(ScenarioHandlerTest, PtzCameraAnalysesOnlyOnTheScenariosPreset) {
  startHandler();
  Config::Scenarios scenarios;
  // Both fences are on device 2, the PTZ camera. Scenario 1 is bound to preset 5, while scenario 2
  // names no preset and serves as the control: it should pause only while the camera moves.
  Config::FenceScenario onPreset = fence(1, "leftToRight", 2);
  onPreset.presets = std::vector<int>{5};
  scenarios.fenceScenarios = {onPreset, fence(2, "leftToRight", 2)};
  configure(scenarios);

  // The events are sent without waiting, and the settle() in the next play() covers them. They go
  // out before the scene, and they carry their own time, which may lie between two scenes.
  auto preset = [](long long us, int token, bool on) {
    Channel::sendMessage(std::make_shared<PtzPresetEventMessage>(PtzPresetEvent{us, token, on}));
  };
  auto movement = [](long long us, bool moving) {
    Channel::sendMessage(std::make_shared<PtzMovementEventMessage>(PtzMovementEvent{us, moving}));
  };
  // Which scenarios analysed the scene (gave entries for the object).
  auto analysed = [&](long long ms) {
    // The person stays at x = -0.5 and never reaches the fence, so alarms would say nothing here.
    // What counts is whether a scenario returned an entry for the person. A paused scenario has
    // none, but the message for the scene is still expected.
    play(ms, {scene(2, at(ms), {{1, -0.5f}})});
    const auto messages = collector_->take<AnalyzedSceneMessage>();
    std::set<int> ran;
    // A fatal ASSERT cannot be used in a lambda that returns a value, so the failure is recorded
    // by hand and the empty set goes back.
    if (messages.size() != 1) {
      ADD_FAILURE() << "one analysed-scene message per scene";
      return ran;
    }
    for (int id : messages[0]->getAnalyzerIds())
      if (!messages[0]->getAnalysis(id).empty()) ran.insert(id);
    return ran;
  };

  EXPECT_EQ(analysed(0), (std::set<int>{2})) << "preset unknown";
  // Event and scene have the same timestamp, which checks the border: an arrival at exactly the
  // scene time already counts.
  preset(at(100), 5, true);
  EXPECT_EQ(analysed(100), (std::set<int>{1, 2})) << "arrived at preset 5 at the scene time";
  preset(at(150), 7, false);
  EXPECT_EQ(analysed(200), (std::set<int>{1, 2})) << "leaving another preset changes nothing";
  preset(at(250), -1, true);
  EXPECT_EQ(analysed(300), (std::set<int>{1, 2})) << "an event without a token changes nothing";
  movement(at(350), true);
  EXPECT_EQ(analysed(400), (std::set<int>{})) << "nothing while moving";
  // Two events at the same time: the camera stops and preset 5 is left. Scenario 2 running again
  // shows that the movement has ended, and scenario 1 staying out shows that the preset is no
  // longer held.
  movement(at(450), false);
  preset(at(450), 5, false);
  EXPECT_EQ(analysed(500), (std::set<int>{2})) << "left preset 5";
}

TEST_F(ScenarioHandlerTest, CommandsReachTheirScenarios) {
  startHandler(recordingBuilders());
  Config::Scenarios scenarios;
  scenarios.fenceScenarios = {fence(1, "leftToRight"), fence(2, "leftToRight", 2)};
  scenarios.crosslineCountingScenarios = {crossline(3)};
  configure(scenarios);

  // A sent alarm puts its fence (on whichever device) into the alarm state,
  // which shows as the fence's own entry.
  Channel::sendMessage(std::make_shared<SendAlarmMessage>(2));
  Channel::sendMessage(std::make_shared<SendCountMessage>(3));
  // No scenario has id 4. The journal check below would show a second "sendCount" line if the
  // command went to the wrong scenario.
  Channel::sendMessage(std::make_shared<SendCountMessage>(4));
  // The commands are finished before the scenes are played, so the alarm state is already set when
  // device 2 is analysed.
  collector_->settle();
  // Neither scene holds an object, so an entry with the class "fence" can come only from a fence's
  // own alarm state, not from somebody crossing.
  play(0, {scene(1, at(0), {}), scene(2, at(0), {})});

  std::map<int, bool> fenceEntries;
  for (const auto& message : collector_->take<AnalyzedSceneMessage>())
    for (int id : message->getAnalyzerIds())
      for (const auto& object : message->getAnalysis(id))
        if (object.classScores.count("fence")) fenceEntries[id] = true;
  EXPECT_EQ(fenceEntries, (std::map<int, bool>{{2, true}}));
  // Exactly two lines: the scenario was built once without an earlier state, and only the command
  // with its own id reached it.
  EXPECT_EQ(journal_, (std::vector<std::string>{"build 3 on 1 fresh", "sendCount 3"}));

  // The counting scenario reports on device 1; device 2 has none.
  const auto counts = collector_->take<CrosslineCountingSceneMessage>();
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0]->getDeviceNbr(), 1);
  EXPECT_TRUE(counts[0]->containsScenarioId(3));
}

TEST_F(ScenarioHandlerTest, CountingStatesGoOnOnlyOnTheirOwnDevice) {
  startHandler(recordingBuilders());
  Config::Scenarios scenarios;
  scenarios.crosslineCountingScenarios = {crossline(3), crossline(4)};
  configure(scenarios);
  // Scenario 3 stays on device 1 and goes on with its state. Scenario 4 keeps its id but moves to
  // device 2, so it starts afresh: the id alone is not enough to carry a state over. The journal
  // runs on over both configurations, hence four lines.
  scenarios.crosslineCountingScenarios = {crossline(3), crossline(4, 2)};
  configure(scenarios);
  EXPECT_EQ(journal_, (std::vector<std::string>{"build 3 on 1 fresh", "build 4 on 1 fresh", "build 3 on 1 carried",
                                                "build 4 on 2 fresh"}));
}

// A state that writes its journal line when it ends while still holding
// its counts, as the real state persists them.
class JournalState {
 public:
  JournalState(int id, std::vector<std::string>& journal) : id_(id), journal_(&journal) {}
  // The source gives up its journal, so only the last holder writes the "persist" line. Without
  // this each move into a map or out of it would add one. Declaring the move constructor also
  // rules out copies, which would persist twice.
  JournalState(JournalState&& other) noexcept : id_(other.id_), journal_(other.journal_) { other.journal_ = nullptr; }
  JournalState& operator=(JournalState&&) = delete;
  ~JournalState() {
    if (journal_) journal_->push_back("persist " + std::to_string(id_));
  }

 private:
  int id_;
  std::vector<std::string>* journal_;
};

TEST(CarriedStates, AStateThatDoesNotGoOnIsPersistedBeforeAnythingIsBuilt) {
  // Lives outside the inner block, since states still write to it while they are destroyed at the
  // end of that block.
  std::vector<std::string> journal;
  {
    // Scenario 3 stays on device 1, scenario 4 moves from device 1 to 2,
    // scenario 5 is gone.
    CarriedStates<JournalState> carried({{3, 1}, {4, 2}});
    std::map<int, JournalState> taken;
    for (int id : {3, 4, 5}) taken.emplace(id, JournalState(id, journal));
    // States 4 and 5 have to end inside this call. That puts their lines before "taken", so their
    // counts are written before a new scenario is built that might read them.
    carried.take(1, std::move(taken));
    journal.push_back("taken");
    for (int id : {3, 4}) {
      const int device = id == 3 ? 1 : 2;
      // The claimed state lives until the end of the loop pass, as a stand-alone scenario would
      // hold it. That is why "persist 3" follows "build 3 carried" and comes before scenario 4 is
      // looked at.
      const auto state = carried.claim(device, id);
      journal.push_back("build " + std::to_string(id) + (state ? " carried" : " fresh"));
    }
    journal.push_back("built");
  }
  // Nothing follows "built": when the block ends, the container holds no state that still has to
  // be persisted.
  EXPECT_EQ(journal, (std::vector<std::string>{"persist 4", "persist 5", "taken", "build 3 carried", "persist 3",
                                               "build 4 fresh", "built"}));
}

TEST_F(ScenarioHandlerTest, FilesOfScenariosThatAreGoneAreDeletedAndNothingElse) {
  // Set up before the handler exists, so the files written next are in place when the first
  // configuration is applied.
  ovk::testing::TempDeviceRoot root;
  // 3 is built; 5 (no video source) and 10 (its builder gives nothing) are
  // configured but cannot be built now: their counts are kept for later.
  const std::vector<std::string> kept = {
      crosslineCountingAccumulationPrefix + "3.json", crosslineCountingHistoryPrefix + "3",
      crosslineCountingIntervalPrefix + "3", crosslineCountingAccumulationPrefix + "5.json",
      crosslineCountingHistoryPrefix + "5", occupancyInAreaHistoryPrefix + "10", occupancyInAreaIntervalPrefix + "10"};
  // Beside them, what a save cut short by a crash leaves of 3's counts: the
  // temporary file of the atomic replace.
  const std::vector<std::string> gone = {
      crosslineCountingAccumulationPrefix + "8.json", crosslineCountingHistoryPrefix + "8",
      occupancyInAreaHistoryPrefix + "9", occupancyInAreaIntervalPrefix + "9", accumulatedCountsPath + "/stray",
      crosslineCountingAccumulationPrefix + "3.json.Q7ZK2M"};
  // The configuration file and an entry inside a subdirectory of the counting history must
  // survive, although the pruning works right next to them.
  const std::vector<std::string> untouched = {configFilePath, objectCountingHistoryPath + "/keep/inner"};
  for (const auto& path : kept) root.writeFile(path, "x");
  for (const auto& path : gone) root.writeFile(path, "x");
  for (const auto& path : untouched) root.writeFile(path, "x");

  ovk::log::CaptureForTest log;
  startHandler(recordingBuilders());
  Config::Scenarios scenarios;
  // Device 7 is not in snapshot(), so scenario 5 cannot run. Its files must still stay, because
  // the configuration names it: what counts is being configured, not being built.
  scenarios.crosslineCountingScenarios = {crossline(3), crossline(5, 7)};
  scenarios.occupancyInAreaScenarios = {Config::OccupancyInAreaScenario(
      10, "Queue", "occupancyInArea", {1}, Config::IncludeArea({-0.5, -0.5, -0.5, 0.5, 0.5, 0.5}),
      Config::OccupancyThreshold(false, 1, Config::OccupancyThresholdOperator::MoreThan, 0),
      Config::EventInterval(false))};
  configure(scenarios);

  for (const auto& path : kept) EXPECT_TRUE(fs::exists(root.at(path))) << path;
  for (const auto& path : untouched) EXPECT_TRUE(fs::exists(root.at(path))) << path;
  std::set<std::string> removed;
  for (const auto& path : gone) {
    EXPECT_FALSE(fs::exists(root.at(path))) << path;
    // The log names the path as the device knows it, without the temporary root that root.at()
    // puts in front.
    removed.insert("Remove file " + path + "\n");
  }
  std::set<std::string> logged;
  for (const auto& line : log.lines())
    if (line.text.rfind("Remove file ", 0) == 0) logged.insert(line.text);
  // Comparing whole sets works both ways: each deleted file has its line, and no line speaks of a
  // file outside the list.
  EXPECT_EQ(logged, removed);
}

// The configuration start-up runs keeps the counting files of every
// scenario, also of those it does not hold (it may stand in for a stored
// configuration that could not run); only what is no scenario's counting
// file goes. The next configuration a client sets removes the others.
TEST_F(ScenarioHandlerTest, TheConfigurationStartUpRunsKeepsEveryScenariosCountingFiles) {
  ovk::testing::TempDeviceRoot root;
  // Scenarios 8 and 9 are not in the configuration, and "-2" shows that a negative number also
  // counts as a scenario id in a file name.
  const std::vector<std::string> others = {
      crosslineCountingAccumulationPrefix + "8.json", crosslineCountingHistoryPrefix + "8",
      crosslineCountingIntervalPrefix + "8",          occupancyInAreaHistoryPrefix + "9",
      occupancyInAreaIntervalPrefix + "9",            crosslineCountingAccumulationPrefix + "-2.json"};
  // Near misses of the naming scheme: no ".json" after the id, a letter behind the number, a
  // prefix without an id, a leftover temporary file. None belongs to a scenario, so they go even
  // when the others are kept.
  const std::vector<std::string> notCounting = {
      accumulatedCountsPath + "/stray", crosslineCountingAccumulationPrefix + "8.json.Q7ZK2M",
      crosslineCountingAccumulationPrefix + "8", crosslineCountingHistoryPrefix + "8x",
      crosslineCountingIntervalPrefix, objectCountingHistoryPath + "/crossline_counting_history_"};
  for (const auto& path : others) root.writeFile(path, "x");
  for (const auto& path : notCounting) root.writeFile(path, "x");

  startHandler(recordingBuilders());
  Config::Scenarios scenarios;
  scenarios.crosslineCountingScenarios = {crossline(3)};
  configure(scenarios, {}, NewConfigurationMessage::OthersCountingFiles::Keep);
  for (const auto& path : others) EXPECT_TRUE(fs::exists(root.at(path))) << path;
  for (const auto& path : notCounting) EXPECT_FALSE(fs::exists(root.at(path))) << path;

  // The same scenarios again, now with the default Remove. Only that setting differs, so it alone
  // explains why the files of 8 and 9 disappear.
  configure(scenarios);
  for (const auto& path : others) EXPECT_FALSE(fs::exists(root.at(path))) << path;
}

TEST_F(ScenarioHandlerTest, AnIntervalDirectoryThatIsNotOursIsLeftAlone) {
  ovk::testing::TempDeviceRoot root;
  const fs::path elsewhere = root.at("/var/elsewhere");
  fs::create_directories(elsewhere);
  root.writeFile("/var/elsewhere/precious", "x");
  // The parent directory must exist before the link can be made in it. The interval path then
  // leads to a directory elsewhere, and pruning through it would delete a foreign file.
  fs::create_directories(root.at(objectCountingIntervalPath).parent_path());
  fs::create_directory_symlink(elsewhere, root.at(objectCountingIntervalPath));

  ovk::log::CaptureForTest log;
  startHandler();
  configure(Config::Scenarios());
  // A second configuration meets the same link again, which is what the check for a single log
  // line needs.
  configure(Config::Scenarios());

  EXPECT_TRUE(fs::exists(elsewhere / "precious"));
  int refusals = 0;
  for (const auto& line : log.lines())
    if (line.text.find("Not pruning " + objectCountingIntervalPath) == 0) ++refusals;
  EXPECT_EQ(refusals, 1) << "logged once";
}

TEST_F(ScenarioHandlerTest, ScenesOfADeviceWithoutScenariosAreSkipped) {
  startHandler();
  play(0, {scene(1, at(0), {{1, 0.0f}})});  // before any configuration
  Config::Scenarios scenarios;
  scenarios.fenceScenarios = {fence(1, "leftToRight", 2)};
  configure(scenarios);
  // Both devices are in one fusion step, but only device 2 has a scenario, so one of the two
  // scenes is skipped. The render messages are taken once at the end and cover all three steps: 0
  // + 1 + 0.
  play(100, {scene(1, at(100), {{1, 0.0f}}), scene(2, at(100), {{1, 0.0f}})});
  play(200, {scene(1, at(200), {{1, 0.0f}})});

  const auto renders = collector_->take<RenderMessage>();
  ASSERT_EQ(renders.size(), 1u) << "only the configured device renders";
  EXPECT_EQ(renders[0]->getDeviceNbr(), 2);
}

TEST_F(ScenarioHandlerTest, ScenariosThatCannotBeBuiltAreLeftOutAndTheRestRun) {
  // As the parser leaves such a document: flagged, but posted all the same.
  ParamSnapshot<ApplicationCapabilities, VideoCapabilities, RadarCapabilities, AnalyticsCapabilities> parserParams;
  parserParams.get<VideoCapabilities>() = snapshot().get<VideoCapabilities>();
  for (auto& [number, source] : parserParams.get<VideoCapabilities>().sources) source.resolutions = {{1920, 1080}};
  parserParams.get<RadarCapabilities>().sources[3].radarId = 3;
  parserParams.get<AnalyticsCapabilities>().maxConcurrentDetectorChannels = 2;
  auto& application = parserParams.get<ApplicationCapabilities>();
  for (auto* flag : {&application.canDrawInSpecifiedResolutions, &application.supportPerspective,
                     &application.supportSubclasses, &application.supportVisualConfirmationTrails,
                     &application.isHealthMonitoringSupported, &application.supportObjectInArea,
                     &application.supportTimeInArea, &application.supportLineCrossing,
                     &application.supportCrosslineCounting, &application.supportOccupancyInArea})
    *flag = true;
  const std::string area = R"("triggers": [{"type": "includeArea", "vertices": [[-0.9,-0.9],[-0.9,0.9],[0.9,0.9],[0.9,-0.9]]}])";
  const std::string document = R"({"devices": [{"id": 1, "type": "camera", "rotation": 0},
      {"id": 3, "type": "radar", "rotation": 0}],
    "perspectives": [],
    "scenarios": [
      {"id": 1, "name": "Radar first", "type": "motion", "devices": [{"id": 3}, {"id": 1}], "filters": [], )" +
                               area + R"(},
      {"id": 2, "name": "Unknown perspective", "type": "motion", "devices": [{"id": 1}], "perspectives": [9],
       "filters": [], )" + area + R"(},
      {"id": 4, "name": "Fine", "type": "motion", "devices": [{"id": 1}], "filters": [], )" + area + R"(}]})";
  const Json::Ptr decoded = Json::decode(document.c_str());
  ASSERT_TRUE(decoded);
  const ConfigParseResult parsed =
      ConfigParser(parserParams, ClassificationConfigurationPolicy({"human"})).parse(decoded.get());
  // Makes sure the document really is flagged. Otherwise the test would pass on a valid
  // configuration and show nothing about one with errors.
  EXPECT_TRUE(parsed.validation.hasError(Config::Parser::ValidationError::RuleViolated)) << parsed.validation.message;

  ovk::log::CaptureForTest log;
  startHandler();
  Channel::sendMessage(std::make_shared<NewConfigurationMessage>(parsed.configuration));
  collector_->settle();
  play(0, {scene(1, at(0), {})});

  const auto analyzed = collector_->take<AnalyzedSceneMessage>();
  ASSERT_EQ(analyzed.size(), 1u);
  std::set<int> ran;
  for (int id : analyzed[0]->getAnalyzerIds()) ran.insert(id);
  std::set<int> leftOut;
  for (const auto& line : log.lines()) {
    int id = 0;
    // sscanf() returns 1 once the number has been read, so other warnings are passed over and id
    // holds the scenario that was left out.
    if (line.priority == LOG_WARNING && std::sscanf(line.text.c_str(), "Scenario %d left out: ", &id) == 1)
      leftOut.insert(id);
  }
  const std::set<int> configured = {1, 2, 4};
  // The counts are 0 or 1, so they differ only if a scenario either ran or was logged, not both
  // and not neither. A scenario that vanished without a line would fail here.
  for (int id : configured) EXPECT_NE(ran.count(id), leftOut.count(id)) << "scenario " << id << " ran or was logged";
  // A radar has no video source; perspective 9 does not exist.
  EXPECT_EQ(leftOut, (std::set<int>{1, 2}));
  EXPECT_EQ(ran, (std::set<int>{4}));
}

}  // namespace

// Geometry on such coordinates overflows (Boost throws from 1e19 on); the
// object is dropped with a throttled line and the person beside it alarms.
TEST_F(ScenarioHandlerTest, ObjectsWithUnusableCoordinatesAreDroppedAndThePersonBesideThemAlarms) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Not a number, both infinities, finite values too large for the geometry, and 1001, which is an
  // ordinary number but already outside the accepted range.
  const float values[] = {nan, inf, -inf, 1e19f, -1e19f, 3e38f, 1001.0f};
  startHandler();
  Config::Scenarios scenarios;
  scenarios.motionScenarios = {motion(1, {"human"})};
  configure(scenarios);
  ovk::log::CaptureForTest log;
  // Declared outside the loops, so time keeps rising over all seven values, from 0 to 2000 ms;
  // play() could not start again at 0.
  long long ms = 0;
  for (float value : values) {
    SCOPED_TRACE(value);
    for (int step = 0; step < 3; ++step, ms += 100) {
      FusedScene fused = scene(1, at(ms), {{1, 0.2f}, {2, 0.0f}});
      // Only person 2 gets the unusable shape; person 1 stays at x = 0.2 inside the area. For 1e19
      // the added 0.1 is lost in float precision, and for infinity and NaN it changes nothing, so
      // both arguments are unusable.
      fused.objects[1].polygon = ovk::Geometry::Polygon(value, value + 0.1f, 0.0f, 0.3f);
      play(ms, {fused});
    }
    const auto analyzed = collector_->take<AnalyzedSceneMessage>();
    ASSERT_EQ(analyzed.size(), 3u);
    EXPECT_EQ(alarmsOf(*analyzed.back()).at(1), (std::set<int>{key(1)}));
    // Throws away the render messages of this value, which the test does not look at.
    collector_->take<RenderMessage>();
  }
  EXPECT_EQ(log.count(LOG_WARNING, "Fused object 2 not used since a coordinate is not finite or out of range\n"), 1)
      << "throttled: one line for 21 drops";
}

// Each configuration applied is told in one line: the scenarios that run,
// by id, with their type and camera; each one left out has its own line.
TEST_F(ScenarioHandlerTest, AnAppliedConfigurationIsLoggedOnceWithItsScenarios) {
  startHandler(recordingBuilders());
  Config::Scenarios scenarios;
  // Given in the order 5, 7, 1 and spread over three lists, so the expected line, sorted by id,
  // cannot come from simply following the input.
  scenarios.motionScenarios = {motion(5, {"human"}), motion(7, {"human"}, 9), motion(1, {"human"})};
  scenarios.fenceScenarios = {fence(3, "leftToRight", 2)};
  scenarios.crosslineCountingScenarios = {crossline(4)};
  ovk::log::CaptureForTest log;
  configure(scenarios);
  std::vector<std::string> applied;
  std::set<int> leftOut;
  for (const auto& line : log.lines()) {
    int id = 0;
    if (line.priority == LOG_INFO && line.text.rfind("Configuration applied: ", 0) == 0) applied.push_back(line.text);
    if (line.priority == LOG_WARNING && std::sscanf(line.text.c_str(), "Scenario %d left out: ", &id) == 1)
      leftOut.insert(id);
  }
  // Comparing the whole vector also checks that there is exactly one such line and that scenario 7
  // is not in it.
  EXPECT_EQ(applied, (std::vector<std::string>{
                         "Configuration applied: scenario 1 motion on camera 1, scenario 3 fence on camera 2, "
                         "scenario 4 crosslineCounting on camera 1, scenario 5 motion on camera 1\n"}));
  EXPECT_EQ(leftOut, (std::set<int>{7})) << "camera 9 has no video source";

  // Drops the first configuration's lines, so the count below concerns only the empty one, which
  // must still be logged.
  log.clear();
  configure(Config::Scenarios());
  EXPECT_EQ(log.count(LOG_INFO, "Configuration applied: no scenarios\n"), 1);
}

// The line names every device of a scenario by the kind the configuration
// gives it, the camera it runs on first.
TEST_F(ScenarioHandlerTest, AnAppliedScenarioIsLoggedWithEachOfItsDevices) {
  startHandler(recordingBuilders());
  const std::vector<Config::Device> devices{Config::Device(1, 0, "camera", true), Config::Device(2, 0, "camera", true),
                                            Config::Device(3, 0, "radar", true)};
  struct Case {
    std::vector<int> devices;
    std::string named;
  };
  // Besides one, two and three devices: radar 3 listed twice is named once, and 7, which is
  // missing from the device list, is called just "device".
  const Case cases[] = {
      {{1}, "camera 1"},
      {{1, 3}, "camera 1 and radar 3"},
      {{2, 3}, "camera 2 and radar 3"},
      {{1, 2, 3}, "camera 1, camera 2 and radar 3"},
      {{1, 3, 3}, "camera 1 and radar 3"},
      {{1, 7}, "camera 1 and device 7"},
  };
  for (const Case& c : cases) {
    Config::Scenarios scenarios;
    scenarios.motionScenarios = {motion(1, {"human"})};
    scenarios.motionScenarios[0].devices = c.devices;
    // A new capture for each case, so a line from an earlier case cannot satisfy the count. The
    // handler itself stays the same and is configured again each time.
    ovk::log::CaptureForTest log;
    configureOn(devices, scenarios);
    EXPECT_EQ(log.count(LOG_INFO, "Configuration applied: scenario 1 motion on " + c.named + "\n"), 1) << c.named;
  }
}

// A vertex beyond the bound would reach the same geometry from the configuration.
TEST_F(ScenarioHandlerTest, ScenariosWithAnUnusableVertexAreLeftOut) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Config::Scenarios scenarios;
  Config::MotionScenario area = motion(1, {"human"});
  // Fits into a double but not into a float, whose largest value is about 3.4e38. The vertices lie
  // flat as x, y, x, y, so index 0 is the x of the first corner.
  area.includeArea.vertices[0] = 1e39;
  Config::MotionScenario excluded = motion(2, {"human"});
  // The include area of this scenario is fine; only the third corner of its exclude area is not a
  // number. One bad exclude area is enough to leave out the whole scenario.
  excluded.excludeAreas = {Config::ExcludeArea({0.0, 0.0, 0.0, 0.1, nan, 0.1})};
  Config::FenceScenario line = fence(3, "leftToRight");
  // Finite and harmless for a float, but out of range: the y of the fence's first point. Together
  // the four scenarios cover include area, exclude area, fence and counting line.
  line.fence.vertices[1] = -2000.0;
  Config::CrosslineCountingScenario counting = crossline(4);
  counting.countingLine.vertices[3] = std::numeric_limits<double>::infinity();
  scenarios.motionScenarios = {area, excluded, motion(5, {"human"})};
  scenarios.fenceScenarios = {line};
  scenarios.crosslineCountingScenarios = {counting};

  ovk::log::CaptureForTest log;
  startHandler(recordingBuilders());
  configure(scenarios);
  play(0, {scene(1, at(0), {{1, 0.0f}})});
  // The recording builder writes a line whenever it is called, so an empty journal shows that the
  // vertices are checked before the builder runs.
  EXPECT_TRUE(journal_.empty()) << "the counting scenario is not built";
  std::set<int> leftOut;
  for (const auto& entry : log.lines()) {
    int id = 0;
    if (entry.priority == LOG_WARNING && std::sscanf(entry.text.c_str(), "Scenario %d left out: ", &id) == 1)
      leftOut.insert(id);
  }
  EXPECT_EQ(leftOut, (std::set<int>{1, 2, 3, 4}));
  const auto analyzed = collector_->take<AnalyzedSceneMessage>();
  ASSERT_EQ(analyzed.size(), 1u);
  // Scenario 5, with a usable area, still runs beside the four that were left out.
  EXPECT_EQ(analyzed[0]->getAnalyzerIds(), (std::vector<int>{5}));
}

}  // namespace
