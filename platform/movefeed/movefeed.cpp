/*
 * Plays a simulated motion tracker to its subscribers, turning tracker entries of the scene script
 * into encoded scene buffers. A handle from create takes its callbacks and parts through setUp,
 * and subscribe then starts playback. From there deliverEntry gets the entries one by one and
 * either encodes a scene for deliver or, for a platform entry, calls disconnect. The single State
 * holds the registry of subscribers, the results that tests force and the callbacks of the
 * subscriber deleted last, and it shares its mutex with the registry. The test functions at the
 * end change those results or queue work on the library's thread.
 */
#include "platform/movefeed/movefeed.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "ovk/sys/DevicePath.h"
#include "ovk/sys/Log.h"
#include "platform/movefeed/movefeed_control.h"
#include "platform/subscribers/Subscribers.h"
#include "platform/trackfeed/trackfeed_writer.h"
#include "sim/scene/Player.h"
#include "sim/scene/Scene.h"

namespace {

using nlohmann::json;

// Bits that are or-ed into Subscriber::parts, so each value must stay a separate power of two:
// boxes with velocities give 1 | 4 = 5.
enum Part : unsigned { boundingBox = 1, polygon = 2, velocity = 4, lowConfident = 8 };

// Its fields are guarded by State::mutex.
struct Subscriber : subscribers::Delivery {
  int sourceIndex = 0;
  int dataFormat = 0;
  void* userData = nullptr;
  video_scene_subscriber_message_arrived_callback onScene = nullptr;
  video_scene_subscriber_disconnect_callback onDisconnect = nullptr;
  // Starts at 0, so a subscriber that enables nothing gets objects with only an id and a
  // confidence.
  unsigned parts = 0;
};

struct State {
  std::mutex mutex;  // guards everything below
  bool failCreate = false;
  // Nonzero makes subscribe return this code, ahead of whatever the tracker file says.
  int subscribeResult = 0;
  int setupResult = 0;
  // The callbacks and user data of the subscriber deleted last.
  struct {
    void* userData = nullptr;
    video_scene_subscriber_message_arrived_callback onScene = nullptr;
    video_scene_subscriber_disconnect_callback onDisconnect = nullptr;
  } deleted;
  // Declared after the mutex it is built on, since members are constructed in that order. The code
  // here calls add, start, play and setPace with the mutex held, and remove, stop, end,
  // delivering, size and flush without it; std::mutex is not recursive, so keep to that split.
  subscribers::Registry<Subscriber> subscribers{mutex};
};

// The static is built on the first call, which the language makes thread-safe, and every later
// call returns the same object.
State& state() {
  static State s;
  return s;
}

constexpr const char* kTrackerPath = "/sim/tracker.json";

// What the simulated tracker answers a subscribe, from
// DEVICE_ROOT/sim/tracker.json ({"subscribe": -3}: no scene provider yet);
// 0 without the file. Read at every subscribe, so that removing the file
// brings the tracker up for the next retry.
int simulatedSubscribeResult() {
  if (!ovk::hasDeviceRoot()) return 0;
  std::ifstream in(ovk::devicePath(kTrackerPath));
  if (!in) return 0;
  // With exceptions turned off, broken JSON comes back as a discarded value, which the next check
  // catches.
  const json tracker = json::parse(in, nullptr, false);
  // The object check must come before value(), which throws on anything but an object. A missing
  // key reads as 0 and passes; {"subscribe": "x"} is logged and counts as 0.
  if (tracker.is_discarded() || !tracker.is_object() ||
      !tracker.value("subscribe", json(0)).is_number_integer()) {
    ovk::log::write(LOG_WARNING, "movefeed: %s is not a tracker description\n", kTrackerPath);
    return 0;
  }
  return tracker.value("subscribe", 0);
}

// Fixed point with 12 fraction bits, rounded to nearest and clamped instead of wrapping: 0.5 gives
// 2048, -1.0 gives -4096, and 8.0 would be 32768 but becomes 32767.
std::int16_t fixed16(double value) {
  return static_cast<std::int16_t>(std::clamp(std::lround(value * 4096.0), -32768L, 32767L));
}

// A point with fewer than two entries, or with one that is not a number, throws; deliverEntry
// catches that and drops the whole scene line.
std::vector<std::pair<std::int16_t, std::int16_t>> outline(const json& points) {
  std::vector<std::pair<std::int16_t, std::int16_t>> out;
  for (const json& p : points) out.emplace_back(fixed16(p.at(0).get<double>()), fixed16(p.at(1).get<double>()));
  return out;
}

std::vector<std::int32_t> ids(const json& list) {
  std::vector<std::int32_t> out;
  for (const json& id : list) out.push_back(id.get<std::int32_t>());
  return out;
}

// A tracker line of the scene script with the parts this subscriber asked for.
trackfeed::SceneRecord sceneFromEntry(const json& body, unsigned parts, std::uint64_t timestamp) {
  trackfeed::SceneRecord scene;
  scene.time = timestamp;
  for (const json& o : body.value("objects", json::array())) {
    const double confidence = o.value("confidence", 1.0);
    // Anything below 1.0 counts as low confidence, so 0.99 is left out unless the subscriber asked
    // for such objects. An object without the field counts as 1.0 and is kept.
    if (confidence < 1.0 && !(parts & lowConfident)) continue;
    trackfeed::ObjectRecord object;
    object.id = o.value("id", 0);
    if ((parts & boundingBox) && o.contains("box")) {
      // The script gives left, top, right, bottom; the outline starts at the bottom left corner
      // and goes by way of the top left. [-0.5, 0.5, 0.25, -0.25] becomes (-2048,-1024),
      // (-2048,2048), (1024,2048), (1024,-1024).
      const json& b = o["box"];
      const double l = b.at(0).get<double>(), t = b.at(1).get<double>(), r = b.at(2).get<double>(),
                   bottom = b.at(3).get<double>();
      object.properties.push_back(trackfeed::pointsProperty(
          TRACKFEED_OBJ_PROP_BOX, outline(json::array({{l, bottom}, {l, t}, {r, t}, {r, bottom}}))));
    }
    if ((parts & polygon) && o.contains("polygon")) {
      object.properties.push_back(trackfeed::pointsProperty(TRACKFEED_OBJ_PROP_POLYGON, outline(o["polygon"])));
    }
    if ((parts & velocity) && o.contains("velocity")) {
      const json& v = o["velocity"];
      // Same scale of 4096 as the points, but in 32 bits and without the clamp: a velocity of 10.0
      // gives 40960, which 16 bits could not hold.
      object.properties.push_back(trackfeed::int32Property(
          TRACKFEED_OBJ_PROP_VELOCITY, {static_cast<std::int32_t>(std::lround(v.at(0).get<double>() * 4096.0)),
                                        static_cast<std::int32_t>(std::lround(v.at(1).get<double>() * 4096.0))}));
    }
    object.properties.push_back(trackfeed::int16Property(TRACKFEED_OBJ_PROP_CONFIDENCE, {fixed16(confidence)}));
    scene.objects.push_back(std::move(object));
  }
  // Each deleted id becomes an event of its own, so [4, 7] gives two events. They do not depend on
  // the parts asked for.
  for (const json& id : body.value("deleted", json::array())) {
    scene.events.push_back({TRACKFEED_EVENT_DELETE, {trackfeed::int32Property(TRACKFEED_EVT_PROP_IDS, {id.get<std::int32_t>()})}});
  }
  // Splits and merges share one shape, a single id followed by a list: "splits": [[5, [6, 7]]]
  // gives one split event with id 5 and other ids 6 and 7.
  for (const auto& [key, action] : {std::pair{"splits", TRACKFEED_EVENT_SPLIT}, std::pair{"merges", TRACKFEED_EVENT_MERGE}}) {
    for (const json& group : body.value(key, json::array())) {
      scene.events.push_back({action,
                              {trackfeed::int32Property(TRACKFEED_EVT_PROP_IDS, {group.at(0).get<std::int32_t>()}),
                               trackfeed::int32Property(TRACKFEED_EVT_PROP_OTHER_IDS, ids(group.at(1)))}});
    }
  }
  return scene;
}

// Runs inside the subscriber's gate. Each call makes a fresh malloc'ed copy, because the callback
// takes ownership and frees it; several subscribers can therefore be served from the same bytes.
void deliver(const std::shared_ptr<Subscriber>& sub, const std::vector<std::uint8_t>& bytes) {
  sub->gate.run([&] {
    // Checked before allocating: without a callback nobody would free the buffer.
    if (sub->onScene == nullptr) return;
    // At least one byte is requested, since malloc(0) may return null; an empty scene still
    // reaches the callback as a buffer it can free.
    void* buffer = std::malloc(std::max<std::size_t>(bytes.size(), 1));
    if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
    sub->onScene(buffer, sub->userData);
  });
}

void disconnect(const std::shared_ptr<Subscriber>& sub) {
  state().subscribers.end(sub, [&] {
    if (sub->onDisconnect != nullptr) sub->onDisconnect(sub->userData);
  });
}

// Handles one entry of the playback. A tracker line that cannot be turned into a scene is logged
// with its line number and skipped, and the subscriber stays subscribed.
void deliverEntry(const std::shared_ptr<Subscriber>& sub, const sim::Entry& entry, std::uint64_t timestamp) {
  if (entry.kind == sim::Kind::platform) {
    disconnect(sub);
    return;
  }
  unsigned parts = 0;
  {
    // Copies the parts under the lock and releases it before encoding and before the callback
    // runs. A part enabled during playback thus takes effect with the next entry.
    std::lock_guard<std::mutex> lock(state().mutex);
    parts = sub->parts;
  }
  std::vector<std::uint8_t> bytes;
  try {
    bytes = trackfeed::encodeScene(sceneFromEntry(entry.body, parts, timestamp));
  } catch (const std::exception& e) {
    ovk::log::write(LOG_WARNING, "movefeed: scene line %d: %s\n", entry.line, e.what());
    return;
  }
  deliver(sub, bytes);
}

// Returns shared pointers, so the records outlive the call even if their handles are deleted while
// the caller walks the list.
std::vector<std::shared_ptr<Subscriber>> subscribedOn(int sourceIndex) {
  return state().subscribers.delivering([&](const Subscriber& sub) {
    return sub.sourceIndex == sourceIndex;
  });
}

}  // namespace

