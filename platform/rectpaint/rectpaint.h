// The camera's box drawing library: normalised rectangles over the video,
// drawn in the colour, style and thickness set before each one, shown from
// one commit to the next.
//
//   bbox_t* box = bbox_new(1, 1);
//   bbox_color(box, bbox_color_from_rgba(255, 0, 0, 255));
//   bbox_rectangle(box, 0.5f, 0.5f, 0.6f, 0.6f);
//   bbox_commit(box, -1);
//
// The stand-in records every call in order and, on a simulated device, draws
// each committed frame into DEVICE_ROOT/sim/rectpaint/frame.png, at camera
// 1's smallest stream size;
// rectpaint_control.h reads and steers it from tests.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct bbox bbox_t;
typedef uint32_t bbox_color_t;

// Null when the object cannot be created.
bbox_t* bbox_new(int channels, int flags);
bool bbox_destroy(bbox_t* box);
bool bbox_video_output(bbox_t* box, bool enabled);
bool bbox_clear(bbox_t* box);
bool bbox_style_outline(bbox_t* box);
bool bbox_style_corners(bbox_t* box);
bool bbox_thickness_thick(bbox_t* box);
bool bbox_thickness_thin(bbox_t* box);
bbox_color_t bbox_color_from_rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a);
bool bbox_color(bbox_t* box, bbox_color_t color);
bool bbox_rectangle(bbox_t* box, float x1, float y1, float x2, float y2);
bool bbox_commit(bbox_t* box, int64_t when);

#ifdef __cplusplus
}
#endif
