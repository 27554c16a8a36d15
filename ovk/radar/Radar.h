// The framework's input from the camera's radar, in two independent halves
// over libraries loaded at run time by file name:
// - the radar transform connection (connect, disconnect) over
//   "libwavemap.so.0": a poll thread drives the library and hands every
//   camera-parameter change (a JSON text of the library's) to a function;
// - the radar scene subscriptions (subscribe, unsubscribe) over
//   "libechofeed.so.0": each frame of a source, decoded into a Scene, goes
//   to the source's callback on the library's thread.
//
//   ovk::Radar::subscribe(2, ovk::Radar::kBoundingBoxFlag | ovk::Radar::kPolygonFlag | ovk::Radar::kVelocityFlag,
//                         [](std::unique_ptr<ovk::Radar::Scene>& scene) { if (scene) ...; });
//   ovk::Radar::unsubscribe(2);
//
// A frame is a 4-byte big-endian total length and a RadarScene.Scene. Frames
// whose length is 4 or less, or above kMaxSerializedSceneSize, or whose
// message does not parse, reach the callback as an empty pointer. Calls come
// from one thread at a time; once unsubscribe returns no callback of that
// source runs any more.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ovk/geometry/Geometry.h"
#include "platform/echofeed/echofeed.h"
#include "platform/wavemap/wavemap.h"

// Messages of the radar-scene schema; only the sources that decode them
// include "schemas/radar_scene.pb.h" and with it the protobuf runtime.
namespace RadarScene {
class Object;
class Scene;
}

namespace ovk::Radar {

enum RadarSceneVersion : int {
  RADAR_SCENE_VERSION_1 = 1,
};

// Scene subscription flags.
inline constexpr unsigned kBoundingBoxFlag = 1;
inline constexpr unsigned kPolygonFlag = 2;
inline constexpr unsigned kVelocityFlag = 4;
inline constexpr unsigned kRawFlag = 8;

// The largest frame taken, length prefix included. Radar scenes are a few
// kilobytes; a larger prefix is a corrupt frame whose prefix cannot be
// trusted to lie within the buffer.
inline constexpr std::int32_t kMaxSerializedSceneSize = 1 << 20;

struct Velocity {
  float x = 0.0f;
  float y = 0.0f;
};

struct Vector3 {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
};

struct Object {
  int id = -1;
  std::int64_t timestamp = -1;
  std::unique_ptr<Geometry::Polygon> boundingBox;
  std::unique_ptr<Geometry::Polygon> polygon;
  Velocity velocity;
  Vector3 velocity3d;
  Vector3 position;
  std::string className = "unknown";
  double confidence = 0.0;
  std::uint64_t reserved = 0;  // not filled here
  std::vector<float> covariance;
};

struct Scene {
  int source = 0;
  std::int64_t timestamp = -1;  // the scene's time divided by 1000; -1 without one
  std::vector<std::unique_ptr<Object>> objects;
};

// Gets each decoded frame, empty when the frame was bad; it may take the scene.
using SceneCallback = std::function<void(std::unique_ptr<Scene>&)>;

// Loads the transform library and starts the poll thread; false when the
// library, the wake-up descriptor or the context cannot be had.
bool connect(std::function<void(std::string)> onCameraChanged);
// Wakes and joins the poll thread, frees the context and unloads the library.
void disconnect();

// Subscribes the source; false when the scene library cannot be loaded, the
// source is already subscribed, or the library subscriber cannot be created.
bool subscribe(int source, unsigned flags, SceneCallback callback);
bool subscribe(int source, unsigned flags, SceneCallback callback, RadarSceneVersion version);
void unsubscribe(int source);

std::unique_ptr<Scene> createSceneProto(const RadarScene::Scene& scene, int source);
std::unique_ptr<Object> createObjectProto(const RadarScene::Object& object);
// Replaces the radar class table (class index to name).
void setRadarClassificationsMap(std::map<unsigned, std::string> classes);

// One per source; its address is the library's user data.
class Subscription {
 public:
  // Creates, sets up and subscribes the library subscriber; without one
  // (hasSubscriber() false) it delivers nothing.
  Subscription(int source, unsigned flags, SceneCallback callback);
  // Unsubscribes and deletes the library subscriber.
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  void radarDataCallback(void* frame);
  void setupRadarClassifications();
  bool hasSubscriber() const { return subscriber != nullptr; }

  int source;
  RadarSceneSubscriber* subscriber = nullptr;
  unsigned flags;
  SceneCallback callback;
};

// The radar-scene subscriber library, loaded by file name.
class RadarSceneWrapper {
 public:
  static constexpr const char* kFileName = "libechofeed.so.0";

