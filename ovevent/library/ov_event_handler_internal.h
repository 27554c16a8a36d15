// Internals of the event handler shared by its declaration and subscription
// halves; not for the library's users.
#pragma once

#include <glib.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "ovevent/library/ov_event_handler.h"
#include "platform/devbus/devbus.h"

// One kind of release (undeclare or unsubscribe) waiting for the service's
// confirmation. The standard mutex and condition, which the thread sanitizer
// understands; GLib's futex-based ones it cannot see.
struct ov_event_release_wait {
  std::mutex mutex;
  std::condition_variable cond;
  gboolean pending = FALSE;  // guarded by mutex
};

struct _OVEventHandler {
  gchar* app_name = nullptr;
  EventProducer* producer = nullptr;
  EventConsumer* consumer = nullptr;
  GHashTable* declarations = nullptr;   // id -> declaration_details*, owned
  GHashTable* subscriptions = nullptr;  // id -> subscription_details*, owned
  gint declaration_count = 0;           // declared and not yet confirmed undeclared
  gint subscription_count = 0;
  gboolean free_requested = FALSE;
  GRecMutex lock;  // guards every field above
  ov_event_release_wait undeclare_wait;
  ov_event_release_wait unsubscribe_wait;
};

// Handlers created and not yet released, for tests to see a release.
gint ov_event_handler_live_count(void);

typedef struct declaration_details {
  gint stateless;
  gboolean dynamic;
  OVEventKeyValueSet* key_value_set;  // guarded by handler->lock
  OVEventDeclarationCompleteCallback callback;
  gpointer user_data;
  OVEventHandler* handler;  // whose lock guards key_value_set
} declaration_details;

declaration_details* declaration_details_new(gint stateless, gboolean dynamic, const OVEventKeyValueSet* set,
                                             OVEventDeclarationCompleteCallback callback, gpointer user_data,
                                             OVEventHandler* handler);
void declaration_details_free(declaration_details* details);

typedef struct subscription_details {
  guint subscription_id;
  OVEventSubscriptionCallback callback;
  gpointer user_data;
} subscription_details;

subscription_details* subscription_details_new(guint subscription_id, OVEventSubscriptionCallback callback,
                                               gpointer user_data);
void subscription_details_free(subscription_details* details);

// How long an undeclaration or unsubscription waits for its confirmation.
#define OV_EVENT_CONFIRMATION_WAIT_USEC G_GINT64_CONSTANT(2000000)

// The release of one declaration or subscription. Called with the handler
// lock held and releases it: marks the wait pending and asks the service
// with `request`; a refusal clears the wait and gives FALSE; otherwise waits
// for the confirmation, at most OV_EVENT_CONFIRMATION_WAIT_USEC by the clock
// facade, and gives TRUE either way. Lock order: handler lock, then the wait
// mutex, as in the confirmation.
gboolean ov_event_release_and_wait(OVEventHandler* handler, ov_event_release_wait& wait,
                                   const std::function<gboolean()>& request);
// The confirmation side, with the handler lock held: the id leaves `table`;
// with the last one (by `count`) the table goes, and `free_endpoint` frees
// the producer or consumer. Then the waiter, if one waits, is released.
void ov_event_confirm_release(GHashTable*& table, gint& count, guint id, const std::function<void()>& free_endpoint,
                              ov_event_release_wait& wait);

// The service's type of a library value type; 0 for none.
EventValueType ov_event_service_type(OVEventValueType value_type);
// The value as the service takes it: a pointer to the number or the text.
gconstpointer ov_event_service_value(const value_element* element);
