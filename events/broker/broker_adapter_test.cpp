// The broker channel adapter fed analyzed scenes, with a real redis and the
// broker stand-in; a consumer on the adapter's own connection reads what it
// publishes.
#include "events/broker/MessageBrokerChannelAdapter.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/bus/Channel.h"
#include "app/bus/testing/BusCollector.h"
#include "mdb/connection.h"
#include "ovk/sys/testing/TestSupport.h"
#include "platform/mdbroker/BrokerTestBed.h"
#include "platform/privatebus/PrivateBus.h"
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
  static void onSubscribed(const mdb_error_t* error, void* data) {
    auto* self = static_cast<Received*>(data);
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (error == nullptr) self->subscribed_ = true;
    self->changed_.notify_all();
  }
  void waitSubscribed() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return subscribed_; })) {
      throw std::runtime_error("not subscribed");
    }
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
  bool subscribed_ = false;           // guarded by mutex_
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

std::shared_ptr<AnalyzedSceneMessage> scene(long long timestamp, int scenario, std::vector<AnalyzedSceneObject> objects,
                                            int device = 1) {
  auto message = std::make_shared<AnalyzedSceneMessage>(device, timestamp);
  message->setAnalyzedObjects(scenario, std::move(objects));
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

class BrokerAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    mdbroker::writeCredentials(root.path(), "root", "root root-password\n", 0, 0600);
    adapter = std::make_shared<MessageBrokerChannelAdapter>();
    ASSERT_TRUE(adapter->getBroker().isConnected());
  }
  void TearDown() override {
    mdb_subscriber_destroy(&motionSubscriber);
    mdb_subscriber_destroy(&objectSubscriber);
    adapter.reset();
  }

  // Subscribes on the adapter's connection: the broker's Start reaches that
  // connection before the reply that completes the subscription, so the
  // channel is started once this returns.
  mdb_subscriber_t* subscribe(const char* topic, Received& received) {
    mdb_error_t* error = nullptr;
    mdb_subscriber_config_t* config = mdb_subscriber_config_create(
        topic, MessageBrokerChannelAdapter::channelSource, Received::onMessage, &received, &error);
    mdb_subscriber_t* subscriber = mdb_subscriber_create_async(adapter->getBroker().getConnection(), config,
                                                               Received::onSubscribed, &received, &error);
    mdb_subscriber_config_destroy(&config);
    EXPECT_NE(subscriber, nullptr);
    received.waitSubscribed();
    return subscriber;
  }

  ovk::testing::TempDeviceRoot root;
  mdbroker::LocalRedis redis{root.path(), {{"root", "root-password"}, {"viewer", "viewer-password"}}};
  std::unique_ptr<privatebus::PrivateBus> bus = std::make_unique<privatebus::PrivateBus>();
  mdbroker::LocalBroker broker;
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
  Channel::sendMessage(scene(20, 3, {}));

  Channel::sendMessage(scene(30, 3, {object(7, "unknown"), object(8, "unknown", false)}, 2));
  Channel::sendMessage(scene(40, 3, {object(7, "unknown")}, 2));
  Channel::sendMessage(scene(50, 3, {object(7, "unknown", false)}, 2));
  Channel::sendMessage(scene(60, 3, {}, 2));
  Channel::sendMessage(scene(70, 3, {object(9, "unknown")}, 2));
  ASSERT_TRUE(collector->settle());
  Channel::stop();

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
  adapter->receive(configuration({motion(1, std::set<std::string>{"missing_hardhat", "human"}),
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

struct Blocker {
  std::mutex mutex;
  std::condition_variable changed;
  bool running = false;   // guarded by mutex
  bool released = false;  // guarded by mutex
};

void block(void* data) {
  auto* blocker = static_cast<Blocker*>(data);
  std::unique_lock<std::mutex> lock(blocker->mutex);
  blocker->running = true;
  blocker->changed.notify_all();
  blocker->changed.wait(lock, [&] { return blocker->released; });
}

TEST_F(BrokerAdapter, ARefusedAllClearIsSentWithTheNextScene) {
  adapter->receive(configuration({motion(3, std::nullopt)}));
  motionSubscriber = subscribe(MessageBrokerChannelAdapter::motionInAreaTopic, motionReceived);
  adapter->receive(scene(10, 3, {object(7, "unknown")}));
  EXPECT_EQ(motionReceived.next<MotionState>().timestamp(), 10u);

  // The loop thread is held and the job ring full: the all-clear is refused.
  mdb_connection_t* connection = adapter->getBroker().getConnection();
  Blocker blocker;
  ASSERT_EQ(mdb_job_runner_post(connection->job_runner, block, &blocker), 1);
  {
    std::unique_lock<std::mutex> lock(blocker.mutex);
    blocker.changed.wait(lock, [&] { return blocker.running; });
  }
  // The last job of the full ring tells when the loop has worked through it.
  for (int i = 0; i < MDB_QUEUE_CAPACITY - 1; ++i) {
    ASSERT_EQ(mdb_job_runner_post(connection->job_runner, [](void*) {}, nullptr), 1);
  }
  Blocker drained;
  ASSERT_EQ(mdb_job_runner_post(
                connection->job_runner,
                [](void* data) {
                  auto* b = static_cast<Blocker*>(data);
                  std::lock_guard<std::mutex> lock(b->mutex);
                  b->running = true;
                  b->changed.notify_all();
                },
                &drained),
            1);
  ASSERT_EQ(mdb_job_runner_post(connection->job_runner, [](void*) {}, nullptr), 0);
  adapter->receive(scene(20, 3, {}));
  {
    std::lock_guard<std::mutex> lock(blocker.mutex);
    blocker.released = true;
    blocker.changed.notify_all();
  }
  {
    std::unique_lock<std::mutex> lock(drained.mutex);
    drained.changed.wait(lock, [&] { return drained.running; });
  }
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

// A consumer of our own on redis: the state in a message after its header.
MotionState nextState(mdbroker::RedisListener& listener) {
  const std::string message = listener.next();
  MotionState state;
  EXPECT_GE(message.size(), 8u);
  EXPECT_TRUE(state.ParseFromString(message.substr(8)));
  return state;
}

TEST_F(BrokerAdapter, AfterRedisRestartedEveryScenariosStateGoesOutAgain) {
  adapter->receive(configuration({motion(3, std::nullopt), motion(4, std::nullopt)}));
  motionSubscriber = subscribe(MessageBrokerChannelAdapter::motionInAreaTopic, motionReceived);
  const std::string channel = std::string("orvane_metadata:v1:") + MessageBrokerChannelAdapter::motionInAreaTopic +
                              ":" +
                              broker.consumerCall(MessageBrokerChannelAdapter::motionInAreaTopic,
                                                  MessageBrokerChannelAdapter::channelSource, "GetDataChannelId");
  auto consumer = std::make_unique<mdbroker::RedisListener>(redis.socketPath(), "viewer", "viewer-password", channel);
  adapter->receive(scene(10, 3, {object(7, "unknown")}));
  EXPECT_EQ(nextState(*consumer).timestamp(), 10u);

  consumer.reset();
  redis.stop();
  // The object leaves while redis is away: its all-clear is lost.
  adapter->receive(scene(20, 3, {}));
  adapter->receive(scene(20, 4, {}));
  redis.start();
  ASSERT_TRUE(adapter->getBroker().waitForReconnections(1, std::chrono::seconds(30)));
  EXPECT_TRUE(adapter->getBroker().isConnected());
  consumer = std::make_unique<mdbroker::RedisListener>(redis.socketPath(), "viewer", "viewer-password", channel);
  // Each scenario's state once: all-clears, since nothing qualifies now.
  adapter->receive(scene(30, 3, {}));
  adapter->receive(scene(30, 4, {}));
  adapter->receive(scene(40, 3, {}));
  adapter->receive(scene(40, 4, {}));
  adapter->receive(scene(50, 4, {object(9, "unknown")}));
  for (unsigned scenario : {3u, 4u}) {
    const MotionState clear = nextState(*consumer);
    EXPECT_EQ(clear.scenario(), scenario);
    EXPECT_EQ(clear.timestamp(), 30u);
    EXPECT_EQ(clear.objects_size(), 0);
  }
  const MotionState alarm = nextState(*consumer);
  EXPECT_EQ(alarm.scenario(), 4u);
  EXPECT_EQ(alarm.timestamp(), 50u);
  ASSERT_EQ(alarm.objects_size(), 1);
  EXPECT_EQ(alarm.objects(0).id(), 9u);
}

TEST(BrokerAdapterWithoutBroker, IgnoresEverything) {
  ovk::testing::TempDeviceRoot root;  // no redis socket there
  MessageBrokerChannelAdapter adapter;
  EXPECT_FALSE(adapter.getBroker().isConnected());
  adapter.receive(configuration({motion(3, std::nullopt)}));
  adapter.receive(scene(10, 3, {object(7, "unknown")}));
  EXPECT_EQ(adapter.name, "MessageBrokerChannelAdapter");
}

}  // namespace
}  // namespace scw
