/* The record behind an mdb_connection_t, for the library's own sources: the
 * loop thread, its job runner, the two planes and the sticky error state. */
#pragma once

#include <ev.h>
#include <pthread.h>

#include "mdb/control.h"
#include "mdb/data.h"
#include "mdb/mdb.h"

#ifdef __cplusplus
extern "C" {
#endif

struct mdb_live_objects;

/* A registration the broker refused (a channel still held for a producer that
 * went away, say) is tried again: first after this many milliseconds, each
 * next time twice as late, up to the maximum. */
enum { MDB_REGISTRATION_RETRY_FIRST_MS = 250, MDB_REGISTRATION_RETRY_MAX_MS = 5000 };

struct mdb_connection {
  mdb_control_on_channel_t on_registered_channel;
  mdb_control_on_channel_t on_unregistered_channel;
  void* on_registered_user_data;
  void* on_unregistered_user_data;
  pthread_t thread;
  int thread_started;
  mdb_job_runner_t* job_runner;
  struct ev_loop* loop;
  mdb_data_connection_t* data_connection; /* loop thread; NULL after the tear-down */
  mdb_control_connection_t* control_connection;
  mdb_control_metadata_broker_t* broker;
  mdb_control_monitor_t* monitor;
  int failed;                    /* guarded by error_mutex */
  mdb_error_callback_t error_callback;
  void* error_user_data;
  mdb_error_t* current_error;    /* guarded by error_mutex */
  pthread_mutex_t error_mutex;
  int error_mutex_ready;
  /* Reaches the loop when the tear-down job cannot be posted (full ring). */
  ev_async teardown;
  /* Loop thread: the channels and subscribers not torn down yet, which a new
   * broker has to hear of again. */
  struct mdb_live_objects* live;
  mdb_on_reconnected_t on_reconnected; /* guarded by error_mutex */
  void* reconnected_user_data;
};

#ifdef __cplusplus
}
#endif

namespace tidewire {
// The connection-level error handler that both planes report to: the first
// error makes the connection failed for good and reaches the user's callback.
void connectionError(const mdb_error_t* error, void* connection);
// 1 when the connection has failed, with a copy of its stored error in *error.
int connectionFailed(mdb_connection_t* connection, mdb_error_t** error);
}  // namespace tidewire
