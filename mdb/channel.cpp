// Producer channels: configuration, registration on the broker, Start and
// Stop, publishing and the tear-down after the last publish completed.
#include <syslog.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "mdb/connection.h"
#include "mdb/internal.h"
#include "ovk/sys/Log.h"

// The state of one channel, freed by freeChannel(). The public functions touch only the
// connection, the mutex and `destroyed` of a channel that is in use, and post a job for the rest;
// the other changing fields are used without a lock by those jobs and by the broker and timer
// callbacks.
struct mdb_channel {
  mdb_connection_t* connection;
  mdb_channel_config_t* config;
  mdb_control_channel_t* control;
  mdb_data_channel_t* data;
  // Set while a register call awaits its reply. onRetry() sends no second call in that time.
  mdb_slot_t* registration;
  mdb_slot_t* unregistration;
  // Publishes queued on the data channel whose onPublished() has not run yet. Each of them points
  // to this channel, so it must not be freed before the count is 0.
  int publishes_in_flight;
  // Tear-down was asked for while publishes were in flight; the last onPublished() carries it out.
  int teardown_pending;
  // Set under the mutex by mdb_channel_destroy(), before the tear-down job is posted. From then on
  // no user callback starts.
  int destroyed;
  int state;
  // Guards `destroyed` and is held during user callbacks.
  pthread_mutex_t mutex;
  mdb_on_done_t done;
  void* done_user_data;
  int done_reported;  /* done is called for the first accepted registration only */
  int new_broker;     /* registered again with a new broker: the next Start sets the data channel id */
  int registration_asked; /* the first RegisterProducerChannel went out */
  /* Loop thread: a refused registration waits for its next try. */
  ev_timer retry;
  // Due time on the steady clock, kept beside the timer so that onRetry() can tell when it fired
  // too early.
  int64_t retry_due_ns;
  int64_t retry_backoff_ms;  /* 0: no refusal since the last accepted registration */
};

