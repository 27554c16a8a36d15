/*
 * Implements the radar_scene_subscriber C interface on top of a simulated scene. Subscribing
 * starts a replay; each scene entry is turned into a protobuf message, prefixed with its length
 * and handed to the frame callback in a buffer the callback must free. The subscribers live in one
 * State, whose mutex guards their settings, while the callbacks run outside that mutex. The hooks
 * in namespace echofeed take the provider down and up, inject frames and reset the state.
 */
#include "platform/echofeed/echofeed.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ovk/sys/DevicePath.h"
#include "ovk/sys/Log.h"
#include "platform/echofeed/echofeed_control.h"
#include "platform/subscribers/Subscribers.h"
#include "schemas/radar_scene.pb.h"
#include "sim/scene/Player.h"
#include "sim/scene/Scene.h"

namespace {

using nlohmann::json;

enum Part : unsigned { boundingBox = 1, polygon = 2, velocity = 4, raw = 8 };
constexpr int kNoProvider = -3;
constexpr int kInvalidState = -2;
constexpr int kInvalidDataFormat = -4;

// A name's position in the result is its class id. Entries that are not text are skipped and shift
// the later ones: ["Car", 5, "Human"] gives Car 0 and Human 1. A missing or unreadable file gives
// an empty list.
std::vector<std::string> readClassNames() {
  std::vector<std::string> names;
  if (!ovk::hasDeviceRoot()) return names;
  std::ifstream in(ovk::devicePath("/sim/radar.json"));
  if (!in) return names;
  json radar = json::parse(in, nullptr, false);
  if (radar.is_discarded() || !radar.is_object()) return names;
  for (const json& name : radar.value("classes", json::array())) {
    if (name.is_string()) names.push_back(name.get<std::string>());
  }
  return names;
}

// Its fields are guarded by State::mutex; it delivers while wanted and the
// provider is up.
struct Subscriber : subscribers::Delivery {
  int sourceIndex = -1;
  int dataFormat = 0;
  void* userData = nullptr;
  radar_scene_subscriber_message_arrived_callback onFrame = nullptr;
  radar_scene_subscriber_disconnect_callback onDisconnect = nullptr;
  unsigned parts = 0;
  // Decides whether wanted survives the loss of the provider.
  bool reconnect = false;
  bool wanted = false;  // subscribed by the caller
  std::vector<std::string> classNames;
  std::vector<const char*> classNamePointers;
};

struct State {
  std::mutex mutex;  // guards everything below
  bool failCreate = false;
  bool providerUp = true;
  // The frame callback and user data of the subscriber deleted last.
  struct {
    void* userData = nullptr;
    radar_scene_subscriber_message_arrived_callback onFrame = nullptr;
  } deleted;
  // Uses the mutex above, which must be declared first so that it is built before the registry and
  // destroyed after it.
  subscribers::Registry<Subscriber> subscribers{mutex};
};

State& state() {
  static State s;
  return s;
}

// A frame: the total length, big-endian, then the message.
std::string frameOf(const std::string& message) {
  // The length counts its own four bytes: a message of 300 bytes gives 304, written as 00 00 01
  // 30.
  const auto length = static_cast<std::uint32_t>(message.size() + 4);
  std::string frame = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                       static_cast<char>(length >> 8), static_cast<char>(length)};
  return frame + message;
}

// Throws when the list is too short or the element is not a number; deliverEntry() catches it.
float at(const json& list, std::size_t i) { return list.at(i).get<float>(); }

