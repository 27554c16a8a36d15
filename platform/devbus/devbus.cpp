/*
 * Puts the C event API on top of one shared Service, whose mutex guards the declarations,
 * subscriptions, settings and records used here. A declaration is built outside the service as a
 * list of Entry and then copied into it under an id. An event prepared from that id has the same
 * keys without values; it is filled by event_set_value and checked against the declaration again
 * when sent. Sending writes a JSON line, keeps a SentRecord and hands the values on for delivery.
 * Ids are tied to their producer or consumer by serial, and confirmations go through the service
 * instead of being called directly.
 */
#include "platform/devbus/devbus.h"

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/devbus/devbus_internal.h"

using namespace devbus::internal;

GQuark event_error_quark(void) {
  return g_quark_from_static_string("event-error-quark");
}

EventProducer* event_producer_new(const gchar* name) {
  Service& s = service();
  std::lock_guard<std::mutex> lock(s.mutex_);
  auto* producer = new EventProducer;
  producer->name = name != nullptr ? name : "";
  // Producers and consumers draw from the same counter, so a serial passed to s.confirm stands for
  // one of either kind.
  producer->serial = s.nextSerial++;
  s.producersCreated.push_back(producer->name);
  return producer;
}

void event_producer_free(EventProducer* producer) {
  if (producer == nullptr) return;
  Service& s = service();
  {
    std::lock_guard<std::mutex> lock(s.mutex_);
    // Its remaining declarations go with it, unconfirmed.
    for (auto it = s.declarations.begin(); it != s.declarations.end();) {
      // Matching by serial keeps the declarations of another producer with the same name. erase
      // returns the next iterator, which is why the loop header has no increment.
      it = it->second.producer == producer->serial ? s.declarations.erase(it) : std::next(it);
    }
  }
  delete producer;
}

EventDeclaration* event_declaration_new(void) {
  return new EventDeclaration;
}
void event_declaration_free(EventDeclaration* declaration) {
  delete declaration;
}

// Adds a key without a value: each event must then set it, or event_producer_send_event fails with
// EVENT_ERROR_UNSET_VALUES. Later setters find the key by name alone, so a second key of the same
// name is refused.
gboolean event_declaration_add_key(EventDeclaration* declaration, const gchar* key, EventValueType type) {
  if (declaration == nullptr || key == nullptr || !validType(type) || findEntry(declaration->keys, key))
    return FALSE;
  Entry entry;
  entry.key = key;
  entry.type = type;
  declaration->keys.push_back(entry);
  return TRUE;
}

gboolean event_declaration_add_key_value(EventDeclaration* declaration, const gchar* key, gconstpointer value,
                                         EventValueType type) {
  if (declaration == nullptr || key == nullptr || !validType(type) || findEntry(declaration->keys, key))
    return FALSE;
  Entry entry;
  entry.key = key;
  entry.type = type;
  // The entry joins the declaration after its value has been accepted, so a refused value leaves
  // the declaration unchanged.
  if (!assign(entry, value)) return FALSE;
  declaration->keys.push_back(entry);
  return TRUE;
}

gboolean event_declaration_set_name_space(EventDeclaration* declaration, const gchar* key,
                                          const gchar* name_space) {
  // The key must have been added before. The null test comes first because findEntry is given a
  // member of the declaration.
  Entry* entry = declaration != nullptr ? findEntry(declaration->keys, key) : nullptr;
  if (entry == nullptr || name_space == nullptr) return FALSE;
  entry->nameSpace = name_space;
  return TRUE;
}

gboolean event_declaration_add_key_tag(EventDeclaration* declaration, const gchar* key, const gchar* tag) {
  Entry* entry = declaration != nullptr ? findEntry(declaration->keys, key) : nullptr;
  if (entry == nullptr || tag == nullptr) return FALSE;
  {
    // The lock covers just the read of the service's setting; the declaration itself still belongs
    // to the caller and is not guarded by it.
    Service& s = service();
    std::lock_guard<std::mutex> lock(s.mutex_);
    if (!s.refusedTag.empty() && s.refusedTag == tag) return FALSE;
  }
  // Adding a tag twice succeeds and leaves one copy.
  if (std::find(entry->tags.begin(), entry->tags.end(), tag) == entry->tags.end()) entry->tags.push_back(tag);
  return TRUE;
}

