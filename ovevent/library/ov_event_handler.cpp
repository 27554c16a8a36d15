/*
 * Declares events to the device event service for a handler, sends events under those declarations
 * and withdraws them. A declaration is built from a key-value set and its details are kept in a
 * table by id; sending finds them there, fills a service event and, for a dynamic declaration,
 * refreshes the declared set that answers state requests. The handler's recursive lock guards the
 * producer, the tables and the counts. Withdrawing is a request followed by a bounded wait, and
 * the service's confirmation is what removes the entry and, with the last one, the producer.
 */
#include "ovevent/library/ov_event_handler.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "ovevent/library/ov_event_handler_internal.h"
#include "ovk/sys/Clock.h"
#include "platform/ovpackage/ovpackage.h"

namespace {

// With a manual clock in tests the wait re-reads the facade at least this
// often, so advancing the clock ends it.
constexpr std::chrono::milliseconds recheckInterval(50);

// The caller holds the handler lock. Each half is created only when missing, so repeated calls are
// harmless, and a declaration made after the last one was withdrawn gets a fresh producer and
// table.
void setupDeclarationsLocked(OVEventHandler* handler) {
  if (handler->producer == nullptr) {
    gchar* name = g_strdup_printf("%s Producer", handler->app_name);
    handler->producer = event_producer_new(name);
    g_free(name);
  }
  if (handler->declarations == nullptr) {
    // The keys are ids packed into pointers, so they are hashed directly and need no destroy
    // function. The table owns the details and frees them on removal.
    handler->declarations = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr,
                                                  reinterpret_cast<GDestroyNotify>(declaration_details_free));
  }
}

// Takes a snapshot of the ids, because confirmations remove entries and may destroy the table
// while the caller works through them. A NULL table gives an empty list.
std::vector<guint> idsOf(GHashTable* table) {
  std::vector<guint> ids;
  if (table == nullptr) return ids;
  GHashTableIter iter;
  gpointer key;
  g_hash_table_iter_init(&iter, table);
  while (g_hash_table_iter_next(&iter, &key, nullptr)) ids.push_back(GPOINTER_TO_UINT(key));
  return ids;
}

std::atomic<gint> liveHandlers{0};

// The lock must not be held here, as its mutex is cleared and the handler deleted.
void releaseHandler(OVEventHandler* handler) {
  // With nothing left declared or subscribed, a producer or consumer left
  // here was created for a declaration or subscription that failed.
  if (handler->declarations != nullptr) g_hash_table_destroy(handler->declarations);
  event_producer_free(handler->producer);
  if (handler->subscriptions != nullptr) g_hash_table_destroy(handler->subscriptions);
  event_consumer_free(handler->consumer);
  g_rec_mutex_clear(&handler->lock);
  g_free(handler->app_name);
  delete handler;
  --liveHandlers;
}

}  // namespace

// Enter with the handler lock held once; it is released on every path. FALSE means the request was
// refused. TRUE means it was accepted, whether a confirmation came or the time ran out.
gboolean ov_event_release_and_wait(OVEventHandler* handler, ov_event_release_wait& wait,
                                   const std::function<gboolean()>& request) {
  // Taken before the request goes out. A confirmation on another thread then cannot clear pending
  // until wait_for gives the mutex up, so its wake-up is not missed.
  std::unique_lock<std::mutex> lock(wait.mutex);
  wait.pending = TRUE;
  const gboolean requested = request();
  // Released before the wait, because the confirmation needs this lock to do its work.
  g_rec_mutex_unlock(&handler->lock);
  if (!requested) {
    wait.pending = FALSE;
    return FALSE;
  }
  const ovk::clock::SteadyTime deadline =
      ovk::clock::steadyNow() + std::chrono::microseconds(OV_EVENT_CONFIRMATION_WAIT_USEC);
  while (wait.pending) {
    const ovk::clock::SteadyTime now = ovk::clock::steadyNow();
    if (now >= deadline) {
      // Tells a confirmation that arrives later that nobody is waiting. It still removes its entry
      // and lowers the count.
      wait.pending = FALSE;
      break;
    }
    // Sleeps for the shorter of the time left and the interval: with 120 ms left and no wake-up,
    // about 50, 50 and 20 ms. The loop tests pending and the deadline again each time, so a
    // spurious wake-up does no harm.
    const auto slice = std::min<std::chrono::nanoseconds>(deadline - now, recheckInterval);
    wait.cond.wait_for(lock, slice);
  }
  return TRUE;
}

