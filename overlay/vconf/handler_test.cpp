// The visual-confirmation handler against the event service stand-in, on a
// manual clock: frames, the watchdog's empty frame, the 900 s window, stops,
// switches, devices it skips, and a storm of starts and stops on the bus.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/bus/Channel.h"
#include "app/messages/CoreMessages.h"
#include "config/ConfigurationMessages.h"
#include "counting/scene/AnalyzedScene.h"
#include "ovevent/library/testing/EventTesting.h"
#include "overlay/vconf/VisualConfirmationHandler.h"
#include "ovk/event/Handler.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "platform/devbus/devbus_control.h"

namespace {

using namespace scw;

using namespace std::chrono_literals;
using scw::AnalyzedSceneMessage;
using scw::AnalyzedSceneObject;
using scw::VisualConfirmationHandler;
using scw::VisualConfirmationState;

// An empty chunk is sent as this text too, as the chunk test shows, not only the frame that clears
// the picture.
const char* const kEmptyFrame = "<svg><desc></desc></svg>";
// Logged once per scene whose device has no usable configuration, even while no scenario is
// active.
const char* const kNoDevice = "Unable to lookup device configuration for scene\n";
// Opens a group that the handler has to close: a frame carries this text before the first shape
// and ends in "</g></svg>".
const std::string kTransform = "<g transform=\"matrix(1 0 0 -1 0 0)\" >";

// Returns the chunks a test sets, else what the real serializer writes;
// remembers the state and the object count of each call.
class ScriptedSerializer : public scw::VisualConfirmationSvgSerializer {
 public:
  // factory() is static because the base class is constructed from it before any member of this
  // object exists.
  ScriptedSerializer()
      : VisualConfirmationSvgSerializer(*factory().createVisualConfirmationStyling(),
                                        *factory().createVisualConfirmationIconFactory(),
                                        *factory().createVisualConfirmationAllIconsFactory()) {}

  // The call is recorded before the scripted chunks are looked at, so states, objectCounts and
  // drawnAlarming grow by one per call whichever way the chunks are produced.
  Chunks serialize(const std::vector<AnalyzedSceneObject>& objects, long long timestamp, VisualConfirmationState state,
                   int rotation, float aspectRatio, const std::set<std::string>& requested) override {
    states.push_back(state);
    objectCounts.push_back(objects.size());
    // Entries keep the order of the objects and are joined by a space: object 10 followed by the
    // area with id 1, both alarming, gives "10 area1". An empty string means nothing was alarming.
    std::string alarming;  // "area<scenario>" and object ids drawn alarming
    for (const AnalyzedSceneObject& object : objects) {
      if (!object.alarmDetectionState.isAlarming()) continue;
      alarming += (alarming.empty() ? "" : " ") + std::string(scw::showsScenarioArea(object) ? "area" : "") +
                  std::to_string(object.id);
    }
    drawnAlarming.push_back(alarming);
    if (chunks) return *chunks;
    return VisualConfirmationSvgSerializer::serialize(objects, timestamp, state, rotation, aspectRatio, requested);
  }

  // While unset, the real serializer runs and keeps its trail memory; once set, the base class is
  // bypassed.
  std::optional<Chunks> chunks;
  std::vector<VisualConfirmationState> states;
  std::vector<std::size_t> objectCounts;
  std::vector<std::string> drawnAlarming;