gboolean event_declaration_set_nice_names(EventDeclaration* declaration, const gchar* key,
                                          const gchar* key_nice_name, const gchar* value_nice_name) {
  Entry* entry = declaration != nullptr ? findEntry(declaration->keys, key) : nullptr;
  if (entry == nullptr) return FALSE;
  // Both names are replaced on each call, so passing null clears a name set earlier.
  entry->keyNiceName = key_nice_name != nullptr ? key_nice_name : "";
  entry->valueNiceName = value_nice_name != nullptr ? value_nice_name : "";
  return TRUE;
}

// Stores who to ask for the current state. The service copies the callback and user_data along
// with the keys, so user_data must stay valid while the declaration is active, even after the
// EventDeclaration is freed.
gboolean event_declaration_set_property(EventDeclaration* declaration, const gchar* key,
                                        EventStateCallback state_callback, gpointer user_data) {
  Entry* entry = declaration != nullptr ? findEntry(declaration->keys, key) : nullptr;
  if (entry == nullptr || state_callback == nullptr) return FALSE;
  {
    Service& s = service();
    std::lock_guard<std::mutex> lock(s.mutex_);
    // Checked before any field is written, so a refused key stays an ordinary one.
    if (s.refuseStateKeys) return FALSE;
  }
  entry->isState = true;
  entry->stateCallback = state_callback;
  entry->stateUserData = user_data;
  return TRUE;
}

namespace {

// Common last step of all the ways to declare: draws an id, records the declaration, stores it and
// posts the confirmation. It takes the mutex itself, so callers must have released it. Returns 0
// on refusal, before an id is used up.
guint declare(EventProducer* producer, std::vector<Entry> keys, const std::string& templateName,
              EventDeclarationCompleteCallback callback, gpointer user_data) {
  Service& s = service();
  std::lock_guard<std::mutex> lock(s.mutex_);
  if (s.refuseDeclarations) return 0;
  const guint id = s.nextDeclarationId++;
  Declared declared{producer->serial, producer->name, templateName, std::move(keys)};

  // The record and the JSON line are built from declared.keys here because the keys are moved away
  // when the declaration is stored below.
  devbus::DeclarationRecord record{id, producer->name, templateName, {}};
  for (const Entry& entry : declared.keys) record.keys.push_back(recordOf(entry));
  s.declarationRecords.push_back(record);
  json_t* line = json_object();
  json_object_set_new(line, "op", json_string("declare"));
  json_object_set_new(line, "id", json_integer(id));
  json_object_set_new(line, "producer", json_string(producer->name.c_str()));
  if (!templateName.empty()) json_object_set_new(line, "template", json_string(templateName.c_str()));
  json_object_set_new(line, "keys", jsonKeys(declared.keys, true));
  appendRecordLine(line);

  // Stored before the confirmation is posted, so a callback that uses the id at once finds the
  // declaration.
  s.declarations[id] = std::move(declared);
  // The callback runs on the service's thread and may come before the caller has stored the
  // returned id, so it is given the id as well. Undeclaring goes through s.confirm instead.
  if (callback != nullptr) s.post([callback, id, user_data] { callback(id, user_data); });
  return id;
}

}  // namespace

guint event_producer_declare_and_notify(EventProducer* producer, EventDeclaration* declaration,
                                        EventDeclarationCompleteCallback callback, gpointer user_data) {
  // A declaration without keys is refused. The keys are copied, so the caller may change, reuse or
  // free the declaration afterwards.
  if (producer == nullptr || declaration == nullptr || declaration->keys.empty()) return 0;
  return declare(producer, declaration->keys, "", callback, user_data);
}

