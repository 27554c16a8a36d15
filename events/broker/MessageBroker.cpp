/*
 * Wraps the mdb client's connection, subscribers and channels in owning objects. A MessageBroker
 * holds the connection and its consumers; a message passes from the C callback through the
 * consumer's stored function to the caller. A MessageProducer opens a channel on the broker's
 * connection, refuses publishes until that channel is accepted, and counts the queued ones until
 * their outcome arrives. The client keeps raw pointers into the state of both classes, which is
 * why that state lives on the heap and is filled in before the client hears of it.
 */
#include "events/broker/MessageBroker.h"

#include <syslog.h>
#include <time.h>

#include <condition_variable>
#include <list>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "ovk/sys/Log.h"

namespace scw {

// One subscription. The client holds the address of callback, so a Consumer must stay where it was
// allocated while its subscriber exists.
struct MessageBroker::Consumer {
  mdb_subscriber_config_t* config = nullptr;
  mdb_subscriber_t* subscriber = nullptr;
  std::string topic;
  std::string source;
  ConsumerCallback callback;

  // Runs for a registration that failed halfway too, when config or subscriber may still be null.
  ~Consumer() {
    mdb_subscriber_config_destroy(&config);
    mdb_subscriber_destroy(&subscriber);
  }
};

struct MessageBroker::State {
  // Cleared when the connection cannot be created or isConnected finds it failed; nothing sets it
  // back to true.
  std::atomic<bool> connected{true};
  // Some error was reported: whether the connection failed is asked then.
  std::atomic<bool> errorSeen{false};
  mdb_connection_t* connection = nullptr;
  std::map<std::string, std::unique_ptr<Consumer>> consumers;
  mutable std::mutex mutex;
  mutable std::condition_variable reconnected;
  unsigned reconnections = 0;  // guarded by mutex
  std::function<void()> onReconnected;
};

namespace {

void onConnectionError(const mdb_error_t* error, void* data) {
  ovk::log::write(LOG_INFO, "Unexpected mdb error: %s\n", error->message);
  static_cast<MessageBroker::State*>(data)->errorSeen.store(true);
}

void onReconnected(void* data) {
  auto* state = static_cast<MessageBroker::State*>(data);
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    ++state->reconnections;
    state->reconnected.notify_all();
  }
  // Called after the lock is released, so the handler may call reconnections() without deadlocking
  // on the mutex.
  if (state->onReconnected) state->onReconnected();
}

// The late answer to registerConsumer, which does not wait for it: a failure here is only logged
// and the consumer stays in the map.
void onSubscriberDone(const mdb_error_t* error, void*) {
  if (error != nullptr) ovk::log::write(LOG_INFO, "Unexpected mdb error when creating subscriber: %s\n", error->message);
}

// The broker's loop thread; the message view lives for this call only.
void onConsumerMessage(const mdb_message_t* message, void* data) {
  auto* consumer = static_cast<const MessageBroker::ConsumerCallback*>(data);
  const mdb_message_payload_t* payload = mdb_message_get_payload(message);
  (*consumer)("", "", payload->data, static_cast<unsigned>(payload->size));
}

}  // namespace

MessageBroker::MessageBroker(std::function<void()> reconnected) : state_(std::make_unique<State>()) {
  // Set before the connection exists, so a reconnection callback can read it without the lock.
  state_->onReconnected = std::move(reconnected);
  mdb_error_t* error = nullptr;
  state_->connection = mdb_connection_create(onConnectionError, state_.get(), &error);
  if (state_->connection == nullptr) {
    ovk::log::write(LOG_INFO, "Unable to create mdb connection %s\n", error != nullptr ? error->message : "");
    state_->connected = false;
  } else {
    mdb_connection_set_on_reconnected(state_->connection, onReconnected, state_.get(), nullptr);
  }
  mdb_error_destroy(&error);
}

MessageBroker::~MessageBroker() {
  // Subscribers were created on the connection, so they go before it does.
  state_->consumers.clear();
  mdb_connection_destroy(&state_->connection);
}

bool MessageBroker::isConnected() const {
  // A failed creation leaves connected false, which ends the test before the null connection is
  // queried.
  if (state_->connected.load() && state_->errorSeen.load() &&
      mdb_connection_get_current_error(state_->connection, nullptr)) {
    state_->connected = false;
  }
  return state_->connected.load();
}