// Call with the handler lock held, since it changes the table, the count and the endpoint. The
// table and count are references so that the handler's own fields are updated.
void ov_event_confirm_release(GHashTable*& table, gint& count, guint id, const std::function<void()>& free_endpoint,
                              ov_event_release_wait& wait) {
  if (table != nullptr) g_hash_table_remove(table, GUINT_TO_POINTER(id));
  // With a count of 2 the first confirmation leaves 1 and keeps the table; the second reaches 0
  // and frees table and endpoint. A count already at 0 is not lowered, which would make it
  // negative.
  if (count == 0 || --count == 0) {
    if (table != nullptr) g_hash_table_destroy(table);
    table = nullptr;
    free_endpoint();
  }
  std::lock_guard<std::mutex> lock(wait.mutex);
  // The wait mutex is taken last, after the handler lock. When pending is already clear, there is
  // no one to wake.
  if (!wait.pending) return;
  wait.pending = FALSE;
  wait.cond.notify_one();
}

// Elements travel as strings, in their XML form. A type outside the enum gives 0, which the
// callers test for and report as unrecognized.
EventValueType ov_event_service_type(OVEventValueType value_type) {
  switch (value_type) {
    case OV_VALUE_TYPE_INT:
      return EVENT_VALUE_TYPE_INT;
    case OV_VALUE_TYPE_BOOL:
      return EVENT_VALUE_TYPE_BOOL;
    case OV_VALUE_TYPE_DOUBLE:
      return EVENT_VALUE_TYPE_DOUBLE;
    case OV_VALUE_TYPE_STRING:
      return EVENT_VALUE_TYPE_STRING;
    case OV_VALUE_TYPE_ELEMENT:
      return EVENT_VALUE_TYPE_STRING;
  }
  return static_cast<EventValueType>(0);
}

// Numbers and booleans are passed by address, texts as the pointer itself. Both point into the
// element, so they hold only as long as it lives unchanged. The cases must match those of
// ov_event_service_type.
gconstpointer ov_event_service_value(const value_element* element) {
  switch (element->value_type) {
    case OV_VALUE_TYPE_INT:
      return &element->int_value;
    case OV_VALUE_TYPE_BOOL:
      return &element->bool_value;
    case OV_VALUE_TYPE_DOUBLE:
      return &element->double_value;
    case OV_VALUE_TYPE_STRING:
      return element->string_value;
    case OV_VALUE_TYPE_ELEMENT:
      return element->element_xml;
  }
  return nullptr;
}

// Copies the set, so later changes by the caller don't reach the declaration. A NULL set is kept
// as NULL, as for templates. The handler and user data are only borrowed.
declaration_details* declaration_details_new(gint stateless, gboolean dynamic, const OVEventKeyValueSet* set,
                                             OVEventDeclarationCompleteCallback callback, gpointer user_data,
                                             OVEventHandler* handler) {
  declaration_details* details = g_slice_new0(declaration_details);
  details->stateless = stateless;
  details->dynamic = dynamic;
  details->key_value_set = set != nullptr ? ov_event_key_value_set_copy(set) : nullptr;
  details->callback = callback;
  details->user_data = user_data;
  details->handler = handler;
  return details;
}

// Frees the struct and the set copied into it; the user data stays with the caller. The
// declarations table calls this when an entry is removed.
void declaration_details_free(declaration_details* details) {
  if (details == nullptr) return;
  ov_event_key_value_set_free(details->key_value_set);
  g_slice_free(declaration_details, details);
}