// Reads the flat list into entries, compares them with the template's keys and types, then
// declares them under the template's name.
guint event_producer_register_and_notify_list(EventProducer* producer, const gchar* template_name,
                                              EventDeclarationCompleteCallback callback, gpointer user_data,
                                              GList* values) {
  if (producer == nullptr || template_name == nullptr) return 0;
  std::vector<std::pair<std::string, EventValueType>> expected;
  {
    Service& s = service();
    std::lock_guard<std::mutex> lock(s.mutex_);
    auto found = s.templates.find(template_name);
    if (found == s.templates.end()) return 0;
    // Copied so that the lock can be released here; declare takes the same mutex later, and
    // holding it until then would deadlock.
    expected = found->second;
  }
  std::vector<Entry> keys;
  for (GList* item = values; item != nullptr; item = item->next) {
    // Each round needs three nodes. A list of four gives one entry, then the second round finds no
    // next node and the whole call is refused.
    if (item->next == nullptr || item->next->next == nullptr) return 0;
    Entry entry;
    const auto* key = static_cast<const gchar*>(item->data);
    gconstpointer value = item->next->data;
    const int type = GPOINTER_TO_INT(item->next->next->data);
    // Moves to the third node of the triple; the loop's own step then reaches the next key.
    item = item->next->next;
    if (key == nullptr || !validType(type)) return 0;
    entry.key = key;
    entry.type = static_cast<EventValueType>(type);
    if (!assign(entry, value)) return 0;
    keys.push_back(entry);
  }
  // Equal counts plus a match for each wanted key rule out extra and repeated keys, whatever their
  // order. For a template with a and b, the list a, a has the right count but fails because b is
  // missing.
  if (keys.size() != expected.size()) return 0;
  for (const auto& wanted : expected) {
    auto found = std::find_if(keys.begin(), keys.end(), [&](const Entry& e) { return e.key == wanted.first; });
    if (found == keys.end() || found->type != wanted.second) return 0;
  }
  return declare(producer, std::move(keys), template_name, callback, user_data);
}

namespace devbus::internal {

// Uses the same path as a template declaration, with the event name in the template's place, but
// looks up no template and compares no keys.
guint declareNamed(EventProducer* producer, EventDeclaration* declaration, const char* eventName,
                   EventDeclarationCompleteCallback callback, gpointer user_data) {
  if (producer == nullptr || declaration == nullptr || declaration->keys.empty() || eventName == nullptr) return 0;
  return declare(producer, declaration->keys, eventName, callback, user_data);
}

std::string producerName(const EventProducer* producer) {
  return producer != nullptr ? producer->name : std::string();
}

}  // namespace devbus::internal

gboolean event_producer_undeclare_and_notify(EventProducer* producer, guint declaration_id,
                                             EventUndeclareCompleteCallback callback, gpointer user_data) {
  if (producer == nullptr) return FALSE;
  Service& s = service();
  std::lock_guard<std::mutex> lock(s.mutex_);
  auto found = s.declarations.find(declaration_id);
  // An unknown id and the id of another producer get the same answer, and neither changes
  // anything.
  if (found == s.declarations.end() || found->second.producer != producer->serial) return FALSE;
  // Gone for senders and state requests at once; the confirmation follows.
  s.declarations.erase(found);
  s.undeclarations.push_back(declaration_id);
  json_t* line = json_object();
  json_object_set_new(line, "op", json_string("undeclare"));
  json_object_set_new(line, "id", json_integer(declaration_id));
  json_object_set_new(line, "producer", json_string(producer->name.c_str()));
  appendRecordLine(line);
  // The callback takes over the error when there is one; without a callback it has to be freed
  // here or it would leak.
  s.confirm(producer->serial, [callback, declaration_id, user_data](GError* error) {
    if (callback != nullptr) {
      callback(declaration_id, user_data, error);
    } else if (error != nullptr) {
      g_error_free(error);
    }
  });
  return TRUE;
}

