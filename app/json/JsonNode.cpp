/*
 * Reads parsed JSON strictly by type: an accessor checks the kind of value first and throws
 * instead of converting. Each node is a pointer plus a flag that says whether it holds a
 * reference. The loading functions and copies make owning nodes, while at and asArray make
 * borrowed ones that leave the reference count alone. The destructor and the assignment consult
 * the flag before they release anything.
 */
#include "app/json/JsonNode.h"

#include <stdexcept>

#include "ovk/sys/DevicePath.h"

JsonNode JsonNode::fromFile(const std::string& path) {
  json_error_t error;
  json_t* value = json_load_file(ovk::devicePath(path).c_str(), 0, &error);
  if (value == nullptr) {
    // Names the path as the caller gave it, not the one moved under the device root.
    throw std::runtime_error("Failed to load json from file: " + path + ", error=" + error.text);
  }
  return JsonNode(value);
}

JsonNode JsonNode::fromString(const std::string& text) {
  json_error_t error;
  json_t* value = json_loadb(text.data(), text.size(), 0, &error);
  if (value == nullptr) {
    throw std::runtime_error("Failed to load json from string: " + text + ", error=" + error.text);
  }
  return JsonNode(value);
}

// json_incref returns its argument, so the new node shares the value and holds its own reference,
// even when the source only borrowed.
JsonNode::JsonNode(const JsonNode& other) : node(json_incref(other.node)), borrowed(false) {}

JsonNode& JsonNode::operator=(const JsonNode& other) {
  // Take the new reference first: other may view the same value.
  json_t* previous = borrowed ? nullptr : node;
  node = json_incref(other.node);
  borrowed = false;
  json_decref(previous);
  return *this;
}

JsonNode::~JsonNode() {
  if (!borrowed) json_decref(node);
}

JsonNode JsonNode::at(const std::string& key) const {
  json_t* member = json_object_get(node, key.c_str());
  if (member == nullptr) throw std::runtime_error("No such key: " + key);
  // Returned without a copy since C++17. A copy here would run the copy constructor and turn the
  // borrowed node into an owning one.
  return JsonNode(Borrow(), member);
}

std::vector<JsonNode> JsonNode::asArray() const {
  if (!json_is_array(node)) throw std::runtime_error("JsonNode is not an array");
  std::vector<JsonNode> elements;
  // Reserved so that no element is copied, which would make it owning.
  elements.reserve(json_array_size(node));
  for (size_t i = 0; i < json_array_size(node); ++i) elements.emplace_back(Borrow(), json_array_get(node, i));
  return elements;
}

long long JsonNode::asInteger() const {
  if (!json_is_integer(node)) throw std::runtime_error("JsonNode is not an integer.");
  return json_integer_value(node);
}

double JsonNode::asReal() const {
  if (!json_is_real(node)) throw std::runtime_error("JsonNode is not a real number.");
  return json_real_value(node);
}

std::map<std::string, double> JsonNode::asRealMap() const {
  std::map<std::string, double> values;
  const char* key;
  json_t* member;
  // The loop body does not run for a value that is not an object, which is how such a value gives
  // an empty map.
  json_object_foreach(node, key, member) {
    if (!json_is_real(member)) throw std::runtime_error("JsonNode is not a real number.");
    values.emplace(key, json_real_value(member));
  }
  return values;
}

std::map<std::string, long long> JsonNode::asIntegerMap() const {
  std::map<std::string, long long> values;
  const char* key;
  json_t* member;
  json_object_foreach(node, key, member) {
    if (!json_is_integer(member)) throw std::runtime_error("JsonNode is not an integer.");
    values.emplace(key, static_cast<long long>(json_integer_value(member)));
  }
  return values;
}

bool JsonNode::isNull() const { return json_is_null(node); }

bool JsonNode::has(const std::string& key) const { return json_object_get(node, key.c_str()) != nullptr; }

bool JsonNode::asBool() const {
  if (!json_is_boolean(node)) throw std::runtime_error("JsonNode is not a boolean.");
  return json_is_true(node);
}

std::string JsonNode::asString() const {
  if (!json_is_string(node)) throw std::runtime_error("JsonNode is not a string");
  return std::string(json_string_value(node), json_string_length(node));
}