namespace {

// Registered means that registration is under way, not that the broker has accepted it:
// registerJob() sets it before the call goes out. Start moves the channel to Started and Stop
// moves it back.
enum { Created = 0, Registered = 1, Started = 2 };

// One accepted publish: the packed message follows the record.
struct PublishJob {
  mdb_channel_t* channel;
  mdb_on_done_t done;
  void* user_data;
  size_t length;
  // Really `length` bytes long: the job is allocated with offsetof(PublishJob, packed) + length,
  // so a packed message of 100 bytes has room for 100 here.
  uint8_t packed[1];
};

// What onPublished() needs once the PublishJob is gone, since publishJob() frees the job before
// the reply arrives.
struct Completion {
  mdb_channel_t* channel;
  mdb_on_done_t done;
  void* user_data;
};

bool failed(mdb_connection_t* connection) { return tidewire::connectionFailed(connection, nullptr) != 0; }

// Runs a user callback under the channel's mutex unless it was destroyed.
template <typename Call>
void callUnlessDestroyed(mdb_channel_t* channel, Call call) {
  // The lock is held for the whole call, so mdb_channel_destroy() on another thread waits for a
  // running callback. Once it has set the flag, no new callback begins, and user data can be
  // released after it returns.
  pthread_mutex_lock(&channel->mutex);
  if (!channel->destroyed) call();
  pthread_mutex_unlock(&channel->mutex);
}

// Releases just the config, the mutex and the memory. Control channel, data channel and slots must
// be gone already, as in tearDownNow(), or never made, as when the register job could not be
// posted.
void freeChannel(mdb_channel_t* channel) {
  mdb_channel_config_destroy(&channel->config);
  pthread_mutex_destroy(&channel->mutex);
  std::free(channel);
}

void issueRegistration(mdb_channel_t* channel);

// A registration that failed is never given up: the first failure of a run
// is reported, and the channel tries again, each time later, until the
// broker accepts it.
void registrationFailed(mdb_channel_t* channel, int32_t code, const char* text) {
  // A backoff of 0 marks the first failure of a run, the one that is reported. Later ones double
  // the wait in silence: first, twice, four times the first delay, up to the maximum.
  if (channel->retry_backoff_ms == 0) {
    tidewire::requestError(channel->connection, code, "%s", text);
    channel->retry_backoff_ms = MDB_REGISTRATION_RETRY_FIRST_MS;
  } else {
    channel->retry_backoff_ms = std::min<int64_t>(channel->retry_backoff_ms * 2, MDB_REGISTRATION_RETRY_MAX_MS);
  }
  // Milliseconds to nanoseconds: a backoff of 500 would add 500000000.
  channel->retry_due_ns = tidewire::steadyNs() + channel->retry_backoff_ms * 1000000;
  tidewire::armAt(channel->connection->loop, &channel->retry, channel->retry_due_ns);
}

void onRetry(struct ev_loop* loop, ev_timer* timer, int) {
  auto* channel = static_cast<mdb_channel_t*>(timer->data);
  // Things may have changed since the timer was armed: a channel that has started, is being torn
  // down, already has a call out or has lost its connection sends nothing, and the timer is not
  // armed again.
  if (channel->state != Registered || channel->teardown_pending || channel->registration != nullptr ||
      failed(channel->connection)) {
    return;
  }
  // The timer can fire before the steady clock reaches the due time; it is then armed again for
  // the same moment, without a new backoff.
  if (tidewire::steadyNs() < channel->retry_due_ns) {
    tidewire::armAt(loop, timer, channel->retry_due_ns);
    return;
  }
  issueRegistration(channel);
}

void onRegistered(void* data, const mdb_error_t* error) {
  auto* channel = static_cast<mdb_channel_t*>(data);
  mdb_connection_t* connection = channel->connection;
  // The slot is released before the result is handled, because onRetry() would send nothing while
  // it is still set.
  mdb_slot_destroy(&channel->registration);
  if (error != nullptr) {
    registrationFailed(channel, -2, error->message);
    return;
  }
  // Ends the run of failures, so a later refusal is reported again and starts at the first delay.
  channel->retry_backoff_ms = 0;
  if (channel->done != nullptr && !channel->done_reported && !failed(connection)) {
    // Marked before the call, so that a registration accepted later, for instance by a new broker,
    // does not call done again. Refusals never reach done; they go to the connection's error
    // callback.
    channel->done_reported = 1;
    callUnlessDestroyed(channel, [&] { channel->done(nullptr, channel->done_user_data); });
  }
}

void issueRegistration(mdb_channel_t* channel) {
  const mdb_channel_config_t* config = channel->config;
  // Set before the call and whatever its outcome: after a failure the retry timer takes over, and
  // onMatchesReady() must not register a second time.
  channel->registration_asked = 1;
  channel->registration = mdb_control_metadata_broker_register_channel(
      channel->connection->broker, config->topic, config->source, config->info != nullptr ? config->info : "",
      onRegistered, channel);
  // A call that could not be sent takes the same retry path as a refusal by the broker.
  if (channel->registration == nullptr) registrationFailed(channel, -4, "Failed to register channel");
}

void onStart(const char* id, void* data) {
  auto* channel = static_cast<mdb_channel_t*>(data);
  // A repeated Start while Started is ignored, so on_start runs once for each change to Started.
  if (channel->state != Registered) return;
  if (channel->data == nullptr) {
    // Without a data connection (the connection is closing) there is no
    // data channel to make.
    mdb_data_connection_t* data = channel->connection->data_connection;
    // The data channel is made at the first Start, which brings its id. It is kept over Stop, so a
    // later Start from the same broker uses it again.
    if (data != nullptr) channel->data = mdb_data_channel_create(data, channel->config->topic, channel->config->source, id);
    if (channel->data == nullptr) {
      tidewire::requestError(channel->connection, -4, "Failed to create data channel");
      return;
    }
  } else if (channel->new_broker && !tidewire::renameDataChannel(channel->data, channel->config->topic, id)) {
    tidewire::requestError(channel->connection, -4, "Failed to create data channel");
    return;
  }
  // Cleared only after the data channel was made or renamed. If that failed, the early return
  // leaves the flag set and the next Start tries again.
  channel->new_broker = 0;
  const mdb_channel_config_t* config = channel->config;
  if (config->on_start != nullptr && !failed(channel->connection)) {
    callUnlessDestroyed(channel, [&] { config->on_start(config->on_start_user_data); });
  }
  // Set after on_start has returned. Publish jobs look at the state when they run, so messages
  // posted from within on_start are judged by the state at that later time.
  channel->state = Started;
}

void onStop(void* data) {
  auto* channel = static_cast<mdb_channel_t*>(data);
  // Does nothing unless the channel is Started, which lets reregisterChannel() call it without
  // looking first. During tear-down the user gets no on_stop.
  if (channel->state != Started || channel->teardown_pending) return;
  const mdb_channel_config_t* config = channel->config;
  if (config->on_stop != nullptr && !failed(channel->connection)) {
    callUnlessDestroyed(channel, [&] { config->on_stop(config->on_stop_user_data); });
  }
  channel->state = Registered;
}

// The Start and Stop matches are in place: only now is the channel
// registered, since a broker may send Start as soon as it has it.
void onMatchesReady(void* data, const mdb_error_t*) {
  auto* channel = static_cast<mdb_channel_t*>(data);
  // Skipped when the registration already went out, for instance from reregisterChannel() while
  // the matches were still being set up.
  if (!channel->registration_asked) issueRegistration(channel);
}

void registerJob(void* data) {
  auto* channel = static_cast<mdb_channel_t*>(data);
  if (channel->state != Created) return;
  const mdb_channel_config_t* config = channel->config;
  tidewire::trackChannel(channel->connection, channel, true);
  // Must come before anything that can fail a registration, since registrationFailed() arms this
  // timer and tearDownNow() stops it.
  ev_timer_init(&channel->retry, onRetry, 0.0, 0.0);
  channel->retry.data = channel;
  channel->state = Registered;
  channel->control = mdb_control_channel_create(channel->connection->control_connection, config->topic,
                                                config->source, onStart, onStop, onMatchesReady, channel);
  if (channel->control == nullptr) {
    tidewire::requestError(channel->connection, -4, "Failed to create control channel");
    // Without a control channel onMatchesReady() will not come, so the registration is sent from
    // here.
    issueRegistration(channel);
  }
}

void tearDownNow(mdb_channel_t* channel) {
  // A channel torn down before its matches were in place is registered all
  // the same, so that the broker sees it come and go as it was asked to.
  if (!channel->registration_asked) issueRegistration(channel);
  // Taken off the connection's list before it is freed, so that the connection keeps no pointer to
  // a dead channel.
  tidewire::trackChannel(channel->connection, channel, false);
  // Comes after the registration above, which may have failed and armed the timer; a timer left
  // running would fire on freed memory.
  ev_timer_stop(channel->connection->loop, &channel->retry);
  mdb_data_channel_destroy(&channel->data);
  const mdb_channel_config_t* config = channel->config;
  // The call goes out; its reply is not awaited.
  channel->unregistration = mdb_control_metadata_broker_unregister_channel(
      channel->connection->broker, config->topic, config->source, nullptr, nullptr);
  if (channel->unregistration == nullptr) {
    tidewire::requestError(channel->connection, -4, "Failed to unregister topic: %s, source: %s", config->topic,
                           config->source);
  }
  // Both slots go before the channel does: a registration reply still due would otherwise call
  // onRegistered() with a freed pointer.
  mdb_slot_destroy(&channel->unregistration);
  mdb_slot_destroy(&channel->registration);
  mdb_control_channel_destroy(&channel->control);
  freeChannel(channel);
}

void tearDownJob(void* data) {
  auto* channel = static_cast<mdb_channel_t*>(data);
  // The completions in flight still point to the channel, so the tear-down is left to the last of
  // them. With two in flight, the second onPublished() runs tearDownNow().
  if (channel->publishes_in_flight > 0) {
    channel->teardown_pending = 1;
    return;
  }
  tearDownNow(channel);
}

void onPublished(void* data, const mdb_error_t* error) {
  auto* completion = static_cast<Completion*>(data);
  mdb_channel_t* channel = completion->channel;
  if (completion->done != nullptr) {
    callUnlessDestroyed(channel, [&] { completion->done(error, completion->user_data); });
  }
  std::free(completion);
  // Must stay the last step, since tearDownNow() frees the channel. The user's callback has run by
  // then, or was skipped because the channel was destroyed.
  if (--channel->publishes_in_flight == 0 && channel->teardown_pending) tearDownNow(channel);
}

// Decides the fate of a message when the job runs, not when it was posted: a destroyed channel
// drops it without calling done, a channel that is not started reports success, and a started one
// hands it to the data channel. The job is freed on each path.
void publishJob(void* data) {
  auto* job = static_cast<PublishJob*>(data);
  mdb_channel_t* channel = job->channel;
  pthread_mutex_lock(&channel->mutex);
  if (channel->destroyed) {
    pthread_mutex_unlock(&channel->mutex);
  } else if (channel->state != Started) {
    // Nobody listens: dropped, as good as sent.
    if (job->done != nullptr) job->done(nullptr, job->user_data);
    pthread_mutex_unlock(&channel->mutex);
  } else {
    pthread_mutex_unlock(&channel->mutex);
    auto* completion = static_cast<Completion*>(std::malloc(sizeof(Completion)));
    if (completion != nullptr) *completion = {channel, job->done, job->user_data};
    // Once queued, the reply (or the context's end) always reaches onPublished.
    if (completion != nullptr &&
        mdb_data_channel_publish(channel->data, job->packed, job->length, onPublished, completion, nullptr)) {
      // Counted only once the publish was accepted; onPublished() takes it off again.
      ++channel->publishes_in_flight;
    } else {
      // A refused publish does not reach onPublished(), so the record is released here and done
      // gets the error below. free() also accepts the null of a failed malloc().
      std::free(completion);
      // redis away says so: the caller may tell its users why.
      const bool away = channel->data != nullptr && channel->data->connection->publish_context == nullptr;
      if (job->done != nullptr) {
        callUnlessDestroyed(channel, [&] {
          mdb_error_on_done_callback(job->done, job->user_data, -4, "%s",
                                     away ? "Failed to publish message: redis is not connected"
                                          : "Failed to publish message");
        });
      }
    }
  }
  std::free(job);
}

// Null stays null, so a config without info is not mistaken for a failed allocation.
char* duplicate(const char* text) { return text == nullptr ? nullptr : strdup(text); }

}  // namespace

