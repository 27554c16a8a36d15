// Internals of the event handler shared by its declaration and subscription
// halves; not for the library's users.
#pragma once

#include <glib.h>

#include <condition_variable>
#include <mutex>

#include "ovevent/library/ov_event_handler.h"
#include "platform/devbus/devbus.h"

// The waits use the standard mutex and condition, which the thread
// sanitizer understands; GLib's futex-based ones it cannot see.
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
  std::mutex undeclare_wait_mutex;
  std::condition_variable undeclare_wait_cond;
  gboolean undeclare_pending = FALSE;  // guarded by undeclare_wait_mutex
  std::mutex unsubscribe_wait_mutex;
  std::condition_variable unsubscribe_wait_cond;
  gboolean unsubscribe_pending = FALSE;  // guarded by unsubscribe_wait_mutex
};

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

// Waits on cond while *pending is set, at most OV_EVENT_CONFIRMATION_WAIT_USEC
// by the clock facade from now; clears *pending when the time is up. The
// caller holds the lock.
void ov_event_wait_for_confirmation(std::unique_lock<std::mutex>& lock, std::condition_variable& cond,
                                    gboolean* pending);
// The confirmation side: clears *pending and wakes the waiter, if one waits.
void ov_event_confirm_waiter(std::mutex& mutex, std::condition_variable& cond, gboolean* pending);

// The service's type of a library value type; 0 for none.
EventValueType ov_event_service_type(OVEventValueType value_type);
// The value as the service takes it: a pointer to the number or the text.
gconstpointer ov_event_service_value(const value_element* element);
