// The radar transform library: a connection to the radar transform service,
// which reports every change of the camera parameters that the radar's scene
// transformation uses (a JSON text whose content is the service's), and its
// asynchronous errors. The caller drives it: it polls the library's
// descriptor and calls radartransform_run when that is readable; the
// callbacks run inside that call. The program loads it at run time as
// "libwavemap.so.0".
//
//   RadarTransform* t = NULL;
//   RadarTransformError error;
//   if (radartransform_create(&t, &error) && radartransform_connect(t, &error)) {
//     ... poll radartransform_get_fd(t) for POLLIN, then radartransform_run(t, &error) ...
//   }
//   radartransform_free(t);
//
// The stand-in reports, once connected, the "camera" object of
// DEVICE_ROOT/sim/radar.json, then the radar_camera and radar_error platform
// events of the scene script DEVICE_ROOT/sim/scene.jsonl at their times.
// wavemap_control.h drives it from tests.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RadarTransform RadarTransform;

// Filled on failure; 256 bytes.
typedef struct RadarTransformError {
  int32_t code;
  char message[252];
} RadarTransformError;

typedef void (*radartransform_camera_changed_callback)(const char* text, size_t length, void* user_data);
typedef void (*radartransform_error_callback)(const RadarTransformError* error, void* user_data);

bool radartransform_create(RadarTransform** context, RadarTransformError* error);
void radartransform_free(RadarTransform* context);
bool radartransform_connect(RadarTransform* context, RadarTransformError* error);
bool radartransform_disconnect(RadarTransform* context, RadarTransformError* error);
// Readable while the library has work for radartransform_run.
int radartransform_get_fd(RadarTransform* context);
bool radartransform_run(RadarTransform* context, RadarTransformError* error);
void radartransform_set_camera_changed_callback(RadarTransform* context,
                                                radartransform_camera_changed_callback callback, void* user_data);
void radartransform_set_error_callback(RadarTransform* context, radartransform_error_callback callback,
                                       void* user_data);

#ifdef __cplusplus
}
#endif
