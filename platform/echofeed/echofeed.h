// The radar-scene subscriber library: the radar's scenes, delivered on the
// library's own thread as frames of a 4-byte big-endian total length (those
// 4 bytes included) followed by a serialized RadarScene.Scene
// (schemas/radar_scene.proto). The program loads it at run time as
// "libechofeed.so.0".
//
//   RadarSceneSubscriber* s = radar_scene_subscriber_create(-1, 3, user_data);
//   radar_scene_subscriber_set_reconnect(s, true);
//   radar_scene_subscriber_set_on_message_arrived_callback(s, on_frame);  // frees the frame
//   radar_scene_subscriber_subscribe(s);
//
// Results are 0 or one of the codes of the video-scene subscriber library
// (-2 invalid state, -3 no provider, -4 invalid data format, -6 policy).
// A frame's buffer is malloc'ed to exactly the length its prefix states. With
// reconnection on, a subscriber whose provider is down (subscribe returned
// -3, or the provider went away) starts delivering once the provider is up.
// Unsubscribing or deleting waits for a callback of that subscriber that is
// running on the library's thread (except from inside that callback).
//
// The stand-in answers from the simulated device: the class names from
// "classes" of DEVICE_ROOT/sim/radar.json, the frames from the radar lines of
// the scene script DEVICE_ROOT/sim/scene.jsonl (sim/README.md).
// echofeed_control.h drives it from tests.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RadarSceneSubscriber RadarSceneSubscriber;

typedef void (*radar_scene_subscriber_message_arrived_callback)(void* frame, void* user_data);
typedef void (*radar_scene_subscriber_disconnect_callback)(void* user_data);

// source_index -1 is the device's radar; data_format 3 is the radar-scene message.
RadarSceneSubscriber* radar_scene_subscriber_create(int source_index, int data_format, void* user_data);
int radar_scene_subscriber_delete(RadarSceneSubscriber* subscriber);
int radar_scene_subscriber_subscribe(RadarSceneSubscriber* subscriber);
int radar_scene_subscriber_unsubscribe(RadarSceneSubscriber* subscriber);
int radar_scene_subscriber_set_on_disconnect_callback(RadarSceneSubscriber* subscriber,
                                                      radar_scene_subscriber_disconnect_callback callback);
int radar_scene_subscriber_set_on_message_arrived_callback(RadarSceneSubscriber* subscriber,
                                                           radar_scene_subscriber_message_arrived_callback callback);
// Which parts the scenes carry: bounding boxes, polygons, velocities, and the
// raw measurement data (none in this stand-in; every object carries its
// state covariance).
int radar_scene_subscriber_set_bounding_box_enabled(RadarSceneSubscriber* subscriber);
int radar_scene_subscriber_set_polygon_enabled(RadarSceneSubscriber* subscriber);
int radar_scene_subscriber_set_velocity_enabled(RadarSceneSubscriber* subscriber);
int radar_scene_subscriber_set_raw_enabled(RadarSceneSubscriber* subscriber);
int radar_scene_subscriber_set_reconnect(RadarSceneSubscriber* subscriber, bool reconnect);
// The number of class names and *names an array of them, indexed by class
// id; the array stays the library's until the subscriber is deleted.
int radar_scene_subscriber_get_object_classifications(RadarSceneSubscriber* subscriber, const char*** names);
// One class name; null when there is none of that id.
const char* radar_scene_subscriber_get_object_classification(RadarSceneSubscriber* subscriber, unsigned class_id);

#ifdef __cplusplus
}
#endif
