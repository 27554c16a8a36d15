// The camera's overlay library: overlays drawn by their owner into cairo
// surfaces of 4-bit palette indices, one surface per selected video stream.
// The library runs on the GLib context that is the thread default of the
// thread calling ovoverlay_init and calls back there: to select streams, to
// adjust an overlay's size and position per stream, and to render.
//
//   ovoverlay_settings settings;
//   ovoverlay_init_ovoverlay_settings(&settings);
//   settings.render_callback = onRender;
//   ovoverlay_init(&settings, &error);
//   int id = ovoverlay_create_overlay(&description, NULL, &error);
//   ovoverlay_redraw(&error);  // onRender follows on the library's context
//
// The stand-in offers the streams of DEVICE_ROOT/sim/ovoverlay.conf (lines
// "<camera> <width>x<height> <rotation>"; camera 1 at 1920x1080 and 640x360
// without it), a palette of 16 colours, and writes the redraws of camera 1's
// streams, four times a second at most and the last one always, to
// DEVICE_ROOT/sim/ovoverlay/camera1_<width>x<height>.png: the
// stream's frame (turned for 90 and 270) with its overlays laid on at their
// adjusted places, each index through the palette, cut at the frame's edges,
// and empty once no overlay shows on it; ovoverlay_control.h steers it from
// tests.
#pragma once

#include <cairo.h>
#include <glib.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  int32_t camera;
  int32_t width;
  int32_t height;
  int32_t rotation;  // degrees
} ovoverlay_stream_data;

typedef struct {
  uint8_t red;
  uint8_t green;
  uint8_t blue;
  uint8_t alpha;
  uint32_t reserved;  // 0
} ovoverlay_palette_color;

// position_type: 0 top left, 1 bottom right, 2 rotated; colorspace 1 is
// 4-bit palette indices.
typedef struct {
  int32_t position_type;
  int32_t x;
  int32_t y;
  int32_t camera;
  int32_t width;
  int32_t height;
  int32_t z_order;
  int32_t colorspace;
  int32_t reserved;
} ovoverlay_overlay_data;

typedef void (*ovoverlay_render_callback)(cairo_t* cr, int32_t overlay_id, const ovoverlay_stream_data* stream,
                                          int32_t position_type, int32_t x, int32_t y, int32_t width,
                                          int32_t height, void* user_data);
typedef void (*ovoverlay_adjustment_callback)(int32_t overlay_id, const ovoverlay_stream_data* stream,
                                              int32_t* position_type, int32_t* x, int32_t* y, int32_t* width,
                                              int32_t* height, void* user_data);
// Non-zero to draw overlays on the stream.
typedef int (*ovoverlay_stream_select_callback)(int32_t camera, int32_t width, int32_t height, int32_t rotation,
                                                int32_t stream_type);

typedef struct {
  ovoverlay_render_callback render_callback;
  ovoverlay_adjustment_callback adjustment_callback;
  ovoverlay_stream_select_callback select_callback;
} ovoverlay_settings;

GQuark ovoverlay_error_quark(void);

void ovoverlay_init_ovoverlay_settings(ovoverlay_settings* settings);
gboolean ovoverlay_init(const ovoverlay_settings* settings, GError** error);
int ovoverlay_get_number_of_palette_colors(GError** error);
gboolean ovoverlay_set_palette_color(int index, const ovoverlay_palette_color* color, GError** error);
int ovoverlay_get_max_resolution_width(int camera, GError** error);
int ovoverlay_get_max_resolution_height(int camera, GError** error);
// The overlay's id, or -1 with the error set.
int ovoverlay_create_overlay(const ovoverlay_overlay_data* data, void* user_data, GError** error);
gboolean ovoverlay_destroy_overlay(int overlay_id, GError** error);
gboolean ovoverlay_redraw(GError** error);
gboolean ovoverlay_reload_streams(GError** error);
void ovoverlay_cleanup(void);

#ifdef __cplusplus
}
#endif