// Counts handlers created and not yet released, including those whose release still waits for
// outstanding counts.
gint ov_event_handler_live_count(void) { return liveHandlers.load(); }

OVEventHandler* ov_event_handler_new(void) {
  auto* handler = new OVEventHandler();
  ++liveHandlers;
  gchar* app_name = nullptr;
  // On success the handler keeps the returned text without copying it and frees it with g_free at
  // release. Otherwise the process id names it: process 1234 becomes "External application: 1234",
  // and its producer "External application: 1234 Producer".
  if (ov_package_get("APPNAME", &app_name, nullptr) && app_name != nullptr) {
    handler->app_name = app_name;
  } else {
    g_free(app_name);
    handler->app_name = g_strdup_printf("External application: %d", static_cast<int>(getpid()));
  }
  g_rec_mutex_init(&handler->lock);
  return handler;
}

void ov_event_handler_setup_declarations(OVEventHandler* handler) {
  g_rec_mutex_lock(&handler->lock);
  setupDeclarationsLocked(handler);
  g_rec_mutex_unlock(&handler->lock);
}

// Withdraws what was declared up to the snapshot and leaves the handler itself usable. The lock is
// dropped before the loop because each call waits for a confirmation that needs it.
void ov_event_handler_teardown_declarations(OVEventHandler* handler) {
  g_rec_mutex_lock(&handler->lock);
  const std::vector<guint> ids =
      handler->producer != nullptr ? idsOf(handler->declarations) : std::vector<guint>();
  g_rec_mutex_unlock(&handler->lock);
  for (guint id : ids) ov_event_handler_undeclare(handler, id, nullptr);
}

void ov_event_handler_free(OVEventHandler* handler) {
  if (handler == nullptr) return;
  // The ids are collected under the lock and undeclared without it: a
  // confirmation takes the lock, and one that had to wait for it would keep
  // every undeclaration waiting out its full time.
  g_rec_mutex_lock(&handler->lock);
  const std::vector<guint> declarations =
      handler->producer != nullptr ? idsOf(handler->declarations) : std::vector<guint>();
  const std::vector<guint> subscriptions =
      handler->consumer != nullptr ? idsOf(handler->subscriptions) : std::vector<guint>();
  g_rec_mutex_unlock(&handler->lock);
  // The calls run one after another, and each may wait up to OV_EVENT_CONFIRMATION_WAIT_USEC.
  // Their failures are ignored, since the counts decide below whether the handler can go.
  for (guint id : declarations) ov_event_handler_undeclare(handler, id, nullptr);
  for (guint id : subscriptions) ov_event_handler_unsubscribe(handler, id, nullptr);

  g_rec_mutex_lock(&handler->lock);
  handler->free_requested = TRUE;
  g_rec_mutex_unlock(&handler->lock);
  ov_event_handler_destroy_if_ready(handler);
}

// Releases the handler only if ov_event_handler_free has asked for it and both counts are zero. A
// caller must not touch the handler afterwards, as it may be gone.
void ov_event_handler_destroy_if_ready(OVEventHandler* handler) {
  if (handler == nullptr) return;
  g_rec_mutex_lock(&handler->lock);
  const gboolean ready =
      handler->free_requested && handler->declaration_count == 0 && handler->subscription_count == 0;
  // Unlocked before the release, which clears this very mutex.
  g_rec_mutex_unlock(&handler->lock);
  // Otherwise the handler stays for the confirmations still to come.
  if (ready) releaseHandler(handler);
}

// Without a state key, every entry marked as data is registered as state, provided stateless is 0.
gboolean ov_event_handler_declare(OVEventHandler* handler, const OVEventKeyValueSet* set, gint stateless,
                                  guint* declaration_id, OVEventDeclarationCompleteCallback callback,
                                  gpointer user_data, GError** error) {
  return ov_event_handler_declare_event(handler, set, stateless, nullptr, declaration_id, callback, user_data,
                                        error);
}

