// scenewatch declares the device events of its stored scenarios at start-up
// and withdraws them at shutdown, as the event service records them in
// sim/events.jsonl; and a consumer of its alarm states on the metadata broker
// (a real redis-server and the broker stand-in) is left with no alarm that
// ended while scenewatch, or redis, was down, and hears no all-clear for a
// person who stands in the area while the motion tracker is not up yet, or
// lost; nor misses the states of a program whose first redis login was
// refused; and a motion scenario without classes on camera and radar names
// what both see, whatever class the radar gives it; and a person who left
// while the tracker is lost for good is cleared within the hold of the loss,
// on the broker and in the device events alike.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/mdbroker/BrokerTestBed.h"
#include "platform/ovhttp/testing/HttpClient.h"
#include "platform/privatebus/PrivateBus.h"
#include "platform/propertyservices/PropertyServices.h"
#include "platform/regionalsettings/PrivateBus.h"
#include "platform/sceneservices/SceneServices.h"
#include "schemas/object_in_area_alarm.pb.h"
#include "tests/DeviceEvents.h"
#include "tests/ProcessRunner.h"
#include "tests/SimulatedDevice.h"

namespace {

using e2e::sourceFile;

// The event names (topic2, or the motion alarm with its source) of the
// declarations of scenewatch's producer still in force, and their nice names.
std::map<std::string, std::string> declaredEvents(const std::string& record) {
  const std::regex op(R"re("op":"(declare|undeclare)","id":(\d+),"producer":"scenewatch Producer")re");
  const std::regex topic2(R"re("key":"topic2","type":"string","value":"([^"]+)")re");
  const std::regex nice(R"re("key":"topic2"[^}]*"valueNiceName":"([^"]+)")re");
  const std::regex source(R"re("key":"Source","type":"int","value":(\d+))re");
  std::map<std::string, std::pair<std::string, std::string>> byId;
  std::istringstream lines(record);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch match;
    if (!std::regex_search(line, match, op)) continue;
    const std::string id = match[2];
    if (match[1] == "undeclare") {
      byId.erase(id);
      continue;
    }
    std::smatch name;
    std::smatch niceName;
    if (std::regex_search(line, name, topic2)) {
      byId[id] = {name[1], std::regex_search(line, niceName, nice) ? std::string(niceName[1]) : ""};
    } else if (std::regex_search(line, name, source)) {
      byId[id] = {"MotionAlarm" + std::string(name[1]), ""};
    }
  }
  std::map<std::string, std::string> result;
  for (const auto& [id, entry] : byId) result[entry.first] = entry.second;
  return result;
}

class ScenewatchEvents : public ::testing::Test {};

TEST_F(ScenewatchEvents, StoredScenariosDeclareTheirEventsUntilShutdown) {
  e2e::SimulatedDevice device("two_channel");
  device.writeFile("/usr/local/packages/scenewatch/localdata/config.json",
                   sourceFile("sim/configs/demo_scenarios.json"));
  std::map<std::string, std::string> whileRunning;
  const e2e::Run run = device.runScenewatchUntil([&] {
    whileRunning = declaredEvents(device.readFile("/sim/events.jsonl").value_or(""));
    return whileRunning.count("Device2Scenario3") > 0;
  });
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;

  std::set<std::string> names;
  for (const auto& [name, niceName] : whileRunning) names.insert(name);
  for (const char* expected : {"Device1Scenario1", "Device1Scenario2", "Device2Scenario3", "Device1ScenarioANY",
                               "Device2ScenarioANY", "DeviceANY", "MotionAlarm0", "MotionAlarm1"}) {
    EXPECT_EQ(names.count(expected), 1u) << expected;
  }
  EXPECT_EQ(whileRunning["DeviceANY"], "Scene Watch: Any Device");
  EXPECT_EQ(whileRunning["Device1Scenario1"].rfind("Scene Watch: Gate eastwards (", 0), 0u)
      << whileRunning["Device1Scenario1"];

  // Shutdown withdraws every scenario event (other components' events may stay).
  for (const auto& [name, niceName] : declaredEvents(device.readFile("/sim/events.jsonl").value_or(""))) {
    EXPECT_EQ(name.rfind("Device", 0), std::string::npos) << name;
    EXPECT_EQ(name.rfind("MotionAlarm", 0), std::string::npos) << name;
  }
}

const char* const objectInAreaTopic = "com.orvane.scw.object_in_area";
const char* const motionInAreaTopic = "com.orvane.scw.motion_in_area";
const char* const brokerSource = "orvane/scw";
const std::string package = "/usr/local/packages/scenewatch";

// One second of camera 1 at five frames a second, looping: a person who
// stands in the lower half the whole time, or nobody.
std::string sceneScript(bool personInArea) {
  const std::string detections =
      personInArea ? R"([{"id": 1, "class": "human", "box": [-0.1, -0.3, 0.1, -0.8], "score": 90, "status": 2,)"
                     R"( "attributes": [], "classifications": [{"class": "human", "score": 90}]}])"
                   : "[]";
  const std::string objects =
      personInArea ? R"([{"id": 101, "box": [-0.1, -0.3, 0.1, -0.8], "velocity": [0.0, 0.0], "confidence": 1.5,)"
                     R"( "polygon": [[-0.1, -0.8], [-0.1, -0.3], [0.1, -0.3], [0.1, -0.8]]}])"
                   : "[]";
  std::string script = R"({"scene": "standing", "duration": 1.0})" "\n";
  for (const char* t : {"0.0", "0.2", "0.4", "0.6", "0.8"}) {
    script += std::string(R"({"t": )") + t + R"(, "channel": 1, "detector": {"detections": )" + detections +
              R"(, "events": []}})" "\n";
    script += std::string(R"({"t": )") + t + R"(, "channel": 1, "tracker": {"objects": )" + objects +
              R"(, "deleted": []}})" "\n";
  }
  return script;
}

// Read as object-in-area states; a motion-in-area state has the same fields
// and no class.
using ObjectState = scw::api::ObjectInArea::AlarmState;

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Camera 1 at five frames a second: a person stands in the lower half for
// `present` seconds of every loop of `duration`, from now on (the scene
// clock is the steady clock and loops start at its multiples of the
// duration, so the script is turned to begin its presence now). Returns
// the script and when (steady seconds) the first presence began.
std::pair<std::string, double> comingAndGoing(double present, double duration) {
  const double start = steadySeconds();
  const double phase = std::fmod(start, duration);
  const std::string person = R"("detector": {"detections": [{"id": 1, "class": "human", "box": [-0.1, -0.3, 0.1, -0.8],)"
                             R"( "score": 90, "status": 2, "attributes": [], "classifications": [{"class": "human",)"
                             R"( "score": 90}]}], "events": []}})";
  const std::string personObject =
      R"("tracker": {"objects": [{"id": 101, "box": [-0.1, -0.3, 0.1, -0.8], "velocity": [0.0, 0.0],)"
      R"( "confidence": 1.5, "polygon": [[-0.1, -0.8], [-0.1, -0.3], [0.1, -0.3], [0.1, -0.8]]}], "deleted": []}})";
  std::ostringstream script;
  script << R"({"scene": "coming and going", "duration": )" << duration << "}\n";
  const int frames = static_cast<int>(std::lround(duration * 5));
  for (int frame = 0; frame < frames; ++frame) {
    const double t = frame * 0.2;
    const bool there = std::fmod(t - phase + duration, duration) < present;
    script << R"({"t": )" << t << R"(, "channel": 1, )"
           << (there ? person : R"("detector": {"detections": [], "events": []}})") << "\n";
    script << R"({"t": )" << t << R"(, "channel": 1, )"
           << (there ? personObject : R"("tracker": {"objects": [], "deleted": []}})") << "\n";
  }
  return {script.str(), start};
}

// How often scenewatch has said the area's alarm ended (device events).
int alarmEnds(const e2e::SimulatedDevice& device) {
  int ends = 0;
  for (const e2e::SentEvent& sent : e2e::sentEvents(device.readFile("/sim/events.jsonl").value_or(""))) {
    if (sent.event == "Device1Scenario1" && sent.value("active") == "false") ++ends;
  }
  return ends;
}

// The device's redis, with scenewatch's login (root's credentials file) and
// a consumer's, and the broker they meet on.
struct BrokerServices {
  explicit BrokerServices(const e2e::SimulatedDevice& device) : redis(device.root(), {{"root", "scenewatch-test"}}) {
    redis.addConsumer("viewer", "viewer-password");
    mdbroker::writeCredentials(device.root(), "root", "root scenewatch-test\n", 0, 0600);
  }
  mdbroker::LocalRedis redis;
  mdbroker::LocalBroker broker;
};

// A consumer of one channel's alarm states as the README shows one: it asks
// the broker for the channel's data channel id, listens on redis as its own
// user and subscribes through the broker.
class AlarmConsumer {
 public:
  AlarmConsumer(const mdbroker::LocalRedis& redis, const mdbroker::LocalBroker& broker,
                const char* topic = objectInAreaTopic)
      : redis_(redis), broker_(broker), topic_(topic) {}

  // Once scenewatch has registered the channel (a minute at most).
  void subscribe() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!registered()) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the channel was not registered");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string id = broker_.consumerCall(topic_, brokerSource, "GetDataChannelId");
    channel_ = std::string("orvane_metadata:v1:") + topic_ + ":" + id;
    listener_ = std::make_unique<mdbroker::RedisListener>(redis_.socketPath(), "viewer", "viewer-password", channel_);
    broker_.consumerCall(topic_, brokerSource, "Subscribe");
  }
  // Once the broker has dropped the channel of a program that ended.
  void waitUntilUnregistered() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (registered()) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the channel stayed registered");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ObjectState next() {
    std::optional<ObjectState> state = nextOrMark();
    if (!state) throw std::runtime_error("the mark came before a state");
    return *state;
  }
  // A message of the test's own on the channel, after all that came before.
  void publishMark() const { redis_.cli({"PUBLISH", channel_, mark}); }
  // The next state, or none for the mark.
  std::optional<ObjectState> nextOrMark() {
    const std::string message = listener_->next();
    if (message == mark) return std::nullopt;
    return parse(message);
  }
  // The redis channel of the states, once subscribed.
  const std::string& channel() const { return channel_; }
  static ObjectState parse(const std::string& message) {
    ObjectState state;
    if (message.size() < 8 || !state.ParseFromString(message.substr(8))) throw std::runtime_error("not a state");
    return state;
  }

  static constexpr const char* mark = "no more states";

 private:
  bool registered() const {
    try {
      broker_.consumerCall(topic_, brokerSource, "GetInfo");
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }

  const mdbroker::LocalRedis& redis_;
  const mdbroker::LocalBroker& broker_;
  const char* topic_;
  std::string channel_;
  std::unique_ptr<mdbroker::RedisListener> listener_;
};

// A person stands in the area and scenewatch ends: killed and started again
// with the area empty (on the same broker or on one started anew meanwhile),
// the consumer, subscribed again, hears the all-clear; started again with the
// person still there, it hears the person and never an empty area between;
// stopped by SIGTERM, the all-clear is the last it hears.
TEST_F(ScenewatchEvents, AlarmStatesAcrossAStopAndAStartSayWhatTheAreaHolds) {
  privatebus::PrivateBus bus;
  struct Row {
    const char* name;
    int stopSignal;
    bool newBroker;
    bool personAtRestart;
  };
  for (const Row& row : {Row{"killed, the area empty at the restart", SIGKILL, false, false},
                         Row{"killed, a new broker, the area empty at the restart", SIGKILL, true, false},
                         Row{"killed, the person still there at the restart", SIGKILL, false, true},
                         Row{"stopped", SIGTERM, false, false}}) {
    SCOPED_TRACE(row.name);
    e2e::SimulatedDevice device("plain");
    BrokerServices services(device);
    mdbroker::LocalRedis& redis = services.redis;
    mdbroker::LocalBroker& broker = services.broker;
    AlarmConsumer consumer(redis, broker);
    // People in the lower half of camera 1 raise the object-in-area alarm.
    device.writeFile(package + "/localdata/config.json", sourceFile("sim/configs/fusion_demo.json"));
    const std::map<std::string, std::string> env = {{"LD_LIBRARY_PATH", SW_PLATFORM_LIBRARY_DIR}};

    device.writeFile("/sim/scene.jsonl", sceneScript(true));
    const e2e::Run first = device.runScenewatchWith(
        [&](e2e::ChildProcess& child, const std::string&) {
          try {
            consumer.subscribe();
            // The first scenes may come before the person is seen.
            ObjectState alarm = consumer.next();
            while (alarm.objects_size() == 0) alarm = consumer.next();
            EXPECT_EQ(alarm.scenario(), 1u);
            EXPECT_EQ(alarm.objects_size(), 1);
          } catch (const std::runtime_error& e) {
            ADD_FAILURE() << e.what();
          }
          if (row.stopSignal == SIGKILL) child.sendSignal(SIGKILL);
        },
        env, row.stopSignal == SIGKILL ? 0 : row.stopSignal);
    if (row.stopSignal != SIGKILL) {
      EXPECT_EQ(first.status, 0) << first.err;
      // Sent after the program's last message: the state before it is the last.
      consumer.publishMark();
      ObjectState last;
      for (std::optional<ObjectState> state = consumer.nextOrMark(); state; state = consumer.nextOrMark()) {
        last = *state;
      }
      EXPECT_EQ(last.scenario(), 1u);
      EXPECT_EQ(last.objects_size(), 0);
      continue;
    }
    ASSERT_FALSE(first.exited) << first.err;

    consumer.waitUntilUnregistered();
    if (row.newBroker) broker.restart();
    device.writeFile("/sim/scene.jsonl", sceneScript(row.personAtRestart));
    const e2e::Run again = device.runScenewatchWith(
        [&](e2e::ChildProcess&, const std::string&) {
          try {
            consumer.subscribe();
            // A second of scenes with the person: each state holds it.
            for (int scene = 0; scene < (row.personAtRestart ? 5 : 1); ++scene) {
              const ObjectState state = consumer.next();
              EXPECT_EQ(state.scenario(), 1u);
              EXPECT_EQ(state.objects_size(), row.personAtRestart ? 1 : 0);
            }
          } catch (const std::runtime_error& e) {
            ADD_FAILURE() << e.what();
          }
        },
        env);
    EXPECT_TRUE(again.becameReady) << again.err;
    EXPECT_EQ(again.status, 0) << again.err;
  }
}

// The person leaves while redis is away. A consumer notices redis' return
// only when its own retry finds it: one back a second after redis, one five
// seconds after, each later than scenewatch logs in again; both end on the
// all-clear, never holding an alarm for a person who is gone.
TEST_F(ScenewatchEvents, ConsumersBackOnRedisAfterItsReturnHearThatThePersonLeft) {
  privatebus::PrivateBus bus;
  e2e::SimulatedDevice device("plain");
  BrokerServices services(device);
  mdbroker::LocalRedis& redis = services.redis;
  mdbroker::LocalBroker& broker = services.broker;
  AlarmConsumer consumer(redis, broker);
  device.writeFile(package + "/localdata/config.json", sourceFile("sim/configs/fusion_demo.json"));
  // Away for long enough that the person is not back before the consumers.
  const double present = 6;
  const double duration = 30;
  const auto scene = comingAndGoing(present, duration);
  const double firstPresence = scene.second;
  device.writeFile("/sim/scene.jsonl", scene.first);
  const e2e::Run run = device.runScenewatchWith(
      [&](e2e::ChildProcess&, const std::string&) {
        try {
          consumer.subscribe();
          // The alarm, with time enough left to take redis away before the
          // person leaves (a slow start waits for the next presence).
          double leaves = 0;
          while (leaves - steadySeconds() < 1) {
            ObjectState state = consumer.next();
            while (state.objects_size() == 0) state = consumer.next();
            const double loop = std::floor((steadySeconds() - firstPresence) / duration);
            leaves = firstPresence + loop * duration + present;
          }
          const int endsBefore = alarmEnds(device);
          redis.stop();
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
          while (alarmEnds(device) == endsBefore) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the alarm did not end");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
          redis.start();
          const auto back = std::chrono::steady_clock::now();
          redis.addConsumer("viewer", "viewer-password");  // a user added at run time went with it
          const std::string channel = consumer.channel();
          std::vector<std::unique_ptr<mdbroker::RedisListener>> late;
          for (const auto after : {std::chrono::seconds(1), std::chrono::seconds(5)}) {
            std::this_thread::sleep_until(back + after);
            late.push_back(
                std::make_unique<mdbroker::RedisListener>(redis.socketPath(), "viewer", "viewer-password", channel));
          }
          std::vector<ObjectState> last;
          for (auto& listener : late) {
            last.push_back(AlarmConsumer::parse(listener->next()));
            EXPECT_EQ(last.back().objects_size(), 0);
          }
          // Sent after what came before: the state before it is the last.
          consumer.publishMark();
          for (size_t i = 0; i < late.size(); ++i) {
            for (std::string message = late[i]->next(); message != AlarmConsumer::mark; message = late[i]->next()) {
              last[i] = AlarmConsumer::parse(message);
            }
            EXPECT_EQ(last[i].scenario(), 1u);
            EXPECT_EQ(last[i].objects_size(), 0);
          }
        } catch (const std::runtime_error& e) {
          ADD_FAILURE() << e.what();
        }
      },
      {{"LD_LIBRARY_PATH", SW_PLATFORM_LIBRARY_DIR}});
  EXPECT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
}

// Two seconds of camera 1 at five frames a second, looping: a person who
// stands in the lower half, and one who walks through the upper half and
// leaves at the end of each loop. The tracker, once up, sees both.
std::string standingAndWalkingScript() {
  const auto box = [](double left, double top, double right, double bottom) {
    std::ostringstream out;
    out << "[" << left << ", " << top << ", " << right << ", " << bottom << "]";
    return out.str();
  };
  const auto detection = [](int id, const std::string& at) {
    return R"({"id": )" + std::to_string(id) + R"(, "class": "human", "box": )" + at +
           R"(, "score": 90, "status": 2, "attributes": [], "classifications": [{"class": "human", "score": 90}]})";
  };
  const auto object = [&](int id, double left, double top, double right, double bottom, double vx) {
    std::ostringstream out;
    out << R"({"id": )" << id << R"(, "box": )" << box(left, top, right, bottom) << R"(, "polygon": [[)" << left
        << ", " << bottom << "], [" << left << ", " << top << "], [" << right << ", " << top << "], [" << right
        << ", " << bottom << R"(]], "velocity": [)" << vx << R"(, 0.0], "confidence": 1.5})";
    return out.str();
  };
  const std::string standing = box(-0.1, -0.3, 0.1, -0.8);
  std::string script = R"({"scene": "standing and walking", "duration": 2.0})" "\n";
  for (int frame = 0; frame < 10; ++frame) {
    const double t = frame / 5.0;
    std::string detections = detection(1, standing);
    std::string objects = object(101, -0.1, -0.3, 0.1, -0.8, 0.0);
    std::string ended, deleted;
    if (frame < 9) {
      const double left = -0.8 + 0.6 * t;
      detections += ", " + detection(2, box(left, 0.8, left + 0.1, 0.3));
      objects += ", " + object(102, left, 0.8, left + 0.1, 0.3, 0.6);
    } else {
      ended = R"({"delete": 2})";
      deleted = "102";
    }
    std::ostringstream at;
    at << t;
    script += R"({"t": )" + at.str() + R"(, "channel": 1, "detector": {"detections": [)" + detections +
              R"(], "events": [)" + ended + "]}}\n";
    script += R"({"t": )" + at.str() + R"(, "channel": 1, "tracker": {"objects": [)" + objects +
              R"(], "deleted": [)" + deleted + "]}}\n";
  }
  return script;
}

size_t countLines(const std::string& text, const std::string& line) {
  size_t count = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++count;
  return count;
}

// The motion tracker refuses every subscription (no scene provider) while a
// person stands in the lower half: motion in area (scenario 1) and people in
// area (scenario 2) send no all-clear, however long it lasts, and the
// refusals are logged the first time and then every fifth. People in the
// upper half (scenario 3) alarm on the detector alone and give the test its
// clock. Once the tracker is up, the first state of both is the person.
TEST_F(ScenewatchEvents, NoAllClearForAStandingPersonWhileTheMotionTrackerIsNotUp) {
  privatebus::PrivateBus bus;
  e2e::SimulatedDevice device("plain");
  BrokerServices services(device);
  mdbroker::LocalRedis& redis = services.redis;
  mdbroker::LocalBroker& broker = services.broker;
  AlarmConsumer motion(redis, broker, motionInAreaTopic);
  AlarmConsumer objects(redis, broker);
  const std::string lower = R"([[-0.95, -0.95], [-0.95, 0.0], [0.95, 0.0], [0.95, -0.95]])";
  const std::string upper = R"([[-0.95, 0.05], [-0.95, 0.95], [0.95, 0.95], [0.95, 0.05]])";
  const auto scenario = [](int id, const std::string& area, bool people) {
    return R"({"id": )" + std::to_string(id) + R"(, "name": "area )" + std::to_string(id) +
           R"(", "type": "motion", "devices": [{"id": 1}], "filters": [], )" +
           (people ? R"("objectClassifications": [{"type": "human"}], )" : "") +
           R"("triggers": [{"type": "includeArea", "vertices": )" + area + "}]}";
  };
  device.writeFile(package + "/localdata/config.json",
                   R"({"devices": [{"id": 1, "isActive": true, "rotation": 0, "type": "camera"}], "scenarios": [)" +
                       scenario(1, lower, false) + ", " + scenario(2, lower, true) + ", " + scenario(3, upper, true) +
                       "]}");
  device.writeFile("/sim/scene.jsonl", standingAndWalkingScript());
  device.writeFile("/sim/tracker.json", R"({"subscribe": -3})");

