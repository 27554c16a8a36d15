// Names, channel information and its string dictionary.
#include <jansson.h>
#include <regex.h>

#include <cstdlib>
#include <cstring>

#include "mdb/control.h"
#include "mdb/mdb.h"

// Owns one reference to a JSON object, released by mdb_dict_destroy.
struct mdb_dict {
  json_t* object;
};

// Owns a reference to typed and the whole application dictionary; both are non-null once newInfo
// has succeeded.
struct mdb_channel_info {
  json_t* typed;
  mdb_dict_t* application;
};

namespace {

// The documented rule; a backslash inside the brackets would be a literal
// one for POSIX, so the separators are listed without escapes.
const char* const namePattern = "^[0-9a-z]+([_./]{0,1}[0-9a-z]+)*$";

// The pattern is anchored at both ends, so the whole text must match: "a.b_c" passes, while "",
// "a..b", "a." and "A" do not. A pattern that fails to compile counts as no match.
bool matchesNameRule(const char* text) {
  regex_t expression;
  if (regcomp(&expression, namePattern, REG_EXTENDED | REG_NOSUB) != 0) return false;
  const bool matched = regexec(&expression, text, 0, nullptr, 0) == 0;
  regfree(&expression);
  return matched;
}

// Takes over both references, even on failure, so callers can pass freshly made objects without
// checking them. If any of the four pointers is null, the others are released and null is
// returned; free and json_decref both accept null.
mdb_channel_info_t* newInfo(json_t* typed, json_t* application) {
  auto* info = static_cast<mdb_channel_info_t*>(std::calloc(1, sizeof(mdb_channel_info_t)));
  auto* dict = static_cast<mdb_dict_t*>(std::calloc(1, sizeof(mdb_dict_t)));
  if (info == nullptr || dict == nullptr || typed == nullptr || application == nullptr) {
    std::free(info);
    std::free(dict);
    json_decref(typed);
    json_decref(application);
    return nullptr;
  }
  dict->object = application;
  info->typed = typed;
  info->application = dict;
  return info;
}

}  // namespace

