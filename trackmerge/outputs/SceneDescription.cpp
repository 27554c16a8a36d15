/*
 * Converts a FusedScene into the vlt structures and those into JSON text.
 * buildSceneDescriptionFrame converts the objects one by one and adds the object tree, and the
 * to_json overloads then write the nested structures, leaving out optional values that are unset.
 * On the way coordinates move from a range of -1 to 1 with y pointing up to 0 to 1 with y pointing
 * down, scores become likelihoods, and class and colour names are replaced through the tables. The
 * System Time variant differs only in how "UtcTime" is formatted.
 */
#include "trackmerge/outputs/SceneDescription.h"

#include <cctype>
#include <utility>

#include <nlohmann/json.hpp>

#include "trackmerge/kse/Kse.h"
#include "trackmerge/tracking/TimeFormat.h"

namespace trackmerge {

using Table = std::map<std::string, std::string>;

namespace {

// Each part between underscores starts upper-case: "dark_blue" -> "DarkBlue".
Table colorTable(std::initializer_list<const char*> keys) {
  Table table;
  for (const char* key : keys) {
    std::string name;
    bool startOfPart = true;
    for (const char* c = key; *c; ++c) {
      if (*c == '_') {
        startOfPart = true;
        continue;
      }
      // The underscore itself is dropped, so "dark_golden_rod" becomes "DarkGoldenRod". The cast
      // to unsigned char is needed because toupper is undefined for negative char values.
      name += startOfPart ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
      startOfPart = false;
    }
    // emplace keeps the first entry if a key is listed twice.
    table.emplace(key, std::move(name));
  }
  return table;
}

}  // namespace

// Being listed here does more than rename a class: toSceneDescriptionObject puts such a class into
// "VehicleInfo" and reports it as plain "Vehicle" in "Class". Two names may share a display name,
// as both bicycle keys do.
const Table vehicleClassDisplayNames = {
    {"bus", "Bus"},          {"car", "Car"},
    {"truck", "Truck"},      {"motorcycle_bicycle", "Bicycle"},
    {"bike", "Bicycle"},     {"vehicle_other", "Vehicle"},
    {"vehicle", "Vehicle"},
};

// Classes outside both tables keep their detector name, so an entry is needed only where the
// published name differs.
const Table otherClassDisplayNames = {
    {"human", "Human"},
    {"human_head", "HumanHead"},
    {"human_face", "HumanFace"},
    {"license_plate", "LicensePlate"},
};

// Unlike classes, a colour that is not listed here is left out of the description, so a new
// detector colour has to be added. The table is filled at program start; static initialisers in
// other source files must not rely on it.
const Table colorDisplayNames = colorTable({
    "alice_blue", "antique_white", "aqua", "aquamarine", "azure", "beige", "bisque", "black", "blanched_almond", "blue",
    "blue_violet", "brown", "burly_wood", "cadet_blue", "chartreuse", "chocolate", "coral", "cornflower_blue",
    "cornsilk", "crimson", "cyan", "dark_blue", "dark_cyan", "dark_golden_rod", "dark_gray", "dark_grey", "dark_green",
    "dark_khaki", "dark_magenta", "dark_olive_green", "dark_orange", "dark_orchid", "dark_red", "dark_salmon",
    "dark_sea_green", "dark_slate_blue", "dark_slate_gray", "dark_slate_grey", "dark_turquoise", "dark_violet",
    "deep_pink", "deep_sky_blue", "dim_gray", "dim_grey", "dodger_blue", "fire_brick", "floral_white", "forest_green",
    "fuchsia", "gainsboro", "ghost_white", "gold", "golden_rod", "gray", "grey", "green", "green_yellow", "honey_dew",
    "hot_pink", "indian_red", "indigo", "ivory", "khaki", "lavender", "lavender_blush", "lawn_green", "lemon_chiffon",
    "light_blue", "light_coral", "light_cyan", "light_golden_rod_yellow", "light_gray", "light_grey", "light_green",
    "light_pink", "light_salmon", "light_sea_green", "light_sky_blue", "light_slate_gray", "light_slate_grey",
    "light_steel_blue", "light_yellow", "lime", "lime_green", "linen", "magenta", "maroon", "medium_aqua_marine",
    "medium_blue", "medium_orchid", "medium_purple", "medium_sea_green", "medium_slate_blue", "medium_spring_green",
    "medium_turquoise", "medium_violet_red", "midnight_blue", "mint_cream", "misty_rose", "moccasin", "navajo_white",
    "navy", "old_lace", "olive", "olive_drab", "orange", "orange_red", "orchid", "pale_golden_rod", "pale_green",
    "pale_turquoise", "pale_violet_red", "papaya_whip", "peach_puff", "peru", "pink", "plum", "powder_blue", "purple",
    "red", "rosy_brown", "royal_blue", "saddle_brown", "salmon", "sandy_brown", "sea_green", "sea_shell", "sienna",
    "silver", "sky_blue", "slate_blue", "slate_gray", "slate_grey", "snow", "spring_green", "steel_blue", "tan", "teal",
    "thistle", "tomato", "turquoise", "violet", "wheat", "white", "white_smoke", "yellow", "yellow_green",
});

namespace vlt {

// As in the KSE writers, each object is filled locally and handed over.
namespace {

// Leaves the key out entirely when the value is unset, rather than writing null. A set but empty
// list is still written as [].
template <typename T>
void setOptional(nlohmann::json& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}

}  // namespace

// The JSON library finds these overloads by argument-dependent lookup, so they have to stay in the
// namespace of their types. nlohmann::json sorts object keys, so the order of the assignments does
// not affect the text.
void to_json(nlohmann::json& j, const StringLikelihood& v) {
  nlohmann::json out = nlohmann::json::object();
  setOptional(out, "Likelihood", v.likelihood);
  out["Name"] = v.name;
  j = std::move(out);
}

void to_json(nlohmann::json& j, const ClassCandidate& v) {
  nlohmann::json out = nlohmann::json::object();
  out["Type"] = v.type;
  j = std::move(out);
}

void to_json(nlohmann::json& j, const Behaviour& v) {
  nlohmann::json out = nlohmann::json::object();
  setOptional(out, "Speed", v.speed);
  j = std::move(out);
}

void to_json(nlohmann::json& j, const GeoLocation& v) {
  // The braces become an object only because every element is a pair that starts with a string;
  // one element of another form would turn the whole value into an array.
  j = nlohmann::json{{"Elevation", v.elevation}, {"Lat", v.lat}, {"Lon", v.lon}};
}

// toSceneDescriptionObject sets the colours whenever it creates a part, so "Color" can be an empty
// array if none of the names is in the colour table.
void to_json(nlohmann::json& j, const ClothingPart& v) {
  nlohmann::json out = nlohmann::json::object();
  setOptional(out, "Color", v.colors);
  j = std::move(out);
}

void to_json(nlohmann::json& j, const Clothing& v) {
  nlohmann::json out = nlohmann::json::object();
  setOptional(out, "Bottoms", v.bottoms);
  setOptional(out, "Tops", v.tops);
  j = std::move(out);
}

void to_json(nlohmann::json& j, const HumanBody& v) {
  nlohmann::json out = nlohmann::json::object();
  setOptional(out, "Clothing", v.clothing);
  j = std::move(out);
}

void to_json(nlohmann::json& j, const LicensePlateInfo& v) {
  nlohmann::json out = nlohmann::json::object();
  setOptional(out, "CountryCode", v.countryCode);
  setOptional(out, "IssuingEntity", v.issuingEntity);
  out["PlateNumber"] = v.plateNumber;
  setOptional(out, "PlateType", v.plateType);
  j = std::move(out);
}

void to_json(nlohmann::json& j, const BoundingBox& v) {
  j = nlohmann::json{{"Bottom", v.bottom}, {"Left", v.left}, {"Right", v.right}, {"Top", v.top}};
}

void to_json(nlohmann::json& j, const Point& v) {
  nlohmann::json out = nlohmann::json::object();
  out["X"] = v.x;
  out["Y"] = v.y;
  // Points made in this file have no z, so the key does not appear for them.
  setOptional(out, "Z", v.z);
  j = std::move(out);
}

void to_json(nlohmann::json& j, const Shape& v) {
  nlohmann::json out = nlohmann::json::object();
  setOptional(out, "BoundingBox", v.boundingBox);
  setOptional(out, "CenterOfGravity", v.centerOfGravity);
  setOptional(out, "Polygon", v.polygon);
  j = std::move(out);
}

// Serves both position and velocity; for "PolarVelocity" the "Range" value holds the speed. Note
// the hyphen in "Elevation-angle", which a consumer has to match exactly.
void to_json(nlohmann::json& j, const PolarCoordinate& v) {
  nlohmann::json out = nlohmann::json::object();
  out["Angle"] = v.angle;
  setOptional(out, "Elevation-angle", v.elevationAngle);
  out["Range"] = v.range;
  j = std::move(out);
}

void to_json(nlohmann::json& j, const Appearance& v) {
  nlohmann::json out = nlohmann::json::object();
  setOptional(out, "Class", v.classes);
  setOptional(out, "Color", v.colors);
  setOptional(out, "GeoLocation", v.geoLocation);
  setOptional(out, "HumanBody", v.humanBody);
  setOptional(out, "Image", v.image);
  setOptional(out, "LicensePlateInfo", v.licensePlateInfo);
  setOptional(out, "Shape", v.shape);
  setOptional(out, "VehicleInfo", v.vehicleInfo);
  j = std::move(out);
}

void to_json(nlohmann::json& j, const Object& v) {
  nlohmann::json out = nlohmann::json::object();
  setOptional(out, "Appearance", v.appearance);
  setOptional(out, "Behaviour", v.behaviour);
  setOptional(out, "Confidence", v.confidence);
  setOptional(out, "ObjectId", v.objectId);
  setOptional(out, "Parent", v.parent);
  setOptional(out, "PolarPosition", v.polarPosition);
  setOptional(out, "PolarVelocity", v.polarVelocity);
  setOptional(out, "Velocity", v.velocity);
  j = std::move(out);
}

void to_json(nlohmann::json& j, const Merge& v) { j = nlohmann::json{{"From", v.from}, {"To", v.to}}; }

void to_json(nlohmann::json& j, const Split& v) { j = nlohmann::json{{"From", v.from}, {"To", v.to}}; }

void to_json(nlohmann::json& j, const ObjectTree& v) {
  nlohmann::json out = nlohmann::json::object();
  setOptional(out, "Delete", v.deleted);
  setOptional(out, "Merge", v.merges);
  setOptional(out, "Split", v.splits);
  j = std::move(out);
}

// "TimestampMono" is written as a text, not a number. "Object" is present even for a scene without
// objects, because buildSceneDescriptionFrame always sets the list.
void to_json(nlohmann::json& j, const Frame& v) {
  nlohmann::json out = nlohmann::json::object();
  setOptional(out, "Object", v.objects);
  setOptional(out, "ObjectTree", v.objectTree);
  out["TimestampMono"] = v.timestampMono;
  setOptional(out, "UtcTime", v.utcTime);
  j = std::move(out);
}

}  // namespace vlt

// Maps -1..1 to 0..1 and flips y, so that 0 is the top edge: (0.2, 0.6) becomes (0.6, 0.2).
vlt::Point toNormalizedPoint(double x, double y) { return vlt::Point{0.5 + 0.5 * x, 0.5 - 0.5 * y, std::nullopt}; }

// Takes left, top, right, bottom but fills the box as bottom, left, right, top. Because y is
// flipped, the largest y gives the smallest "Top": (-0.5, 0.8, 0, -0.2) yields bottom 0.6, left
// 0.25, right 0.5 and top 0.1.
vlt::BoundingBox toNormalizedBoundingBox(double minX, double maxY, double maxX, double minY) {
  return vlt::BoundingBox{0.5 - 0.5 * minY, 0.5 + 0.5 * minX, 0.5 + 0.5 * maxX, 0.5 - 0.5 * maxY};
}

// Four corners, clockwise on screen from the top right; the first is not repeated at the end.
std::vector<vlt::Point> boundingBoxPolygon(const vlt::BoundingBox& box) {
  return {{box.right, box.top, std::nullopt},
          {box.right, box.bottom, std::nullopt},
          {box.left, box.bottom, std::nullopt},
          {box.left, box.top, std::nullopt}};
}

namespace {

// Divides in float and widens afterwards, so 80 gives 0.800000011920929. Dividing in double would
// change the digits in the published text.
double likelihood(const ClassScore& candidate) { return static_cast<double>(candidate.score / 100.0f); }

vlt::ClassCandidate classCandidate(double likelihood, const std::string& name) {
  return vlt::ClassCandidate{vlt::StringLikelihood{likelihood, name}};
}

// With the flag off only the first candidate takes a turn, even when it is
// not in the table.
std::vector<vlt::StringLikelihood> displayColors(const std::vector<ClassScore>& candidates, bool all) {
  std::vector<vlt::StringLikelihood> result;
  for (const auto& candidate : candidates) {
    auto found = colorDisplayNames.find(candidate.name);
    // Names without an entry are skipped and the order of the candidates is kept, so the result
    // can be empty even when candidates were given.
    if (found != colorDisplayNames.end()) result.push_back({likelihood(candidate), found->second});
    if (!all) break;
  }
  return result;
}

}  // namespace

// Classes, colours and clothing colours all obey sendTopNAlternatives: with it off, only the first
// candidate of each list is considered, so the lists need their best candidate in front.
vlt::Object toSceneDescriptionObject(const FusedSceneObject& o, bool sendTopNAlternatives) {
  vlt::Object object;
  object.objectId = static_cast<std::int64_t>(o.id);
  if (o.parent) object.parent = static_cast<std::int64_t>(*o.parent);
  // A velocity is a difference, so the 0.5 offset of the point mapping is taken off again, leaving
  // half the value with y flipped: (0.2, 0.6) becomes about (0.1, -0.3). Shortening this to a
  // plain product could change the last digits through rounding.
  object.velocity = vlt::Point{(0.5 + 0.5 * static_cast<double>(o.velocity[0])) - 0.5,
                               (0.5 - 0.5 * static_cast<double>(o.velocity[1])) - 0.5, std::nullopt};
  if (o.polarPosition)
    object.polarPosition =
        vlt::PolarCoordinate{o.polarPosition->angle, o.polarPosition->elevationAngle, o.polarPosition->range};
  if (o.speed) {
    object.behaviour = vlt::Behaviour{*o.speed};
    // The polar velocity needs both values; a direction without a speed is not reported.
    if (o.direction)
      object.polarVelocity = vlt::PolarCoordinate{o.direction->angle, o.direction->elevationAngle, *o.speed};
  }

  vlt::Appearance appearance;
  vlt::Shape shape;
  shape.boundingBox = toNormalizedBoundingBox(o.shape.getMinX(), o.shape.getMaxY(), o.shape.getMaxX(), o.shape.getMinY());
  // Built from the box that is already normalised, so the polygon repeats its corners and does not
  // follow the real outline of the shape.
  shape.polygon = boundingBoxPolygon(*shape.boundingBox);
  appearance.shape = shape;
  if (o.geoLocation) appearance.geoLocation = vlt::GeoLocation{o.geoLocation->elevation, o.geoLocation->lat, o.geoLocation->lon};

  for (const auto& candidate : o.classes) {
    // Created inside the loop, so an object without class candidates has no "Class" key at all.
    if (!appearance.classes) appearance.classes.emplace();
    double value = likelihood(candidate);
    if (auto vehicle = vehicleClassDisplayNames.find(candidate.name); vehicle != vehicleClassDisplayNames.end()) {
      // Only the first vehicle candidate adds the general "Vehicle" entry, with its own
      // likelihood. With all alternatives on, car 80, truck 60 and human 40 give "Class" Vehicle
      // 0.8, Human 0.4 and "VehicleInfo" Car 0.8, Truck 0.6.
      if (!appearance.vehicleInfo) {
        appearance.classes->push_back(classCandidate(value, "Vehicle"));
        appearance.vehicleInfo.emplace();
      }
      appearance.vehicleInfo->push_back(classCandidate(value, vehicle->second));
    } else if (auto other = otherClassDisplayNames.find(candidate.name); other != otherClassDisplayNames.end()) {
      appearance.classes->push_back(classCandidate(value, other->second));
    } else {
      appearance.classes->push_back(classCandidate(value, candidate.name));
    }
    if (!sendTopNAlternatives) break;
  }

  // If none of the colours is in the table, the key is still written, with an empty list.
  if (!o.colors.empty()) appearance.colors = displayColors(o.colors, sendTopNAlternatives);
  if (o.clothingColors) {
    vlt::Clothing clothing;
    if (!o.clothingColors->upper.empty())
      clothing.tops = vlt::ClothingPart{displayColors(o.clothingColors->upper, sendTopNAlternatives)};
    if (!o.clothingColors->lower.empty())
      clothing.bottoms = vlt::ClothingPart{displayColors(o.clothingColors->lower, sendTopNAlternatives)};
    // Set whenever clothing colours exist, so with both lists empty the result is a "HumanBody"
    // with an empty "Clothing" object.
    appearance.humanBody = vlt::HumanBody{clothing};
  }
  if (o.snapshot) appearance.image = o.snapshot->image;
  if (o.licensePlate) {
    vlt::LicensePlateInfo plate;
    if (o.licensePlate->country) plate.countryCode = vlt::StringLikelihood{std::nullopt, *o.licensePlate->country};
    // "PlateNumber" is a required key, so an unread number is sent as an empty name, while an
    // unknown country is left out.
    plate.plateNumber.name = o.licensePlate->plateNumber.value_or("");
    appearance.licensePlateInfo = plate;
  }
  object.appearance = std::move(appearance);
  return object;
}

std::optional<vlt::ObjectTree> toObjectTree(const FusedScene& scene) {
  vlt::ObjectTree tree;
  if (!scene.deletedIds.empty()) tree.deleted = std::vector<std::int64_t>(scene.deletedIds.begin(), scene.deletedIds.end());
  // A merge holds several source ids and one resulting id, a split the reverse: 4 and 5 merging
  // into 7 gives "From" [4, 5] and "To" 7.
  if (!scene.merges.empty()) {
    tree.merges.emplace();
    for (const auto& m : scene.merges)
      tree.merges->push_back(vlt::Merge{std::vector<std::int64_t>(m.ids.begin(), m.ids.end()), m.id});
  }
  if (!scene.splits.empty()) {
    tree.splits.emplace();
    for (const auto& s : scene.splits)
      tree.splits->push_back(vlt::Split{s.id, std::vector<std::int64_t>(s.ids.begin(), s.ids.end())});
  }
  // Returns nothing when the scene has no such changes, so the frame carries no empty
  // "ObjectTree".
  if (!tree.deleted && !tree.merges && !tree.splits) return std::nullopt;
  return tree;
}

vlt::Frame buildSceneDescriptionFrame(const FusedScene& scene, bool sendTopNAlternatives) {
  vlt::Frame frame;
  frame.utcTime = formatTimestamp(scene.timestamp);
  frame.timestampMono = std::to_string(scene.timestamp);
  // Set before the loop so that a scene without objects still yields "Object": [].
  frame.objects.emplace();
  for (const auto& o : scene.objects) frame.objects->push_back(toSceneDescriptionObject(o, sendTopNAlternatives));
  frame.objectTree = toObjectTree(scene);
  return frame;
}

std::string dumpSceneDescription(const vlt::Frame& frame) {
  // The conversion calls to_json for the frame, which in turn reaches the overloads of the nested
  // types.
  nlohmann::json value = frame;
  return dumpJson(value);
}

std::string toScenedescriptionJson(const FusedScene& scene, bool sendTopNAlternatives) {
  return dumpSceneDescription(buildSceneDescriptionFrame(scene, sendTopNAlternatives));
}

std::string toScenedescriptionJsonSystemTime(const FusedScene& scene, bool sendTopNAlternatives) {
  vlt::Frame frame = buildSceneDescriptionFrame(scene, sendTopNAlternatives);
  // Replaces only "UtcTime"; "TimestampMono" keeps the unchanged scene timestamp.
  frame.utcTime = formatSystemTimestamp(scene.timestamp);
  return dumpSceneDescription(frame);
}

}  // namespace trackmerge
