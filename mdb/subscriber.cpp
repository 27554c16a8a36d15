// Consumers: follow a producer's channel through the registration signals,
// subscribe on redis and on the broker, deliver messages.
#include <cstdlib>
#include <cstring>

#include "mdb/connection.h"
#include "mdb/internal.h"

// One consumer, from create to tear-down. The usual path is firstJob, a registration signal,
// secondJob, the data channel id, the redis subscription and last the broker's Subscribe reply.
// control and data belong to one registration and are replaced when the channel goes away or the
// broker changes; config and monitor stay until the end.
struct mdb_subscriber {
  int state;
  // Guarded by mutex. Set by mdb_subscriber_destroy and read before user callbacks.
  int destroyed;
  // Until secondJob sets this, a registration signal is just remembered as SeenEarly. It stays
  // set, so later registrations are followed at once.
  int second_job_done;
  mdb_connection_t* connection;
  mdb_subscriber_config_t* config;
  mdb_on_done_t done;
  void* done_user_data;
  mdb_control_monitor_t* monitor;
  mdb_control_subscriber_t* control;
  mdb_data_subscriber_t* data;
  pthread_mutex_t mutex;
};

namespace {

// The order counts: onChannelUnregistered takes a value below Waiting as not started. Subscribing
// covers the whole stretch from asking for the data channel id to the broker's Subscribe reply.
enum { Created = 0, Waiting = 1, SeenEarly = 2, Subscribing = 3, Subscribed = 4 };

bool failed(mdb_connection_t* connection) { return tidewire::connectionFailed(connection, nullptr) != 0; }

// Holds the mutex during the user's callback, so mdb_subscriber_destroy on another thread waits
// for a running callback and none starts after it returned. A callback that destroys its own
// subscriber takes the mutex a second time on the same thread, which relies on the mutex being
// recursive.
template <typename Call>
void callUnlessDestroyed(mdb_subscriber_t* subscriber, Call call) {
  pthread_mutex_lock(&subscriber->mutex);
  if (!subscriber->destroyed) call();
  pthread_mutex_unlock(&subscriber->mutex);
}

// The monitor's signals may concern other channels, so both names have to match.
bool isOurs(const mdb_subscriber_t* subscriber, const char* topic, const char* source) {
  return std::strcmp(topic, subscriber->config->topic) == 0 && std::strcmp(source, subscriber->config->source) == 0;
}

// Frees the config, mutex and record alone. monitor, control and data must be gone already, or
// never have been made, as when the first post is refused.
void freeSubscriber(mdb_subscriber_t* subscriber) {
  mdb_subscriber_config_destroy(&subscriber->config);
  pthread_mutex_destroy(&subscriber->mutex);
  std::free(subscriber);
}

// Errors go to the connection, not to done, which is called with a null error on success. Since
// done is kept, it is called again each time a returning channel brings the state back to
// Subscribed.
void onSubscribeReply(void* data, const mdb_error_t* error) {
  auto* subscriber = static_cast<mdb_subscriber_t*>(data);
  if (error != nullptr) {
    tidewire::requestError(subscriber->connection, error->code, "%s", error->message);
    return;
  }
  // Drops a reply that belongs to a registration given up meanwhile, when the state is Waiting
  // again, and a repeated one once Subscribed.
  if (subscriber->state != Subscribing) return;
  subscriber->state = Subscribed;
  if (subscriber->done != nullptr && !failed(subscriber->connection)) {
    callUnlessDestroyed(subscriber, [&] { subscriber->done(nullptr, subscriber->done_user_data); });
  }
}

// The broker is asked after redis has confirmed, because messages the producer publishes before
// the redis subscription stands would be missed.
void onRedisSubscribed(void* data) {
  auto* subscriber = static_cast<mdb_subscriber_t*>(data);
  if (subscriber->state != Subscribing) return;
  if (!mdb_control_subscriber_subscribe(subscriber->control, onSubscribeReply, subscriber)) {
    tidewire::requestError(subscriber->connection, -4, "%s", mdb_error_messages_failed_to_subscribe);
  }
}

// The state is not checked: a message that arrives before the broker's Subscribe reply is
// delivered as well.
void onMessage(const mdb_message_t* message, void* data) {
  auto* subscriber = static_cast<mdb_subscriber_t*>(data);
  if (failed(subscriber->connection)) return;
  const mdb_subscriber_config_t* config = subscriber->config;
  callUnlessDestroyed(subscriber, [&] { config->on_message(message, config->user_data); });
}

void onDataChannelId(const char* id, void* data, const mdb_error_t* error) {
  auto* subscriber = static_cast<mdb_subscriber_t*>(data);
  if (error != nullptr) {
    tidewire::requestError(subscriber->connection, error->code, "%s", error->message);
    return;
  }
  // An id asked for before the channel went away must not start a subscription for the old
  // registration.
  if (subscriber->state != Subscribing) return;
  // A repeated answer replaces the subscription rather than adding one.
  mdb_data_subscriber_destroy(&subscriber->data);
  subscriber->data = mdb_data_subscriber_create(subscriber->connection->data_connection, subscriber->config->topic,
                                                subscriber->config->source, id, onMessage, onRedisSubscribed,
                                                subscriber);
  if (subscriber->data == nullptr) {
    tidewire::requestError(subscriber->connection, -4, "%s", mdb_error_messages_failed_to_subscribe);
  }
}

void askForDataChannelId(mdb_subscriber_t* subscriber) {
  // Set before the request, so that the answer finds Subscribing however soon it comes.
  subscriber->state = Subscribing;
  if (!mdb_control_subscriber_get_data_channel_id(subscriber->control, onDataChannelId, subscriber)) {
    tidewire::requestError(subscriber->connection, -4, "Failed to get data channel id");
  }
}

// Acts in Waiting alone, so a repeated signal does not start a second request. Before secondJob
// the state goes from Waiting to SeenEarly and secondJob asks for the id; after it, the state goes
// straight to Subscribing.
void onChannelRegistered(const char* topic, const char* source, void* data) {
  auto* subscriber = static_cast<mdb_subscriber_t*>(data);
  if (subscriber->state != Waiting || !isOurs(subscriber, topic, source)) return;
  if (subscriber->second_job_done) {
    askForDataChannelId(subscriber);
  } else {
    subscriber->state = SeenEarly;
  }
}

void createControlSubscriber(mdb_subscriber_t* subscriber) {
  if (subscriber->control != nullptr) return;
  subscriber->control = mdb_control_subscriber_create(subscriber->connection->control_connection,
                                                      subscriber->config->topic, subscriber->config->source);
  if (subscriber->control == nullptr) {
    tidewire::requestError(subscriber->connection, -4, "Failed to create control subscriber");
  }
}

// The channel went away: drop everything of the old registration and wait
// for it to come back.
void onChannelUnregistered(const char* topic, const char* source, void* data) {
  auto* subscriber = static_cast<mdb_subscriber_t*>(data);
  if (subscriber->state < Waiting || !isOurs(subscriber, topic, source)) return;
  // Destroyed before the new one is made, since createControlSubscriber does nothing while control
  // is set.
  mdb_control_subscriber_destroy(&subscriber->control);
  mdb_data_subscriber_destroy(&subscriber->data);
  subscriber->state = Waiting;
  createControlSubscriber(subscriber);
}

void firstJob(void* data) {
  auto* subscriber = static_cast<mdb_subscriber_t*>(data);
  if (subscriber->state != Created) return;
  tidewire::trackSubscriber(subscriber->connection, subscriber, true);
  // State and control come before the monitor: onChannelRegistered ignores signals in Created, and
  // a signal it accepts may need control for the id request.
  subscriber->state = Waiting;
  createControlSubscriber(subscriber);
  if (subscriber->monitor == nullptr) {
    subscriber->monitor = mdb_control_monitor_create(subscriber->connection->control_connection, onChannelRegistered,
                                                     onChannelUnregistered, subscriber);
    if (subscriber->monitor == nullptr) {
      tidewire::requestError(subscriber->connection, -4, "Failed to create control monitor");
    }
  }
}

// Posted right after firstJob, so it runs after it. If no signal has come yet it leaves just the
// flag, and onChannelRegistered asks for the id later.
void secondJob(void* data) {
  auto* subscriber = static_cast<mdb_subscriber_t*>(data);
  subscriber->second_job_done = 1;
  if (subscriber->state == SeenEarly) askForDataChannelId(subscriber);
}

// Jobs run in posting order, so both start jobs are done when this frees the subscriber. The
// monitor goes first, so that no signal restarts anything. The unsubscribe needs control and its
// error text needs config, so these go after it.
void tearDownJob(void* data) {
  auto* subscriber = static_cast<mdb_subscriber_t*>(data);
  tidewire::trackSubscriber(subscriber->connection, subscriber, false);
  mdb_control_monitor_destroy(&subscriber->monitor);
  if ((subscriber->state == Subscribing || subscriber->state == Subscribed) &&
      !mdb_control_subscriber_unsubscribe_to_terminate(subscriber->control)) {
    tidewire::requestError(subscriber->connection, -4, "Failed to unsubscribe from topic: %s, source: %s",
                           subscriber->config->topic, subscriber->config->source);
  }
  mdb_control_subscriber_destroy(&subscriber->control);
  mdb_data_subscriber_destroy(&subscriber->data);
  freeSubscriber(subscriber);
}

}  // namespace