extern "C" {

int mdb_data_is_valid_name_format(const char* topic, const char* source) {
  if (topic == nullptr || source == nullptr) return 0;
  return matchesNameRule(topic) && matchesNameRule(source) ? 1 : 0;
}

int mdb_is_valid_name_format(const char* topic, const char* source) {
  // The control rule is consulted only after the data rule has passed, so both pointers are known
  // to be non-null by then.
  return mdb_data_is_valid_name_format(topic, source) && mdb_control_is_valid_name_format(topic, source) ? 1 : 0;
}

mdb_channel_info_t* mdb_channel_info_create(mdb_error_t** error) {
  mdb_channel_info_t* info = newInfo(json_object(), json_object());
  if (info == nullptr) mdb_error_set(error, -3, "%s", mdb_error_messages_malloc);
  return info;
}

void mdb_channel_info_destroy(mdb_channel_info_t** info) {
  if (info == nullptr || *info == nullptr) return;
  json_decref((*info)->typed);
  mdb_dict_destroy(&(*info)->application);
  std::free(*info);
  *info = nullptr;
}

// The dictionary returned still belongs to info and lasts as long as it does. Passing it to
// mdb_dict_destroy would leave info with a dangling pointer that is freed a second time later.
const mdb_dict_t* mdb_channel_info_get_application_data(const mdb_channel_info_t* info, mdb_error_t** error) {
  if (info == nullptr) {
    mdb_error_set(error, -6, "%s", mdb_error_messages_self_argument_is_null);
    return nullptr;
  }
  return info->application;
}

mdb_dict_t* mdb_channel_info_get_application_data_mutable(mdb_channel_info_t* info, mdb_error_t** error) {
  if (info == nullptr) {
    mdb_error_set(error, -6, "%s", mdb_error_messages_self_argument_is_null);
    return nullptr;
  }
  return info->application;
}

// Returns a newly allocated string that the caller must free. A freshly created info gives
// {"typed": {}, "application": {}}.
char* mdb_channel_info_to_json(const mdb_channel_info_t* info, mdb_error_t** error) {
  if (info == nullptr) {
    mdb_error_set(error, -6, "%s", mdb_error_messages_self_argument_is_null);
    return nullptr;
  }
  json_t* document = json_object();
  if (document == nullptr) {
    mdb_error_set(error, -4, "Failed to create json 1");
    return nullptr;
  }
  // json_object_set adds a reference instead of taking one over, so releasing the document later
  // leaves the objects in info alive.
  if (json_object_set(document, "typed", info->typed) != 0 ||
      json_object_set(document, "application", info->application->object) != 0) {
    json_decref(document);
    mdb_error_set(error, -4, "Failed to serialize info");
    return nullptr;
  }
  char* text = json_dumps(document, JSON_ENSURE_ASCII | JSON_PRESERVE_ORDER);
  json_decref(document);
  if (text == nullptr) mdb_error_set(error, -4, "Failed to create json 6");
  return text;
}

// Text that does not parse gives code -4 with the parser's message; text that parses but has the
// wrong shape gives -6. Root members other than the two read here are dropped.
mdb_channel_info_t* mdb_channel_info_create_from_json(const char* text, mdb_error_t** error) {
  if (text == nullptr) {
    mdb_error_set(error, -6, "info argument is NULL");
    return nullptr;
  }
  json_error_t parseError;
  json_t* document = json_loads(text, 0, &parseError);
  if (document == nullptr) {
    mdb_error_set(error, -4, "Error: %s", parseError.text);
    return nullptr;
  }
  // Both members must be objects: the dictionary is set and read as one.
  json_t* typed = json_object_get(document, "typed");
  // Both lookups return borrowed references, valid while document lives. A missing member, or a
  // root that is an array, gives null, which json_is_object rejects.
  json_t* application = json_object_get(document, "application");
  if (!json_is_object(typed) || !json_is_object(application)) {
    json_decref(document);
    mdb_error_set(error, -6, "Failed to create object from json");
    return nullptr;
  }
  // json_copy makes new outer objects that hold their own references to the values, so these
  // survive the release of document on the next line.
  mdb_channel_info_t* info = newInfo(json_copy(typed), json_copy(application));
  json_decref(document);
  if (info == nullptr) mdb_error_set(error, -3, "%s", mdb_error_messages_malloc);
  return info;
}

// Copies by writing the info to JSON and parsing it back, so the result shares no values with the
// source and changing one leaves the other alone. Whichever step fails has already filled in
// error.
mdb_channel_info_t* mdb_channel_info_copy(const mdb_channel_info_t* info, mdb_error_t** error) {
  if (info == nullptr) {
    mdb_error_set(error, -6, "%s", mdb_error_messages_self_argument_is_null);
    return nullptr;
  }
  char* text = mdb_channel_info_to_json(info, error);
  if (text == nullptr) return nullptr;
  mdb_channel_info_t* copy = mdb_channel_info_create_from_json(text, error);
  std::free(text);
  return copy;
}

mdb_dict_t* mdb_dict_create(mdb_error_t** error) {
  auto* dict = static_cast<mdb_dict_t*>(std::calloc(1, sizeof(mdb_dict_t)));
  if (dict != nullptr) dict->object = json_object();
  // Covers both failures at once: if only the object is missing, the empty shell is freed, and
  // freeing a null dict does nothing.
  if (dict == nullptr || dict->object == nullptr) {
    std::free(dict);
    mdb_error_set(error, -3, "%s", mdb_error_messages_malloc);
    return nullptr;
  }
  return dict;
}

void mdb_dict_destroy(mdb_dict_t** dict) {
  if (dict == nullptr || *dict == nullptr) return;
  json_decref((*dict)->object);
  std::free(*dict);
  *dict = nullptr;
}

// Returns 1 on success and 0 on failure; an existing key gets the new value. The object takes over
// the new string's reference, and a null from json_string makes the set fail, so one check covers
// both calls.
int mdb_dict_set_str(mdb_dict_t* dict, const char* key, const char* value, mdb_error_t** error) {
  // The first null argument in this order decides the message: with both dict and key null, the
  // self argument is reported.
  const char* refusal = dict == nullptr ? mdb_error_messages_self_argument_is_null
                        : key == nullptr ? "Key argument is null"
                        : value == nullptr ? "Value argument is null"
                                           : nullptr;
  if (refusal != nullptr) {
    mdb_error_set(error, -6, "%s", refusal);
    return 0;
  }
  // json_string refuses text that is not UTF-8.
  if (json_object_set_new(dict->object, key, json_string(value)) != 0) {
    mdb_error_set(error, -4, "Error setting string");
    return 0;
  }
  return 1;
}

// The text returned belongs to the dictionary; it must not be freed, and it stops being valid once
// the key is overwritten or the dictionary destroyed.
const char* mdb_dict_get_str(const mdb_dict_t* dict, const char* key, mdb_error_t** error) {
  const char* refusal = dict == nullptr ? mdb_error_messages_self_argument_is_null
                        : key == nullptr ? "Key argument is null"
                                         : nullptr;
  if (refusal != nullptr) {
    mdb_error_set(error, -6, "%s", refusal);
    return nullptr;
  }
  json_t* value = json_object_get(dict->object, key);
  if (value == nullptr) {
    mdb_error_set(error, -6, "Key does not exist");
    return nullptr;
  }
  // mdb_dict_set_str stores strings, but a dictionary parsed from JSON can hold other types, such
  // as the number in {"n": 1}.
  if (!json_is_string(value)) {
    mdb_error_set(error, -6, "Value is not a string");
    return nullptr;
  }
  return json_string_value(value);
}

const mdb_timestamp_t* mdb_message_get_timestamp(const mdb_message_t* message) {
  return message == nullptr ? nullptr : message->timestamp;
}

// Points inside the message itself, so the result must not outlive it or be freed separately.
const mdb_message_payload_t* mdb_message_get_payload(const mdb_message_t* message) {
  return message == nullptr ? nullptr : &message->payload;
}

}  // extern "C"
