// The broker channel adapter fed analyzed scenes, with a real redis and the
// broker stand-in; a consumer on the adapter's own connection reads what it
// publishes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/bus/Channel.h"
#include "app/bus/testing/BusCollector.h"
#include "app/constants/Constants.h"
#include "app/messages/CoreMessages.h"
#include "config/ConfigurationMessages.h"
#include "events/broker/AlarmRecord.h"
#include "events/broker/MessageBrokerChannelAdapter.h"
#include "events/scenario/ScenarioEventHandler.h"
#include "fusion/scene/FusionScenes.h"
#include "mdb/connection.h"
#include "ovevent/library/testing/EventTesting.h"
#include "ovk/event/Handler.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/Unsaved.h"
#include "ovk/sys/testing/TestSupport.h"
#include "platform/devbus/devbus_control.h"
#include "platform/mdbroker/BrokerTestBed.h"
#include "platform/privatebus/PrivateBus.h"
#include "scenarios/handler/ScenarioHandler.h"
#include "scenarios/scenarios_testing.h"
#include "schemas/motion_in_area_alarm.pb.h"
#include "schemas/object_in_area_alarm.pb.h"

namespace scw {
namespace {

// What arrived on one channel, in order, from the loop thread.
class Received {
 public:
  static void onMessage(const mdb_message_t* message, void* data) {
    auto* self = static_cast<Received*>(data);
    const mdb_message_payload_t* payload = mdb_message_get_payload(message);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->messages_.emplace_back(reinterpret_cast<const char*>(payload->data), payload->size);
    self->changed_.notify_all();
  }
  // Also each time the subscriber has followed its channel anew.
  static void onSubscribed(const mdb_error_t* error, void* data) {
    auto* self = static_cast<Received*>(data);
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (error == nullptr) ++self->subscriptions_;
    self->changed_.notify_all();
  }
  void waitSubscribed(int count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return subscriptions_ >= count; })) {
      throw std::runtime_error("not subscribed");
    }
  }
  int subscriptions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return subscriptions_;
  }
  // The next message, parsed.
  template <typename State>
  State next() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return !messages_.empty(); })) {
      throw std::runtime_error("no message");
    }
    State state;
    EXPECT_TRUE(state.ParseFromString(messages_.front()));
    messages_.pop_front();
    return state;
  }
  size_t pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> messages_;  // guarded by mutex_
  int subscriptions_ = 0;             // guarded by mutex_
};

using MotionState = scw::api::MotionInArea::AlarmState;
using ObjectState = scw::api::ObjectInArea::AlarmState;

AnalyzedSceneObject object(int id, const std::string& label, bool alarming = true) {
  AnalyzedSceneObject o(ovk::Geometry::Polygon(0.25f, 0.5f, -0.5f, 0.75f));
  o.id = id;
  if (!label.empty()) o.classScores = {{label, 0.5f}};
  o.alarmDetectionState = {alarming, false};
  return o;
}

// The scenario's objects at a scene the engine decides on: an alarm when
// one of them raises it.
void setDecided(AnalyzedSceneMessage& message, int scenario, std::vector<AnalyzedSceneObject> objects) {
  AlarmVerdict verdict;
  verdict.alarming = std::any_of(objects.begin(), objects.end(), [](const auto& o) { return raisesAlarm(o, false); });
  message.setAnalyzedObjects(scenario, std::move(objects));
  message.setVerdict(scenario, verdict);
}

std::shared_ptr<AnalyzedSceneMessage> scene(long long timestamp, int scenario, std::vector<AnalyzedSceneObject> objects,
                                            int device = 1) {
  auto message = std::make_shared<AnalyzedSceneMessage>(device, timestamp);
  setDecided(*message, scenario, std::move(objects));
  return message;
}

Config::MotionScenario motion(int id, std::optional<std::set<std::string>> classes,
                              std::vector<Config::IndividualCondition> conditions = {}) {
  Config::MotionScenario scenario(id, "area", "motion", {1}, Config::IncludeArea({-1, -1, -1, 1, 1, 1}, conditions));
  if (classes) scenario.objectClassifications = Config::Classifications(*classes);
  return scenario;
}

std::shared_ptr<NewConfigurationMessage> configuration(std::vector<Config::MotionScenario> scenarios) {
  Config::Scenarios all;
  all.motionScenarios = std::move(scenarios);
  return std::make_shared<NewConfigurationMessage>(Configuration({}, all, {}, {}));
}

// What an adapter posts for the dispatcher from the broker's loop thread,
// kept until the test hands it over.
class Posted {
 public:
  void post(std::shared_ptr<Message> message) {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(std::move(message));
    changed_.notify_all();
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
  }
  // Waits until something was posted, then hands all of it to the receiver.
  void deliverTo(MessageReceiver& receiver) {
    std::deque<std::shared_ptr<Message>> messages;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return !messages_.empty(); })) {
        throw std::runtime_error("nothing posted");
      }
      messages.swap(messages_);
    }
    for (auto& message : messages) receiver.receive(message);
  }
  // Hands the receiver what is posted, in order, until it has had a turn of
  // the broker (a start or a return of redis, or with `repeat` one of the
  // repeats after it): the ticker may post others before it, a refused
  // all-clear's retry say.
  void deliverTurnTo(MessageReceiver& receiver, bool repeat) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      std::shared_ptr<Message> message;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_until(lock, deadline, [&] { return !messages_.empty(); })) {
          throw std::runtime_error("no turn posted");
        }
        message = std::move(messages_.front());
        messages_.pop_front();
      }
      receiver.receive(message);
      const auto turned = std::dynamic_pointer_cast<BrokerTurnedMessage>(message);
      if (turned != nullptr && turned->isRepeat() == repeat) return;
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Message>> messages_;  // guarded by mutex_
};

class BrokerAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    mdbroker::writeCredentials(root.path(), "root", "root root-password\n", 0, 0600);
    std::filesystem::create_directories(root.at(localDataPath));
    adapter = makeAdapter();
    ASSERT_TRUE(adapter->getBroker().isConnected());
  }
  void TearDown() override {
    mdb_subscriber_destroy(&motionSubscriber);
    mdb_subscriber_destroy(&objectSubscriber);
    adapter.reset();
  }

  std::shared_ptr<MessageBrokerChannelAdapter> makeAdapter() {
    return std::make_shared<MessageBrokerChannelAdapter>(
        [this](std::shared_ptr<Message> message) { posted.post(std::move(message)); });
  }

  // Subscribes on the adapter's connection: the broker's Start reaches that
  // connection before the reply that completes the subscription, so the
  // channel is started once this returns. The count is taken before the
  // subscriber exists: the loop thread may complete it before this thread
  // reads the count again.
  mdb_subscriber_t* subscribe(const char* topic, Received& received) {
    const int before = received.subscriptions();
    mdb_error_t* error = nullptr;
    mdb_subscriber_config_t* config = mdb_subscriber_config_create(
        topic, MessageBrokerChannelAdapter::channelSource, Received::onMessage, &received, &error);
    mdb_subscriber_t* subscriber = mdb_subscriber_create_async(adapter->getBroker().getConnection(), config,
                                                               Received::onSubscribed, &received, &error);
    mdb_subscriber_config_destroy(&config);
    EXPECT_NE(subscriber, nullptr);
    received.waitSubscribed(before + 1);
    return subscriber;
  }

  // Both channels started by a consumer of the broker's (none on the
  // adapter's connection), once the broker has registered them; returns
  // once the adapter heard the Starts: a registration's answer on its
  // connection comes after the Starts the broker sent it before.
  void startChannelsForAConsumer() {
    const char* const source = MessageBrokerChannelAdapter::channelSource;
    for (const char* topic :
         {MessageBrokerChannelAdapter::objectInAreaTopic, MessageBrokerChannelAdapter::motionInAreaTopic}) {
      ASSERT_TRUE(broker.waitForCall(std::string("RegisterProducerChannel ") + topic + " " + source));
      broker.consumerCall(topic, source, "Subscribe");
    }
    std::promise<void> answered;
    mdb_error_t* error = nullptr;
    mdb_channel_config_t* config = mdb_channel_config_create("com.orvane.test.probe", source, &error);
    mdb_channel_t* probe = mdb_channel_create_async(
        adapter->getBroker().getConnection(), config,
        [](const mdb_error_t*, void* data) { static_cast<std::promise<void>*>(data)->set_value(); }, &answered,
        &error);
    mdb_channel_config_destroy(&config);
    ASSERT_NE(probe, nullptr);
    ASSERT_EQ(answered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    mdb_channel_destroy(&probe);
  }

  // The redis channel a consumer of `topic` reads, as the broker names it.
  std::string redisChannel(const std::string& topic) {
    return "orvane_metadata:v1:" + topic + ":" +
           broker.consumerCall(topic, MessageBrokerChannelAdapter::channelSource, "GetDataChannelId");
  }

  ovk::testing::TempDeviceRoot root;
  mdbroker::LocalRedis redis{root.path(), {{"root", "root-password"}, {"viewer", "viewer-password"}}};
  std::unique_ptr<privatebus::PrivateBus> bus = std::make_unique<privatebus::PrivateBus>();
  mdbroker::LocalBroker broker;
  Posted posted;  // before the adapters, which post into it
  std::shared_ptr<MessageBrokerChannelAdapter> adapter;
  Received motionReceived;
  Received objectReceived;
  mdb_subscriber_t* motionSubscriber = nullptr;
  mdb_subscriber_t* objectSubscriber = nullptr;
};

TEST_F(BrokerAdapter, MotionInAreaAlarmsWhileObjectsQualifyThenClearsOnce) {
  Channel::start(-1, false);
  Channel::registerReceiver(adapter);
  auto collector = std::make_shared<scw::testing::BusCollector>();
  Channel::registerReceiver(collector);
  Channel::sendMessage(configuration({motion(3, std::nullopt)}));
  // Not started: nothing is built and the scenario does not count as alarming.
  Channel::sendMessage(scene(10, 3, {object(7, "unknown")}));
  ASSERT_TRUE(collector->settle());
  motionSubscriber = subscribe(MessageBrokerChannelAdapter::motionInAreaTopic, motionReceived);
  // The channel started: the scenario's state once, here the all-clear.
  Channel::sendMessage(scene(20, 3, {}));
  Channel::sendMessage(scene(25, 3, {}));

  Channel::sendMessage(scene(30, 3, {object(7, "unknown"), object(8, "unknown", false)}, 2));
  Channel::sendMessage(scene(40, 3, {object(7, "unknown")}, 2));
  Channel::sendMessage(scene(50, 3, {object(7, "unknown", false)}, 2));
  Channel::sendMessage(scene(60, 3, {}, 2));
  Channel::sendMessage(scene(70, 3, {object(9, "unknown")}, 2));
  ASSERT_TRUE(collector->settle());
  Channel::stop();

  const MotionState started = motionReceived.next<MotionState>();
  EXPECT_EQ(started.device(), 0u);
  EXPECT_EQ(started.scenario(), 3u);
  EXPECT_EQ(started.timestamp(), 20u);
  EXPECT_EQ(started.objects_size(), 0);
  const MotionState first = motionReceived.next<MotionState>();
  EXPECT_EQ(first.device(), 1u);
  EXPECT_EQ(first.scenario(), 3u);
  EXPECT_EQ(first.timestamp(), 30u);
  ASSERT_EQ(first.objects_size(), 1);
  EXPECT_EQ(first.objects(0).id(), 7u);
  EXPECT_EQ(first.objects(0).left(), 0.25f);
  EXPECT_EQ(first.objects(0).top(), 0.75f);
  EXPECT_EQ(first.objects(0).right(), 0.5f);
  EXPECT_EQ(first.objects(0).bottom(), -0.5f);
  EXPECT_EQ(motionReceived.next<MotionState>().timestamp(), 40u);
  const MotionState clear = motionReceived.next<MotionState>();
  EXPECT_EQ(clear.timestamp(), 50u);
  EXPECT_EQ(clear.objects_size(), 0);
  // Nothing for the scene at 60: the next one is the new alarm.
  EXPECT_EQ(motionReceived.next<MotionState>().timestamp(), 70u);
}

