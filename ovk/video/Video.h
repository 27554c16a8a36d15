// The framework's input from the camera's motion object tracker: per video
// source, the tracker's scenes decoded into Scene records and handed to the
// source's callback on the scene library's thread. The video-scene
// subscriber library "libmovefeed.so.0" is loaded with the first
// subscription and unloaded after the last; a subscription the library
// refuses, or loses, waits as pending and is retried every 0.5 s. A source's
// failed attempts are logged the first time and then every fifth, until it
// subscribes.
//
//   ovk::Video::subscribe(1, ovk::Video::kPolygonFlag | ovk::Video::kVelocityFlag | ovk::Video::kLowConfidentFlag,
//                         ovk::Video::VIDEO_SCENE_VERSION_2, [](std::unique_ptr<ovk::Video::Scene> scene) { ... });
//   ovk::Video::unsubscribe(1);
//
// Once unsubscribe returns no callback of that source runs any more: the
// library's unsubscribe and delete wait for a running callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ovk/geometry/Geometry.h"
#include "platform/movefeed/movefeed.h"

namespace ovk::Video {

enum VideoSceneVersion : int {
  VIDEO_SCENE_VERSION_1 = 1,
  VIDEO_SCENE_VERSION_2 = 2,
};

// Subscription flags: which parts the scenes carry.
inline constexpr unsigned kBoundingBoxFlag = 1;
inline constexpr unsigned kPolygonFlag = 2;
inline constexpr unsigned kVelocityFlag = 4;
inline constexpr unsigned kLowConfidentFlag = 8;

struct ObjectIdGroup {
  int objectId;
  std::vector<int> objectIds;
};

struct Object {
  int id = 0;
  std::int64_t timestamp = 0;  // the scene's
  float velocityX = 0.0f;      // in half images per second
  float velocityY = 0.0f;
  std::unique_ptr<Geometry::Polygon> polygon;      // with kPolygonFlag
  std::unique_ptr<Geometry::Polygon> boundingBox;  // with kBoundingBoxFlag
  bool confident = false;                          // read with kLowConfidentFlag
  std::string className = "unknown";               // the tracker does not classify
  std::uint64_t reserved = 0;                      // zero here; kept by clone

  std::unique_ptr<Object> clone() const;
};

struct Scene {
  int source = 0;
  std::int64_t timestamp = 0;  // the tracker's time divided by 1000; 0 without one
  std::vector<std::unique_ptr<Object>> objects;
  std::vector<int> deletedObjectIds;
  std::vector<ObjectIdGroup> merges;
  std::vector<ObjectIdGroup> splits;

  std::unique_ptr<Scene> clone() const;
};

using SceneCallback = std::function<void(std::unique_ptr<Scene>)>;

// One per source; its address is the library's user data.
struct Subscription {
  int source = 0;
  VideoSceneSubscriber* subscriber = nullptr;
  unsigned flags = 0;
  int version = VIDEO_SCENE_VERSION_2;
  SceneCallback callback;
};

// Starts delivery of the source's scenes to the callback, at once or after retries.
void subscribe(int source, unsigned flags, VideoSceneVersion version, SceneCallback callback);
void unsubscribe(int source);

// Decodes one scene buffer of the library (the caller keeps and frees it).
std::unique_ptr<Scene> createScene(void* buffer, unsigned flags, int source);

// Logs a result code of the scene-subscriber libraries at LOG_WARNING with a
// fixed text per code; 0 logs nothing.
void logSceneSubscriberError(int code, const char* operation);

// The video-scene subscriber library, loaded by file name.
class VideoSceneWrapper {
 public:
  static constexpr const char* kFileName = "libmovefeed.so.0";

  // Loads the library and looks up its functions; false (logged) on failure.
  bool start();
  // Unloads it.
  void stop();
  bool isLoaded() const { return handle_ != nullptr; }

  // Each passes the result to logSceneSubscriberError under its own name.
  VideoSceneSubscriber* createSubscriber(int source, int dataFormat, void* userData);
  int deleteSubscriber(VideoSceneSubscriber* subscriber);
  // Without logFailure a refusal is left to the caller to log.
  int subscribe(VideoSceneSubscriber* subscriber, bool logFailure = true);
  int unsubscribe(VideoSceneSubscriber* subscriber);
  int setOnDisconnectCallback(VideoSceneSubscriber* subscriber, video_scene_subscriber_disconnect_callback callback);
  int setOnMessageArrivedCallback(VideoSceneSubscriber* subscriber,
                                  video_scene_subscriber_message_arrived_callback callback);
  int setBoundingBoxEnabled(VideoSceneSubscriber* subscriber);
  int setPolygonEnabled(VideoSceneSubscriber* subscriber);
  int setVelocityEnabled(VideoSceneSubscriber* subscriber);
  int setLowConfidentEnabled(VideoSceneSubscriber* subscriber);

 private:
  void* handle_ = nullptr;
  decltype(&video_scene_subscriber_create) create_ = nullptr;
  decltype(&video_scene_subscriber_delete) delete_ = nullptr;
  decltype(&video_scene_subscriber_subscribe) subscribe_ = nullptr;
  decltype(&video_scene_subscriber_unsubscribe) unsubscribe_ = nullptr;
  decltype(&video_scene_subscriber_set_on_disconnect_callback) setOnDisconnectCallback_ = nullptr;
  decltype(&video_scene_subscriber_set_on_message_arrived_callback) setOnMessageArrivedCallback_ = nullptr;
  decltype(&video_scene_subscriber_set_bounding_box_enabled) setBoundingBoxEnabled_ = nullptr;
  decltype(&video_scene_subscriber_set_polygon_enabled) setPolygonEnabled_ = nullptr;
  decltype(&video_scene_subscriber_set_velocity_enabled) setVelocityEnabled_ = nullptr;
  decltype(&video_scene_subscriber_set_low_confident_enabled) setLowConfidentEnabled_ = nullptr;
};

// Runs one retry pass now and returns when it is done; false when no retry
// thread runs.
bool retryNowForTest();
bool isActiveForTest(int source);
bool isPendingForTest(int source);
// True while the library is loaded.
bool isLibraryLoadedForTest();

}  // namespace ovk::Video
