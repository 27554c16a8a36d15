// trackmerge's own JSON format for analysed objects: a frame (what one fused
// scene showed) and a consolidated track (one track over its lifetime).
// Every record converts itself to nlohmann::json; write the text with
// dumpJson so that it is compact, UTF-8 unescaped and strict.
//
//   kse::Document document;
//   document.frame = frame;
//   std::string text = dumpJson(nlohmann::json(document));
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace trackmerge {

namespace kse {

enum class ObjectClassificationType { Bike = 0, Bus, Car, Face, Human, LicensePlate, Truck, Vehicle };
enum class ColorName { Beige = 0, Black, Blue, Gray, Green, Red, White, Yellow };
enum class OperationType { DeleteOperation = 0 };

// Normalised image coordinates, y downwards.
struct BoundingBox {
  double bottom = 0.0;
  double left = 0.0;
  double right = 0.0;
  double top = 0.0;
};

struct Color {
  ColorName name = ColorName::Beige;
  double score = 0.0;
};

struct ObjectClassification {
  double score = 0.0;
  ObjectClassificationType type = ObjectClassificationType::Bike;
  std::optional<std::vector<Color>> colors;
  std::optional<std::vector<Color>> lower_clothing_colors;
  std::optional<std::vector<Color>> upper_clothing_colors;
};

struct Image {
  BoundingBox bounding_box;
  std::string data;  // base64 JPEG
  std::string timestamp;
};

struct Observation {
  BoundingBox bounding_box;
  std::optional<ObjectClassification> object_class;
  std::optional<std::vector<ObjectClassification>> classes;
  std::optional<Image> image;
  std::string timestamp;
  std::optional<std::string> track_id;
};

struct Operation {
  std::string id;
  OperationType type = OperationType::DeleteOperation;
};

struct Frame {
  std::vector<Observation> observations;
  std::vector<Operation> operations;
  std::string timestamp;
};

struct ConsolidatedTrack {
  std::optional<std::vector<ObjectClassification>> classes;
  double duration = 0.0;  // seconds
  std::optional<std::string> end_time;
  std::string id;
  std::optional<Image> image;
  std::optional<std::vector<Observation>> observations;
  std::string start_time;
};

struct Document {
  std::optional<ConsolidatedTrack> consolidated;
  std::optional<Frame> frame;
};

// An enumerator outside its table throws std::runtime_error.
std::string toString(ObjectClassificationType type);
std::string toString(ColorName name);
std::string toString(OperationType type);

void to_json(nlohmann::json& j, const BoundingBox& v);
void to_json(nlohmann::json& j, const Color& v);
void to_json(nlohmann::json& j, const ObjectClassification& v);
void to_json(nlohmann::json& j, const Image& v);
void to_json(nlohmann::json& j, const Observation& v);
void to_json(nlohmann::json& j, const Operation& v);
void to_json(nlohmann::json& j, const Frame& v);
void to_json(nlohmann::json& j, const ConsolidatedTrack& v);
void to_json(nlohmann::json& j, const Document& v);

}  // namespace kse

// Compact text, UTF-8 written as is; invalid UTF-8 throws the library's
// type error 316.
std::string dumpJson(const nlohmann::json& value);

}  // namespace trackmerge
