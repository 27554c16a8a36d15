/*
 * Plays a scene script to object-detection subscribers behind a C interface, handing them
 * serialized protobuf frames. Subscribing reads the detector description, resolves the names in
 * the script against it and turns each script entry into a frame, raw bytes or the end of the
 * subscription. One shared state holds the channel regions, the refused calls and the subscriber
 * registry, all using the same mutex; callbacks are made without this code holding it. The
 * functions in namespace spotter let tests refuse calls, replace the detector information and push
 * frames without a script.
 */
#include "platform/spotter/spotter.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ovk/sys/DevicePath.h"
#include "ovk/sys/Log.h"
#include "platform/spotter/spotter_control.h"
#include "platform/subscribers/Subscribers.h"
#include "schemas/video_object_detection.pb.h"
#include "sim/scene/Player.h"
#include "sim/scene/Scene.h"

// Entries and their names are allocated with malloc and strdup, so they must be released with
// free, as video_object_detection_subscriber_det_classes_free does.
struct VideoObjectDetectionClass {
  int id;
  char* name;
};

namespace {

using nlohmann::json;

constexpr const char* kDetectorPath = "/sim/detector.json";

std::string lower(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative char values,
  // such as the bytes of non-ASCII names.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The simulated detector, read from DEVICE_ROOT/sim/detector.json.
std::optional<json> readDetector() {
  if (!ovk::hasDeviceRoot()) return std::nullopt;
  std::ifstream in(ovk::devicePath(kDetectorPath));
  if (!in) return std::nullopt;
  // With exceptions turned off, a syntax error gives a discarded value, which the next check
  // catches. A missing file returns without a warning, a malformed one with it.
  json detector = json::parse(in, nullptr, false);
  // Callers may rely on "classes" being an array and on nothing else; its elements and the other
  // fields are unchecked, and a value of the wrong type throws when it is read.
  if (detector.is_discarded() || !detector.is_object() || !detector.contains("classes") ||
      !detector["classes"].is_array()) {
    ovk::log::write(LOG_WARNING, "spotter: %s is not a detector description\n", kDetectorPath);
    return std::nullopt;
  }
  return detector;
}

// Names of the scene script to the detector's ids (names compared in lower case).
struct Catalogue {
  std::map<std::string, unsigned> classes;
  // Each attribute type maps to its id and to its own table of value names, so the same value name
  // can have different ids under two types.
  std::map<std::string, std::pair<unsigned, std::map<std::string, unsigned>>> attributes;

  explicit Catalogue(const std::optional<json>& detector) {
    // Without a detector both maps stay empty, and sceneFromEntry then drops each detection as
    // unknown.
    if (!detector) return;
    // When two classes share a lower-case name, the later one's id wins.
    for (const json& c : (*detector)["classes"]) classes[lower(c.value("name", ""))] = c.value("id", 0u);
    for (const json& t : detector->value("attribute_types", json::array())) {
      auto& entry = attributes[lower(t.value("name", ""))];
      entry.first = t.value("id", 0u);
      for (const json& c : t.value("classes", json::array())) entry.second[lower(c.value("name", ""))] = c.value("id", 0u);
    }
  }
};

void fillCalibrations(const json& from, google::protobuf::RepeatedPtrField<VOD::Calibration>* to) {
  for (const json& c : from.value("calibrations", json::array())) {
    VOD::Calibration* calibration = to->Add();
    calibration->set_threshold(c.value("threshold", 0.0f));
    calibration->set_precision(c.value("precision", 0.0f));
    calibration->set_recall(c.value("recall", 0.0f));
  }
}

// Needs a description that has passed readDetector, since "classes" is indexed without a check.
// Missing fields fall back to 0 or an empty name, but a field of the wrong type throws, which the
// caller has to catch.
VOD::DetectorInformation detectorInformation(const json& detector) {
  VOD::DetectorInformation info;
  for (const json& c : detector["classes"]) {
    VOD::ObjectClass* objectClass = info.add_classes();
    objectClass->set_id(c.value("id", 0u));
    objectClass->set_name(c.value("name", ""));
    fillCalibrations(c, objectClass->mutable_calibrations());
    for (const json& id : c.value("attribute_types", json::array())) objectClass->add_attribute_type_ids(id.get<unsigned>());
  }
  for (const json& t : detector.value("attribute_types", json::array())) {
    VOD::AttributeType* type = info.add_attribute_types();
    type->set_id(t.value("id", 0u));
    type->set_name(t.value("name", ""));
    for (const json& c : t.value("classes", json::array())) {
      VOD::AttributeClass* attributeClass = type->add_classes();
      attributeClass->set_id(c.value("id", 0u));
      attributeClass->set_name(c.value("name", ""));
      fillCalibrations(c, attributeClass->mutable_calibrations());
    }
  }
  return info;
}

bool centreInside(const VOD::Detection& d, const VOD::BoundingBox& roi) {
  const float x = (d.left() + d.right()) * 0.5f;
  const float y = (d.top() + d.bottom()) * 0.5f;
  return x >= roi.left() && x <= roi.right() && y >= roi.bottom() && y <= roi.top();
}

// One frame of a detector line of the scene script. Detections of classes
// the detector does not have are left out, as a real detector would not see them.
VOD::Scene sceneFromEntry(const json& body, const Catalogue& catalogue, std::uint64_t timestamp) {
  VOD::Scene scene;
  scene.set_timestamp(timestamp);
  for (const json& d : body.value("detections", json::array())) {
    auto cls = catalogue.classes.find(lower(d.value("class", "")));
    if (cls == catalogue.classes.end()) continue;
    VOD::Detection* detection = scene.add_detections();
    // The order is left, top, right, bottom. A missing box becomes all zeros, while one with fewer
    // than four numbers makes at() throw, and deliverEntry then drops the whole frame.
    const json box = d.value("box", json::array({0, 0, 0, 0}));
    detection->set_left(box.at(0).get<float>());
    detection->set_top(box.at(1).get<float>());
    detection->set_right(box.at(2).get<float>());
    detection->set_bottom(box.at(3).get<float>());
    detection->set_id(d.value("id", 0u));
    detection->set_det_class(cls->second);
    detection->set_score(d.value("score", 0u));
    detection->set_detection_status(static_cast<VOD::Detection::DetectionStatus>(d.value("status", 0)));
    for (const json& a : d.value("attributes", json::array())) {
      auto type = catalogue.attributes.find(lower(a.value("type", "")));
      // An attribute of unknown type is left out, but one of known type with an unknown value is
      // kept without a class id.
      if (type == catalogue.attributes.end()) continue;
      VOD::Attribute* attribute = detection->add_attributes();
      attribute->set_type(type->second.first);
      if (a.contains("value")) {
        auto value = type->second.second.find(lower(a["value"].get<std::string>()));
        if (value != type->second.second.end()) attribute->set_attr_class(value->second);
      }
      // The score is set only when the script gives one, so an omitted score stays unset in the
      // message.
      if (a.contains("score")) attribute->set_score(a["score"].get<unsigned>());
    }
    for (const json& c : d.value("classifications", json::array())) {
      auto id = catalogue.classes.find(lower(c.value("class", "")));
      if (id == catalogue.classes.end()) continue;
      VOD::Classification* classification = detection->add_classifications();
      classification->set_det_class(id->second);
      if (c.contains("score")) classification->set_score(c["score"].get<unsigned>());
    }
  }
  // Each event entry is sent as a deletion, with the object's id taken from its "delete" field.
  for (const json& e : body.value("events", json::array())) {
    VOD::Event* event = scene.add_events();
    event->set_action(VOD::EVENT_DELETE);
    event->set_object_id(e.value("delete", 0));
  }
  return scene;
}

// How much older than their moment the detector stamps a channel's frames
// (detector.json "stale"): a detector running late, or warming up.
struct Staleness {
  std::uint64_t ns = 0;
  int frames = -1;  // the first that many of each subscription; -1: every frame
};

// The channel is counted from 1 here, as in the scene script. If several entries name it, the last
// one wins; if none does, the default of 0 ns leaves timestamps unchanged.
Staleness stalenessOf(const std::optional<json>& detector, int channel) {
  Staleness found;
  if (!detector) return found;
  try {
    for (const json& s : detector->value("stale", json::array())) {
      if (s.value("channel", 0) != channel) continue;
      // Negative values are clamped before the conversion to unsigned; 0.5 seconds becomes
      // 500000000 ns.
      found.ns = static_cast<std::uint64_t>(std::max(0.0, s.value("seconds", 0.0)) * 1e9);
      found.frames = s.value("frames", -1);
    }
  } catch (const std::exception& e) {
    ovk::log::write(LOG_WARNING, "spotter: %s: %s\n", kDetectorPath, e.what());
    // One malformed entry discards the result altogether, including a match found before it.
    return {};
  }
  return found;
}

// Its fields are guarded by State::mutex.
struct Subscriber : subscribers::Delivery {
  Staleness staleness;
  int channelIndex = 0;
  void* userData = nullptr;
  video_object_detection_subscriber_detection_callback onFrame = nullptr;
  video_object_detection_subscriber_teardown_callback onTeardown = nullptr;
  bool receiveEmpty = false;
  bool useChannelConfiguration = false;
};

struct State {
  std::mutex mutex;  // guards everything below
  // The region in force for each channel, keyed by the zero-based index of the C interface. A
  // channel without an entry is not filtered.
  std::map<int, VOD::BoundingBox> regions;
  // Each accepted configuration in call order, including those that removed a region.
  std::vector<std::pair<int, VOD::BoundingBox>> regionLog;
  std::set<spotter::Call> refused;
  // When set, these bytes are returned as the detector information in place of the serialized
  // description.
  std::optional<std::string> informationBytes;
  // The callbacks and user data of the subscriber deleted last.
  struct {
    void* userData = nullptr;
    video_object_detection_subscriber_detection_callback onFrame = nullptr;
    video_object_detection_subscriber_teardown_callback onTeardown = nullptr;
  } deleted;
  // The registry works with the mutex above, which therefore has to be declared first: it is then
  // constructed before the registry and destroyed after it.
  subscribers::Registry<Subscriber> subscribers{mutex};
};

State& state() {
  static State s;
  return s;
}

// Takes the mutex itself, so it must be called before the caller locks it; the mutex is not
// recursive.
bool refused(spotter::Call call) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.refused.count(call) > 0;
}

// Only declared here because the handle's definition follows outside this unnamed namespace.
std::shared_ptr<Subscriber> find(VideoObjectDetectionSubscriber* handle);

// Runs the subscriber's frame callback on the library's thread.
void deliver(const std::shared_ptr<Subscriber>& sub, const std::string& bytes) {
  sub->gate.run([&] {
    if (sub->onFrame == nullptr) return;
    // A buffer of exactly the frame's size, so that reading past it shows.
    std::unique_ptr<uint8_t[]> frame(new uint8_t[std::max<std::size_t>(bytes.size(), 1)]);
    // The buffer is freed as soon as the callback returns, so a callback must copy what it wants
    // to keep. An empty frame gets a one-byte buffer but is still reported with size 0.
    std::memcpy(frame.get(), bytes.data(), bytes.size());
    sub->onFrame(frame.get(), bytes.size(), sub->userData);
  });
}

// The service ends the subscription: no frames follow and the teardown
// callback runs. On the library's thread.
void endSubscription(const std::shared_ptr<Subscriber>& sub) {
  state().subscribers.end(sub, [&] {
    if (sub->onTeardown != nullptr) sub->onTeardown(sub->userData);
  });
}

// A scene line as this subscriber sees it: its region of interest applied,
// empty frames only when asked for.
void deliverEntry(const std::shared_ptr<Subscriber>& sub, const Catalogue& catalogue, const sim::Entry& entry,
                  std::uint64_t timestamp) {
  // The subscription asks the scene only for detector lines and "detector_teardown" events, so a
  // platform entry at this point is the teardown.
  if (entry.kind == sim::Kind::platform) {
    endSubscription(sub);
    return;
  }
  // Raw bytes go out exactly as scripted, past the region, the empty-frame rule and the staleness.
  // This allows a script to send bytes that are no valid scene message.
  if (entry.body.contains("raw")) {
    try {
      deliver(sub, sim::bytesFromHex(entry.body["raw"].get<std::string>()));
    } catch (const std::exception& e) {
      ovk::log::write(LOG_WARNING, "spotter: scene line %d: %s\n", entry.line, e.what());
    }
    return;
  }
  VOD::Scene scene;
  try {
    scene = sceneFromEntry(entry.body, catalogue, timestamp);
  } catch (const std::exception& e) {
    ovk::log::write(LOG_WARNING, "spotter: scene line %d: %s\n", entry.line, e.what());
    return;
  }
  {
    State& s = state();
    // Held for this block only: the frame callback may call interface functions that lock the same
    // mutex, so deliver has to run after it is released.
    std::lock_guard<std::mutex> lock(s.mutex);
    auto region = s.regions.find(sub->channelIndex);
    // The region is looked up for each frame, so a configuration changed during playback applies
    // from the next frame on.
    if (sub->useChannelConfiguration && region != s.regions.end()) {
      auto* detections = scene.mutable_detections();
      detections->erase(std::remove_if(detections->begin(), detections->end(),
                                       [&](const VOD::Detection& d) { return !centreInside(d, region->second); }),
                        detections->end());
    }
    // Comes after the region filter, so a frame whose detections all lie outside counts as empty,
    // as does one that carries only events. Returning before the staleness step means that
    // suppressed frames do not use up its frame count.
    if (scene.detections_size() == 0 && !sub->receiveEmpty) return;
    Staleness& stale = sub->staleness;
    // With frames 2 and ns 500000000, a frame at 2000000000 is stamped 1500000000; after two
    // delivered frames the count is 0 and later ones keep their own time. A count of -1 is never
    // lowered, so it applies throughout. The subtraction is held at 0 because the unsigned value
    // would wrap.
    if (stale.frames != 0) {
      scene.set_timestamp(timestamp > stale.ns ? timestamp - stale.ns : 0);
      if (stale.frames > 0) --stale.frames;
    }
  }
  deliver(sub, scene.SerializeAsString());
}

}  // namespace

