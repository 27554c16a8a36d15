// A read-only view of one parsed JSON value, for readers of configuration
// files. A root node from fromFile or fromString owns its value; nodes taken
// from it with at() and asArray() borrow and are valid only while the root
// lives. Copying always gives an owning node, so a copy outlives its root.
//
//   JsonNode root = JsonNode::fromFile("/usr/local/packages/scenewatch/fusion.json");
//   for (const JsonNode& entry : root.at("classes").asArray()) use(entry.at("name").asString());
//
// Every accessor throws std::runtime_error with a fixed text when the value
// is not what it asks for; the node that threw is unchanged.
#pragma once

#include <jansson.h>

#include <map>
#include <string>
#include <vector>

class JsonNode {
 public:
  // The top-level value of the file (a system path, moved under
  // $DEVICE_ROOT). Throws "Failed to load json from file: <path>, error=<reason>".
  static JsonNode fromFile(const std::string& path);
  // The whole text parsed. Throws "Failed to load json from string: <text>, error=<reason>".
  static JsonNode fromString(const std::string& text);

  // An owning node of the same value, whatever the source was.
  JsonNode(const JsonNode& other);
  JsonNode& operator=(const JsonNode& other);
  ~JsonNode();

  // The member under the key (borrowed). Throws "No such key: <key>", also
  // when this is not an object.
  JsonNode at(const std::string& key) const;
  // One borrowed node per element, in order. Throws "JsonNode is not an array".
  std::vector<JsonNode> asArray() const;
  // Throws "JsonNode is not an integer." for anything but an integer (3.0 too).
  long long asInteger() const;
  // Throws "JsonNode is not a real number." for anything but a real (3 too).
  double asReal() const;
  // Every member of an object, each of which must be a real ("JsonNode is not
  // a real number." otherwise); a value that is not an object gives an empty map.
  std::map<std::string, double> asRealMap() const;
  // Every member of an object, each of which must be an integer ("JsonNode is
  // not an integer." otherwise); a value that is not an object gives an empty map.
  std::map<std::string, long long> asIntegerMap() const;
  // True when this is an object with a member under the key.
  bool has(const std::string& key) const;
  bool isNull() const;
  // Throws "JsonNode is not a boolean." for anything but true or false.
  bool asBool() const;
  // Throws "JsonNode is not a string" for anything but a string.
  std::string asString() const;

 private:
  // Lets std::vector build borrowed nodes in place while nobody else can.
  struct Borrow {
    explicit Borrow() = default;
  };

 public:
  JsonNode(Borrow, json_t* node) : node(node), borrowed(true) {}

 private:
  // Takes over one reference of the value.
  explicit JsonNode(json_t* owned) : node(owned), borrowed(false) {}

  json_t* node;
  bool borrowed;  // true: no reference of its own, valid while the source lives
};