// A scenario without classes alarms for any moving object: on a camera and
// radar the objects carry the radar's class, and the state names them all;
// only the scenario's own pseudo objects stay out.
TEST_F(BrokerAdapter, MotionInAreaCarriesEveryAlarmingObjectWhateverItsClass) {
  adapter->receive(configuration({motion(3, std::nullopt)}));
  motionSubscriber = subscribe(MessageBrokerChannelAdapter::motionInAreaTopic, motionReceived);
  adapter->receive(scene(10, 3,
                         {object(1, "unknown"), object(2, "human"), object(3, "car"), object(4, "human", false),
                          object(5, "includeArea"), object(6, "fence"), object(7, "")}));
  adapter->receive(scene(20, 3, {object(5, "includeArea")}));
  const MotionState state = motionReceived.next<MotionState>();
  EXPECT_EQ(state.timestamp(), 10u);
  std::vector<unsigned> ids;
  for (const auto& alarming : state.objects()) ids.push_back(alarming.id());
  EXPECT_EQ(ids, (std::vector<unsigned>{1, 2, 3}));
  EXPECT_EQ(motionReceived.next<MotionState>().objects_size(), 0) << "the all-clear when only the area is left";
}

TEST_F(BrokerAdapter, ObjectInAreaTakesRealClassesOnly) {
  adapter->receive(configuration({motion(4, std::set<std::string>{"human", "car"})}));
  objectSubscriber = subscribe(MessageBrokerChannelAdapter::objectInAreaTopic, objectReceived);
  // The smallest label is the class, not the best-scoring one.
  AnalyzedSceneObject twoLabels = object(5, "car");
  twoLabels.classScores = {{"car", 0.5f}, {"human", 0.9f}};
  AnalyzedSceneObject exceeded = object(6, "human");
  exceeded.alarmDurationExceeded = true;
  adapter->receive(scene(10, 4,
                         {object(1, "includeArea"), object(2, "fence"), object(3, "unknown"), object(4, ""),
                          exceeded, twoLabels, object(7, "human")}));
  // Only the pseudo object alarms: nothing; then the all-clear.
  adapter->receive(scene(20, 4, {object(1, "includeArea")}));
  adapter->receive(scene(30, 4, {object(1, "includeArea")}));
  adapter->receive(scene(40, 4, {object(7, "human")}));

  const ObjectState state = objectReceived.next<ObjectState>();
  EXPECT_EQ(state.timestamp(), 10u);
  ASSERT_EQ(state.objects_size(), 2);
  EXPECT_EQ(state.objects(0).id(), 5u);
  EXPECT_EQ(state.objects(0).object_class(), "car");
  EXPECT_EQ(state.objects(1).id(), 7u);
  EXPECT_EQ(state.objects(1).object_class(), "human");
  const ObjectState clear = objectReceived.next<ObjectState>();
  EXPECT_EQ(clear.timestamp(), 20u);
  EXPECT_EQ(clear.objects_size(), 0);
  EXPECT_EQ(objectReceived.next<ObjectState>().timestamp(), 40u);
}

TEST_F(BrokerAdapter, OnlyListedScenariosArePublished) {
  // The hard-hat scenario's one class is the head the detector reports.
  adapter->receive(configuration({motion(1, std::set<std::string>{"human_head"}),
                                  motion(2, std::set<std::string>{"human"}, {{"human", 5, 1}}),
                                  motion(3, std::set<std::string>{"human"}), motion(4, std::nullopt)}));
  motionSubscriber = subscribe(MessageBrokerChannelAdapter::motionInAreaTopic, motionReceived);
  objectSubscriber = subscribe(MessageBrokerChannelAdapter::objectInAreaTopic, objectReceived);
  // Scenario 5 is not configured: skipped.
  for (int id : {1, 2, 5, 3, 4}) adapter->receive(scene(id * 10, id, {object(id, id == 4 ? "unknown" : "human")}));
  EXPECT_EQ(objectReceived.next<ObjectState>().scenario(), 3u);
  EXPECT_EQ(motionReceived.next<MotionState>().scenario(), 4u);

  // A scenario that leaves the configuration stays alarming; back again
  // without objects, it gets its all-clear.
  adapter->receive(configuration({motion(4, std::nullopt)}));
  adapter->receive(scene(60, 3, {}));
  adapter->receive(configuration({motion(3, std::set<std::string>{"human"})}));
  adapter->receive(scene(70, 3, {}));
  adapter->receive(scene(80, 3, {object(3, "human")}));
  const ObjectState clear = objectReceived.next<ObjectState>();
  EXPECT_EQ(clear.timestamp(), 70u);
  EXPECT_EQ(clear.objects_size(), 0);
  EXPECT_EQ(objectReceived.next<ObjectState>().timestamp(), 80u);
  EXPECT_EQ(motionReceived.pending(), 0u);
}

// However the channel starts again, a consumer hears every scenario's state
// with the next scene, an all-clear for one without objects, and then only
// what changes.
TEST_F(BrokerAdapter, EachStartOfTheChannelSendsEveryScenariosStateOnce) {
  adapter->receive(configuration({motion(3, std::nullopt), motion(4, std::nullopt)}));
  struct Row {
    const char* name;
    std::function<void()> start;
  };
  const Row rows[] = {
      {"the first consumer",
       [&] { motionSubscriber = subscribe(MessageBrokerChannelAdapter::motionInAreaTopic, motionReceived); }},
      {"a consumer again after the last left",
       [&] {
         mdb_subscriber_destroy(&motionSubscriber);
         ASSERT_TRUE(broker.waitForCall(std::string("Unsubscribe ") + MessageBrokerChannelAdapter::motionInAreaTopic +
                                        " " + MessageBrokerChannelAdapter::channelSource));
         motionSubscriber = subscribe(MessageBrokerChannelAdapter::motionInAreaTopic, motionReceived);
       }},
      // The subscriber follows the channel to the new broker by itself.
      {"a new broker",
       [&] {
         const int before = motionReceived.subscriptions();
         broker.restart();
         motionReceived.waitSubscribed(before + 1);
       }},
  };
  long long timestamp = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.start();
    timestamp += 100;
    for (long long at : {timestamp, timestamp + 10}) {
      adapter->receive(scene(at, 3, {object(7, "unknown")}));
      adapter->receive(scene(at, 4, {}));
    }
    const MotionState alarm = motionReceived.next<MotionState>();
    EXPECT_EQ(alarm.scenario(), 3u);
    EXPECT_EQ(alarm.timestamp(), static_cast<unsigned long long>(timestamp));
    EXPECT_EQ(alarm.objects_size(), 1);
    const MotionState clear = motionReceived.next<MotionState>();
    EXPECT_EQ(clear.scenario(), 4u);
    EXPECT_EQ(clear.timestamp(), static_cast<unsigned long long>(timestamp));
    EXPECT_EQ(clear.objects_size(), 0);
    // Nothing more for scenario 4 until it changes.
    const MotionState next = motionReceived.next<MotionState>();
    EXPECT_EQ(next.scenario(), 3u);
    EXPECT_EQ(next.timestamp(), static_cast<unsigned long long>(timestamp + 10));
  }
  EXPECT_EQ(motionReceived.pending(), 0u);
}

// At a camera's boot redis, or root's credentials for it, may come up after
// scenewatch, or the credentials may hold a password redis refuses for a
// while: the adapter waits for them (saying so once) and its states flow
// from the first scene after redis takes the login.
TEST_F(BrokerAdapter, ARedisNotUpWhenTheAdapterIsMadeIsWaitedFor) {
  const auto credentials = root.at("/run/redis-access-control/credentials/root.credentials");
  const auto rightLogin = [&] { mdbroker::writeCredentials(root.path(), "root", "root root-password\n", 0, 0600); };
  struct Row {
    const char* name;
    std::function<void()> before;
    std::function<void()> after;
    const char* reason;  // how it starts
  };
  const Row rows[] = {
      {"redis down", [&] { redis.stop(); }, [&] { redis.start(); }, "No such file or directory"},
      {"credentials not readable yet", [&] { std::filesystem::remove(credentials); }, rightLogin,
       "no readable redis credentials"},
      {"a wrong password in the credentials file",
       [&] { mdbroker::writeCredentials(root.path(), "root", "root wrong-password\n", 0, 0600); },
       [&] {
         // Once redis has refused it, and the next try too.
         const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         while (redis.commandFailures("auth") < 2 && std::chrono::steady_clock::now() < deadline) {
           std::this_thread::sleep_for(std::chrono::milliseconds(20));
         }
         rightLogin();
       },
       "the login was refused: WRONGPASS "},
  };
  ovk::log::CaptureForTest log;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    adapter.reset();
    log.clear();
    row.before();
    adapter = makeAdapter();
    EXPECT_TRUE(adapter->getBroker().isConnected());
    adapter->receive(configuration({motion(3, std::nullopt)}));
    adapter->receive(scene(10, 3, {object(7, "unknown")}));
    row.after();
    ASSERT_TRUE(adapter->getBroker().waitForReconnections(1, std::chrono::seconds(30)));
    Received received;
    motionSubscriber = subscribe(MessageBrokerChannelAdapter::motionInAreaTopic, received);
    adapter->receive(scene(20, 3, {object(7, "unknown")}));
    const MotionState state = received.next<MotionState>();
    EXPECT_EQ(state.timestamp(), 20u);
    EXPECT_EQ(state.objects_size(), 1);
    const std::string warning = std::string("redis not reachable yet, trying again 250 ms to 5 s apart: ") + row.reason;
    const auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const ovk::log::Line& line) {
                              return line.priority == LOG_WARNING && line.text.rfind(warning, 0) == 0;
                            }),
              1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const ovk::log::Line& line) { return line.priority == LOG_WARNING; }),
              1);
    mdb_subscriber_destroy(&motionSubscriber);
  }
}

// A consumer of our own on redis: the state in a message after its header.
template <typename State = MotionState>
State nextState(mdbroker::RedisListener& listener) {
  const std::string message = listener.next();
  State state;
  EXPECT_GE(message.size(), 8u);
  EXPECT_TRUE(message.size() >= 8 && state.ParseFromString(message.substr(8)));
  return state;
}