// The handle owns just a shared reference, so deleting it does not destroy a Subscriber that a
// running delivery still refers to.
struct VideoObjectDetectionSubscriber {
  std::shared_ptr<Subscriber> subscriber;
};

namespace {
std::shared_ptr<Subscriber> find(VideoObjectDetectionSubscriber* handle) {
  // Maps a null handle to a null pointer, which lets the interface functions reject it with a
  // single check.
  return handle == nullptr ? nullptr : handle->subscriber;
}
}  // namespace

extern "C" {

int video_object_detection_subscriber_create(VideoObjectDetectionSubscriber** subscriber, void* user_data,
                                             int channel) {
  if (subscriber == nullptr) return -1;
  *subscriber = nullptr;
  // The output has been set to null by now, so a caller sees no stale handle after a refusal or a
  // negative channel.
  if (refused(spotter::Call::create) || channel < 0) return -1;
  auto sub = std::make_shared<Subscriber>();
  sub->channelIndex = channel;
  sub->userData = user_data;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.subscribers.add(sub);
  *subscriber = new VideoObjectDetectionSubscriber{sub};
  return 0;
}

int video_object_detection_subscriber_set_get_detection_callback(
    VideoObjectDetectionSubscriber* subscriber, video_object_detection_subscriber_detection_callback callback) {
  // The setters share this order: resolve the handle, ask refused, which locks and unlocks on its
  // own, and only then lock for the change.
  auto sub = find(subscriber);
  if (sub == nullptr || refused(spotter::Call::setDetectionCallback)) return -1;
  std::lock_guard<std::mutex> lock(state().mutex);
  // A null callback is accepted; deliver then drops the frames.
  sub->onFrame = callback;
  return 0;
}

int video_object_detection_subscriber_set_teardown_callback(
    VideoObjectDetectionSubscriber* subscriber, video_object_detection_subscriber_teardown_callback callback) {
  auto sub = find(subscriber);
  if (sub == nullptr || refused(spotter::Call::setTeardownCallback)) return -1;
  std::lock_guard<std::mutex> lock(state().mutex);
  sub->onTeardown = callback;
  return 0;
}

int video_object_detection_subscriber_set_receive_empty_hits(VideoObjectDetectionSubscriber* subscriber,
                                                             int enabled) {
  auto sub = find(subscriber);
  if (sub == nullptr || refused(spotter::Call::setReceiveEmptyHits)) return -1;
  std::lock_guard<std::mutex> lock(state().mutex);
  sub->receiveEmpty = enabled != 0;
  return 0;
}

int video_object_detection_set_channel_configuration(int channel, const uint8_t* data, size_t size, int flags) {
  // Null data is allowed only with size 0. The size limit also keeps the later conversion to int
  // exact.
  if (refused(spotter::Call::setChannelConfiguration) || channel < 0 || flags != 0 || (data == nullptr && size > 0) ||
      size > 65536) {
    return -1;
  }
  VOD::ChannelConfiguration configuration;
  if (!configuration.ParseFromArray(data, static_cast<int>(size))) return -1;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (configuration.has_roi_case() == VOD::ChannelConfiguration::kRoi) {
    s.regions[channel] = configuration.roi();
  } else {
    // A configuration without a region, such as the empty message parsed from size 0, removes the
    // channel's region.
    s.regions.erase(channel);
  }
  // For a configuration without a region, roi() gives the default box, so the removal still shows
  // in the log.
  s.regionLog.emplace_back(channel, configuration.roi());
  return 0;
}

int video_object_detection_subscriber_use_channel_configuration(VideoObjectDetectionSubscriber* subscriber,
                                                                int enabled) {
  auto sub = find(subscriber);
  if (sub == nullptr || refused(spotter::Call::useChannelConfiguration)) return -1;
  std::lock_guard<std::mutex> lock(state().mutex);
  sub->useChannelConfiguration = enabled != 0;
  return 0;
}

int video_object_detection_subscriber_subscribe(VideoObjectDetectionSubscriber* subscriber) {
  auto sub = find(subscriber);
  if (sub == nullptr || refused(spotter::Call::subscribe)) return -1;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A subscriber that is already delivering cannot be subscribed again.
  if (sub->delivering) return -1;
  s.subscribers.start(*sub);
  // The detector's description is read with the scene, on the library's
  // thread, and taken as the scene starts to play.
  auto catalogue = std::make_shared<std::optional<Catalogue>>();
  s.subscribers.play(
      sub,
      [catalogue](const sim::Scene& scene, Subscriber& playing) {
        // The interface counts channels from 0, the script and detector.json from 1, so
        // channelIndex 0 plays channel 1.
        const int channel = playing.channelIndex + 1;
        const std::optional<json> detector = readDetector();
        catalogue->emplace(detector);
        // Assigned anew for each subscription, which restarts the count of stale frames that
        // deliverEntry lowers.
        playing.staleness = stalenessOf(detector, channel);
        return sim::mergeEntries(scene.find(sim::Kind::detector, channel),
                                 scene.findEvents("detector_teardown", channel));
      },
      [catalogue](const std::shared_ptr<Subscriber>& target, const sim::Entry& entry, std::uint64_t ns) {
        deliverEntry(target, **catalogue, entry, ns);
      });
  return 0;
}

int video_object_detection_subscriber_unsubscribe(VideoObjectDetectionSubscriber* subscriber) {
  auto sub = find(subscriber);
  if (sub == nullptr || refused(spotter::Call::unsubscribe)) return -1;
  state().subscribers.stop(sub, [](Subscriber&) { return true; });
  return 0;
}

int video_object_detection_subscriber_delete(VideoObjectDetectionSubscriber** subscriber) {
  if (subscriber == nullptr || *subscriber == nullptr || refused(spotter::Call::deleteSubscriber)) return -1;
  State& s = state();
  s.subscribers.remove((*subscriber)->subscriber, [&](Subscriber& sub) {
    // Remembers the callbacks and user data so that deliverToDeletedForTest can still call them
    // when the handle is gone.
    s.deleted = {sub.userData, sub.onFrame, sub.onTeardown};
  });
  delete *subscriber;
  *subscriber = nullptr;
  return 0;
}

int video_object_detection_subscriber_get_version(int* major, int* minor) {
  if (major == nullptr || minor == nullptr || refused(spotter::Call::getVersion)) return -1;
  *major = 1;
  *minor = 8;
  return 0;
}

// Returns the number of classes, or -1 with a null list when refused or without a detector. The
// caller owns the list and passes it back to the free function together with that count.
int video_object_detection_subscriber_det_classes_get(VideoObjectDetectionClass*** classes) {
  if (classes == nullptr) return -1;
  *classes = nullptr;
  if (refused(spotter::Call::getClasses)) return -1;
  std::optional<json> detector = readDetector();
  if (!detector) return -1;
  const json& list = (*detector)["classes"];
  *classes = static_cast<VideoObjectDetectionClass**>(std::calloc(list.size() + 1, sizeof(VideoObjectDetectionClass*)));
  // The list was allocated zeroed with one slot more than there are classes, so it also ends in a
  // null pointer.
  int count = 0;
  for (const json& c : list) {
    auto* entry = static_cast<VideoObjectDetectionClass*>(std::malloc(sizeof(VideoObjectDetectionClass)));
    entry->id = c.value("id", 0);
    // The name is duplicated because the parsed description is gone once this function returns.
    entry->name = strdup(c.value("name", "").c_str());
    (*classes)[count++] = entry;
  }
  return count;
}

int video_object_detection_subscriber_det_class_id(const VideoObjectDetectionClass* entry) {
  return entry == nullptr ? -1 : entry->id;
}

const char* video_object_detection_subscriber_det_class_name(const VideoObjectDetectionClass* entry) {
  return entry == nullptr ? nullptr : entry->name;
}

void video_object_detection_subscriber_det_classes_free(VideoObjectDetectionClass** classes, int count) {
  if (classes == nullptr) return;
  for (int i = 0; i < count; ++i) {
    // Null entries are skipped, so a count that includes the terminating slot does no harm.
    if (classes[i] == nullptr) continue;
    std::free(classes[i]->name);
    std::free(classes[i]);
  }
  std::free(classes);
}

int video_object_detection_subscriber_get_detector_information(uint8_t** data, size_t* size) {
  if (data == nullptr || size == nullptr) return -1;
  *data = nullptr;
  *size = 0;
  if (refused(spotter::Call::getDetectorInformation)) return -1;
  std::optional<std::string> replaced;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    // Copied under the lock, so that the file is read and serialized without holding it.
    replaced = state().informationBytes;
  }
  std::optional<json> detector = readDetector();
  // Replacement bytes are enough on their own; the call fails for want of a detector only when
  // none are set.
  if (!detector && !replaced) return -1;
  std::string bytes;
  if (replaced) {
    bytes = *replaced;
  } else {
    try {
      bytes = detectorInformation(*detector).SerializeAsString();
    } catch (const std::exception& e) {
      ovk::log::write(LOG_WARNING, "spotter: %s: %s\n", kDetectorPath, e.what());
      return -1;
    }
  }
  *data = static_cast<uint8_t*>(std::malloc(bytes.size() + 1));
  // The buffer comes from malloc and passes to the caller. Its extra byte keeps the allocation
  // above zero for an empty message and is not counted in the reported size.
  std::memcpy(*data, bytes.data(), bytes.size());
  *size = bytes.size();
  return 0;
}

}  // extern "C"

