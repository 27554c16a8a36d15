/*
 * Puts jansson behind handles that give their reference back when destroyed and lookups that treat
 * a missing member and one of the wrong type alike. The typed getters all go through getObject, so
 * its null check covers them too. Creating and inserting report a library failure as a
 * CGI_Exception with the caller's message, while dumpToString throws std::logic_error. Nothing is
 * kept between calls.
 */
#include "app/json/Json.h"

#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "api/status/CGI_Exception.h"

namespace Json {
namespace {

using scw::CGI_Exception;
namespace CGI_Status = scw::CGI_Status;

Ptr own(json_t* value) {
  return Ptr(value, &decref);
}

}  // namespace

void decref(json_t* value) {
  json_decref(value);
}

Ptr decode(const char* text) {
  // No error record is passed, so the reason for a parse failure is dropped; the caller sees only
  // an empty handle.
  return own(json_loads(text, 0, nullptr));
}

bool isValid(const json_t* value) {
  return value != nullptr;
}

json_t* getObject(const json_t* object, const std::string& key) {
  if (object == nullptr) return nullptr;
  return json_object_get(object, key.c_str());
}

json_t* getArray(const json_t* object, const std::string& key) {
  json_t* member = getObject(object, key);
  // The library's type checks are false for a null pointer, so an absent member needs no test of
  // its own, here or in the getters below.
  return json_is_array(member) ? member : nullptr;
}

std::string getString(const json_t* object, const std::string& key) {
  const json_t* member = getObject(object, key);
  if (!json_is_string(member)) return std::string();
  // Passing the length copies the text whole instead of up to the first zero byte.
  return std::string(json_string_value(member), json_string_length(member));
}

std::optional<int> getInt(const json_t* object, const std::string& key) {
  const json_t* member = getObject(object, key);
  if (!json_is_integer(member)) return std::nullopt;
  // A value that does not fit must not come back as some other number.
  const json_int_t value = json_integer_value(member);
  // Without this check 4294967297, which is 2^32 + 1, would typically be narrowed to 1.
  if (value < INT_MIN || value > INT_MAX) return std::nullopt;
  return static_cast<int>(value);
}

std::optional<double> getFloat(const json_t* object, const std::string& key) {
  const json_t* member = getObject(object, key);
  if (!json_is_number(member)) return std::nullopt;
  // Converts an integer member as well, so 2 is read as 2.0.
  return json_number_value(member);
}

std::optional<bool> getBool(const json_t* object, const std::string& key) {
  const json_t* member = getObject(object, key);
  if (!json_is_boolean(member)) return std::nullopt;
  return json_is_true(member);
}

Ptr createObject(const std::string& message) {
  Ptr object = own(json_object());
  if (object == nullptr) throw CGI_Exception(message, CGI_Status::JsonNotBuilt);
  return object;
}

Ptr createArray(const std::string& message) {
  Ptr array = own(json_array());
  if (array == nullptr) throw CGI_Exception(message, CGI_Status::JsonNotBuilt);
  return array;
}

// The library's *_new setters take the value's reference even when they
// refuse it, so the handle is released before the call and never again.
void insertInObject(Ptr& object, Ptr value, const std::string& key, const std::string& message) {
  // A member already under the key is replaced, and the reference to its old value is released.
  if (json_object_set_new(object.get(), key.c_str(), value.release()) != 0) {
    throw CGI_Exception(message, CGI_Status::JsonNotBuilt);
  }
}

void appendToArray(Ptr& array, Ptr value, const std::string& message) {
  if (json_array_append_new(array.get(), value.release()) != 0) {
    throw CGI_Exception(message, CGI_Status::JsonNotBuilt);
  }
}

std::string dumpToString(const Ptr& value) {
  // json_dumps hands over an allocated buffer; the handle frees it even if building the string
  // throws.
  std::unique_ptr<char, decltype(&std::free)> text(json_dumps(value.get(), JSON_REAL_PRECISION(4)),
                                                   &std::free);
  if (text == nullptr) throw std::logic_error("JSON value could not be written as text");
  return std::string(text.get());
}

}  // namespace Json