// The engine's verdict decides what goes out: a scene that decides nothing
// (held: the motion tracker away or just back, a first decision waiting)
// sends nothing, neither the state due since the channel started nor an
// all-clear, and names none of the objects it shows; the first decided
// scene sends the scenario's state, a decided clear after an alarm its
// all-clear.
// A held alarm goes on with every scene, naming the objects last decided
// alarming, for a consumer that subscribes during the hold; a held clear
// sends nothing.
TEST_F(BrokerAdapter, ScenesThatDecideNothingRepeatOnlyAHeldAlarm) {
  struct Scene {
    long long at;
    std::vector<AnalyzedSceneObject> objects;
    bool held;
    bool alarming;  // decided, or as last decided while held
  };
  struct Row {
    const char* name;
    int scenario;
    bool objectInArea;
    std::vector<Scene> scenes;
    std::vector<std::pair<long long, int>> states;  // scene time and objects of each state sent
  };
  const AnalyzedSceneObject person = object(2, "human");
  const AnalyzedSceneObject moving = object(1, "unknown");
  const std::vector<Row> rows = {
      {"held at the start, then an alarm",
       11,
       true,
       {{1'000'000, {person}, true, false}, {1'200'000, {person}, false, true}},
       {{1'200'000, 1}}},
      {"held at the start, then clear",
       12,
       true,
       {{1'000'000, {}, true, false}, {4'000'000, {}, false, false}},
       {{4'000'000, 0}}},
      {"decided at once", 13, true, {{1'000'000, {}, false, false}}, {{1'000'000, 0}}},
      {"an alarm held while the tracker is away, then cleared",
       14,
       true,
       {{1'000'000, {person}, false, true},
        {2'000'000, {}, true, true},
        {30'000'000, {}, true, true},
        {33'000'000, {}, false, false},
        {34'000'000, {}, false, false}},
       {{1'000'000, 1}, {2'000'000, 1}, {30'000'000, 1}, {33'000'000, 0}}},
      {"an alarm held, then confirmed",
       15,
       true,
       {{1'000'000, {person}, false, true}, {2'000'000, {}, true, true}, {34'000'000, {person}, false, true}},
       {{1'000'000, 1}, {2'000'000, 1}, {34'000'000, 1}}},
      {"motion held whatever it shows",
       21,
       false,
       {{1'000'000, {moving}, false, true},
        {2'000'000, {moving, object(3, "unknown")}, true, true},
        {3'000'000, {}, true, true},
        {5'000'000, {}, false, false}},
       {{1'000'000, 1}, {2'000'000, 1}, {3'000'000, 1}, {5'000'000, 0}}},
      {"motion held at the start, then decided",
       22,
       false,
       {{1'000'000, {moving}, true, false}, {5'200'000, {moving}, false, true}},
       {{5'200'000, 1}}},
  };
  std::vector<Config::MotionScenario> scenarios;
  for (const Row& row : rows) {
    scenarios.push_back(row.objectInArea ? motion(row.scenario, std::set<std::string>{"human"})
                                         : motion(row.scenario, std::nullopt));
  }
  adapter->receive(configuration(scenarios));
  motionSubscriber = subscribe(MessageBrokerChannelAdapter::motionInAreaTopic, motionReceived);
  objectSubscriber = subscribe(MessageBrokerChannelAdapter::objectInAreaTopic, objectReceived);

  std::map<long long, std::shared_ptr<AnalyzedSceneMessage>> messages;
  for (const Row& row : rows) {
    // A held alarm names what raised it last, as the engine's verdict does.
    std::vector<AnalyzedSceneObject> raised;
    for (const Scene& at : row.scenes) {
      auto& message = messages[at.at];
      if (!message) message = std::make_shared<AnalyzedSceneMessage>(1, at.at);
      message->setAnalyzedObjects(row.scenario, at.objects);
      AlarmVerdict verdict;
      verdict.held = at.held;
      verdict.alarming = at.alarming;
      if (!at.held) raised = at.alarming ? at.objects : std::vector<AnalyzedSceneObject>{};
      if (at.held && at.alarming) verdict.holdingObjects = raised;
      message->setVerdict(row.scenario, verdict);
    }
  }
  for (const auto& [at, message] : messages) adapter->receive(message);
  // A last alarm of every scenario closes what each sent.
  const long long last = 100'000'000;
  auto closing = std::make_shared<AnalyzedSceneMessage>(1, last);
  for (const Row& row : rows) setDecided(*closing, row.scenario, {object(9, row.objectInArea ? "human" : "unknown")});
  adapter->receive(closing);

  std::map<unsigned, std::vector<std::pair<long long, int>>> sent;
  const auto readUntilLast = [&](auto next, int scenarioCount) {
    for (int ended = 0; ended < scenarioCount;) {
      const auto state = next();
      if (state.timestamp() == static_cast<unsigned long long>(last)) {
        ++ended;
        continue;
      }
      sent[state.scenario()].emplace_back(static_cast<long long>(state.timestamp()), state.objects_size());
    }
  };
  const auto objectInAreaRows =
      static_cast<int>(std::count_if(rows.begin(), rows.end(), [](const Row& r) { return r.objectInArea; }));
  readUntilLast([&] { return objectReceived.next<ObjectState>(); }, objectInAreaRows);
  readUntilLast([&] { return motionReceived.next<MotionState>(); }, static_cast<int>(rows.size()) - objectInAreaRows);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(sent[static_cast<unsigned>(row.scenario)], row.states);
  }
}

// An alarm that a change of configuration ended gets its all-clear on the
// topic and device it alarmed on, at once, whatever became of the scenario:
// removed, made another kind, or changed and still listed; a scene that
// decides nothing for the changed scenario does not bring the old alarm
// back, and its next decision is its own. A scenario that was clear gets
// nothing.
TEST_F(BrokerAdapter, AnEndedAlarmIsClearedWhereItAlarmed) {
  adapter->receive(
      configuration({motion(1, std::set<std::string>{"human"}), motion(2, std::nullopt),
                     motion(3, std::set<std::string>{"human"}), motion(5, std::set<std::string>{"human"})}));
  motionSubscriber = subscribe(MessageBrokerChannelAdapter::motionInAreaTopic, motionReceived);
  objectSubscriber = subscribe(MessageBrokerChannelAdapter::objectInAreaTopic, objectReceived);
  auto alarms = std::make_shared<AnalyzedSceneMessage>(2, 1'000'000);
  setDecided(*alarms, 1, {object(1, "human")});
  setDecided(*alarms, 2, {object(2, "unknown")});
  setDecided(*alarms, 3, {object(3, "human")});
  setDecided(*alarms, 5, {});
  adapter->receive(alarms);
  for (int id : {1, 3, 5})
    EXPECT_EQ(objectReceived.next<ObjectState>().scenario(), static_cast<unsigned>(id));
  EXPECT_EQ(motionReceived.next<MotionState>().objects_size(), 1);

  // 1 is gone, 2 became an object-in-area scenario, 3 stays with another
  // area, 5 ended clear.
  adapter->receive(
      configuration({motion(2, std::set<std::string>{"human"}), motion(3, std::set<std::string>{"human"}),
                     motion(5, std::set<std::string>{"human"})}));
  adapter->receive(std::make_shared<AlarmsEndedMessage>(2, 500'000, std::vector<int>{1, 2, 3, 5}));
  for (int id : {1, 3}) {
    SCOPED_TRACE(id);
    const ObjectState clear = objectReceived.next<ObjectState>();
    EXPECT_EQ(clear.scenario(), static_cast<unsigned>(id));
    EXPECT_EQ(clear.device(), 1u);
    EXPECT_EQ(clear.timestamp(), 1'000'001u) << "after its last state";
    EXPECT_EQ(clear.objects_size(), 0);
  }
  const MotionState motionClear = motionReceived.next<MotionState>();
  EXPECT_EQ(motionClear.scenario(), 2u);
  EXPECT_EQ(motionClear.objects_size(), 0);

  auto held = std::make_shared<AnalyzedSceneMessage>(2, 2'000'000);
  AlarmVerdict heldAlarm;
  heldAlarm.held = true;
  heldAlarm.alarming = true;
  held->setAnalyzedObjects(3, {object(3, "human")});
  held->setVerdict(3, heldAlarm);
  adapter->receive(held);
  adapter->receive(scene(3'000'000, 3, {object(3, "human")}, 2));
  const ObjectState afresh = objectReceived.next<ObjectState>();
  EXPECT_EQ(afresh.timestamp(), 3'000'000u) << "nothing held of the old 3 to repeat";
  EXPECT_EQ(afresh.objects_size(), 1);
  EXPECT_EQ(objectReceived.pending(), 0u);
  EXPECT_EQ(motionReceived.pending(), 0u);
}

// The record of what consumers may hold is a stored file: one the program
// could not write is what its stop reports as not saved, until a later
// write goes through; it is tried again on its own a second after each
// failure, with no change nor scene to bring it, and a spell of failures is
// logged once.
TEST_F(BrokerAdapter, ARecordThatCouldNotBeWrittenIsReportedAsNotSaved) {
  const std::string what = "the alarm states that consumers may hold";
  const auto notSaved = [&] {
    const std::vector<std::string> unsaved = ovk::unsaved::list();
    return std::count(unsaved.begin(), unsaved.end(), what) > 0;
  };
  adapter->receive(configuration({motion(1, std::set<std::string>{"human"})}));
  objectSubscriber = subscribe(MessageBrokerChannelAdapter::objectInAreaTopic, objectReceived);
  ovk::log::CaptureForTest log;
  const auto failuresLogged = [&] {
    const std::vector<ovk::log::Line> lines = log.lines();
    return std::count_if(lines.begin(), lines.end(), [](const ovk::log::Line& line) {
      return line.priority == LOG_WARNING &&
             line.text.rfind("Could not write file " + brokerAlarmsFilePath, 0) == 0;
    });
  };
  // The retries come when the test moves time on, never before.
  ovk::clock::ManualClockForTest clock;
  const auto retry = [&] {
    posted.clear();
    clock.advance(ovk::unsaved::DueWrite::minimumRetry);
    posted.deliverTo(*adapter);
  };
  // A folder where the record goes: no file can be put in its place.
  std::filesystem::create_directories(root.at(brokerAlarmsFilePath) / "in-the-way");
  adapter->receive(scene(1'000'000, 1, {object(1, "human")}));
  EXPECT_EQ(objectReceived.next<ObjectState>().objects_size(), 1);
  EXPECT_TRUE(notSaved()) << "the alarm came and its record could not be written";
  retry();
  EXPECT_TRUE(notSaved());
  EXPECT_EQ(failuresLogged(), 1) << "one spell of failures";

  std::filesystem::remove_all(root.at(brokerAlarmsFilePath));
  retry();
  EXPECT_FALSE(notSaved());
  EXPECT_EQ(root.readFile(brokerAlarmsFilePath),
            R"({"alarms":[{"topic":"com.orvane.scw.object_in_area","device":0,"scenario":1}]})"
            "\n");
  adapter->receive(scene(2'000'000, 1, {}));
  EXPECT_EQ(objectReceived.next<ObjectState>().objects_size(), 0);
  // The entry goes once redis has answered the all-clear; a scene settles it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (long long at = 3'000'000; notSaved() && std::chrono::steady_clock::now() < deadline; at += 200'000) {
    adapter->receive(scene(at, 1, {}));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(notSaved()) << "the record written again once the alarm's all-clear was taken";
  EXPECT_TRUE(root.readFile(brokerAlarmsFilePath).has_value());
}

// A program stopped while a person stands in the area leaves its consumers
// no alarm: each alarming scenario sends its all-clear, and it reaches redis
// before the connection closes. A scenario already clear sends nothing more.
TEST_F(BrokerAdapter, AtAStopEachAlarmingScenarioSendsItsAllClear) {
  adapter->receive(configuration({motion(3, std::nullopt), motion(4, std::set<std::string>{"human"}),
                                  motion(5, std::nullopt)}));
  struct Consumer {
    const char* topic;
    Received* received;
    mdb_subscriber_t** subscriber;
    std::string channel;
    std::unique_ptr<mdbroker::RedisListener> listener;
  };
  Consumer consumers[] = {{MessageBrokerChannelAdapter::motionInAreaTopic, &motionReceived, &motionSubscriber, {}, {}},
                          {MessageBrokerChannelAdapter::objectInAreaTopic, &objectReceived, &objectSubscriber, {}, {}}};
  for (Consumer& consumer : consumers) {
    // The adapter's subscriber tells when the channel started; a consumer
    // of its own keeps it started once that subscriber has gone.
    *consumer.subscriber = subscribe(consumer.topic, *consumer.received);
    broker.consumerCall(consumer.topic, MessageBrokerChannelAdapter::channelSource, "Subscribe");
    consumer.channel = redisChannel(consumer.topic);
    consumer.listener =
        std::make_unique<mdbroker::RedisListener>(redis.socketPath(), "viewer", "viewer-password", consumer.channel);
  }
  adapter->receive(scene(10, 3, {object(7, "unknown")}, 2));
  adapter->receive(scene(10, 5, {}, 2));
  adapter->receive(scene(20, 4, {object(8, "human")}));
  for (Consumer& consumer : consumers) {
    mdb_subscriber_destroy(consumer.subscriber);
    ASSERT_TRUE(broker.waitForCall(std::string("Unsubscribe ") + consumer.topic + " " +
                                   MessageBrokerChannelAdapter::channelSource));
  }
  adapter.reset();
  // Published after the program's last message: nothing may come between.
  for (Consumer& consumer : consumers) redis.cli({"PUBLISH", consumer.channel, "the end"});

  auto& motionStates = *consumers[0].listener;
  auto& objectStates = *consumers[1].listener;
  EXPECT_EQ(nextState(motionStates).objects_size(), 1);
  const MotionState cleared = nextState(motionStates);
  EXPECT_EQ(cleared.scenario(), 5u);
  EXPECT_EQ(cleared.objects_size(), 0);
  const MotionState stop = nextState(motionStates);
  EXPECT_EQ(stop.scenario(), 3u);
  EXPECT_EQ(stop.device(), 1u);
  EXPECT_GT(stop.timestamp(), 10u);
  EXPECT_EQ(stop.objects_size(), 0);
  EXPECT_EQ(motionStates.next(), "the end");

  EXPECT_EQ(nextState<ObjectState>(objectStates).objects_size(), 1);
  const ObjectState clear = nextState<ObjectState>(objectStates);
  EXPECT_EQ(clear.scenario(), 4u);
  EXPECT_EQ(clear.device(), 0u);
  EXPECT_GT(clear.timestamp(), 20u);
  EXPECT_EQ(clear.objects_size(), 0);
  EXPECT_EQ(objectStates.next(), "the end");
}

// Holds the broker's loop thread with its job ring full but for `room`
// places, so that the next publishes beyond them are refused; release()
// lets it go and returns once the loop has worked through the ring.
class HeldLoop {
 public:
  HeldLoop(mdb_connection_t* connection, int room) {
    if (mdb_job_runner_post(connection->job_runner, hold, this) != 1) throw std::runtime_error("not posted");
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return holding_; });
    }
    // The last job tells when the loop has worked through the ring.
    for (int i = 0; i < MDB_QUEUE_CAPACITY - 1 - room; ++i) {
      if (mdb_job_runner_post(connection->job_runner, [](void*) {}, nullptr) != 1) throw std::runtime_error("full");
    }
    if (mdb_job_runner_post(connection->job_runner, drain, this) != 1) throw std::runtime_error("full");
  }
  void release() {
    std::unique_lock<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return drained_; });
  }

 private:
  static void hold(void* data) {
    auto* self = static_cast<HeldLoop*>(data);
    std::unique_lock<std::mutex> lock(self->mutex_);
    self->holding_ = true;
    self->changed_.notify_all();
    self->changed_.wait(lock, [&] { return self->released_; });
  }
  static void drain(void* data) {
    auto* self = static_cast<HeldLoop*>(data);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->drained_ = true;
    self->changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;   // guarded by mutex_
  bool released_ = false;  // guarded by mutex_
  bool drained_ = false;   // guarded by mutex_
};