// The handle the C caller owns. It only shares the record, which can outlive it while the
// library's thread still holds a reference.
struct VideoSceneSubscriber {
  std::shared_ptr<Subscriber> subscriber;
};

namespace {

// Runs a set-up call: the configured result, and the change only on success.
template <typename F>
int setUp(VideoSceneSubscriber* handle, F&& change) {
  if (handle == nullptr) return VIDEO_SCENE_SUBSCRIBER_INVALID_STATE;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.setupResult != 0) return s.setupResult;
  change(*handle->subscriber);
  return 0;
}

}  // namespace

extern "C" {

// The data format is stored unchecked; a wrong one, such as 3, shows only when subscribe returns
// INVALID_DATA_FORMAT. A negative source index fails here.
VideoSceneSubscriber* video_scene_subscriber_create(int source_index, int data_format, void* user_data) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.failCreate || source_index < 0) return nullptr;
  auto sub = std::make_shared<Subscriber>();
  sub->sourceIndex = source_index;
  sub->dataFormat = data_format;
  sub->userData = user_data;
  s.subscribers.add(sub);
  return new VideoSceneSubscriber{sub};
}

int video_scene_subscriber_delete(VideoSceneSubscriber* subscriber) {
  if (subscriber == nullptr) return VIDEO_SCENE_SUBSCRIBER_INVALID_STATE;
  State& s = state();
  // Saves the callbacks and user data for deliverToDeletedForTest, which has no handle to find
  // them by.
  s.subscribers.remove(subscriber->subscriber, [&](Subscriber& sub) {
    s.deleted = {sub.userData, sub.onScene, sub.onDisconnect};
  });
  delete subscriber;
  return 0;
}

