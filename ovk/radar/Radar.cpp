/*
 * Turns frames from a radar scene library into Scene objects for per-source callbacks, and
 * separately drives a transform library from a poll thread of its own. Both halves keep their data
 * in one process-wide State. On the scene side, subscribe() loads the library if needed and builds
 * a Subscription whose address serves as user data; onFrame() finds it again by that address, and
 * radarDataCallback() decodes the frame through createSceneProto() and createObjectProto(). On the
 * transform side, connect() sets up the context and callbacks before starting pollLoop(), and
 * disconnect() undoes this in reverse, joining the thread first.
 */
#include "ovk/radar/Radar.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "ovk/sys/Log.h"
#include "ovk/sys/Module.h"
#include "ovk/video/Video.h"
#include "schemas/radar_scene.pb.h"

namespace ovk::Radar {
namespace {

// Process-wide. The subscriptions and the libraries are changed from one thread
// at a time (the dispatcher and start-up); the class table also from the
// scene library's threads.
struct State {
  // Changed only on the dispatcher's thread, under subscriptionMutex; the
  // library's threads read it under that lock, which a frame's callback holds
  // to its end, so a subscription taken out of the map gets no more calls.
  std::mutex subscriptionMutex;
  std::map<int, std::unique_ptr<Subscription>> subscriptions;
  // Its function pointers are valid only while the library is loaded, so each Subscription has to
  // be destroyed before stop() is called on this.
  RadarSceneWrapper scenes;

  std::mutex classMutex;  // guards classes
  // Taken while subscriptionMutex is already held, both when a frame is decoded and when a
  // subscription is set up. Code holding classMutex must therefore not go on to take
  // subscriptionMutex, or the two orders could deadlock.
  std::map<unsigned, std::string> classes;