namespace spotter {

namespace {
// Returns shared references rather than holding the registry, so a subscriber stays alive while
// its callback runs even if its handle is deleted meanwhile.
std::vector<std::shared_ptr<Subscriber>> subscribedOn(int channelIndex) {
  return state().subscribers.delivering([&](const Subscriber& sub) {
    return sub.channelIndex == channelIndex;
  });
}
}  // namespace

// Clears refusals, regions, their log and the replacement bytes and restores the live pace.
// Existing subscribers and the remembered deleted callbacks stay as they are.
void resetForTest() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.refused.clear();
  s.regions.clear();
  s.regionLog.clear();
  s.informationBytes.reset();
  s.subscribers.setPace(sim::Pace::live);
}

void setDetectorInformationForTest(const std::optional<std::string>& bytes) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().informationBytes = bytes;
}

void refuseForTest(Call call, bool refuse) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (refuse) {
    s.refused.insert(call);
  } else {
    s.refused.erase(call);
  }
}

void setScenePaceForTest(sim::Pace pace) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.subscribers.setPace(pace);
}

void deliverForTest(int channelIndex, const std::string& bytes) {
  // The bytes are captured by value, independent of the caller's string. The subscribers are
  // chosen inside the task, so those delivering when it runs get the frame.
  state().subscribers.onLibraryThread([channelIndex, bytes] {
    for (const auto& sub : subscribedOn(channelIndex)) deliver(sub, bytes);
  });
}

