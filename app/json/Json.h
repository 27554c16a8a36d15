// Helpers over jansson that the rest of the program uses instead of calling
// the library directly: null-tolerant getters for one member of an object,
// constructors and inserters that hand out owning handles and turn a failure
// of the library into CGI_Exception(message, 256), and text conversion.
//
//   Json::Ptr reply = Json::createObject("Could not create reply");
//   Json::insertInObject(reply, Json::createArray("Could not create list"), "list", "Could not add list");
//   Json::dumpToString(reply) gives {"list": []}.
//
// Values are shared through the library's reference counts, never copied.
#pragma once

#include <jansson.h>

#include <memory>
#include <optional>
#include <string>

namespace Json {

// Releases one reference; null and never-freed values are left alone. The
// deleter of every owning handle.
void decref(json_t* value);

// An owning handle: holds one reference to the value.
using Ptr = std::unique_ptr<json_t, void (*)(json_t*)>;

// The parsed text with the library's default flags, or an empty handle when
// the text (or the pointer) is not valid JSON.
Ptr decode(const char* text);

bool isValid(const json_t* value);

// Getters of one member. They never throw and never say why a lookup found
// nothing; use getObject and inspect the member to tell the reasons apart.

// The member under the key, of any type (borrowed); null when absent or when
// the object is null or not an object.
json_t* getObject(const json_t* object, const std::string& key);
// The member under the key when it is an array (borrowed), else null.
json_t* getArray(const json_t* object, const std::string& key);
// The member's text when it is a string, else the empty string.
std::string getString(const json_t* object, const std::string& key);
// The member's value when it is an integer that fits an int; a real such as
// 2.0 does not qualify.
std::optional<int> getInt(const json_t* object, const std::string& key);
// The member's value when it is any number, integer or real.
std::optional<double> getFloat(const json_t* object, const std::string& key);
// The member's value when it is true or false.
std::optional<bool> getBool(const json_t* object, const std::string& key);

// A new empty object or array; CGI_Exception(message, 256) when the library
// cannot create it.
Ptr createObject(const std::string& message);
Ptr createArray(const std::string& message);

// Moves the value into the object under the key (or at the end of the array).
// The container takes the value's reference in every case: when the library
// refuses (the target is not an object or array, the value is missing or the
// container itself, the key is not UTF-8) the value is released exactly once
// and CGI_Exception(message, 256) is thrown.
void insertInObject(Ptr& object, Ptr value, const std::string& key, const std::string& message);
void appendToArray(Ptr& array, Ptr value, const std::string& message);

// The value as one line of JSON ({"a": 1, "b": [0.1235]}): the library's
// default separators and reals with at most 4 significant digits. Throws
// std::logic_error when the library writes nothing (an empty handle, or a
// value that is neither an object nor an array).
std::string dumpToString(const Ptr& value);

}  // namespace Json
