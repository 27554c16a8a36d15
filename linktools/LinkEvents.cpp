/*
 * Declares a link's events on a devbus producer and sends them as the link's status changes.
 * Declaring comes first: it creates the producer and stores in the LinkChannel the declaration ids
 * that sending needs. For a status, connectedValues supplies both the Connected payload and an
 * internal state code. The record's activeStateCode carries that code to the next send, which uses
 * it to switch the old internal event off before the new one goes on.
 */
#include "linktools/LinkEvents.h"

#include <optional>
#include <string>
#include <vector>

#include "linktools/LinkStatus.h"
#include "ovk/sys/Log.h"

namespace linktools {

namespace {

// One declaration's keys, kept alive until registered.
class KeyList {
 public:
  // Frees the list nodes alone; the keys and values they point to belong to the caller.
  ~KeyList() { g_list_free(list_); }
  // A key takes three consecutive list entries: name, address of the declared value, and type
  // packed into a pointer. The value is not copied here, so the caller's variable must live until
  // the list is registered. g_list_append returns the list head, which is new for an empty list,
  // so it has to be stored back.
  KeyList& add(const char* key, gconstpointer value, EventValueType type) {
    list_ = g_list_append(list_, const_cast<char*>(key));
    list_ = g_list_append(list_, const_cast<gpointer>(value));
    list_ = g_list_append(list_, GINT_TO_POINTER(type));
    return *this;
  }
  GList* get() const { return list_; }

 private:
  GList* list_ = nullptr;
};

guint registerInternal(EventProducer* producer, const char* name, const char* key, gint32 declared) {
  KeyList keys;
  // The address of the by-value parameter is enough, since registration happens before this
  // function returns.
  keys.add("channel", nullptr, EVENT_VALUE_TYPE_INT).add(key, &declared, EVENT_VALUE_TYPE_BOOL);
  return event_producer_register_list(producer, name, keys.get());
}

// The internal event of a state code: its declaration and key.
struct InternalEvent {
  guint declaration;
  const char* key;
};

// Codes come from connectedValues; 0 (connected) and 32 (unknown status) fall through to nullopt.
std::optional<InternalEvent> internalEvent(const LinkChannel& record, int code) {
  switch (code) {
    case 255:
      return InternalEvent{record.disconnectedDeclaration, "disconnected"};
    case 4:
      return InternalEvent{record.configurationErrorDeclaration, "configurationError"};
    case 3:
      return InternalEvent{record.unsupportedSourceDeclaration, "unsupported"};
    default:
      return std::nullopt;
  }
}

// Prepares, fills and sends one event; logs a failed send.
template <typename Fill>
bool sendEvent(LinkChannel& record, guint declaration, Fill fill) {
  DevbusEvent* event = event_producer_prepare_event(record.eventProducer, declaration);
  if (event == nullptr) {
    ovk::log::write(LOG_ERR, "Failed to dispatch event: %s\n", "no such declaration");
    return false;
  }
  // Channels are zero-based in the record and one-based in events and log messages, so record
  // channel 0 is sent as 1.
  const gint32 channel = record.channel + 1;
  event_set_value(event, "channel", &channel);
  fill(event);
  GError* error = nullptr;
  const bool sent = event_producer_send_event(record.eventProducer, event, &error);
  if (!sent) {
    // The send can report failure with no GError set, so the pointer is checked before its message
    // is read.
    ovk::log::write(LOG_ERR, "Failed to dispatch event: %s\n", error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
  }
  event_free(event);
  return sent;
}

bool sendInternal(LinkChannel& record, int code, bool on) {
  const std::optional<InternalEvent> internal = internalEvent(record, code);
  if (!internal) return true;  // a state without an event counts as sent
  // The bool keys are declared through gint32 addresses, so the bool is widened before its address
  // is passed.
  const gint32 value = on;
  return sendEvent(record, internal->declaration,
                   [&](DevbusEvent* event) { event_set_value(event, internal->key, &value); });
}

}  // namespace

bool linkmond_declare_events(LinkChannel& record) {
  const std::string name = "Seriallink " + std::to_string(record.channel);
  record.eventProducer = event_producer_new(name.c_str());
  if (record.eventProducer == nullptr) {
    ovk::log::write(LOG_ERR, "Failed to allocate event producer for channel %d\n", record.channel + 1);
    return false;
  }
  // With code 0 the first send has no earlier internal event to switch off.
  record.activeStateCode = 0;

  const gint32 off = FALSE;
  const gint32 noError = 0;
  KeyList connected;
  // The channel is declared without a value; the other three keys describe an unconnected link
  // with no error. Strings are passed as the pointer itself, numbers by address.
  connected.add("channel", nullptr, EVENT_VALUE_TYPE_INT)
      .add("connected", &off, EVENT_VALUE_TYPE_BOOL)
      .add("description", "No Error", EVENT_VALUE_TYPE_STRING)
      .add("errorcode", &noError, EVENT_VALUE_TYPE_INT);
  record.connectedDeclaration =
      event_producer_register_list(record.eventProducer, "com.orvane.ImageControl.Connected", connected.get());
  if (record.connectedDeclaration == 0) {
    ovk::log::write(LOG_ERR, "Could not declare external event, channel %d\n", record.channel + 1);
    return false;
  }

  // Each row points at the record's own id field, so the loop fills the record directly. A zero id
  // means the declaration failed and ends the loop.
  struct Internal {
    guint* declaration;
    const char* name;
    const char* key;
    gint32 declared;
    const char* what;
  } internals[] = {
      {&record.unsupportedSourceDeclaration, "com.orvane.ImageControl.UnsupportedSource", "unsupported", FALSE,
       "UNSUPPORTED SOURCE"},
      {&record.disconnectedDeclaration, "com.orvane.ImageControl.Disconnected", "disconnected", TRUE,
       "DISCONNECTED"},
      {&record.configurationErrorDeclaration, "com.orvane.ImageControl.ConfigurationError", "configurationError",
       TRUE, "REPLACED"},
  };
  for (const Internal& internal : internals) {
    *internal.declaration = registerInternal(record.eventProducer, internal.name, internal.key, internal.declared);
    if (*internal.declaration == 0) {
      ovk::log::write(LOG_ERR, "Could not declare internal %s event, channel %d\n", internal.what,
                      record.channel + 1);
      return false;
    }
  }
  return true;
}

void linkmond_free_events(LinkChannel& record) {
  if (record.eventProducer != nullptr) event_producer_free(record.eventProducer);
  // Clearing the pointer makes a repeated call harmless; stopChannels also relies on the null
  // check for channels that were never declared.
  record.eventProducer = nullptr;
}

bool send_link_events(LinkChannel& record, int status) {
  const ConnectedValues values = connectedValues(status);
  const bool connectedSent = sendEvent(record, record.connectedDeclaration, [&](DevbusEvent* event) {
    const gint32 connected = values.connected;
    const gint32 errorcode = values.errorcode;
    event_set_value(event, "connected", &connected);
    event_set_value(event, "description", values.description);
    event_set_value(event, "errorcode", &errorcode);
  });
  // Returning before activeStateCode changes keeps the old code, so the next reading tries again
  // to switch that event off.
  if (!connectedSent) return false;
  if (!sendInternal(record, record.activeStateCode, false)) return false;
  // Stored before the send: even if switching on fails, the next call sends an off for this code.
  // Going from connected to disconnected sends nothing for code 0, then 255 on; a second
  // disconnected reading sends 255 off and on again.
  record.activeStateCode = values.internalStateCode;
  return sendInternal(record, record.activeStateCode, true);
}

}  // namespace linktools
