/*
 * Subscribes video channels to the camera's detection library, turns the scenes it delivers into
 * plain structs for the channel's callback, and parks channels it could not subscribe. Setup and
 * the retry pass share one subscription step, which files a record as active or pending; the
 * library's teardown notice moves an active record back to pending. A frame finds its record by
 * address, is parsed without the lock and reaches the callback on the delivering thread. One mutex
 * covers both maps and the class and attribute tables. Parked channels are retried only between
 * initialize and deinitialize.
 */
#include "ovk/vod/Handler.h"

#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "ovk/sys/Log.h"
#include "ovk/sys/PeriodicRetry.h"
#include "platform/spotter/spotter.h"
#include "schemas/video_object_detection.pb.h"

namespace ovk::VOD {
namespace {

using Subscription = Handler::Subscription;

// Process-wide; never destroyed, so that library threads still running at
// exit find it intact.
struct State {
  std::mutex mutex;  // the handler's lock: guards everything below
  // Keyed by channel number. The records sit on the heap because the library keeps the address of
  // their channel field, which must not change when the owning pointer moves between maps.
  std::map<int, std::unique_ptr<Subscription>> active;
  // A channel can be here and in active at once: a failed update of an active channel parks the
  // new request while the old subscription goes on.
  std::map<int, std::unique_ptr<Subscription>> pending;
  Classifications classes;
  std::map<std::uint32_t, std::string> attributeTypeNames;
  // Keyed by type id and class id together, since a class is looked up within its attribute type.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> attributeClassNames;
  // Set back to 0 by a new library subscription, but not by an in-place update of an active
  // channel. It only decides which failures are logged.
  int failures = 0;  // consecutive failed subscription attempts, all channels
};

State& state() {
  static State* s = new State;
  return *s;
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char above 127 can have.
std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The caller holds the handler's lock. Entries are added or overwritten and none are removed; a
// failed read yields an empty message and so leaves both tables as they were.
void readDetectorAttributes(State& s) {
  const ::VOD::DetectorInformation information = readDetectorInformation();
  for (const ::VOD::AttributeType& type : information.attribute_types()) {
    s.attributeTypeNames[type.id()] = type.name();
    for (const ::VOD::AttributeClass& cls : type.classes()) s.attributeClassNames[{type.id(), cls.id()}] = cls.name();
  }
}

// Library callbacks get the address of the record's channel. A late callback
// may carry the address of a record already gone, so the live records are
// searched by the address's value and it is never read through.
Subscription* liveRecordOf(State& s, const void* channelAddress) {
  // Pending records are not searched, so a late callback for a parked channel finds nothing and is
  // dropped.
  for (auto& entry : s.active) {
    if (entry.second != nullptr && static_cast<const void*>(&entry.second->channel) == channelAddress) {
      return entry.second.get();
    }
  }
  return nullptr;
}

// The subscription step; the handler's lock is held.
bool trySubscribe(State& s, int channel, const Handler::Callback& callback, const std::set<std::string>& classes,
                  const std::optional<VodChannelConfiguration>& configuration);

// What a frame's callback needs of its channel's record, copied under the
// handler's lock so that the frame is decoded without it.
struct ChannelOfFrame {
  int channel = 0;
  Handler::Callback callback;
  std::map<int, std::string> classNamesById;
};

std::optional<ChannelOfFrame> channelOfFrame(State& s, const void* userData) {
  std::lock_guard<std::mutex> lock(s.mutex);
  const Subscription* record = liveRecordOf(s, userData);
  // An empty std::function would throw when called, so a record without a callback drops its
  // frames here.
  if (record == nullptr || !record->callback) return std::nullopt;
  return ChannelOfFrame{record->channel, record->callback, record->classNamesById};
}

// The attributes whose type the detector information names; the handler's
// lock is held (the attribute tables can be refilled while frames arrive).
void addAttributes(const State& s, const ::VOD::Detection& d, Detection& detection) {
  for (const ::VOD::Attribute& a : d.attributes()) {
    auto type = s.attributeTypeNames.find(a.type());
    // Without a type name the attribute is left out altogether, whereas an unknown class below
    // only leaves className unset.
    if (type == s.attributeTypeNames.end()) {
      ovk::log::write(LOG_ERR, "Missing vod attribute string for attribute type id %d\n", static_cast<int>(a.type()));
      continue;
    }
    // Filled in place: a local moved into the list makes gcc 12 at -O3
    // warn of an uninitialised optional string in its destructor.
    Attribute& attribute = detection.attributes.emplace_back();
    attribute.type = type->second;
    // The accessor returns 0 for an absent field, so the case is tested first; otherwise a missing
    // class would be looked up as class 0.
    if (a.has_class_case() == ::VOD::Attribute::kAttrClass) {
      auto cls = s.attributeClassNames.find({a.type(), a.attr_class()});
      if (cls != s.attributeClassNames.end()) attribute.className = cls->second;
    }
    if (a.has_score_case() == ::VOD::Attribute::kScore) attribute.score = static_cast<std::int32_t>(a.score());
  }
}

// The classifications with both a class the channel asked for and a score.
void addClassifications(const std::map<int, std::string>& classNamesById, const ::VOD::Detection& d,
                        Detection& detection) {
  for (const ::VOD::Classification& c : d.classifications()) {
    if (c.has_class_case() != ::VOD::Classification::kDetClass || c.has_score_case() != ::VOD::Classification::kScore) {
      continue;
    }
    // The map holds only the classes the channel asked for, so other classes are skipped even when
    // the detector scores them.
    auto cls = classNamesById.find(static_cast<int>(c.det_class()));
    if (cls == classNamesById.end()) continue;
    detection.classifications.push_back({cls->second, static_cast<std::int32_t>(c.score())});
  }
}

// A scene's detections of the classes the channel asked for, its ended
// tracks and its time.
std::unique_ptr<DetectionData> frameOf(State& s, const ::VOD::Scene& scene,
                                       const std::map<int, std::string>& classNamesById) {
  auto frame = std::make_unique<DetectionData>();
  frame->timestamp = scene.timestamp();
  // Events are passed on whatever the class of their object, because they carry only its id. A
  // channel that asked for no classes therefore still gets them.
  for (const ::VOD::Event& event : scene.events()) frame->events.push_back({event.object_id(), 0});
  // Needed for the attribute tables that addAttributes reads. The mutex is not recursive, so
  // channelOfFrame must have released it by now, as it does on returning its copy.
  std::lock_guard<std::mutex> lock(s.mutex);
  for (const ::VOD::Detection& d : scene.detections()) {
    auto name = classNamesById.find(static_cast<int>(d.det_class()));
    if (name == classNamesById.end()) continue;
    Detection detection{d.left(), d.top(), d.right(), d.bottom(), static_cast<int>(d.id()), name->second,
                        static_cast<int>(d.score()), UNTRACKED, {}, {}};
    // Status 1 or 2 replaces the UNTRACKED set above; any other number leaves the detection
    // untracked.
    if (d.detection_status() == 1) detection.status = TRACKED_UNCONFIDENT;
    if (d.detection_status() == 2) detection.status = TRACKED_CONFIDENT;
    addAttributes(s, d, detection);
    addClassifications(classNamesById, d, detection);
    frame->detections.push_back(std::move(detection));
  }
  return frame;
}

// The library's frame callback: the channel's record, the scene parsed, the
// frame handed to the channel's callback.
void detectionCallback(const uint8_t* data, size_t size, void* userData) {
  if (data == nullptr || userData == nullptr) return;
  State& s = state();
  std::optional<ChannelOfFrame> channel = channelOfFrame(s, userData);
  if (!channel) return;

  ::VOD::Scene scene;
  // A frame that does not parse is dropped: half-decoded detections would
  // pass as a real scene. Zero bytes are a valid scene without detections.
  if (size > static_cast<size_t>(INT_MAX) || !scene.ParseFromArray(data, static_cast<int>(size))) {
    ovk::log::write(LOG_WARNING, "Failed to parse vod data for camera %i\n", channel->channel);
    return;
  }
  // Called without the lock, so the callback may use functions that take it, such as
  // getSupportedClasses. The callback is the copy taken at the start of the frame: if setup
  // replaces it meanwhile, this frame still goes to the old one.
  channel->callback(frameOf(s, scene, channel->classNamesById), channel->channel);
}

// Parks the record of a subscription that the library ends, so that the next retry pass subscribes
// the channel again with the same callback, classes and region.
void teardownCallback(void* userData) {
  if (userData == nullptr) return;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const Subscription* live = liveRecordOf(s, userData);
  if (live == nullptr) return;
  const int channel = live->channel;
  auto found = s.active.find(channel);
  // Ownership is taken before the entry is erased, as erasing it first would destroy the record
  // whose subscriber is still to be deleted.
  std::unique_ptr<Subscription> record = std::move(found->second);
  s.active.erase(found);
  if (video_object_detection_subscriber_delete(&record->subscriber) != 0) {
    ovk::log::write(LOG_ERR, "Failed to delete vod subscriber\n");
  }
  record->subscriber = nullptr;
  // A record already pending comes from a later setup whose in-place update failed. It holds the
  // newer request, so it stays and this one is dropped.
  if (s.pending.count(channel) == 0) s.pending[channel] = std::move(record);
}

// Turns a non-zero library result into the exception that trySubscribe catches, so that a failure
// at any step ends in the same cleanup and parking.
void check(int result, const char* failure) {
  if (result != 0) throw std::runtime_error(failure);
}

bool trySubscribe(State& s, int channel, const Handler::Callback& callback, const std::set<std::string>& classes,
                  const std::optional<VodChannelConfiguration>& configuration) {
  auto record = std::make_unique<Subscription>();
  record->callback = callback;
  record->channel = channel;
  // Kept from the start: a record parked on a failed check retries with the
  // classes it was asked for, not with none.
  record->classes = classes;
  record->configuration = configuration;
  try {
    auto active = s.active.find(channel);
    if (active != s.active.end()) {
      // In place: the library subscriber and its region of interest stay.
      if (!s.classes.areAllClassesSupported(classes)) throw std::runtime_error("Not all requested classes are supported");
      // Reached only after the class check, so a refused update leaves the running subscription
      // with its old callback and classes. The configuration argument is not applied on this path.
      active->second->callback = callback;
      active->second->classes = classes;
      active->second->classNamesById = s.classes.getClassIdsToNamesMap(classes);
      return true;
    }
    // Read on demand: while the detector reports no classes the table stays empty, the check below
    // fails for any requested class, and each retry asks again.
    if (s.classes.isEmpty()) readDetectorClasses();
    if (s.attributeTypeNames.empty() && s.attributeClassNames.empty()) readDetectorAttributes(s);
    if (!s.classes.areAllClassesSupported(classes)) throw std::runtime_error("Not all requested classes are supported");
    record->classNamesById = s.classes.getClassIdsToNamesMap(classes);

    // The user data is the address of the record's own channel field, by which liveRecordOf later
    // finds the record. The library gets the channel number less one, so channel 1 is passed as 0.
    check(video_object_detection_subscriber_create(&record->subscriber, &record->channel, channel - 1),
          "Failed to create subscription to vod.");
    // Both callbacks and the settings are in place before the subscribe call, so the first frame
    // already has somewhere to go.
    check(video_object_detection_subscriber_set_get_detection_callback(record->subscriber, detectionCallback),
          "Failed to set callback for reading data on vod");
    check(video_object_detection_subscriber_set_teardown_callback(record->subscriber, teardownCallback),
          "Failed to set callback for teardown on vod");
    check(video_object_detection_subscriber_set_receive_empty_hits(record->subscriber, 1),
          "Failed to set property 'recieve_empty' on vod.");
    if (configuration) {
      ::VOD::ChannelConfiguration message;
      ::VOD::BoundingBox* roi = message.mutable_roi();
      roi->set_left(configuration->left);
      roi->set_top(configuration->top);
      roi->set_right(configuration->right);
      roi->set_bottom(configuration->bottom);
      const std::string bytes = message.SerializeAsString();
      // The region is first stored for the channel, again numbered from 0, and then switched on
      // for this subscriber by the next call. Without a configuration neither call is made.
      check(video_object_detection_set_channel_configuration(channel - 1, reinterpret_cast<const uint8_t*>(bytes.data()),
                                                             bytes.size(), 0),
            "Failed to set channel configuration on vod.");
      check(video_object_detection_subscriber_use_channel_configuration(record->subscriber, 1),
            "Failed to enable channel configuration on vod.");
    }
    check(video_object_detection_subscriber_subscribe(record->subscriber), "Failed to subscribe to vod data.");
    // The lock has been held since before the subscribe call, so a frame arriving on a library
    // thread in between waits in channelOfFrame and then finds the record here.
    s.active[channel] = std::move(record);
    s.failures = 0;
    return true;
  } catch (const std::runtime_error& e) {
    if (record->subscriber != nullptr) {
      video_object_detection_subscriber_unsubscribe(record->subscriber);
      video_object_detection_subscriber_delete(&record->subscriber);
      record->subscriber = nullptr;
    }
    // Replaces, and so destroys, any record already pending for the channel. The parked record has
    // no subscriber; the next attempt builds a new record from its callback, classes and
    // configuration.
    s.pending[channel] = std::move(record);
    // Thins out the log while retries go on: the first failure is logged as info, the next four
    // are silent, the sixth (count 5) is a warning, and then every fifth after it.
    if (s.failures == 0) {
      ovk::log::write(LOG_INFO, "%s\n", e.what());
    } else if (s.failures % 5 == 0) {
      ovk::log::write(LOG_WARNING, "%s\n", e.what());
    }
    ++s.failures;
    return false;
  }
}

// Tries each parked channel once, under the lock for the whole pass, so setup and teardown cannot
// change the maps midway. With channels 1 and 3 pending, if 1 succeeds and 3 fails, 3 is parked
// again inside trySubscribe and 1 is erased at the end.
void retryPass() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::vector<int> channels;
  for (const auto& entry : s.pending) channels.push_back(entry.first);
  std::vector<int> subscribed;
  for (int channel : channels) {
    const Subscription& record = *s.pending.at(channel);
    // Copies, not references: when the attempt fails, trySubscribe overwrites this pending entry
    // and destroys the record while its arguments are still in use.
    const Handler::Callback callback = record.callback;
    const std::set<std::string> classes = record.classes;
    const std::optional<VodChannelConfiguration> configuration = record.configuration;
    if (trySubscribe(s, channel, callback, classes, configuration)) subscribed.push_back(channel);
  }
  // trySubscribe does not clear the pending entry on success, so it is done here; a leftover would
  // be applied again on the next pass.
  for (int channel : subscribed) s.pending.erase(channel);
}

// The retry thread; never destroyed, like the state its passes use.
PeriodicRetry& retry() {
  static PeriodicRetry* r = new PeriodicRetry(retryPass);
  return *r;
}

}  // namespace

void Classifications::insertClass(int id, const std::string& name) { classes_.emplace(name, id); }

// Names are compared exactly. The detector's names are stored in lower case, so a request for
// "Human" does not match a stored "human".
bool Classifications::areAllClassesSupported(const std::set<std::string>& names) const {
  for (const std::string& name : names) {
    if (classes_.count(name) == 0) return false;
  }
  return true;
}

std::map<int, std::string> Classifications::getClassIdsToNamesMap(const std::set<std::string>& names) const {
  std::map<int, std::string> ids;
  for (const std::string& name : names) {
    auto found = classes_.find(name);
    // Unknown names are left out. If two names share an id, the alphabetically later one wins:
    // with car and vehicle both at 2, the result maps 2 to vehicle.
    if (found != classes_.end()) ids[found->second] = name;
  }
  return ids;
}

std::set<std::string> Classifications::getClassNames() const {
  std::set<std::string> names;
  for (const auto& entry : classes_) names.insert(entry.first);
  return names;
}

DetectorInformation::DetectorInformation() : DetectorInformation(readDetectorInformation()) {}

DetectorInformation::DetectorInformation(const ::VOD::DetectorInformation& information) {
  for (const ::VOD::ObjectClass& cls : information.classes()) {
    std::vector<Calibration>& calibrations = calibrations_[lowerCase(cls.name())];
    // Names that differ only in case share one key here, so the last such class replaces the
    // calibrations of the earlier one instead of adding to them.
    calibrations.clear();
    for (const ::VOD::Calibration& c : cls.calibrations()) calibrations.push_back({c.threshold(), c.precision(), c.recall()});

    // Taking the reference creates the entry, so a class without attribute types still appears,
    // with an empty map.
    std::map<std::string, std::vector<std::string>>& variants = objectVariants_[cls.name()];
    for (std::uint32_t typeId : cls.attribute_type_ids()) {
      for (const ::VOD::AttributeType& type : information.attribute_types()) {
        // Attribute types are joined to the class by id. An id that matches no type adds nothing.
        if (type.id() != typeId) continue;
        std::vector<std::string> names;
        for (const ::VOD::AttributeClass& attributeClass : type.classes()) names.push_back(attributeClass.name());
        variants[type.name()] = std::move(names);
      }
    }
  }
}

// Takes no lock itself, because trySubscribe and getSupportedClasses call it with the
// non-recursive mutex already held. On an error the table is left unchanged.
void readDetectorClasses() {
  VideoObjectDetectionClass** entries = nullptr;
  const int count = video_object_detection_subscriber_det_classes_get(&entries);
  if (count < 0) {
    ovk::log::write(LOG_ERR, "Failed to get available classes, error code: %i\n", count);
    return;
  }
  Classifications& table = classTable();
  for (int i = 0; i < count && entries != nullptr; ++i) {
    const char* name = video_object_detection_subscriber_det_class_name(entries[i]);
    if (name == nullptr) continue;
    // Assigns rather than calling insertClass, so a repeated read updates the id of a known name.
    // Names absent from the new answer are not removed.
    table.classes_[lowerCase(name)] = video_object_detection_subscriber_det_class_id(entries[i]);
  }
  video_object_detection_subscriber_det_classes_free(entries, count);
}

bool detectorReportsClasses() {
  VideoObjectDetectionClass** entries = nullptr;
  const int count = video_object_detection_subscriber_det_classes_get(&entries);
  if (count < 0) return false;
  video_object_detection_subscriber_det_classes_free(entries, count);
  return count > 0;
}

Classifications& classTable() { return state().classes; }

::VOD::DetectorInformation readDetectorInformation() {
  uint8_t* data = nullptr;
  size_t size = 0;
  if (video_object_detection_subscriber_get_detector_information(&data, &size) != 0) {
    ovk::log::write(LOG_WARNING, "Couldn't read detector information\n");
    return {};
  }
  ::VOD::DetectorInformation information;
  // No data with size 0 counts as readable and parses to an empty message. The upper bound is
  // there because ParseFromArray takes its size as an int.
  const bool readable = (data != nullptr || size == 0) && size <= static_cast<size_t>(INT_MAX);
  if (!readable || !information.ParseFromArray(data, static_cast<int>(size))) {
    // Half-parsed information would give the fusion wrong calibrations.
    ovk::log::write(LOG_WARNING, "Couldn't parse detector information\n");
    information.Clear();
  }
  // The buffer is the caller's to release, whether or not it parsed; the message keeps its own
  // copy of the contents.
  std::free(data);
  return information;
}

DetectorInformation getDetectorInformation() { return DetectorInformation(readDetectorInformation()); }

void Handler::initialize(int retryPeriodSeconds) { retry().start(std::chrono::seconds(retryPeriodSeconds)); }

// Must not be called with the handler's mutex held: stopping joins the retry thread, and a pass in
// progress may be waiting for that mutex. Active subscriptions and parked records are left as they
// are.
void Handler::deinitialize() { retry().stop(); }

bool Handler::setup(int channel, Callback callback, const std::set<std::string>& classes,
                    const std::optional<VodChannelConfiguration>& configuration) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // An older parked request would otherwise be retried later and overwrite the callback and
  // classes set now.
  s.pending.erase(channel);
  return trySubscribe(s, channel, callback, classes, configuration);
}

