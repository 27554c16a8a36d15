// The device event library's connection to the device event service: it
// declares events (from a key-value set or a service template), sends them,
// undeclares them, and subscribes to the events of other producers.
// Undeclaring and unsubscribing wait at most 2 s for the service's
// confirmation. Callbacks come on the service's threads.
//
//   OVEventHandler* handler = ov_event_handler_new();
//   guint id = 0;
//   if (ov_event_handler_declare(handler, set, FALSE, &id, NULL, NULL, &error)) {
//     ov_event_handler_send_event(handler, id, event, &error);
//   }
//   ov_event_handler_free(handler);
#pragma once

#include <glib.h>

#include "ovevent/library/ov_event.h"
#include "platform/devbus/devbus.h"

G_BEGIN_DECLS

typedef struct _OVEventHandler OVEventHandler;

typedef void (*OVEventDeclarationCompleteCallback)(guint declaration_id, gpointer user_data);
// The callback takes the event over (ov_event_free).
typedef void (*OVEventSubscriptionCallback)(guint subscription_id, OVEvent* event, gpointer user_data);

OVEventHandler* ov_event_handler_new(void);
// Undeclares and unsubscribes everything; the handler is released once
// every confirmation has arrived (see ov_event_handler_destroy_if_ready).
void ov_event_handler_free(OVEventHandler* handler);
void ov_event_handler_destroy_if_ready(OVEventHandler* handler);

void ov_event_handler_setup_declarations(OVEventHandler* handler);
void ov_event_handler_teardown_declarations(OVEventHandler* handler);
gboolean ov_event_handler_declare(OVEventHandler* handler, const OVEventKeyValueSet* set, gint stateless,
                                  guint* declaration_id, OVEventDeclarationCompleteCallback callback,
                                  gpointer user_data, GError** error);
gboolean ov_event_handler_declare2(OVEventHandler* handler, const OVEventKeyValueSet* set, gint stateless,
                                   const gchar* state_key, guint* declaration_id,
                                   OVEventDeclarationCompleteCallback callback, gpointer user_data,
                                   GError** error);
// A stateful event (stateless 0) takes state_key, or else every key tagged
// "onvif-data", as its state.
gboolean ov_event_handler_declare_event(OVEventHandler* handler, const OVEventKeyValueSet* set,
                                        gint stateless, const gchar* state_key, guint* declaration_id,
                                        OVEventDeclarationCompleteCallback callback, gpointer user_data,
                                        GError** error);
gboolean ov_event_handler_declare_from_template(OVEventHandler* handler, const gchar* template_name,
                                                const OVEventKeyValueSet* set, guint* declaration_id,
                                                OVEventDeclarationCompleteCallback callback,
                                                gpointer user_data, GError** error);
// TRUE also when the confirmation did not come within 2 s.
gboolean ov_event_handler_undeclare(OVEventHandler* handler, guint declaration_id, GError** error);
// The event is not taken over.
gboolean ov_event_handler_send_event(OVEventHandler* handler, guint declaration_id, OVEvent* event,
                                     GError** error);

// Given to the service.
void ov_event_handler_declaration_complete_callback(guint declaration_id, gpointer details);
void ov_event_handler_undeclare_complete_callback(guint declaration_id, gpointer handler, GError* error);
void ov_event_handler_declaration_callback(DevbusEvent* event, gpointer details);

gboolean ov_event_handler_set_event_value(DevbusEvent* event, const gchar* key, const value_element* value,
                                          GError** error);
gboolean ov_event_handler_prepare_static_event(const OVEventKeyValueSet* set, DevbusEvent* event,
                                               GError** error);
// details: the declaration's details (the handler's own record).
gboolean ov_event_handler_prepare_dynamic_event(const OVEventKeyValueSet* set, DevbusEvent* event,
                                                gpointer details, GError** error);

// Subscriptions: keys with a value match that value, keys without value any.
void ov_event_handler_setup_subscriptions(OVEventHandler* handler);
void ov_event_handler_teardown_subscriptions(OVEventHandler* handler);
gboolean ov_event_handler_subscribe(OVEventHandler* handler, const OVEventKeyValueSet* set,
                                    guint* subscription_id, OVEventSubscriptionCallback callback,
                                    gpointer user_data, GError** error);
// TRUE also when the confirmation did not come within 2 s.
gboolean ov_event_handler_unsubscribe(OVEventHandler* handler, guint subscription_id, GError** error);
void ov_event_handler_subscription_callback(DevbusEvent* event, gpointer details);
void ov_event_handler_unsubscribe_complete_callback(guint subscription_id, gpointer handler, GError* error);
OVEvent* event_object_from_event(DevbusEvent* event);

G_END_DECLS
