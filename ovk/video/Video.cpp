/*
 * Keeps up to one subscription per video source with a library loaded at run time, and hands
 * arriving scenes to the source's callback in decoded form. subscribe() loads the library for the
 * first source and tries at once; a source that is refused, or disconnected later, waits in the
 * pending map until a retry pass moves it to the active one. onSceneArrived finds the live record,
 * decodes the buffer through createScene and calls back without the video lock. That lock guards
 * both maps, and unsubscribing the last source stops the retry thread before the library is
 * unloaded.
 */
#include "ovk/video/Video.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "ovk/sys/Log.h"
#include "ovk/sys/Module.h"
#include "ovk/sys/PeriodicRetry.h"
#include "platform/trackfeed/trackfeed.h"

namespace ovk::Video {
namespace {

constexpr auto kRetryPeriod = std::chrono::milliseconds(500);
// A tracker that is not up yet fails every retry: its first failure is
// logged, then every fifth, as the detector input does.
constexpr int kLogFailureEvery = 5;

// Process-wide; never destroyed, so that library threads still running at
// exit find it intact.
struct State {
  std::mutex mutex;  // the video lock: guards the maps and the library
  // A source is in one of the two maps at most whenever the lock is free. Only active records hold
  // a library subscriber; in a pending one the pointer is null.
  std::map<int, std::unique_ptr<Subscription>> active;
  std::map<int, std::unique_ptr<Subscription>> pending;
  VideoSceneWrapper library;
  std::atomic<bool> stop{false};  // the last subscription is being shut down
  std::map<int, int> failures;    // per source, failed attempts since it last subscribed
};

State& state() {
  static State* s = new State;
  return *s;
}

void onSceneArrived(void* buffer, void* userData);
void onSubscriberDisconnect(void* userData);

// Counts a failed attempt of the source; true when it is one to log.
bool logThisFailure(State& s, int source) { return s.failures[source]++ % kLogFailureEvery == 0; }

// The subscription attempt; the video lock is held.
bool trySubscribe(State& s, Subscription& record) {
  // The record's address becomes the user data of both callbacks, so a record must stay at that
  // address while it is subscribed. A callback on another thread that comes before the record is
  // in the active map waits for the lock, which the caller holds until then.
  record.subscriber = s.library.createSubscriber(record.source, record.version == VIDEO_SCENE_VERSION_1 ? 1 : 2, &record);
  if (record.subscriber == nullptr) {
    // Without a provider there may be no subscriber either; retry it like a
    // refused subscribe rather than losing the source for the whole run.
    if (s.pending.count(record.source) == 0) {
      // Reached from subscribe(), whose own record is dropped after a failure: the copy keeps the
      // request for the retry. In a retry pass the source is already pending, so the map does not
      // change while the pass walks it.
      s.pending[record.source] = std::make_unique<Subscription>(Subscription{record.source, nullptr, record.flags,
                                                                              record.version, record.callback});
    }
    if (logThisFailure(s, record.source)) {
      ovk::log::write(LOG_WARNING, "Could not create a video scene subscriber for source %d\n", record.source);
    }
    return false;
  }
  // A setter that fails logs its code and the attempt goes on; the code of subscribe alone decides
  // the outcome.
  if (record.flags & kBoundingBoxFlag) s.library.setBoundingBoxEnabled(record.subscriber);
  if (record.flags & kPolygonFlag) s.library.setPolygonEnabled(record.subscriber);
  if (record.flags & kVelocityFlag) s.library.setVelocityEnabled(record.subscriber);
  if (record.flags & kLowConfidentFlag) s.library.setLowConfidentEnabled(record.subscriber);
  s.library.setOnMessageArrivedCallback(record.subscriber, onSceneArrived);
  s.library.setOnDisconnectCallback(record.subscriber, onSubscriberDisconnect);
  // The wrapper is told not to log, since logThisFailure below decides: the failures numbered 1,
  // 6, 11 and so on are logged, about one line in 2.5 s at the retry period of 500 ms.
  const int code = s.library.subscribe(record.subscriber, false);
  if (code == 0) {
    s.failures.erase(record.source);
    return true;
  }
  if (s.pending.count(record.source) == 0) {
    s.pending[record.source] =
        std::make_unique<Subscription>(Subscription{record.source, nullptr, record.flags, record.version, record.callback});
  }
  if (logThisFailure(s, record.source)) {
    logSceneSubscriberError(code, "subscribe");
    ovk::log::write(LOG_WARNING, "Could not subscribe to scene data. Code: %d\n", code);
  }
  // The next attempt creates a subscriber of its own, so the refused one is deleted here rather
  // than kept.
  s.library.deleteSubscriber(record.subscriber);
  record.subscriber = nullptr;
  return false;
}

// A late callback may name a record already gone: the live records are
// searched by the pointer's value, and it is never read through. The video
// lock is held.
std::map<int, std::unique_ptr<Subscription>>::iterator liveRecordOf(State& s, const void* userData) {
  return std::find_if(s.active.begin(), s.active.end(),
                      [userData](const auto& entry) { return entry.second.get() == userData; });
}

void onSceneArrived(void* buffer, void* userData) {
  State& s = state();
  bool found = false;
  unsigned flags = 0;
  SceneCallback callback;
  int source = 0;
  if (userData != nullptr) {
    // The lock is held only to copy what is needed. The callback then runs without it, so it may
    // call functions that take the lock, and the copy stays valid if the record is removed
    // meanwhile.
    std::lock_guard<std::mutex> lock(s.mutex);
    auto entry = liveRecordOf(s, userData);
    if (entry != s.active.end()) {
      found = true;
      source = entry->second->source;
      flags = entry->second->flags;
      callback = entry->second->callback;
    }
  }
  if (found) {
    std::unique_ptr<Scene> scene = createScene(buffer, flags, source);
    if (callback) callback(std::move(scene));
  }
  // The buffer is freed here on every normal path, also when no live record matched; createScene
  // only reads from it and leaves it to its caller.
  std::free(buffer);
}

void onSubscriberDisconnect(void* userData) {
  if (userData == nullptr) return;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // No match means that unsubscribe() took the record first and deletes the subscriber itself.
  // Since both remove the record under the lock, only one of them gets to delete it.
  auto entry = liveRecordOf(s, userData);
  if (entry == s.active.end()) return;
  const int source = entry->first;
  std::unique_ptr<Subscription> owned = std::move(entry->second);
  s.active.erase(entry);
  s.library.deleteSubscriber(owned->subscriber);
  owned->subscriber = nullptr;
  // From here the next retry pass subscribes the source again with the same flags, version and
  // callback.
  if (s.pending.count(source) == 0) s.pending[source] = std::move(owned);
}

void retryPass() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::vector<int> subscribed;
  for (auto& [source, record] : s.pending) {
    if (trySubscribe(s, *record)) subscribed.push_back(source);
  }
  // Moved after the loop, because erasing an entry while walking the map would invalidate the
  // iterator in use. Only the owning pointer moves: the record keeps the address the library was
  // given.
  for (int source : subscribed) {
    s.active[source] = std::move(s.pending[source]);
    s.pending.erase(source);
  }
}

// Started under the video lock, stopped and joined with it released; never
// destroyed, like the state its passes use.
PeriodicRetry& retry() {
  static PeriodicRetry* r = new PeriodicRetry(retryPass);
  return *r;
}

// Converts n points of signed 16-bit pairs in 1/4096 into a polygon, each
// coordinate clamped to the image.
std::unique_ptr<Geometry::Polygon> outline(int count, const void* data) {
  std::vector<Geometry::PointType<float>> points;
  if (count > 0 && data != nullptr) {
    const auto* values = static_cast<const std::int16_t*>(data);
    // The count is in points, so 3 points read 6 values. For example 2048 gives 0.5, and 6144
    // would give 1.5 and is clamped to 1. Without points the result is an empty polygon, not null.
    for (int i = 0; i < count; ++i) {
      const float x = std::clamp(values[2 * i] / 4096.0f, -1.0f, 1.0f);
      const float y = std::clamp(values[2 * i + 1] / 4096.0f, -1.0f, 1.0f);
      points.push_back({x, y});
    }
  }
  return std::make_unique<Geometry::Polygon>(std::move(points));
}

std::vector<int> eventIds(const TrackEvent* event, int property) {
  const void* data = nullptr;
  const int count = scene_get_evt_prop(event, property, &data);
  std::vector<int> ids;
  if (count <= 0 || data == nullptr) return ids;
  const auto* values = static_cast<const std::int32_t*>(data);
  // Copied, so that the ids do not depend on the tracked scene, which createScene deletes before
  // it returns.
  ids.assign(values, values + count);
  return ids;
}

}  // namespace

