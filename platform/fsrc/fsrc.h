// The frame capture library: the camera's capture channels with their
// resolutions, uncompressed capture streams with a pollable descriptor and
// their buffers, the streams other programs run (the object detector's),
// and the platform's identity. Failures come back as GLib errors of the
// domain FSRC_ERROR.
//
//   fsrc_map* settings = fsrc_map_new();
//   fsrc_map_set_uint32(settings, "channel", 1);
//   fsrc_stream* stream = fsrc_stream_new(settings, &error);
//   fsrc_stream_start(stream, &error);
//   int fd = fsrc_stream_get_fd(stream, &error);   // readable while a frame waits
//   fsrc_buffer* buffer = NULL;
//   if (fsrc_stream_get_buffer(stream, &buffer, &error)) { ...; fsrc_stream_buffer_unref(stream, buffer, &error); }
//   fsrc_stream_stop(stream, &error);
//   g_object_unref(stream);
//
// Systems, channels, streams and maps are GObjects: release them with
// g_object_unref. Lists are GLists: channels and streams are freed with
// g_list_free_full(list, g_object_unref), resolutions with
// g_list_free_full(list, g_free).
//
// The stand-in answers from the simulated device: DEVICE_ROOT/sim/fsrc.json
// (sim/README.md) for the platform, channels and running streams, and the
// detector lines of DEVICE_ROOT/sim/scene.jsonl for the frames: one NV12
// frame per detector frame of the channel's scene channel, stamped with its
// capture time, each detected object's box filled with a grey level of its
// own. fsrc_control.h drives it from tests.
#pragma once

#include <glib.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FSRC_ERROR (fsrc_error_quark())
GQuark fsrc_error_quark(void);

// Error codes of the domain.
enum {
  FSRC_ERROR_FAILED = 1,
  FSRC_ERROR_NOT_FOUND = 2,
  FSRC_ERROR_INVALID = 3,
  FSRC_ERROR_NO_FRAME = 13,   // no frame waits now; try again after the next poll
  FSRC_ERROR_RESTARTED = 21,  // the capture pipeline restarted: reopen the stream
};

typedef struct fsrc_system fsrc_system;
typedef struct fsrc_channel fsrc_channel;
typedef struct fsrc_stream fsrc_stream;
typedef struct fsrc_map fsrc_map;
typedef struct fsrc_buffer fsrc_buffer;
typedef struct fsrc_frame fsrc_frame;

typedef struct {
  uint32_t width;
  uint32_t height;
} fsrc_resolution;

// The errors that come with the normal life of a stream (it has to be
// opened again); the others are faults.
gboolean fsrc_error_is_expected(const GError* error);

fsrc_map* fsrc_map_new(void);
void fsrc_map_set_uint32(fsrc_map* map, const char* key, uint32_t value);
void fsrc_map_set_string(fsrc_map* map, const char* key, const char* value);
void fsrc_map_set_boolean(fsrc_map* map, const char* key, gboolean value);
// The value, or the default when the key is missing or holds another type.
// The string lives as long as the map.
const char* fsrc_map_get_string(fsrc_map* map, const char* key, const char* default_value);
uint32_t fsrc_map_get_uint32(fsrc_map* map, const char* key, uint32_t default_value);

fsrc_system* fsrc_system_new(GError** error);
// "platform.vendor", "platform.chip".
fsrc_map* fsrc_system_get_info(fsrc_system* system, GError** error);

gboolean fsrc_channel_get_all(GList** channels, GError** error);
fsrc_channel* fsrc_channel_get(uint32_t id, GError** error);
uint32_t fsrc_channel_get_id(fsrc_channel* channel);
// "type": "input" or "output".
fsrc_map* fsrc_channel_get_info(fsrc_channel* channel, GError** error);
// The resolutions the channel offers (fsrc_resolution*), in the device's
// order; the filter may be NULL.
gboolean fsrc_channel_get_resolutions(fsrc_channel* channel, fsrc_map* filter, GList** resolutions, GError** error);

// The streams that run on the device.
gboolean fsrc_stream_get_all(GList** streams, GError** error);
uint32_t fsrc_stream_get_id(fsrc_stream* stream);
// "identity", "channel".
fsrc_map* fsrc_stream_get_settings(fsrc_stream* stream, GError** error);
// Settings: "channel", "format", "subformat", "buffer.count", "width",
// "height", "socket.blocking", optionally "sync.stream_id".
fsrc_stream* fsrc_stream_new(fsrc_map* settings, GError** error);
// "width", "height": the size the stream delivers.
fsrc_map* fsrc_stream_get_info(fsrc_stream* stream, GError** error);
gboolean fsrc_stream_start(fsrc_stream* stream, GError** error);
gboolean fsrc_stream_stop(fsrc_stream* stream, GError** error);
int fsrc_stream_get_fd(fsrc_stream* stream, GError** error);
// The next frame's buffer; it stays the caller's until given back with
// fsrc_stream_buffer_unref.
gboolean fsrc_stream_get_buffer(fsrc_stream* stream, fsrc_buffer** buffer, GError** error);
gboolean fsrc_stream_buffer_unref(fsrc_stream* stream, fsrc_buffer* buffer, GError** error);

// The NV12 pixels: width x height luma bytes, then height / 2 rows of
// interleaved chroma.
uint8_t* fsrc_buffer_get_data(fsrc_buffer* buffer);
fsrc_frame* fsrc_buffer_get_frame(fsrc_buffer* buffer);
// Capture time in microseconds of the monotonic clock.
int64_t fsrc_frame_get_timestamp(fsrc_frame* frame);

#ifdef __cplusplus
}
#endif