namespace tidewire {

// Moves a live channel to a new broker. A channel still in Created is left to its own register
// job, and one waiting for tear-down is not registered again.
void reregisterChannel(mdb_channel_t* channel) {
  if (channel->state == Created || channel->teardown_pending) return;
  // The old broker's consumers went with it.
  onStop(channel);
  // Makes the next Start rename the existing data channel to the id given by the new broker.
  channel->new_broker = 1;
  // A reply still due from the old broker no longer counts, nor do its
  // refusals: the new one is asked at once.
  mdb_slot_destroy(&channel->registration);
  ev_timer_stop(channel->connection->loop, &channel->retry);
  // Treats the new broker as a fresh start: its first refusal is reported and waits the shortest
  // delay.
  channel->retry_backoff_ms = 0;
  issueRegistration(channel);
}

void requestError(mdb_connection_t* connection, int32_t code, const char* format, ...) {
  if (connection->error_callback == nullptr) return;
  va_list args;
  va_start(args, format);
  mdb_error_t* error = newError(code, format, args);
  va_end(args);
  // If the error object cannot be made, the callback is not called.
  if (error == nullptr) return;
  connection->error_callback(error, connection->error_user_data);
  // The error belongs to this function and ends here; a callback that needs the text later has to
  // copy it.
  mdb_error_destroy(&error);
}

// The checks every create function makes of its arguments, in order.
bool admitCreate(mdb_connection_t* connection, const void* config, const char* topic, const char* source,
                 mdb_error_t** error) {
  // The comma operator sets the error and then yields false. The null test must come first, since
  // connectionFailed() at the end is given this connection.
  if (connection == nullptr) return mdb_error_set(error, -6, "connection argument is null"), false;
  if (config == nullptr) return mdb_error_set(error, -6, "config argument is null"), false;
  if (topic == nullptr || source == nullptr) {
    return mdb_error_set(error, -6, "topic and/or source argument is null"), false;
  }
  return connectionFailed(connection, error) == 0;
}

}  // namespace tidewire