unsigned MessageBroker::reconnections() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->reconnections;
}

// The count is the total since construction, not a number of further reconnections: with 2 on
// record, waiting for 2 returns true at once and waiting for 3 needs one more. False means the
// timeout passed first.
bool MessageBroker::waitForReconnections(unsigned count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->reconnected.wait_for(lock, timeout, [&] { return state_->reconnections >= count; });
}

mdb_connection_t* MessageBroker::getConnection() const { return state_->connection; }

// True means that the client took the request, not that the subscription is already in place. The
// callback runs on the client's thread, and its data is valid only during the call.
bool MessageBroker::registerConsumer(const std::string& topic, const std::string& source, ConsumerCallback callback) {
  auto consumer = std::make_unique<Consumer>();
  consumer->topic = topic;
  consumer->source = source;
  // Each message names the consumer's own topic and source.
  consumer->callback = [topic, source, callback = std::move(callback)](const std::string&, const std::string&,
                                                                       const void* data, unsigned size) {
    if (callback) callback(topic, source, data, size);
  };
  mdb_error_t* error = nullptr;
  consumer->config =
      mdb_subscriber_config_create(topic.c_str(), source.c_str(), onConsumerMessage, &consumer->callback, &error);
  if (consumer->config == nullptr) {
    ovk::log::write(LOG_INFO, "Failed to create subscriber config %s\n", error != nullptr ? error->message : "");
    mdb_error_destroy(&error);
    return false;
  }
  consumer->subscriber =
      mdb_subscriber_create_async(state_->connection, consumer->config, onSubscriberDone, nullptr, &error);
  if (consumer->subscriber == nullptr) {
    ovk::log::write(LOG_INFO, "Failed to create subscriber %s\n", error != nullptr ? error->message : "");
    mdb_error_destroy(&error);
    return false;
  }
  // Moving the pointer leaves the Consumer itself, and so the callback address the client holds,
  // in place. Registering the same topic and source again destroys the earlier consumer, after the
  // new subscriber was created.
  state_->consumers[topic + source] = std::move(consumer);
  return true;
}

// The consumer must be registered, or this throws. The map is not guarded by the mutex, so
// registering and unregistering must not overlap.
void MessageBroker::unregisterConsumer(const std::string& topic, const std::string& source) {
  const auto found = state_->consumers.find(topic + source);
  if (found == state_->consumers.end()) throw std::out_of_range("map::at");
  state_->consumers.erase(found);
}

// A publish whose outcome the caller wants to hear; the element's address is
// the client's user data, so it lives in a list until the outcome came (or
// the producer went).
struct MessageProducer::Tracked {
  State* state;
  Done done;
};

struct MessageProducer::State {
  std::function<void(bool)> onStartStop;
  mdb_channel_t* channel = nullptr;
  std::atomic<bool> registered{false};
  // Loop thread: the last publish failed; while redis is away every one does,
  // and the log says so once.
  bool failing = false;
  mutable std::mutex mutex;
  mutable std::condition_variable published;
  unsigned inFlight = 0;  // guarded by mutex: queued, not yet answered
  std::list<Tracked> tracked;  // guarded by mutex
};

namespace {

// The user data is the address of the stored function, not of the producer's state as in
// onPublished.
void onProducerStart(void* data) {
  auto* state = static_cast<std::function<void(bool)>*>(data);
  (*state)(true);
}

void onProducerStop(void* data) {
  auto* state = static_cast<std::function<void(bool)>*>(data);
  (*state)(false);
}

}  // namespace

// Three failures in a row give one log line; a success resets failing, so the next failure is
// logged again.
void MessageProducer::onPublished(const mdb_error_t* error, void* data) {
  auto* state = static_cast<State*>(data);
  if (error != nullptr && !state->failing) {
    ovk::log::write(LOG_INFO, "Failed to publish data on producer: %s\n", error->message);
  }
  state->failing = error != nullptr;
  std::lock_guard<std::mutex> lock(state->mutex);
  --state->inFlight;
  state->published.notify_all();
}

