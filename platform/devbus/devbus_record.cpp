// The keys of declarations and events: their values, their text and record
// forms, and the record of everything in DEVICE_ROOT/sim/events.jsonl.
#include "platform/devbus/devbus_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ovk/sys/DevicePath.h"

namespace devbus::internal {
namespace {

// Returns a new reference. Numbers and booleans keep their JSON types here, unlike textForm, which
// turns every value into text.
json_t* jsonValue(const Entry& entry) {
  switch (entry.type) {
    case EVENT_VALUE_TYPE_INT:
      return json_integer(entry.intValue);
    case EVENT_VALUE_TYPE_BOOL:
      return json_boolean(entry.intValue);
    case EVENT_VALUE_TYPE_DOUBLE:
      return json_real(entry.doubleValue);
    case EVENT_VALUE_TYPE_STRING:
      return json_string(entry.text.c_str());
  }
  return json_null();
}

}  // namespace

// Takes a plain int so that a number from a C caller can be checked before it is used as a type.
// It relies on INT being the lowest and STRING the highest of the enumerators; a new type must
// fall between them or move the bounds.
bool validType(int type) {
  return type >= EVENT_VALUE_TYPE_INT && type <= EVENT_VALUE_TYPE_STRING;
}

// The entry's type must be set beforehand, as it decides how the pointer is read: gint32 for INT
// and BOOL, gdouble for DOUBLE, and for STRING the characters themselves, which are copied. Null
// leaves the entry as it was.
bool assign(Entry& entry, gconstpointer value) {
  if (value == nullptr) return false;
  switch (entry.type) {
    case EVENT_VALUE_TYPE_INT:
      entry.intValue = *static_cast<const gint32*>(value);
      break;
    case EVENT_VALUE_TYPE_BOOL:
      // Any nonzero flag becomes 1, so a caller's 5 is stored, compared and recorded like TRUE.
      entry.intValue = *static_cast<const gint32*>(value) != 0;
      break;
    case EVENT_VALUE_TYPE_DOUBLE:
      entry.doubleValue = *static_cast<const gdouble*>(value);
      break;
    case EVENT_VALUE_TYPE_STRING:
      entry.text = static_cast<const gchar*>(value);
      break;
  }
  entry.hasValue = true;
  return true;
}

// Doubles are rounded to six decimals, so 0.1234567 and 0.1234571 both give "0.123457" and count
// as equal wherever text forms are compared. Ignores hasValue: an unset INT would read "0", so
// callers check that first.
std::string textForm(const Entry& entry) {
  switch (entry.type) {
    case EVENT_VALUE_TYPE_INT:
      return std::to_string(entry.intValue);
    case EVENT_VALUE_TYPE_BOOL:
      return entry.intValue ? "1" : "0";
    case EVENT_VALUE_TYPE_DOUBLE: {
      gchar* text = g_strdup_printf("%lf", entry.doubleValue);
      std::string copy(text);
      g_free(text);
      return copy;
    }
    case EVENT_VALUE_TYPE_STRING:
      return entry.text;
  }
  return {};
}

// Compares the key alone, not the namespace, and the first match wins. The pointer leads into the
// vector and is invalid once that grows.
Entry* findEntry(std::vector<Entry>& entries, const gchar* key) {
  if (key == nullptr) return nullptr;
  for (Entry& entry : entries) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

// An entry without a value keeps an empty text, so hasValue is what tells it from an empty string.
// The state callback is not carried over.
KeyRecord recordOf(const Entry& entry) {
  KeyRecord record;
  record.nameSpace = entry.nameSpace;
  record.key = entry.key;
  record.type = entry.type;
  record.hasValue = entry.hasValue;
  if (entry.hasValue) record.value = textForm(entry);
  record.tags = entry.tags;
  record.keyNiceName = entry.keyNiceName;
  record.valueNiceName = entry.valueNiceName;
  record.isState = entry.isState;
  return record;
}

// Rebuilds a typed entry from text, for values that arrive as KeyRecords. Nice names and the state
// flag are not copied. Text that does not start with a number gives 0 for INT and DOUBLE.
Entry entryOf(const KeyRecord& record) {
  Entry entry;
  entry.nameSpace = record.nameSpace;
  entry.key = record.key;
  entry.type = record.type;
  entry.tags = record.tags;
  entry.hasValue = record.hasValue;
  if (!record.hasValue) return entry;
  switch (record.type) {
    case EVENT_VALUE_TYPE_INT:
      entry.intValue = static_cast<gint32>(g_ascii_strtoll(record.value.c_str(), nullptr, 10));
      break;
    case EVENT_VALUE_TYPE_BOOL:
      // Accepts "true" besides the "1" that textForm writes; any other text counts as false.
      entry.intValue = record.value == "1" || record.value == "true";
      break;
    case EVENT_VALUE_TYPE_DOUBLE:
      entry.doubleValue = g_ascii_strtod(record.value.c_str(), nullptr);
      break;
    case EVENT_VALUE_TYPE_STRING:
      entry.text = record.value;
      break;
  }
  return entry;
}

// These names are written to the record file and are also what typeNamed in the inbox compares
// against, so changing one changes both formats.
const char* typeName(EventValueType type) {
  switch (type) {
    case EVENT_VALUE_TYPE_INT:
      return "int";
    case EVENT_VALUE_TYPE_BOOL:
      return "bool";
    case EVENT_VALUE_TYPE_DOUBLE:
      return "double";
    case EVENT_VALUE_TYPE_STRING:
      return "string";
  }
  return "?";
}

// The caller owns the returned array; the _new calls hand every inner object over to its parent. A
// declaration's key has "tags" even when empty, while nice names and "state" appear only when set.
json_t* jsonKeys(const std::vector<Entry>& entries, bool declaration) {
  json_t* keys = json_array();
  for (const Entry& entry : entries) {
    json_t* key = json_object();
    json_object_set_new(key, "namespace", json_string(entry.nameSpace.c_str()));
    json_object_set_new(key, "key", json_string(entry.key.c_str()));
    json_object_set_new(key, "type", json_string(typeName(entry.type)));
    // A key without a value has no "value" member at all, which keeps it apart from 0, false or
    // empty text.
    if (entry.hasValue) json_object_set_new(key, "value", jsonValue(entry));
    if (declaration) {
      json_t* tags = json_array();
      for (const std::string& tag : entry.tags) json_array_append_new(tags, json_string(tag.c_str()));
      json_object_set_new(key, "tags", tags);
      if (!entry.keyNiceName.empty())
        json_object_set_new(key, "keyNiceName", json_string(entry.keyNiceName.c_str()));
      if (!entry.valueNiceName.empty())
        json_object_set_new(key, "valueNiceName", json_string(entry.valueNiceName.c_str()));
      if (entry.isState) json_object_set_new(key, "state", json_true());
    }
    json_array_append_new(keys, key);
  }
  return keys;
}

void appendRecordLine(json_t* record) {
  if (ovk::hasDeviceRoot()) {
    const std::filesystem::path path = ovk::devicePath("/sim/events.jsonl");
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    // Several processes append here: one write of the whole line on an
    // O_APPEND descriptor keeps their lines whole.
    if (char* line = json_dumps(record, JSON_COMPACT | JSON_REAL_PRECISION(17))) {
      // The newline joins the text before the write, so a line and its end cannot be separated by
      // another process.
      const std::string text = std::string(line) + '\n';
      free(line);
      // Opened anew for each record, so the file is created again if it was removed in between.
      const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
      if (fd >= 0) {
        const ssize_t written = write(fd, text.data(), text.size());
        (void)written;
        close(fd);
      }
    }
  }
  // Reached on every path, also without a device root or when the file cannot be opened, because
  // the caller has given the record away.
  json_decref(record);
}

}  // namespace devbus::internal