void teardownForTest(int channelIndex) {
  state().subscribers.onLibraryThread([channelIndex] {
    // Takes the same path as a scripted teardown, so both end a subscription alike.
    for (const auto& sub : subscribedOn(channelIndex)) endSubscription(sub);
  });
}

void deliverToDeletedForTest(const std::string& bytes) {
  state().subscribers.onLibraryThread([bytes] {
    // Copies the remembered callbacks under the lock and calls them after releasing it. They are
    // called directly, not through a subscriber's gate as in deliver, because the subscriber has
    // already been removed.
    auto deleted = [] {
      std::lock_guard<std::mutex> lock(state().mutex);
      return state().deleted;
    }();
    if (deleted.onFrame != nullptr) {
      std::unique_ptr<uint8_t[]> frame(new uint8_t[std::max<std::size_t>(bytes.size(), 1)]);
      std::memcpy(frame.get(), bytes.data(), bytes.size());
      deleted.onFrame(frame.get(), bytes.size(), deleted.userData);
    }
    if (deleted.onTeardown != nullptr) deleted.onTeardown(deleted.userData);
  });
}

void flushForTest() { state().subscribers.flush(); }

int subscribersForTest() { return state().subscribers.size(); }

// Counts only subscribers that are delivering on this channel, unlike the registry's overall size
// above.
int subscribedForTest(int channelIndex) { return static_cast<int>(subscribedOn(channelIndex).size()); }

int sceneReadsForTest() {
  return sim::deviceSceneReads();
}

std::vector<std::pair<int, VOD::BoundingBox>> channelConfigurationsForTest() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Returns a copy made under the lock, so later configurations do not change what the test holds.
  return s.regionLog;
}

}  // namespace spotter
