/*
 * Builds a client connection that runs a libev loop on its own thread and ties a redis data
 * connection and a broker control connection to it. Creation assembles the parts, then starts the
 * thread; from there, broker and redis events reach the callbacks on that thread, and other
 * threads hand it work through the job runner. The error mutex guards the failed flag, the stored
 * error and the reconnect callback. Destruction asks the loop to disconnect redis, joins the
 * thread, and only then frees what is left.
 */
#include "mdb/connection.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "mdb/internal.h"

// No lock guards these lists. onNewBrokerOwner reads them on the loop thread, so while that thread
// runs they may be changed only there.
struct mdb_live_objects {
  std::vector<mdb_channel_t*> channels;
  std::vector<mdb_subscriber_t*> subscribers;
};

namespace {

// Works as a set: adding an object twice or removing an absent one changes nothing. With [a, b],
// tracking b as live leaves [a, b], and tracking a as not live leaves [b].
template <typename Object>
void track(std::vector<Object*>& objects, Object* object, bool live) {
  const auto found = std::find(objects.begin(), objects.end(), object);
  if (live && found == objects.end()) objects.push_back(object);
  if (!live && found != objects.end()) objects.erase(found);
}

// Loop thread. The lists are copied: a callback may destroy an object.
void onNewBrokerOwner(void* data) {
  auto* connection = static_cast<mdb_connection_t*>(data);
  if (tidewire::connectionFailed(connection, nullptr)) return;
  const auto channels = connection->live->channels;
  for (auto* channel : channels) tidewire::reregisterChannel(channel);
  // Copied only now, so it reflects whatever the channel step changed in the list.
  const auto subscribers = connection->live->subscribers;
  for (auto* subscriber : subscribers) tidewire::resubscribe(subscriber);
  // The monitor is null until monitorJob has made one.
  tidewire::relistMonitor(connection->monitor);
}

// redis lost: once per outage, without failing the connection.
void onRedisOutage(const mdb_error_t* error, void* data) {
  auto* connection = static_cast<mdb_connection_t*>(data);
  if (tidewire::connectionFailed(connection, nullptr)) return;
  // The failed flag and the stored error stay untouched, so mdb_connection_get_current_error still
  // answers 0 during an outage.
  if (connection->error_callback != nullptr) connection->error_callback(error, connection->error_user_data);
}

void onRedisReconnected(void* data) {
  auto* connection = static_cast<mdb_connection_t*>(data);
  pthread_mutex_lock(&connection->error_mutex);
  // Callback and user data are read as a pair under the mutex, because another thread may be
  // replacing them. The call comes after the unlock: a callback that asks for the current error
  // takes the same mutex and would otherwise block on itself.
  const mdb_on_reconnected_t callback = connection->failed ? nullptr : connection->on_reconnected;
  void* userData = connection->reconnected_user_data;
  pthread_mutex_unlock(&connection->error_mutex);
  if (callback != nullptr) callback(userData);
}

// Returns once breakLoop has run or no active watcher is left; the teardown watcher started in
// mdb_connection_init counts as active and so keeps an idle loop running.
void* runLoop(void* data) {
  ev_run(static_cast<mdb_connection_t*>(data)->loop, 0);
  return nullptr;
}

void breakLoop(void* loop) { ev_break(static_cast<struct ev_loop*>(loop), EVBREAK_ALL); }

// Loop thread: disconnect redis gracefully; the last disconnection ends the loop.
void tearDown(void* data) {
  auto* connection = static_cast<mdb_connection_t*>(data);
  // With nothing to disconnect, no completion would come to end the loop, and the join in
  // mdb_connection_destroy would wait for good.
  if (connection->data_connection == nullptr) {
    breakLoop(connection->loop);
    return;
  }
  mdb_data_connection_disconnect(&connection->data_connection, breakLoop, connection->loop);
}

// The jobs posted before the tear-down still run first.
void onTeardownSignal(struct ev_loop*, ev_async* watcher, int) {
  auto* connection = static_cast<mdb_connection_t*>(watcher->data);
  tidewire::runPendingJobs(connection->job_runner);
  tearDown(connection);
}

// The callbacks are stored once, before monitorJob is posted, and later attempts are refused, so
// they are read here without the mutex. A failed connection passes on no more registrations.
void onRegisteredChannel(const char* topic, const char* source, void* data) {
  auto* connection = static_cast<mdb_connection_t*>(data);
  if (tidewire::connectionFailed(connection, nullptr)) return;
  connection->on_registered_channel(topic, source, connection->on_registered_user_data);
}

void onUnregisteredChannel(const char* topic, const char* source, void* data) {
  auto* connection = static_cast<mdb_connection_t*>(data);
  if (tidewire::connectionFailed(connection, nullptr)) return;
  connection->on_unregistered_channel(topic, source, connection->on_unregistered_user_data);
}

void monitorJob(void* data) {
  auto* connection = static_cast<mdb_connection_t*>(data);
  connection->monitor = mdb_control_monitor_create(connection->control_connection, onRegisteredChannel,
                                                   onUnregisteredChannel, connection);
  // The caller has already been told 1, so a failure can only be reported through the error
  // callback, and it fails the whole connection.
  if (connection->monitor == nullptr) {
    mdb_error_t* error = tidewire::newErrorf(-4, "Failed to setup registered callback");
    if (error != nullptr) tidewire::connectionError(error, connection);
    // connectionError keeps a text of its own, so this error is still ours to free.
    mdb_error_destroy(&error);
  }
}

}  // namespace

