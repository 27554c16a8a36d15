// Producer channels, subscribers and the registration monitor against a real
// redis and the broker stand-in.
#include <signal.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mdb/connection.h"
#include "mdb/control.h"
#include "mdb/data.h"
#include "mdb/mdb.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "platform/mdbroker/BrokerTestBed.h"
#include "platform/privatebus/PrivateBus.h"

namespace {

const char* const topic = "com.orvane.scw.motion_in_area";
const char* const source = "orvane/scw";

// What the library's callbacks said, in order, from the loop thread.
class Events {
 public:
  void add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  // Waits until event happened count times.
  void waitFor(const std::string& event, int count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return countLocked(event) >= count; })) {
      throw std::runtime_error("no " + event);
    }
  }
  int count(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    return countLocked(event);
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  int countLocked(const std::string& event) const {
    return static_cast<int>(std::count(events_.begin(), events_.end(), event));
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;  // guarded by mutex_
};

// Asks until the condition holds; false after 20 s.
bool eventually(const std::function<bool()>& holds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Holds the connection's loop thread in a job of its own until the gate
// goes, so what the test does meanwhile is queued behind it.
class LoopGate {
 public:
  explicit LoopGate(mdb_connection_t* connection) {
    // The job keeps the state alive until it has left it.
    auto* jobState = new std::shared_ptr<State>(state_);
    if (mdb_job_runner_post(connection->job_runner, &LoopGate::hold, jobState) != 1) {
      delete jobState;
      throw std::runtime_error("job queue full");
    }
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->held; });
  }
  ~LoopGate() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->open = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool open = false;
  };
  static void hold(void* data) {
    std::unique_ptr<std::shared_ptr<State>> jobState(static_cast<std::shared_ptr<State>*>(data));
    State& state = **jobState;
    std::unique_lock<std::mutex> lock(state.mutex);
    state.held = true;
    state.changed.notify_all();
    state.changed.wait(lock, [&] { return state.open; });
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A callback's user data: the events and the name it records under.
struct Tag {
  Events* events;
  std::string name;
};

void onDone(const mdb_error_t* error, void* data) {
  auto* tag = static_cast<Tag*>(data);
  tag->events->add(tag->name + (error == nullptr ? " ok" : " " + std::to_string(error->code) + " " + error->message));
}

void onSignal(void* data) {
  auto* tag = static_cast<Tag*>(data);
  tag->events->add(tag->name);
}

void onError(const mdb_error_t* error, void* data) {
  static_cast<Events*>(data)->add("error " + std::to_string(error->code) + " " + error->message);
}

void onRegistration(const char* t, const char* s, void* data) {
  auto* tag = static_cast<Tag*>(data);
  tag->events->add(tag->name + " " + t + " " + s);
}

void onMessage(const mdb_message_t* message, void* data) {
  auto* tag = static_cast<Tag*>(data);
  const mdb_timestamp_t* stamp = mdb_message_get_timestamp(message);
  const mdb_message_payload_t* payload = mdb_message_get_payload(message);
  tag->events->add(tag->name + " " + std::to_string(stamp->tv_sec) + "." + std::to_string(stamp->tv_nsec) + " " +
                   std::string(reinterpret_cast<const char*>(payload->data), payload->size));
}

std::string text(mdb_error_t*& error) {
  if (error == nullptr) return "";
  std::string result = std::to_string(error->code) + " " + error->message;
  mdb_error_destroy(&error);
  return result;
}

class MdbChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    mdbroker::writeCredentials(root.path(), "root", "root root-password\n", 0, 0600);
    connection = connect();
    ASSERT_NE(connection, nullptr);
  }
  void TearDown() override { mdb_connection_destroy(&connection); }

  mdb_connection_t* connect() {
    mdb_error_t* error = nullptr;
    mdb_connection_t* created = mdb_connection_create(onError, &events, &error);
    EXPECT_NE(created, nullptr) << text(error);
    return created;
  }

  // A producer channel with start, stop and done recorded as "start",
  // "stop" and "registered ok".
  mdb_channel_t* createChannel(const char* t = topic, const char* s = source) {
    mdb_error_t* error = nullptr;
    mdb_channel_config_t* config = mdb_channel_config_create(t, s, &error);
    EXPECT_NE(config, nullptr) << text(error);
    mdb_channel_config_set_on_start_callback(config, onSignal, &start, &error);
    mdb_channel_config_set_on_stop_callback(config, onSignal, &stop, &error);
    mdb_channel_t* channel = mdb_channel_create_async(connection, config, onDone, &registered, &error);
    // The channel keeps its own copy.
    mdb_channel_config_destroy(&config);
    EXPECT_NE(channel, nullptr) << text(error);
    return channel;
  }

  // A consumer of the channel on this connection: each message recorded as
  // "message <seconds>.<nanoseconds> <payload>", each completed
  // subscription as "subscribed ok".
  mdb_subscriber_t* createSubscriber() {
    mdb_error_t* error = nullptr;
    mdb_subscriber_config_t* config = mdb_subscriber_config_create(topic, source, onMessage, &received, &error);
    mdb_subscriber_t* subscriber = mdb_subscriber_create_async(connection, config, onDone, &subscribed, &error);
    mdb_subscriber_config_destroy(&config);
    EXPECT_NE(subscriber, nullptr) << text(error);
    return subscriber;
  }

  void publish(mdb_channel_t* channel, const std::string& payload, Tag* tag) {
    mdb_error_t* error = nullptr;
    ASSERT_EQ(mdb_channel_publish_async(channel, 1, 2, reinterpret_cast<const uint8_t*>(payload.data()),
                                        payload.size(), onDone, tag, &error),
              1)
        << text(error);
  }

  // A consumer's call on the channel object, as another program makes it.
  std::string consumerCall(const char* member, const char* t = topic, const char* s = source) {
    sd_bus* bus = nullptr;
    EXPECT_GE(sd_bus_open_system(&bus), 0);
    char* path = mdb_control_dbus_object_path_create(t, s);
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r =
        sd_bus_call_method(bus, mdb_service_name, path, mdb_consumer_interface, member, &error, &reply, "");
    EXPECT_GE(r, 0) << member << ": " << (error.message != nullptr ? error.message : "");
    const char* value = nullptr;
    std::string result;
    if (r >= 0 && std::string(member) == "GetDataChannelId" && sd_bus_message_read(reply, "s", &value) >= 0) {
      result = value;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    std::free(path);
    sd_bus_flush_close_unref(bus);
    return result;
  }

  ovk::testing::TempDeviceRoot root;
  mdbroker::LocalRedis redis{root.path(), {{"root", "root-password"}, {"viewer", "viewer-password"}}};
  std::unique_ptr<privatebus::PrivateBus> bus = std::make_unique<privatebus::PrivateBus>();
  mdbroker::LocalBroker broker;
  Events events;
  Tag registered{&events, "registered"};
  Tag start{&events, "start"};
  Tag stop{&events, "stop"};
  Tag published{&events, "published"};
  Tag received{&events, "message"};
  Tag subscribed{&events, "subscribed"};
  // The registration monitor's, which hears until the connection goes.
  Tag added{&events, "+"};
  Tag removed{&events, "-"};
  mdb_connection_t* connection = nullptr;
};

