/*
 * Turns the kse records into JSON values and JSON values into text. A conversion starts at the
 * outermost record, often a Document, and the library calls the matching to_json for each nested
 * record or list element; enumerators become names through toString, and unset optionals are
 * dropped by setOptional. The library's default object type sorts its keys, so the order of the
 * assignments below does not shape the output. dumpJson is the last step and the one that checks
 * the encoding of strings.
 */
#include "trackmerge/kse/Kse.h"

#include <stdexcept>
#include <utility>

namespace trackmerge {

namespace kse {

// Each writer fills a local object and hands it over at the end: a throw
// inside the JSON library's converting constructor would leak a value
// already stored in its target.
namespace {

// Being noreturn, it lets each toString end after its switch without a return value.
[[noreturn]] void impossible() { throw std::runtime_error("This should not happen"); }

// An unset value leaves the key out instead of writing null. Only the optional is tested, not its
// content, so a set but empty list is still written as [].
template <typename T>
void setOptional(nlohmann::json& j, const char* key, const std::optional<T>& value) {
  // The test has to come first, because operator[] on a missing key already inserts it as null.
  if (value) j[key] = *value;
}

}  // namespace

std::string toString(ObjectClassificationType type) {
  switch (type) {
    case ObjectClassificationType::Bike: return "Bike";
    case ObjectClassificationType::Bus: return "Bus";
    case ObjectClassificationType::Car: return "Car";
    case ObjectClassificationType::Face: return "Face";
    case ObjectClassificationType::Human: return "Human";
    case ObjectClassificationType::LicensePlate: return "LicensePlate";
    case ObjectClassificationType::Truck: return "Truck";
    case ObjectClassificationType::Vehicle: return "Vehicle";
  }
  // Reached only by a number that matches no case, such as a cast of 8. With no default label,
  // compilers can warn when a new enumerator has no case here.
  impossible();
}

std::string toString(ColorName name) {
  switch (name) {
    case ColorName::Beige: return "Beige";
    case ColorName::Black: return "Black";
    case ColorName::Blue: return "Blue";
    case ColorName::Gray: return "Gray";
    case ColorName::Green: return "Green";
    case ColorName::Red: return "Red";
    case ColorName::White: return "White";
    case ColorName::Yellow: return "Yellow";
  }
  impossible();
}

std::string toString(OperationType type) {
  switch (type) {
    case OperationType::DeleteOperation: return "DeleteOperation";
  }
  impossible();
}

// The writers must stay in the namespace of their records, since the library finds them by
// argument-dependent lookup. Coordinates go out as given, with no check of range or order.
void to_json(nlohmann::json& j, const BoundingBox& v) {
  nlohmann::json out = nlohmann::json::object();
  out["bottom"] = v.bottom;
  out["left"] = v.left;
  out["right"] = v.right;
  out["top"] = v.top;
  j = std::move(out);
}

void to_json(nlohmann::json& j, const Color& v) {
  nlohmann::json out = nlohmann::json::object();
  // A colour outside the table throws here, while j is still untouched.
  out["name"] = toString(v.name);
  out["score"] = v.score;
  j = std::move(out);
}

void to_json(nlohmann::json& j, const ObjectClassification& v) {
  nlohmann::json out = nlohmann::json::object();
  out["score"] = v.score;
  out["type"] = toString(v.type);
  setOptional(out, "colors", v.colors);
  setOptional(out, "lower_clothing_colors", v.lower_clothing_colors);
  setOptional(out, "upper_clothing_colors", v.upper_clothing_colors);
  j = std::move(out);
}

void to_json(nlohmann::json& j, const Image& v) {
  nlohmann::json out = nlohmann::json::object();
  out["bounding_box"] = v.bounding_box;
  // Written as it stands; the caller has already encoded it.
  out["data"] = v.data;
  out["timestamp"] = v.timestamp;
  j = std::move(out);
}

void to_json(nlohmann::json& j, const Observation& v) {
  nlohmann::json out = nlohmann::json::object();
  out["bounding_box"] = v.bounding_box;
  // The key differs from the field name because class is a C++ keyword.
  setOptional(out, "class", v.object_class);
  setOptional(out, "classes", v.classes);
  setOptional(out, "image", v.image);
  out["timestamp"] = v.timestamp;
  setOptional(out, "track_id", v.track_id);
  j = std::move(out);
}

void to_json(nlohmann::json& j, const Operation& v) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = v.id;
  out["type"] = toString(v.type);
  j = std::move(out);
}

void to_json(nlohmann::json& j, const Frame& v) {
  nlohmann::json out = nlohmann::json::object();
  // Plain lists, not optionals, so both keys are present even when nothing was observed or
  // deleted.
  out["observations"] = v.observations;
  out["operations"] = v.operations;
  out["timestamp"] = v.timestamp;
  j = std::move(out);
}

void to_json(nlohmann::json& j, const ConsolidatedTrack& v) {
  nlohmann::json out = nlohmann::json::object();
  setOptional(out, "classes", v.classes);
  out["duration"] = v.duration;
  setOptional(out, "end_time", v.end_time);
  out["id"] = v.id;
  setOptional(out, "image", v.image);
  setOptional(out, "observations", v.observations);
  out["start_time"] = v.start_time;
  j = std::move(out);
}

// Both parts are independent: with neither set the result is {}, with both it holds two keys.
void to_json(nlohmann::json& j, const Document& v) {
  nlohmann::json out = nlohmann::json::object();
  setOptional(out, "consolidated", v.consolidated);
  setOptional(out, "frame", v.frame);
  j = std::move(out);
}

}  // namespace kse

std::string dumpJson(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

}  // namespace trackmerge