  const auto started = std::chrono::steady_clock::now();
  double refusedSeconds = 0;  // at most, from the start until the tracker came up
  const e2e::Run run = device.runScenewatchWith(
      [&](e2e::ChildProcess&, const std::string&) {
        try {
          motion.subscribe();
          objects.subscribe();
          // 4 s of scene time of scenario 3's states, from its first on,
          // all after the channels started: more than the 3 s a state
          // waits at most for an object held back in the area.
          std::optional<unsigned long long> first;
          for (;;) {
            const ObjectState state = objects.next();
            EXPECT_NE(state.scenario(), 2u) << "a state for the standing person without the tracker";
            if (state.scenario() != 3) continue;
            if (!first) first = state.timestamp();
            if (state.timestamp() >= *first + 4'000'000) break;
          }
          motion.publishMark();
          for (std::optional<ObjectState> state = motion.nextOrMark(); state; state = motion.nextOrMark()) {
            ADD_FAILURE() << "motion in area sent a state without the tracker: scenario " << state->scenario()
                          << ", " << state->objects_size() << " objects";
          }
          device.removeFile("/sim/tracker.json");
          refusedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
          const ObjectState moving = motion.next();
          EXPECT_EQ(moving.scenario(), 1u);
          EXPECT_EQ(moving.objects_size(), 1) << "the first state is the person, not an all-clear";
          ObjectState person = objects.next();
          while (person.scenario() == 3) person = objects.next();
          EXPECT_EQ(person.scenario(), 2u);
          EXPECT_EQ(person.objects_size(), 1) << "the first state is the person, not an all-clear";
        } catch (const std::runtime_error& e) {
          ADD_FAILURE() << e.what();
        }
      },
      {{"LD_LIBRARY_PATH", SW_PLATFORM_LIBRARY_DIR}});
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  // One attempt at the start and one per 0.5 s; of these the first and then
  // every fifth are logged, each with the library's text of the code.
  const size_t refusals = countLines(run.err, "Could not subscribe to scene data. Code: -3\n");
  EXPECT_EQ(countLines(run.err, "No valid scene provider available  (subscribe).\n"), refusals);
  EXPECT_GE(refusals, 1u) << run.err;
  const double attempts = refusedSeconds / 0.5 + 1;
  EXPECT_LE(static_cast<double>(refusals), attempts / 5 + 1) << refusals << " lines for at most " << attempts
                                                             << " attempts";
}