TEST_F(BrokerAdapter, ARefusedAllClearIsSentWithTheNextScene) {
  adapter->receive(configuration({motion(3, std::nullopt)}));
  motionSubscriber = subscribe(MessageBrokerChannelAdapter::motionInAreaTopic, motionReceived);
  adapter->receive(scene(10, 3, {object(7, "unknown")}));
  EXPECT_EQ(motionReceived.next<MotionState>().timestamp(), 10u);

  // The loop thread is held and the job ring full: the all-clear is refused.
  mdb_connection_t* connection = adapter->getBroker().getConnection();
  HeldLoop held(connection, 0);
  ASSERT_EQ(mdb_job_runner_post(connection->job_runner, [](void*) {}, nullptr), 0);
  adapter->receive(scene(20, 3, {}));
  held.release();
  adapter->receive(scene(30, 3, {}));
  adapter->receive(scene(40, 3, {}));
  adapter->receive(scene(50, 3, {object(7, "unknown")}));
  const MotionState clear = motionReceived.next<MotionState>();
  EXPECT_EQ(clear.timestamp(), 30u);
  EXPECT_EQ(clear.objects_size(), 0);
  EXPECT_EQ(motionReceived.next<MotionState>().timestamp(), 50u);
  // A refused publish is no connection failure.
  EXPECT_TRUE(adapter->getBroker().isConnected());
}

// Also when redis came back with a rotated password, and the credentials
// file was rewritten meanwhile: the client logs in with the new one.
TEST_F(BrokerAdapter, AfterRedisRestartedEveryScenariosStateGoesOutAgain) {
  adapter->receive(configuration({motion(3, std::nullopt), motion(4, std::nullopt)}));
  motionSubscriber = subscribe(MessageBrokerChannelAdapter::motionInAreaTopic, motionReceived);
  const std::string channel = redisChannel(MessageBrokerChannelAdapter::motionInAreaTopic);
  struct Row {
    const char* name;
    const char* password;  // null: unchanged
  };
  unsigned reconnections = 0;
  unsigned long long t = 0;
  for (const Row& row : {Row{"the same password", nullptr}, Row{"a rotated password", "rotated-password"}}) {
    SCOPED_TRACE(row.name);
    auto consumer = std::make_unique<mdbroker::RedisListener>(redis.socketPath(), "viewer", "viewer-password", channel);
    adapter->receive(scene(t + 10, 3, {object(7, "unknown")}));
    EXPECT_EQ(nextState(*consumer).timestamp(), t + 10);

    consumer.reset();
    redis.stop();
    // The object leaves while redis is away: its all-clear is lost.
    adapter->receive(scene(t + 20, 3, {}));
    adapter->receive(scene(t + 20, 4, {}));
    if (row.password != nullptr) {
      redis.setPassword("root", row.password);
      mdbroker::writeCredentials(root.path(), "root", std::string("root ") + row.password + "\n", 0, 0600);
    }
    redis.start();
    ASSERT_TRUE(adapter->getBroker().waitForReconnections(++reconnections, std::chrono::seconds(30)));
    EXPECT_TRUE(adapter->getBroker().isConnected());
    consumer = std::make_unique<mdbroker::RedisListener>(redis.socketPath(), "viewer", "viewer-password", channel);
    // Each scenario's state once: all-clears, since nothing qualifies now.
    adapter->receive(scene(t + 30, 3, {}));
    adapter->receive(scene(t + 30, 4, {}));
    adapter->receive(scene(t + 40, 3, {}));
    adapter->receive(scene(t + 40, 4, {}));
    adapter->receive(scene(t + 50, 4, {object(9, "unknown")}));
    for (unsigned scenario : {3u, 4u}) {
      const MotionState clear = nextState(*consumer);
      EXPECT_EQ(clear.scenario(), scenario);
      EXPECT_EQ(clear.timestamp(), t + 30);
      EXPECT_EQ(clear.objects_size(), 0);
    }
    const MotionState alarm = nextState(*consumer);
    EXPECT_EQ(alarm.scenario(), 4u);
    EXPECT_EQ(alarm.timestamp(), t + 50);
    ASSERT_EQ(alarm.objects_size(), 1);
    EXPECT_EQ(alarm.objects(0).id(), 9u);
    adapter->receive(scene(t + 60, 4, {}));
    EXPECT_EQ(nextState(*consumer).objects_size(), 0);
    t += 100;
  }
}