// Makes an empty event for the caller to fill and release with event_free. Returns null when the
// producer does not hold the declaration.
DevbusEvent* event_producer_prepare_event(EventProducer* producer, guint declaration_id) {
  if (producer == nullptr) return nullptr;
  Service& s = service();
  std::lock_guard<std::mutex> lock(s.mutex_);
  auto found = s.declarations.find(declaration_id);
  if (found == s.declarations.end() || found->second.producer != producer->serial) return nullptr;
  auto* event = new DevbusEvent;
  event->declarationId = declaration_id;
  // Declared values are left out on purpose of the copy: an entry with a value would be refused by
  // event_set_value, and a declared default could no longer be overridden. Sending fills in the
  // defaults that are still missing.
  for (const Entry& declared : found->second.keys) {
    Entry entry;
    entry.key = declared.key;
    entry.nameSpace = declared.nameSpace;
    entry.type = declared.type;
    entry.tags = declared.tags;
    event->entries.push_back(entry);
  }
  return event;
}

gboolean event_set_value(DevbusEvent* event, const gchar* key, gconstpointer value) {
  Entry* entry = event != nullptr ? findEntry(event->entries, key) : nullptr;
  // A value can be set once per event; a second attempt fails and keeps the first.
  if (entry == nullptr || entry->hasValue) return FALSE;
  return assign(*entry, value);
}

void event_set_timestamp2(DevbusEvent* event, GDateTime* timestamp) {
  if (event == nullptr) return;
  if (event->timestamp != nullptr) g_date_time_unref(event->timestamp);
  // The event takes its own reference and the caller keeps theirs. Null leaves the event without a
  // time.
  event->timestamp = timestamp != nullptr ? g_date_time_ref(timestamp) : nullptr;
}

// Sends a completed copy of the event. The event stays the caller's, on success as on failure, and
// still has to be freed.
gboolean event_producer_send_event(EventProducer* producer, DevbusEvent* event, GError** error) {
  if (producer == nullptr || event == nullptr) {
    g_set_error(error, EVENT_ERROR, EVENT_ERROR_REFUSED, "Invalid argument");
    return FALSE;
  }
  Service& s = service();
  std::lock_guard<std::mutex> lock(s.mutex_);
  if (s.refuseSends) {
    g_set_error(error, EVENT_ERROR, EVENT_ERROR_REFUSED, "Sending refused");
    return FALSE;
  }
  auto found = s.declarations.find(event->declarationId);
  // Looked up again because the declaration may have been removed since the event was prepared.
  if (found == s.declarations.end() || found->second.producer != producer->serial) {
    g_set_error(error, EVENT_ERROR, EVENT_ERROR_NO_SUCH_DECLARATION, "No such declaration");
    return FALSE;
  }
  // Defaults are filled into this copy, so the caller's event keeps its unset keys unset.
  std::vector<Entry> values = event->entries;
  for (Entry& value : values) {
    if (value.hasValue) continue;
    auto declared = std::find_if(found->second.keys.begin(), found->second.keys.end(),
                                 [&](const Entry& key) { return key.key == value.key; });
    // Returning here comes before anything is recorded or delivered, so one missing value stops
    // the whole event.
    if (declared == found->second.keys.end() || !declared->hasValue) {
      g_set_error(error, EVENT_ERROR, EVENT_ERROR_UNSET_VALUES, "Key %s has no value", value.key.c_str());
      return FALSE;
    }
    // With topic0 declared as "VideoSource" and not set in the event, the full declared entry is
    // taken, value included.
    value = *declared;
  }
  // Entries taken from the declaration may bring its state flag and callback along; they have no
  // place in a sent event.
  for (Entry& value : values) {
    value.isState = false;
    value.stateCallback = nullptr;
  }

  devbus::SentRecord record{event->declarationId, producer->name, std::nullopt, {}};
  json_t* line = json_object();
  json_object_set_new(line, "op", json_string("send"));
  json_object_set_new(line, "id", json_integer(event->declarationId));
  json_object_set_new(line, "producer", json_string(producer->name.c_str()));
  if (event->timestamp != nullptr) {
    // Whole seconds and the microsecond part are joined: 1.5 s after the epoch gives 1 * 1000000 +
    // 500000 = 1500000.
    record.unixMicroseconds = g_date_time_to_unix(event->timestamp) * G_USEC_PER_SEC +
                              g_date_time_get_microsecond(event->timestamp);
    gchar* iso = g_date_time_format_iso8601(event->timestamp);
    json_object_set_new(line, "time", json_string(iso));
    // json_string made its own copy, so the text allocated by GLib can go.
    g_free(iso);
  }
  for (const Entry& value : values) record.values.push_back(recordOf(value));
  json_object_set_new(line, "values", jsonKeys(values, false));
  appendRecordLine(line);
  s.sentRecords.push_back(std::move(record));
  // Each send adds one record, so dropping one from the front is enough to keep the newest
  // kKeptSentRecords.
  if (s.sentRecords.size() > devbus::kKeptSentRecords) s.sentRecords.pop_front();

  // Subscribers see the declared tags of the keys, as on the device.
  for (Entry& value : values) {
    auto declared = std::find_if(found->second.keys.begin(), found->second.keys.end(),
                                 [&](const Entry& key) { return key.key == value.key; });
    if (declared != found->second.keys.end()) value.tags = declared->tags;
  }
  // The mutex has been held since the declaration was checked, so it cannot be withdrawn between
  // that check and the delivery.
  s.deliver(values, event->timestamp);
  return TRUE;
}