TEST_F(MdbChannel, PublishesToRedisOnlyBetweenStartAndStop) {
  mdb_channel_t* channel = createChannel();
  events.waitFor("registered ok");
  const std::string id = consumerCall("GetDataChannelId");
  const std::string redisChannel = std::string("orvane_metadata:v1:") + topic + ":" + id;
  auto listener = privatebus::spawn({"redis-cli", "-s", redis.socketPath(), "--user", "viewer", "--pass",
                                     "viewer-password", "--no-auth-warning", "--csv", "SUBSCRIBE", redisChannel});
  std::string line;
  while ((line = listener->readLine()).rfind("\"subscribe\"", 0) != 0) ASSERT_FALSE(line.empty());

  // Not started yet: done hears success, redis hears nothing.
  publish(channel, "early", &published);
  events.waitFor("published ok");
  EXPECT_EQ(redis.commandCalls("publish"), 0);

  consumerCall("Subscribe");
  events.waitFor("start");
  publish(channel, "hello", &published);
  events.waitFor("published ok", 2);
  EXPECT_EQ(listener->readLine(), "\"message\",\"" + redisChannel + "\",\"\\x01\\x00\\x00\\x00\\x02\\x00\\x00\\x00hello\"");
  EXPECT_EQ(redis.commandCalls("publish"), 1);

  consumerCall("Unsubscribe");
  events.waitFor("stop");
  publish(channel, "late", &published);
  events.waitFor("published ok", 3);
  EXPECT_EQ(redis.commandCalls("publish"), 1);

  // A later Start keeps the first data channel, whatever id it carries.
  broker.startChannel(topic, source, "another-id");
  events.waitFor("start", 2);
  publish(channel, "again", &published);
  events.waitFor("published ok", 4);
  EXPECT_EQ(listener->readLine(), "\"message\",\"" + redisChannel + "\",\"\\x01\\x00\\x00\\x00\\x02\\x00\\x00\\x00again\"");

  EXPECT_EQ(mdb_channel_destroy(&channel), 1);
  EXPECT_EQ(channel, nullptr);
  kill(listener->pid(), SIGTERM);
  const auto all = events.all();
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& e) { return e.rfind("error", 0) == 0; }), 0);
}