// Runs what on the connection's loop thread after the jobs posted before,
// and returns once it has.
void onLoop(mdb_connection_t* connection, std::function<void()> what) {
  std::packaged_task<void()> task(std::move(what));
  auto done = task.get_future();
  ASSERT_EQ(mdb_job_runner_post(
                connection->job_runner, [](void* data) { (*static_cast<std::packaged_task<void()>*>(data))(); }, &task),
            1);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// Asks holds on the loop thread until it is true; false after 30 s.
bool eventuallyOnLoop(mdb_connection_t* connection, const std::function<bool()>& holds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    bool held = false;
    onLoop(connection, [&] { held = holds(); });
    if (held) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Returns once redis has answered every command the adapter's connection
// sent before: whatever is published from elsewhere after this reaches the
// consumers after the adapter's states.
void untilRedisAnsweredAll(mdb_connection_t* connection) {
  ASSERT_TRUE(eventuallyOnLoop(connection, [&] { return connection->data_connection->waiting == 0; }));
}

// A consumer learns that redis is back only when it tries again: for 10 s
// of scenes after our return every scenario's state goes out again each
// second, so a consumer back late hears it too. The person left while redis
// was away: every state repeated is an all-clear, none opens an alarm.
TEST_F(BrokerAdapter, AfterRedisIsBackTheStatesRepeatForTenSecondsOfScenes) {
  adapter->receive(configuration({motion(3, std::nullopt), motion(4, std::nullopt)}));
  motionSubscriber = subscribe(MessageBrokerChannelAdapter::motionInAreaTopic, motionReceived);
  const std::string channel = redisChannel(MessageBrokerChannelAdapter::motionInAreaTopic);
  const long long second = MessageBrokerChannelAdapter::resendPeriodMicros;
  {
    mdbroker::RedisListener before(redis.socketPath(), "viewer", "viewer-password", channel);
    adapter->receive(scene(second, 3, {object(7, "unknown")}));
    EXPECT_EQ(nextState(before).objects_size(), 1);
  }
  redis.stop();
  adapter->receive(scene(2 * second, 3, {}));  // the all-clear is lost
  redis.start();
  ASSERT_TRUE(adapter->getBroker().waitForReconnections(1, std::chrono::seconds(30)));
  mdbroker::RedisListener early(redis.socketPath(), "viewer", "viewer-password", channel);
  const long long back = 3 * second;
  auto scenes = [&](long long from, long long to) {  // every half second of scene time
    for (long long at = from; at <= to; at += second / 2) {
      adapter->receive(scene(back + at, 3, {}));
      adapter->receive(scene(back + at, 4, {}));
    }
  };
  // Each state is an all-clear at a whole second after the return.
  auto expectStates = [&](mdbroker::RedisListener& consumer, long long from, long long to) {
    for (long long at = from; at <= to; at += second) {
      for (unsigned scenario : {3u, 4u}) {
        const MotionState state = nextState(consumer);
        EXPECT_EQ(state.scenario(), scenario);
        EXPECT_EQ(state.timestamp(), static_cast<unsigned long long>(back + at));
        EXPECT_EQ(state.objects_size(), 0);
      }
    }
  };
  scenes(0, 5 * second + second / 2);
  expectStates(early, 0, 5 * second);
  // Back on redis 5.5 s after us: the states of seconds 6 to 10, then none.
  mdbroker::RedisListener late(redis.socketPath(), "viewer", "viewer-password", channel);
  scenes(6 * second, 12 * second);
  untilRedisAnsweredAll(adapter->getBroker().getConnection());
  redis.cli({"PUBLISH", channel, "the end"});
  expectStates(early, 6 * second, 10 * second);
  expectStates(late, 6 * second, 10 * second);
  EXPECT_EQ(early.next(), "the end");
  EXPECT_EQ(late.next(), "the end");
}

// A redis that hangs is not handed what it would deliver late: once a reply
// is overdue the states wait in the client, and the stop drops them (with a
// log line) instead of waiting for redis, so that consumers get none of them
// when it resumes. A redis that is gone refuses them at once. Either way the
// stop ends without the client's reply time-out, and the log names the
// scenarios a consumer is left holding as alarming, with why: also one whose
// all-clear redis refused before the stop (the person left while it was
// gone).
TEST_F(BrokerAdapter, AStopWithRedisHungOrGoneDropsWhatRedisDidNotTake) {
  enum class Redis { Answering, Hung, Gone };
  struct Row {
    const char* name;
    Redis redis;
    unsigned scenarios;
    bool leftBeforeTheStop = false;  // the person left while redis was gone
  };
  const Row rows[] = {{"answering, 1 alarming", Redis::Answering, 1},
                      {"answering, 10 alarming", Redis::Answering, 10},
                      {"hung, 1 alarming", Redis::Hung, 1},
                      {"hung, 10 alarming", Redis::Hung, 10},
                      {"gone, 1 alarming", Redis::Gone, 1},
                      {"gone, 10 alarming", Redis::Gone, 10},
                      {"gone, the person left before the stop", Redis::Gone, 2, true}};
  const char* const topic = MessageBrokerChannelAdapter::motionInAreaTopic;
  const char* const source = MessageBrokerChannelAdapter::channelSource;
  ovk::log::CaptureForTest log;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log.clear();
    // A row's stop may leave entries unconfirmed; the next row's start would
    // send their all-clears too, and a stop racing them names them as well.
    std::filesystem::remove(root.at(brokerAlarmsFilePath));
    if (adapter == nullptr) adapter = makeAdapter();
    std::vector<Config::MotionScenario> scenarios;
    for (unsigned id = 1; id <= row.scenarios; ++id) scenarios.push_back(motion(static_cast<int>(id), std::nullopt));
    adapter->receive(configuration(scenarios));
    // Started through the adapter's own subscriber, kept started by a
    // consumer of the broker's once that subscriber has gone.
    motionSubscriber = subscribe(topic, motionReceived);
    broker.consumerCall(topic, source, "Subscribe");
    mdb_subscriber_destroy(&motionSubscriber);
    const std::string channel = redisChannel(topic);
    mdbroker::RedisListener consumer(redis.socketPath(), "viewer", "viewer-password", channel);
    auto alarming = [&](long long timestamp) {
      auto message = std::make_shared<AnalyzedSceneMessage>(1, timestamp);
      for (unsigned id = 1; id <= row.scenarios; ++id) {
        setDecided(*message, static_cast<int>(id), {object(7, "unknown")});
      }
      adapter->receive(message);
    };
    alarming(10);
    for (unsigned i = 0; i < row.scenarios; ++i) EXPECT_EQ(nextState(consumer).timestamp(), 10u);

    mdb_connection_t* connection = adapter->getBroker().getConnection();
    std::unique_ptr<ovk::clock::ManualClockForTest> clock;
    if (row.redis == Redis::Hung) {
      clock = std::make_unique<ovk::clock::ManualClockForTest>();
      redis.freeze(true);
      alarming(20);  // sent: redis has not been silent yet
      onLoop(connection, [] {});
      clock->advance(std::chrono::milliseconds(MDB_REDIS_STALL_MS));
      alarming(30);  // waits: a reply is overdue
    } else if (row.redis == Redis::Gone) {
      redis.stop();
      ASSERT_TRUE(eventuallyOnLoop(connection, [&] { return connection->data_connection->outage != 0; }));
      if (row.leftBeforeTheStop) {
        auto empty = std::make_shared<AnalyzedSceneMessage>(1, 20);
        for (unsigned id = 1; id <= row.scenarios; ++id) setDecided(*empty, static_cast<int>(id), {});
        adapter->receive(empty);
      }
    }
    // The stop, with redis as it is now: its all-clears go, wait or are refused.
    auto stopped = std::async(std::launch::async, [&] { adapter.reset(); });
    const bool stopEnded = stopped.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(stopEnded);
    if (!stopEnded && clock != nullptr) clock->advance(std::chrono::seconds(MDB_REDIS_REPLY_TIMEOUT_SECONDS + 1));
    stopped.get();
    clock.reset();

    std::string ids;
    for (unsigned id = 1; id <= row.scenarios; ++id) ids += (id > 1 ? ", " : "") + std::to_string(id);
    const std::string left = std::string("Left alarming on the broker: motion-in-area scenario") +
                             (row.scenarios > 1 ? "s " : " ") + ids + " (";
    const auto lines = log.lines();
    const auto leftLines = std::count_if(lines.begin(), lines.end(), [&](const ovk::log::Line& line) {
      return line.text.rfind("Left alarming", 0) == 0;
    });
    if (row.redis == Redis::Answering) {
      EXPECT_EQ(leftLines, 0);
    }
    if (row.redis == Redis::Hung) {
      EXPECT_EQ(
          log.count(LOG_WARNING, left + "no answer from redis within 1 s; it may still take the all-clear late)\n"),
          1);
      EXPECT_EQ(leftLines, 1);
    }
    const std::string dropping = "Dropping the publishes that redis has not taken: the connection is closing\n";
    const std::string dropped =
        "Dropped " + std::to_string(2 * row.scenarios) + " publishes that redis had not taken\n";
    if (row.redis == Redis::Gone) {
      EXPECT_EQ(log.count(LOG_WARNING, dropping), 0);
      EXPECT_EQ(log.count(LOG_WARNING, left + "Failed to publish message: redis is not connected)\n"), 1);
      EXPECT_EQ(leftLines, 1);
      redis.start();
      continue;
    }
    if (row.redis == Redis::Hung) {
      EXPECT_EQ(log.count(LOG_WARNING, dropping), 1);
      EXPECT_EQ(log.count(LOG_WARNING, dropped), 1);
      redis.freeze(false);
    }
    redis.cli({"PUBLISH", channel, "the end"});
    // Answering: every all-clear. Resumed: at most the states sent before
    // redis fell silent, none of those that waited, no all-clear.
    unsigned states = 0;
    for (std::string message = consumer.next(); message != "the end"; message = consumer.next()) {
      MotionState state;
      ASSERT_TRUE(message.size() >= 8 && state.ParseFromString(message.substr(8)));
      ++states;
      if (row.redis == Redis::Answering) {
        EXPECT_EQ(state.objects_size(), 0);
        EXPECT_GT(state.timestamp(), 10u);
      } else {
        EXPECT_EQ(state.timestamp(), 20u);
        EXPECT_EQ(state.objects_size(), 1);
      }
    }
    if (row.redis == Redis::Answering) {
      EXPECT_EQ(states, row.scenarios);
    }
    EXPECT_LE(states, row.scenarios);
  }
}

// A login redis refuses at the start, the program stopped while the login
// waits for redis' answer or after the refusal: the stop ends, the refusal
// heard once at most, and nothing touches the broker client's freed memory
// (the sanitizers watch).
TEST_F(BrokerAdapter, ALoginRefusedAtTheStartEndsCleanlyWheneverTheStopComes) {
  const std::string unregistered = std::string("UnregisterProducerChannel ") +
                                   MessageBrokerChannelAdapter::motionInAreaTopic + " " +
                                   MessageBrokerChannelAdapter::channelSource;
  ovk::log::CaptureForTest log;
  for (const bool answeredAfterTheStop : {true, false}) {
    SCOPED_TRACE(answeredAfterTheStop ? "refused once the stop began" : "stopped after both logins were refused");
    adapter.reset();
    mdbroker::writeCredentials(root.path(), "root", "root wrong-password\n", 0, 0600);
    log.clear();
    const int refusedBefore = redis.commandFailures("auth");
    // The manual clock keeps the closing waiting for the logins' answers.
    ovk::clock::ManualClockForTest clock;
    if (answeredAfterTheStop) redis.freeze(true);
    adapter = makeAdapter();
    adapter->receive(configuration({motion(3, std::nullopt)}));
    if (answeredAfterTheStop) {
      ASSERT_TRUE(mdbroker::closeBeforeRedisAnswers(redis, broker, unregistered, [&] { adapter.reset(); }));
    } else {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (redis.commandFailures("auth") < refusedBefore + 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_GE(redis.commandFailures("auth"), refusedBefore + 2);
      adapter.reset();
    }
    const auto lines = log.lines();
    const auto refusals = std::count_if(lines.begin(), lines.end(), [](const ovk::log::Line& line) {
      return line.text.rfind("Unexpected mdb error: Auth error: WRONGPASS ", 0) == 0;
    });
    EXPECT_EQ(refusals, 1);
    mdbroker::writeCredentials(root.path(), "root", "root root-password\n", 0, 0600);
  }
}

// The stop names a scenario as left alarming only when a consumer may hold
// its alarm: one of its alarm states reached redis (a stop with redis gone
// after it took the alarms is tested above). redis never took a state of
// the run (its login refused, or never up): no consumer can hold an alarm,
// so none is named, though the all-clears fail too.
TEST_F(BrokerAdapter, AStopAfterARunWithoutRedisNamesNoScenarioLeftAlarming) {
  struct Row {
    const char* name;
    std::function<void()> before;  // before the adapter is made
    std::function<void()> after;   // once it is gone
  };
  const Row rows[] = {
      {"a login redis refuses all along",
       [&] { mdbroker::writeCredentials(root.path(), "root", "root wrong-password\n", 0, 0600); },
       [&] { mdbroker::writeCredentials(root.path(), "root", "root root-password\n", 0, 0600); }},
      {"redis down all along", [&] { redis.stop(); }, [&] { redis.start(); }},
  };
  ovk::log::CaptureForTest log;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    adapter.reset();
    broker.restart();  // knows no channel of an earlier adapter
    row.before();
    adapter = makeAdapter();
    adapter->receive(configuration({motion(1, std::set<std::string>{"human"}), motion(3, std::nullopt)}));
    startChannelsForAConsumer();

    log.clear();
    auto alarms = std::make_shared<AnalyzedSceneMessage>(1, 10);
    setDecided(*alarms, 1, {object(8, "human")});
    setDecided(*alarms, 3, {object(7, "unknown")});
    adapter->receive(alarms);
    adapter.reset();
    const auto lines = log.lines();
    for (const auto& line : lines) EXPECT_EQ(line.text.rfind("Left alarming", 0), std::string::npos) << line.text;
    // Both channels were started: each producer's states were refused
    // (said once per spell of refusals), the stop's all-clears among them.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const ovk::log::Line& line) {
                              return line.text.rfind("Failed to publish data on producer: ", 0) == 0;
                            }),
              2);
    row.after();
  }
}

