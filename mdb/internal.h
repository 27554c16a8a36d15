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

}  // namespace tidewire