namespace tidewire {

void trackChannel(mdb_connection_t* connection, mdb_channel_t* channel, bool live) {
  track(connection->live->channels, channel, live);
}

void trackSubscriber(mdb_connection_t* connection, mdb_subscriber_t* subscriber, bool live) {
  track(connection->live->subscribers, subscriber, live);
}

// The first error wins: it sets the failed flag, which nothing here clears, and later ones are
// dropped without a callback. For code -4 "Failed to set up", the callback gets that text
// unchanged, while the stored error reads "Connection error occurred : Failed to set up". The
// callback runs after the unlock, so it may query the connection.
void connectionError(const mdb_error_t* error, void* data) {
  auto* connection = static_cast<mdb_connection_t*>(data);
  pthread_mutex_lock(&connection->error_mutex);
  if (connection->failed) {
    pthread_mutex_unlock(&connection->error_mutex);
    return;
  }
  connection->failed = 1;
  connection->current_error = newErrorf(error->code, "Connection error occurred : %s", error->message);
  pthread_mutex_unlock(&connection->error_mutex);
  if (connection->error_callback != nullptr) connection->error_callback(error, connection->error_user_data);
}

// Gives the caller a copy, made under the mutex, that the caller must destroy. An error already in
// *error is freed first, so *error must be null or a valid error. When the connection has not
// failed, *error is left alone.
int connectionFailed(mdb_connection_t* connection, mdb_error_t** error) {
  pthread_mutex_lock(&connection->error_mutex);
  const int failed = connection->failed;
  if (failed && error != nullptr) {
    mdb_error_destroy(error);
    *error = copyError(connection->current_error);
  }
  pthread_mutex_unlock(&connection->error_mutex);
  return failed;
}

}  // namespace tidewire