// The radar product's scene, one frame a line: the person the detector, the
// tracker and the radar (with the range at the person's feet) see walking
// left to right through the lower half of camera 1.
std::vector<nlohmann::json> bundledRadarScene() {
  std::ifstream in(std::string(SW_SOURCE_DIR) + "/sim/scenes/radar.jsonl");
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

// Of the bundled scene, the entry of `kind` at scene time t.
nlohmann::json frameOf(const std::vector<nlohmann::json>& scene, const char* kind, double t) {
  for (const auto& line : scene) {
    if (line.contains(kind) && std::abs(line["t"].get<double>() - t) < 1e-6) return line[kind];
  }
  throw std::runtime_error(std::string("no ") + kind + " frame in the bundled scene");
}

std::string entry(double t, int channel, const char* kind, const nlohmann::json& body) {
  return nlohmann::json{{"t", std::round(t * 10) / 10}, {"channel", channel}, {kind, body}}.dump() + "\n";
}

// The phases of a loop of walkInAndStand, in seconds.
constexpr double kStandsLoop = 16.0;
constexpr double kWalksIn = 0.4;
constexpr double kLeaves = 9.2;

// Camera 1 at five frames a second (and the radar with it): at the start of
// each loop the motion tracker's subscribers lose their provider; the person
// walks in at kWalksIn (twice the bundled scene's pace, so the detector sees
// the motion), stands from 2.2 s on, where the radar no longer sees them,
// and is gone at kLeaves.
std::string walkInAndStand(bool radar) {
  const auto scene = bundledRadarScene();
  std::ostringstream script;
  script << R"({"scene": "walks in and stands", "duration": )" << kStandsLoop << "}\n";
  script << R"({"t": 0.0, "channel": 1, "platform": "tracker_disconnect"})" << "\n";
  const nlohmann::json noDetections = {{"detections", nlohmann::json::array()}, {"events", nlohmann::json::array()}};
  const nlohmann::json noObjects = {{"objects", nlohmann::json::array()}, {"deleted", nlohmann::json::array()}};
  const nlohmann::json noRadar = {{"objects", nlohmann::json::array()}};
  nlohmann::json detector, tracker;
  for (int frame = 0; frame < static_cast<int>(std::lround(kStandsLoop * 5)); ++frame) {
    const double t = frame / 5.0;
    nlohmann::json radarFrame = noRadar;
    const int step = static_cast<int>(std::lround((t - kWalksIn) * 5));
    if (t < kWalksIn - 1e-6 || t > kLeaves + 1e-6) {
      detector = noDetections;
      tracker = noObjects;
    } else if (t >= kLeaves - 1e-6) {
      detector = {{"detections", nlohmann::json::array()}, {"events", {{{"delete", 1}}}}};
      tracker = {{"objects", nlohmann::json::array()}, {"deleted", {101}}};
    } else if (step <= 8) {
      // Every second frame of the bundled walk.
      const double from = std::round(step * 0.4 * 10) / 10;
      detector = frameOf(scene, "detector", from);
      tracker = frameOf(scene, "tracker", from);
      tracker["objects"][0]["velocity"] = {0.6, 0.0};
      radarFrame = frameOf(scene, "radar", from);
      radarFrame["objects"][0]["velocity"] = {0.6, 0.0};
      radarFrame["objects"][0]["velocity3d"] = {2.6, 0.0, 0.0};
    } else {
      tracker["objects"][0]["velocity"] = {0.0, 0.0};
    }
    script << entry(t, 1, "detector", detector) << entry(t, 1, "tracker", tracker);
    if (radar) script << entry(t, 2, "radar", radarFrame);
  }
  return script.str();
}

// The radar product's services on a private bus: the radar status (profile
// "area"), the optics by day and the SNR blocks.
struct RadarServices {
  explicit RadarServices(const regionalsettings::PrivateBus& bus)
      : radar(propertyservices::PropertyService::startRadar(bus, {"--string", "RadarProfile=area"})),
        optics(sceneservices::SceneService::startOptics(bus, "day")),
        snr(sceneservices::SceneService::startSnr(bus)) {}
  std::unique_ptr<propertyservices::PropertyService> radar;
  std::unique_ptr<sceneservices::SceneService> optics;
  std::unique_ptr<sceneservices::SceneService> snr;
};

const std::string lowerHalf = R"([[-0.95, -0.95], [-0.95, 0.0], [0.95, 0.0], [0.95, -0.95]])";

// One motion scenario, id 1, on the lower half of camera 1 (and the radar):
// people in area, or motion in area without classes.
std::string oneScenario(bool radar, bool people) {
  const std::string devices = radar ? R"([{"id": 1, "isActive": true, "rotation": 0, "type": "camera"},)"
                                      R"( {"id": 2, "isActive": true, "rotation": 0, "type": "radar"}])"
                                    : R"([{"id": 1, "isActive": true, "rotation": 0, "type": "camera"}])";
  return R"({"devices": )" + devices + R"(, "scenarios": [{"id": 1, "name": "lower half", "type": "motion", )" +
         R"("devices": )" + (radar ? R"([{"id": 1}, {"id": 2}])" : R"([{"id": 1}])") + R"(, "filters": [], )" +
         (people ? R"("objectClassifications": [{"type": "human"}], )" : "") +
         R"("triggers": [{"type": "includeArea", "vertices": )" + lowerHalf + "}]}]}";
}

// A person walks into the people-in-area scenario's area and stands there,
// first while the motion tracker refuses every subscription from the start,
// then, once it was up, while it is lost (from the start of the loop). Only
// the tracker confirms a person who stands still: the consumer hears no
// all-clear while they stand, and one once they have gone and the tracker is
// back. On the plain camera scenewatch also starts with a password redis
// refuses in root's credentials file, put right once it said so: the states
// flow all the same.
TEST_F(ScenewatchEvents, NoAllClearWhileAPersonWhoWalkedInStandsAndTheMotionTrackerIsAway) {
  regionalsettings::PrivateBus bus;
  struct Row {
    const char* name;
    const char* kind;
    bool radar;
    bool wrongPasswordAtStart;
  };
  for (const Row& row : {Row{"plain camera", "plain", false, true}, Row{"camera and radar", "radar", true, false}}) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<RadarServices> radar = row.radar ? std::make_unique<RadarServices>(bus) : nullptr;
    e2e::SimulatedDevice device(row.kind);
    BrokerServices services(device);
    AlarmConsumer consumer(services.redis, services.broker);
    if (row.wrongPasswordAtStart) {
      mdbroker::writeCredentials(device.root(), "root", "root wrong-password\n", 0, 0600);
    }
    device.writeFile(package + "/localdata/config.json", oneScenario(row.radar, true));
    device.writeFile("/sim/scene.jsonl", walkInAndStand(row.radar));
    device.writeFile("/sim/tracker.json", R"({"subscribe": -3})");
    const auto loopStartOf = [](unsigned long long micros) {
      return std::floor(static_cast<double>(micros) / 1e6 / kStandsLoop) * kStandsLoop;
    };
    const e2e::Run run = device.runScenewatchWith(
        [&](e2e::ChildProcess& child, const std::string&) {
          try {
            if (row.wrongPasswordAtStart) {
              EXPECT_TRUE(child.waitForErrorOutput("the login was refused: WRONGPASS", 60'000));
              mdbroker::writeCredentials(device.root(), "root", "root scenewatch-test\n", 0, 0600);
            }
            consumer.subscribe();
            double notBefore = 0;  // the presence must begin after it (steady seconds)
            for (const char* away : {"refused from the start", "lost"}) {
              SCOPED_TRACE(away);
              ObjectState alarm = consumer.next();
              while (alarm.objects_size() == 0 || loopStartOf(alarm.timestamp()) < notBefore) alarm = consumer.next();
              const double leaves = loopStartOf(alarm.timestamp()) + kLeaves;
              std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(leaves + 0.5))));
              consumer.publishMark();
              for (auto state = consumer.nextOrMark(); state; state = consumer.nextOrMark()) {
                if (state->timestamp() >= static_cast<unsigned long long>(leaves * 1e6)) continue;
                EXPECT_GT(state->objects_size(), 0)
                    << "an all-clear " << (state->timestamp() - alarm.timestamp()) / 1e6
                    << " s after the alarm, while the person stands";
              }
              // Gone, and the tracker back: the all-clear comes.
              device.removeFile("/sim/tracker.json");
              ObjectState clear = consumer.next();
              while (clear.objects_size() > 0) clear = consumer.next();
              EXPECT_GE(clear.timestamp(), static_cast<unsigned long long>(leaves * 1e6));
              device.writeFile("/sim/tracker.json", R"({"subscribe": -3})");
              notBefore = steadySeconds();
            }
          } catch (const std::runtime_error& e) {
            ADD_FAILURE() << e.what();
          }
        },
        {{"LD_LIBRARY_PATH", SW_PLATFORM_LIBRARY_DIR}});
    ASSERT_TRUE(run.becameReady) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    if (row.wrongPasswordAtStart) {
      EXPECT_EQ(countLines(run.err, "the login was refused: WRONGPASS"), 1u) << run.err;
      EXPECT_EQ(run.err.find("wrong-password"), std::string::npos) << "the password in the log";
    }
  }
}

