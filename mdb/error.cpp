/*
 * Formats error codes and printf-style text into heap records, hands them to callers or callbacks,
 * and frees them again. The variadic entry points collect their arguments and pass them down to
 * newError, which does the allocation. A record and its message are two separate allocations,
 * released together by mdb_error_destroy. The mutex helper at the end reports its failures through
 * the same records.
 */
#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mdb/internal.h"
#include "mdb/mdb.h"

extern "C" {

const char* const mdb_error_messages_malloc = "Failed to allocate memory";
const char* const mdb_error_messages_job_queue_full = "Job queue full";
const char* const mdb_error_messages_self_argument_is_null = "Self argument is null";
const char* const mdb_error_messages_called_multiple_times = "This function cannot be called multiple times";
const char* const mdb_error_messages_failed_to_subscribe = "Failed to subscribe";
const char* const mdb_error_messages_unexpected_dbus_error = "Unexpected dbus error";
const char* const mdb_error_messages_failed_to_parse_reg_channel_path =
    "Failed to parse registered channel object paths";
const char* const mdb_error_messages_wrong_name_format =
    "Faulty format in producer and/or channel name, valid patterns are ^[0-9a-z]+([_\\.\\/]{0,1}[0-9a-z]+)*$";

}  // extern "C"

namespace tidewire {

// Formats in two passes, the first to measure and the second to write, so text of any length fits.
// For "Job queue full" the first pass gives 14 and 15 bytes are allocated, the extra one for the
// terminator. The caller owns the result; null means that formatting or allocation failed, with
// nothing left allocated.
mdb_error_t* newError(int32_t code, const char* format, va_list args) {
  va_list measure;
  // The measuring pass consumes its argument list, so it works on a copy and args stays usable for
  // the second pass.
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) return nullptr;
  char* message = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
  if (message == nullptr) return nullptr;
  if (std::vsnprintf(message, static_cast<size_t>(length) + 1, format, args) < 0) {
    std::free(message);
    return nullptr;
  }
  auto* error = static_cast<mdb_error_t*>(std::malloc(sizeof(mdb_error_t)));
  if (error == nullptr) {
    std::free(message);
    return nullptr;
  }
  error->code = code;
  error->message = message;
  return error;
}

mdb_error_t* copyError(const mdb_error_t* error) {
  // The old message goes in as an argument to "%s", not as the format, so a percent sign in it is
  // copied literally.
  return error == nullptr ? nullptr : newErrorf(error->code, "%s", error->message);
}

mdb_error_t* newErrorf(int32_t code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  mdb_error_t* error = newError(code, format, args);
  va_end(args);
  return error;
}

// A temporary record for the callback, freed after it returns; nothing is
// called when it cannot be made.
template <typename Callback>
void callWithError(Callback callback, void* user_data, int32_t code, const char* format, va_list args) {
  if (callback == nullptr) return;
  mdb_error_t* error = newError(code, format, args);
  if (error == nullptr) return;
  callback(error, user_data);
  mdb_error_destroy(&error);
}

}  // namespace tidewire

extern "C" {

// Returns 1 when a record was stored, 0 when error is null or the record could not be made. *error
// must be null or a live record on entry, because it is destroyed first; for the same reason the
// format arguments must not point into the old message.
int mdb_error_set(mdb_error_t** error, int32_t code, const char* format, ...) {
  if (error == nullptr) return 0;
  // A record already there would be lost when overwritten.
  mdb_error_destroy(error);
  va_list args;
  va_start(args, format);
  *error = tidewire::newError(code, format, args);
  va_end(args);
  return *error != nullptr;
}

void mdb_error_destroy(mdb_error_t** error) {
  if (error == nullptr || *error == nullptr) return;
  std::free((*error)->message);
  std::free(*error);
  *error = nullptr;
}

void mdb_error_callback(mdb_error_callback_t callback, void* user_data, int32_t code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  tidewire::callWithError(callback, user_data, code, format, args);
  va_end(args);
}

void mdb_error_on_done_callback(mdb_on_done_t callback, void* user_data, int32_t code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  tidewire::callWithError(callback, user_data, code, format, args);
  va_end(args);
}

// With a callback given, the record is consumed: it is freed once the callback returns, and the
// caller's own pointer must not be used afterwards.
void mdb_propagate_error_callback(mdb_error_callback_t callback, void* user_data, mdb_error_t* error) {
  if (callback == nullptr) return;
  callback(error, user_data);
  mdb_error_destroy(&error);
}

int mdb_recursive_mutex_init(pthread_mutex_t* mutex, mdb_error_t** error) {
  pthread_mutexattr_t attributes;
  int r = pthread_mutexattr_init(&attributes);
  if (r != 0) {
    mdb_error_set(error, -4, "Mutexattr init error: %s", std::strerror(r));
    return 0;
  }
  r = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  // The pthread calls return their error code directly, so r keeps the first failure, and a failed
  // settype skips creating the mutex.
  if (r == 0) r = pthread_mutex_init(mutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
  if (r != 0) {
    mdb_error_set(error, -4, "Mutex init error: %s", std::strerror(r));
    return 0;
  }
  return 1;
}

}  // extern "C"
