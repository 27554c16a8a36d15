/*
 * Translates a fused scene into KSE structures and then into JSON text. toKseJson calls
 * toKseFrame, which builds one observation per object with the box, classification and colour
 * helpers and then lists the deletions as operations. Names are looked up in two constant maps: an
 * unknown colour costs only that colour, while an unknown class throws and abandons the whole
 * frame. Positions change from -1 to 1 with y upwards into 0 to 1 with y downwards.
 */
#include "trackmerge/tracking/KseFrame.h"

#include <cmath>
#include <stdexcept>

#include "ovk/sys/Log.h"
#include "trackmerge/tracking/TimeFormat.h"

namespace trackmerge {

// Some names share a type, so the frame does not tell them apart: bike and motorcycle_bicycle both
// become Bike. The map is filled during static initialisation, so static initialisers in other
// source files must not rely on it.
const std::map<std::string, kse::ObjectClassificationType> kseClassTypes = {
    {"bike", kse::ObjectClassificationType::Bike},
    {"bus", kse::ObjectClassificationType::Bus},
    {"car", kse::ObjectClassificationType::Car},
    {"human", kse::ObjectClassificationType::Human},
    {"human_face", kse::ObjectClassificationType::Face},
    {"license_plate", kse::ObjectClassificationType::LicensePlate},
    {"motorcycle_bicycle", kse::ObjectClassificationType::Bike},
    {"truck", kse::ObjectClassificationType::Truck},
    {"vehicle", kse::ObjectClassificationType::Vehicle},
    {"vehicle_other", kse::ObjectClassificationType::Vehicle},
};

const std::map<std::string, kse::ColorName> kseColorNames = {
    {"beige", kse::ColorName::Beige}, {"black", kse::ColorName::Black}, {"blue", kse::ColorName::Blue},
    {"gray", kse::ColorName::Gray},   {"green", kse::ColorName::Green}, {"red", kse::ColorName::Red},
    {"white", kse::ColorName::White}, {"yellow", kse::ColorName::Yellow},
};

namespace {

double round4(double value) { return std::round(value * 10000.0) / 10000.0; }

}  // namespace

// 87.654 becomes 0.8765; a value outside 0 to 100 is not clamped.
double toKseScore(float percent) { return round4(static_cast<double>(percent / 100.0f)); }

kse::BoundingBox toKseBoundingBox(const ovk::Geometry::Polygon& polygon) {
  // Flips the vertical axis: 0.5, in the upper half, becomes 0.25, and -0.5 becomes 0.75.
  auto down = [](float v) { return round4(static_cast<double>(0.5f - 0.5f * v)); };
  auto across = [](float v) { return round4(static_cast<double>(0.5f + 0.5f * v)); };
  // Filled by position, so this order has to match the members of kse::BoundingBox.
  return kse::BoundingBox{down(polygon.getMinY()), across(polygon.getMinX()), across(polygon.getMaxX()),
                          down(polygon.getMaxY())};
}

std::optional<std::vector<kse::Color>> toKseColors(const std::vector<ClassScore>& candidates, bool allAlternatives) {
  std::vector<kse::Color> colors;
  for (const auto& candidate : candidates) {
    auto found = kseColorNames.find(candidate.name);
    if (found != kseColorNames.end())
      colors.push_back(kse::Color{found->second, toKseScore(candidate.score)});
    else
      ovk::log::write(LOG_ERR, "Encountered unknown color %s\n", candidate.name.c_str());
    // Ends after the first candidate even when its name was unknown: pink before red gives none
    // here, but gives red when all alternatives are wanted.
    if (!allAlternatives) break;
  }
  if (colors.empty()) return std::nullopt;
  return colors;
}

kse::ObjectClassification toKseClassification(const FusedSceneObject& object, const std::string& className,
                                              bool allAlternatives, float percent) {
  auto found = kseClassTypes.find(className);
  if (found == kseClassTypes.end()) throw std::runtime_error("Encountered unknown class type " + className);
  kse::ObjectClassification result;
  result.score = toKseScore(percent);
  result.type = found->second;
  // Which colours are filled depends on the mapped type, not on the class name. There is no
  // default branch, so a compiler can warn when an enumerator is not handled.
  switch (result.type) {
    case kse::ObjectClassificationType::Bus:
    case kse::ObjectClassificationType::Car:
    case kse::ObjectClassificationType::Truck:
    case kse::ObjectClassificationType::Vehicle:
      result.colors = toKseColors(object.colors, allAlternatives);
      break;
    case kse::ObjectClassificationType::Human:
      if (object.clothingColors) {
        result.upper_clothing_colors = toKseColors(object.clothingColors->upper, allAlternatives);
        result.lower_clothing_colors = toKseColors(object.clothingColors->lower, allAlternatives);
      }
      break;
    case kse::ObjectClassificationType::Bike:
    case kse::ObjectClassificationType::Face:
    case kse::ObjectClassificationType::LicensePlate:
      break;
  }
  return result;
}

kse::Frame toKseFrame(const FusedScene& scene, const TimeFormatter& formatTime, bool allAlternatives) {
  kse::Frame frame;
  frame.timestamp = formatTime(scene.timestamp);
  for (const auto& object : scene.objects) {
    kse::Observation observation;
    observation.track_id = std::to_string(object.id);
    observation.bounding_box = toKseBoundingBox(object.shape);
    // An object without classes leaves both classes and object_class unset.
    if (!object.classes.empty()) {
      if (allAlternatives) {
        // The optional has to hold a vector before the loop can append to it.
        observation.classes.emplace();
        for (const auto& candidate : object.classes)
          observation.classes->push_back(toKseClassification(object, candidate.name, true, candidate.score));
      } else {
        const auto& first = object.classes.front();
        observation.object_class = toKseClassification(object, first.name, false, first.score);
      }
    }
    if (object.snapshot)
      observation.image = kse::Image{toKseBoundingBox(object.snapshot->box), object.snapshot->image, frame.timestamp};
    observation.timestamp = frame.timestamp;
    frame.observations.push_back(std::move(observation));
  }
  // Ids are written the same way as track_id above, so a reader can match a deletion to its
  // earlier observations.
  for (int id : scene.deletedIds)
    frame.operations.push_back(kse::Operation{std::to_string(id), kse::OperationType::DeleteOperation});
  return frame;
}

std::string toKseJson(const FusedScene& scene, bool allAlternatives) {
  kse::Document document;
  document.frame = toKseFrame(scene, formatTimestamp, allAlternatives);
  return dumpJson(nlohmann::json(document));
}

}  // namespace trackmerge
