// The scenario event handler against the event service stand-in: what it
// declares for each configuration, and which edges and events the scene
// messages give.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/ConfigurationMessages.h"
#include "counting/scene/AnalyzedScene.h"
#include "counting/scene/CountingScene.h"
#include "events/scenario/ScenarioEventHandler.h"
#include "ovevent/library/testing/EventTesting.h"
#include "ovk/event/Handler.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "platform/devbus/devbus_control.h"

namespace {

using namespace scw;

using namespace std::chrono;
using scw::Configuration;
using scw::ScenarioEventHandler;
namespace Config = scw::Config;

// Builds a motion scenario on a single device. Its classes are assigned after construction and are
// fixed to human and car, so alarms sent with the default label "human" belong to a class it asks
// for.
Config::MotionScenario motion(int id, const std::string& name, int device) {
  Config::MotionScenario scenario(id, name, "motion", {device}, Config::IncludeArea({-1, -1, 1, -1, 1, 1}));
  scenario.objectClassifications = Config::Classifications({"human", "car"});
  return scenario;
}

// Unlike the other builders this one sets no object classifications, so a test that needs classes
// on a fence has to assign them itself.
Config::FenceScenario fence(int id, const std::string& name, int device) {
  return Config::FenceScenario(id, name, "fence", {device}, Config::Fence({0, -0.7, 0, 0.7}, "leftToRight"));
}

// Builds a counting scenario whose two flags decide which extra declarations the handler must
// make: passthrough adds the threshold event and interval adds the event-interval event. With both
// left false only the count event belongs to the scenario.
Config::CrosslineCountingScenario crossline(int id, const std::string& name, int device,
                                            const std::set<std::string>& classes, bool passthrough = false,
                                            bool interval = false) {
  Config::CrosslineCountingScenario scenario(id, name, "crosslinecounting", {device},
                                             Config::CountingLine({0, -0.7, 0, 0.7}, "leftToRight"),
                                             Config::PassthroughThresholdConfiguration(passthrough, 5),
                                             Config::AccumulatedCounts{}, Config::EventInterval(interval));
  // The classes are a separate optional member, not a constructor argument, so a test can reset
  // them later to get a counting scenario without any.
  scenario.objectClassifications = Config::Classifications(classes);
  return scenario;
}

// Builds an occupancy scenario. The threshold flag only enables the threshold event: the handler
// tests pass the alarm status in the scene, so the configured limit of 3 is not evaluated by them.
Config::OccupancyInAreaScenario occupancy(int id, const std::string& name, int device,
                                          const std::set<std::string>& classes, bool threshold = false,
                                          bool interval = false) {
  Config::OccupancyInAreaScenario scenario(
      id, name, "occupancyInArea", {device}, Config::IncludeArea({-1, -1, 1, -1, 1, 1}),
      Config::OccupancyThreshold(threshold, 3, Config::OccupancyThresholdOperator::MoreThan, 0),
      Config::EventInterval(interval));
  scenario.objectClassifications = Config::Classifications(classes);
  return scenario;
}

// The tests fill this by position, so the member order matters: fences, crosslines, occupancies,
// motions. For example {{}, {}, {}, {motion(3, "Yard", 1)}} is one motion scenario and nothing
// else. The order matches the arguments of Config::Scenarios below.
struct Scenarios {
  std::vector<Config::FenceScenario> fences;
  std::vector<Config::CrosslineCountingScenario> crosslines;
  std::vector<Config::OccupancyInAreaScenario> occupancies;
  std::vector<Config::MotionScenario> motions;
};

// Wraps the scenarios in a new configuration message, which the handler takes as the complete
// wanted state: a scenario left out is a removed one. An empty Scenarios therefore withdraws
// everything.
std::shared_ptr<Message> configuration(const Scenarios& s) {
  return std::make_shared<scw::NewConfigurationMessage>(
      Configuration({}, Config::Scenarios(s.fences, s.crosslines, s.occupancies, s.motions), {}, {}));
}

// Builds an object of a crossline scene with one class score. The counted flag goes in twice, as
// the triggered alarm state and as its own argument, so the two cannot disagree. An object may
// pass through without being counted, as counted = false with passthrough = true.
scw::CountSceneObject countObject(int id, const std::string& label, bool counted, bool passthrough = false) {
  scw::AlarmDetectionState state;
  state.triggered = counted;
  return scw::CountSceneObject(ovk::Geometry::Polygon(0.0f, 0.1f, 0.0f, 0.1f), ovk::Geometry::PointType<float>{0.0f, 0.0f},
                               {{label, 0.9f}}, id, state, passthrough, true, counted, true, {});
}

// A declaration the service holds: its topic2 (or the motion alarm's
// topic), nice name and data keys.
struct Declared {
  unsigned id = 0;
  std::string niceName;
  std::set<std::string> keys;
  std::string stateKeys;  // the state keys, joined
};

// Fixture that drives the handler directly through receive() and reads the outcome from the event
// service's records. Time comes from a manual clock, so no test waits for real seconds: a test
// sends scenes, advances the clock, asks for a watchdog pass and then looks at what was sent.
class ScenarioEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.writeFile("/sim/package.conf", "APPNAME=scenewatch\n");
    ovk::Event::Handler::initialize("SceneWatch", "ORVANE Scene Watch", "ZentoSuite");
    // Both baselines are taken at the same clock reading, because scene times are steady time
    // while sent events are stamped with system time. sentAt() and sentAtNow() can then be
    // compared as seconds since the test began.
    startSteady_ = nowMicroseconds();
    startSystem_ = duration_cast<microseconds>(ovk::clock::systemNow().time_since_epoch()).count();
  }
  void TearDown() override {
    // The handler must go before the event layer is shut down, since its destructor still
    // withdraws its declarations through that layer.
    handler_.reset();
    ovk::Event::Handler::deinitialize();
  }

  // Creates a handler that knows sources 1 to n as "Camera n", with a watchdog period of 1000 ms
  // and a time-out of 3000 ms, on which the expected falling times rest. A test that starts
  // several handlers resets handler_ first, because the new handler is constructed before the
  // assignment destroys the old one.
  void start(int sources = 1, std::optional<bool> subclasses = true) {
    scw::ParamSnapshot<scw::VideoCapabilities, scw::AnalyticsCapabilities> snapshot;
    for (int source = 1; source <= sources; ++source) {
      snapshot.get<scw::VideoCapabilities>().sources[source].name = "Camera " + std::to_string(source);
    }
    // With nullopt the parameter stays unset, which differs from false: reading it is then an
    // error that the handler has to log.
    if (subclasses) snapshot.get<scw::AnalyticsCapabilities>().subclassesAvailable = *subclasses;
    handler_ = std::make_unique<ScenarioEventHandler>(snapshot, "Scene Watch", 1000, 3000);
  }

  // Steady time in microseconds, the unit the scene messages carry. Using the same manual clock
  // for scene times and for the watchdog keeps a refresh and its time-out on one scale.
  static long long nowMicroseconds() {
    return duration_cast<microseconds>(ovk::clock::steadyNow().time_since_epoch()).count();
  }

  // The declarations in force, by topic2; the motion alarm as "MotionAlarm<source>".
  std::map<std::string, Declared> declared() {
    // The service's list of declarations keeps those that were withdrawn later, so the withdrawn
    // ids are subtracted to get what is in force.
    const std::vector<unsigned> undeclared = devbus::undeclarationsForTest();
    const std::set<unsigned> gone(undeclared.begin(), undeclared.end());
    std::map<std::string, Declared> result;
    for (const devbus::DeclarationRecord& record : devbus::declarationsForTest()) {
      if (gone.count(record.id) > 0) continue;
      Declared entry;
      entry.id = record.id;
      std::string name;
      for (const devbus::KeyRecord& key : record.keys) {
        if (key.nameSpace == "tnsorvane" && key.key == "topic2") {
          name = key.value;
          entry.niceName = key.valueNiceName;
        } else if (key.nameSpace.empty()) {
          entry.keys.insert(key.key);
          // The keys are joined without a separator, so an expected "active" also proves that
          // there is exactly one state key, and an empty string that the event is stateless.
          if (key.isState) entry.stateKeys += key.key;
        }
      }
      // The motion alarm has no topic2 and is told apart by its Source value, which counts from
      // zero: device 1 appears as MotionAlarm0 and device 2 as MotionAlarm1.
      if (name.empty()) name = "MotionAlarm" + record.find("", "Source")->value;
      // Two declarations of the same name would collapse into the later one here. A test that must
      // notice duplicates has to count the records itself.
      result[name] = entry;
    }
    return result;
  }

  // Returns the events sent on one declaration, in the order they were recorded. It flushes first
  // so that events still queued are included, and it takes an id, not a name, so that events of a
  // withdrawn declaration can still be read.
  std::vector<devbus::SentRecord> sentTo(unsigned id) {
    devbus::flushForTest();
    std::vector<devbus::SentRecord> result;
    for (const devbus::SentRecord& sent : devbus::sentEventsForTest()) {
      if (sent.id == id) result.push_back(sent);
    }
    return result;
  }

  static std::string value(const devbus::SentRecord& sent, const std::string& key) {
    const devbus::KeyRecord* found = sent.find("", key);
    return found != nullptr && found->hasValue ? found->value : "<none>";
  }

  // Checks only the keys that are listed, so further keys in the event go unnoticed. Exact key
  // sets are checked on the declarations instead.
  static void expectValues(const devbus::SentRecord& sent, const std::map<std::string, std::string>& expected) {
    for (const auto& [key, text] : expected) EXPECT_EQ(value(sent, key), text) << key;
  }

  // Seconds since the test began of a sent event's time stamp.
  double sentAt(const devbus::SentRecord& sent) const {
    // An event without a time stamp counts as time 0 and so ends up at minus the baseline, outside
    // the windows the tests expect.
    return static_cast<double>(sent.unixMicroseconds.value_or(0) - startSystem_) / 1e6;
  }
  // The same for an event sent now.
  double sentAtNow() const { return static_cast<double>(nowMicroseconds() - startSteady_) / 1e6; }

  // Sends a scene whose verdict is decided: an alarm, or with alarming = false a plain clear.
  // Holds and the scenario's own alarm state need verdictScene().
  void alarmScene(int device, int scenario, bool alarming, int objectId = 7, const std::string& label = "human") {
    scw::AlarmVerdict verdict;
    verdict.alarming = alarming;
    verdictScene(device, scenario, verdict, objectId, label);
  }

  // A scene of the scenario with the engine's verdict; its one object
  // alarms when the verdict decides an alarm.
  void verdictScene(int device, int scenario, const scw::AlarmVerdict& verdict, int objectId = 7,
                    const std::string& label = "human") {
    // The scene is stamped with the current clock reading, so a test places scenes in time by
    // advancing the clock between calls.
    auto scene = std::make_shared<scw::AnalyzedSceneMessage>(device, nowMicroseconds());
    scw::AnalyzedSceneObject object{ovk::Geometry::Polygon(0.0f, 0.1f, 0.0f, 0.1f)};
    object.id = objectId;
    object.classScores = {{label, 0.9f}};
    // A held alarm leaves the object untriggered, so if the event stays up the handler must have
    // followed the verdict and not the objects. A decided alarm and the scenario's own alarm state
    // both trigger it.
    object.alarmDetectionState.triggered = (verdict.alarming && !verdict.held) || verdict.ownAlarm;
    scene->setAnalyzedObjects(scenario, {object});
    scene->setVerdict(scenario, verdict);
    handler_->receive(scene);
  }

  // Members are destroyed from the bottom up, so handler_ goes first and the clock, log capture
  // and event service outlive it.
  ovk::testing::TempDeviceRoot root_;
  ovevent::testing::ScopedEventService service_;
  ovk::log::CaptureForTest log_;
  ovk::clock::ManualClockForTest clock_;
  long long startSteady_ = 0;
  long long startSystem_ = 0;
  std::unique_ptr<ScenarioEventHandler> handler_;
};