bool Handler::setup(int channel, Callback callback, const std::set<std::string>& classes) {
  return setup(channel, std::move(callback), classes, std::nullopt);
}

void Handler::teardown(int channel) {
  State& s = state();
  std::unique_ptr<Subscription> record;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // A failed in-place update parks a pending record beside the active one;
    // both end here, or the active one would go on calling back.
    s.pending.erase(channel);
    auto found = s.active.find(channel);
    // A channel that was only pending has no library subscriber, so there is nothing more to
    // release.
    if (found == s.active.end()) return;
    // Once the record has left the map under the lock, a teardown notice from the library finds no
    // live record, so the subscriber is not deleted from both sides.
    record = std::move(found->second);
    s.active.erase(found);
  }
  // Done after the lock is released: unsubscribe waits for a running callback, and that callback
  // may itself be waiting for the lock in channelOfFrame or frameOf. The local record keeps the
  // channel field alive until the library is finished with it.
  if (video_object_detection_subscriber_unsubscribe(record->subscriber) != 0) {
    ovk::log::write(LOG_WARNING, "Failed to disconnect to vod for camera %i\n", channel);
  }
  if (video_object_detection_subscriber_delete(&record->subscriber) != 0) {
    ovk::log::write(LOG_WARNING, "Failed to destroy a vod subscription for camera %i\n", channel);
  }
}