// A motion scenario without classes on camera 1 and the radar, the person
// both see walking through its area three times a loop, each time as a
// track of its own that the radar gives another class: every walk alarms,
// and its state names the person.
TEST_F(ScenewatchEvents, AMotionScenarioWithoutClassesOnCameraAndRadarAlarmsWhateverTheRadarsClass) {
  regionalsettings::PrivateBus bus;
  RadarServices radar(bus);
  e2e::SimulatedDevice device("radar");
  BrokerServices services(device);
  AlarmConsumer consumer(services.redis, services.broker, motionInAreaTopic);
  device.writeFile(package + "/localdata/config.json", oneScenario(true, false));
  // Three seconds of the bundled walk per class, each ended in its last frame.
  const std::vector<const char*> classes = {"human", "vehicle", "unknown"};
  const double walk = 3.2;
  const auto scene = bundledRadarScene();
  std::ostringstream script;
  script << R"({"scene": "three classes", "duration": )" << walk * classes.size() << "}\n";
  for (size_t i = 0; i < classes.size(); ++i) {
    const int id = static_cast<int>(i) + 1;
    for (int frame = 0; frame < 16; ++frame) {
      const double from = frame / 5.0;
      const double t = walk * static_cast<double>(i) + from;
      nlohmann::json detector = frameOf(scene, "detector", from);
      nlohmann::json tracker = frameOf(scene, "tracker", from);
      nlohmann::json radarFrame = frameOf(scene, "radar", from);
      detector["detections"][0]["id"] = id;
      tracker["objects"][0]["id"] = 100 + id;
      radarFrame["objects"][0]["id"] = 10 + id;
      radarFrame["objects"][0]["class"] = classes[i];
      if (frame == 15) {
        detector = {{"detections", nlohmann::json::array()}, {"events", {{{"delete", id}}}}};
        tracker = {{"objects", nlohmann::json::array()}, {"deleted", {100 + id}}};
        radarFrame = {{"objects", nlohmann::json::array()}};
      }
      script << entry(t, 1, "detector", detector) << entry(t, 1, "tracker", tracker)
             << entry(t, 2, "radar", radarFrame);
    }
  }
  device.writeFile("/sim/scene.jsonl", script.str());
  const double loop = walk * static_cast<double>(classes.size());
  std::map<std::string, int> alarming;  // states with the person, by the radar's class
  const e2e::Run run = device.runScenewatchWith(
      [&](e2e::ChildProcess&, const std::string&) {
        try {
          consumer.subscribe();
          // A whole loop from the next one on.
          const double from = (std::floor(steadySeconds() / loop) + 1) * loop;
          for (;;) {
            const ObjectState state = consumer.next();
            const double at = static_cast<double>(state.timestamp()) / 1e6;
            if (at >= from + loop) break;
            if (at < from || state.objects_size() == 0) continue;
            ++alarming[classes[static_cast<size_t>((at - from) / walk)]];
          }
        } catch (const std::runtime_error& e) {
          ADD_FAILURE() << e.what();
        }
      },
      {{"LD_LIBRARY_PATH", SW_PLATFORM_LIBRARY_DIR}});
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  for (const char* radarClass : classes) {
    // The walk crosses the area's left half within its 3 s; the alarm lasts.
    EXPECT_GE(alarming[radarClass], 5) << "the radar's class " << radarClass;
  }
}