void MessageProducer::onTrackedPublished(const mdb_error_t* error, void* data) {
  auto* tracked = static_cast<Tracked*>(data);
  // Copied out first, as the entry is gone once remove_if has run.
  State* state = tracked->state;
  // Runs without the lock and before inFlight drops, so when waitForPublished returns true, the
  // done of each answered publish has already returned. Waiting for that from inside done would
  // only run into the timeout.
  tracked->done(error != nullptr ? error->message : nullptr);
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->tracked.remove_if([&](const Tracked& t) { return &t == tracked; });
  }
  onPublished(error, state);
}

// Failure does not throw: registered stays false, so publish refuses each message.
MessageProducer::MessageProducer(const MessageBroker& broker, const std::string& topic, const std::string& source,
                                 std::function<void(bool)> onStartStop)
    : state_(std::make_unique<State>()) {
  state_->onStartStop = std::move(onStartStop);
  mdb_error_t* error = nullptr;
  mdb_channel_config_t* config = mdb_channel_config_create(topic.c_str(), source.c_str(), &error);
  if (config == nullptr) {
    ovk::log::write(LOG_INFO, "Failed to create producer config: %s\n", error != nullptr ? error->message : "");
    mdb_error_destroy(&error);
    return;
  }
  if (state_->onStartStop) {
    mdb_channel_config_set_on_start_callback(config, onProducerStart, &state_->onStartStop, nullptr);
    mdb_channel_config_set_on_stop_callback(config, onProducerStop, &state_->onStartStop, nullptr);
  }
  // A channel returned here is only requested. The callback sets registered once the client
  // reports success, and publishes before that are refused.
  state_->channel = mdb_channel_create_async(
      broker.getConnection(), config,
      [](const mdb_error_t* failure, void* data) {
        if (failure == nullptr) {
          static_cast<std::atomic<bool>*>(data)->store(true);
        } else {
          ovk::log::write(LOG_INFO, "Failed to create channel: %s\n", failure->message);
        }
      },
      &state_->registered, &error);
  mdb_channel_config_destroy(&config);
  if (state_->channel == nullptr) {
    ovk::log::write(LOG_INFO, "Failed to create producer: %s\n", error != nullptr ? error->message : "");
    mdb_error_destroy(&error);
  }
}

MessageProducer::~MessageProducer() { mdb_channel_destroy(&state_->channel); }

bool MessageProducer::isRegistered() const { return state_->registered.load(); }

// A false return means done, when given, has already run with the reason on the calling thread.
// After a true return, done runs later with the outcome, with null for success.
bool MessageProducer::publish(const void* data, unsigned size, Done done) {
  if (!state_->registered.load()) {
    if (done) done("the broker has not accepted the channel");
    return false;
  }
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  mdb_error_t* error = nullptr;
  mdb_on_done_t onDone = onPublished;
  void* userData = state_.get();
  {
    // Counted before the loop thread can answer it.
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->inFlight;
    if (done) {
      // A list keeps the address of this entry valid while other publishes add or remove theirs.
      state_->tracked.push_back({state_.get(), std::move(done)});
      onDone = onTrackedPublished;
      userData = &state_->tracked.back();
    }
  }
  if (!mdb_channel_publish_async(state_->channel, static_cast<int32_t>(now.tv_sec), static_cast<int32_t>(now.tv_nsec),
                                 static_cast<const uint8_t*>(data), size, onDone, userData, &error)) {
    // Copied because the message goes with the error, while done still needs the text below.
    const std::string why = error != nullptr ? error->message : "";
    ovk::log::write(LOG_INFO, "Failed to publish message: %s\n", why.c_str());
    mdb_error_destroy(&error);
    // Moved out under the lock but called after it, so done may itself call publish or
    // waitForPublished without deadlocking.
    Done refused;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      --state_->inFlight;
      // The user data differs from the state only for a publish that has an entry in tracked.
      if (userData != state_.get()) {
        refused = std::move(static_cast<Tracked*>(userData)->done);
        state_->tracked.remove_if([&](const Tracked& t) { return &t == userData; });
      }
    }
    if (refused) refused(why.c_str());
    return false;
  }
  return true;
}

// Returns true at once when nothing is in flight, and false when the timeout passes first. Failed
// publishes count as answered, so true does not mean that they were delivered.
bool MessageProducer::waitForPublished(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->published.wait_for(lock, timeout, [&] { return state_->inFlight == 0; });
}

}  // namespace scw
