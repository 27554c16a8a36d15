/*
 * Turns a key-value set into a subscribe expression of the device bus and turns each delivered bus
 * event back into an OVEvent for the subscriber's callback. A handler shares one consumer among
 * its subscriptions and keeps their callback records in a table keyed by subscription id, all
 * guarded by the handler lock. Subscribing creates the consumer when it is missing. Unsubscribing
 * asks the service to stop and waits for its confirmation, which arrives in a callback that takes
 * the same lock and can free the consumer, so a later subscription starts a new one.
 */
#include "ovevent/library/ov_event_handler.h"

#include <vector>

#include "ovevent/library/ov_event_handler_internal.h"

namespace {

// The caller holds handler->lock. Each part is created just when it is missing, so repeated calls
// change nothing, and a consumer freed by a confirmation is replaced while the table stays. An
// app_name of "scenewatch" gives a consumer named "scenewatch Consumer".
void setupSubscriptionsLocked(OVEventHandler* handler) {
  if (handler->consumer == nullptr) {
    gchar* name = g_strdup_printf("%s Consumer", handler->app_name);
    handler->consumer = event_consumer_new(name);
    g_free(name);
  }
  if (handler->subscriptions == nullptr) {
    // The ids are packed into the key pointers, so keys need no destructor. The table owns the
    // details: removing an entry frees them.
    handler->subscriptions = g_hash_table_new_full(
        g_direct_hash, g_direct_equal, nullptr, reinterpret_cast<GDestroyNotify>(subscription_details_free));
  }
}

// Adds every entry of the set to the expression; FALSE with the error at the
// first one it cannot take.
gboolean describeKeys(SubscribeExpression* expression, const OVEventKeyValueSet* set, GError** error) {
  GHashTableIter iter;
  gpointer key;
  gpointer value;
  g_hash_table_iter_init(&iter, set->table);
  while (g_hash_table_iter_next(&iter, &key, &value)) {
    const auto* pair = static_cast<const name_space_key_pair*>(key);
    const auto* element = static_cast<const value_element*>(value);
    // An undefined element passes this check, since it asks for the key with any value and has no
    // item to compare.
    if (element->defined && element->value_type == OV_VALUE_TYPE_ELEMENT) {
      g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_INVALID_ARGUMENT,
                  "Cannot subscribe to specific element items");
      return FALSE;
    }
    gboolean added;
    // Values are matched by their text form: TRUE is added as "1" and 0.5 as "0.500000". An
    // undefined value must take the other branch, or its placeholder text "(undefined)" would be
    // required as the value.
    if (element->defined) {
      gchar* text = value_element_to_string(element);
      added = subscribe_expression_add_key_value(expression, pair->key, text);
      g_free(text);
    } else {
      added = subscribe_expression_add_key(expression, pair->key);
    }
    if (!added) {
      g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_INVALID_ARGUMENT,
                  "Could not add key: %s to subscription", pair->key);
      return FALSE;
    }
    // The name space is set on a key by its name, so the key has to be in the expression first.
    subscribe_expression_set_name_space(expression, pair->key, pair->name_space);
  }
  return TRUE;
}

}  // namespace

subscription_details* subscription_details_new(guint subscription_id, OVEventSubscriptionCallback callback,
                                               gpointer user_data) {
  subscription_details* details = g_slice_new0(subscription_details);
  details->subscription_id = subscription_id;
  details->callback = callback;
  details->user_data = user_data;
  return details;
}

void subscription_details_free(subscription_details* details) {
  // user_data is left alone, as it belongs to the subscriber.
  if (details != nullptr) g_slice_free(subscription_details, details);
}

void ov_event_handler_setup_subscriptions(OVEventHandler* handler) {
  g_rec_mutex_lock(&handler->lock);
  setupSubscriptionsLocked(handler);
  g_rec_mutex_unlock(&handler->lock);
}

// Collects the ids first, because a confirmed unsubscription changes the table and would
// invalidate the iterator. The lock is dropped before the loop, as each call waits for a
// confirmation that needs that lock.
void ov_event_handler_teardown_subscriptions(OVEventHandler* handler) {
  std::vector<guint> ids;
  g_rec_mutex_lock(&handler->lock);
  if (handler->consumer != nullptr && handler->subscriptions != nullptr) {
    GHashTableIter iter;
    gpointer key;
    g_hash_table_iter_init(&iter, handler->subscriptions);
    while (g_hash_table_iter_next(&iter, &key, nullptr)) ids.push_back(GPOINTER_TO_UINT(key));
  }
  g_rec_mutex_unlock(&handler->lock);
  for (guint id : ids) ov_event_handler_unsubscribe(handler, id, nullptr);
}

gboolean ov_event_handler_subscribe(OVEventHandler* handler, const OVEventKeyValueSet* set,
                                    guint* subscription_id, OVEventSubscriptionCallback callback,
                                    gpointer user_data, GError** error) {
  SubscribeExpression* expression = subscribe_expression_new();
  // A set that cannot be described is refused before the handler is touched, so it creates no
  // consumer.
  if (!describeKeys(expression, set, error)) {
    subscribe_expression_free(expression);
    return FALSE;
  }
  // Subscribed under the lock, so that the last unsubscription's
  // confirmation cannot free the consumer in between.
  g_rec_mutex_lock(&handler->lock);
  setupSubscriptionsLocked(handler);
  // The record travels as the callback's user data, so it has to exist before the subscription
  // does. It is freed here if the service refuses and belongs to the table otherwise.
  subscription_details* details = subscription_details_new(0, callback, user_data);
  const guint id = event_consumer_subscribe(handler->consumer, expression,
                                            ov_event_handler_subscription_callback, details);
  subscribe_expression_free(expression);
  // An id of 0 means the service refused. The consumer is kept for the next attempt.
  if (id == 0) {
    g_rec_mutex_unlock(&handler->lock);
    subscription_details_free(details);
    g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_SUBSCRIBE, "Failed to setup subscription");
    return FALSE;
  }
  details->subscription_id = id;
  g_hash_table_insert(handler->subscriptions, GUINT_TO_POINTER(id), details);
  ++handler->subscription_count;
  g_rec_mutex_unlock(&handler->lock);
  // A caller that passes NULL gets no id to unsubscribe with, so the subscription lasts until the
  // teardown.
  if (subscription_id != nullptr) *subscription_id = id;
  return TRUE;
}