// The phases of a loop of trackerLostForGood, in seconds.
constexpr double kLostLoop = 5.0;
constexpr double kTrackerLost = 1.0;
constexpr double kPersonLeaves = 2.2;
// The shorter hold of what only the tracker decides that the program is
// given; as the product's minute, it outlasts the two seconds after which a
// lost tracker's objects end and the radar fusion's half second after that.
constexpr double kTrackerAwayHold = 2.4;

// Camera 1 at five frames a second (the radar's frames empty): a person whom
// the detector and the tracker see stands in the lower half from the loop's
// start, beside an object that only the tracker sees; the tracker's
// subscribers lose their provider at kTrackerLost, and both leave at
// kPersonLeaves.
std::string trackerLostForGood(bool radar) {
  const nlohmann::json person = {{"id", 1},         {"class", "human"},
                                 {"box", {-0.1, -0.3, 0.1, -0.8}}, {"score", 90},
                                 {"status", 2},     {"attributes", nlohmann::json::array()},
                                 {"classifications", {{{"class", "human"}, {"score", 90}}}}};
  const auto trackerObject = [](int id, double left, double right) {
    return nlohmann::json{{"id", id},
                          {"box", {left, -0.3, right, -0.8}},
                          {"velocity", {0.0, 0.0}},
                          {"confidence", 1.5},
                          {"polygon", {{left, -0.8}, {left, -0.3}, {right, -0.3}, {right, -0.8}}}};
  };
  std::ostringstream script;
  script << R"({"scene": "the tracker lost for good", "duration": )" << kLostLoop << "}\n";
  for (int frame = 0; frame < static_cast<int>(std::lround(kLostLoop * 5)); ++frame) {
    const double t = frame / 5.0;
    if (std::abs(t - kTrackerLost) < 1e-6) {
      script << R"({"t": )" << kTrackerLost << R"(, "channel": 1, "platform": "tracker_disconnect"})" << "\n";
    }
    nlohmann::json detector = {{"detections", nlohmann::json::array()}, {"events", nlohmann::json::array()}};
    nlohmann::json tracker = {{"objects", nlohmann::json::array()}, {"deleted", nlohmann::json::array()}};
    if (t < kPersonLeaves - 1e-6) {
      detector["detections"].push_back(person);
      tracker["objects"] = {trackerObject(101, -0.1, 0.1), trackerObject(102, 0.5, 0.7)};
    } else if (t < kPersonLeaves + 1e-6) {
      detector["events"] = {{{"delete", 1}}};
      tracker["deleted"] = {101, 102};
    }
    script << entry(t, 1, "detector", detector) << entry(t, 1, "tracker", tracker);
    if (radar) script << entry(t, 2, "radar", {{"objects", nlohmann::json::array()}});
  }
  return script.str();
}