// An alarm that a change of configuration ended stays due until its
// all-clear has certainly reached whoever holds its channel: one that redis
// refused after it was queued, or that redis took while the consumer was
// away (with its broker, say), goes again when redis returns, when the
// channel starts again, and at the program's next start, after a stop or a
// kill (the record as the run left it), at once, without waiting for a
// scene (a camera switched off sends none). Scenario 3 alarms all along and
// is never cleared on the way, also where the earlier run recorded it. A
// record that could not be written when the alarms came is written once
// the disk lets it: on its own a second after the refused try, or at the
// stop.
TEST_F(BrokerAdapter, AnEndedAlarmIsClearedWhateverBecameOfItsFirstAllClear) {
  enum class Fault { RefusedAfterQueuing, TakenWhileTheConsumerIsAway };
  enum class Then { RedisReturns, TheChannelStartsAgain, StopAndStart, KillAndStart };
  // When a record write refused since the alarms came is let through again.
  enum class Disk { Healthy, BackBeforeTheRemoval, BackForTheStop };
  struct Row {
    const char* name;
    Fault fault;
    Then then;
    Disk disk = Disk::Healthy;
  };
  const Row rows[] = {
      {"refused after queuing, redis returns", Fault::RefusedAfterQueuing, Then::RedisReturns},
      {"refused after queuing, stopped in the outage and started", Fault::RefusedAfterQueuing, Then::StopAndStart},
      {"refused after queuing, killed and started", Fault::RefusedAfterQueuing, Then::KillAndStart},
      {"taken while the consumer was away, redis returns", Fault::TakenWhileTheConsumerIsAway, Then::RedisReturns},
      {"taken while the consumer was away, a new broker starts the channel", Fault::TakenWhileTheConsumerIsAway, Then::TheChannelStartsAgain},
      {"taken while the consumer was away, stopped and started", Fault::TakenWhileTheConsumerIsAway, Then::StopAndStart},
      {"taken while the consumer was away, killed and started", Fault::TakenWhileTheConsumerIsAway, Then::KillAndStart},
      {"refused after queuing, the record written again before the removal, killed and started",
       Fault::RefusedAfterQueuing, Then::KillAndStart, Disk::BackBeforeTheRemoval},
      {"refused after queuing, the record written only at the stop, stopped and started", Fault::RefusedAfterQueuing,
       Then::StopAndStart, Disk::BackForTheStop},
  };
  const std::string unsaved = "the alarm states that consumers may hold";
  const auto inTheWay = root.at(brokerAlarmsFilePath) / "in-the-way";
  const char* const objectTopic = MessageBrokerChannelAdapter::objectInAreaTopic;
  const char* const motionTopic = MessageBrokerChannelAdapter::motionInAreaTopic;
  const auto redisAway = [&] {
    redis.stop();
    mdb_connection_t* connection = adapter->getBroker().getConnection();
    ASSERT_TRUE(eventuallyOnLoop(connection, [&] { return connection->data_connection->outage != 0; }));
  };
  ovk::log::CaptureForTest log;
  const auto newAdapter = [&] {
    broker.restart();  // knows no channel of an earlier adapter
    adapter = makeAdapter();
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    adapter.reset();
    std::filesystem::remove_all(root.at(brokerAlarmsFilePath));
    newAdapter();
    // A folder where the record goes: no file can be put in its place.
    if (row.disk != Disk::Healthy) std::filesystem::create_directories(inTheWay);
    adapter->receive(configuration({motion(1, std::set<std::string>{"human"}), motion(3, std::nullopt)}));
    startChannelsForAConsumer();
    {
      mdbroker::RedisListener objects(redis.socketPath(), "viewer", "viewer-password", redisChannel(objectTopic));
      mdbroker::RedisListener motions(redis.socketPath(), "viewer", "viewer-password", redisChannel(motionTopic));
      auto alarms = std::make_shared<AnalyzedSceneMessage>(1, 10);
      setDecided(*alarms, 1, {object(8, "human")});
      setDecided(*alarms, 3, {object(7, "unknown")});
      adapter->receive(alarms);
      EXPECT_EQ(nextState<ObjectState>(objects).objects_size(), 1);
      EXPECT_EQ(nextState(motions).objects_size(), 1);
      if (row.fault == Fault::RefusedAfterQueuing) redisAway();
      if (row.disk == Disk::BackBeforeTheRemoval) {
        std::filesystem::remove_all(root.at(brokerAlarmsFilePath));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!root.readFile(brokerAlarmsFilePath) && std::chrono::steady_clock::now() < deadline) {
          posted.deliverTo(*adapter);
        }
        ASSERT_TRUE(root.readFile(brokerAlarmsFilePath)) << "written again before the removal";
      }
      // Scenario 1 removed.
      adapter->receive(configuration({motion(3, std::nullopt)}));
      adapter->receive(std::make_shared<AlarmsEndedMessage>(1, 20, std::vector<int>{1}));
      // Redis took it: an observer heard it; the consumer below was away.
      if (row.fault == Fault::TakenWhileTheConsumerIsAway) {
        EXPECT_EQ(nextState<ObjectState>(objects).objects_size(), 0);
      }
    }
    const std::optional<std::string> record = root.readFile(brokerAlarmsFilePath);

    posted.clear();
    switch (row.then) {
      case Then::RedisReturns:
        if (row.fault == Fault::TakenWhileTheConsumerIsAway) redisAway();
        redis.start();
        ASSERT_TRUE(adapter->getBroker().waitForReconnections(1, std::chrono::seconds(30)));
        break;
      case Then::TheChannelStartsAgain:
        broker.restart();
        startChannelsForAConsumer();
        break;
      case Then::StopAndStart:
      case Then::KillAndStart:
        if (row.disk == Disk::BackForTheStop) {
          std::filesystem::remove_all(root.at(brokerAlarmsFilePath));
          adapter.reset();
          const std::vector<std::string> marked = ovk::unsaved::list();
          EXPECT_EQ(std::count(marked.begin(), marked.end(), unsaved), 0) << "the stop's last write went through";
        }
        adapter.reset();
        // A kill leaves the record as the run last wrote it; an entry of it
        // that names no alarm is skipped.
        if (row.then == Then::KillAndStart) {
          std::string text = record.value_or("{\"alarms\": []}");
          text.insert(text.find('[') + 1, "{\"topic\": \"com.orvane.scw.motion_in_area\", \"device\": 0}, ");
          root.writeFile(brokerAlarmsFilePath, text);
        }
        if (row.fault == Fault::RefusedAfterQueuing) redis.start();
        log.clear();
        newAdapter();
        if (row.then == Then::KillAndStart) {
          EXPECT_EQ(log.count(LOG_WARNING, "Ignored 1 entry of " + brokerAlarmsFilePath + " that names no alarm state\n"),
                    1);
        }
        adapter->receive(configuration({motion(3, std::nullopt)}));
        startChannelsForAConsumer();
        break;
    }
    const std::string objectChannel = redisChannel(objectTopic);
    const std::string motionChannel = redisChannel(motionTopic);
    mdbroker::RedisListener objects(redis.socketPath(), "viewer", "viewer-password", objectChannel);
    mdbroker::RedisListener motions(redis.socketPath(), "viewer", "viewer-password", motionChannel);
    // The all-clear needs no scene (a camera switched off sends none).
    posted.deliverTurnTo(*adapter, false);
    const ObjectState first = nextState<ObjectState>(objects);
    EXPECT_EQ(first.scenario(), 1u);
    EXPECT_EQ(first.objects_size(), 0);
    if (row.then == Then::RedisReturns && row.fault == Fault::RefusedAfterQueuing) {
      // Again a resend period later, for a consumer back on redis after us.
      mdbroker::RedisListener late(redis.socketPath(), "viewer", "viewer-password", objectChannel);
      posted.deliverTurnTo(*adapter, true);
      const ObjectState again = nextState<ObjectState>(late);
      EXPECT_EQ(again.scenario(), 1u);
      EXPECT_EQ(again.objects_size(), 0);
      EXPECT_EQ(nextState<ObjectState>(objects).objects_size(), 0);
    }
    for (long long at : {30, 40}) adapter->receive(scene(at, 3, {object(7, "unknown")}));
    untilRedisAnsweredAll(adapter->getBroker().getConnection());
    for (const std::string& channel : {objectChannel, motionChannel}) redis.cli({"PUBLISH", channel, "the end"});

    std::vector<ObjectState> heard{first};
    for (std::string message = objects.next(); message != "the end"; message = objects.next()) {
      ASSERT_TRUE(message.size() >= 8 && heard.emplace_back().ParseFromString(message.substr(8)));
    }
    const bool cleared = !heard.empty() && heard.back().scenario() == 1u && heard.back().device() == 0u &&
                         heard.back().objects_size() == 0;
    EXPECT_TRUE(cleared) << "the last of " << heard.size() << " states is scenario 1's all-clear on camera 1";
    unsigned alarms = 0;
    for (std::string message = motions.next(); message != "the end"; message = motions.next()) {
      MotionState state;
      ASSERT_TRUE(message.size() >= 8 && state.ParseFromString(message.substr(8)));
      EXPECT_EQ(state.scenario(), 3u);
      EXPECT_EQ(state.objects_size(), 1) << "scenario 3 cleared at " << state.timestamp();
      ++alarms;
    }
    EXPECT_GE(alarms, 2u);
  }
}

// The record holds recordBound entries at most: one read at a start over it
// is cut, its oldest entries first, and an alarm that comes once it is full
// takes the place of the oldest ended entry; each cut is logged.
TEST_F(BrokerAdapter, ARecordOverItsBoundLosesItsOldestEndedAlarms) {
  adapter.reset();
  const char* const objectTopic = MessageBrokerChannelAdapter::objectInAreaTopic;
  std::vector<RecordedAlarm> alarms;  // camera 2's, oldest first
  for (int id = 1; id <= static_cast<int>(MessageBrokerChannelAdapter::recordBound) + 5; ++id) {
    alarms.push_back({objectTopic, 1, id});
  }
  root.writeFile(brokerAlarmsFilePath, formatAlarmRecord(alarms));
  ovk::log::CaptureForTest log;
  adapter = makeAdapter();
  EXPECT_EQ(log.count(LOG_WARNING, "The alarm states recorded at " + brokerAlarmsFilePath +
                                       " name 1005, over the bound of 1000: dropped the 5 oldest, their "
                                       "all-clears unconfirmed\n"),
            1);
  std::optional<AlarmRecordText> kept = parseAlarmRecord(root.readFile(brokerAlarmsFilePath).value_or(""));
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->alarms == std::vector<RecordedAlarm>(alarms.begin() + 5, alarms.end()));

  adapter->receive(configuration({motion(3, std::nullopt)}));
  motionSubscriber = subscribe(MessageBrokerChannelAdapter::motionInAreaTopic, motionReceived);
  adapter->receive(scene(10, 3, {object(7, "unknown")}));
  EXPECT_EQ(motionReceived.next<MotionState>().objects_size(), 1);
  EXPECT_EQ(log.count(LOG_WARNING,
                      "The alarm record holds 1000 at most: dropped the ended alarm of object-in-area scenario 6 on "
                      "camera 2, its all-clear unconfirmed\n"),
            1);
  kept = parseAlarmRecord(root.readFile(brokerAlarmsFilePath).value_or(""));
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->alarms.size(), MessageBrokerChannelAdapter::recordBound);
  EXPECT_EQ(kept->alarms.front().scenario, 7);
  EXPECT_TRUE(kept->alarms.back() == (RecordedAlarm{MessageBrokerChannelAdapter::motionInAreaTopic, 0, 3}));
}