TEST_F(MdbChannel, UnregistersOnlyAfterTheLastPublishCompleted) {
  mdb_channel_t* channel = createChannel();
  events.waitFor("registered ok");
  consumerCall("Subscribe");
  events.waitFor("start");
  // redis holds every PUBLISH until unpaused.
  redis.cli({"CLIENT", "PAUSE", "60000", "WRITE"});
  for (int i = 0; i < 50; ++i) publish(channel, "held", &published);
  // Jobs run in order: once the next channel registered, the publishes are
  // with redis.
  mdb_channel_t* other = createChannel("other", "probe");
  events.waitFor("registered ok", 2);
  mdb_channel_destroy(&channel);
  // The monitor's list is asked for after the tear-down job ran; the broker
  // answers in order, so the channel is still listed unless the tear-down
  // unregistered it.
  mdb_error_t* error = nullptr;
  ASSERT_EQ(mdb_connection_monitor_channel_registrations(connection, onRegistration, onRegistration, &added, &removed,
                                                         &error),
            1)
      << text(error);
  events.waitFor(std::string("+ ") + topic + " " + source);
  const auto calls = broker.callLog();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("UnregisterProducerChannel ") + topic + " " + source),
            0);
  EXPECT_EQ(redis.commandCalls("publish"), 0);
  redis.cli({"CLIENT", "UNPAUSE"});
  events.waitFor(std::string("- ") + topic + " " + source);
  EXPECT_EQ(redis.commandCalls("publish"), 50);
  // Destroyed: none of the completions reached the caller.
  EXPECT_EQ(events.count("published ok"), 0);
  mdb_channel_destroy(&other);
}

TEST_F(MdbChannel, ADestroyRightAfterCreationStillRegistersThenUnregisters) {
  mdb_channel_t* probe = createChannel("other", "probe");
  events.waitFor("registered ok");
  mdb_error_t* error = nullptr;
  ASSERT_EQ(mdb_connection_monitor_channel_registrations(connection, onRegistration, onRegistration, &added, &removed,
                                                         &error),
            1);
  // Once per connection.
  EXPECT_EQ(mdb_connection_monitor_channel_registrations(connection, onRegistration, onRegistration, &added, &removed,
                                                         &error),
            0);
  EXPECT_EQ(text(error), "-6 This function cannot be called multiple times");
  // Listed: from now on the monitor hears every change.
  events.waitFor("+ other probe");

  {
    // The destroy surely comes before the reply: the loop sends the
    // registration only after it.
    LoopGate gate(connection);
    mdb_channel_t* channel = createChannel();
    mdb_channel_destroy(&channel);
  }
  events.waitFor(std::string("- ") + topic + " " + source);
  const auto all = events.all();
  const auto plus = std::find(all.begin(), all.end(), std::string("+ ") + topic + " " + source);
  const auto minus = std::find(all.begin(), all.end(), std::string("- ") + topic + " " + source);
  EXPECT_LT(plus, minus);
  // Destroyed before the reply came: its done callback is not entered.
  EXPECT_EQ(events.count("registered ok"), 1);
  mdb_channel_destroy(&probe);
}