// The device events' stateful alarms (by event name) say what the broker
// said of the loop from `from` to `to` (steady microseconds, as scene times
// are): each falls once, not before its alarm may end (`endsFrom`: the
// person left, or its scenario changed) and,
// once its scenarios' all-clear went, at the watchdog's next check (a
// second, and what a busy camera takes to handle the scenes) at the latest,
// and none rises again in the loop. A falling edge is stamped with its last
// alarming scene's time and the time since, on the same clock.
void expectDeviceEventsFallWithTheAllClears(const e2e::SimulatedDevice& device, unsigned long long from,
                                            unsigned long long to,
                                            const std::map<std::string, unsigned long long>& endsFrom,
                                            const std::map<std::string, unsigned long long>& clearOf,
                                            double loop) {
  using namespace std::chrono;
  const long long unixOfSteady = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() -
                                 duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
  const auto secondsInto = [&](const e2e::SentEvent& sent) {
    return static_cast<double>(sent.unixMicroseconds.value_or(0) - unixOfSteady) / 1e6 - loop;
  };
  const auto stateOf = [](const e2e::SentEvent& sent) {
    return sent.value(sent.event.rfind("MotionAlarm", 0) == 0 ? "State" : "active");
  };
  const double start = static_cast<double>(from) / 1e6 - loop;
  const double end = static_cast<double>(to) / 1e6 - loop;
  std::vector<e2e::SentEvent> sent;
  const auto deadline = steady_clock::now() + seconds(30);
  for (bool allFell = false; !allFell && steady_clock::now() < deadline;) {
    sent = e2e::sentEvents(device.readFile("/sim/events.jsonl").value_or(""));
    allFell = std::all_of(clearOf.begin(), clearOf.end(), [&](const auto& event) {
      return std::any_of(sent.begin(), sent.end(), [&](const e2e::SentEvent& e) {
        return e.event == event.first && stateOf(e) == "false" && secondsInto(e) >= start;
      });
    });
    if (!allFell) std::this_thread::sleep_for(milliseconds(50));
  }
  for (const auto& [name, clear] : clearOf) {
    SCOPED_TRACE(name);
    const double cleared = static_cast<double>(clear) / 1e6 - loop;
    const double latest = cleared + 2.0;
    std::vector<double> rises, falls;  // a busy camera may raise the person's alarm first after `from`
    for (const e2e::SentEvent& e : sent) {
      const double at = secondsInto(e);
      if (e.event != name || at < start) continue;
      if (stateOf(e) == "true" && at < end) rises.push_back(at);
      if (stateOf(e) == "false" && at <= latest) falls.push_back(at);
    }
    EXPECT_EQ(falls.size(), 1u) << "fell at " << testing::PrintToString(falls) << " s into the loop, the all-clear at "
                                << cleared << " s";
    if (falls.empty()) continue;
    EXPECT_GE(falls[0], static_cast<double>(endsFrom.at(name)) / 1e6 - loop) << "fell while its alarm stood";
    EXPECT_TRUE(std::none_of(rises.begin(), rises.end(), [&](double at) { return at > falls[0]; }))
        << "rose again at " << testing::PrintToString(rises) << " s into the loop";
  }
}

