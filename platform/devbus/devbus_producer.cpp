// Declaring without callbacks: completion is remembered here, and other
// processes can have a producer's declarations refused through a file.
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include "ovk/sys/DevicePath.h"
#include "platform/devbus/devbus.h"
#include "platform/devbus/devbus_internal.h"

namespace {

// The set is shared by the whole process, so one lock covers completions arriving on one thread
// while a caller asks on another.
std::mutex completedMutex;
std::set<guint> completed;  // guarded by completedMutex

// Given as the completion callback by both event_producer_declare and
// event_producer_register_list, so their callers can poll instead of passing a callback. The user
// data is unused; both pass null.
void markCompleted(guint declaration_id, gpointer) {
  std::lock_guard<std::mutex> lock(completedMutex);
  completed.insert(declaration_id);
}

// Reads the file anew on each call, so an edit takes effect with the next declaration. A line must
// equal the whole producer name, trailing spaces included. A missing file yields no lines and so
// refuses nobody.
bool refusedByFile(EventProducer* producer) {
  const std::string path = ovk::devicePath("/sim/devbus/refuse-declarations");
  if (path == "/sim/devbus/refuse-declarations") return false;  // no simulated device
  std::ifstream file(path);
  const std::string name = devbus::internal::producerName(producer);
  for (std::string line; std::getline(file, line);) {
    if (line == name) return true;
  }
  return false;
}

}  // namespace

guint event_producer_declare(EventProducer* producer, EventDeclaration* declaration) {
  if (producer == nullptr || refusedByFile(producer)) return 0;
  return event_producer_declare_and_notify(producer, declaration, markCompleted, nullptr);
}

// An id returned by a declare call is not yet complete: this stays FALSE until markCompleted has
// run for it.
gboolean event_producer_declaration_complete(EventProducer* producer, guint declaration_id) {
  if (producer == nullptr) return FALSE;
  std::lock_guard<std::mutex> lock(completedMutex);
  return completed.count(declaration_id) > 0;
}

// The list is flat: key, pointer to the value, type, then the next key, so four keys take twelve
// nodes. A null value declares a key without one. The list stays the caller's, while the temporary
// declaration is freed here on success and failure alike.
guint event_producer_register_list(EventProducer* producer, const gchar* event_name, GList* list) {
  if (producer == nullptr || event_name == nullptr || refusedByFile(producer)) return 0;
  EventDeclaration* declaration = event_declaration_new();
  bool valid = true;
  for (GList* item = list; item != nullptr && valid; item = item->next) {
    // Checked before the value and type nodes are read: a trailing group of one or two nodes would
    // otherwise be followed through a null pointer.
    if (item->next == nullptr || item->next->next == nullptr) {
      valid = false;
      break;
    }
    const auto* key = static_cast<const gchar*>(item->data);
    gconstpointer value = item->next->data;
    const auto type = static_cast<EventValueType>(GPOINTER_TO_INT(item->next->next->data));
    // Moves on to the type node; the loop's own step then reaches the next key.
    item = item->next->next;
    valid = value != nullptr ? event_declaration_add_key_value(declaration, key, value, type)
                             : event_declaration_add_key(declaration, key, type);
  }
  // One bad triple means that nothing is declared, not even the valid keys before it.
  const guint id = valid ? devbus::internal::declareNamed(producer, declaration, event_name, markCompleted, nullptr) : 0;
  event_declaration_free(declaration);
  return id;
}

gboolean event_producer_undeclare(EventProducer* producer, guint declaration_id) {
  return event_producer_undeclare_and_notify(producer, declaration_id, nullptr, nullptr);
}

// Returns newly allocated text that the caller frees with g_free, or null when the key is absent
// or holds no value. A double of 1.5 reads "1.500000".
gchar* event_get_value(DevbusEvent* event, const gchar* key) {
  if (event == nullptr || key == nullptr) return nullptr;
  for (guint index = 0; index < event_get_key_count(event); ++index) {
    if (g_strcmp0(event_get_key_at(event, index), key) != 0) continue;
    switch (event_get_type_at(event, index)) {
      case EVENT_VALUE_TYPE_INT: {
        gint32 number = 0;
        return event_get_typed_value_at(event, index, &number) ? g_strdup_printf("%d", number) : nullptr;
      }
      case EVENT_VALUE_TYPE_BOOL: {
        gboolean flag = FALSE;
        return event_get_typed_value_at(event, index, &flag) ? g_strdup(flag ? "1" : "0") : nullptr;
      }
      case EVENT_VALUE_TYPE_DOUBLE: {
        gdouble number = 0;
        return event_get_typed_value_at(event, index, &number) ? g_strdup_printf("%lf", number) : nullptr;
      }
      case EVENT_VALUE_TYPE_STRING: {
        const gchar* text = nullptr;
        return event_get_typed_value_at(event, index, &text) ? g_strdup(text) : nullptr;
      }
    }
    return nullptr;
  }
  return nullptr;
}