 private:
  static const scw::DefaultVisualConfirmationStylingFactory& factory() {
    static const scw::DefaultVisualConfirmationStylingFactory instance(false);
    return instance;
  }
};

scw::ParamSnapshot<scw::VideoCapabilities, scw::ApplicationCapabilities> params(bool trailsSet) {
  // Only devices 1 and 2 get a source. Device 2 lacks just the rotation, so the two reasons to
  // skip a camera, an unset value and no source at all, can be told apart by their warnings.
  scw::VideoCapabilities video;
  video.sources[1].rotation.value = 0;
  video.sources[1].sensorAspectRatio.value = 1.0f;
  video.sources[2].sensorAspectRatio.value = 1.0f;  // rotation unset
  scw::ApplicationCapabilities application;
  // Passing false leaves the parameter unset rather than set to false, which is the case that logs
  // a warning.
  if (trailsSet) application.supportVisualConfirmationTrails.value = true;
  return scw::ParamSnapshot<scw::VideoCapabilities, scw::ApplicationCapabilities>(video, application);
}

// Camera 1 and camera 2 (rotation unset), radar 3, camera 4 (no video
// source); scenario 1 asks for humans, scenario 2 for nothing.
std::shared_ptr<scw::NewConfigurationMessage> configuration() {
  using namespace scw::Config;
  Scenarios scenarios;
  // Flat x, y pairs: the corners (-0.9, -0.9), (-0.9, 0.9), (0.9, 0.9) and (0.9, -0.9) of a square
  // around the origin.
  const VertexList area = {-0.9, -0.9, -0.9, 0.9, 0.9, 0.9, 0.9, -0.9};
  MotionScenario humans(1, "Humans", "motion", {1}, IncludeArea(area));
  // The class list is what separates the two scenarios: a start of 1 gives the state classes, a
  // start of 2, which has no list, gives noClasses.
  humans.objectClassifications = Classifications({"human"});
  scenarios.motionScenarios = {humans, MotionScenario(2, "Any", "motion", {1}, IncludeArea(area))};
  const std::vector<Device> devices = {Device(1, 0, "camera", true), Device(2, 0, "camera", true),
                                       Device(3, 0, "radar", true), Device(4, 0, "camera", true)};
  return std::make_shared<scw::NewConfigurationMessage>(scw::Configuration(devices, scenarios, {}, {}));
}

// Alarming by its own state. Tests that need another state change filteredOut or triggered on the
// result.
AnalyzedSceneObject human(int id) {
  AnalyzedSceneObject object(ovk::Geometry::Polygon(-0.5f, 0.0f, -0.5f, 0.0f));
  object.classScores = {{"human", 0.9f}};
  object.alarmDetectionState = {true, false};
  object.id = id;
  return object;
}

// Object ids are ten times the scenario, 10 for scenario 1 and 20 for scenario 2. By default the
// scene has results for both, so it yields a frame whichever of them is active.
std::shared_ptr<AnalyzedSceneMessage> scene(int device, long long timestamp, std::vector<int> scenarios = {1, 2}) {
  auto message = std::make_shared<AnalyzedSceneMessage>(device, timestamp);
  for (int scenario : scenarios) message->setAnalyzedObjects(scenario, {human(scenario * 10)});
  return message;
}

std::shared_ptr<Message> start(int scenario) {
  return std::make_shared<scw::StartVisualConfirmationMessage>(scenario, kTransform);
}
std::shared_ptr<Message> stop() { return std::make_shared<scw::StopVisualConfirmationMessage>(); }

class VisualConfirmationHandlerTest : public ::testing::Test {
 protected:
  // The event library is initialized before the handler exists, since the handler declares its
  // event without waiting for a start.
  void SetUp() override {
    root_.writeFile("/sim/package.conf", "APPNAME=scenewatch\n");
    ovk::Event::Handler::initialize("SceneWatch", "ORVANE Scene Watch", "ZentoSuite");
    makeHandler(true);
  }
  // The handler goes first: its end joins a watchdog that may still be running and that sends
  // through the event library.
  void TearDown() override {
    handler_.reset();
    ovk::Event::Handler::deinitialize();
  }

  // The old handler is destroyed before the new one is built, so two never run side by side.
  // serializer_ is a plain pointer taken before ownership moves to the handler, and is valid only
  // as long as that handler. The configuration is delivered here because devices and requested
  // classes come from it.
  void makeHandler(bool trailsSet) {
    handler_.reset();
    auto serializer = std::make_unique<ScriptedSerializer>();
    serializer_ = serializer.get();
    handler_ = std::make_shared<VisualConfirmationHandler>(params(trailsSet), 3000, std::move(serializer));
    handler_->receive(configuration());
  }

  // The "svgframe" values sent so far.
  std::vector<std::string> frames() const {
    std::vector<std::string> values;
    for (const auto& sent : devbus::sentEventsForTest()) {
      const auto* frame = sent.find("", "svgframe");
      // An event without the value still takes a place in the list, so the frame counts in the
      // tests also catch stray events.
      values.push_back(frame != nullptr ? frame->value : "(none)");
    }
    return values;
  }