// A deep copy: the outlines are cloned, and one that was not asked for stays null in the copy.
std::unique_ptr<Object> Object::clone() const {
  auto copy = std::make_unique<Object>();
  copy->id = id;
  copy->timestamp = timestamp;
  copy->velocityX = velocityX;
  copy->velocityY = velocityY;
  if (polygon) copy->polygon = polygon->clone();
  if (boundingBox) copy->boundingBox = boundingBox->clone();
  copy->confident = confident;
  copy->className = className;
  copy->reserved = reserved;
  return copy;
}

// Clones the objects one by one, so the copy shares none with the original. The entries of objects
// must not be null.
std::unique_ptr<Scene> Scene::clone() const {
  auto copy = std::make_unique<Scene>();
  copy->source = source;
  copy->timestamp = timestamp;
  for (const auto& object : objects) copy->objects.push_back(object->clone());
  copy->deletedObjectIds = deletedObjectIds;
  copy->merges = merges;
  copy->splits = splits;
  return copy;
}

std::unique_ptr<Scene> createScene(void* buffer, unsigned flags, int source) {
  auto scene = std::make_unique<Scene>();
  scene->source = source;
  TrackScene* tracked = scene_copy_from_area(buffer);
  // The caller still gets a scene, with its source set and no objects, so the callback is called
  // for a buffer that could not be decoded too.
  if (tracked == nullptr) return scene;

  const void* time = nullptr;
  if (scene_get_prop(tracked, TRACKFEED_SCENE_PROP_TIME, &time) == 1 && time != nullptr) {
    std::uint64_t value = 0;
    // Copied by bytes, as the pointer need not be aligned for a 64-bit read. The division cuts off
    // the rest: 1234567 becomes 1234. Without a time the scene keeps its default timestamp, and
    // the objects below take over the same value.
    std::memcpy(&value, time, sizeof value);
    scene->timestamp = static_cast<std::int64_t>(value / 1000);
  }
  for (const TrackObject* o = scene_next_object(tracked, nullptr); o != nullptr; o = scene_next_object(tracked, o)) {
    auto object = std::make_unique<Object>();
    object->id = scene_get_object_id(o);
    object->timestamp = scene->timestamp;
    const void* data = nullptr;
    if (flags & kVelocityFlag) {
      // Two values are expected, x then y, in 1/4096: 8192 becomes 2.0. Unlike the outlines they
      // are not clamped. Any other count leaves the object's defaults.
      if (scene_get_obj_prop(o, TRACKFEED_OBJ_PROP_VELOCITY, &data) == 2 && data != nullptr) {
        const auto* v = static_cast<const std::int32_t*>(data);
        object->velocityX = static_cast<float>(v[0]) / 4096.0f;
        object->velocityY = static_cast<float>(v[1]) / 4096.0f;
      }
    }
    if (flags & kPolygonFlag) {
      const int count = scene_get_obj_prop(o, TRACKFEED_OBJ_PROP_POLYGON, &data);
      object->polygon = outline(count, data);
    }
    if (flags & kBoundingBoxFlag) {
      const int count = scene_get_obj_prop(o, TRACKFEED_OBJ_PROP_BOX, &data);
      object->boundingBox = outline(count, data);
    }
    if (flags & kLowConfidentFlag) {
      const int count = scene_get_obj_prop(o, TRACKFEED_OBJ_PROP_CONFIDENCE, &data);
      // A negative count is a failure and logged; a count of 0 leaves confident at its default
      // without a word.
      if (count < 0) {
        ovk::log::write(LOG_WARNING, "Could not get confidence value for object\n");
      } else if (count > 0 && data != nullptr) {
        // The threshold is 1.0 in the 1/4096 scale: 4096 counts as confident, 4095 does not.
        object->confident = *static_cast<const std::int16_t*>(data) >= 4096;
      }
    }
    scene->objects.push_back(std::move(object));
  }
  // The events are walked once per action, and those of another action are skipped.
  for (int action : {TRACKFEED_EVENT_DELETE, TRACKFEED_EVENT_SPLIT, TRACKFEED_EVENT_MERGE}) {
    for (const TrackEvent* e = scene_next_event(tracked, nullptr); e != nullptr; e = scene_next_event(tracked, e)) {
      if (scene_get_event_action(e) != action) continue;
      std::vector<int> ids = eventIds(e, TRACKFEED_EVT_PROP_IDS);
      if (action == TRACKFEED_EVENT_DELETE) {
        scene->deletedObjectIds.insert(scene->deletedObjectIds.end(), ids.begin(), ids.end());
        continue;
      }
      std::vector<int> others = eventIds(e, TRACKFEED_EVT_PROP_OTHER_IDS);
      // A split or merge needs both sides. The first id stands for the one side and all others for
      // the other: ids {7} with others {8, 9} are stored as 7 and {8, 9}.
      if (ids.empty() || others.empty()) continue;
      (action == TRACKFEED_EVENT_SPLIT ? scene->splits : scene->merges).push_back({ids.front(), std::move(others)});
    }
  }
  // Ends the tracked copy made above; what the result holds was copied out of it before.
  scene_delete(tracked);
  return scene;
}