// A refused registration is never given up silently: the first refusal is
// reported, the channel asks again, each time later, and is registered, done
// and started once the broker accepts it (here: when the producer holding
// the channel let go).
TEST_F(MdbChannel, ARefusedRegistrationIsReportedOnceAndTriedAgainUntilAccepted) {
  Events holderEvents;
  Tag holderRegistered{&holderEvents, "registered"};
  mdb_error_t* error = nullptr;
  mdb_connection_t* other = mdb_connection_create(onError, &holderEvents, &error);
  ASSERT_NE(other, nullptr) << text(error);
  mdb_channel_config_t* config = mdb_channel_config_create(topic, source, &error);
  mdb_channel_t* held = mdb_channel_create_async(other, config, onDone, &holderRegistered, &error);
  mdb_channel_config_destroy(&config);
  ASSERT_NE(held, nullptr) << text(error);
  holderEvents.waitFor("registered ok");

  const std::string registration = std::string("RegisterProducerChannel ") + topic + " " + source;
  mdb_channel_t* channel = createChannel();
  // The first try and three more, all refused.
  ASSERT_TRUE(eventually([&] {
    const auto calls = broker.callLog();
    return std::count(calls.begin(), calls.end(), registration) >= 5;
  }));
  EXPECT_EQ(events.all(), std::vector<std::string>{"error -2 Failed registering channel: channel already registered"});
  // A request-level error: the connection still works.
  EXPECT_EQ(mdb_connection_get_current_error(connection, &error), 0);

  mdb_channel_destroy(&held);
  events.waitFor("registered ok");
  consumerCall("Subscribe");
  events.waitFor("start");
  publish(channel, "mine now", &published);
  events.waitFor("published ok");
  EXPECT_EQ(events.count("error -2 Failed registering channel: channel already registered"), 1);
  mdb_channel_destroy(&channel);
  mdb_connection_destroy(&other);
}

// A producer process killed while it holds a channel leaves nothing behind:
// the broker drops its channels with its bus connection, so the next
// producer registers at once and its consumer hears it within seconds.
TEST_F(MdbChannel, AKilledProducersChannelGoesWithItAndTheNextProducerIsHeard) {
  mdb_subscriber_t* subscriber = createSubscriber();
  ASSERT_NE(subscriber, nullptr);

  {
    // A producer process of its own, registered, then killed.
    std::vector<std::string> args = privatebus::launcher();
    args.insert(args.end(), {SW_MDB_HELD_CHANNEL, topic, source});
    auto producer = privatebus::spawn(args);
    ASSERT_EQ(producer->readLine(), "registered");
    events.waitFor("subscribed ok");  // to the producer's channel
    kill(producer->pid(), SIGKILL);
  }

  mdb_channel_t* channel = createChannel();
  events.waitFor("registered ok");
  events.waitFor("subscribed ok", 2);
  events.waitFor("start");
  publish(channel, "after the kill", &published);
  events.waitFor("message 1.2 after the kill");
  const auto all = events.all();
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& e) { return e.rfind("error", 0) == 0; }), 0);
  mdb_subscriber_destroy(&subscriber);
  mdb_channel_destroy(&channel);
}

TEST_F(MdbChannel, ASubscriberFollowsItsProducersChannelAwayAndBack) {
  // The consumer may come first.
  mdb_subscriber_t* subscriber = createSubscriber();
  ASSERT_NE(subscriber, nullptr);

  for (int round = 1; round <= 2; ++round) {
    mdb_channel_t* channel = createChannel();
    events.waitFor("subscribed ok", round);
    events.waitFor("start", round);
    publish(channel, "round " + std::to_string(round), &published);
    events.waitFor("message 1.2 round " + std::to_string(round));
    mdb_channel_destroy(&channel);
  }
  mdb_subscriber_destroy(&subscriber);
  EXPECT_EQ(subscriber, nullptr);
}

