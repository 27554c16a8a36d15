// The inference service client library: lists the machine-learning
// inference devices of the camera.
//
// The stand-in answers from DEVICE_ROOT/sim/inference.conf, read on every
// connect, one directive per line ('#' starts a comment):
//   device=<name>     an inference device, in listing order
//   device-unnamed    a device whose name cannot be read
//   service=down      connecting fails
//   list=fail         listing the devices fails
// No file: a reachable service without devices.
//
//   NemraConnection* connection = nullptr;
//   if (nemraConnect(&connection, nullptr)) { ... nemraDisconnect(&connection, nullptr); }
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NemraConnection NemraConnection;
typedef struct NemraDevice NemraDevice;

typedef struct NemraError {
  int code;
  char* message;
} NemraError;

// True and a connection on success.
bool nemraConnect(NemraConnection** connection, NemraError** error);
// The devices and their number; null with the error set on failure. The list
// belongs to the connection.
const NemraDevice** nemraListDevices(NemraConnection* connection, size_t* count, NemraError** error);
// The device's name; null with the error set on failure.
const char* nemraGetDeviceName(const NemraDevice* device, NemraError** error);
// Releases the error and sets it to null.
void nemraClearError(NemraError** error);
bool nemraDisconnect(NemraConnection** connection, NemraError** error);

#ifdef __cplusplus
}
#endif