// Code 0 logs nothing, so the wrappers below pass on each code unchecked. Codes without a case of
// their own, such as -1 or -5, are logged as unknown.
void logSceneSubscriberError(int code, const char* operation) {
  switch (code) {
    case 0:
      return;
    case -2:
      ovk::log::write(LOG_WARNING, "Scene provider in invalid running state (%s).\n", operation);
      return;
    case -3:
      ovk::log::write(LOG_WARNING, "No valid scene provider available  (%s).\n", operation);
      return;
    case -4:
      ovk::log::write(LOG_WARNING, "Invalid data format to scene provider  (%s).\n", operation);
      return;
    case -6:
      ovk::log::write(LOG_WARNING, "System policy error, unauthorized API call (%s).\n", operation);
      return;
    default:
      ovk::log::write(LOG_WARNING, "Unknown error in subscriber in (%s).\n", operation);
      return;
  }
}

// Opens the library and finds each function the wrapper calls. If a step throws a runtime_error,
// stop() puts the wrapper back to its initial state, so that no part of the pointers stays set,
// and false is returned. The other methods need a start that returned true.
bool VideoSceneWrapper::start() {
  try {
    handle_ = dlopen(kFileName, RTLD_LAZY);
    if (handle_ == nullptr) throw std::runtime_error("Could not open video_scene_subscriber module");
    lookUp(handle_, create_, "video_scene_subscriber_create");
    lookUp(handle_, delete_, "video_scene_subscriber_delete");
    lookUp(handle_, subscribe_, "video_scene_subscriber_subscribe");
    lookUp(handle_, unsubscribe_, "video_scene_subscriber_unsubscribe");
    lookUp(handle_, setOnDisconnectCallback_, "video_scene_subscriber_set_on_disconnect_callback");
    lookUp(handle_, setOnMessageArrivedCallback_, "video_scene_subscriber_set_on_message_arrived_callback");
    lookUp(handle_, setBoundingBoxEnabled_, "video_scene_subscriber_set_bounding_box_enabled");
    lookUp(handle_, setPolygonEnabled_, "video_scene_subscriber_set_polygon_enabled");
    lookUp(handle_, setVelocityEnabled_, "video_scene_subscriber_set_velocity_enabled");
    lookUp(handle_, setLowConfidentEnabled_, "video_scene_subscriber_set_low_confident_enabled");
    return true;
  } catch (const std::runtime_error& e) {
    stop();
    ovk::log::write(LOG_WARNING, "Failed to load video_scene_subscriber. %s\n", e.what());
    return false;
  }
}

