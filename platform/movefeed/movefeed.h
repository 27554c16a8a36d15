// The video-scene subscriber library: per video source, the motion tracker's
// scenes, delivered on the library's own thread as buffers that the
// tracker-scene accessor library (platform/trackfeed) reads. The program
// loads it at run time as "libmovefeed.so.0".
//
//   VideoSceneSubscriber* s = video_scene_subscriber_create(source - 1, 2, user_data);
//   video_scene_subscriber_set_polygon_enabled(s);
//   video_scene_subscriber_set_on_message_arrived_callback(s, on_scene);  // frees the buffer
//   if (video_scene_subscriber_subscribe(s) != 0) ...
//
// Results are 0 or one of the codes below. Unsubscribing or deleting waits
// for a callback of that subscriber that is running on the library's thread
// (except from inside that callback). The stand-in plays the tracker lines of
// the scene script DEVICE_ROOT/sim/scene.jsonl (sim/README.md) per
// subscriber from its subscribe on; movefeed_control.h drives it from tests.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define VIDEO_SCENE_SUBSCRIBER_OK 0
#define VIDEO_SCENE_SUBSCRIBER_INVALID_STATE (-2)
#define VIDEO_SCENE_SUBSCRIBER_NO_PROVIDER (-3)
#define VIDEO_SCENE_SUBSCRIBER_INVALID_DATA_FORMAT (-4)
#define VIDEO_SCENE_SUBSCRIBER_POLICY_ERROR (-6)

typedef struct VideoSceneSubscriber VideoSceneSubscriber;

// A scene buffer, malloc'ed; the callee frees it.
typedef void (*video_scene_subscriber_message_arrived_callback)(void* scene, void* user_data);
// The subscriber lost its scene provider; no scenes follow.
typedef void (*video_scene_subscriber_disconnect_callback)(void* user_data);

// source_index counts from 0; data_format 1 or 2. Null on failure.
VideoSceneSubscriber* video_scene_subscriber_create(int source_index, int data_format, void* user_data);
int video_scene_subscriber_delete(VideoSceneSubscriber* subscriber);
int video_scene_subscriber_subscribe(VideoSceneSubscriber* subscriber);
int video_scene_subscriber_unsubscribe(VideoSceneSubscriber* subscriber);
int video_scene_subscriber_set_on_disconnect_callback(VideoSceneSubscriber* subscriber,
                                                      video_scene_subscriber_disconnect_callback callback);
int video_scene_subscriber_set_on_message_arrived_callback(VideoSceneSubscriber* subscriber,
                                                           video_scene_subscriber_message_arrived_callback callback);
// Which parts the scenes carry: box outlines, polygons, velocities, and
// objects of low confidence (left out otherwise).
int video_scene_subscriber_set_bounding_box_enabled(VideoSceneSubscriber* subscriber);
int video_scene_subscriber_set_polygon_enabled(VideoSceneSubscriber* subscriber);
int video_scene_subscriber_set_velocity_enabled(VideoSceneSubscriber* subscriber);
int video_scene_subscriber_set_low_confident_enabled(VideoSceneSubscriber* subscriber);

#ifdef __cplusplus
}
#endif