// Builds the message for one scene line. Box, polygon and velocities need their bit in parts; id,
// confidence, class, position and covariance are sent whenever the scene has them. Malformed
// values throw, so a frame is sent whole or not at all.
RadarScene::Scene sceneFromEntry(const json& body, unsigned parts, const std::vector<std::string>& classNames,
                                 std::uint64_t timestamp) {
  RadarScene::Scene scene;
  scene.set_time(timestamp);
  for (const json& o : body.value("objects", json::array())) {
    RadarScene::Object* object = scene.add_objects();
    if (o.contains("id")) object->set_object_id(o["id"].get<unsigned>());
    if (o.contains("confidence")) object->set_confidence(o["confidence"].get<float>());
    if (o.contains("class")) {
      RadarScene::Label* label = object->mutable_labels()->add_labels();
      auto found = std::find(classNames.begin(), classNames.end(), o["class"].get<std::string>());
      // A class not in the list keeps its name but gets no id.
      if (found != classNames.end()) label->set_class_id(static_cast<unsigned>(found - classNames.begin()));
      label->set_name(o["class"].get<std::string>());
    }
    if ((parts & boundingBox) && o.contains("box")) {
      const json& b = o["box"];
      RadarScene::BoundingBox* box = object->mutable_bounding_box();
      box->set_left(at(b, 0));
      box->set_top(at(b, 1));
      box->set_right(at(b, 2));
      box->set_bottom(at(b, 3));
    }
    if ((parts & polygon) && o.contains("polygon")) {
      for (const json& p : o["polygon"]) {
        RadarScene::Point* point = object->mutable_polygon()->add_points();
        point->set_x(at(p, 0));
        point->set_y(at(p, 1));
      }
    }
    if (o.contains("position")) {
      const json& p = o["position"];
      object->mutable_position()->set_x(at(p, 0));
      object->mutable_position()->set_y(at(p, 1));
      if (p.size() > 2) object->mutable_position()->set_z(at(p, 2));
    }
    if ((parts & velocity) && o.contains("velocity")) {
      object->mutable_velocity()->set_vx(at(o["velocity"], 0));
      object->mutable_velocity()->set_vy(at(o["velocity"], 1));
    }
    if ((parts & velocity) && o.contains("velocity3d")) {
      const json& v = o["velocity3d"];
      object->mutable_velocity3d()->set_vx(at(v, 0));
      object->mutable_velocity3d()->set_vy(at(v, 1));
      if (v.size() > 2) object->mutable_velocity3d()->set_vz(at(v, 2));
    }
    // The state covariance belongs to every object; raw data adds nothing here.
    if (o.contains("covariance")) {
      for (const json& value : o["covariance"]) object->mutable_covariance()->add_values(value.get<float>());
    }
  }
  return scene;
}

void deliver(const std::shared_ptr<Subscriber>& sub, const std::string& frame) {
  sub->gate.run([&] {
    if (sub->onFrame == nullptr) return;
    // A fresh buffer for each call, passed to the callback for good; nothing here frees it. At
    // least one byte is requested because malloc(0) may return null.
    void* buffer = std::malloc(std::max<std::size_t>(frame.size(), 1));
    std::memcpy(buffer, frame.data(), frame.size());
    sub->onFrame(buffer, sub->userData);
  });
}

// Runs for each replayed entry. An exception ends here, so a bad line is logged and skipped and
// does not end the replay.
void deliverEntry(const std::shared_ptr<Subscriber>& sub, const sim::Entry& entry, std::uint64_t timestamp) {
  try {
    if (entry.body.contains("raw")) {
      // Raw bytes go out unchanged, with no length added, so the hex text has to include it.
      deliver(sub, sim::bytesFromHex(entry.body["raw"].get<std::string>()));
      return;
    }
    unsigned parts = 0;
    std::vector<std::string> classNames;
    {
      // Takes copies under the lock; building and delivering happen without it, so a callback may
      // call the setters.
      std::lock_guard<std::mutex> lock(state().mutex);
      parts = sub->parts;
      classNames = sub->classNames.empty() ? readClassNames() : sub->classNames;
    }
    deliver(sub, frameOf(sceneFromEntry(entry.body, parts, classNames, timestamp).SerializeAsString()));
  } catch (const std::exception& e) {
    ovk::log::write(LOG_WARNING, "echofeed: scene line %d: %s\n", entry.line, e.what());
  }
}

// Starts delivering; State::mutex held.
void start(State& s, const std::shared_ptr<Subscriber>& sub) {
  s.subscribers.start(*sub);
  s.subscribers.play(
      sub,
      [](const sim::Scene& scene, const Subscriber& playing) {
        // A negative index selects 0, and the others shift by one: -1 gives 0, 0 gives 1, 1 gives
        // 2.
        return scene.find(sim::Kind::radar, playing.sourceIndex < 0 ? 0 : playing.sourceIndex + 1);
      },
      deliverEntry);
}

std::vector<std::shared_ptr<Subscriber>> delivering() {
  return state().subscribers.delivering([](const Subscriber&) { return true; });
}

}  // namespace