int video_scene_subscriber_subscribe(VideoSceneSubscriber* subscriber) {
  if (subscriber == nullptr) return VIDEO_SCENE_SUBSCRIBER_INVALID_STATE;
  std::shared_ptr<Subscriber> sub = subscriber->subscriber;
  // Read before taking the mutex, so that file access does not hold up the other calls.
  const int simulated = simulatedSubscribeResult();
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The order decides which code wins: a second subscribe reports INVALID_STATE, then comes a bad
  // format, then the result forced by a test, then the tracker file. Playback starts only when all
  // four pass.
  if (sub->delivering) return VIDEO_SCENE_SUBSCRIBER_INVALID_STATE;
  if (sub->dataFormat != 1 && sub->dataFormat != 2) return VIDEO_SCENE_SUBSCRIBER_INVALID_DATA_FORMAT;
  if (s.subscribeResult != 0) return s.subscribeResult;
  if (simulated != 0) return simulated;
  s.subscribers.start(*sub);
  s.subscribers.play(
      sub,
      [](const sim::Scene& scene, const Subscriber& playing) {
        // Subscribers count sources from 0, the scene script from 1: index 0 plays the lines of
        // source 1. Its disconnect events are merged in so that they come through the same
        // callback, deliverEntry.
        const int source = playing.sourceIndex + 1;
        return sim::mergeEntries(scene.find(sim::Kind::tracker, source),
                                 scene.findEvents("tracker_disconnect", source));
      },
      deliverEntry);
  return 0;
}