void VideoSceneWrapper::stop() {
  // The function pointers lead into the module, so the wrapper is reset right after closing it.
  // Subscribers have to be deleted before this, as that needs the library.
  closeModule(handle_, kFileName);
  *this = VideoSceneWrapper();
}

VideoSceneSubscriber* VideoSceneWrapper::createSubscriber(int source, int dataFormat, void* userData) {
  // Sources count from 1 here and from 0 in the library: source 1 is passed as 0.
  return create_(source - 1, dataFormat, userData);
}

int VideoSceneWrapper::deleteSubscriber(VideoSceneSubscriber* subscriber) {
  const int code = delete_(subscriber);
  logSceneSubscriberError(code, "deleteSubscriber");
  return code;
}

// The code is returned in either case; logFailure false leaves the logging to the caller, as
// trySubscribe does to thin out repeated failures.
int VideoSceneWrapper::subscribe(VideoSceneSubscriber* subscriber, bool logFailure) {
  const int code = subscribe_(subscriber);
  if (logFailure) logSceneSubscriberError(code, "subscribe");
  return code;
}

int VideoSceneWrapper::unsubscribe(VideoSceneSubscriber* subscriber) {
  const int code = unsubscribe_(subscriber);
  logSceneSubscriberError(code, "unsubscribe");
  return code;
}

int VideoSceneWrapper::setOnDisconnectCallback(VideoSceneSubscriber* subscriber,
                                               video_scene_subscriber_disconnect_callback callback) {
  const int code = setOnDisconnectCallback_(subscriber, callback);
  logSceneSubscriberError(code, "setOnDisconnectCallback");
  return code;
}