gboolean ov_event_handler_declare2(OVEventHandler* handler, const OVEventKeyValueSet* set, gint stateless,
                                   const gchar* state_key, guint* declaration_id,
                                   OVEventDeclarationCompleteCallback callback, gpointer user_data,
                                   GError** error) {
  return ov_event_handler_declare_event(handler, set, stateless, state_key, declaration_id, callback,
                                        user_data, error);
}

namespace {

// Adds every entry of the set to the service declaration; FALSE with the
// error at the first refusal.
gboolean describeKeys(EventDeclaration* declaration, const OVEventKeyValueSet* set, gint stateless,
                      GError** error) {
  // On failure the declaration may already hold some of the keys, so the caller has to discard it
  // whole.
  GHashTableIter iter;
  gpointer key;
  gpointer value;
  g_hash_table_iter_init(&iter, set->table);
  while (g_hash_table_iter_next(&iter, &key, &value)) {
    const auto* pair = static_cast<const name_space_key_pair*>(key);
    const auto* element = static_cast<const value_element*>(value);
    // A nonzero stateless admits undefined values; their keys are then declared by type alone.
    if (!element->defined && stateless == 0) {
      g_set_error(
          error, OV_EVENT_ERROR, OV_EVENT_ERROR_INVALID_ARGUMENT,
          "The value associated with key: %s is undefined. Events that aren't declared stateless must not "
          "contain undefined values.",
          pair->key);
      return FALSE;
    }
    const EventValueType type = ov_event_service_type(element->value_type);
    if (type == 0) {
      g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_INTERNAL,
                  "Internal error, unrecognized value type: %d", element->value_type);
      return FALSE;
    }
    // A fixed value goes into the declaration, while a data entry gives only its key and type even
    // when it has a value. So a defined text "front" not marked as data is declared with that
    // text, and a number 21 marked as data only as a number.
    const gboolean added =
        element->defined && !element->data
            ? event_declaration_add_key_value(declaration, pair->key, ov_event_service_value(element), type)
            : event_declaration_add_key(declaration, pair->key, type);
    if (!added) {
      g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_INVALID_ARGUMENT, "Declaration failed for key: %s",
                  pair->key);
      return FALSE;
    }
    // The prefix is set by key, so the key has to have been added first.
    if (!event_declaration_set_name_space(declaration, pair->key, pair->name_space)) {
      g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_INVALID_ARGUMENT, "Invalid namespace: %s for key: %s",
                  pair->name_space, pair->key);
      return FALSE;
    }
    // The list is newest first; the service gets the tags in list order.
    for (const GSList* tag = element->tags; tag != nullptr; tag = tag->next) {
      if (!event_declaration_add_key_tag(declaration, pair->key, static_cast<const gchar*>(tag->data))) {
        g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_TAG_REFUSED,
                    "Could not apply the tag %s to the key %s", static_cast<const gchar*>(tag->data),
                    pair->key);
        return FALSE;
      }
    }
    if (element->key_nice_name != nullptr || element->value_nice_name != nullptr) {
      event_declaration_set_nice_names(declaration, pair->key, element->key_nice_name,
                                       element->value_nice_name);
    }
  }
  return TRUE;
}

gboolean registerStateKeys(EventDeclaration* declaration, const OVEventKeyValueSet* set,
                           const gchar* state_key, declaration_details* details, GError** error) {
  // An explicit state key is registered alone, and the data marks in the set then play no part.
  if (state_key != nullptr) {
    if (event_declaration_set_property(declaration, state_key, ov_event_handler_declaration_callback,
                                       details)) {
      return TRUE;
    }
    g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_INVALID_ARGUMENT, "Key not accepted as state: %s",
                state_key);
    return FALSE;
  }
  GHashTableIter iter;
  gpointer key;
  gpointer value;
  g_hash_table_iter_init(&iter, set->table);
  while (g_hash_table_iter_next(&iter, &key, &value)) {
    const auto* pair = static_cast<const name_space_key_pair*>(key);
    // Entries not marked as data are passed over. A set without data entries registers nothing and
    // still succeeds.
    if (!value_element_is_data(static_cast<const value_element*>(value))) continue;
    if (!event_declaration_set_property(declaration, pair->key, ov_event_handler_declaration_callback,
                                        details)) {
      g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_INVALID_ARGUMENT, "Key not accepted as state: %s",
                  pair->key);
      return FALSE;
    }
  }
  return TRUE;
}