TEST_F(MdbChannel, AChannelAndASubscriberRegisterAgainWithARestartedBroker) {
  mdb_subscriber_t* subscriber = createSubscriber();
  ASSERT_NE(subscriber, nullptr);
  mdb_channel_t* channel = createChannel();
  events.waitFor("subscribed ok");
  events.waitFor("start");
  const std::string firstId = consumerCall("GetDataChannelId");
  publish(channel, "before", &published);
  events.waitFor("message 1.2 before");

  // The new broker knows no channel and hands out other data channel ids.
  broker.restart();
  events.waitFor("stop");  // the old broker's consumers went with it
  events.waitFor("subscribed ok", 2);
  events.waitFor("start", 2);
  EXPECT_NE(consumerCall("GetDataChannelId"), firstId);
  publish(channel, "after", &published);
  events.waitFor("message 1.2 after");
  const auto calls = broker.callLog();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("RegisterProducerChannel ") + topic + " " + source), 1);
  // Registered once as far as the caller is concerned; no error.
  EXPECT_EQ(events.count("registered ok"), 1);
  const auto all = events.all();
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& e) { return e.rfind("error", 0) == 0; }), 0);
  mdb_subscriber_destroy(&subscriber);
  mdb_channel_destroy(&channel);
}

TEST_F(MdbChannel, ARefusedRegistrationWithARestartedBrokerIsReported) {
  mdb_channel_t* channel = createChannel();
  events.waitFor("registered ok");
  // A second broker waits in the queue for the name, set to refuse.
  mdbroker::LocalBroker next;
  next.failNext("RegisterProducerChannel", "com.orvane.MetadataBroker1.Error.Refused");
  broker.releaseName();
  events.waitFor("error -2 Failed registering channel: failure asked for by the test");
  mdb_error_t* error = nullptr;
  EXPECT_EQ(mdb_connection_get_current_error(connection, &error), 0);
  mdb_channel_destroy(&channel);
}

// While redis is away a new broker comes: the subscription to the channel
// it hands out cannot be made on redis yet. It is made when redis is back,
// and what the producer publishes from then on arrives.
TEST_F(MdbChannel, ASubscriptionMadeWhileRedisIsDownIsMadeWhenItComesBack) {
  mdb_subscriber_t* subscriber = createSubscriber();
  ASSERT_NE(subscriber, nullptr);
  mdb_channel_t* channel = createChannel();
  events.waitFor("subscribed ok");
  events.waitFor("start");

  redis.stop();
  broker.restart();
  // The subscriber has the new data channel id and waits for redis.
  ASSERT_TRUE(eventually([&] {
    LoopGate gate(connection);
    const mdb_data_subscription_manager_redis_t& manager = connection->data_connection->manager;
    return manager.context == nullptr &&
           std::any_of(std::begin(manager.entries), std::end(manager.entries), [](auto* e) { return e != nullptr; });
  }));
  redis.start();
  events.waitFor("subscribed ok", 2);
  events.waitFor("start", 2);
  publish(channel, "after", &published);
  events.waitFor("message 1.2 after");
  EXPECT_EQ(events.count(std::string("error -4 ") + mdb_error_messages_failed_to_subscribe), 0);
  mdb_subscriber_destroy(&subscriber);
  mdb_channel_destroy(&channel);
}

void onReconnected(void* data) { static_cast<Events*>(data)->add("reconnected"); }

// Lets a frozen redis go again however the test ends (a stopped process
// would not take the SIGTERM that ends it).
struct Frozen {
  explicit Frozen(const mdbroker::LocalRedis& redis) : redis(redis) { redis.freeze(true); }
  ~Frozen() { redis.freeze(false); }
  const mdbroker::LocalRedis& redis;
};