void event_free(DevbusEvent* event) {
  delete event;
}

guint event_get_key_count(DevbusEvent* event) {
  return event != nullptr ? static_cast<guint>(event->entries.size()) : 0;
}

namespace {
// Bounds check shared by the indexed readers: null for a null event or an index past the end. The
// pointer leads into the event's own list and ends with the event.
const Entry* entryAt(DevbusEvent* event, guint index) {
  return event != nullptr && index < event->entries.size() ? &event->entries[index] : nullptr;
}
}  // namespace

const gchar* event_get_key_at(DevbusEvent* event, guint index) {
  const Entry* entry = entryAt(event, index);
  return entry != nullptr ? entry->key.c_str() : nullptr;
}

const gchar* event_get_name_space_at(DevbusEvent* event, guint index) {
  const Entry* entry = entryAt(event, index);
  // A key without a name space holds an empty text, reported to callers as null.
  return entry != nullptr && !entry->nameSpace.empty() ? entry->nameSpace.c_str() : nullptr;
}

EventValueType event_get_type_at(DevbusEvent* event, guint index) {
  const Entry* entry = entryAt(event, index);
  // Zero is not one of the value types, which start at 1, so callers can tell a bad index from a
  // real type.
  return entry != nullptr ? entry->type : static_cast<EventValueType>(0);
}

// The target of value must fit the type reported by event_get_type_at; a wrong pointer type cannot
// be noticed here. A text is lent out, not copied, and lasts no longer than the event.
gboolean event_get_typed_value_at(DevbusEvent* event, guint index, gpointer value) {
  const Entry* entry = entryAt(event, index);
  if (entry == nullptr || !entry->hasValue || value == nullptr) return FALSE;
  switch (entry->type) {
    case EVENT_VALUE_TYPE_INT:
      *static_cast<gint32*>(value) = entry->intValue;
      break;
    // Booleans share intValue with integers.
    case EVENT_VALUE_TYPE_BOOL:
      *static_cast<gboolean*>(value) = entry->intValue;
      break;
    case EVENT_VALUE_TYPE_DOUBLE:
      *static_cast<gdouble*>(value) = entry->doubleValue;
      break;
    case EVENT_VALUE_TYPE_STRING:
      *static_cast<const gchar**>(value) = entry->text.c_str();
      break;
  }
  return TRUE;
}

gboolean event_has_tag_at(DevbusEvent* event, guint index, const gchar* tag) {
  const Entry* entry = entryAt(event, index);
  return entry != nullptr && tag != nullptr &&
         std::find(entry->tags.begin(), entry->tags.end(), tag) != entry->tags.end();
}

GDateTime* event_get_timestamp2(DevbusEvent* event) {
  return event != nullptr ? event->timestamp : nullptr;
}