extern "C" {

mdb_channel_config_t* mdb_channel_config_create(const char* topic, const char* source, mdb_error_t** error) {
  if (topic == nullptr || source == nullptr) {
    mdb_error_set(error, -6, "topic and/or source argument is null");
    return nullptr;
  }
  if (!mdb_is_valid_name_format(topic, source)) {
    mdb_error_set(error, -6, "%s", mdb_error_messages_wrong_name_format);
    return nullptr;
  }
  // calloc() leaves info and the callbacks null, which means "not set" to the rest of the code,
  // and makes the config fit for destruction while half filled.
  auto* config = static_cast<mdb_channel_config_t*>(std::calloc(1, sizeof(mdb_channel_config_t)));
  if (config != nullptr) {
    config->topic = strdup(topic);
    config->source = strdup(source);
  }
  if (config == nullptr || config->topic == nullptr || config->source == nullptr) {
    // Frees whichever parts were allocated and sets config to null, so the return below hands back
    // null on failure.
    mdb_channel_config_destroy(&config);
    mdb_error_set(error, -3, "%s", mdb_error_messages_malloc);
  }
  return config;
}

// Accepts null and a pointer to null, and clears the caller's pointer, so a second call does
// nothing.
void mdb_channel_config_destroy(mdb_channel_config_t** config) {
  if (config == nullptr || *config == nullptr) return;
  std::free((*config)->topic);
  std::free((*config)->source);
  std::free((*config)->info);
  std::free(*config);
  *config = nullptr;
}

mdb_channel_config_t* mdb_channel_config_copy(const mdb_channel_config_t* config, mdb_error_t** error) {
  if (config == nullptr) {
    mdb_error_set(error, -6, "%s", mdb_error_messages_self_argument_is_null);
    return nullptr;
  }
  auto* copy = static_cast<mdb_channel_config_t*>(std::malloc(sizeof(mdb_channel_config_t)));
  if (copy != nullptr) {
    *copy = *config;
    // All three strings taken over by the struct copy are replaced before any check. If one
    // duplicate fails, the clean-up frees the copy's own strings and never those of the source.
    // Callbacks and their user data stay shared.
    copy->topic = duplicate(config->topic);
    copy->source = duplicate(config->source);
    copy->info = duplicate(config->info);
    if ((config->topic != nullptr && copy->topic == nullptr) ||
        (config->source != nullptr && copy->source == nullptr) || (config->info != nullptr && copy->info == nullptr)) {
      mdb_channel_config_destroy(&copy);
    }
  }
  if (copy == nullptr) mdb_error_set(error, -3, "%s", mdb_error_messages_malloc);
  return copy;
}

int mdb_channel_config_set_info(mdb_channel_config_t* config, const mdb_channel_info_t* info, mdb_error_t** error) {
  if (config == nullptr) return mdb_error_set(error, -6, "%s", mdb_error_messages_self_argument_is_null), 0;
  if (info == nullptr) return mdb_error_set(error, -6, "info argument is null"), 0;
  std::free(config->info);
  // The config owns this string. If the conversion gives null the function returns 0 and the
  // config has no info, which registration sends as an empty string.
  config->info = mdb_channel_info_to_json(info, error);
  return config->info != nullptr ? 1 : 0;
}

int mdb_channel_config_set_on_start_callback(mdb_channel_config_t* config, mdb_on_start_t on_start, void* user_data,
                                             mdb_error_t** error) {
  if (config == nullptr) return mdb_error_set(error, -6, "%s", mdb_error_messages_self_argument_is_null), 0;
  if (on_start == nullptr) return mdb_error_set(error, -6, "on_start argument is null"), 0;
  // Callback and user data are stored as a pair. A channel already created works on its own copy
  // of the config and does not see a later change.
  config->on_start = on_start;
  config->on_start_user_data = user_data;
  return 1;
}

int mdb_channel_config_set_on_stop_callback(mdb_channel_config_t* config, mdb_on_stop_t on_stop, void* user_data,
                                            mdb_error_t** error) {
  if (config == nullptr) return mdb_error_set(error, -6, "%s", mdb_error_messages_self_argument_is_null), 0;
  if (on_stop == nullptr) return mdb_error_set(error, -6, "on_stop argument is null"), 0;
  config->on_stop = on_stop;
  config->on_stop_user_data = user_data;
  return 1;
}

mdb_channel_t* mdb_channel_create_async(mdb_connection_t* connection, const mdb_channel_config_t* config,
                                        mdb_on_done_t done, void* user_data, mdb_error_t** error) {
  // The topic and source of a null config are passed as null; admitCreate() tests the config
  // first, so the error names the config and not the topic.
  if (!tidewire::admitCreate(connection, config, config != nullptr ? config->topic : nullptr,
                             config != nullptr ? config->source : nullptr, error)) {
    return nullptr;
  }
  mdb_channel_t* channel =
      tidewire::newAsyncObject(connection, config, mdb_channel_config_copy, freeChannel, done, user_data, error);
  if (channel == nullptr) return nullptr;
  if (!mdb_job_runner_post(connection->job_runner, registerJob, channel)) {
    mdb_error_set(error, -4, "%s", mdb_error_messages_job_queue_full);
    // No job knows the channel yet, so it can be freed directly, without the tear-down.
    freeChannel(channel);
    return nullptr;
  }
  return channel;
}

// Packs the message on the caller's thread, so the payload is free for reuse on return. A result
// of 1 means queued, not sent; the outcome goes to done, which stays silent if the channel is
// destroyed first. With a result of 0, done is not called.
int mdb_channel_publish_async(mdb_channel_t* channel, int32_t tv_sec, int32_t tv_nsec, const uint8_t* payload,
                              size_t size, mdb_on_done_t done, void* user_data, mdb_error_t** error) {
  if (channel == nullptr) return mdb_error_set(error, -6, "%s", mdb_error_messages_self_argument_is_null), 0;
  if (tidewire::connectionFailed(channel->connection, error)) {
    ovk::log::write(LOG_WARNING, "connection error\n");
    return 0;
  }
  if (payload == nullptr) return mdb_error_set(error, -6, "payload argument is null"), 0;
  const size_t length = get_packed_message_size(size);
  // A packed length smaller than the payload means that the size sum wrapped around; it is treated
  // like a failed allocation instead of allocating too little.
  auto* job = length < size ? nullptr : static_cast<PublishJob*>(std::malloc(offsetof(PublishJob, packed) + length));
  if (job == nullptr) {
    ovk::log::write(LOG_WARNING, "bad pack\n");
    return mdb_error_set(error, -3, "%s", mdb_error_messages_malloc), 0;
  }
  const mdb_timestamp_t stamp{tv_sec, tv_nsec};
  pack_message(job->packed, &stamp, payload, size);
  job->channel = channel;
  job->done = done;
  job->user_data = user_data;
  job->length = length;
  // On success the job belongs to publishJob(), which may already have freed it, so it must not be
  // touched afterwards.
  if (!mdb_job_runner_post(channel->connection->job_runner, publishJob, job)) {
    std::free(job);
    ovk::log::write(LOG_WARNING, "bad post\n");
    return mdb_error_set(error, -4, "%s", mdb_error_messages_job_queue_full), 0;
  }
  return 1;
}

// Clears the caller's pointer and silences callbacks at once, while the tear-down itself runs
// later as a job. After a successful post the channel may be freed at any moment, so nothing here
// reads it again. Returns 0 for null and when the job could not be queued.
int mdb_channel_destroy(mdb_channel_t** channel) {
  if (channel == nullptr || *channel == nullptr) return 0;
  mdb_channel_t* c = *channel;
  *channel = nullptr;
  pthread_mutex_lock(&c->mutex);
  c->destroyed = 1;
  pthread_mutex_unlock(&c->mutex);
  if (!mdb_job_runner_post(c->connection->job_runner, tearDownJob, c)) {
    // Out of reach of the loop now; it stays registered until the broker
    // sees this program go.
    mdb_error_callback(c->connection->error_callback, c->connection->error_user_data, -4, "%s",
                       mdb_error_messages_job_queue_full);
    return 0;
  }
  return 1;
}

}  // extern "C"