TEST_F(ScenarioEvents, DeclaresTheCatalogueWithOneAndWithSeveralSources) {
  struct Case {
    int sources;
    std::string channel;  // appended to the nice names of device 2
  };
  for (const Case& c : {Case{1, ""}, Case{2, " (Camera 2)"}}) {
    // Clears the records of the previous case. Otherwise its declarations and withdrawals would
    // mix with those that declared() reads for this one.
    devbus::resetForTest();
    start(c.sources);
    handler_->receive(configuration(
        {{}, {crossline(4, "Door", 2, {"human", "motorcycle_bicycle"}, true, true)}, {}, {motion(3, "Yard", 2)}}));
    const std::map<std::string, Declared> events = declared();
    std::set<std::string> names;
    for (const auto& [name, entry] : events) names.insert(name);
    // The motion scenario asks for its own event, the device's any-scenario event and the motion
    // alarm; the counting scenario adds one event plus one for each enabled flag. The scenarios
    // sit on device 2, hence the zero-based MotionAlarm1, even when only one source is known.
    std::set<std::string> expected = {"Device2ScenarioANY", "MotionAlarm1", "Device2Scenario3", "Device2Scenario4",
                                      "Device2Scenario4Passthrough", "Device2Scenario4EventInterval"};
    // The any-device event exists only with more than one source. The camera name in the nice
    // names follows the same condition.
    if (c.sources > 1) expected.insert("DeviceANY");
    EXPECT_EQ(names, expected) << c.sources;

    const Declared& alarm = events.at("Device2Scenario3");
    EXPECT_EQ(alarm.niceName, "Scene Watch: Yard" + c.channel);
    EXPECT_EQ(alarm.keys, (std::set<std::string>{"active", "objectId", "classTypes"}));
    EXPECT_EQ(alarm.stateKeys, "active");
    EXPECT_EQ(events.at("Device2ScenarioANY").niceName, "Scene Watch: Any Scenario" + c.channel);
    // The motion alarm's state key is "State", whereas the scenario events use "active". Later
    // tests pick the key by the event's name for this reason.
    EXPECT_EQ(events.at("MotionAlarm1").stateKeys, "State");
    const Declared& count = events.at("Device2Scenario4");
    // The camera name is appended to the scenario's name here, but for the interval event it
    // stands before " event interval" and for passthrough after the whole text. Clients see these
    // strings, so the position matters.
    EXPECT_EQ(count.niceName, "Scene Watch: Door" + c.channel);
    EXPECT_EQ(count.keys,
              (std::set<std::string>{"reason", "resetTime", "total", "scenario", "totalHuman", "totalBike"}));
    EXPECT_EQ(count.stateKeys, "");
    EXPECT_EQ(events.at("Device2Scenario4Passthrough").niceName,
              "Scene Watch: Door passthrough threshold reached" + c.channel);
    // The passthrough event carries no data keys at all; the event itself is the information.
    EXPECT_TRUE(events.at("Device2Scenario4Passthrough").keys.empty());
    EXPECT_EQ(events.at("Device2Scenario4EventInterval").niceName,
              "Scene Watch: Door" + c.channel + " event interval");
    EXPECT_EQ(events.at("Device2Scenario4EventInterval").keys,
              (std::set<std::string>{"start", "end", "total", "scenario", "totalHuman", "totalBike"}));
    if (c.sources > 1) {
      EXPECT_EQ(events.at("DeviceANY").niceName, "Scene Watch: Any Device");
      EXPECT_EQ(events.at("DeviceANY").stateKeys, "active");
    }
    handler_.reset();
    EXPECT_TRUE(declared().empty()) << "the handler withdraws everything it declared";
  }
}