extern "C" {

mdb_connection_t* mdb_connection_create(mdb_error_callback_t on_error, void* user_data, mdb_error_t** error) {
  auto* connection = static_cast<mdb_connection_t*>(std::calloc(1, sizeof(mdb_connection_t)));
  if (connection == nullptr) {
    mdb_error_set(error, -3, "%s", mdb_error_messages_malloc);
    return nullptr;
  }
  connection->error_callback = on_error;
  connection->error_user_data = user_data;
  struct ev_loop* loop = ev_loop_new(EVFLAG_AUTO);
  if (loop == nullptr) {
    mdb_error_set(error, -4, "Failed to initialise event loop");
    mdb_connection_destroy(&connection);
    return nullptr;
  }
  mdb_job_runner_t* runner = mdb_job_runner_create(loop);
  if (runner == nullptr) {
    // The connection does not hold the loop yet, so mdb_connection_destroy would not free it.
    ev_loop_destroy(loop);
    mdb_error_set(error, -4, "Failed to create job runner");
    mdb_connection_destroy(&connection);
    return nullptr;
  }
  if (!mdb_connection_init(connection, on_error, user_data, loop, runner, error)) {
    mdb_connection_destroy(&connection);
    return nullptr;
  }
  return connection;
}

// The connection runs the loop on its own thread and destroys both loop and job runner at the end,
// so the caller must neither run nor free them after this call.
mdb_connection_t* mdb_connection_create_with_user_loop_and_job_runner(mdb_error_callback_t on_error, void* user_data,
                                                                      struct ev_loop* loop,
                                                                      mdb_job_runner_t* job_runner,
                                                                      mdb_error_t** error) {
  auto* connection = static_cast<mdb_connection_t*>(std::calloc(1, sizeof(mdb_connection_t)));
  if (connection == nullptr) {
    // Ours now, also on failure.
    mdb_job_runner_destroy(&job_runner);
    if (loop != nullptr) ev_loop_destroy(loop);
    mdb_error_set(error, -3, "%s", mdb_error_messages_malloc);
    return nullptr;
  }
  if (!mdb_connection_init(connection, on_error, user_data, loop, job_runner, error)) {
    // A null loop or runner makes init return before it stores either. With a valid loop and a
    // null runner, this is what lets the destroy below free the loop.
    connection->loop = loop;
    connection->job_runner = job_runner;
    mdb_connection_destroy(&connection);
    return nullptr;
  }
  return connection;
}

// On failure it returns 0 and leaves a partly built connection, which the caller must pass to
// mdb_connection_destroy.
int mdb_connection_init(mdb_connection_t* connection, mdb_error_callback_t on_error, void* user_data,
                        struct ev_loop* loop, mdb_job_runner_t* job_runner, mdb_error_t** error) {
  if (connection == nullptr || loop == nullptr || job_runner == nullptr) {
    mdb_error_set(error, -6, "%s", mdb_error_messages_self_argument_is_null);
    return 0;
  }
  // Zeroing marks each part as not yet made, which is how destroy knows what to release. Anything
  // the struct held before is lost, so it must be fresh.
  std::memset(connection, 0, sizeof *connection);
  connection->loop = loop;
  connection->job_runner = job_runner;
  connection->error_callback = on_error;
  connection->error_user_data = user_data;
  connection->live = new (std::nothrow) mdb_live_objects;
  if (connection->live == nullptr) {
    mdb_error_set(error, -3, "%s", mdb_error_messages_malloc);
    return 0;
  }
  connection->data_connection = mdb_data_connection_create(loop, tidewire::connectionError, connection);
  if (connection->data_connection == nullptr) {
    mdb_error_set(error, -4, "Failed to create data connection");
    return 0;
  }
  // The hooks are set before the thread starts, so the loop cannot run without them.
  connection->data_connection->on_outage = onRedisOutage;
  connection->data_connection->on_reconnected = onRedisReconnected;
  connection->control_connection = mdb_control_connection_create(loop, tidewire::connectionError, connection);
  if (connection->control_connection == nullptr) {
    mdb_error_set(error, -4, "Failed to create control connection");
    return 0;
  }
  connection->control_connection->on_new_owner = onNewBrokerOwner;
  connection->control_connection->new_owner_user_data = connection;
  connection->broker = mdb_control_metadata_broker_create(connection->control_connection);
  if (connection->broker == nullptr) {
    mdb_error_set(error, -4, "Failed to create control metadata broker");
    return 0;
  }
  if (pthread_mutex_init(&connection->error_mutex, nullptr) != 0) {
    mdb_error_set(error, -4, "Failed to create current error mutex");
    return 0;
  }
  // A mutex has no null value, so a flag tells destroy whether there is one to destroy;
  // thread_started does the same for the thread.
  connection->error_mutex_ready = 1;
  // Started before the thread exists, because of the libev calls on a running loop only
  // ev_async_send may come from another thread.
  ev_async_init(&connection->teardown, onTeardownSignal);
  connection->teardown.data = connection;
  ev_async_start(loop, &connection->teardown);
  // A write to a redis that went away fails with EPIPE on the loop thread
  // instead of raising SIGPIPE in the caller's process.
  sigset_t pipeSignal;
  // A new thread inherits its creator's signal mask, so SIGPIPE is blocked just around
  // pthread_create. Restoring the saved mask, rather than unblocking, keeps SIGPIPE blocked for a
  // caller that had it so.
  sigset_t previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  const int created = pthread_create(&connection->thread, nullptr, runLoop, connection);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (created != 0) {
    mdb_error_set(error, -4, "Failed to create thread");
    return 0;
  }
  connection->thread_started = 1;
  return 1;
}

// Must not be called from a callback on the loop thread, since it joins that thread. After the
// join nothing else runs on the loop, and the remaining parts can be freed from here.
void mdb_connection_destroy(mdb_connection_t** connection) {
  if (connection == nullptr || *connection == nullptr) return;
  mdb_connection_t* c = *connection;
  if (c->job_runner != nullptr && c->thread_started && !mdb_job_runner_post(c->job_runner, tearDown, c)) {
    // A full ring: the tear-down goes by its own signal, after the queued jobs.
    mdb_error_callback(c->error_callback, c->error_user_data, -4, "%s", mdb_error_messages_job_queue_full);
    ev_async_send(c->loop, &c->teardown);
  }
  if (c->thread_started) pthread_join(c->thread, nullptr);
  if (c->error_mutex_ready) pthread_mutex_destroy(&c->error_mutex);
  mdb_error_destroy(&c->current_error);
  mdb_control_monitor_destroy(&c->monitor);
  mdb_control_metadata_broker_destroy(&c->broker);
  // What the loop no longer could tear down (it ended early, or never ran).
  mdb_data_connection_destroy(&c->data_connection);
  mdb_control_connection_destroy(&c->control_connection);
  if (c->loop != nullptr) ev_async_stop(c->loop, &c->teardown);
  // The runner was created on the loop, so it goes before the loop does.
  mdb_job_runner_destroy(&c->job_runner);
  if (c->loop != nullptr) ev_loop_destroy(c->loop);
  delete c->live;
  std::free(c);
  *connection = nullptr;
}

int mdb_connection_monitor_channel_registrations(mdb_connection_t* connection,
                                                 mdb_on_registration_t on_registered_channel,
                                                 mdb_on_registration_t on_unregistered_channel,
                                                 void* registered_user_data, void* unregistered_user_data,
                                                 mdb_error_t** error) {
  if (connection == nullptr) return mdb_error_set(error, -6, "%s", mdb_error_messages_self_argument_is_null), 0;
  // A failed connection answers with its stored error before the callback arguments are looked at.
  if (tidewire::connectionFailed(connection, error)) return 0;
  if (on_registered_channel == nullptr) return mdb_error_set(error, -6, "on_registered_channel argument is null"), 0;
  if (on_unregistered_channel == nullptr) {
    return mdb_error_set(error, -6, "on_unregistered_channel argument is null"), 0;
  }
  // Stored under the error mutex, so that two callers cannot both pass.
  pthread_mutex_lock(&connection->error_mutex);
  const bool stored = connection->on_registered_channel != nullptr;
  if (!stored) {
    connection->on_registered_channel = on_registered_channel;
    connection->on_unregistered_channel = on_unregistered_channel;
    connection->on_registered_user_data = registered_user_data;
    connection->on_unregistered_user_data = unregistered_user_data;
  }
  pthread_mutex_unlock(&connection->error_mutex);
  if (stored) return mdb_error_set(error, -6, "%s", mdb_error_messages_called_multiple_times), 0;
  if (!mdb_job_runner_post(connection->job_runner, monitorJob, connection)) {
    return mdb_error_set(error, -4, "%s", mdb_error_messages_job_queue_full), 0;
  }
  // Means only that the request is queued; the channels are reported later, from the loop thread.
  return 1;
}

// May be called again to replace the callback, or with null to turn it off. The loop may already
// have read the old pair and call it just after this returns, so the old user data must stay valid
// a little longer.
int mdb_connection_set_on_reconnected(mdb_connection_t* connection, mdb_on_reconnected_t callback, void* user_data,
                                      mdb_error_t** error) {
  if (connection == nullptr) return mdb_error_set(error, -6, "%s", mdb_error_messages_self_argument_is_null), 0;
  pthread_mutex_lock(&connection->error_mutex);
  connection->on_reconnected = callback;
  connection->reconnected_user_data = user_data;
  pthread_mutex_unlock(&connection->error_mutex);
  return 1;
}

// Returns 1 with a copy of the error once the connection has failed, otherwise 0, also for a null
// connection.
int mdb_connection_get_current_error(mdb_connection_t* connection, mdb_error_t** error) {
  if (connection == nullptr) return 0;
  return tidewire::connectionFailed(connection, error);
}

}  // extern "C"