// Passes ownership of the details to the table and counts the declaration. Both callers already
// hold the lock, which works because it is recursive.
void insertDeclaration(OVEventHandler* handler, guint id, declaration_details* details) {
  g_rec_mutex_lock(&handler->lock);
  setupDeclarationsLocked(handler);
  g_hash_table_insert(handler->declarations, GUINT_TO_POINTER(id), details);
  ++handler->declaration_count;
  g_rec_mutex_unlock(&handler->lock);
}

}  // namespace

// Works in three steps: describe the keys, register the state keys, then declare and store the
// details. Until insertDeclaration takes the details over, each failing path frees them here. The
// caller's id is written on success only.
gboolean ov_event_handler_declare_event(OVEventHandler* handler, const OVEventKeyValueSet* set,
                                        gint stateless, const gchar* state_key, guint* declaration_id,
                                        OVEventDeclarationCompleteCallback callback, gpointer user_data,
                                        GError** error) {
  if (user_data != nullptr && callback == nullptr) {
    g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_INVALID_ARGUMENT,
                "User data supplied without a callback function.");
    return FALSE;
  }
  // Built without the handler lock, since describing the keys uses only the set and this new
  // object.
  EventDeclaration* declaration = event_declaration_new();
  if (!describeKeys(declaration, set, stateless, error)) {
    event_declaration_free(declaration);
    return FALSE;
  }
  g_rec_mutex_lock(&handler->lock);
  setupDeclarationsLocked(handler);
  EventProducer* producer = handler->producer;
  // Marked dynamic and given its own copy of the set: sending compares events with that copy and
  // updates it, and ov_event_handler_declaration_callback reads it for state requests.
  declaration_details* details = declaration_details_new(stateless, TRUE, set, callback, user_data, handler);
  if (stateless == 0 && !registerStateKeys(declaration, set, state_key, details, error)) {
    g_rec_mutex_unlock(&handler->lock);
    declaration_details_free(details);
    event_declaration_free(declaration);
    return FALSE;
  }
  // Declared under the lock, so that the last confirmation of an earlier
  // declaration cannot free the producer in between.
  const guint id = event_producer_declare_and_notify(producer, declaration,
                                                     ov_event_handler_declaration_complete_callback, details);
  // No longer needed once the producer has answered, so it is freed before the id is checked and
  // both outcomes are covered.
  event_declaration_free(declaration);
  if (id == 0) {
    g_rec_mutex_unlock(&handler->lock);
    g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_INTERNAL, "Failed to declare event");
    declaration_details_free(details);
    return FALSE;
  }
  // Still under the lock taken before declaring, so a sender or a confirmation on another thread
  // cannot look at the table before the entry is in it.
  insertDeclaration(handler, id, details);
  g_rec_mutex_unlock(&handler->lock);
  if (declaration_id != nullptr) *declaration_id = id;
  return TRUE;
}