// With subclasses each class keeps its own keys. Without them the vehicle classes merge, and
// duplicates fold into one key: {car, truck} gives just "vehicle", and {human, bus} gives "human"
// and "vehicle". The interval event repeats each resulting name with the prefixes max, min and
// average.
TEST_F(ScenarioEvents, OccupancyEventsNameTheirClassesAsTheApiDoes) {
  struct Case {
    bool subclasses;
    std::set<std::string> classes;
    std::set<std::string> occupancyKeys;
    std::set<std::string> intervalKeys;
  };
  const Case cases[] = {
      {true, {"human", "car"}, {"total", "scenario", "human", "car"},
       {"start", "end", "scenario", "maxHuman", "maxCar", "minHuman", "minCar", "averageHuman", "averageCar"}},
      {false, {"car", "truck"}, {"total", "scenario", "vehicle"},
       {"start", "end", "scenario", "maxVehicle", "minVehicle", "averageVehicle"}},
      {false, {"human", "bus"}, {"total", "scenario", "human", "vehicle"},
       {"start", "end", "scenario", "maxHuman", "maxVehicle", "minHuman", "minVehicle", "averageHuman",
        "averageVehicle"}},
      // Without subclasses the configured set names "vehicle" itself.
      {false, {"vehicle"}, {"total", "scenario", "vehicle"},
       {"start", "end", "scenario", "maxVehicle", "minVehicle", "averageVehicle"}},
  };
  for (const Case& c : cases) {
    devbus::resetForTest();
    start(1, c.subclasses);
    handler_->receive(configuration({{}, {}, {occupancy(5, "Hall", 1, c.classes, true, true)}, {}}));
    const std::map<std::string, Declared> events = declared();
    // Stops here if the scenario was not declared, since the at() calls below would otherwise
    // throw.
    ASSERT_EQ(events.count("Device1Scenario5"), 1u);
    EXPECT_EQ(events.at("Device1Scenario5").keys, c.occupancyKeys);
    EXPECT_EQ(events.at("Device1Scenario5EventInterval").keys, c.intervalKeys);
    EXPECT_EQ(events.at("Device1Scenario5Threshold").niceName, "Scene Watch: Hall threshold alarm changed");
    EXPECT_EQ(events.at("Device1Scenario5Threshold").stateKeys, "active") << "every data key is its state";
    EXPECT_EQ(events.count("Device1ScenarioANY"), 1u) << "the threshold needs the device's any-scenario event";
    // Only motion and fence scenarios bring in the motion alarm. An occupancy threshold shares the
    // any-scenario event but not this one.
    EXPECT_EQ(events.count("MotionAlarm0"), 0u);
    handler_.reset();
  }
}

// Sends a chain of configurations to one handler and compares ids between steps. An equal id shows
// that a declaration was left alone, and a different id that it was withdrawn and declared anew,
// which clients subscribed to it would notice.
TEST_F(ScenarioEvents, DeclarationsFollowTheConfiguration) {
  start(2);
  handler_->receive(configuration({{fence(1, "Gate", 1)}, {crossline(2, "Door", 1, {"human"}, true)}, {}, {}}));
  std::map<std::string, Declared> before = declared();

  // Unchanged: the same ids.
  handler_->receive(configuration({{fence(1, "Gate", 1)}, {crossline(2, "Door", 1, {"human"}, true)}, {}, {}}));
  std::map<std::string, Declared> same = declared();
  // Equal sizes together with the lookup of each earlier name prove that the two sets are
  // identical, with nothing added.
  ASSERT_EQ(same.size(), before.size());
  for (const auto& [name, entry] : before) EXPECT_EQ(same.at(name).id, entry.id) << name;

  // Renamed: declared anew under the new name; passthrough disabled: only it goes.
  handler_->receive(configuration({{fence(1, "Front gate", 1)}, {crossline(2, "Door", 1, {"human"})}, {}, {}}));
  std::map<std::string, Declared> renamed = declared();
  EXPECT_NE(renamed.at("Device1Scenario1").id, before.at("Device1Scenario1").id);
  EXPECT_EQ(renamed.at("Device1Scenario1").niceName, "Scene Watch: Front gate (Camera 1)");
  // Switching off passthrough must not touch the scenario's count event, nor may the fence's new
  // name touch the any-scenario event that the device's scenarios share.
  EXPECT_EQ(renamed.at("Device1Scenario2").id, before.at("Device1Scenario2").id);
  EXPECT_EQ(renamed.count("Device1Scenario2Passthrough"), 0u);
  EXPECT_EQ(renamed.at("Device1ScenarioANY").id, before.at("Device1ScenarioANY").id);

  // Moved to device 2 and the counting scenario removed.
  handler_->receive(configuration({{fence(1, "Front gate", 2)}, {}, {}, {}}));
  std::set<std::string> names;
  for (const auto& [name, entry] : declared()) names.insert(name);
  // The fence keeps its id 1 but is now on another device, so all of device 1's events go, the
  // shared ones included. The any-device event stays because an alarm scenario remains.
  EXPECT_EQ(names, (std::set<std::string>{"Device2Scenario1", "Device2ScenarioANY", "MotionAlarm1", "DeviceANY"}));

  // Nothing left: the any-device event goes too.
  handler_->receive(configuration({}));
  EXPECT_TRUE(declared().empty());
  // Covers the whole test: none of these ordinary changes may log a line of any priority.
  EXPECT_TRUE(log_.lines().empty());
}

// The any-scenario event has two users here, the motion alarm and the occupancy threshold.
// Removing the motion scenario may withdraw only that scenario's event and the motion alarm,
// because the threshold still raises the any-scenario event.
TEST_F(ScenarioEvents, WithdrawingTheLastAlarmKeepsTheAnyScenarioEventOfAThreshold) {
  start();
  handler_->receive(configuration({{}, {}, {occupancy(5, "Hall", 1, {"human"}, true)}, {motion(3, "Yard", 1)}}));
  handler_->receive(configuration({{}, {}, {occupancy(5, "Hall", 1, {"human"}, true)}, {}}));
  std::set<std::string> names;
  for (const auto& [name, entry] : declared()) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"Device1Scenario5", "Device1Scenario5Threshold", "Device1ScenarioANY"}));
}