  LibwavemapWrapper transform;
  RadarTransform* context = nullptr;
  // Minus one means no descriptor is open, which disconnect() relies on to skip the close.
  int wakeFd = -1;
  std::function<void(std::string)> onCameraChanged;
  std::thread pollThread;
};

// Allocated once and not deleted, so no destructor runs at process exit. Destroying a std::thread
// that is still joinable would terminate the process, and library threads may still be reading
// this state.
State& state() {
  static State* s = new State;
  return *s;
}

// The library's message text, which need not be terminated within the record.
std::string messageOf(const RadarTransformError& error) {
  return std::string(error.message, strnlen(error.message, sizeof error.message));
}

// A late callback may name a subscription already gone: it is looked up by
// the pointer's value among the live ones and never read through.
void onFrame(void* frame, void* userData) {
  // The lock is held through the user's callback. Since std::mutex is not recursive, a callback
  // must not call subscribe() or unsubscribe() itself, and a slow one holds up the frames of the
  // other sources.
  State& s = state();
  std::lock_guard<std::mutex> lock(s.subscriptionMutex);
  for (const auto& entry : s.subscriptions) {
    if (userData != nullptr && entry.second.get() == userData) {
      // Ownership of the frame passes on here: radarDataCallback() frees it, so this path must
      // not.
      entry.second->radarDataCallback(frame);
      return;
    }
  }
  // No live subscription matched, so nobody else will release the buffer.
  std::free(frame);
}

void onCameraChanged(const char* text, size_t length, void* /*userData*/) {
  // Read without a lock: connect() stores the function before it starts the poll thread, so it
  // must not be replaced while that thread runs.
  const auto& function = state().onCameraChanged;
  if (!function) return;
  // The text comes with a length and is not assumed to be terminated. A null text becomes an empty
  // string, because building a std::string from a null pointer is undefined.
  function(text != nullptr ? std::string(text, length) : std::string());
}

void logRadarTransformError(const RadarTransformError* error, void* /*userData*/) {
  if (error == nullptr) return;
  ovk::log::write(LOG_WARNING, "Radar transform error code %d: %s\n", static_cast<int>(error->code),
                  messageOf(*error).c_str());
}

// Runs until disconnect() makes wakeFd readable. It uses the context and the library's functions
// throughout, so both have to outlive the thread.
void pollLoop() {
  State& s = state();
  const int libraryFd = s.transform.getFd(s.context);
  s.transform.connect(s.context);
  for (;;) {
    pollfd fds[2] = {{s.wakeFd, POLLIN, 0}, {libraryFd, POLLIN, 0}};
    // The timeout of -1 waits without limit, so only one of the two descriptors or a signal ends
    // the wait. An interrupted call is logged and tried again.
    if (poll(fds, 2, -1) < 0) {
      ovk::log::write(LOG_WARNING, "poll: %s\n", std::strerror(errno));
      continue;
    }
    // Looked at before the library's descriptor, so a stop request wins even when library data is
    // pending. The counter is left unread, as the descriptor is closed after the join.
    if (fds[0].revents & POLLIN) return;
    if (fds[1].revents & POLLIN) s.transform.run(s.context);
  }
}

// Keeps only x and y of each point, in message order; an elevation in the message is dropped.
std::unique_ptr<Geometry::Polygon> polygonOf(const RadarScene::Polygon& polygon) {
  std::vector<Geometry::PointType<float>> points;
  for (const RadarScene::Point& p : polygon.points()) points.push_back({p.x(), p.y()});
  return std::make_unique<Geometry::Polygon>(std::move(points));
}

}  // namespace

bool RadarSceneWrapper::start() {
  // Set before dlopen so the library finds it from its first code on. The last argument replaces
  // any value already in the environment.
  setenv("RADAR_USE_SCENE_TRANSFORMATIOND", "1", 1);
  try {
    handle_ = dlopen(kFileName, RTLD_LAZY);
    if (handle_ == nullptr) throw std::runtime_error("Could not open radar_scene_subscriber module");
    lookUp(handle_, create_, "radar_scene_subscriber_create");
    lookUp(handle_, delete_, "radar_scene_subscriber_delete");
    lookUp(handle_, subscribe_, "radar_scene_subscriber_subscribe");
    lookUp(handle_, unsubscribe_, "radar_scene_subscriber_unsubscribe");
    lookUp(handle_, setOnDisconnectCallback_, "radar_scene_subscriber_set_on_disconnect_callback");
    lookUp(handle_, setOnMessageArrivedCallback_, "radar_scene_subscriber_set_on_message_arrived_callback");
    lookUp(handle_, setBoundingBoxEnabled_, "radar_scene_subscriber_set_bounding_box_enabled");
    lookUp(handle_, setPolygonEnabled_, "radar_scene_subscriber_set_polygon_enabled");
    lookUp(handle_, setVelocityEnabled_, "radar_scene_subscriber_set_velocity_enabled");
    lookUp(handle_, setRawEnabled_, "radar_scene_subscriber_set_raw_enabled");
    lookUp(handle_, setReconnect_, "radar_scene_subscriber_set_reconnect");
    lookUp(handle_, getObjectClassifications_, "radar_scene_subscriber_get_object_classifications");
    lookUp(handle_, getObjectClassification_, "radar_scene_subscriber_get_object_classification");
    return true;
  } catch (const std::runtime_error& e) {
    // Drops whatever was looked up before the failure, so isLoaded() is false again and a later
    // start() begins afresh.
    stop();
    ovk::log::write(LOG_WARNING, "Failed to load radar_scene_subscriber. %s\n", e.what());
    return false;
  }
}

void RadarSceneWrapper::stop() {
  // The module is closed first, while the handle is still known. Assigning a fresh wrapper then
  // nulls the handle and all function pointers, so none is left pointing into the closed library.
  closeModule(handle_, kFileName);
  *this = RadarSceneWrapper();
}

// Like the other forwarding methods, this calls through a pointer that is null until start() has
// succeeded. The result is not logged here; the Subscription constructor checks it for null.
RadarSceneSubscriber* RadarSceneWrapper::createSubscriber(int sourceIndex, int dataFormat, void* userData) {
  return create_(sourceIndex, dataFormat, userData);
}

// The code goes to the logger whatever its value and is also returned, a pattern the setters and
// the subscribe and unsubscribe calls below share.
int RadarSceneWrapper::deleteSubscriber(RadarSceneSubscriber* subscriber) {
  const int code = delete_(subscriber);
  Video::logSceneSubscriberError(code, "deleteSubscriber");
  return code;
}

int RadarSceneWrapper::subscribe(RadarSceneSubscriber* subscriber) {
  const int code = subscribe_(subscriber);
  Video::logSceneSubscriberError(code, "subscribe");
  return code;
}

int RadarSceneWrapper::unsubscribe(RadarSceneSubscriber* subscriber) {
  const int code = unsubscribe_(subscriber);
  Video::logSceneSubscriberError(code, "unsubscribe");
  return code;
}

int RadarSceneWrapper::setOnMessageArrivedCallback(RadarSceneSubscriber* subscriber,
                                                   radar_scene_subscriber_message_arrived_callback callback) {
  const int code = setOnMessageArrivedCallback_(subscriber, callback);
  Video::logSceneSubscriberError(code, "setOnMessageArrivedCallback");
  return code;
}

int RadarSceneWrapper::setBoundingBoxEnabled(RadarSceneSubscriber* subscriber) {
  const int code = setBoundingBoxEnabled_(subscriber);
  Video::logSceneSubscriberError(code, "setBoundingBoxEnabled");
  return code;
}

int RadarSceneWrapper::setPolygonEnabled(RadarSceneSubscriber* subscriber) {
  const int code = setPolygonEnabled_(subscriber);
  Video::logSceneSubscriberError(code, "setPolygonEnabled");
  return code;
}

int RadarSceneWrapper::setVelocityEnabled(RadarSceneSubscriber* subscriber) {
  const int code = setVelocityEnabled_(subscriber);
  Video::logSceneSubscriberError(code, "setVelocityEnabled");
  return code;
}

int RadarSceneWrapper::setRawEnabled(RadarSceneSubscriber* subscriber) {
  const int code = setRawEnabled_(subscriber);
  Video::logSceneSubscriberError(code, "setRawEnabled");
  return code;
}

int RadarSceneWrapper::setReconnect(RadarSceneSubscriber* subscriber, bool reconnect) {
  const int code = setReconnect_(subscriber, reconnect);
  Video::logSceneSubscriberError(code, "setReconnect");
  return code;
}

// Returns the count unlogged; setupRadarClassifications() treats anything below 1 as a failure.
int RadarSceneWrapper::getObjectClassifications(RadarSceneSubscriber* subscriber, const char*** names) {
  return getObjectClassifications_(subscriber, names);
}

bool LibwavemapWrapper::start() {
  try {
    handle_ = dlopen(kFileName, RTLD_LAZY);
    if (handle_ == nullptr) throw std::runtime_error("Could not open libwavemap module");
    lookUp(handle_, create_, "radartransform_create");
    lookUp(handle_, free_, "radartransform_free");
    lookUp(handle_, connect_, "radartransform_connect");
    lookUp(handle_, disconnect_, "radartransform_disconnect");
    lookUp(handle_, getFd_, "radartransform_get_fd");
    lookUp(handle_, run_, "radartransform_run");
    lookUp(handle_, setCameraChangedCallback_, "radartransform_set_camera_changed_callback");
    lookUp(handle_, setErrorCallback_, "radartransform_set_error_callback");
    return true;
  } catch (const std::runtime_error& e) {
    // As in the scene wrapper, a partly filled set of pointers is cleared, so isLoaded() is true
    // only after a complete lookup.
    stop();
    ovk::log::write(LOG_WARNING, "Failed to load libwavemap: %s\n", e.what());
    return false;
  }
}

void LibwavemapWrapper::stop() {
  closeModule(handle_, kFileName);
  *this = LibwavemapWrapper();
}

bool LibwavemapWrapper::createTransformContext(RadarTransform** context) {
  // Zeroed first, so that if the library fails without filling it in, the log shows an empty
  // message and code 0 instead of stray memory.
  RadarTransformError error{};
  if (create_(context, &error)) return true;
  ovk::log::write(LOG_WARNING, "libwavemap: %s (code %d, %s)\n", messageOf(error).c_str(), static_cast<int>(error.code),
                  "createTransformContext");
  return false;
}

bool LibwavemapWrapper::connect(RadarTransform* context) {
  RadarTransformError error{};
  if (connect_(context, &error)) return true;
  ovk::log::write(LOG_WARNING, "libwavemap: %s (code %d, %s)\n", messageOf(error).c_str(), static_cast<int>(error.code),
                  "connect");
  return false;
}

bool LibwavemapWrapper::run(RadarTransform* context) {
  RadarTransformError error{};
  if (run_(context, &error)) return true;
  ovk::log::write(LOG_WARNING, "libwavemap: %s (code %d, %s)\n", messageOf(error).c_str(), static_cast<int>(error.code),
                  "run");
  return false;
}

// Must not be called again before disconnect(): assigning to a std::thread that is still joinable
// terminates the process.
bool connect(std::function<void(std::string)> cameraChanged) {
  State& s = state();
  if (!s.transform.start()) return false;
  // Starts at zero and so is not readable; the single 1 written by disconnect() is what wakes the
  // poll loop.
  s.wakeFd = eventfd(0, EFD_SEMAPHORE);
  if (s.wakeFd < 0) {
    ovk::log::write(LOG_WARNING, "eventfd failed: %s\n", std::strerror(errno));
    return false;
  }
  if (!s.transform.createTransformContext(&s.context)) {
    // The library may have written to the pointer before failing; nulling it keeps disconnect()
    // from freeing a context that was never made.
    s.context = nullptr;
    close(s.wakeFd);
    s.wakeFd = -1;
    return false;
  }
  s.onCameraChanged = std::move(cameraChanged);
  s.transform.setCameraChangedCallback(s.context, onCameraChanged);
  s.transform.setErrorCallback(s.context, logRadarTransformError);
  // Started last, because the thread reads the descriptor, context and callbacks set above without
  // a lock.
  s.pollThread = std::thread(pollLoop);
  return true;
}

// Each step checks that there is something to undo, so this can be called after a failed connect()
// or twice in a row.
void disconnect() {
  State& s = state();
  if (s.pollThread.joinable()) {
    const std::uint64_t one = 1;
    // An eventfd takes its value as an 8-byte integer, hence the std::uint64_t and the check for a
    // full write.
    if (write(s.wakeFd, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
      ovk::log::write(LOG_WARNING, "Failed to write to eventfd to stop connection thread: %s\n", std::strerror(errno));
    }
    // Has to come before the close, the free and the unload below, since the loop uses all three
    // until it returns.
    s.pollThread.join();
  }
  if (s.wakeFd >= 0) {
    close(s.wakeFd);
    s.wakeFd = -1;
  }
  if (s.context != nullptr) {
    s.transform.freeContext(s.context);
    s.context = nullptr;
  }
  if (s.transform.isLoaded()) s.transform.stop();
}

// In the body, callback names the moved-from parameter, not the member, so the member is the one
// to use if it is ever needed here.
Subscription::Subscription(int source, unsigned flags, SceneCallback callback)
    : source(source), flags(flags), callback(std::move(callback)) {
  RadarSceneWrapper& library = state().scenes;
  // Passing this ties the object to its address: it must not be copied, and onFrame() compares
  // frames' user data against it.
  subscriber = library.createSubscriber(-1, 3, this);
  if (subscriber == nullptr) {
    ovk::log::write(LOG_ERR, "Could not create subscriber for radar scene data\n");
    return;
  }
  // Flags are single bits tested one by one: 1 | 2 | 4 = 7 switches on boxes, polygons and
  // velocity but leaves raw data off, as bit 8 is clear.
  if (flags & kBoundingBoxFlag) library.setBoundingBoxEnabled(subscriber);
  if (flags & kPolygonFlag) library.setPolygonEnabled(subscriber);
  if (flags & kVelocityFlag) library.setVelocityEnabled(subscriber);
  if (flags & kRawFlag) library.setRawEnabled(subscriber);
  library.setReconnect(subscriber, true);
  library.setOnMessageArrivedCallback(subscriber, onFrame);
  // Done before subscribing, as is setting the callback, so the first frame already has a handler
  // and a class table to look names up in.
  setupRadarClassifications();
  const int code = library.subscribe(subscriber);
  // A failure here is only logged. The subscriber stays set, so hasSubscriber() is true and
  // subscribe() still keeps this object and returns true.
  if (code != 0) ovk::log::write(LOG_WARNING, "Could not subscribe to radar scene data. Code: %d\n", code);
}

Subscription::~Subscription() {
  // Nothing was created, so there is nothing to hand back. Otherwise the library must still be
  // loaded at this point.
  if (subscriber == nullptr) return;
  RadarSceneWrapper& library = state().scenes;
  library.unsubscribe(subscriber);
  library.deleteSubscriber(subscriber);
}

// The array index becomes the class id: names {"Car", null} give 0 = "Car" and 1 = "Unknown". The
// table is shared by all sources, so each new subscription replaces it whole, and a failed query
// leaves it empty.
void Subscription::setupRadarClassifications() {
  const char** names = nullptr;
  const int count = state().scenes.getObjectClassifications(subscriber, &names);
  std::map<unsigned, std::string> classes;
  if (count < 1) {
    ovk::log::write(LOG_WARNING, "Failed to get object classifications from radar-scene-provider\n");
  } else {
    for (int i = 0; i < count; ++i) {
      const char* name = names != nullptr ? names[i] : nullptr;
      classes[static_cast<unsigned>(i)] = name != nullptr ? name : "Unknown";
    }
  }
  setRadarClassificationsMap(std::move(classes));
}

void Subscription::radarDataCallback(void* frame) {
  std::unique_ptr<Scene> scene;
  if (frame != nullptr) {
    const auto* bytes = static_cast<const unsigned char*>(frame);
    // The prefix counts itself: bytes 00 00 01 2C give 300, so 296 bytes are parsed from offset 4.
    // Widening to unsigned before shifting avoids overflow into the sign bit; a first byte of 0x80
    // or more ends up negative and fails the lower bound.
    const auto length = static_cast<std::int32_t>(static_cast<std::uint32_t>(bytes[0]) << 24 |
                                                  static_cast<std::uint32_t>(bytes[1]) << 16 |
                                                  static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3]);
    // The frame has no byte count besides its prefix; a prefix above the
    // ceiling is not trusted to lie within the buffer.
    if (length > 4 && length <= kMaxSerializedSceneSize) {
      RadarScene::Scene message;
      if (message.ParseFromArray(bytes + 4, length - 4)) {
        scene = createSceneProto(message, source);
      } else {
        ovk::log::write(LOG_WARNING, "Could not parse scene data\n");
      }
    } else {
      ovk::log::write(LOG_WARNING, "Got invalid serialized scene size %d\n", length);
    }
    // The scene holds its own copies by now, so the buffer can go before the callback runs.
    std::free(frame);
  }
  // Also called for a null, badly sized or unparsable frame, with an empty pointer. The callback
  // may move the scene out; whatever it leaves is destroyed on return.
  if (callback) callback(scene);
}

bool subscribe(int source, unsigned flags, SceneCallback callback) {
  State& s = state();
  // The map is read without the lock because only this thread changes it. With other subscriptions
  // present the library is already loaded, so it is started only for the first one.
  if (s.subscriptions.empty() && !s.scenes.isLoaded() && !s.scenes.start()) return false;
  if (s.subscriptions.count(source) > 0) {
    ovk::log::write(LOG_WARNING, "Cannot have multiple radar subscriptions on one source\n");
    return false;
  }
  std::unique_ptr<Subscription> subscription;
  {
    // Frames arriving before the subscription is in the map wait for it.
    std::lock_guard<std::mutex> lock(s.subscriptionMutex);
    // Runs the whole library setup under the lock, including the class table update, which takes
    // classMutex inside it.
    subscription = std::make_unique<Subscription>(source, flags, std::move(callback));
    if (subscription->hasSubscriber()) {
      // Moving the unique_ptr leaves the object where it is, so the address given to the library
      // still matches.
      s.subscriptions[source] = std::move(subscription);
      return true;
    }
  }
  // Kept, it would deliver nothing for the rest of the run and refuse a
  // later subscribe of the source as a duplicate.
  subscription.reset();
  // Only after the reset above, and only when no other source still needs the library.
  if (s.subscriptions.empty()) s.scenes.stop();
  return false;
}

// The version is accepted but has no effect on the subscription.
bool subscribe(int source, unsigned flags, SceneCallback callback, RadarSceneVersion /*version*/) {
  return subscribe(source, flags, std::move(callback));
}

void unsubscribe(int source) {
  State& s = state();
  auto found = s.subscriptions.find(source);
  if (found != s.subscriptions.end()) {
    std::unique_ptr<Subscription> subscription;
    {
      // Waits for a callback in progress to end. Once the entry is erased, later frames for it
      // find no match in onFrame() and are just freed.
      std::lock_guard<std::mutex> lock(s.subscriptionMutex);
      subscription = std::move(found->second);
      s.subscriptions.erase(found);
    }
    // Done outside the lock, so a library thread waiting in onFrame() can get through while the
    // library unsubscribes and deletes; holding it could deadlock if those calls wait for that
    // thread.
    subscription.reset();
  }
  // Reached for an unknown source too. The last subscription is already destroyed here, so its
  // destructor has finished with the library's functions.
  if (s.subscriptions.empty() && s.scenes.isLoaded()) s.scenes.stop();
}

std::unique_ptr<Scene> createSceneProto(const RadarScene::Scene& message, int source) {
  auto scene = std::make_unique<Scene>();
  scene->source = source;
  if (message.has_time_case() == RadarScene::Scene::kTime) {
    // The fraction is cut off, not rounded: a time of 1999 gives 1. Without a time the default of
    // -1 stays.
    scene->timestamp = static_cast<std::int64_t>(message.time() / 1000u);
  }
  for (const RadarScene::Object& object : message.objects()) scene->objects.push_back(createObjectProto(object));
  return scene;
}

// The case checks tell a field that was sent as zero from one that is absent. Absent fields keep
// the defaults of Object, such as id -1 and confidence 0.0; the class name follows its own rules
// below.
std::unique_ptr<Object> createObjectProto(const RadarScene::Object& message) {
  using O = RadarScene::Object;
  auto object = std::make_unique<Object>();
  if (message.has_boundingbox_case() == O::kBoundingBox) {
    const RadarScene::BoundingBox& box = message.bounding_box();
    object->boundingBox = std::make_unique<Geometry::Polygon>(box.left(), box.right(), box.bottom(), box.top());
  }
  if (message.has_confidence_case() == O::kConfidence) object->confidence = message.confidence();
  // The class name starts as "unknown". It is emptied when there are no labels, when the one label
  // has no class id, or when the id is not in the table; it stays "unknown" when the label list
  // holds zero or several entries.
  if (message.has_labels_case() != O::kLabels) {
    object->className.clear();
  } else if (message.labels().labels_size() != 1) {
    ovk::log::write(LOG_WARNING, "Got %d labels. Expected only one label.\n", message.labels().labels_size());
  } else if (const RadarScene::Label& label = message.labels().labels(0);
             label.has_class_id_case() == RadarScene::Label::kClassId) {
    State& s = state();
    // The table can be replaced by a new subscription, so the name is copied out while the lock is
    // held.
    std::lock_guard<std::mutex> lock(s.classMutex);
    auto name = s.classes.find(label.class_id());
    object->className = name != s.classes.end() ? name->second : std::string();
  } else {
    ovk::log::write(LOG_WARNING, "One label found, but class id was not set.\n");
    object->className.clear();
  }
  if (message.has_covariance_case() == O::kCovariance) {
    object->covariance.assign(message.covariance().values().begin(), message.covariance().values().end());
  }
  if (message.has_object_id_case() == O::kObjectId) object->id = static_cast<int>(message.object_id());
  if (message.has_velocity_case() == O::kVelocity) object->velocity = {message.velocity().vx(), message.velocity().vy()};
  if (message.has_polygon_case() == O::kPolygon) object->polygon = polygonOf(message.polygon());
  if (message.has_position_case() == O::kPosition) {
    const RadarScene::Point& p = message.position();
    object->position.x = p.x();
    object->position.y = p.y();
    // x and y are kept even without an elevation; z then stays 0.0 and the gap is logged for each
    // such object.
    if (p.has_z_case() == RadarScene::Point::kZ) {
      object->position.z = p.z();
    } else {
      ovk::log::write(LOG_WARNING, "Object position does not have elevation!\n");
    }
  }
  if (message.has_velocity3d_case() == O::kVelocity3D) {
    const RadarScene::Velocity& v = message.velocity3d();
    object->velocity3d.x = v.vx();
    object->velocity3d.y = v.vy();
    if (v.has_vz_case() == RadarScene::Velocity::kVz) {
      object->velocity3d.z = v.vz();
    } else {
      ovk::log::write(LOG_WARNING, "Object velocity (3D) does not have elevation!\n");
    }
  }
  return object;
}

// Replaces the table instead of merging, so ids missing from the new one resolve to an empty name
// from then on.
void setRadarClassificationsMap(std::map<unsigned, std::string> classes) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.classMutex);
  s.classes = std::move(classes);
}

bool isSceneLibraryLoadedForTest() { return state().scenes.isLoaded(); }

std::map<unsigned, std::string> radarClassificationsForTest() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.classMutex);
  // The copy is made before the lock is released, so the caller can read it while the table
  // changes.
  return s.classes;
}

}  // namespace ovk::Radar
