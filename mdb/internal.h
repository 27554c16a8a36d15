// Helpers shared by the library's sources; not exported.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "mdb/mdb.h"

namespace tidewire {

mdb_error_t* newError(int32_t code, const char* format, va_list args);
mdb_error_t* newErrorf(int32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));
mdb_error_t* copyError(const mdb_error_t* error);

// Runs every queued job of the runner, in order (loop thread).
void runPendingJobs(mdb_job_runner_t* runner);

// A request-level failure: straight to the connection's error callback,
// without making the connection failed.
void requestError(mdb_connection_t* connection, int32_t code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The argument checks of the channel and subscriber create functions, in
// order; false with the refusal in *error.
bool admitCreate(mdb_connection_t* connection, const void* config, const char* topic, const char* source,
                 mdb_error_t** error);

}  // namespace tidewire