// The running scenarios' states go before the ended alarms' all-clears: an
// all-clear the broker library refuses (its ring full) costs no running
// scenario its state at the same scene, and goes again a while later, not
// with each scene.
TEST_F(BrokerAdapter, ARefusedEndedAllClearStarvesNoRunningScenario) {
  adapter.reset();
  // An earlier run left scenario 1 alarming on camera 1.
  root.writeFile(brokerAlarmsFilePath,
                 R"({"alarms": [{"topic": "com.orvane.scw.object_in_area", "device": 0, "scenario": 1}]})");
  adapter = makeAdapter();
  adapter->receive(configuration({motion(3, std::nullopt)}));
  motionSubscriber = subscribe(MessageBrokerChannelAdapter::motionInAreaTopic, motionReceived);
  objectSubscriber = subscribe(MessageBrokerChannelAdapter::objectInAreaTopic, objectReceived);
  ovk::clock::ManualClockForTest clock;
  {
    // Room for one publish.
    HeldLoop held(adapter->getBroker().getConnection(), 1);
    adapter->receive(scene(10, 3, {object(7, "unknown")}));
    held.release();
  }
  EXPECT_EQ(motionReceived.next<MotionState>().timestamp(), 10u) << "scenario 3's state took the room";
  adapter->receive(scene(20, 3, {object(7, "unknown")}));
  clock.advance(MessageBrokerChannelAdapter::endedClearRetry);
  adapter->receive(scene(30, 3, {object(7, "unknown")}));
  const ObjectState clear = objectReceived.next<ObjectState>();
  EXPECT_EQ(clear.scenario(), 1u);
  EXPECT_EQ(clear.objects_size(), 0);
  EXPECT_EQ(clear.timestamp(), 30u) << "refused at 10, not again at 20";
  for (unsigned long long at : {20u, 30u}) EXPECT_EQ(motionReceived.next<MotionState>().timestamp(), at);
}

// The pace holds back the repeats of older entries, never the all-clear of
// an alarm that a change just ended: that goes with the change, however many
// older all-clears wait for their turn.
TEST_F(BrokerAdapter, AnAlarmAChangeEndsIsClearedAtOnceWhateverThePace) {
  adapter.reset();
  const unsigned burst = MessageBrokerChannelAdapter::endedClearsAtOnce;
  const unsigned waiting = 3 * burst;
  std::vector<RecordedAlarm> alarms;  // an earlier run's, on camera 2
  for (int id = 11; id < 11 + static_cast<int>(waiting); ++id) {
    alarms.push_back({MessageBrokerChannelAdapter::objectInAreaTopic, 1, id});
  }
  root.writeFile(brokerAlarmsFilePath, formatAlarmRecord(alarms));
  adapter = makeAdapter();
  adapter->receive(configuration({motion(3, std::nullopt)}));
  motionSubscriber = subscribe(MessageBrokerChannelAdapter::motionInAreaTopic, motionReceived);
  objectSubscriber = subscribe(MessageBrokerChannelAdapter::objectInAreaTopic, objectReceived);
  ovk::clock::ManualClockForTest clock;  // the pace gains nothing meanwhile
  adapter->receive(scene(10, 3, {object(7, "unknown")}));
  EXPECT_EQ(motionReceived.next<MotionState>().objects_size(), 1);
  adapter->receive(configuration({}));
  adapter->receive(std::make_shared<AlarmsEndedMessage>(1, 20, std::vector<int>{3}));
  const MotionState clear = motionReceived.next<MotionState>();
  EXPECT_EQ(clear.scenario(), 3u);
  EXPECT_EQ(clear.objects_size(), 0);
  EXPECT_EQ(clear.timestamp(), 20u);
  // The earlier run's entries: one burst, the rest once the pace allows.
  unsigned cleared = 0;
  while (objectReceived.pending() > 0 || cleared < burst) {
    EXPECT_EQ(objectReceived.next<ObjectState>().objects_size(), 0);
    ++cleared;
  }
  EXPECT_LT(cleared, waiting);
}

TEST(BrokerAdapterWithoutBroker, IgnoresEverything) {
  ovk::testing::TempDeviceRoot root;  // no redis socket there
  ovk::testing::TempDir nowhere;      // and no system bus
  ovk::testing::ScopedEnv noBus("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (nowhere.path() / "bus").string()).c_str());
  MessageBrokerChannelAdapter adapter;
  EXPECT_FALSE(adapter.getBroker().isConnected());
  adapter.receive(configuration({motion(3, std::nullopt)}));
  adapter.receive(scene(10, 3, {object(7, "unknown")}));
  EXPECT_EQ(adapter.name, "MessageBrokerChannelAdapter");
}

}  // namespace
}  // namespace scw

namespace scw {
namespace {

// ---- A change of configuration through the engine to both outputs ----

ParamSnapshot<VideoCapabilities, AnalyticsCapabilities> cameras(bool radar) {
  ParamSnapshot<VideoCapabilities, AnalyticsCapabilities> params;
  for (int device : {1, 2}) {
    VideoSourceParams& source = params.get<VideoCapabilities>().sources[device];
    source.sensorAspectRatio = 16.0f / 9.0f;
    source.isFisheye = false;
    source.isPtz = false;
    source.name = "Camera " + std::to_string(device);
  }
  auto& analytics = params.get<AnalyticsCapabilities>();
  analytics.hasReId = false;
  analytics.subclassesAvailable = true;
  analytics.availableProfiles.value = {"video"};
  if (radar) analytics.availableProfiles.value.insert("radarVideo");
  return params;
}

const Config::VertexList kLowerHalf{-0.95, -0.95, -0.95, 0.0, 0.95, 0.0, 0.95, -0.95};
const Config::VertexList kUpperHalf{-0.95, 0.05, -0.95, 0.95, 0.95, 0.95, 0.95, 0.05};

// The program's receivers on one bus, in its order: the engine, the device
// events, the broker's alarm states. A person stands in the lower half of
// camera 1, where an object-in-area scenario for people watches (with the
// radar on the radar product); a scenario without classes on camera 2 only
// marks the end of what a row sent.
class ConfigurationChange : public BrokerAdapter {
 protected:
  void SetUp() override {
    BrokerAdapter::SetUp();
    root.writeFile("/sim/package.conf", "APPNAME=scenewatch\n");
    ovk::Event::Handler::initialize("SceneWatch", "ORVANE Scene Watch", "ZentoSuite");
    Channel::start(-1, false);
  }
  void TearDown() override {
    for (const auto& receiver : receivers_) Channel::unregisterReceiver(receiver);
    Channel::stop();
    receivers_.clear();
    events_.reset();
    BrokerAdapter::TearDown();
    ovk::Event::Handler::deinitialize();
  }

  void startProgram(bool radar) {
    radar_ = radar;
    events_ = std::make_shared<ScenarioEventHandler>(cameras(radar), "Scene Watch", 1000, 3000);
    receivers_ = {std::make_shared<ScenarioHandler>(cameras(radar)), events_, adapter, collector_};
    for (const auto& receiver : receivers_) Channel::registerReceiver(receiver);
    motionSubscriber = subscribe(MessageBrokerChannelAdapter::motionInAreaTopic, motionReceived);
    objectSubscriber = subscribe(MessageBrokerChannelAdapter::objectInAreaTopic, objectReceived);
  }

  void stopProgram() {
    for (const auto& receiver : receivers_) Channel::unregisterReceiver(receiver);
    receivers_.clear();
    mdb_subscriber_destroy(&motionSubscriber);
    mdb_subscriber_destroy(&objectSubscriber);
  }

  Config::MotionScenario watching(int id) const {
    Config::MotionScenario scenario(id, "Yard", "motion",
                                    radar_ ? std::vector<int>{1, 2} : std::vector<int>{1},
                                    Config::IncludeArea(kLowerHalf));
    scenario.objectClassifications = Config::Classifications({"human"});
    return scenario;
  }
  static Config::MotionScenario marker() {
    return Config::MotionScenario(9, "Marker", "motion", {2}, Config::IncludeArea(kUpperHalf));
  }
  void configure(Config::Scenarios scenarios, bool cameraOneOff = false) {
    scenarios.motionScenarios.push_back(marker());
    Configuration configuration(
        {Config::Device(1, 0, "camera", !cameraOneOff), Config::Device(2, 0, "camera", true)}, scenarios, {},
        {});
    configuration.pruneInactiveDevices();
    Channel::sendMessage(std::make_shared<NewConfigurationMessage>(configuration));
    ASSERT_TRUE(collector_->settle());
  }

  // One fusion step: the person (object `person`) in camera 1's scenes,
  // with the tracker's object of them while it is up.
  void step(long long time, int person, bool tracker, long long trackerAwaySince) {
    std::vector<FusedScene> scenes;
    for (const char* profile : {"video", "radarVideo"}) {
      if (!radar_ && std::string(profile) == "radarVideo") continue;
      FusedScene scene;
      scene.deviceNbr = 1;
      scene.timestamp = time;
      scene.fusionProfile = profile;
      scene.motionInputDelivered = tracker;
      if (!tracker) scene.motionInputMissingSince = trackerAwaySince;
      FusedObject object;
      object.id = person;
      object.timestamp = time;
      object.polygon = testing::boxAt(0.0f, -0.5f, 0.1f, 0.3f);
      object.confident = true;
      object.confirmedMotion = tracker;
      object.classScores = {{"human", 0.9f}};
      scene.objects.push_back(object);
      if (tracker) {
        // What only the tracker reports of the person: what a scenario
        // without classes alarms for on video.
        object.id = person + 100'000;
        object.classScores = {{"unknown", 1.0f}};
        scene.objects.push_back(std::move(object));
      }
      scenes.push_back(std::move(scene));
    }
    Channel::sendMessage(std::make_shared<FusedSceneMessage>(std::move(scenes)));
    ASSERT_TRUE(collector_->settle());
  }

  // One state on either topic: scenario, time and whether it names objects.
  struct Heard {
    unsigned scenario;
    unsigned long long timestamp;
    bool alarm;
    bool motion;
  };
  // Every state sent since the last mark, once the broker delivered a mark
  // of its own (states of one connection arrive in order).
  std::vector<Heard> statesUntilMark(long long time) {
    auto mark = std::make_shared<AnalyzedSceneMessage>(2, time);
    setDecided(*mark, 9, {object(1, "unknown")});
    Channel::sendMessage(mark);
    EXPECT_TRUE(collector_->settle());
    std::vector<Heard> states;
    for (;;) {
      const MotionState state = motionReceived.next<MotionState>();
      if (state.scenario() == 9u && state.timestamp() == static_cast<unsigned long long>(time)) break;
      states.push_back({state.scenario(), state.timestamp(), state.objects_size() > 0, true});
    }
    while (objectReceived.pending() > 0) {
      const ObjectState state = objectReceived.next<ObjectState>();
      states.push_back({state.scenario(), state.timestamp(), state.objects_size() > 0, false});
    }
    return states;
  }