// An object-in-area scenario for people (1) and a motion scenario without
// classes (2), both on the lower half of camera 1 (and the radar).
std::string bothKinds(bool radar) {
  nlohmann::json config = nlohmann::json::parse(oneScenario(radar, true));
  nlohmann::json motion = config["scenarios"][0];
  motion["id"] = 2;
  motion["name"] = "motion";
  motion.erase("objectClassifications");
  config["scenarios"].push_back(motion);
  return config.dump();
}

std::string endpointUrl(const e2e::SimulatedDevice& device) {
  std::string url = device.readFile("/sim/http.url").value_or("");
  while (!url.empty() && url.back() == '\n') url.pop_back();
  return url;
}

// The configuration of bothKinds, scenario 1 renamed and scenario 2's area
// moved to the upper half, where nobody is.
std::string bothKindsChanged(bool radar) {
  nlohmann::json config = nlohmann::json::parse(bothKinds(radar));
  config["scenarios"][0]["name"] = "renamed";
  config["scenarios"][1]["triggers"][0]["vertices"] =
      nlohmann::json::parse("[[-0.95, 0.05], [-0.95, 0.95], [0.95, 0.95], [0.95, 0.05]]");
  return config.dump();
}

// When, in a loop of trackerLostForGood, the configuration changes: once
// the tracker is judged lost, while the person still stands.
constexpr double kChange = kTrackerLost + 0.7;