// The template describes the event, so only values are passed, and each one must be defined. The
// details are not dynamic and hold no set: sending then fills the event without a comparison, and
// the state callback has nothing to add.
gboolean ov_event_handler_declare_from_template(OVEventHandler* handler, const gchar* template_name,
                                                const OVEventKeyValueSet* set, guint* declaration_id,
                                                OVEventDeclarationCompleteCallback callback,
                                                gpointer user_data, GError** error) {
  GList* values = nullptr;
  GHashTableIter iter;
  gpointer key;
  gpointer value;
  g_hash_table_iter_init(&iter, set->table);
  while (g_hash_table_iter_next(&iter, &key, &value)) {
    const auto* pair = static_cast<const name_space_key_pair*>(key);
    const auto* element = static_cast<const value_element*>(value);
    // The list is flat, three items to an entry: key, value pointer, type. A set of two entries
    // gives six items, and their order matters.
    values = g_list_append(values, pair->key);
    if (!element->defined) {
      g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_INVALID_ARGUMENT,
                  "The value for key: %s is undefined", pair->key);
      g_list_free(values);
      return FALSE;
    }
    const EventValueType type = ov_event_service_type(element->value_type);
    if (type == 0) {
      g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_INTERNAL,
                  "Internal error, unrecognized value_type: %d", element->value_type);
      g_list_free(values);
      return FALSE;
    }
    values = g_list_append(values, const_cast<gpointer>(ov_event_service_value(element)));
    values = g_list_append(values, GINT_TO_POINTER(type));
  }
  g_rec_mutex_lock(&handler->lock);
  setupDeclarationsLocked(handler);
  declaration_details* details = declaration_details_new(0, FALSE, nullptr, callback, user_data, handler);
  const guint id = event_producer_register_and_notify_list(
      handler->producer, template_name, ov_event_handler_declaration_complete_callback, details, values);
  // Frees the list cells only; the keys and values still belong to the set.
  g_list_free(values);
  // Written before the check, so a refusal by the service leaves 0 in the caller's id. The earlier
  // failures over a bad value leave it untouched.
  if (declaration_id != nullptr) *declaration_id = id;
  if (id == 0) {
    g_rec_mutex_unlock(&handler->lock);
    g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_INVALID_ARGUMENT,
                "The supplied KeyValueSet does not match the template values");
    declaration_details_free(details);
    return FALSE;
  }
  insertDeclaration(handler, id, details);
  g_rec_mutex_unlock(&handler->lock);
  return TRUE;
}

// The callback is optional. This function takes no lock of its own around the caller's code.
void ov_event_handler_declaration_complete_callback(guint declaration_id, gpointer details) {
  auto* d = static_cast<declaration_details*>(details);
  if (d->callback != nullptr) d->callback(declaration_id, d->user_data);
}

// Call without holding the handler lock. It is recursive and the wait gives up one level only, so
// an outer hold would keep a confirmation from another thread out until the time ran out. TRUE
// says that the service accepted the request; the confirmation may still be due.
gboolean ov_event_handler_undeclare(OVEventHandler* handler, guint declaration_id, GError** error) {
  // Lock order: handler lock, then the wait mutex, as in the confirmation.
  g_rec_mutex_lock(&handler->lock);
  // The producer exists from the first declaration until the last confirmed withdrawal, so NULL
  // means there is nothing to withdraw.
  if (handler->producer == nullptr) {
    g_rec_mutex_unlock(&handler->lock);
    g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_UNDECLARE, "No declarations have been registered");
    return FALSE;
  }
  // The request runs with the lock still held, so the producer cannot be freed under it. The
  // helper drops the lock on both outcomes, which is why none of the returns below unlocks.
  if (!ov_event_release_and_wait(handler, handler->undeclare_wait, [&] {
        return event_producer_undeclare_and_notify(handler->producer, declaration_id,
                                                   ov_event_handler_undeclare_complete_callback, handler);
      })) {
    g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_UNDECLARE, "No such declaration");
    return FALSE;
  }
  return TRUE;
}

// The service's confirmation. The error is freed without being consulted, so the entry is removed
// and counted off either way.
void ov_event_handler_undeclare_complete_callback(guint declaration_id, gpointer handler_pointer,
                                                  GError* error) {
  auto* handler = static_cast<OVEventHandler*>(handler_pointer);
  if (error != nullptr) g_error_free(error);
  g_rec_mutex_lock(&handler->lock);
  ov_event_confirm_release(
      handler->declarations, handler->declaration_count, declaration_id,
      [handler] {
        // Runs only when the count has reached zero. Clearing the pointer makes the next
        // declaration create a new producer and makes sending or withdrawing report that nothing
        // is declared.
        event_producer_free(handler->producer);
        handler->producer = nullptr;
      },
      handler->undeclare_wait);
  g_rec_mutex_unlock(&handler->lock);
}

