// The detection subscriber library: per video channel, the object detector's
// frames (serialized VOD.Scene messages of schemas/video_object_detection.proto)
// on the library's own thread, the detector's class list and its detector
// information, and the channel's region of interest.
//
//   VideoObjectDetectionSubscriber* s = NULL;
//   video_object_detection_subscriber_create(&s, &channel, channel - 1);
//   video_object_detection_subscriber_set_get_detection_callback(s, on_frame);
//   video_object_detection_subscriber_subscribe(s);
//
// Calls return 0 on success unless said otherwise. Unsubscribing or deleting
// a subscriber waits for a callback of that subscriber that is running on the
// library's thread (except from inside that callback), so that what the
// callbacks reach may be freed afterwards.
//
// The stand-in answers from the simulated device: the classes and detector
// information from DEVICE_ROOT/sim/detector.json (read on every call; no file
// means no detector), the frames from the detector lines of the scene script
// DEVICE_ROOT/sim/scene.jsonl (sim/README.md), played per subscriber from its
// subscribe on. spotter_control.h drives it from tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VideoObjectDetectionSubscriber VideoObjectDetectionSubscriber;
typedef struct VideoObjectDetectionClass VideoObjectDetectionClass;

// One frame: the bytes are the library's and valid during the call.
typedef void (*video_object_detection_subscriber_detection_callback)(const uint8_t* data, size_t size,
                                                                     void* user_data);
// The service ended the subscription; no frames follow.
typedef void (*video_object_detection_subscriber_teardown_callback)(void* user_data);

// Interface 1.0.3.
int video_object_detection_subscriber_create(VideoObjectDetectionSubscriber** subscriber, void* user_data,
                                             int channel);
int video_object_detection_subscriber_set_get_detection_callback(
    VideoObjectDetectionSubscriber* subscriber, video_object_detection_subscriber_detection_callback callback);
int video_object_detection_subscriber_set_teardown_callback(
    VideoObjectDetectionSubscriber* subscriber, video_object_detection_subscriber_teardown_callback callback);
// With 1, frames without detections are delivered too.
int video_object_detection_subscriber_set_receive_empty_hits(VideoObjectDetectionSubscriber* subscriber,
                                                             int enabled);
int video_object_detection_subscriber_subscribe(VideoObjectDetectionSubscriber* subscriber);
int video_object_detection_subscriber_unsubscribe(VideoObjectDetectionSubscriber* subscriber);
// Frees the subscriber and sets *subscriber to null.
int video_object_detection_subscriber_delete(VideoObjectDetectionSubscriber** subscriber);
int video_object_detection_subscriber_get_version(int* major, int* minor);
// The number of entries and *classes a new array of them; negative on failure.
int video_object_detection_subscriber_det_classes_get(VideoObjectDetectionClass*** classes);
int video_object_detection_subscriber_det_class_id(const VideoObjectDetectionClass* entry);
const char* video_object_detection_subscriber_det_class_name(const VideoObjectDetectionClass* entry);
void video_object_detection_subscriber_det_classes_free(VideoObjectDetectionClass** classes, int count);

// Interface 1.1.0: a serialized VOD.DetectorInformation in *data (malloc'ed,
// the caller frees it) and its length in *size.
int video_object_detection_subscriber_get_detector_information(uint8_t** data, size_t* size);

// Interface 1.8.0: the channel's region of interest, a serialized
// VOD.ChannelConfiguration; flags must be 0. A subscriber that uses the
// channel configuration gets only detections whose centre lies in the region.
int video_object_detection_set_channel_configuration(int channel, const uint8_t* data, size_t size, int flags);
int video_object_detection_subscriber_use_channel_configuration(VideoObjectDetectionSubscriber* subscriber,
                                                                int enabled);

#ifdef __cplusplus
}
#endif
