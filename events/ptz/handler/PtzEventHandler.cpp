/*
 * Turns the PTZ controller's events into bus messages. initialize places two subscriptions on one
 * event handler, one per topic. Each delivered event reaches a callback, which has the matching
 * read method unpack it into a record, posts that record on the Channel and frees the event. The
 * event's UTC time is converted to the monotonic clock on the way. The handler and both
 * subscription ids are shared state: they are set together once both subscriptions have succeeded,
 * and deinitialize clears them together.
 */
#include "events/ptz/handler/PtzEventHandler.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "app/bus/Channel.h"
#include "app/messages/CoreMessages.h"
#include "ovevent/library/ov_event_handler.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"

namespace scw {
namespace {

// A non-null handler means that both ids are valid, so the three must change together under this
// lock. The callbacks use none of them and do not take it.
std::mutex stateMutex;
OVEventHandler* handler = nullptr;  // guarded by stateMutex
guint presetSubscription = 0;       // guarded by stateMutex
guint movementSubscription = 0;     // guarded by stateMutex

const char* messageOf(const GError* error) { return error != nullptr ? error->message : "(none)"; }

// The event's moment on the monotonic clock: now there, less the event's age
// by the UTC clocks.
long long monotonicTimestamp(OVEvent* event) {
  using namespace std::chrono;
  const std::int64_t steadyNow = duration_cast<microseconds>(ovk::clock::steadyNow().time_since_epoch()).count();
  GDateTime* stamp = ov_event_get_time_stamp2(event);
  if (stamp == nullptr) return steadyNow;  // no time given: it happened now
  const std::int64_t systemNow = duration_cast<microseconds>(ovk::clock::systemNow().time_since_epoch()).count();
  // Both within years 1 to 9999, so the difference fits.
  const std::int64_t eventTime =
      static_cast<std::int64_t>(g_date_time_to_unix(stamp)) * G_USEC_PER_SEC + g_date_time_get_microsecond(stamp);
  // An event stamped 2 s before systemNow has an age of 2000000, which gives steadyNow - 2000000.
  // A stamp later than systemNow makes the age negative and puts the result ahead of steadyNow.
  return steadyNow - (systemNow - eventTime);
}

// On failure value keeps what the caller put there, so only the return value tells whether the key
// was read.
bool readBool(OVEventKeyValueSet* set, const char* key, bool& value) {
  gint32 raw = 0;
  GError* error = nullptr;
  if (!ov_event_key_value_set_get_boolean(set, key, nullptr, &raw, &error)) {
    ovk::log::write(LOG_ERR, "Failed to unpack '%s' in a PTZ event, message: %s\n", key, messageOf(error));
    g_clear_error(&error);
    return false;
  }
  value = raw != 0;
  return true;
}

// The callback has to free the event on both paths, and does so last because the record is read
// from it. An unreadable event was already logged by the reader and posts nothing.
void movementCallback(guint, OVEvent* event, gpointer) {
  if (std::optional<PtzMovementEvent> movement = PtzEventHandler::readMovementEvent(event)) {
    Channel::sendMessage(std::make_shared<PtzMovementEventMessage>(*movement));
  }
  ov_event_free(event);
}

void presetCallback(guint, OVEvent* event, gpointer) {
  if (std::optional<PtzPresetEvent> preset = PtzEventHandler::readPresetEvent(event)) {
    Channel::sendMessage(std::make_shared<PtzPresetEventMessage>(*preset));
  }
  ov_event_free(event);
}

// Caller holds stateMutex. 0 when it fails.
guint subscribe(OVEventHandler* target, const char* topic1, OVEventSubscriptionCallback callback) {
  OVEventKeyValueSet* set = ov_event_key_value_set_new();
  GError* error = nullptr;
  guint id = 0;
  if (!ov_event_key_value_set_add_key_values(set, &error, "topic0", "tns1", "PTZController", OV_VALUE_TYPE_STRING,
                                             "topic1", "tnsorvane", topic1, OV_VALUE_TYPE_STRING, nullptr)) {
    ovk::log::write(LOG_ERR, "Failed to add key to PTZ callback ValueSet, message: %s\n", messageOf(error));
  } else if (!ov_event_handler_subscribe(target, set, &id, callback, nullptr, &error)) {
    ovk::log::write(LOG_ERR, "Failed to register PTZ callback, message: %s\n", messageOf(error));
    // Callers take 0 as failure, so nothing a refused call may have left in id can pass for a
    // subscription.
    id = 0;
  }
  // Success comes through here too, with error still null, which g_clear_error accepts.
  g_clear_error(&error);
  ov_event_key_value_set_free(set);
  return id;
}

}  // namespace

std::optional<PtzMovementEvent> PtzEventHandler::readMovementEvent(OVEvent* event) {
  OVEventKeyValueSet* set = ov_event_get_key_value_set(event);
  PtzMovementEvent movement;
  if (!readBool(set, "is_moving", movement.moving)) return std::nullopt;
  movement.timestamp = monotonicTimestamp(event);
  return movement;
}

std::optional<PtzPresetEvent> PtzEventHandler::readPresetEvent(OVEvent* event) {
  OVEventKeyValueSet* set = ov_event_get_key_value_set(event);
  PtzPresetEvent preset;
  // Both values are read before either result is tested, so an event that lacks both logs two
  // errors instead of stopping at the first.
  const bool hasState = readBool(set, "on_preset", preset.onPreset);
  gint32 token = -1;
  GError* error = nullptr;
  const bool hasToken = ov_event_key_value_set_get_integer(set, "PresetToken", nullptr, &token, &error);
  if (!hasToken) {
    ovk::log::write(LOG_ERR, "Failed to unpack 'PresetToken' in a PTZ event, message: %s\n", messageOf(error));
    g_clear_error(&error);
  }
  if (!hasState || !hasToken) return std::nullopt;
  preset.presetToken = token;
  preset.timestamp = monotonicTimestamp(event);
  return preset;
}

void PtzEventHandler::initialize() {
  std::lock_guard<std::mutex> lock(stateMutex);
  // A repeated call keeps the existing subscriptions; a second pair would post each event twice.
  if (handler != nullptr) return;
  OVEventHandler* created = ov_event_handler_new();
  const guint preset = subscribe(created, "PTZPresets", presetCallback);
  const guint movement = preset != 0 ? subscribe(created, "Move", movementCallback) : 0;
  if (preset == 0 || movement == 0) {
    ovk::log::write(LOG_ERR, "Failed to subscribe to PTZ events\n");
    // Freeing the handler drops a subscription that did succeed.
    ov_event_handler_free(created);
    return;
  }
  handler = created;
  presetSubscription = preset;
  movementSubscription = movement;
}

void PtzEventHandler::deinitialize() {
  std::lock_guard<std::mutex> lock(stateMutex);
  if (handler == nullptr) return;
  // The ids belong to this handler, so they are given back while it still exists. Errors are not
  // asked for, as the teardown goes on regardless.
  ov_event_handler_unsubscribe(handler, presetSubscription, nullptr);
  ov_event_handler_unsubscribe(handler, movementSubscription, nullptr);
  ov_event_handler_free(handler);
  handler = nullptr;
  presetSubscription = 0;
  movementSubscription = 0;
}

}  // namespace scw
