// The tracker-scene accessor library: reads the scene buffers that the
// video-scene subscriber library delivers (the motion tracker's objects with
// their numbered properties, and its events) without the caller knowing the
// buffer's layout.
//
//   TrackScene* scene = scene_copy_from_area(buffer);
//   for (const TrackObject* o = scene_next_object(scene, NULL); o; o = scene_next_object(scene, o)) ...
//   scene_delete(scene);
//
// The stand-in's layout (trackfeed_writer.h writes it) starts with "TRK1" and
// the buffer's total length, so a buffer carries its own size.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TrackScene TrackScene;
typedef struct TrackObject TrackObject;
typedef struct TrackEvent TrackEvent;

// Scene property: the capture time, an unsigned 64-bit count of nanoseconds.
#define TRACKFEED_SCENE_PROP_TIME 0
// Object properties. Outlines: n points as 2n signed 16-bit values x, y, ...
// in 1/4096 of the half image; velocity: 2 signed 32-bit values in 1/4096;
// confidence: one signed 16-bit value, 4096 and above meaning confident.
#define TRACKFEED_OBJ_PROP_BOX 5
#define TRACKFEED_OBJ_PROP_POLYGON 6
#define TRACKFEED_OBJ_PROP_VELOCITY 7
#define TRACKFEED_OBJ_PROP_CONFIDENCE 15
// Event properties: lists of 32-bit object ids.
#define TRACKFEED_EVT_PROP_IDS 9
#define TRACKFEED_EVT_PROP_OTHER_IDS 10
// Event actions.
#define TRACKFEED_EVENT_DELETE 0
#define TRACKFEED_EVENT_SPLIT 1
#define TRACKFEED_EVENT_MERGE 2

// A scene read from the buffer (the buffer may be freed afterwards); null
// when the buffer is not a readable scene.
TrackScene* scene_copy_from_area(const void* area);
// 1 and *data pointing at the property when the scene has it, else 0.
int scene_get_prop(const TrackScene* scene, int property, const void** data);
// The next object after previous (the first for null); null after the last.
const TrackObject* scene_next_object(const TrackScene* scene, const TrackObject* previous);
int scene_get_object_id(const TrackObject* object);
// The property's count (points for outlines, values otherwise) and *data
// pointing at it (suitably aligned); -1 when the object lacks it.
int scene_get_obj_prop(const TrackObject* object, int property, const void** data);
const TrackEvent* scene_next_event(const TrackScene* scene, const TrackEvent* previous);
int scene_get_event_action(const TrackEvent* event);
// The number of ids and *data pointing at them; -1 when the event lacks it.
int scene_get_evt_prop(const TrackEvent* event, int property, const void** data);
void scene_delete(TrackScene* scene);

#ifdef __cplusplus
}
#endif