struct RadarSceneSubscriber {
  std::shared_ptr<Subscriber> subscriber;
};

namespace {
// Shared by the setters: change runs under State::mutex, so it must not call anything that locks
// it again.
template <typename F>
int setUp(RadarSceneSubscriber* handle, F&& change) {
  if (handle == nullptr) return kInvalidState;
  std::lock_guard<std::mutex> lock(state().mutex);
  change(*handle->subscriber);
  return 0;
}
}  // namespace

extern "C" {

// The data format is not checked here; a wrong one shows when subscribing.
RadarSceneSubscriber* radar_scene_subscriber_create(int source_index, int data_format, void* user_data) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.failCreate) return nullptr;
  auto sub = std::make_shared<Subscriber>();
  sub->sourceIndex = source_index;
  sub->dataFormat = data_format;
  sub->userData = user_data;
  s.subscribers.add(sub);
  return new RadarSceneSubscriber{sub};
}

int radar_scene_subscriber_delete(RadarSceneSubscriber* subscriber) {
  if (subscriber == nullptr) return kInvalidState;
  State& s = state();
  s.subscribers.remove(subscriber->subscriber, [&](Subscriber& sub) {
    s.deleted = {sub.userData, sub.onFrame};
    sub.wanted = false;
  });
  delete subscriber;
  return 0;
}

int radar_scene_subscriber_subscribe(RadarSceneSubscriber* subscriber) {
  if (subscriber == nullptr) return kInvalidState;
  std::shared_ptr<Subscriber> sub = subscriber->subscriber;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The order of checks decides the result: an already subscribed caller gets kInvalidState even
  // while the provider is down.
  if (sub->wanted) return kInvalidState;
  if (sub->dataFormat != 3) return kInvalidDataFormat;
  if (!s.providerUp) {
    // With reconnect set, the call fails but the wish is kept: the subscriber starts when the
    // provider returns, and subscribing again meanwhile gives kInvalidState.
    sub->wanted = sub->reconnect;
    return kNoProvider;
  }
  sub->wanted = true;
  start(s, sub);
  return 0;
}

int radar_scene_subscriber_unsubscribe(RadarSceneSubscriber* subscriber) {
  if (subscriber == nullptr) return kInvalidState;
  const bool stopped = state().subscribers.stop(subscriber->subscriber, [](Subscriber& sub) {
    if (!sub.wanted) return false;
    sub.wanted = false;
    return true;
  });
  return stopped ? 0 : kInvalidState;
}

int radar_scene_subscriber_set_on_disconnect_callback(RadarSceneSubscriber* subscriber,
                                                      radar_scene_subscriber_disconnect_callback callback) {
  return setUp(subscriber, [&](Subscriber& sub) { sub.onDisconnect = callback; });
}

int radar_scene_subscriber_set_on_message_arrived_callback(RadarSceneSubscriber* subscriber,
                                                           radar_scene_subscriber_message_arrived_callback callback) {
  return setUp(subscriber, [&](Subscriber& sub) { sub.onFrame = callback; });
}

// Parts can be added but not taken away; a change applies from the next entry, as parts is read
// for each one.
int radar_scene_subscriber_set_bounding_box_enabled(RadarSceneSubscriber* subscriber) {
  return setUp(subscriber, [](Subscriber& sub) { sub.parts |= boundingBox; });
}

int radar_scene_subscriber_set_polygon_enabled(RadarSceneSubscriber* subscriber) {
  return setUp(subscriber, [](Subscriber& sub) { sub.parts |= polygon; });
}

int radar_scene_subscriber_set_velocity_enabled(RadarSceneSubscriber* subscriber) {
  return setUp(subscriber, [](Subscriber& sub) { sub.parts |= velocity; });
}

int radar_scene_subscriber_set_raw_enabled(RadarSceneSubscriber* subscriber) {
  return setUp(subscriber, [](Subscriber& sub) { sub.parts |= raw; });
}

// Takes effect at the next loss of the provider or failed subscribe; it does not revive a
// subscription already given up.
int radar_scene_subscriber_set_reconnect(RadarSceneSubscriber* subscriber, bool reconnect) {
  return setUp(subscriber, [&](Subscriber& sub) { sub.reconnect = reconnect; });
}