TEST_F(MdbChannel, AHungRedisFailsPublishesInTimeAndDestroyStillUnregisters) {
  ASSERT_EQ(mdb_connection_set_on_reconnected(connection, onReconnected, &events, nullptr), 1);
  mdb_channel_t* channel = createChannel();
  events.waitFor("registered ok");
  consumerCall("Subscribe");
  events.waitFor("start");
  publish(channel, "live", &published);
  events.waitFor("published ok");
  ovk::clock::ManualClockForTest clock;
  ovk::log::CaptureForTest log;
  const auto overdue = std::chrono::seconds(MDB_REDIS_REPLY_TIMEOUT_SECONDS + 1);
  const std::string reason = "no reply from redis within " + std::to_string(MDB_REDIS_REPLY_TIMEOUT_SECONDS) + " s";
  const int held = MDB_MAX_PUBLISHES_IN_FLIGHT - 2;
  {
    Frozen frozen(redis);
    publish(channel, "held", &published);
    publish(channel, "held", &published);
    { LoopGate sent(connection); }  // both PUBLISH are with redis
    // A reply overdue: the next ones wait in the client, as many as the
    // channel may have in flight (the one after is refused), and go with the
    // contexts when the time-out drops them.
    clock.advance(std::chrono::milliseconds(MDB_REDIS_STALL_MS));
    for (int i = 0; i < held; ++i) {
      publish(channel, "waits", &published);
      if (i % 100 == 99) {
        LoopGate drained(connection);
      }
    }
    publish(channel, "one too many", &published);
    events.waitFor("published -4 Failed to publish message");
    {
      LoopGate queued(connection);
      EXPECT_EQ(connection->data_connection->waiting, 2);
    }
    clock.advance(overdue);
    events.waitFor("published -2 Error, no publish reply: " + reason, 2 + held);
    events.waitFor("error -2 Failed when waiting for redis: " + reason);
    EXPECT_EQ(log.count(LOG_WARNING, "Dropping the publishes that redis has not taken: " + reason + "\n"), 1);
    // A request-level failure: the connection logs in again once redis answers.
    mdb_error_t* error = nullptr;
    EXPECT_EQ(mdb_connection_get_current_error(connection, &error), 0);
  }
  clock.advance(std::chrono::milliseconds(MDB_REDIS_RECONNECT_MAX_MS));
  events.waitFor("reconnected");
  publish(channel, "again", &published);
  events.waitFor("published ok", 2);
  EXPECT_EQ(log.count(LOG_WARNING, "Dropped " + std::to_string(held) + " publishes that redis had not taken\n"), 1);

  // Hung again with a publish waiting: destroy returns once the reply is
  // overdue, and the channel is unregistered all the same.
  Frozen frozen(redis);
  publish(channel, "held", &published);
  { LoopGate sent(connection); }
  auto destroyed = std::async(std::launch::async, [&] {
    mdb_channel_destroy(&channel);
    mdb_connection_destroy(&connection);
  });
  clock.advance(overdue);
  ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto calls = broker.callLog();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("UnregisterProducerChannel ") + topic + " " + source),
            1);
  EXPECT_EQ(events.count("error -2 Failed when waiting for redis: no reply from redis within 5 s"), 1);
}

TEST_F(MdbChannel, ArgumentsAreCheckedInOrder) {
  mdb_error_t* error = nullptr;
  mdb_channel_config_t* config = mdb_channel_config_create(topic, source, &error);
  ASSERT_NE(config, nullptr);
  struct Case {
    mdb_connection_t* connection;
    const mdb_channel_config_t* config;
    const char* expected;
  };
  mdb_channel_config_t noTopic{};
  noTopic.source = config->source;
  const Case cases[] = {{nullptr, config, "-6 connection argument is null"},
                        {connection, nullptr, "-6 config argument is null"},
                        {connection, &noTopic, "-6 topic and/or source argument is null"}};
  for (const auto& c : cases) {
    EXPECT_EQ(mdb_channel_create_async(c.connection, c.config, nullptr, nullptr, &error), nullptr);
    EXPECT_EQ(text(error), c.expected);
  }
  EXPECT_EQ(mdb_channel_publish_async(nullptr, 0, 0, nullptr, 0, nullptr, nullptr, &error), 0);
  EXPECT_EQ(text(error), "-6 Self argument is null");
  mdb_channel_t* channel = mdb_channel_create_async(connection, config, nullptr, nullptr, &error);
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(mdb_channel_publish_async(channel, 0, 0, nullptr, 0, nullptr, nullptr, &error), 0);
  EXPECT_EQ(text(error), "-6 payload argument is null");
  EXPECT_EQ(mdb_channel_config_set_on_start_callback(config, nullptr, nullptr, &error), 0);
  EXPECT_EQ(text(error), "-6 on_start argument is null");
  EXPECT_EQ(mdb_channel_config_set_info(config, nullptr, &error), 0);
  EXPECT_EQ(text(error), "-6 info argument is null");
  EXPECT_EQ(mdb_subscriber_config_create(topic, source, nullptr, nullptr, &error), nullptr);
  EXPECT_EQ(text(error), "-6 on_message argument is null");
  mdb_channel_destroy(&channel);
  mdb_channel_config_destroy(&config);
}

}  // namespace