gboolean ov_event_handler_unsubscribe(OVEventHandler* handler, guint subscription_id, GError** error) {
  // Lock order: handler lock, then the wait mutex, as in the confirmation.
  g_rec_mutex_lock(&handler->lock);
  if (handler->consumer == nullptr) {
    g_rec_mutex_unlock(&handler->lock);
    g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_UNSUBSCRIBE, "No subscriptions have been registered");
    return FALSE;
  }
  // Neither return below unlocks: the lock taken above is given up inside
  // ov_event_release_and_wait. FALSE means the service did not take the request; a confirmation
  // that fails to come in time still ends in TRUE.
  if (!ov_event_release_and_wait(handler, handler->unsubscribe_wait, [&] {
        return event_consumer_unsubscribe_and_notify(handler->consumer, subscription_id,
                                                     ov_event_handler_unsubscribe_complete_callback, handler, nullptr);
      })) {
    g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_UNSUBSCRIBE, "No such subscription");
    return FALSE;
  }
  return TRUE;
}

void ov_event_handler_unsubscribe_complete_callback(guint subscription_id, gpointer handler_pointer,
                                                    GError* error) {
  auto* handler = static_cast<OVEventHandler*>(handler_pointer);
  // The error belongs to this callback. The release below runs whether or not one was reported.
  if (error != nullptr) g_error_free(error);
  g_rec_mutex_lock(&handler->lock);
  ov_event_confirm_release(
      handler->subscriptions, handler->subscription_count, subscription_id,
      [handler] {
        event_consumer_free(handler->consumer);
        // The null pointer makes ov_event_handler_unsubscribe report that nothing is registered
        // and makes the next subscription create a consumer.
        handler->consumer = nullptr;
      },
      handler->unsubscribe_wait);
  g_rec_mutex_unlock(&handler->lock);
}

void ov_event_handler_subscription_callback(DevbusEvent* event, gpointer details) {
  auto* d = static_cast<subscription_details*>(details);
  OVEvent* converted = event_object_from_event(event);
  // The bus event can go before the callback runs, because the conversion keeps nothing that
  // depends on it. The converted event is handed over: the callback has to free it.
  event_free(event);
  d->callback(d->subscription_id, converted, d->user_data);
}

// Leaves the bus event to the caller. Entries without a key and entries of a type outside the four
// cases are dropped, and tags are not carried over.
OVEvent* event_object_from_event(DevbusEvent* event) {
  OVEventKeyValueSet* set = ov_event_key_value_set_new();
  const guint count = event_get_key_count(event);
  for (guint i = 0; i < count; ++i) {
    const gchar* key = event_get_key_at(event, i);
    if (key == nullptr) continue;
    const gchar* name_space = event_get_name_space_at(event, i);
    switch (event_get_type_at(event, i)) {
      case EVENT_VALUE_TYPE_INT: {
        gint32 number = 0;
        event_get_typed_value_at(event, i, &number);
        ov_event_key_value_set_add_key_value(set, key, name_space, &number, OV_VALUE_TYPE_INT, nullptr);
        break;
      }
      case EVENT_VALUE_TYPE_BOOL: {
        gboolean flag = FALSE;
        event_get_typed_value_at(event, i, &flag);
        // The set reads a boolean through a gint32 pointer, so the flag is put into a variable of
        // exactly that type.
        gint32 stored = flag;
        ov_event_key_value_set_add_key_value(set, key, name_space, &stored, OV_VALUE_TYPE_BOOL, nullptr);
        break;
      }
      case EVENT_VALUE_TYPE_DOUBLE: {
        gdouble number = 0;
        event_get_typed_value_at(event, i, &number);
        ov_event_key_value_set_add_key_value(set, key, name_space, &number, OV_VALUE_TYPE_DOUBLE, nullptr);
        break;
      }
      case EVENT_VALUE_TYPE_STRING: {
        const gchar* text = nullptr;
        event_get_typed_value_at(event, i, &text);
        // Elements travel as text, and the tag alone tells them from plain strings. The parsed
        // item is freed after the call because the set stores a copy.
        if (event_has_tag_at(event, i, OV_EVENT_TAG_ELEMENT)) {
          OVEventElementItem* item = ov_event_element_item_parse_xml(text);
          ov_event_key_value_set_add_key_value(set, key, name_space, item, OV_VALUE_TYPE_ELEMENT, nullptr);
          ov_event_element_item_free(item);
        } else {
          ov_event_key_value_set_add_key_value(set, key, name_space, text, OV_VALUE_TYPE_STRING, nullptr);
        }
        break;
      }
      default:
        break;
    }
  }
  GDateTime* timestamp = event_get_timestamp2(event);
  OVEvent* converted = event_object_new_internal();
  converted->key_value_set = set;
  // The extra reference keeps the time valid after the bus event is freed. An event without a time
  // keeps NULL here.
  converted->timestamp = timestamp != nullptr ? g_date_time_ref(timestamp) : nullptr;
  return converted;
}