  // Moving the clock alone does not tell when the watchdog has looked at it. Waiting for one full
  // pass makes the frames checked next the result of the new time, without sleeping.
  void advance(std::chrono::nanoseconds by) {
    clock_.advance(by);
    handler_->runWatchDogPassForTest();
  }

  // Members are destroyed in reverse order, so the device root, the event service and the clock
  // outlive the handler, which is declared last.
  ovk::testing::TempDeviceRoot root_;
  ovevent::testing::ScopedEventService service_;
  ovk::clock::ManualClockForTest clock_;
  ovk::log::CaptureForTest log_;
  ScriptedSerializer* serializer_ = nullptr;
  std::shared_ptr<VisualConfirmationHandler> handler_;
};

TEST_F(VisualConfirmationHandlerTest, SendsFramesAndOneEmptyFrameAfterSilence) {
  const auto declarations = devbus::declarationsForTest();
  // The single declaration is already there although no start has been received.
  ASSERT_EQ(declarations.size(), 1u);
  EXPECT_NE(declarations[0].find("", "svgframe"), nullptr);

  handler_->receive(start(1));
  EXPECT_TRUE(handler_->isWatchDogRunning());
  advance(10s);
  EXPECT_TRUE(frames().empty()) << "no frame, so no empty frame";

  handler_->receive(scene(1, 5));
  ASSERT_EQ(frames().size(), 1u);
  // Searching backwards from position 0 can match only there, so this tests for a prefix.
  EXPECT_EQ(frames()[0].rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
  EXPECT_NE(frames()[0].find(kTransform + "<polygon"), std::string::npos);
  advance(3000ms);
  EXPECT_EQ(frames().size(), 1u) << "3000 ms is not more than 3000 ms";
  advance(999us);
  EXPECT_EQ(frames().size(), 1u) << "whole milliseconds, truncated";
  // The silence is now 3001.999 ms, which truncates to 3001, the first whole value above 3000.
  advance(1ms);
  ASSERT_EQ(frames().size(), 2u);
  EXPECT_EQ(frames()[1], kEmptyFrame);
  // The silence continues, but an empty frame is not repeated until another frame has gone out.
  advance(10s);
  EXPECT_EQ(frames().size(), 2u);
}

TEST_F(VisualConfirmationHandlerTest, StopSendsTheEmptyFrameOnceAndEndsTheWatchdog) {
  handler_->receive(stop());
  EXPECT_TRUE(frames().empty()) << "stop while idle";

  handler_->receive(start(1));
  handler_->receive(scene(1, 5));
  handler_->receive(stop());
  EXPECT_FALSE(handler_->isWatchDogRunning());
  // The first expected element is the actual first frame, so this checks only that there are two
  // frames and that the second is empty.
  EXPECT_EQ(frames(), (std::vector<std::string>{frames()[0], kEmptyFrame}));
  handler_->receive(stop());
  EXPECT_EQ(frames().size(), 2u);
  handler_->receive(scene(1, 6));
  EXPECT_EQ(frames().size(), 2u) << "no frames while stopped";
}

// -1 also stands for "none" in the handler: a start for it runs a watchdog
// all the same, which the stop and the handler's end must join (a joinable
// thread destroyed ends the program).
TEST_F(VisualConfirmationHandlerTest, AWatchdogStartedForScenarioMinusOneIsJoined) {
  handler_->receive(start(-1));
  ASSERT_TRUE(handler_->isWatchDogRunning());
  handler_->receive(stop());
  EXPECT_FALSE(handler_->isWatchDogRunning());
  // No scene was drawn since the start, so the stop has no picture to clear.
  EXPECT_TRUE(frames().empty());

  handler_->receive(start(-1));
  handler_->receive(start(1));  // the running watchdog serves it
  handler_->receive(scene(1, 5));
  EXPECT_EQ(frames().size(), 1u);
  handler_->receive(start(-1));
  ASSERT_TRUE(handler_->isWatchDogRunning());
  handler_.reset();
}

TEST_F(VisualConfirmationHandlerTest, StopClearsTheTrailMemoryAndStartKeepsIt) {
  makeHandler(true);
  AnalyzedSceneObject walker = human(10);
  // The two entries belong to one object, so the serializer is expected to remember one trail, not
  // two.
  walker.trail = std::vector<scw::TrailEntry>{{{-0.8f, -0.8f}, 1, 0}, {{-0.9f, -0.9f}, 2, 0}};
  auto withTrail = std::make_shared<AnalyzedSceneMessage>(1, 2);
  withTrail->setAnalyzedObjects(1, {walker});
  handler_->receive(start(1));
  handler_->receive(withTrail);
  EXPECT_EQ(serializer_->trailsForTest().size(), 1u);
  // Switching scenarios without a stop in between leaves the memory as it was.
  handler_->receive(start(2));
  EXPECT_EQ(serializer_->trailsForTest().size(), 1u);
  handler_->receive(stop());
  EXPECT_TRUE(serializer_->trailsForTest().empty());
}

TEST_F(VisualConfirmationHandlerTest, SwitchesScenarioWithoutANewWatchdog) {
  handler_->receive(start(1));
  EXPECT_EQ(handler_->visualConfirmationState(), VisualConfirmationState::classes);
  advance(899s);
  handler_->receive(start(2));  // restarts the 900 s window
  EXPECT_TRUE(handler_->isWatchDogRunning());
  EXPECT_EQ(handler_->visualConfirmationState(), VisualConfirmationState::noClasses);
  // This is 999 s after the first start but 100 s after the second, so the next scene is drawn
  // only if the second start renewed the window.
  advance(100s);
  handler_->receive(scene(1, 5));
  EXPECT_EQ(frames().size(), 1u);
  EXPECT_EQ(serializer_->states, std::vector<VisualConfirmationState>{VisualConfirmationState::noClasses});
  // The scene carries results for scenario 1 only, while scenario 2 is active.
  handler_->receive(scene(1, 6, {1}));
  EXPECT_EQ(frames().size(), 1u) << "no objects of the active scenario";
}

// A frame shows the scenario's alarm as its verdict decides it, as the
// overlay does: a held alarm with its area and the objects that hold it,
// whatever their own state says; a clear verdict, or a held one that has
// decided nothing yet, with neither the area nor an object alarming by its
// own state.
TEST_F(VisualConfirmationHandlerTest, FramesDrawTheScenariosAlarmAsItsVerdictSays) {
  struct Row {
    const char* name;
    std::vector<AnalyzedSceneObject> objects;
    AlarmVerdict verdict;
    bool heldArea;  // the area entry comes beside the results
    std::string drawnAlarming;
  };
  // Still triggered, but filtered out. In the held rows such an object is drawn alarming only if
  // the verdict lists it as holding: 10 is, 11 is not.
  const auto standing = [](int id) {
    AnalyzedSceneObject o = human(id);
    o.alarmDetectionState.filteredOut = true;
    return o;
  };
  const auto quiet = [](int id) {
    AnalyzedSceneObject o = human(id);
    o.alarmDetectionState.triggered = false;
    return o;
  };
  // Keeps the alarming state of human(), so the rows that expect an empty string show that the
  // verdict overrides it.
  const auto unclassified = [](int id) {
    AnalyzedSceneObject o = human(id);
    o.classScores = {{"unknown", 0.5f}};
    return o;
  };
  // Built from human(1), so it is alarming by its own state and appears as "area1" unless the
  // verdict silences it.
  AnalyzedSceneObject area = human(1);
  area.classScores = {{"includeArea", 0.0f}};
  // The verdict carries the holding objects themselves, not just their ids. This is how object 10
  // can be drawn in the second row, whose scene contains only object 11.
  const auto verdict = [](bool held, bool alarming, bool ownAlarm, std::vector<int> holding) {
    AlarmVerdict v;
    v.held = held;
    v.alarming = alarming;
    v.ownAlarm = ownAlarm;
    for (int id : holding) v.holdingObjects.push_back(human(id));
    return v;
  };
  // The expected strings also fix the drawing order. With the area beside the results, the holder
  // comes first ("10 area1"); with the area among the results, it comes before the holder ("area1
  // 10"), although the scene lists 10 first.
  const std::vector<Row> rows = {
      {"a held alarm whose area entry ran out",
       {standing(10), standing(11)},
       verdict(true, true, false, {10}),
       true,
       "10 area1"},
      {"a held alarm whose holder the scene no longer shows",
       {standing(11)},
       verdict(true, true, false, {10}),
       true,
       "10 area1"},
      {"a held alarm with its area entry",
       {standing(10), area},
       verdict(true, true, false, {10}),
       false,
       "area1 10"},
      {"decided clear", {unclassified(12), area}, verdict(false, false, false, {}), false, ""},
      {"held before its first decision",
       {unclassified(12), area},
       verdict(true, false, false, {}),
       false,
       ""},
      {"decided alarming", {human(10), quiet(11), area}, verdict(false, true, false, {}), false, "10 area1"},
      {"its own alarm state", {quiet(11), area}, verdict(false, false, true, {}), false, "area1"},
  };
  handler_->receive(start(1));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto message = std::make_shared<AnalyzedSceneMessage>(1, 5);
    message->setAnalyzedObjects(1, row.objects);
    message->setVerdict(1, row.verdict);
    if (row.heldArea) message->setHeldArea(1, area);
    handler_->receive(message);
    ASSERT_FALSE(serializer_->drawnAlarming.empty());
    EXPECT_EQ(serializer_->drawnAlarming.back(), row.drawnAlarming);
  }
  // Guards the loop above: a row that reached no serialize call would be compared with the
  // previous row's string, and the first two rows expect the same one.
  EXPECT_EQ(serializer_->drawnAlarming.size(), rows.size());
}

TEST_F(VisualConfirmationHandlerTest, FramesOnlyWithinNineHundredSecondsOfTheStart) {
  handler_->receive(start(1));
  // The last instant inside the window. The clock is moved directly, as no watchdog pass is needed
  // yet.
  clock_.advance(900s - 1ns);
  handler_->receive(scene(1, 5));
  EXPECT_EQ(frames().size(), 1u);
  // Exactly 900 s after the start, which is already outside.
  clock_.advance(1ns);
  handler_->receive(scene(1, 6));
  EXPECT_EQ(frames().size(), 1u);
  advance(4s);
  EXPECT_EQ(frames().back(), kEmptyFrame) << "the watchdog still clears the picture";
}

TEST_F(VisualConfirmationHandlerTest, SendsEveryChunkAtTheScenesTimestampInOrder) {
  serializer_->chunks = std::vector<std::string>{"<a/>", "", "<c/>"};
  handler_->receive(start(1));
  // Scene times are microseconds on the steady clock; this one lies 500 µs in the past. The event
  // must carry system time, so the handler has to keep the scene's age: 500 µs before the system
  // clock's now. The exact comparison below works because the manual clock stands still during the
  // test.
  const long long timestamp =
      std::chrono::duration_cast<std::chrono::microseconds>(ovk::clock::steadyNow().time_since_epoch()).count() - 500;
  handler_->receive(scene(1, timestamp));
  const auto sent = devbus::sentEventsForTest();
  ASSERT_EQ(sent.size(), 3u);
  // "<a/></g></svg>" is 14 characters long: the chunk itself and the two closing tags.
  EXPECT_EQ(frames()[0].substr(frames()[0].size() - 14), "<a/></g></svg>");
  // The empty chunk in the middle is not dropped but takes its place in the sequence, without the
  // transform group.
  EXPECT_EQ(frames()[1], kEmptyFrame);
  EXPECT_EQ(frames()[2].substr(frames()[2].size() - 14), "<c/></g></svg>");
  for (const auto& event : sent) EXPECT_EQ(event.unixMicroseconds, sent[0].unixMicroseconds);
  EXPECT_EQ(*sent[0].unixMicroseconds,
            std::chrono::duration_cast<std::chrono::microseconds>(ovk::clock::systemNow().time_since_epoch()).count() -
                500);
}

TEST_F(VisualConfirmationHandlerTest, SkipsScenesOfDevicesItCannotDraw) {
  // These were logged while SetUp delivered the configuration, so they must be checked before the
  // log is cleared.
  EXPECT_TRUE(log_.contains(LOG_WARNING, "Visual confirmation skips device 2: Parameter value is unset: rotation\n"));
  EXPECT_TRUE(log_.contains(LOG_WARNING, "Visual confirmation skips device 4: it has no video source\n"));
  EXPECT_TRUE(handler_->lookupDevice(1));
  EXPECT_FALSE(handler_->lookupDevice(3));
  log_.clear();
  for (int device : {2, 3, 4}) handler_->receive(scene(device, 5));  // idle
  handler_->receive(start(1));
  for (int device : {2, 3, 4}) handler_->receive(scene(device, 5));
  // Three scenes while idle and three after the start give six warnings, so the device lookup does
  // not depend on an active scenario.
  EXPECT_EQ(log_.count(LOG_WARNING, kNoDevice), 6);
  EXPECT_TRUE(frames().empty());
}

TEST_F(VisualConfirmationHandlerTest, AnUnsetTrailSupportDrawsNoTrailsAndIsLoggedOnce) {
  makeHandler(false);
  // Drops the warnings about devices 2 and 4 that the new configuration has just caused, as the
  // lines are counted below.
  log_.clear();
  for (int round = 0; round < 2; ++round) {
    handler_->receive(start(1));
    EXPECT_FALSE(serializer_->trailsEnabled);
    handler_->receive(stop());
  }
  // Both rounds together leave one line: the warning is given once per handler, not once per
  // start.
  EXPECT_EQ(log_.lines().size(), 1u);
  EXPECT_TRUE(log_.contains(LOG_WARNING,
                            "Visual confirmation draws no trails: supportVisualConfirmationTrails is unset\n"));
  makeHandler(true);
  handler_->receive(start(1));
  EXPECT_TRUE(serializer_->trailsEnabled);
}

// Tells the test when the bus has dispatched everything before it.
class Marker : public Message {
 public:
  Marker() : Message("vconfTestMarker") {}
};

// Registered on the bus like the handler, it sees the storm's other messages as well and ignores
// them.
class MarkerWaiter : public MessageReceiver {
 public:
  MarkerWaiter() : MessageReceiver("MarkerWaiter") {}
  void receive(std::shared_ptr<Message> message) override {
    if (message->getType() != "vconfTestMarker") return;
    // The flag is set under the mutex that wait holds while testing it, so the notification cannot
    // slip in between the test and the sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    seen_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns at once if the marker was dispatched before the test got here.
    cv_.wait(lock, [this] { return seen_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool seen_ = false;
};

// Built without the fixture because messages must travel over the real bus, and without a manual
// clock, so the watchdog runs on real time.
TEST(VisualConfirmationHandlerStorm, StartsAndStopsFromSeveralThreadsLeaveNoWatchdog) {
  ovk::testing::TempDeviceRoot root;
  root.writeFile("/sim/package.conf", "APPNAME=scenewatch\n");
  ovevent::testing::ScopedEventService service;
  ovk::log::CaptureForTest log;
  ovk::Event::Handler::initialize("SceneWatch", "ORVANE Scene Watch", "ZentoSuite");
  auto handler = std::make_shared<VisualConfirmationHandler>(params(true), 3000, std::make_unique<ScriptedSerializer>());
  auto waiter = std::make_shared<MarkerWaiter>();
  Channel::start(-1, false);
  Channel::registerReceiver(handler);
  Channel::registerReceiver(waiter);
  Channel::sendMessage(configuration());
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        // Alternates between scenarios 1 and 2, with threads of odd and even number out of step.
        Channel::sendMessage(start(1 + (t + i) % 2));
        Channel::sendMessage(scene(1, i));
        // Every third round leaves out the stop, for thread 0 at i = 0, 3, 6 and so on, so starts
        // meet both an idle handler and a running watchdog.
        if ((i + t) % 3 != 0) Channel::sendMessage(stop());
      }
    });
  }
  // With the posters finished, the stop below is the last message the handler has to act on, and
  // the marker behind it shows that it was dispatched.
  for (auto& poster : posters) poster.join();
  Channel::sendMessage(stop());
  Channel::sendMessage(std::make_shared<Marker>());
  waiter->wait();
  // The handler's plain fields may be read from this thread now: the dispatcher finished the stop
  // before it took the waiter's mutex to report the marker.
  EXPECT_FALSE(handler->isWatchDogRunning());
  EXPECT_EQ(handler->activeScenarioId(), -1);
  Channel::stop();
  const auto frames = devbus::sentEventsForTest();
  ASSERT_FALSE(frames.empty());
  // Whatever the interleaving, the last event must be the empty frame: the final stop sends it,
  // unless one has already followed the last picture.
  EXPECT_EQ(frames.back().find("", "svgframe")->value, kEmptyFrame);
  // As in TearDown, the handler is released before the event library shuts down.
  handler.reset();
  ovk::Event::Handler::deinitialize();
}

}  // namespace
