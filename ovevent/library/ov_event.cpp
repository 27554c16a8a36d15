/*
 * Creates, reads and frees events, each a copy of a key value set with a time stamp. Both
 * constructors return null for a null set and take the current UTC time when none is given. The
 * getters lend pointers that belong to the event and end with ov_event_free.
 */
#include "ovevent/library/ov_event.h"

GQuark ov_event_error_quark(void) {
  return g_quark_from_static_string("OVEventError");
}

OVEvent* event_object_new_internal(void) {
  return g_slice_new0(OVEvent);
}

OVEvent* ov_event_new(const OVEventKeyValueSet* set, const struct timeval* time_value) {
  if (set == nullptr) return nullptr;
  OVEvent* event = event_object_new_internal();
  event->key_value_set = ov_event_key_value_set_copy(set);
  if (time_value == nullptr) {
    event->timestamp = g_date_time_new_now_utc();
  } else {
    GDateTime* seconds = g_date_time_new_from_unix_utc(time_value->tv_sec);
    // g_date_time_add counts in microseconds, so tv_usec fits unchanged. It returns a new object,
    // so the intermediate one is released. Seconds outside GDateTime's range leave the time stamp
    // null.
    event->timestamp = seconds != nullptr ? g_date_time_add(seconds, time_value->tv_usec) : nullptr;
    if (seconds != nullptr) g_date_time_unref(seconds);
  }
  return event;
}

OVEvent* ov_event_new2(const OVEventKeyValueSet* set, GDateTime* date_time) {
  if (set == nullptr) return nullptr;
  OVEvent* event = event_object_new_internal();
  event->key_value_set = ov_event_key_value_set_copy(set);
  // Takes over the caller's reference without adding one; ov_event_free drops it.
  event->timestamp = date_time != nullptr ? date_time : g_date_time_new_now_utc();
  return event;
}

void ov_event_free(OVEvent* event) {
  if (event == nullptr) return;
  if (event->timestamp != nullptr) g_date_time_unref(event->timestamp);
  ov_event_key_value_set_free(event->key_value_set);
  g_slice_free(OVEvent, event);
}

OVEventKeyValueSet* ov_event_get_key_value_set(OVEvent* event) {
  return event != nullptr ? event->key_value_set : nullptr;
}

const struct timeval* ov_event_get_time_stamp(OVEvent* event) {
  if (event == nullptr) return nullptr;
  if (event->timestamp == nullptr) {
    event->time_value.tv_sec = 0;
    event->time_value.tv_usec = 0;
  } else {
    event->time_value.tv_sec = static_cast<time_t>(g_date_time_to_unix(event->timestamp));
    event->time_value.tv_usec = g_date_time_get_microsecond(event->timestamp);
  }
  // Points into the event, so the next call overwrites the value.
  return &event->time_value;
}

GDateTime* ov_event_get_time_stamp2(OVEvent* event) {
  return event != nullptr ? event->timestamp : nullptr;
}