int VideoSceneWrapper::setOnMessageArrivedCallback(VideoSceneSubscriber* subscriber,
                                                   video_scene_subscriber_message_arrived_callback callback) {
  const int code = setOnMessageArrivedCallback_(subscriber, callback);
  logSceneSubscriberError(code, "setOnMessageArrivedCallback");
  return code;
}

int VideoSceneWrapper::setBoundingBoxEnabled(VideoSceneSubscriber* subscriber) {
  const int code = setBoundingBoxEnabled_(subscriber);
  logSceneSubscriberError(code, "setBoundingBoxEnabled");
  return code;
}

int VideoSceneWrapper::setPolygonEnabled(VideoSceneSubscriber* subscriber) {
  const int code = setPolygonEnabled_(subscriber);
  logSceneSubscriberError(code, "setPolygonEnabled");
  return code;
}

int VideoSceneWrapper::setVelocityEnabled(VideoSceneSubscriber* subscriber) {
  const int code = setVelocityEnabled_(subscriber);
  logSceneSubscriberError(code, "setVelocityEnabled");
  return code;
}

int VideoSceneWrapper::setLowConfidentEnabled(VideoSceneSubscriber* subscriber) {
  const int code = setLowConfidentEnabled_(subscriber);
  logSceneSubscriberError(code, "setLowConfidentEnabled");
  return code;
}

void subscribe(int source, unsigned flags, VideoSceneVersion version, SceneCallback callback) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Set while unsubscribe() works without the lock: a source taken on in that gap would lose its
  // library when the shutdown goes on.
  if (s.stop) {
    ovk::log::write(LOG_WARNING,
                    "Cannot subscribe to a new video source while the last one is in the process of shutting down\n");
    return;
  }
  // A pending source counts as subscribed too: a second record would give it
  // two library subscribers once the retry succeeds.
  if (s.active.count(source) > 0 || s.pending.count(source) > 0) {
    ovk::log::write(LOG_WARNING, "Cannot have multiple video subscriptions on one source\n");
    return;
  }
  const bool first = s.active.empty() && s.pending.empty();
  // When the library cannot be loaded nothing is recorded and no retry follows: the caller has to
  // subscribe again.
  if (first && !s.library.isLoaded() && !s.library.start()) return;
  auto record = std::make_unique<Subscription>(Subscription{source, nullptr, flags, version, std::move(callback)});
  if (trySubscribe(s, *record)) s.active[source] = std::move(record);
  // The retry thread is started even if the first attempt went through, because a later disconnect
  // makes the source pending. Its passes take the video lock, so none runs before this function
  // returns.
  if (first && !retry().isRunning()) {
    s.stop = false;
    retry().start(kRetryPeriod);
  }
}

void unsubscribe(int source) {
  State& s = state();
  std::unique_ptr<Subscription> record;
  bool fromActive = false;
  bool stopping = false;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // A later subscription of the source counts its failures from the start, so its first one is
    // logged again.
    s.failures.erase(source);
    // A pending record has no library subscriber, so removing it from the map is enough.
    if (auto found = s.pending.find(source); found != s.pending.end()) {
      record = std::move(found->second);
      s.pending.erase(found);
    } else if (auto active = s.active.find(source); active != s.active.end()) {
      record = std::move(active->second);
      s.active.erase(active);
      fromActive = true;
    }
    // Looked at even if the source was unknown. One with others left keeps both the library and
    // the retry thread.
    if (s.active.empty() && s.pending.empty() && (s.library.isLoaded() || retry().isRunning())) {
      s.stop = true;
      stopping = true;
    }
  }
  // The library is called with the lock released, so a callback that waits for the lock can finish
  // meanwhile. The record is already out of the map, so a callback that arrives now finds nothing
  // and changes nothing.
  if (fromActive) {
    s.library.unsubscribe(record->subscriber);
    s.library.deleteSubscriber(record->subscriber);
  }
  if (stopping) {
    // Waits for a running pass, which needs the video lock: holding it here would deadlock. Only
    // after that is the library closed, so no pass can call into it, and then new subscriptions
    // are let in again.
    retry().stop();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.library.stop();
    s.stop = false;
  }
}

bool retryNowForTest() {
  State& s = state();
  {
    std::lock_guard<std::mutex> videoLock(s.mutex);
    // The lock is given up before the pass is run, since the pass takes it itself.
    if (s.stop) return false;
  }
  return retry().runPassNow();
}

bool isActiveForTest(int source) {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().active.count(source) > 0;
}

bool isPendingForTest(int source) {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().pending.count(source) > 0;
}

bool isLibraryLoadedForTest() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().library.isLoaded();
}

}  // namespace ovk::Video
