/*
 * Turns consolidated tracks and vehicle messages into devbus events. An event has to be declared
 * with the producer before it can be sent; the adapter keeps the id of each declaration, and an id
 * of 0 means not declared, which makes publishing skip it silently. receive() picks the path by
 * message type: tracks become JSON texts, are split by their number of observations and go out
 * event by event, while a vehicle message declares its own event on first need. Each event is
 * prepared, filled value by value, and then either sent or dropped; it is freed in both cases.
 */
#include "trackmerge/outputs/EventOutput.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "trackmerge/core/Channel.h"
#include "trackmerge/tracking/Consolidation.h"

namespace trackmerge {

namespace {

const char* const kSendTrackEventName =
    "void EventOutputAdapter::sendTrackEvent(unsigned int, const std::string&, const std::string&, const "
    "std::string&, const std::string&, const std::string&, const std::string&, const std::string&)";
const char* const kSendObservationsEventName =
    "void EventOutputAdapter::sendObservationsEvent(unsigned int, const std::string&, const std::string&)";

// The keys that both track events share. "end_time" is added for TrackEnded only, so the senders
// must set it for that declaration and leave it out for the other.
const char* const kTrackDataKeys[] = {"id", "start_time", "classes", "image", "observations", "duration"};
// The order matters: sendPlateEvent pairs these keys by index with its own array of message
// fields.
const char* const kPlateDataKeys[] = {"PlateCaptureTime", "ObjectCaptureTime", "PlateText", "PlateId",
                                      "ObjectId",         "ObjectSpeed",       "ObjectDirection"};

// A declaration with the two topics and the data keys; every step runs even
// after a failure. Throws when any step failed or the producer refused it.
unsigned declare(EventProducer* producer, const std::string& name, const std::vector<const char*>& dataKeys) {
  EventDeclaration* declaration = event_declaration_new();
  // In this chain the call stands to the left of "&& ok", because the other way round
  // short-circuiting would skip the remaining calls after the first failure. The key has to be
  // added before its name space or tag can be attached to it.
  bool ok = event_declaration_add_key_value(declaration, "topic0", "VideoAnalytics", EVENT_VALUE_TYPE_STRING);
  ok = event_declaration_set_name_space(declaration, "topic0", "tns1") && ok;
  ok = event_declaration_add_key_value(declaration, "topic1", name.c_str(), EVENT_VALUE_TYPE_STRING) && ok;
  ok = event_declaration_set_name_space(declaration, "topic1", "tnsorvane") && ok;
  for (const char* key : dataKeys) {
    ok = event_declaration_add_key(declaration, key, EVENT_VALUE_TYPE_STRING) && ok;
    ok = event_declaration_add_key_tag(declaration, key, "onvif-data") && ok;
  }
  if (!ok) {
    event_declaration_free(declaration);
    throw std::runtime_error("Failed to declare keys/values for event " + name);
  }
  const unsigned id = event_producer_declare(producer, declaration);
  // Freed before the id is checked, so that the refused and the accepted case both release it.
  event_declaration_free(declaration);
  if (id == 0) throw std::runtime_error("Failed to register event " + name);
  return id;
}

// Copies the range into one JSON array text. An empty range would give "[]", so publishTrack
// passes an empty text itself when a track has no observations.
std::string jsonArray(std::vector<nlohmann::json>::const_iterator begin,
                      std::vector<nlohmann::json>::const_iterator end) {
  return nlohmann::json(std::vector<nlohmann::json>(begin, end)).dump();
}

// Sends the event and frees it, logging a refusal with the given format.
void sendAndFree(EventProducer* producer, DevbusEvent* event, const char* prefix) {
  GError* error = nullptr;
  if (!event_producer_send_event(producer, event, &error)) {
    // The text may point into the error, so the error is freed only after the log line is written.
    const char* text = error != nullptr ? error->message : "unknown error";
    if (prefix != nullptr) {
      ovk::log::write(LOG_ERR, "%s: Couldn't send event: %s\n", prefix, text);
    } else {
      ovk::log::write(LOG_ERR, "Couldn't send event: %s\n", text);
    }
    if (error != nullptr) g_error_free(error);
  }
  event_free(event);
}

}  // namespace

// The three fields read without a contains() check are required, and at() throws when one is
// absent. The others stay unset, which publishTrack later turns into empty texts.
TrackEventData trackEventData(const nlohmann::json& track) {
  TrackEventData data;
  data.id = track.at("id").get<std::string>();
  data.startTime = track.at("start_time").get<std::string>();
  data.duration = track.at("duration").get<double>();
  if (track.contains("end_time")) data.endTime = track.at("end_time").get<std::string>();
  if (track.contains("classes")) data.classes = track.at("classes");
  if (track.contains("image")) data.image = track.at("image");
  if (track.contains("observations")) data.observations = track.at("observations").get<std::vector<nlohmann::json>>();
  return data;
}

EventOutputAdapter::EventOutputAdapter(std::vector<int> channels)
    : producer(event_producer_new("trackmerge")), channels(std::move(channels)) {}

EventOutputAdapter::~EventOutputAdapter() {
  // Undeclaring needs a live producer, so it comes before the free. Ids still at 0 were not
  // declared, for instance because declareEvents threw halfway or no vehicle message came.
  for (unsigned declaration : {trackEndedDeclaration, trackUpdatedDeclaration, plateDeclaration}) {
    if (declaration != 0) event_producer_undeclare(producer, declaration);
  }
  event_producer_free(producer);
}

void EventOutputAdapter::declareEvents() {
  // If the second declaration throws, the first id is already stored: the destructor still
  // undeclares it, and active tracks are skipped because their id stays 0.
  trackEndedDeclaration = declareTrackEvent("TrackEnded");
  trackUpdatedDeclaration = declareTrackEvent("TrackUpdated");
}

void EventOutputAdapter::startSelectedMetadata(ReceiverType consolidation) {
  Channel::sendMessage(std::make_shared<StartMessage>(1, typeid(EventOutputAdapter), consolidation));
}

// Message types other than these two, and a null pointer, fail both casts and are ignored.
void EventOutputAdapter::receive(const std::shared_ptr<Message>& message) {
  if (const auto* tracks = dynamic_cast<const TracksMessage*>(message.get())) {
    // The consolidated tracks in their JSON form, as the events carry them.
    const auto asEventData = [](const std::vector<kse::ConsolidatedTrack>& from) {
      std::vector<TrackEventData> data;
      data.reserve(from.size());
      for (const kse::ConsolidatedTrack& track : from) data.push_back(trackEventData(nlohmann::json(track)));
      return data;
    };
    // Both lists are converted before publishTracks starts, so a track whose JSON has an
    // unexpected shape throws before any event of the round is sent.
    publishTracks(asEventData(tracks->getTracks().completed), asEventData(tracks->getTracks().active));
    return;
  }
  if (const auto* vehicle = dynamic_cast<const VehicleInfoMessage*>(message.get())) {
    // Declared on the first vehicle message rather than in declareEvents. This can hold up the
    // caller for about two seconds while the declaration completes. After a failure the id stays
    // 0, so sendPlateEvent drops this message and the next one tries again.
    if (plateDeclaration == 0) {
      try {
        plateDeclaration = declareLpEvent("VehicleInformation/xinternal");
      } catch (const std::runtime_error& error) {
        ovk::log::write(LOG_ERR, "Error in declareLpEvent() %s\n", error.what());
      }
    }
    sendPlateEvent(*vehicle);
  }
}

void EventOutputAdapter::publishTracks(const std::vector<TrackEventData>& completed,
                                       const std::vector<TrackEventData>& active) {
  for (const TrackEventData& track : completed) publishTrack(trackEndedDeclaration, track);
  for (const TrackEventData& track : active) publishTrack(trackUpdatedDeclaration, track);
}

void EventOutputAdapter::publishTrack(unsigned declaration, const TrackEventData& track) {
  if (declaration == 0) return;
  // Gives the iterators below a valid empty range when the track has no observations. Both
  // operands of the choice are const vectors, so the reference binds without copying.
  static const std::vector<nlohmann::json> none;
  const std::vector<nlohmann::json>& observations = track.observations ? *track.observations : none;
  auto remaining = observations.begin();
  // Oldest first, a full chunk per event, until at most one chunk is left.
  while (static_cast<std::size_t>(observations.end() - remaining) > kMaxObservationsPerEvent) {
    const auto chunkEnd = remaining + kMaxObservationsPerEvent;
    sendObservationsEvent(declaration, track.id, jsonArray(remaining, chunkEnd));
    remaining = chunkEnd;
  }
  char duration[64];
  // Fixed notation with six decimals, so 12.5 becomes "12.500000". snprintf cuts off a text that
  // does not fit the buffer instead of writing past it.
  std::snprintf(duration, sizeof duration, "%f", track.duration);
  sendTrackEvent(declaration, track.id, track.startTime, track.endTime.value_or(""),
                 track.classes ? track.classes->dump() : "", track.image ? track.image->dump() : "", duration,
                 remaining != observations.end() ? jsonArray(remaining, observations.end()) : "");
}

void EventOutputAdapter::sendTrackEvent(unsigned declaration, const std::string& id, const std::string& startTime,
                                        const std::string& endTime, const std::string& classes,
                                        const std::string& image, const std::string& duration,
                                        const std::string& observations) {
  DevbusEvent* event = prepare(declaration);
  bool ok = setEventValue(event, "id", id);
  ok = setEventValue(event, "start_time", startTime) && ok;
  ok = setEventValue(event, "classes", classes) && ok;
  ok = setEventValue(event, "image", image) && ok;
  ok = setEventValue(event, "observations", observations) && ok;
  ok = setEventValue(event, "duration", duration) && ok;
  // Only the TrackEnded declaration has the "end_time" key. A completed track without an end time
  // is logged but still sent with an empty text; an active track with one is logged and sent
  // without it.
  if (declaration == trackEndedDeclaration) {
    if (endTime.empty()) ovk::log::write(LOG_ERR, "Encountered completed track without end time.\n");
    ok = setEventValue(event, "end_time", endTime) && ok;
  } else if (!endTime.empty()) {
    ovk::log::write(LOG_ERR, "Encountered incomplete track with end time.\n");
  }
  if (!ok) {
    ovk::log::write(LOG_ERR, "%s: Couldn't set event values correctly\n", kSendTrackEventName);
    // Ownership of the event ends here on failure; on success sendAndFree takes over the release.
    event_free(event);
    return;
  }
  sendAndFree(producer, event, nullptr);
}

void EventOutputAdapter::sendObservationsEvent(unsigned declaration, const std::string& id,
                                               const std::string& observations) {
  DevbusEvent* event = prepare(declaration);
  bool ok = setEventValue(event, "id", id);
  ok = setEventValue(event, "observations", observations) && ok;
  // The remaining declared keys are set to empty texts, so an event that carries only observations
  // still has a value for every key. A consumer joins it to its track by the id.
  for (const char* key : {"start_time", "classes", "image", "duration"}) ok = setEventValue(event, key, "") && ok;
  if (declaration == trackEndedDeclaration) ok = setEventValue(event, "end_time", "") && ok;
  if (!ok) {
    ovk::log::write(LOG_ERR, "%s: Couldn't set event values correctly\n", kSendObservationsEventName);
    event_free(event);
    return;
  }
  sendAndFree(producer, event, kSendObservationsEventName);
}

unsigned EventOutputAdapter::declareTrackEvent(const std::string& name) {
  std::vector<const char*> keys(std::begin(kTrackDataKeys), std::end(kTrackDataKeys));
  if (name == "TrackEnded") keys.push_back("end_time");
  return declare(producer, name, keys);
}

// Returns an id only once the service has confirmed the declaration, polling about every
// millisecond and blocking the caller meanwhile.
unsigned EventOutputAdapter::declareLpEvent(const std::string& name) {
  const unsigned id =
      declare(producer, name, std::vector<const char*>(std::begin(kPlateDataKeys), std::end(kPlateDataKeys)));
  // The service confirms later; a declaration it never confirms is given up.
  int waited = 0;
  while (!event_producer_declaration_complete(producer, id)) {
    // Allows 2000 sleeps of 1 ms; the next poll that is still incomplete gives up.
    if (++waited > kPlateDeclarationWaitMs) {
      // The id has not reached plateDeclaration yet, so the destructor could not undeclare it;
      // that has to happen before the throw.
      event_producer_undeclare(producer, id);
      throw std::runtime_error("Declaration of event " + name + " was not completed");
    }
    ovk::clock::sleepFor(std::chrono::milliseconds(1));
  }
  // Keeps polling for at least another 50 ms after the confirmation without looking at the
  // results, which lengthens every successful declaration by that time.
  for (int i = 0; i < 50; ++i) {
    event_producer_declaration_complete(producer, id);
    ovk::clock::sleepFor(std::chrono::milliseconds(1));
  }
  return id;
}

// The limit counts bytes and is inclusive: 64000 pass, 64001 do not. Returning false makes the
// caller free the whole event, so no shortened value is sent.
bool EventOutputAdapter::setEventValue(DevbusEvent* event, const char* key, const std::string& text) {
  if (text.size() <= kMaxValueSize) return event_set_value(event, key, text.c_str());
  gchar* topic = event_get_value(event, "topic1");
  // The library may leave a topic fixed at declaration out of the prepared
  // event: the event name stands in for it.
  const char* name = topic != nullptr ? topic : eventName(event);
  ovk::log::write(LOG_INFO, "%s in %s event was size %lu, exceeding max size %ld.\n", key, name,
                  static_cast<unsigned long>(text.size()), static_cast<long>(kMaxValueSize));
  // Freed after the log line because name may point to it; g_free accepts null.
  g_free(topic);
  return false;
}

// Knows only the event prepared last. The pointer is compared and not dereferenced, as it keeps
// its old value after the event has been freed.
const char* EventOutputAdapter::eventName(DevbusEvent* event) const {
  return event == preparedEvent ? preparedName : "";
}

// The caller owns the returned event; preparedEvent is just a note for eventName. An id that
// matches neither track declaration is taken to be the plate event, so a new kind of event needs
// its own case here.
DevbusEvent* EventOutputAdapter::prepare(unsigned declaration) {
  preparedEvent = event_producer_prepare_event(producer, declaration);
  preparedName = declaration == trackEndedDeclaration     ? "TrackEnded"
                 : declaration == trackUpdatedDeclaration ? "TrackUpdated"
                                                          : "VehicleInformation/xinternal";
  return preparedEvent;
}

void EventOutputAdapter::sendPlateEvent(const VehicleInfoMessage& message) {
  if (plateDeclaration == 0) return;
  DevbusEvent* event = prepare(plateDeclaration);
  // Must list the fields in the order of kPlateDataKeys; a swap would compile and send values
  // under the wrong keys.
  const std::optional<std::string>* values[] = {&message.plateCaptureTime, &message.objectCaptureTime,
                                                &message.plateText,        &message.plateId,
                                                &message.objectId,         &message.objectSpeed,
                                                &message.objectDirection};
  bool ok = true;
  for (std::size_t i = 0; i < std::size(kPlateDataKeys); ++i) {
    // An unset field is sent as an empty text, so every declared key gets a value.
    ok = setEventValue(event, kPlateDataKeys[i], values[i]->value_or("")) && ok;
  }
  if (!ok) {
    ovk::log::write(LOG_ERR, "Couldn't set event values correctly\n");
    event_free(event);
    return;
  }
  sendAndFree(producer, event, nullptr);
}

}  // namespace trackmerge