namespace tidewire {

void resubscribe(mdb_subscriber_t* subscriber) {
  // firstJob has not run yet and will set everything up on its own.
  if (subscriber->state == Created) return;
  // As if the channel went away, then the new broker's list of channels.
  mdb_control_subscriber_destroy(&subscriber->control);
  mdb_data_subscriber_destroy(&subscriber->data);
  subscriber->state = Waiting;
  createControlSubscriber(subscriber);
  relistMonitor(subscriber->monitor);
}

}  // namespace tidewire

extern "C" {

// The config owns copies of both names, while user_data stays the caller's. Wrong arguments give
// error -6 and a failed allocation gives -3.
mdb_subscriber_config_t* mdb_subscriber_config_create(const char* topic, const char* source,
                                                      mdb_on_message_t on_message, void* user_data,
                                                      mdb_error_t** error) {
  if (topic == nullptr || source == nullptr) {
    mdb_error_set(error, -6, "topic and/or source argument is null");
    return nullptr;
  }
  if (!mdb_is_valid_name_format(topic, source)) {
    mdb_error_set(error, -6, "%s", mdb_error_messages_wrong_name_format);
    return nullptr;
  }
  if (on_message == nullptr) {
    mdb_error_set(error, -6, "on_message argument is null");
    return nullptr;
  }
  auto* config = static_cast<mdb_subscriber_config_t*>(std::calloc(1, sizeof(mdb_subscriber_config_t)));
  if (config != nullptr) {
    config->topic = strdup(topic);
    config->source = strdup(source);
    config->on_message = on_message;
    config->user_data = user_data;
  }
  if (config == nullptr || config->topic == nullptr || config->source == nullptr) {
    // Frees whichever name was copied and nulls config, so the return below gives null.
    mdb_subscriber_config_destroy(&config);
    mdb_error_set(error, -3, "%s", mdb_error_messages_malloc);
  }
  return config;
}

mdb_subscriber_config_t* mdb_subscriber_config_copy(const mdb_subscriber_config_t* config, mdb_error_t** error) {
  if (config == nullptr) {
    mdb_error_set(error, -6, "%s", mdb_error_messages_self_argument_is_null);
    return nullptr;
  }
  auto* copy = static_cast<mdb_subscriber_config_t*>(std::calloc(1, sizeof(mdb_subscriber_config_t)));
  if (copy != nullptr) {
    *copy = *config;
    // Both names, shared since the struct assignment, are replaced before a failed copy can be
    // destroyed; otherwise that would free the original's strings.
    copy->topic = config->topic != nullptr ? strdup(config->topic) : nullptr;
    copy->source = config->source != nullptr ? strdup(config->source) : nullptr;
    // A name that is null in the original stays null in the copy and does not count as a failed
    // allocation.
    if ((config->topic != nullptr && copy->topic == nullptr) ||
        (config->source != nullptr && copy->source == nullptr)) {
      mdb_subscriber_config_destroy(&copy);
    }
  }
  if (copy == nullptr) mdb_error_set(error, -3, "%s", mdb_error_messages_malloc);
  return copy;
}

void mdb_subscriber_config_destroy(mdb_subscriber_config_t** config) {
  if (config == nullptr || *config == nullptr) return;
  std::free((*config)->topic);
  std::free((*config)->source);
  std::free(*config);
  *config = nullptr;
}

// Returns before anything is subscribed; the two jobs do the work, and done reports success later.
// The caller keeps its config, as the subscriber works on a copy.
mdb_subscriber_t* mdb_subscriber_create_async(mdb_connection_t* connection, const mdb_subscriber_config_t* config,
                                              mdb_on_done_t done, void* user_data, mdb_error_t** error) {
  if (!tidewire::admitCreate(connection, config, config != nullptr ? config->topic : nullptr,
                             config != nullptr ? config->source : nullptr, error)) {
    return nullptr;
  }
  // onMessage calls this without a check, so a config that lacks it is refused here.
  if (config->on_message == nullptr) {
    mdb_error_set(error, -6, "on_message argument is null");
    return nullptr;
  }
  mdb_subscriber_t* subscriber = tidewire::newAsyncObject(connection, config, mdb_subscriber_config_copy,
                                                          freeSubscriber, done, user_data, error);
  if (subscriber == nullptr) return nullptr;
  if (!mdb_job_runner_post(connection->job_runner, firstJob, subscriber)) {
    mdb_error_set(error, -4, "%s", mdb_error_messages_job_queue_full);
    // No job refers to the subscriber yet, so it can be freed directly.
    freeSubscriber(subscriber);
    return nullptr;
  }
  if (!mdb_job_runner_post(connection->job_runner, secondJob, subscriber)) {
    // The first job is queued already: the tear-down follows it, or, when
    // that cannot be posted either, the destroy reports it.
    mdb_error_set(error, -4, "%s", mdb_error_messages_job_queue_full);
    mdb_subscriber_destroy(&subscriber);
    return nullptr;
  }
  return subscriber;
}

void mdb_subscriber_destroy(mdb_subscriber_t** subscriber) {
  if (subscriber == nullptr || *subscriber == nullptr) return;
  mdb_subscriber_t* s = *subscriber;
  *subscriber = nullptr;
  // Waits for a user callback running on another thread.
  pthread_mutex_lock(&s->mutex);
  s->destroyed = 1;
  pthread_mutex_unlock(&s->mutex);
  // Posted after the unlock, because tearDownJob destroys the mutex and may run at once on the
  // loop's thread.
  if (!mdb_job_runner_post(s->connection->job_runner, tearDownJob, s)) {
    mdb_error_callback(s->connection->error_callback, s->connection->error_user_data, -4, "%s",
                       mdb_error_messages_job_queue_full);
  }
}

}  // extern "C"
