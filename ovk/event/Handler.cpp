/*
 * Declares events with the platform's event library, keeps the key-value set behind each
 * declaration, and sends events built from those sets. Registering fills a set, declares it and
 * files it under the id that the caller uses from then on. Updating a property changes only the
 * stored set; the next send carries the new value. The calls share one handler and one map under a
 * single mutex, and initialize has to come before the first registration.
 */
#include "ovk/event/Handler.h"

#include <glib.h>

#include <chrono>
#include <map>
#include <mutex>

#include "ovevent/library/ov_event_handler.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"

namespace ovk::Event {
namespace {

// One lock for the whole process-wide state, held for each operation so
// that every caller sees the declarations whole.
std::mutex stateMutex;
// Null before initialize and after deinitialize. Sets are added only while it is set, and the two
// are cleared together, so an entry in the map implies a handler.
OVEventHandler* handler = nullptr;                // guarded by stateMutex
// Owns the sets, by declaration id; whoever takes an entry out or replaces it has to free its set.
std::map<int, OVEventKeyValueSet*> declarations;  // guarded by stateMutex
std::string applicationTopic;                     // guarded by stateMutex
std::string applicationNiceName;                  // guarded by stateMutex
std::string platformTopic;                        // guarded by stateMutex

const char* const orvaneNameSpace = "tnsorvane";

// Serves both registration and later updates. The library gets the value as an untyped address
// plus a type constant, so the variable pointed to must have the type that the constant names.
void addPropertyToKeyValueSet(OVEventKeyValueSet* set, const Property& property) {
  const std::string name = property.getName();
  switch (property.getType()) {
    case Property::String: {
      const std::string text = property.getValueString();
      ov_event_key_value_set_add_key_value(set, name.c_str(), "", text.c_str(), OV_VALUE_TYPE_STRING,
                                           nullptr);
      break;
    }
    case Property::Double: {
      const gdouble value = property.getValueDouble();
      ov_event_key_value_set_add_key_value(set, name.c_str(), "", &value, OV_VALUE_TYPE_DOUBLE, nullptr);
      break;
    }
    case Property::Integer: {
      const gint32 value = property.getValueInt();
      ov_event_key_value_set_add_key_value(set, name.c_str(), "", &value, OV_VALUE_TYPE_INT, nullptr);
      break;
    }
    case Property::Boolean: {
      // Widened from bool to 32 bits, because the library would read past a one-byte variable.
      const gint32 value = property.getValueBool();
      ov_event_key_value_set_add_key_value(set, name.c_str(), "", &value, OV_VALUE_TYPE_BOOL, nullptr);
      break;
    }
  }
}

// Marks the property, already added under the same name, as source or data for ONVIF; one with any
// other tag stays unmarked.
void tag(OVEventKeyValueSet* set, const Property& property) {
  const std::string name = property.getName();
  const char* tagText = property.getTag() == Property::Source ? "onvif-source"
                        : property.getTag() == Property::Data ? "onvif-data"
                                                              : nullptr;
  if (tagText != nullptr) ov_event_key_value_set_add_tag(set, name.c_str(), "", tagText, nullptr);
}

void addString(OVEventKeyValueSet* set, const char* nameSpace, const char* key, const std::string& value) {
  ov_event_key_value_set_add_key_value(set, key, nameSpace, value.c_str(), OV_VALUE_TYPE_STRING, nullptr);
}

// Caller holds stateMutex.
void deinitializeLocked() {
  if (handler != nullptr) {
    ov_event_handler_free(handler);
    handler = nullptr;
  }
  // The sets go after the handler they were declared with, and the map is emptied so that no freed
  // pointer can be found again.
  for (auto& [id, set] : declarations) ov_event_key_value_set_free(set);
  declarations.clear();
}

// Caller holds stateMutex. Takes the set over; -1 when the declaration fails.
int declareLocked(OVEventKeyValueSet* set, gint stateless, const char* stateKey) {
  guint id = 0;
  GError* error = nullptr;
  // On failure no id exists, so the set is freed here; callers must not touch it after the call
  // either way.
  if (!ov_event_handler_declare_event(handler, set, stateless, stateKey, &id, nullptr, nullptr, &error)) {
    g_clear_error(&error);
    ov_event_key_value_set_free(set);
    return -1;
  }
  auto [entry, inserted] = declarations.emplace(static_cast<int>(id), set);
  // An id already in the map gets the new set, and the old one is freed first, since nothing else
  // would hold it.
  if (!inserted) {
    ov_event_key_value_set_free(entry->second);
    entry->second = set;
  }
  return static_cast<int>(id);
}

// The UTC time of a monotonic time stamp in microseconds.
GDateTime* eventTime(long long timestamp) {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  // Both clocks are read together to carry the stamp from one to the other: with a steady time of
  // 10,000,000 and a stamp of 7,500,000, the event lies 2.5 seconds before the present wall time.
  const long long steadyNow = duration_cast<microseconds>(clock::steadyNow().time_since_epoch()).count();
  const long long systemNow = duration_cast<microseconds>(clock::systemNow().time_since_epoch()).count();
  GDateTime* seconds = g_date_time_new_from_unix_utc(systemNow / G_USEC_PER_SEC);
  // Adds back the part of a second that the division above cut off.
  GDateTime* now = g_date_time_add(seconds, systemNow % G_USEC_PER_SEC);
  g_date_time_unref(seconds);
  GDateTime* shifted = g_date_time_add_seconds(now, static_cast<double>(timestamp - steadyNow) * 1e-6);
  // GLib gives null for a date outside its range; the present time then stands in. Either way one
  // reference is left, and it goes to the caller.
  if (shifted == nullptr) return now;
  g_date_time_unref(now);
  return shifted;
}

}  // namespace

void Handler::initialize(const std::string& applicationTopicWord, const std::string& applicationNiceNameWord,
                         const std::string& platformTopicWord) {
  std::lock_guard<std::mutex> lock(stateMutex);
  // A second call changes nothing, neither the handler nor the topic words; deinitialize has to
  // come first.
  if (handler != nullptr) {
    log::write(LOG_ERR, "Event handler has already been initialized\n");
    return;
  }
  applicationTopic = applicationTopicWord;
  applicationNiceName = applicationNiceNameWord;
  platformTopic = platformTopicWord;
  handler = ov_event_handler_new();
}

void Handler::deinitialize() {
  std::lock_guard<std::mutex> lock(stateMutex);
  deinitializeLocked();
}

// Drops all declarations at once and starts with a new handler. The topic words stay, so events
// can be registered again without another initialize.
void Handler::unregisterAllEvents() {
  std::lock_guard<std::mutex> lock(stateMutex);
  deinitializeLocked();
  handler = ov_event_handler_new();
}

int Handler::registerEvent(const std::string& name, const std::string& niceName, bool stateful, bool flag,
                           const std::vector<Property>& properties, std::optional<Property> stateProperty) {
  std::lock_guard<std::mutex> lock(stateMutex);
  if (handler == nullptr) {
    log::write(LOG_ERR, "Cannot register event %s (handler not initialized)\n", name.c_str());
    return -1;
  }
  // The topics form a path from platform to application to event name; the nice names are attached
  // to the keys just added.
  OVEventKeyValueSet* set = ov_event_key_value_set_new();
  addString(set, orvaneNameSpace, "topic0", platformTopic);
  addString(set, orvaneNameSpace, "topic1", applicationTopic);
  ov_event_key_value_set_add_nice_names(set, "topic1", orvaneNameSpace, applicationTopic.c_str(),
                                        applicationNiceName.c_str(), nullptr);
  addString(set, orvaneNameSpace, "topic2", name);
  ov_event_key_value_set_add_nice_names(set, "topic2", orvaneNameSpace, name.c_str(), niceName.c_str(),
                                        nullptr);
  if (!flag) ov_event_key_value_set_add_tag(set, "topic2", orvaneNameSpace, "isApplicationData", nullptr);
  for (const Property& property : properties) {
    addPropertyToKeyValueSet(set, property);
    tag(set, property);
  }
  // A state key goes with stateful events only; a state property given for a stateless event is
  // ignored. The name is copied to a local so that its characters outlive the call.
  if (stateful && stateProperty) {
    const std::string stateKey = stateProperty->getName();
    return declareLocked(set, 0, stateKey.c_str());
  }
  // The library asks whether the event is stateless, so the flag is turned round: stateful gives
  // 0.
  return declareLocked(set, stateful ? 0 : 1, nullptr);
}

// Declares a stateful motion alarm under the ONVIF topic names, with the video source as its key
// and a state that starts as false. It uses none of the words given to initialize, but does need
// the handler.
int Handler::registerOnvifEvent(int source) {
  std::lock_guard<std::mutex> lock(stateMutex);
  if (handler == nullptr) {
    log::write(LOG_ERR, "Cannot register the ONVIF event (handler not initialized)\n");
    return -1;
  }
  OVEventKeyValueSet* set = ov_event_key_value_set_new();
  addString(set, "tns1", "topic0", "VideoSource");
  addString(set, "tns1", "topic1", "MotionAlarm");
  const gint32 sourceNumber = source;
  ov_event_key_value_set_add_key_value(set, "Source", "", &sourceNumber, OV_VALUE_TYPE_INT, nullptr);
  ov_event_key_value_set_mark_as_source(set, "Source", "", nullptr);
  ov_event_key_value_set_mark_as_user_defined(set, "Source", "", "wstype:tt:ReferenceToken", nullptr);
  const gint32 state = FALSE;
  ov_event_key_value_set_add_key_value(set, "State", "", &state, OV_VALUE_TYPE_BOOL, nullptr);
  ov_event_key_value_set_mark_as_data(set, "State", "", nullptr);
  return declareLocked(set, 0, nullptr);
}

void Handler::unregisterEvent(int id) {
  std::lock_guard<std::mutex> lock(stateMutex);
  // Undeclared before its set is freed, so the library never has a live declaration whose set is
  // gone.
  if (handler != nullptr) ov_event_handler_undeclare(handler, static_cast<guint>(id), nullptr);
  auto found = declarations.find(id);
  if (found == declarations.end()) return;
  ov_event_key_value_set_free(found->second);
  declarations.erase(found);
}

// Adding a key that the set already holds replaces its value. Nothing is sent here, and an unknown
// id is passed over silently.
void Handler::updateEventPropertyValue(int id, const Property& property) {
  std::lock_guard<std::mutex> lock(stateMutex);
  auto found = declarations.find(id);
  if (found != declarations.end()) addPropertyToKeyValueSet(found->second, property);
}

void Handler::send(int id, const long long& timestamp) {
  std::lock_guard<std::mutex> lock(stateMutex);
  auto found = declarations.find(id);
  if (found == declarations.end()) {
    log::write(LOG_ERR, "No event found for event declaration id: %i\n", id);
    return;
  }
  // Takes the values as they stand in the stored set, under the lock, so no update can slip in
  // halfway.
  OVEvent* event = ov_event_new2(found->second, eventTime(timestamp));
  GError* error = nullptr;
  // A failed send is dropped without a log line; only the error object is released.
  if (!ov_event_handler_send_event(handler, static_cast<guint>(id), event, &error)) g_clear_error(&error);
  ov_event_free(event);
}

}  // namespace ovk::Event