// The motion tracker delivers, then is lost for good, and a second later
// the person who stands in the area leaves, with an object only the tracker
// saw; before they leave, during the hold, scenario 1 is renamed and
// scenario 2's area moved off where they stand. The program holds what only
// the tracker decides for 2.4 s here (a minute in the product): a held
// alarm goes on being sent (naming what last alarmed), the renamed scenario
// 1 keeps it until one all-clear after the person left, within the hold of
// the loss, and scenario 2's alarm ends with one all-clear within 1.5 s of
// the change; nothing alarms after its all-clear. The device events say the
// same: each scenario's alarm
// event, and the device's events they share, stay up until that all-clear,
// rise no second time, and fall with it, at the watchdog's next check (a
// second) at the latest, not 3 s after the last alarm.
TEST_F(ScenewatchEvents, AMotionTrackerLostForGoodHoldsNoAlarmPastItsBound) {
  if (!SW_HTTP_SERVED) GTEST_SKIP() << "the change of configuration needs the HTTP endpoint, which this tree lacks";
  regionalsettings::PrivateBus bus;
  for (const bool radarProduct : {false, true}) {
    SCOPED_TRACE(radarProduct ? "camera and radar" : "plain camera");
    std::unique_ptr<RadarServices> radar = radarProduct ? std::make_unique<RadarServices>(bus) : nullptr;
    e2e::SimulatedDevice device(radarProduct ? "radar" : "plain");
    BrokerServices services(device);
    AlarmConsumer objectStates(services.redis, services.broker);
    AlarmConsumer motionStates(services.redis, services.broker, motionInAreaTopic);
    device.writeFile(package + "/localdata/config.json", bothKinds(radarProduct));
    device.writeFile("/sim/scene.jsonl", trackerLostForGood(radarProduct));
    const e2e::Run run = device.runScenewatchWith(
        [&](e2e::ChildProcess&, const std::string&) {
          try {
            objectStates.subscribe();
            motionStates.subscribe();
            // Both alarm with the tracker up; from then on it is refused, but
            // not close to a loss, nor before the tracker is surely back from
            // one (its input tries again every 0.5 s): the next loss is for
            // good.
            ObjectState alarm = motionStates.next();
            while (alarm.objects_size() == 0) alarm = motionStates.next();
            const auto untilPhase = [](double phase) {
              const double loopStart = std::floor(steadySeconds() / kLostLoop) * kLostLoop;
              std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(loopStart + phase))));
            };
            const double phase = std::fmod(steadySeconds(), kLostLoop);
            if (phase >= kTrackerLost - 0.3 && phase < kTrackerLost + 1.0) untilPhase(kTrackerLost + 1.0);
            device.writeFile("/sim/tracker.json", R"({"subscribe": -3})");
            const double refused = steadySeconds();
            double loop = std::floor(refused / kLostLoop) * kLostLoop;
            if (refused - loop >= kTrackerLost - 0.3) loop += kLostLoop;
            const auto at = [&](double phase) { return static_cast<unsigned long long>((loop + phase) * 1e6); };
            // The all-clear comes within the hold of the tracker being judged
            // lost, and the hold's decision within a scene or two.
            const unsigned long long latestClear = at(kTrackerLost + 0.5 + kTrackerAwayHold + 0.6);
            // The change, during the hold.
            std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(loop + kChange))));
            const auto steadyMicros = [] { return static_cast<unsigned long long>(steadySeconds() * 1e6); };
            const ovhttp::testing::HttpReply changed = ovhttp::testing::post(
                endpointUrl(device),
                R"({"apiVersion": "1.6", "context": "c", "method": "setConfiguration", "params": )" +
                    bothKindsChanged(radarProduct) + "}");
            EXPECT_EQ(changed.body,
                      R"({"apiVersion": "1.6", "context": "c", "method": "setConfiguration", "data": {}})");
            const unsigned long long changeAnswered = steadyMicros();
            // What each consumer hears of the loop: up to the all-clear (or the
            // next loop) however late the program runs, then, once the loop is
            // nearly over, all that came before a mark of the test's own.
            std::map<AlarmConsumer*, std::vector<ObjectState>> heard;
            for (AlarmConsumer* consumer : {&objectStates, &motionStates}) {
              // The moved scenario's all-clear comes with the change (stamped
              // with the last scene before it).
              const unsigned long long clearFrom = consumer == &motionStates ? at(kTrackerLost) : at(kPersonLeaves);
              for (;;) {
                const ObjectState state = consumer->next();
                heard[consumer].push_back(state);
                if (state.timestamp() >= at(kLostLoop)) break;
                if (state.timestamp() >= clearFrom && state.objects_size() == 0) break;
              }
            }
            if (steadySeconds() < loop + kLostLoop) untilPhase(kLostLoop - 0.1);
            for (AlarmConsumer* consumer : {&objectStates, &motionStates}) {
              consumer->publishMark();
              for (auto state = consumer->nextOrMark(); state; state = consumer->nextOrMark()) {
                heard[consumer].push_back(*state);
              }
            }
            std::map<AlarmConsumer*, unsigned long long> clearOf;
            unsigned long long lastMovedAlarm = 0;  // the moved scenario's, before the change
            for (AlarmConsumer* consumer : {&objectStates, &motionStates}) {
              const bool motion = consumer == &motionStates;
              SCOPED_TRACE(motion ? "motion in area" : "object in area");
              std::vector<unsigned long long> clears;
              for (const ObjectState& state : heard[consumer]) {
                // The next loop's person is not this one.
                if (state.timestamp() < at(kTrackerLost) || state.timestamp() >= at(kLostLoop)) continue;
                if (state.objects_size() == 0) {
                  clears.push_back(state.timestamp());
                  continue;
                }
                if (motion) lastMovedAlarm = std::max<unsigned long long>(lastMovedAlarm, state.timestamp());
                // An alarm (held ones repeat) only before the all-clear, and
                // for the moved motion scenario only before the change.
                if (motion) {
                  EXPECT_LT(state.timestamp(), changeAnswered)
                      << "an alarm " << (static_cast<double>(state.timestamp()) / 1e6 - loop)
                      << " s into the loop, the change at " << kChange;
                }
                EXPECT_TRUE(clears.empty()) << "an alarm after the all-clear";
              }
              ASSERT_EQ(clears.size(), 1u) << testing::PrintToString(clears) << " in the loop from " << loop;
              // The change's end is stamped just after the last scene before
              // it, whose capture trails the clock: after the held alarm's
              // last repeat, which every scene sent until the change.
              EXPECT_GT(clears[0], motion ? lastMovedAlarm : at(kPersonLeaves) - 1);
              EXPECT_LE(clears[0], motion ? changeAnswered + 1'500'000 : latestClear)
                  << "the all-clear " << (static_cast<double>(clears[0]) / 1e6 - loop) << " s into the loop";
              clearOf[consumer] = clears[0];
            }
            expectDeviceEventsFallWithTheAllClears(
                device, at(kTrackerLost), at(kLostLoop),
                {{"Device1Scenario1", at(kPersonLeaves)},
                 {"Device1Scenario2", lastMovedAlarm + 1},
                 {"Device1ScenarioANY", at(kPersonLeaves)},
                 {"MotionAlarm0", at(kPersonLeaves)}},
                {{"Device1Scenario1", clearOf[&objectStates]},
                 {"Device1Scenario2", clearOf[&motionStates]},
                 {"Device1ScenarioANY", std::max(clearOf[&objectStates], clearOf[&motionStates])},
                 {"MotionAlarm0", std::max(clearOf[&objectStates], clearOf[&motionStates])}},
                loop);
          } catch (const std::runtime_error& e) {
            ADD_FAILURE() << e.what();
          }
        },
        {{"LD_LIBRARY_PATH", SW_PLATFORM_LIBRARY_DIR},
         {"SCENEWATCH_TRACKER_AWAY_HOLD_MS", std::to_string(static_cast<int>(kTrackerAwayHold * 1000))},
         // It serves the change over HTTP.
         {"LSAN_OPTIONS", std::string("fast_unwind_on_malloc=0:suppressions=") + SW_HTTP_LSAN_SUPPRESSIONS}});
    ASSERT_TRUE(run.becameReady) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
  }
}

}  // namespace
