// The device event service library: producers declare events and send them,
// consumers subscribe to the events of any producer on the device.
//
// Declarations are built key by key (a value type, optionally a fixed value,
// a name space, tags, nice names, and the keys that carry the state of a
// stateful event). Confirmations of declarations, undeclarations and
// unsubscriptions, state requests and matching events all arrive later, on
// the service's own thread. This stand-in runs the service inside the
// process; devbus_control.h drives it from tests, and every declaration and
// sent event is recorded as a JSON line in DEVICE_ROOT/sim/events.jsonl.
// Other processes (the scene script) have it deliver events of the device by
// renaming a JSON file into DEVICE_ROOT/sim/devbus-inbox/ (name ending in
// ".json"): {"values": [{"namespace": "tns1", "key": "topic0", "type":
// "string", "value": "Device", "tags": []}, ...]}, types "int", "bool",
// "double" and "string".
//
//   EventDeclaration* d = event_declaration_new();
//   event_declaration_add_key_value(d, "topic0", "VideoSource", EVENT_VALUE_TYPE_STRING);
//   guint id = event_producer_declare_and_notify(producer, d, on_declared, user_data);
#pragma once

#include <glib.h>

G_BEGIN_DECLS

// Value types of the service; a value is passed as a pointer to the number
// (a boolean as a 32-bit integer) or as the text itself.
typedef enum {
  EVENT_VALUE_TYPE_INT = 1,
  EVENT_VALUE_TYPE_BOOL = 2,
  EVENT_VALUE_TYPE_DOUBLE = 3,
  EVENT_VALUE_TYPE_STRING = 4,
} EventValueType;

#define EVENT_ERROR (event_error_quark())
GQuark event_error_quark(void);

typedef enum {
  EVENT_ERROR_REFUSED = 1,
  EVENT_ERROR_NO_SUCH_DECLARATION = 2,
  EVENT_ERROR_CANCELLED = 3,
  EVENT_ERROR_UNSET_VALUES = 7,  // keys were left without value
} EventErrorCode;

typedef struct _EventProducer EventProducer;
typedef struct _EventConsumer EventConsumer;
typedef struct _EventDeclaration EventDeclaration;
typedef struct _SubscribeExpression SubscribeExpression;
typedef struct _DevbusEvent DevbusEvent;

typedef void (*EventDeclarationCompleteCallback)(guint declaration_id, gpointer user_data);
// Asks the producer for the current state: fill the event's keys with event_set_value.
typedef void (*EventStateCallback)(DevbusEvent* event, gpointer user_data);
// The error, when given, belongs to the callee.
typedef void (*EventUndeclareCompleteCallback)(guint declaration_id, gpointer user_data, GError* error);
// The event belongs to the callee (event_free).
typedef void (*EventSubscriptionCallback)(DevbusEvent* event, gpointer user_data);
typedef void (*EventUnsubscribeCompleteCallback)(guint subscription_id, gpointer user_data, GError* error);

// Producers.
EventProducer* event_producer_new(const gchar* name);
void event_producer_free(EventProducer* producer);

// Declarations: each key name once per declaration.
EventDeclaration* event_declaration_new(void);
void event_declaration_free(EventDeclaration* declaration);
gboolean event_declaration_add_key(EventDeclaration* declaration, const gchar* key, EventValueType type);
gboolean event_declaration_add_key_value(EventDeclaration* declaration, const gchar* key, gconstpointer value,
                                         EventValueType type);
gboolean event_declaration_set_name_space(EventDeclaration* declaration, const gchar* key,
                                          const gchar* name_space);
gboolean event_declaration_add_key_tag(EventDeclaration* declaration, const gchar* key, const gchar* tag);
gboolean event_declaration_set_nice_names(EventDeclaration* declaration, const gchar* key,
                                          const gchar* key_nice_name, const gchar* value_nice_name);
// Makes the key (part of) the state of a stateful event; the service calls
// state_callback whenever it needs the current state.
gboolean event_declaration_set_property(EventDeclaration* declaration, const gchar* key,
                                        EventStateCallback state_callback, gpointer user_data);

// The new declaration's id, 0 when refused; callback (nullable) confirms it later.
guint event_producer_declare_and_notify(EventProducer* producer, EventDeclaration* declaration,
                                        EventDeclarationCompleteCallback callback, gpointer user_data);