TEST_F(ScenarioEvents, RefusedDeclarationsWithdrawTheScenario) {
  start();
  // While the service refuses, each declaration fails. The handler must then leave nothing half
  // declared and keep no record that would stop a later configuration from trying again.
  devbus::refuseDeclarationsForTest(true);
  handler_->receive(configuration({{}, {}, {}, {motion(3, "Yard", 1)}}));
  devbus::refuseDeclarationsForTest(false);
  EXPECT_TRUE(log_.contains(LOG_WARNING, "Could not setup events for device 1 scenario 3 name Yard\n"));
  EXPECT_TRUE(declared().empty());
  handler_->receive(configuration({{}, {}, {}, {motion(3, "Yard", 1)}}));
  // The three are the scenario's event, the device's any-scenario event and the motion alarm.
  // There is no any-device event with a single source.
  EXPECT_EQ(declared().size(), 3u) << "the next configuration declares it";
}

TEST_F(ScenarioEvents, AnAlarmGivesOneRisingEdgeAndAFallingEdgeAfterTheTimeOut) {
  start(2);
  handler_->receive(configuration({{}, {}, {}, {motion(3, "Yard", 1)}}));
  const std::map<std::string, Declared> events = declared();
  // Alarms arrive at 0 s to 10 s. From the second scene on the object and class change to 8 and
  // car, so the later check for 7 and human shows that the event keeps what its rising edge said.
  for (int second = 0; second <= 10; ++second) {
    alarmScene(1, 3, true, second == 0 ? 7 : 8, second == 0 ? "human" : "car");
    handler_->runWatchdogPassForTest();
    clock_.advance(seconds(1));
  }
  for (const char* name : {"Device1Scenario3", "Device1ScenarioANY", "MotionAlarm0", "DeviceANY"}) {
    const std::vector<devbus::SentRecord> sent = sentTo(events.at(name).id);
    // Eleven alarming scenes give one event. The refreshes only move the moment at which the
    // watchdog would end it.
    ASSERT_EQ(sent.size(), 1u) << name << ": refreshes send nothing";
    EXPECT_DOUBLE_EQ(sentAt(sent[0]), 0.0);
  }
  const std::vector<devbus::SentRecord> rising = sentTo(events.at("Device1Scenario3").id);
  EXPECT_EQ(value(rising[0], "active"), "1");
  EXPECT_EQ(value(rising[0], "objectId"), "7");
  EXPECT_EQ(value(rising[0], "classTypes"), "human");
  EXPECT_EQ(value(sentTo(events.at("MotionAlarm0").id)[0], "State"), "1");

  // The last alarming scene was at 10 s; the watchdog checks once a second.
  double fellAt = 0;
  // The clock stands at 11 s when this starts, so the passes run at 11, 12, 13 and 14 s. The pass
  // at 13 s is exactly the time-out after the last alarm and must not end the event yet; the one
  // at 14 s does. The limit of six passes turns a missing fall into a failure instead of an
  // endless loop, with 0 meaning not fallen yet.
  for (int pass = 0; pass < 6 && fellAt == 0; ++pass) {
    handler_->runWatchdogPassForTest();
    const std::vector<devbus::SentRecord> sent = sentTo(events.at("Device1Scenario3").id);
    if (sent.size() == 2) fellAt = sentAt(sent[1]);
    clock_.advance(seconds(1));
  }
  EXPECT_GT(fellAt, 13.0);
  EXPECT_LE(fellAt, 14.0);
  for (const char* name : {"Device1Scenario3", "Device1ScenarioANY", "DeviceANY"}) {
    const std::vector<devbus::SentRecord> sent = sentTo(events.at(name).id);
    ASSERT_EQ(sent.size(), 2u) << name;
    EXPECT_EQ(value(sent[1], "active"), "0") << name;
    // The events raised by one alarm were last refreshed together, so their falling edges carry
    // the same time.
    EXPECT_DOUBLE_EQ(sentAt(sent[1]), fellAt) << name;
  }
  EXPECT_EQ(value(sentTo(events.at("MotionAlarm0").id).back(), "State"), "0");

  // A scene without alarm sends nothing; an unknown class leaves both keys empty.
  alarmScene(1, 3, false);
  // The alarm is down by now, so this scene raises it again and gives the third event. The class
  // has no name in the events, which blanks the object id as well as the class, but both keys are
  // still sent.
  alarmScene(1, 3, true, 9, "unicorn");
  const std::vector<devbus::SentRecord> sent = sentTo(events.at("Device1Scenario3").id);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(value(sent[2], "objectId"), "");
  EXPECT_EQ(value(sent[2], "classTypes"), "");
  // Device 2 is a known source, but no scenario is configured on it, so the handler has no record
  // of it and must not mix up scenario 3 with that of device 1.
  alarmScene(2, 3, true);
  EXPECT_EQ(sentTo(events.at("Device1Scenario3").id).size(), 3u) << "a device without scenarios is ignored";
}