// The record stays in the registry, since only delete removes it, so the handle can subscribe
// again. Nothing to stop is reported as INVALID_STATE.
int video_scene_subscriber_unsubscribe(VideoSceneSubscriber* subscriber) {
  if (subscriber == nullptr) return VIDEO_SCENE_SUBSCRIBER_INVALID_STATE;
  const bool stopped = state().subscribers.stop(subscriber->subscriber, [](Subscriber& sub) {
    return sub.delivering;
  });
  return stopped ? 0 : VIDEO_SCENE_SUBSCRIBER_INVALID_STATE;
}

int video_scene_subscriber_set_on_disconnect_callback(VideoSceneSubscriber* subscriber,
                                                      video_scene_subscriber_disconnect_callback callback) {
  return setUp(subscriber, [&](Subscriber& sub) { sub.onDisconnect = callback; });
}

int video_scene_subscriber_set_on_message_arrived_callback(VideoSceneSubscriber* subscriber,
                                                           video_scene_subscriber_message_arrived_callback callback) {
  return setUp(subscriber, [&](Subscriber& sub) { sub.onScene = callback; });
}

int video_scene_subscriber_set_bounding_box_enabled(VideoSceneSubscriber* subscriber) {
  return setUp(subscriber, [](Subscriber& sub) { sub.parts |= boundingBox; });
}

int video_scene_subscriber_set_polygon_enabled(VideoSceneSubscriber* subscriber) {
  return setUp(subscriber, [](Subscriber& sub) { sub.parts |= polygon; });
}

int video_scene_subscriber_set_velocity_enabled(VideoSceneSubscriber* subscriber) {
  return setUp(subscriber, [](Subscriber& sub) { sub.parts |= velocity; });
}

int video_scene_subscriber_set_low_confident_enabled(VideoSceneSubscriber* subscriber) {
  return setUp(subscriber, [](Subscriber& sub) { sub.parts |= lowConfident; });
}

}  // extern "C"

namespace movefeed {

// Leaves the registered subscribers and the saved callbacks of the last deleted one as they are.
void resetForTest() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.failCreate = false;
  s.subscribeResult = 0;
  s.setupResult = 0;
  s.subscribers.setPace(sim::Pace::live);
}

void failCreateForTest(bool fail) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().failCreate = fail;
}

void setSubscribeResultForTest(int code) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().subscribeResult = code;
}

void setSetupResultForTest(int code) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().setupResult = code;
}

void setScenePaceForTest(sim::Pace pace) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().subscribers.setPace(pace);
}

// Captures the buffer by value for the other thread, and looks up the subscribers only when the
// task runs there.
void deliverForTest(int sourceIndex, const std::vector<std::uint8_t>& buffer) {
  state().subscribers.onLibraryThread([sourceIndex, buffer] {
    for (const auto& sub : subscribedOn(sourceIndex)) deliver(sub, buffer);
  });
}

void disconnectForTest(int sourceIndex) {
  state().subscribers.onLibraryThread([sourceIndex] {
    for (const auto& sub : subscribedOn(sourceIndex)) disconnect(sub);
  });
}

void deliverToDeletedForTest(const std::vector<std::uint8_t>& buffer) {
  state().subscribers.onLibraryThread([buffer] {
    // Takes a copy under the lock and lets go before calling out, so that a callback may call this
    // library without deadlocking on the mutex.
    auto deleted = [] {
      std::lock_guard<std::mutex> lock(state().mutex);
      return state().deleted;
    }();
    if (deleted.onScene != nullptr) {
      void* copy = std::malloc(std::max<std::size_t>(buffer.size(), 1));
      if (!buffer.empty()) std::memcpy(copy, buffer.data(), buffer.size());
      deleted.onScene(copy, deleted.userData);
    }
    if (deleted.onDisconnect != nullptr) deleted.onDisconnect(deleted.userData);
  });
}

void flushForTest() { state().subscribers.flush(); }

int subscribersForTest() { return state().subscribers.size(); }

int subscribedForTest(int sourceIndex) { return static_cast<int>(subscribedOn(sourceIndex).size()); }

int sceneReadsForTest() {
  return sim::deviceSceneReads();
}

}  // namespace movefeed