// Declares from a template of the service; values is a flat list of
// (const gchar* key, gconstpointer value, GINT_TO_POINTER(EventValueType))
// triples. 0 when the values do not match the template.
guint event_producer_register_and_notify_list(EventProducer* producer, const gchar* template_name,
                                              EventDeclarationCompleteCallback callback, gpointer user_data,
                                              GList* values);
// FALSE for an id this producer does not hold; callback confirms later.
gboolean event_producer_undeclare_and_notify(EventProducer* producer, guint declaration_id,
                                             EventUndeclareCompleteCallback callback, gpointer user_data);

// Sending: prepare an event of a declaration, set its values, send it.
// Keys declared with a value that are not set are sent with that value.
DevbusEvent* event_producer_prepare_event(EventProducer* producer, guint declaration_id);
// FALSE when the key does not exist or already has a value.
gboolean event_set_value(DevbusEvent* event, const gchar* key, gconstpointer value);
void event_set_timestamp2(DevbusEvent* event, GDateTime* timestamp);
gboolean event_producer_send_event(EventProducer* producer, DevbusEvent* event, GError** error);
void event_free(DevbusEvent* event);

// Reading an event, key by key.
guint event_get_key_count(DevbusEvent* event);
const gchar* event_get_key_at(DevbusEvent* event, guint index);
const gchar* event_get_name_space_at(DevbusEvent* event, guint index);  // NULL when none
EventValueType event_get_type_at(DevbusEvent* event, guint index);
// Stores the value through value: gint32*, gboolean*, gdouble* or, for a
// text, const gchar** (owned by the event). FALSE when there is none.
gboolean event_get_typed_value_at(DevbusEvent* event, guint index, gpointer value);
gboolean event_has_tag_at(DevbusEvent* event, guint index, const gchar* tag);
GDateTime* event_get_timestamp2(DevbusEvent* event);  // not referenced for the caller

// Consumers and subscriptions: a key with a value matches events whose value
// has that text form; a key without value matches any value.
EventConsumer* event_consumer_new(const gchar* name);
void event_consumer_free(EventConsumer* consumer);
SubscribeExpression* subscribe_expression_new(void);
void subscribe_expression_free(SubscribeExpression* expression);
gboolean subscribe_expression_add_key(SubscribeExpression* expression, const gchar* key);
gboolean subscribe_expression_add_key_value(SubscribeExpression* expression, const gchar* key,
                                            const gchar* value);
gboolean subscribe_expression_set_name_space(SubscribeExpression* expression, const gchar* key,
                                             const gchar* name_space);
// The subscription's id, 0 when refused.
guint event_consumer_subscribe(EventConsumer* consumer, SubscribeExpression* expression,
                               EventSubscriptionCallback callback, gpointer user_data);
// FALSE for an id this consumer does not hold; callback confirms later.
gboolean event_consumer_unsubscribe_and_notify(EventConsumer* consumer, guint subscription_id,
                                               EventUnsubscribeCompleteCallback callback, gpointer user_data,
                                               gpointer reserved);

// Declaring without callbacks, as the serial-link tools and the fusion
// daemon do. The declaration stays the caller's (event_declaration_free).
// Producers named in DEVICE_ROOT/sim/devbus/refuse-declarations (one name a
// line) are refused, so other processes can be driven to fail here.
guint event_producer_declare(EventProducer* producer, EventDeclaration* declaration);
// TRUE once the service has confirmed the declaration.
gboolean event_producer_declaration_complete(EventProducer* producer, guint declaration_id);
// Declares the event named event_name with the keys of list, a flat list of
// (const gchar* key, gconstpointer initial value, GINT_TO_POINTER(EventValueType))
// triples in declaration order. 0 when refused.
guint event_producer_register_list(EventProducer* producer, const gchar* event_name, GList* list);
// FALSE for an id this producer does not hold.
gboolean event_producer_undeclare(EventProducer* producer, guint declaration_id);
// The text form of the key's value ("%d", "1"/"0", the text), NULL when the
// key is absent or has no value. The caller frees it with g_free.
gchar* event_get_value(DevbusEvent* event, const gchar* key);

G_END_DECLS