// The alarm events follow the engine's verdict, one character a second per
// scenario: A alarm, H held alarm, h held clear, C clear, E clear after a
// held alarm, O the scenario's own alarm state, . no scene. A held alarm
// stays up however long, without a second rising edge; a hold that ends in
// a clear ends the alarm at the watchdog's next check; events a device's
// scenarios share end only once none keeps them.
TEST_F(ScenarioEvents, AHeldAlarmStaysUpWithoutASecondRiseAndEndsWithItsHold) {
  // One expected event with the window in which it must be sent. The window excludes its start and
  // includes its end, so {"0", 43, 44} accepts 44 s but not 43 s.
  struct Edge {
    const char* value;
    double after, atMost;  // seconds into the row
  };
  // One script for each of the scenarios 3 and 4, with one character a second, and the edges
  // expected on each named event. An empty list of edges demands that the event sends nothing,
  // while an event that is not listed is not checked.
  struct Row {
    const char* name;
    std::string scenario3, scenario4;
    std::map<std::string, std::vector<Edge>> edges;
  };
  // The window from -1 to 0 admits only a rise within the very first second of the row.
  const auto rise = Edge{"1", -1, 0};
  const std::string held(38, 'H');
  // A window follows from the index of the last letter that keeps the alarm up, plus the 3 s
  // time-out. In the first row "A", 38 H and "AAC" put the last A at 40, so the fall lies after 43
  // s and by 44 s. An E skips the time-out: after A and 30 H it stands at 31 and the alarm falls
  // in that same second.
  const std::vector<Row> rows = {
      {"held while the tracker is away, confirmed on its return", "A" + held + "AAC", "",
       {{"Device1Scenario3", {rise, {"0", 43, 44}}}, {"MotionAlarm0", {rise, {"0", 43, 44}}}}},
      {"a held alarm that ends in a clear", "A" + std::string(30, 'H') + "E", "",
       {{"Device1Scenario3", {rise, {"0", 30, 31}}}, {"Device1ScenarioANY", {rise, {"0", 30, 31}}}}},
      {"held, the scenes stop: it ends as a refresh would", "AHHHHHHHHHH", "",
       {{"Device1Scenario3", {rise, {"0", 13, 14}}}}},
      {"decided clear, then held: nothing to keep", "AChhhhhhhhh", "", {{"Device1Scenario3", {rise, {"0", 3, 4}}}}},
      {"its own alarm state after an alarm keeps it as before", "AOOOCC", "",
       {{"Device1Scenario3", {rise, {"0", 6, 7}}}}},
      {"one scenario's hold ends, the other's alarm keeps the shared events", "A" + std::string(20, 'H') + "E",
       std::string(26, 'A'),
       {{"Device1Scenario3", {rise, {"0", 20, 21}}},
        {"Device1Scenario4", {rise, {"0", 28, 29}}},
        {"Device1ScenarioANY", {rise, {"0", 28, 29}}},
        {"DeviceANY", {rise, {"0", 28, 29}}}}},
      {"a held clear keeps up none of the shared events", std::string(20, 'h'), "AAAAAA",
       {{"Device1Scenario3", {}}, {"Device1ScenarioANY", {rise, {"0", 8, 9}}}, {"MotionAlarm0", {rise, {"0", 8, 9}}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    devbus::resetForTest();
    start(2);
    handler_->receive(configuration({{}, {}, {}, {motion(3, "Yard", 1), motion(4, "Gate", 1)}}));
    const std::map<std::string, Declared> events = declared();
    // The clock runs on from row to row while the baseline of sentAt() is taken once per test, so
    // each row measures its times from its own start.
    const double begin = sentAtNow();
    // The six extra seconds without scenes leave room for the time-out. An alarm in the last
    // scripted second falls within four seconds.
    const size_t length = std::max(row.scenario3.size(), row.scenario4.size()) + 6;
    for (size_t second = 0; second < length; ++second) {
      // Both scenarios get their scene in the same second, scenario 3 first, before the watchdog
      // checks. Past its end a script counts as no scene.
      for (const auto& [scenario, script] : {std::pair{3, &row.scenario3}, std::pair{4, &row.scenario4}}) {
        const char code = second < script->size() ? (*script)[second] : '.';
        if (code == '.') continue;
        scw::AlarmVerdict verdict;
        // The flags translate the letters: H is held and alarming, h is held only, and C sets
        // none, since a verdict without flags is a clear. O sets ownAlarm but not alarming, so it
        // tests that this state alone refreshes an ongoing alarm.
        verdict.held = code == 'H' || code == 'h';
        verdict.alarming = code == 'A' || code == 'H';
        verdict.holdEnded = code == 'E';
        verdict.ownAlarm = code == 'O';
        verdictScene(1, scenario, verdict, 7, code == 'O' ? "includeArea" : "human");
      }
      // The check runs before the clock moves, so an alarm ended by an E falls with the time of
      // that second and not the next.
      handler_->runWatchdogPassForTest();
      clock_.advance(seconds(1));
    }
    for (const auto& [name, expected] : row.edges) {
      SCOPED_TRACE(name);
      const std::vector<devbus::SentRecord> sent = sentTo(events.at(name).id);
      // A wrong number of events is reported without stopping, and the loop below compares only as
      // many as both sides have, so the times of the others are still shown.
      EXPECT_EQ(sent.size(), expected.size());
      for (size_t i = 0; i < std::min(sent.size(), expected.size()); ++i) {
        const double at = sentAt(sent[i]) - begin;
        EXPECT_EQ(value(sent[i], name == "MotionAlarm0" ? "State" : "active"), expected[i].value) << i;
        EXPECT_GT(at, expected[i].after) << i;
        EXPECT_LE(at, expected[i].atMost) << i;
      }
    }
    // The handler withdraws its declarations before the next row clears the service's records and
    // starts a new one.
    handler_.reset();
  }
}

TEST_F(ScenarioEvents, RemovingAnOngoingAlarmEndsIt) {
  start();
  handler_->receive(configuration({{}, {}, {}, {motion(3, "Yard", 1)}}));
  // The id is kept because the declaration is gone by the time its events are read, and declared()
  // lists only those in force.
  const unsigned id = declared().at("Device1Scenario3").id;
  alarmScene(1, 3, true);
  // Half a second is well within the time-out and no watchdog pass is asked for, so the falling
  // edge must come from the removal itself. It has to be sent before the declaration is withdrawn,
  // as a subscriber would otherwise see the alarm stay up.
  clock_.advance(milliseconds(500));
  handler_->receive(configuration({}));
  const std::vector<devbus::SentRecord> sent = sentTo(id);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(value(sent[1], "active"), "0");
  EXPECT_DOUBLE_EQ(sentAt(sent[1]), 0.5);
}

// Renaming a scenario redeclares its alarm event, and changes no state: an
// ongoing alarm goes on, unbroken, on the new declaration (with what its
// rising edge said) once the engine's word on the change says it was not
// ended, also while the scenario's alarm is held; it falls there once nothing
// keeps it, and the old declaration gets nothing more.
TEST_F(ScenarioEvents, RenamingAScenarioKeepsItsOngoingAlarm) {
  start();
  handler_->receive(configuration({{}, {}, {}, {motion(3, "Yard", 1)}}));
  const unsigned old = declared().at("Device1Scenario3").id;
  alarmScene(1, 3, true, 7);
  clock_.advance(milliseconds(500));
  // The log is checked at the end only for what the rename and the following scenes cause.
  log_.clear();
  handler_->receive(configuration({{}, {}, {}, {motion(3, "Driveway", 1)}}));
  const unsigned renamed = declared().at("Device1Scenario3").id;
  // The rename must give a new id, otherwise the checks on the old and the new declaration below
  // would look at the same events.
  ASSERT_NE(renamed, old);
  EXPECT_EQ(declared().at("Device1Scenario3").niceName, "Scene Watch: Driveway");
  EXPECT_EQ(sentTo(old).size(), 1u) << "no fall on the declaration that went";
  EXPECT_TRUE(sentTo(renamed).empty()) << "nothing before the engine's word on the change";
  // An empty list says that the change ended none of the device's alarms. This releases the rise
  // that was due on the new declaration; had the message named scenario 3, the alarm would have
  // ended instead.
  handler_->receive(std::make_shared<scw::AlarmsEndedMessage>(1, nowMicroseconds(), std::vector<int>{}));
  std::vector<devbus::SentRecord> sent = sentTo(renamed);
  ASSERT_EQ(sent.size(), 1u);
  // The object and class come from the first rising edge. No scene has arrived since the rename
  // that could supply them.
  expectValues(sent[0], {{"active", "1"}, {"objectId", "7"}, {"classTypes", "human"}});
  scw::AlarmVerdict held;
  held.held = true;
  held.alarming = true;
  // Ten held seconds are more than three time-outs, so the event survives only if each held scene
  // counts as keeping it up.
  for (int second = 0; second < 10; ++second) {
    clock_.advance(seconds(1));
    verdictScene(1, 3, held);
    handler_->runWatchdogPassForTest();
  }
  EXPECT_EQ(sentTo(renamed).size(), 1u) << "held, it stays up";
  scw::AlarmVerdict ended;
  ended.holdEnded = true;
  verdictScene(1, 3, ended);
  // The clock is not advanced after the hold ended, so the fall comes from the release and not
  // from an expired time-out.
  handler_->runWatchdogPassForTest();
  sent = sentTo(renamed);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(value(sent[1], "active"), "0");
  EXPECT_EQ(sentTo(old).size(), 1u);
  // Only errors fail the test. Sending or withdrawing on a declaration that no longer exists would
  // be expected to show up here.
  for (const auto& line : log_.lines()) EXPECT_NE(line.priority, LOG_ERR) << line.text;
}

// An alarm that a change of configuration ended falls at once, on its own
// declaration (kept when only its setup changed) and on the events it
// shares once no other scenario keeps them; the scenario's next alarm rises
// again.
TEST_F(ScenarioEvents, AnAlarmAChangeEndedFallsAtOnce) {
  start(2);
  handler_->receive(
      configuration({{}, {}, {}, {motion(3, "Yard", 1), motion(4, "Gate", 1), motion(5, "Road", 2)}}));
  const std::map<std::string, Declared> events = declared();
  // Scenario 3 raises the events of device 1 and scenario 5 those of device 2. Both raise the
  // any-device event, which therefore has two keepers.
  alarmScene(1, 3, true);
  alarmScene(2, 5, true);
  clock_.advance(milliseconds(500));
  // Scenario 4 is listed although it never alarmed, to show that ending an alarm that is not up
  // sends nothing. No watchdog pass follows, so the falls must be sent while this message is
  // handled.
  handler_->receive(std::make_shared<scw::AlarmsEndedMessage>(1, nowMicroseconds(), std::vector<int>{3, 4}));
  for (const char* name : {"Device1Scenario3", "Device1ScenarioANY", "MotionAlarm0"}) {
    SCOPED_TRACE(name);
    const std::vector<devbus::SentRecord> sent = sentTo(events.at(name).id);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(value(sent[1], name == std::string("MotionAlarm0") ? "State" : "active"), "0");
    EXPECT_DOUBLE_EQ(sentAt(sent[1]), 0.5);
  }
  EXPECT_EQ(sentTo(events.at("DeviceANY").id).size(), 1u) << "scenario 5 keeps it";
  EXPECT_EQ(sentTo(events.at("Device1Scenario4").id).size(), 0u);
  alarmScene(1, 3, true);
  // The third event is a new rising edge. Ending the alarm must also clear the record of the
  // ongoing event, or this scene would pass as a mere refresh and send nothing.
  EXPECT_EQ(sentTo(events.at("Device1Scenario3").id).size(), 3u);
}

// A scenario made another kind keeps one declaration of its name: the old
// kind's events go (an ongoing alarm falls as it goes) before the new kind's
// are declared.
TEST_F(ScenarioEvents, AScenarioOfAnotherKindKeepsOneDeclarationOfItsName) {
  start();
  handler_->receive(configuration({{}, {}, {}, {motion(1, "Yard", 1)}}));
  // This is the id of the first motion declaration. The last kind in the list is motion again but
  // gets a declaration of its own.
  const unsigned alarm = declared().at("Device1Scenario1").id;
  alarmScene(1, 1, true);
  // Counts the live declarations with a given topic2. It reads the records directly because
  // declared() is keyed by name and would hide a second declaration. The null check passes over
  // the motion alarm, which has no topic2.
  const auto named = [&](const std::string& name) {
    unsigned count = 0;
    const std::vector<unsigned> undeclared = devbus::undeclarationsForTest();
    const std::set<unsigned> gone(undeclared.begin(), undeclared.end());
    for (const devbus::DeclarationRecord& record : devbus::declarationsForTest()) {
      if (gone.count(record.id) > 0) continue;
      const devbus::KeyRecord* topic = record.find("tnsorvane", "topic2");
      if (topic != nullptr && topic->value == name) ++count;
    }
    return count;
  };
  // Id, name and device stay the same throughout, so each step changes nothing but the kind. All
  // kinds use the topic Device1Scenario1 for their main event, which is why the old one must be
  // gone before the new one is declared.
  const std::vector<std::pair<const char*, Scenarios>> kinds = {
      {"occupancy", {{}, {}, {occupancy(1, "Yard", 1, {"human"}, true)}, {}}},
      {"crossline counting", {{}, {crossline(1, "Yard", 1, {"human"}, true)}, {}, {}}},
      {"fence", {{fence(1, "Yard", 1)}, {}, {}, {}}},
      {"occupancy again", {{}, {}, {occupancy(1, "Yard", 1, {"human"})}, {}}},
      {"motion", {{}, {}, {}, {motion(1, "Yard", 1)}}},
  };
  for (const auto& [kind, scenarios] : kinds) {
    SCOPED_TRACE(kind);
    handler_->receive(configuration(scenarios));
    EXPECT_EQ(named("Device1Scenario1"), 1u);
  }
  const std::vector<devbus::SentRecord> sent = sentTo(alarm);
  // The alarm rose once and fell once, when the first change of kind withdrew it. The later
  // changes must add nothing to this declaration.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(value(sent[1], "active"), "0");
}

TEST_F(ScenarioEvents, CountedObjectsGiveOneCountEventEachWithItsReason) {
  start();
  handler_->receive(configuration({{}, {crossline(4, "Door", 1, {"human", "car"}, true, true)}, {}, {}}));
  const std::map<std::string, Declared> events = declared();
  auto scene = std::make_shared<scw::CrosslineCountingSceneMessage>(1, nowMicroseconds());
  // Objects 1, 2 and 4 are counted and object 3 only passes through, so three count events and one
  // passthrough event are due, each kind from its own flag.
  scene->setCountObjects(4, {countObject(1, "human", true), countObject(2, "car", true),
                             countObject(3, "human", false, true), countObject(4, "human", true)});
  // The totals belong to the scene and not to the single object, so all three count events carry
  // the same ones: 3 cars and 5 humans, 8 in total. Only the reason differs, and it follows the
  // order of the objects.
  scene->setAccumulatedCounts(4, {{"car", 3}, {"human", 5}});
  // The reset time is in seconds since the Unix epoch and is sent as UTC text: 1700000000 becomes
  // 2023-11-14T22:13:20Z.
  scene->setLastCountReset(4, 1700000000);
  // The interval has its own counts, deliberately different from the accumulated ones, so a mix-up
  // shows: its total is 1 + 2 = 3 and not 8. Its end is 60 s after its start.
  scene->setEventInterval(4, scw::EventIntervalData{{{"car", 1}, {"human", 2}}, 1700000000, 1700000060});
  handler_->receive(scene);

  const std::vector<devbus::SentRecord> counts = sentTo(events.at("Device1Scenario4").id);
  ASSERT_EQ(counts.size(), 3u);
  const char* reasons[] = {"human", "car", "human"};
  for (int i = 0; i < 3; ++i) {
    expectValues(counts[i], {{"reason", reasons[i]},
                             {"resetTime", "2023-11-14T22:13:20Z"},
                             {"totalHuman", "5"},
                             {"totalCar", "3"},
                             {"total", "8"},
                             {"scenario", "Door"}});
  }
  EXPECT_EQ(sentTo(events.at("Device1Scenario4Passthrough").id).size(), 1u)
      << "the passthrough of an object not counted in this scene";
  const std::vector<devbus::SentRecord> interval = sentTo(events.at("Device1Scenario4EventInterval").id);
  ASSERT_EQ(interval.size(), 1u);
  expectValues(interval[0], {{"start", "2023-11-14T22:13:20Z"},
                             {"end", "2023-11-14T22:14:20Z"},
                             {"totalHuman", "2"},
                             {"totalCar", "1"},
                             {"total", "3"},
                             {"scenario", "Door"}});
}

TEST_F(ScenarioEvents, OccupancyIsSentOnChangeAtMostOncePerSecondAndTheThresholdHasEdges) {
  start();
  handler_->receive(configuration({{}, {}, {occupancy(5, "Hall", 1, {"human"}, true, true)}, {}}));
  const std::map<std::string, Declared> events = declared();
  // Sends one occupancy scene stamped with the current time. The interval data is optional, and a
  // scene without it must give no interval event.
  auto scene = [&](int humans, scw::OccupancyInArea::AlarmStatus status,
                   std::optional<scw::OccupancyInArea::EventIntervalData> interval = std::nullopt) {
    auto message = std::make_shared<scw::OccupancyInAreaSceneMessage>(1, nowMicroseconds());
    message->setCountObjects(5, {});
    message->setOccupancies(5, {{"human", humans}});
    message->setAlarmStatus(5, status);
    message->setEventInterval(5, interval);
    handler_->receive(message);
  };
  using Status = scw::OccupancyInArea::AlarmStatus;
  struct Step {
    long long afterMs;  // since the previous step
    int humans;
    Status status;
  };
  // The steps fall at 0, 0.5, 0.6, 1.2, 1.4, 2.4 and 2.5 s. The value 1 is sent at 0 s; the change
  // to 2 at 0.6 s is too soon after it and is never sent. The 4 at 1.2 s goes out, its repeats do
  // not, and the 1 at 2.5 s follows 1.3 s after the last event, which makes three events.
  const Step steps[] = {{0, 1, Status::notReached},  {500, 1, Status::notReached}, {100, 2, Status::pending},
                        {600, 4, Status::alarm},     {200, 4, Status::alarm},      {1000, 4, Status::alarm},
                        {100, 1, Status::notReached}};
  for (const Step& step : steps) {
    clock_.advance(milliseconds(step.afterMs));
    scene(step.humans, step.status);
  }
  const std::vector<devbus::SentRecord> occupancies = sentTo(events.at("Device1Scenario5").id);
  ASSERT_EQ(occupancies.size(), 3u);
  EXPECT_EQ(value(occupancies[0], "human"), "1");
  EXPECT_DOUBLE_EQ(sentAt(occupancies[0]), 0.0);
  EXPECT_EQ(value(occupancies[1], "human"), "4") << "2 came only 0.6 s after the last event";
  EXPECT_EQ(value(occupancies[1], "total"), "4");
  EXPECT_DOUBLE_EQ(sentAt(occupancies[1]), 1.2);
  EXPECT_EQ(value(occupancies[2], "human"), "1");
  EXPECT_DOUBLE_EQ(sentAt(occupancies[2]), 2.5);

  const std::vector<devbus::SentRecord> threshold = sentTo(events.at("Device1Scenario5Threshold").id);
  // Pending raises nothing, the first alarm at 1.2 s raises the event and the next two only
  // refresh it. The final notReached does not end it at once, since that is left to the time-out.
  ASSERT_EQ(threshold.size(), 1u);
  EXPECT_EQ(value(threshold[0], "active"), "1");
  EXPECT_EQ(sentTo(events.at("Device1ScenarioANY").id).size(), 1u);
  // Moves the clock from 2.5 s to 5.6 s, past the time-out that runs from the last alarm at 2.4 s.
  clock_.advance(milliseconds(3100));
  handler_->runWatchdogPassForTest();
  const std::vector<devbus::SentRecord> ended = sentTo(events.at("Device1Scenario5Threshold").id);
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(value(ended[1], "active"), "0");
  EXPECT_DOUBLE_EQ(sentAt(ended[1]), 5.6) << "the last alarm at 2.4 s and 3.2 s without refresh";

  // The three maps are given by position as minimum, maximum and average, and the values 1, 4 and
  // 2 differ so that a swap would be noticed.
  scene(1, Status::notReached, scw::OccupancyInArea::EventIntervalData{{{"human", 1}}, {{"human", 4}}, {{"human", 2}},
                                                                          1700000000, 1700000060});
  const std::vector<devbus::SentRecord> interval = sentTo(events.at("Device1Scenario5EventInterval").id);
  ASSERT_EQ(interval.size(), 1u);
  expectValues(interval[0], {{"minHuman", "1"},
                             {"maxHuman", "4"},
                             {"averageHuman", "2"},
                             {"start", "2023-11-14T22:13:20Z"},
                             {"end", "2023-11-14T22:14:20Z"},
                             {"scenario", "Hall"}});

  // Disabling the threshold ends an ongoing threshold event before withdrawing it.
  scene(1, Status::alarm);
  handler_->receive(configuration({{}, {}, {occupancy(5, "Hall", 1, {"human"}, false, true)}, {}}));
  const std::vector<devbus::SentRecord> withdrawn = sentTo(events.at("Device1Scenario5Threshold").id);
  // The four events are the rise and fall from above, the new rise from the last scene, and the
  // fall sent when the configuration withdraws the threshold event. Its id was saved at the start
  // and the events kept it until now.
  ASSERT_EQ(withdrawn.size(), 4u);
  EXPECT_EQ(value(withdrawn[3], "active"), "0");
  EXPECT_EQ(declared().count("Device1Scenario5Threshold"), 0u);
}

// Bad configurations and scene messages: each is logged once, the scenario
// concerned is skipped and the handler goes on with the others.
TEST_F(ScenarioEvents, FaultsOfOneScenarioAreLoggedAndSkipped) {
  struct Case {
    const char* what;
    int sources;
    std::optional<bool> subclasses;
    // Builds the message when the case runs. A null function means that the configuration alone
    // provokes the fault.
    std::function<std::shared_ptr<Message>()> message;
    std::vector<std::string> lines;
  };
  // Gives a factory for a crossline scene that lacks the accumulated counts, the count reset or
  // neither. The flags are captured by value because the factory runs long after this call has
  // returned.
  auto crosslineScene = [](bool counts, bool reset) {
    return [=]() -> std::shared_ptr<Message> {
      auto scene = std::make_shared<scw::CrosslineCountingSceneMessage>(1, 0);
      scene->setCountObjects(4, {countObject(1, "human", true)});
      if (counts) scene->setAccumulatedCounts(4, {{"human", 1}});
      if (reset) scene->setLastCountReset(4, 0);
      return scene;
    };
  };
  // The expected lines are the complete log of a case. With subclassesAvailable unset there are
  // three: one for mapping the class names, then one for each of the two scenarios that declare
  // class keys. The motion scenario needs no class keys and adds none.
  const Case cases[] = {
      {"unset subclasses", 1, std::nullopt, nullptr,
       {"Failed to map the classes of the events: Parameter value is unset: subclassesAvailable\n",
        "Failed to declare events for scenario 4: Parameter value is unset: subclassesAvailable\n",
        "Failed to declare events for scenario 6: Parameter value is unset: subclassesAvailable\n"}},
      {"a source without a name", 3, true, nullptr,
       {"Failed to declare events for scenario 4: Parameter value is unset: name\n"}},
      {"no accumulated counts", 1, true, crosslineScene(false, true),
       {"Failed to send the events of device 1 scenario 4: map::at\n"}},
      {"no count reset", 1, true, crosslineScene(true, false),
       {"Failed to send the events of device 1 scenario 4: map::at\n"}},
      {"no occupancy", 1, true,
       []() -> std::shared_ptr<Message> {
         // The scene names scenario 6 through its empty list of objects but holds no occupancies
         // for it, so the lookup fails and the handler has to catch that.
         auto scene = std::make_shared<scw::OccupancyInAreaSceneMessage>(1, 0);
         scene->setCountObjects(6, {});
         return scene;
       },
       {"Failed to send the events of device 1 scenario 6: map::at\n"}},
      {"a message of another class", 1, true,
       []() -> std::shared_ptr<Message> { return std::make_shared<Message>(scw::CrosslineCountingSceneMessage::type); },
       {"Failed to handle a crosslineCountingScene message: Count events can only be sent from a "
        "crosslineCountingScene\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    devbus::resetForTest();
    log_.clear();
    start(c.sources, c.subclasses);
    // With three sources the counting scenario moves to device 3, the one without a name. The
    // others stay on device 1, where they must work in spite of it.
    Scenarios scenarios{{}, {crossline(4, "Door", c.sources == 3 ? 3 : 1, {"human"})},
                        {occupancy(6, "Hall", 1, {"human"})}, {motion(3, "Yard", 1)}};
    if (c.sources == 3) {
      // Device 3 has no name.
      handler_.reset();
      // start() names all its sources, so this case needs a snapshot of its own in which source 3
      // is left out. Two named sources still make the handler add camera names, and that lookup
      // fails for device 3.
      scw::ParamSnapshot<scw::VideoCapabilities, scw::AnalyticsCapabilities> snapshot;
      snapshot.get<scw::VideoCapabilities>().sources[1].name = "Camera 1";
      snapshot.get<scw::VideoCapabilities>().sources[2].name = "Camera 2";
      snapshot.get<scw::AnalyticsCapabilities>().subclassesAvailable = true;
      handler_ = std::make_unique<ScenarioEventHandler>(snapshot, "Scene Watch", 1000, 3000);
    }
    handler_->receive(configuration(scenarios));
    if (c.message) handler_->receive(c.message());
    std::vector<ovk::log::Line> expected;
    for (const std::string& line : c.lines) expected.push_back({LOG_ERR, line});
    // Compares priority, text and order of all lines, so a fault that is logged twice or an
    // additional line also fails the case.
    EXPECT_EQ(log_.lines(), expected);
    // The motion scenario is unharmed.
    const std::map<std::string, Declared> events = declared();
    ASSERT_EQ(events.count("Device1Scenario3"), 1u);
    // An alarm must still get through after the fault, which shows that the error neither left
    // receive() nor spoiled the state of the other scenario.
    alarmScene(1, 3, true);
    EXPECT_EQ(sentTo(events.at("Device1Scenario3").id).size(), 1u);
    handler_.reset();
  }
}

TEST_F(ScenarioEvents, AClassWithoutApiNameSkipsTheCountingScenario) {
  start();
  auto bad = crossline(4, "Door", 1, {"human"});
  handler_->receive(configuration({{}, {bad}, {}, {motion(3, "Yard", 1)}}));
  // A scene that names a class the configuration never asked for.
  auto scene = std::make_shared<scw::CrosslineCountingSceneMessage>(1, nowMicroseconds());
  scene->setCountObjects(4, {countObject(1, "human", true)});
  // The counts include a class for which no key was declared. The event must be dropped as a
  // whole, even though the counted object and its own class are in order, because its totals could
  // not be given in full.
  scene->setAccumulatedCounts(4, {{"human", 1}, {"dragon", 1}});
  scene->setLastCountReset(4, 0);
  handler_->receive(scene);
  EXPECT_TRUE(sentTo(declared().at("Device1Scenario4").id).empty()) << "nothing half is sent";
  ASSERT_EQ(log_.lines().size(), 1u);
  // Finding the text at position 0 tests for a prefix, which leaves the reason at the end of the
  // line open.
  EXPECT_EQ(log_.lines()[0].text.rfind("Failed to send the events of device 1 scenario 4: ", 0), 0u);

  // A configuration without classes for a counting scenario.
  log_.clear();
  // The scenario keeps its id and name and loses only its classes. Its earlier declaration must
  // still not survive, as it would promise events that can no longer be set up.
  bad.objectClassifications.reset();
  handler_->receive(configuration({{}, {bad}, {}, {motion(3, "Yard", 1)}}));
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_EQ(log_.lines()[0].text.rfind("Failed to declare events for scenario 4: ", 0), 0u);
  EXPECT_EQ(declared().count("Device1Scenario4"), 0u) << "its old declaration is withdrawn";
  EXPECT_EQ(declared().count("Device1Scenario3"), 1u);
}

// A stored configuration may name a class outside the hierarchy (the
// subtype "bike", which is an API name; only a product with subclasses
// takes subtypes): its finding is the parser's warning, and its scenarios
// declare and send their events with the class under its own name.
TEST_F(ScenarioEvents, AClassOutsideTheHierarchyIsDeclaredUnderItsOwnName) {
  start();
  // Names "bike" directly, whereas the catalogue test reaches the same key from
  // "motorcycle_bicycle". The class must take its place in the count, interval and occupancy
  // events without stopping the scenarios that use it.
  handler_->receive(configuration({{}, {crossline(2, "Door", 1, {"bike", "human"}, false, true)},
                                   {occupancy(6, "Hall", 1, {"bike", "human"})}, {}}));
  EXPECT_EQ(log_.lines(), std::vector<ovk::log::Line>{});
  const std::map<std::string, Declared> events = declared();
  ASSERT_EQ(events.count("Device1Scenario2"), 1u);
  EXPECT_EQ(events.count("Device1Scenario2EventInterval"), 1u);
  ASSERT_EQ(events.count("Device1Scenario6"), 1u);
  EXPECT_EQ(events.at("Device1Scenario2").keys,
            (std::set<std::string>{"reason", "resetTime", "scenario", "total", "totalBike", "totalHuman"}));
  EXPECT_EQ(events.at("Device1Scenario6").keys, (std::set<std::string>{"bike", "human", "scenario", "total"}));

  auto scene = std::make_shared<scw::CrosslineCountingSceneMessage>(1, nowMicroseconds());
  scene->setCountObjects(2, {countObject(1, "human", true)});
  // A class with a count of zero is still sent as "0" and not left out, so an event always has a
  // value for each declared class; the total is 0 + 1 = 1.
  scene->setAccumulatedCounts(2, {{"bike", 0}, {"human", 1}});
  scene->setLastCountReset(2, 1700000000);
  handler_->receive(scene);
  const std::vector<devbus::SentRecord> counts = sentTo(events.at("Device1Scenario2").id);
  ASSERT_EQ(counts.size(), 1u);
  expectValues(counts[0], {{"reason", "human"}, {"totalBike", "0"}, {"totalHuman", "1"}, {"total", "1"}});
  EXPECT_EQ(log_.lines(), std::vector<ovk::log::Line>{});
}

TEST_F(ScenarioEvents, StopsPromptlyWhileAScenarioAlarms) {
  start(2);
  handler_->receive(configuration({{}, {}, {}, {motion(3, "Yard", 1)}}));
  // The scenes come from a second thread while this one moves the clock and asks for watchdog
  // passes, so rises, refreshes and falls compete for the handler's mutex. How many edges result
  // depends on the timing, which is why none are counted.
  std::thread scenes([&] {
    for (int i = 0; i < 200; ++i) alarmScene(1, 3, true);
  });
  for (int i = 0; i < 20; ++i) {
    // Each step is shorter than the time-out, but two without a scene between them exceed it, so
    // the event may fall and rise again while scenes are still arriving.
    clock_.advance(seconds(2));
    handler_->runWatchdogPassForTest();
  }
  // The thread must be done before the handler is destroyed, because it calls receive() through
  // handler_.
  scenes.join();
  // An alarm may still be ongoing here. The destructor has to stop the watchdog thread and
  // withdraw the declarations all the same, without waiting for a time-out that the manual clock
  // would never reach.
  handler_.reset();
  EXPECT_TRUE(declared().empty());
}

}  // namespace