std::string Handler::getServiceVersion() {
  int major = 0;
  int minor = 0;
  const int result = video_object_detection_subscriber_get_version(&major, &minor);
  if (result != 0) {
    ovk::log::write(LOG_ERR, "Failed to get the version of the vod lib: %d\n", result);
    return {};
  }
  return std::to_string(major) + "." + std::to_string(minor);
}

std::set<std::string> Handler::getSupportedClasses() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.classes.isEmpty()) readDetectorClasses();
  return s.classes.getClassNames();
}

std::map<std::string, std::set<std::string>> Handler::getSupportedAttributes() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.attributeTypeNames.empty() || s.attributeClassNames.empty()) readDetectorAttributes(s);
  std::map<std::string, std::set<std::string>> attributes;
  for (const auto& [typeId, typeName] : s.attributeTypeNames) {
    // Creates the entry even for a type without classes, which then maps to an empty set. Types
    // with different ids but the same name have their classes merged.
    std::set<std::string>& names = attributes[typeName];
    for (const auto& [key, className] : s.attributeClassNames) {
      if (key.first == typeId) names.insert(className);
    }
  }
  return attributes;
}

// Not recursive: code holding it must not call setup, teardown or the getSupported functions,
// which lock it themselves.
std::mutex& Handler::mutex() { return state().mutex; }

bool Handler::retryNowForTest() { return retry().runPassNow(); }

void Handler::resetForTest() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.classes = Classifications();
  s.attributeTypeNames.clear();
  s.attributeClassNames.clear();
  // The next failed attempt is again logged as a first one.
  s.failures = 0;
}

bool Handler::isActiveForTest(int channel) {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().active.count(channel) > 0;
}

bool Handler::isPendingForTest(int channel) {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().pending.count(channel) > 0;
}

}  // namespace ovk::VOD