EventConsumer* event_consumer_new(const gchar* name) {
  // Creating a consumer is what starts the inbox; producers do not need it. resetForTest stops it
  // again.
  startInbox();
  Service& s = service();
  std::lock_guard<std::mutex> lock(s.mutex_);
  auto* consumer = new EventConsumer;
  consumer->name = name != nullptr ? name : "";
  consumer->serial = s.nextSerial++;
  s.consumersCreated.push_back(consumer->name);
  return consumer;
}

// Drops the consumer's subscriptions without any unsubscribe confirmation. Null is ignored.
void event_consumer_free(EventConsumer* consumer) {
  if (consumer == nullptr) return;
  Service& s = service();
  {
    std::lock_guard<std::mutex> lock(s.mutex_);
    for (auto it = s.subscriptions.begin(); it != s.subscriptions.end();) {
      it = it->second.consumer == consumer->serial ? s.subscriptions.erase(it) : std::next(it);
    }
  }
  delete consumer;
}

SubscribeExpression* subscribe_expression_new(void) {
  return new SubscribeExpression;
}
void subscribe_expression_free(SubscribeExpression* expression) {
  delete expression;
}

// The term keeps hasValue unset, which is what makes it match any value of the key.
gboolean subscribe_expression_add_key(SubscribeExpression* expression, const gchar* key) {
  if (expression == nullptr || key == nullptr || findEntry(expression->terms, key)) return FALSE;
  Entry term;
  term.key = key;
  expression->terms.push_back(term);
  return TRUE;
}

// The wanted value is kept as text and no type is set, since events are compared by text form: a
// boolean is asked for as "1" or "0".
gboolean subscribe_expression_add_key_value(SubscribeExpression* expression, const gchar* key,
                                            const gchar* value) {
  if (expression == nullptr || key == nullptr || value == nullptr || findEntry(expression->terms, key))
    return FALSE;
  Entry term;
  term.key = key;
  term.hasValue = true;
  term.text = value;
  expression->terms.push_back(term);
  return TRUE;
}

gboolean subscribe_expression_set_name_space(SubscribeExpression* expression, const gchar* key,
                                             const gchar* name_space) {
  Entry* term = expression != nullptr ? findEntry(expression->terms, key) : nullptr;
  if (term == nullptr || name_space == nullptr) return FALSE;
  term->nameSpace = name_space;
  return TRUE;
}

guint event_consumer_subscribe(EventConsumer* consumer, SubscribeExpression* expression,
                               EventSubscriptionCallback callback, gpointer user_data) {
  if (consumer == nullptr || expression == nullptr || callback == nullptr) return 0;
  Service& s = service();
  std::lock_guard<std::mutex> lock(s.mutex_);
  // A negative subscriptionsLeft means no limit. With 2, two calls are accepted while it drops to
  // 1 and 0, and the third is refused.
  if (s.refuseSubscriptions || s.subscriptionsLeft == 0) return 0;
  if (s.subscriptionsLeft > 0) --s.subscriptionsLeft;
  const guint id = s.nextSubscriptionId++;
  // The terms are copied, so the expression can be freed or changed without touching the
  // subscription.
  s.subscriptions[id] = Subscribed{consumer->serial, expression->terms, callback, user_data};
  return id;
}

gboolean event_consumer_unsubscribe_and_notify(EventConsumer* consumer, guint subscription_id,
                                               EventUnsubscribeCompleteCallback callback, gpointer user_data,
                                               gpointer /*reserved*/) {
  if (consumer == nullptr) return FALSE;
  Service& s = service();
  std::lock_guard<std::mutex> lock(s.mutex_);
  auto found = s.subscriptions.find(subscription_id);
  if (found == s.subscriptions.end() || found->second.consumer != consumer->serial) return FALSE;
  // The subscription is gone before the confirmation is requested, so a second call with the same
  // id returns FALSE.
  s.subscriptions.erase(found);
  s.confirm(consumer->serial, [callback, subscription_id, user_data](GError* error) {
    if (callback != nullptr) {
      callback(subscription_id, user_data, error);
    } else if (error != nullptr) {
      // Nobody else takes the error when there is no callback.
      g_error_free(error);
    }
  });
  return TRUE;
}
