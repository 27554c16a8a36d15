// The metadata stream producer library: a producer registers a connection
// that offers its metadata for some video channels; the device's metadata
// streaming service then opens streams on that connection, each with options
// (such as "channel"), and the producer writes text payloads to them until it
// closes them.
//
// Callbacks run on the library's own thread. This stand-in runs the service
// inside the process; datapush_control.h opens streams and injects failures.
//
//   MetaprodConnection* connection = NULL;
//   MetaprodError* error = NULL;
//   const int channels[] = {1, 0};
//   if (!metaprod_connection_register("name", "text", channels, sample, on_stream, on_error, client,
//                                     &connection, &error)) { ...; metaprod_error_free(error); }
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MetaprodConnection MetaprodConnection;
typedef struct MetaprodStream MetaprodStream;

// Error codes.
enum {
  METAPROD_ERROR_INVALID_ARGUMENT = 1,
  METAPROD_ERROR_REFUSED = 2,  // the service refused the registration
  METAPROD_ERROR_IO = 3,       // the stream could not take the payload
  // The service closed the stream (its reader left): the stream is of no
  // further use, and nothing went wrong.
  METAPROD_ERROR_STREAM_CLOSED = 101,
};

typedef struct MetaprodError {
  int code;
  char* message;  // NULL when there is none
} MetaprodError;

// Frees an error handed to the caller; NULL does nothing.
void metaprod_error_free(MetaprodError* error);

// A stream the service opened; it is the producer's until metaprod_stream_close.
typedef void (*MetaprodNewStreamCallback)(MetaprodStream* stream, void* user_data);
// An error of the connection; it stays the library's. critical is 1 when the
// connection is lost, else 0.
typedef void (*MetaprodErrorCallback)(const MetaprodError* error, int critical, void* user_data);

// Offers the channels (a list ending with 0) under the name, with a sample
// payload. 1 with *connection set; 0 with *error set for the caller to free,
// in which case *connection may still hold a half-made connection that the
// caller must unregister.
int metaprod_connection_register(const char* name, const char* description, const int* channels,
                                 const char* sample_frame, MetaprodNewStreamCallback on_new_stream,
                                 MetaprodErrorCallback on_error, void* user_data, MetaprodConnection** connection,
                                 MetaprodError** error);
// Ends and frees the connection; no callback of it runs once this returns.
// Its streams stay open until closed. Not from one of its callbacks.
void metaprod_connection_unregister(MetaprodConnection* connection);

// The stream's option, NULL when it has none; owned by the stream.
const char* metaprod_stream_get_option(const MetaprodStream* stream, const char* key);
// Sends length bytes of text, which must be followed by a zero byte. 1 on
// success; 0 with *error set for the caller to free.
int metaprod_stream_write(MetaprodStream* stream, const char* data, size_t length, MetaprodError** error);
// Closes and frees the stream.
void metaprod_stream_close(MetaprodStream* stream);

#ifdef __cplusplus
}
#endif