// Returns the number of names, and null in names when there are none. The array and its texts
// belong to the subscriber and are replaced by the next call, so earlier pointers must not be used
// after it.
int radar_scene_subscriber_get_object_classifications(RadarSceneSubscriber* subscriber, const char*** names) {
  if (subscriber == nullptr || names == nullptr) return kInvalidState;
  std::vector<std::string> read = readClassNames();
  std::lock_guard<std::mutex> lock(state().mutex);
  Subscriber& sub = *subscriber->subscriber;
  sub.classNames = std::move(read);
  sub.classNamePointers.clear();
  for (const std::string& name : sub.classNames) sub.classNamePointers.push_back(name.c_str());
  *names = sub.classNamePointers.empty() ? nullptr : sub.classNamePointers.data();
  return static_cast<int>(sub.classNamePointers.size());
}

// Looks in the list stored by radar_scene_subscriber_get_object_classifications(), so it returns
// null until that has been called.
const char* radar_scene_subscriber_get_object_classification(RadarSceneSubscriber* subscriber, unsigned class_id) {
  if (subscriber == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(state().mutex);
  const Subscriber& sub = *subscriber->subscriber;
  return class_id < sub.classNamePointers.size() ? sub.classNamePointers[class_id] : nullptr;
}

}  // extern "C"

namespace echofeed {

void resetForTest() {
  // Done before locking, because it locks State::mutex itself. It also starts subscribers still
  // waiting for the provider.
  setProviderUpForTest(true);
  std::lock_guard<std::mutex> lock(state().mutex);
  state().failCreate = false;
  state().subscribers.setPace(sim::Pace::live);
}

void failCreateForTest(bool fail) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().failCreate = fail;
}

// Going down stops each delivering subscriber and then reports the loss to it; going up starts
// those wanted but idle, with no callback.
void setProviderUpForTest(bool up) {
  state().subscribers.onLibraryThread([up] {
    State& s = state();
    std::vector<std::shared_ptr<Subscriber>> lost;
    std::vector<std::unique_ptr<sim::Replay>> stopped;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.providerUp = up;
      for (const auto& sub : s.subscribers.all()) {
        if (up && sub->wanted && !sub->delivering) start(s, sub);
        if (!up && sub->delivering) {
          stopped.push_back(s.subscribers.halt(*sub));
          // Without reconnect the subscription ends here and the caller has to subscribe again.
          sub->wanted = sub->reconnect;
          lost.push_back(sub);
        }
      }
    }
    // The halted replays are destroyed after the lock is released, since an entry still being
    // delivered may need that lock in deliverEntry().
    stopped.clear();
    for (const auto& sub : lost) {
      s.subscribers.close(*sub, [&] {
        if (sub->onDisconnect != nullptr) sub->onDisconnect(sub->userData);
      });
    }
  });
}

void setScenePaceForTest(sim::Pace pace) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().subscribers.setPace(pace);
}

void deliverSceneForTest(const RadarScene::Scene& scene) { deliverFrameForTest(frameOf(scene.SerializeAsString())); }

// The bytes are sent as they are, so a test can pass a wrong length or a cut frame. The job holds
// its own copy.
void deliverFrameForTest(const std::string& frame) {
  state().subscribers.onLibraryThread([frame] {
    for (const auto& sub : delivering()) deliver(sub, frame);
  });
}

// Sends a frame to the callback of the subscriber deleted last, as if it had been under way during
// the deletion. Does nothing if there was no such callback.
void deliverToDeletedForTest(const std::string& frame) {
  state().subscribers.onLibraryThread([frame] {
    auto deleted = [] {
      std::lock_guard<std::mutex> lock(state().mutex);
      return state().deleted;
    }();
    if (deleted.onFrame == nullptr) return;
    void* buffer = std::malloc(std::max<std::size_t>(frame.size(), 1));
    std::memcpy(buffer, frame.data(), frame.size());
    deleted.onFrame(buffer, deleted.userData);
  });
}

void flushForTest() { state().subscribers.flush(); }

int subscribersForTest() { return state().subscribers.size(); }

int subscribedForTest() { return static_cast<int>(delivering().size()); }

int sceneReadsForTest() {
  return sim::deviceSceneReads();
}

}  // namespace echofeed