// Answers a state request by filling the event from the declared set, which holds the values of
// the most recent dynamic event prepared.
void ov_event_handler_declaration_callback(DevbusEvent* event, gpointer details) {
  auto* d = static_cast<declaration_details*>(details);
  // The send path updates the set under the same lock.
  g_rec_mutex_lock(&d->handler->lock);
  if (d->key_value_set != nullptr) {
    GHashTableIter iter;
    gpointer key;
    gpointer value;
    g_hash_table_iter_init(&iter, d->key_value_set->table);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
      const auto* element = static_cast<const value_element*>(value);
      // Only source and data values are filled in. A value the service refuses is skipped without
      // a report, and the rest still go in.
      if (!value_element_is_source(element) && !value_element_is_data(element)) continue;
      ov_event_handler_set_event_value(event, static_cast<const name_space_key_pair*>(key)->key, element,
                                       nullptr);
    }
  }
  g_rec_mutex_unlock(&d->handler->lock);
}

gboolean ov_event_handler_set_event_value(DevbusEvent* event, const gchar* key, const value_element* value,
                                          GError** error) {
  // Checked first because ov_event_service_value gives NULL for an unknown type, and that must not
  // reach the service as a value.
  if (ov_event_service_type(value->value_type) == 0) {
    g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_INTERNAL, "Internal error, unrecognized value type: %d",
                value->value_type);
    return FALSE;
  }
  if (!event_set_value(event, key, ov_event_service_value(value))) {
    g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_INVALID_ARGUMENT,
                "The supplied key does not exist, has not been assigned a value or has already been assigned "
                "a value");
    return FALSE;
  }
  return TRUE;
}

// Copies every entry into the event and stops at the first refusal. The event may then be partly
// filled, so the caller must drop it instead of sending it.
gboolean ov_event_handler_prepare_static_event(const OVEventKeyValueSet* set, DevbusEvent* event,
                                               GError** error) {
  GHashTableIter iter;
  gpointer key;
  gpointer value;
  g_hash_table_iter_init(&iter, set->table);
  while (g_hash_table_iter_next(&iter, &key, &value)) {
    if (!ov_event_handler_set_event_value(event, static_cast<const name_space_key_pair*>(key)->key,
                                          static_cast<const value_element*>(value), error)) {
      return FALSE;
    }
  }
  return TRUE;
}

gboolean ov_event_handler_prepare_dynamic_event(const OVEventKeyValueSet* set, DevbusEvent* event,
                                                gpointer details, GError** error) {
  auto* d = static_cast<declaration_details*>(details);
  // Has to come before the loop below, which looks up each sent key in the declared set and uses
  // the result without a NULL test.
  if (!ov_event_key_value_set_is_subset(d->key_value_set, set)) {
    g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_INVALID_ARGUMENT,
                "The supplied OVKeyvalueSet does not match the declared OVEventKeyValueSet");
    return FALSE;
  }
  if (!ov_event_handler_prepare_static_event(set, event, error)) return FALSE;
  // The declared set answers the service's state requests from now on. It
  // takes the values sent but keeps its own tags, nice names and data flag:
  // those describe the declaration, and a value built afresh by the caller
  // has lost them.
  GHashTableIter iter;
  gpointer key;
  gpointer value;
  g_hash_table_iter_init(&iter, set->table);
  while (g_hash_table_iter_next(&iter, &key, &value)) {
    const auto* pair = static_cast<const name_space_key_pair*>(key);
    const auto* sent = static_cast<const value_element*>(value);
    value_element* declared = nullptr;
    ov_event_key_value_set_lookup_value_element(d->key_value_set, pair, &declared, nullptr);
    // Starts from the sent value and puts the declaration's description back over it. If 21 is
    // sent without tags for a data entry tagged "x", the declared set ends up with 21, the tag "x"
    // and the data mark.
    value_element* merged = value_element_copy(sent);
    g_slist_free_full(merged->tags, g_free);
    merged->tags = nullptr;
    // Appending keeps the declared order, newest first, which is also the order in which the
    // service got the tags.
    for (const GSList* tag = declared->tags; tag != nullptr; tag = tag->next) {
      merged->tags = g_slist_append(merged->tags, g_strdup(static_cast<const gchar*>(tag->data)));
    }
    g_free(merged->key_nice_name);
    merged->key_nice_name = g_strdup(declared->key_nice_name);
    g_free(merged->value_nice_name);
    merged->value_nice_name = g_strdup(declared->value_nice_name);
    merged->data = declared->data;
    // An element value keeps its automatic tag.
    if (merged->value_type == OV_VALUE_TYPE_ELEMENT) value_element_add_tag(merged, OV_EVENT_TAG_ELEMENT);
    ov_event_key_value_set_raw_replace(d->key_value_set, pair, merged);
    value_element_free(merged);
  }
  return TRUE;
}