  // Sets RADAR_USE_SCENE_TRANSFORMATIOND=1, loads the library and looks up
  // its functions; false (logged) on failure.
  bool start();
  void stop();
  bool isLoaded() const { return handle_ != nullptr; }

  // Each passes the result to logSceneSubscriberError under its own name.
  RadarSceneSubscriber* createSubscriber(int sourceIndex, int dataFormat, void* userData);
  int deleteSubscriber(RadarSceneSubscriber* subscriber);
  int subscribe(RadarSceneSubscriber* subscriber);
  int unsubscribe(RadarSceneSubscriber* subscriber);
  int setOnMessageArrivedCallback(RadarSceneSubscriber* subscriber,
                                  radar_scene_subscriber_message_arrived_callback callback);
  int setBoundingBoxEnabled(RadarSceneSubscriber* subscriber);
  int setPolygonEnabled(RadarSceneSubscriber* subscriber);
  int setVelocityEnabled(RadarSceneSubscriber* subscriber);
  int setRawEnabled(RadarSceneSubscriber* subscriber);
  int setReconnect(RadarSceneSubscriber* subscriber, bool reconnect);
  // The number of names; the array stays the library's.
  int getObjectClassifications(RadarSceneSubscriber* subscriber, const char*** names);

 private:
  void* handle_ = nullptr;
  decltype(&radar_scene_subscriber_create) create_ = nullptr;
  decltype(&radar_scene_subscriber_delete) delete_ = nullptr;
  decltype(&radar_scene_subscriber_subscribe) subscribe_ = nullptr;
  decltype(&radar_scene_subscriber_unsubscribe) unsubscribe_ = nullptr;
  decltype(&radar_scene_subscriber_set_on_disconnect_callback) setOnDisconnectCallback_ = nullptr;
  decltype(&radar_scene_subscriber_set_on_message_arrived_callback) setOnMessageArrivedCallback_ = nullptr;
  decltype(&radar_scene_subscriber_set_bounding_box_enabled) setBoundingBoxEnabled_ = nullptr;
  decltype(&radar_scene_subscriber_set_polygon_enabled) setPolygonEnabled_ = nullptr;
  decltype(&radar_scene_subscriber_set_velocity_enabled) setVelocityEnabled_ = nullptr;
  decltype(&radar_scene_subscriber_set_raw_enabled) setRawEnabled_ = nullptr;
  decltype(&radar_scene_subscriber_set_reconnect) setReconnect_ = nullptr;
  decltype(&radar_scene_subscriber_get_object_classifications) getObjectClassifications_ = nullptr;
  decltype(&radar_scene_subscriber_get_object_classification) getObjectClassification_ = nullptr;
};

// The radar transform library, loaded by file name.
class LibwavemapWrapper {
 public:
  static constexpr const char* kFileName = "libwavemap.so.0";

  bool start();
  void stop();
  bool isLoaded() const { return handle_ != nullptr; }

  // These log "libwavemap: %s (code %d, %s)\n" when the library reports a failure.
  bool createTransformContext(RadarTransform** context);
  bool connect(RadarTransform* context);
  bool run(RadarTransform* context);

  void freeContext(RadarTransform* context) { free_(context); }
  int getFd(RadarTransform* context) { return getFd_(context); }
  void setCameraChangedCallback(RadarTransform* context, radartransform_camera_changed_callback callback) {
    setCameraChangedCallback_(context, callback, nullptr);
  }
  void setErrorCallback(RadarTransform* context, radartransform_error_callback callback) {
    setErrorCallback_(context, callback, nullptr);
  }

 private:
  void* handle_ = nullptr;
  decltype(&radartransform_create) create_ = nullptr;
  decltype(&radartransform_free) free_ = nullptr;
  decltype(&radartransform_connect) connect_ = nullptr;
  decltype(&radartransform_disconnect) disconnect_ = nullptr;
  decltype(&radartransform_get_fd) getFd_ = nullptr;
  decltype(&radartransform_run) run_ = nullptr;
  decltype(&radartransform_set_camera_changed_callback) setCameraChangedCallback_ = nullptr;
  decltype(&radartransform_set_error_callback) setErrorCallback_ = nullptr;
};

// True while the scene library is loaded.
bool isSceneLibraryLoadedForTest();
// The radar class table as it stands.
std::map<unsigned, std::string> radarClassificationsForTest();

}  // namespace ovk::Radar
