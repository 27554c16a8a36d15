// Helpers shared by the library's sources; not exported.
#pragma once

#include <ev.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>

#include "mdb/mdb.h"

namespace tidewire {

mdb_error_t* newError(int32_t code, const char* format, va_list args);
mdb_error_t* newErrorf(int32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));
mdb_error_t* copyError(const mdb_error_t* error);

// Runs every queued job of the runner, in order (loop thread).
void runPendingJobs(mdb_job_runner_t* runner);

// The steady clock of the clock facade, in nanoseconds.
int64_t steadyNs();
// Arms the one-shot timer to fire at dueNs (steady clock, fired at once when
// past). It looks at least once a second, so that a test's manual clock is
// seen soon after it moved: its callback compares the time itself.
void armAt(struct ev_loop* loop, ev_timer* timer, int64_t dueNs);

// A request-level failure: straight to the connection's error callback,
// without making the connection failed.
void requestError(mdb_connection_t* connection, int32_t code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The live channels and subscribers of a connection (loop thread).
void trackChannel(mdb_connection_t* connection, mdb_channel_t* channel, bool live);
void trackSubscriber(mdb_connection_t* connection, mdb_subscriber_t* subscriber, bool live);
// A new broker took the name: the channel registers again (a started one
// stops first) and takes the data channel id of the next Start; the
// subscriber starts over from waiting for its channel.
void reregisterChannel(mdb_channel_t* channel);
void resubscribe(mdb_subscriber_t* subscriber);

// The argument checks of the channel and subscriber create functions, in
// order; false with the refusal in *error.
bool admitCreate(mdb_connection_t* connection, const void* config, const char* topic, const char* source,
                 mdb_error_t** error);

// A channel or subscriber, zeroed, with its mutex, its own copy of the
// config and its completion; null with the error set (what was made is
// freed with release).
template <typename Object, typename Config>
Object* newAsyncObject(mdb_connection_t* connection, const Config* config,
                       Config* (*copyConfig)(const Config*, mdb_error_t**), void (*release)(Object*),
                       mdb_on_done_t done, void* userData, mdb_error_t** error) {
  auto* object = static_cast<Object*>(std::calloc(1, sizeof(Object)));
  if (object == nullptr) {
    mdb_error_set(error, -3, "%s", mdb_error_messages_malloc);
    return nullptr;
  }
  if (!mdb_recursive_mutex_init(&object->mutex, error)) {
    std::free(object);
    return nullptr;
  }
  object->config = copyConfig(config, error);
  if (object->config == nullptr) {
    release(object);
    return nullptr;
  }
  object->connection = connection;
  object->done = done;
  object->done_user_data = userData;
  return object;
}

}  // namespace tidewire
