// The device event library's event object and error domain. An OVEvent is a
// key-value set with a UTC time stamp. Every failure of the library is a
// FALSE result with a GError of the "OVEventError" domain; the library never
// logs.
//
//   OVEvent* event = ov_event_new(set, NULL);  // now, UTC
//   OVEventKeyValueSet* values = ov_event_get_key_value_set(event);
//   ov_event_free(event);
#pragma once

#include <glib.h>
#include <sys/time.h>

#include "ovevent/library/ov_event_element_item.h"
#include "ovevent/library/ov_event_key_value_set.h"
#include "ovevent/library/value_element.h"

G_BEGIN_DECLS

#define OV_EVENT_ERROR (ov_event_error_quark())
GQuark ov_event_error_quark(void);

typedef enum {
  OV_EVENT_ERROR_INTERNAL = 0,  // also a value not found by pair
  OV_EVENT_ERROR_INVALID_ARGUMENT = 1,
  OV_EVENT_ERROR_WRONG_TYPE = 2,
  OV_EVENT_ERROR_TAG_REFUSED = 3,
  OV_EVENT_ERROR_UNDECLARE = 4,
  OV_EVENT_ERROR_SEND = 5,
  OV_EVENT_ERROR_SUBSCRIBE = 6,
  OV_EVENT_ERROR_UNSUBSCRIBE = 7,
  OV_EVENT_ERROR_KEY_NOT_FOUND = 8,
} OVEventErrorCode;

typedef struct _OVEvent {
  OVEventKeyValueSet* key_value_set;
  GDateTime* timestamp;  // UTC, may be NULL
  struct timeval time_value;
} OVEvent;

// NULL for a NULL set. The set is copied; the time is now when NULL.
OVEvent* ov_event_new(const OVEventKeyValueSet* set, const struct timeval* time_value);
// As ov_event_new, taking over the date-time's reference.
OVEvent* ov_event_new2(const OVEventKeyValueSet* set, GDateTime* date_time);
void ov_event_free(OVEvent* event);
OVEventKeyValueSet* ov_event_get_key_value_set(OVEvent* event);
// Zero when the event has no time stamp.
const struct timeval* ov_event_get_time_stamp(OVEvent* event);
GDateTime* ov_event_get_time_stamp2(OVEvent* event);
OVEvent* event_object_new_internal(void);

G_END_DECLS