// Goes from the id to the declaration's details, has the producer prepare an event, fills it and
// sends it. Every return path unlocks, and the steps before filling fail with a send error of
// their own.
gboolean ov_event_handler_send_event(OVEventHandler* handler, guint declaration_id, OVEvent* event,
                                     GError** error) {
  // The lock is held to the end: the declared set is read and updated here
  // while the service thread may read it for a state request, and a
  // concurrent undeclaration's confirmation frees the details and, with the
  // last declaration, the producer.
  g_rec_mutex_lock(&handler->lock);
  if (handler->producer == nullptr) {
    g_rec_mutex_unlock(&handler->lock);
    g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_SEND, "No events have been declared");
    return FALSE;
  }
  auto* details = static_cast<declaration_details*>(
      handler->declarations != nullptr
          ? g_hash_table_lookup(handler->declarations, GUINT_TO_POINTER(declaration_id))
          : nullptr);
  // An unknown id and one whose withdrawal has been confirmed look alike here, since the
  // confirmation removes the entry.
  if (details == nullptr) {
    g_rec_mutex_unlock(&handler->lock);
    g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_SEND, "No such event declaration");
    return FALSE;
  }
  DevbusEvent* service_event = event_producer_prepare_event(handler->producer, declaration_id);
  if (service_event == nullptr) {
    g_rec_mutex_unlock(&handler->lock);
    g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_SEND, "Failed to send event");
    return FALSE;
  }
  const OVEventKeyValueSet* set = ov_event_get_key_value_set(event);
  // Only declarations made from a set have a declared set to compare with and update; those from a
  // template are filled directly.
  const gboolean filled = details->dynamic
                              ? ov_event_handler_prepare_dynamic_event(set, service_event, details, error)
                              : ov_event_handler_prepare_static_event(set, service_event, error);
  gboolean sent = FALSE;
  // When filling failed, the error is already set. Setting another one over it would break GLib's
  // rule that a GError is set only once.
  if (filled) {
    // Without a time stamp in the caller's event, the service event is left as the producer
    // prepared it.
    if (ov_event_get_time_stamp2(event) != nullptr)
      event_set_timestamp2(service_event, ov_event_get_time_stamp2(event));
    GError* service_error = nullptr;
    sent = event_producer_send_event(handler->producer, service_event, &service_error);
    if (!sent) {
      // One particular service error gets its own text. The NULL test comes first because a send
      // may fail without giving an error, and that case gets the general text.
      const gboolean unset = service_error != nullptr &&
                             service_error->domain == g_quark_from_static_string("event-error-quark") &&
                             service_error->code == 7;
      g_set_error(error, OV_EVENT_ERROR, OV_EVENT_ERROR_SEND, "%s",
                  unset ? "One or more keys have unset values" : "Failed to send event");
    }
    if (service_error != nullptr) g_error_free(service_error);
  }
  // The service event is freed here whether it was sent, refused or never completely filled.
  event_free(service_event);
  g_rec_mutex_unlock(&handler->lock);
  return sent;
}