  // The "active" values sent on the events named `name`, whichever of its
  // declarations carried them, with their time stamps.
  static std::vector<std::pair<std::string, std::int64_t>> edgesOf(const std::string& name) {
    devbus::flushForTest();
    std::set<unsigned> ids;
    for (const devbus::DeclarationRecord& record : devbus::declarationsForTest()) {
      const devbus::KeyRecord* topic = record.find("tnsorvane", "topic2");
      if (topic != nullptr && topic->value == name) ids.insert(record.id);
    }
    std::vector<std::pair<std::string, std::int64_t>> edges;
    for (const devbus::SentRecord& sent : devbus::sentEventsForTest()) {
      const devbus::KeyRecord* active = sent.find("", "active");
      if (ids.count(sent.id) > 0 && active != nullptr && active->hasValue)
        edges.emplace_back(active->value, sent.unixMicroseconds.value_or(0));
    }
    return edges;
  }
  static std::vector<std::string> activeOf(const std::string& name) {
    std::vector<std::string> values;
    for (const auto& [value, stamp] : edgesOf(name)) values.push_back(value);
    return values;
  }

  ovevent::testing::ScopedEventService service_;
  std::shared_ptr<ScenarioEventHandler> events_;
  std::shared_ptr<scw::testing::BusCollector> collector_ = std::make_shared<scw::testing::BusCollector>();
  std::vector<std::shared_ptr<MessageReceiver>> receivers_;
  bool radar_ = false;
};

// A scenario removed, moved, re-classed, re-kinded, given a condition or
// its camera switched off, renamed with it or not, ends its alarm on both
// outputs at the change (the broker its all-clear on the topic it alarmed
// on, the device event its fall), and the scenario as it now stands decides
// afresh; a renamed one stays alarmed on both. With the motion tracker up, and during its hold
// (held alarms repeat on the broker meanwhile), on the plain and the radar
// camera.
TEST_F(ConfigurationChange, EndsWhatTheOldScenarioHeldOnEveryOutput) {
  using Change = std::function<Config::Scenarios(Config::MotionScenario)>;
  struct Row {
    const char* name;
    // The scenario before the change, from the one for people.
    std::function<Config::MotionScenario(Config::MotionScenario)> before;
    // The scenarios after the change, from the one before.
    Change change;
    bool cameraOff;
    bool addedBack;  // after a second of scenes, as it was before
    // After the change: the broker's states of the scenario (A an alarm,
    // A+ alarms that go on, C an all-clear, on the topic it alarmed on) and
    // the device event's values, with the tracker up and during the hold.
    std::string brokerUp, eventsUp, brokerHeld, eventsHeld;
  };
  const auto same = [](Config::MotionScenario s) { return s; };
  const auto anyMotion = [](Config::MotionScenario s) {
    s.objectClassifications.reset();
    return s;
  };
  const Change only = [](Config::MotionScenario scenario) {
    Config::Scenarios scenarios;
    scenarios.motionScenarios = {std::move(scenario)};
    return scenarios;
  };
  const Change removed = [](Config::MotionScenario) { return Config::Scenarios(); };
  const Change renamed = [&](Config::MotionScenario s) {
    s.name = "Driveway";
    return only(s);
  };
  const std::vector<Row> rows = {
      {"removed", same, removed, false, false, "C", "0", "C", "0"},
      {"renamed", same, renamed, false, false, "A+", "1", "A+", "1"},
      {"its area moved off the person", same,
       [&](Config::MotionScenario s) {
         s.includeArea.vertices = kUpperHalf;
         return only(s);
       },
       false, false, "C", "0", "C", "0"},
      // A change with another setup ends the alarm whatever the name does.
      {"its area moved off the person and renamed", same,
       [&](Config::MotionScenario s) {
         s.includeArea.vertices = kUpperHalf;
         return renamed(s);
       },
       false, false, "C", "0", "C", "0"},
      {"its class changed", same,
       [&](Config::MotionScenario s) {
         s.objectClassifications = Config::Classifications({"vehicle"});
         return only(s);
       },
       false, false, "C", "0", "C", "0"},
      {"a time-in-area condition added", same,
       [&](Config::MotionScenario s) {
         s.includeArea.conditions = {{"human", 2, 0}};
         return only(s);
       },
       false, false, "C", "01", "C", "01"},
      {"made a fence", same,
       [](Config::MotionScenario s) {
         Config::Scenarios scenarios;
         scenarios.fenceScenarios = {Config::FenceScenario(
             s.id, s.name, "fence", s.devices, Config::Fence({0.5, -0.9, 0.5, 0.9}, "leftToRight"))};
         return scenarios;
       },
       false, false, "C", "0", "C", "0"},
      {"made occupancy", same,
       [](Config::MotionScenario s) {
         Config::Scenarios scenarios;
         Config::OccupancyInAreaScenario occupancy(
             s.id, s.name, "occupancyInArea", s.devices, Config::IncludeArea(kLowerHalf),
             Config::OccupancyThreshold(false, 3, Config::OccupancyThresholdOperator::MoreThan, 0),
             Config::EventInterval(false));
         occupancy.objectClassifications = Config::Classifications({"human"});
         scenarios.occupancyInAreaScenarios = {occupancy};
         return scenarios;
       },
       false, false, "C", "0", "C", "0"},
      {"made crossline counting", same,
       [](Config::MotionScenario s) {
         Config::Scenarios scenarios;
         Config::CrosslineCountingScenario crossline(
             s.id, s.name, "crosslinecounting", s.devices,
             Config::CountingLine({0.5, -0.9, 0.5, 0.9}, "leftToRight"),
             Config::PassthroughThresholdConfiguration(false, 10), Config::AccumulatedCounts(),
             Config::EventInterval(false));
         crossline.objectClassifications = Config::Classifications({"human"});
         scenarios.crosslineCountingScenarios = {crossline};
         return scenarios;
       },
       false, false, "C", "0", "C", "0"},
      {"its camera switched off", same, only, true, false, "C", "0", "C", "0"},
      {"moved to camera 2", same,
       [&](Config::MotionScenario s) {
         s.devices = {2};
         return only(s);
       },
       false, false, "C", "0", "C", "0"},
      // Back, it decides afresh: the tracker confirms the person again, or,
      // during the hold, nobody alarms until it is back.
      {"removed, then added back", same, removed, false, true, "CA+", "01", "C", "0"},
      // Without classes it alarms on the motion topic; given classes, it
      // moves to the object topic.
      {"motion without classes, removed", anyMotion, removed, false, false, "C", "0", "C", "0"},
      {"motion without classes, given classes", anyMotion,
       [&](Config::MotionScenario s) {
         s.objectClassifications = Config::Classifications({"human"});
         return only(s);
       },
       false, false, "CA+", "01", "C", "0"},
      {"motion without classes, renamed", anyMotion, renamed, false, false, "A+", "1", "A+", "1"},
  };
  int id = 10;  // each row's scenario its own, so that its events are its own
  for (const bool radar : {false, true}) {
    SCOPED_TRACE(radar ? "camera and radar" : "plain camera");
    startProgram(radar);
    long long time =
        std::chrono::duration_cast<std::chrono::microseconds>(ovk::clock::steadyNow().time_since_epoch())
            .count();
    for (const bool hold : {false, true}) {
      for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + (hold ? ", during the hold" : ", the tracker up"));
        ++id;
        const std::string event = "Device1Scenario" + std::to_string(id);
        const Config::MotionScenario before = row.before(watching(id));
        configure(only(before));
        // The person alarms with the tracker up; then, for a hold, the
        // tracker goes away.
        const long long start = time;
        for (int i = 0; i < 15; ++i, time += 200'000) step(time, id, !hold || i < 10, start + 2'000'000);
        const std::vector<Heard> heardBefore = statesUntilMark(time - 1);
        const std::vector<std::string> eventsBefore = activeOf(event);
        configure(row.change(before), row.cameraOff);
        for (int i = 0; i < 30; ++i, time += 200'000) {
          if (row.addedBack && i == 5) configure(only(before));
          step(time, id, !hold, start + 2'000'000);
        }
        const std::vector<Heard> heardAfter = statesUntilMark(time - 1);

        const auto ofRow = [&](const Heard& state) { return state.scenario == static_cast<unsigned>(id); };
        int alarms = 0;
        for (const Heard& state : heardBefore) {
          if (ofRow(state) && state.alarm) ++alarms;
        }
        EXPECT_EQ(alarms, 15) << "an alarm with every scene before the change, held ones too";
        std::string broker;
        for (const Heard& state : heardAfter) {
          if (!ofRow(state)) continue;
          if (!state.alarm) {
            broker += 'C';
          } else if (broker.empty() || broker.back() == 'C') {
            broker += 'A';
          } else if (broker.back() == 'A') {
            broker += '+';
          }
        }
        EXPECT_EQ(broker, hold ? row.brokerHeld : row.brokerUp);
        ASSERT_EQ(eventsBefore, std::vector<std::string>{"1"});
        std::string events;
        for (const std::string& value : activeOf(event)) events += value;
        EXPECT_EQ(events.substr(1), hold ? row.eventsHeld : row.eventsUp);
        // The next row starts from an empty scene.
        time += 5'000'000;
      }
    }
    stopProgram();
  }
}

// Scenes carry their capture time, which trails the clock. A scenario whose
// area is widened alarms again at its first scene after the change: on both
// outputs its end comes before its new alarm in time as well as in order, so
// that a consumer ordering by time stamp ends on the alarm.
TEST_F(ConfigurationChange, ARiseAfterAnEndIsStampedAfterIt) {
  int id = 10;
  for (const bool radar : {false, true}) {
    SCOPED_TRACE(radar ? "camera and radar" : "plain camera");
    startProgram(radar);
    const long long now =
        std::chrono::duration_cast<std::chrono::microseconds>(ovk::clock::steadyNow().time_since_epoch())
            .count();
    // Half a minute behind the clock, far more than the test takes.
    long long time = std::max(now - 30'000'000LL, 1LL);
    ++id;
    Config::Scenarios scenarios;
    scenarios.motionScenarios = {watching(id)};
    configure(scenarios);
    for (int i = 0; i < 5; ++i, time += 200'000) step(time, id, true, 0);
    statesUntilMark(time - 1);
    scenarios.motionScenarios.front().includeArea.vertices = {-0.95, -0.95, -0.95, 0.95, 0.95, 0.95, 0.95, -0.95};
    configure(scenarios);
    for (int i = 0; i < 5; ++i, time += 200'000) step(time, id, true, 0);

    std::string broker;
    std::vector<unsigned long long> brokerStamps;
    for (const Heard& state : statesUntilMark(time - 1)) {
      if (state.scenario != static_cast<unsigned>(id) || (state.alarm && !broker.empty() && broker.back() == 'A'))
        continue;
      broker += state.alarm ? 'A' : 'C';
      brokerStamps.push_back(state.timestamp);
    }
    EXPECT_EQ(broker, "CA");
    std::string events;
    std::vector<std::int64_t> eventStamps;
    for (const auto& [value, stamp] : edgesOf("Device1Scenario" + std::to_string(id))) {
      events += value;
      eventStamps.push_back(stamp);
    }
    EXPECT_EQ(events, "101");
    // Sorted on <=: each stamp strictly after the one before.
    EXPECT_TRUE(std::is_sorted(brokerStamps.begin(), brokerStamps.end(), std::less_equal<>()))
        << "the broker's new alarm is stamped after its all-clear";
    EXPECT_TRUE(std::is_sorted(eventStamps.begin(), eventStamps.end(), std::less_equal<>()))
        << "the event's new rise is stamped after its fall";
    stopProgram();
  }
}

}  // namespace
}  // namespace scw
