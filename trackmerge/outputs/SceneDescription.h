// The scene description: one fused scene as a compact JSON document, with
// display names for classes and colours and coordinates as fractions of the
// image (y downwards).
//
//   std::string text = toScenedescriptionJson(scene, sendTopNAlternatives);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "trackmerge/tracking/FusedScene.h"

namespace trackmerge {

namespace vlt {

struct StringLikelihood {
  std::optional<double> likelihood;
  std::string name;
};

struct ClassCandidate {
  StringLikelihood type;
};

struct Behaviour {
  std::optional<double> speed;
};

struct GeoLocation {
  double elevation = 0.0;
  double lat = 0.0;
  double lon = 0.0;
};

struct ClothingPart {
  std::optional<std::vector<StringLikelihood>> colors;
};

struct Clothing {
  std::optional<ClothingPart> bottoms;
  std::optional<ClothingPart> tops;
};

struct HumanBody {
  std::optional<Clothing> clothing;
};

struct LicensePlateInfo {
  std::optional<StringLikelihood> countryCode;
  std::optional<StringLikelihood> issuingEntity;
  StringLikelihood plateNumber;
  std::optional<StringLikelihood> plateType;
};

struct BoundingBox {
  double bottom = 0.0;
  double left = 0.0;
  double right = 0.0;
  double top = 0.0;
};

struct Point {
  double x = 0.0;
  double y = 0.0;
  std::optional<double> z;
};

struct Shape {
  std::optional<BoundingBox> boundingBox;
  std::optional<Point> centerOfGravity;
  std::optional<std::vector<Point>> polygon;
};

struct PolarCoordinate {
  double angle = 0.0;
  std::optional<double> elevationAngle;
  double range = 0.0;
};

struct Appearance {
  std::optional<std::vector<ClassCandidate>> classes;
  std::optional<std::vector<StringLikelihood>> colors;
  std::optional<GeoLocation> geoLocation;
  std::optional<HumanBody> humanBody;
  std::optional<std::string> image;
  std::optional<LicensePlateInfo> licensePlateInfo;
  std::optional<Shape> shape;
  std::optional<std::vector<ClassCandidate>> vehicleInfo;
};

struct Object {
  std::optional<Appearance> appearance;
  std::optional<Behaviour> behaviour;
  std::optional<double> confidence;
  std::optional<std::int64_t> objectId;
  std::optional<std::int64_t> parent;
  std::optional<PolarCoordinate> polarPosition;
  std::optional<PolarCoordinate> polarVelocity;
  std::optional<Point> velocity;
};

struct Merge {
  std::vector<std::int64_t> from;
  std::int64_t to = 0;
};

struct Split {
  std::int64_t from = 0;
  std::vector<std::int64_t> to;
};

struct ObjectTree {
  std::optional<std::vector<std::int64_t>> deleted;
  std::optional<std::vector<Merge>> merges;
  std::optional<std::vector<Split>> splits;
};

struct Frame {
  std::optional<std::vector<Object>> objects;
  std::optional<ObjectTree> objectTree;
  std::string timestampMono;
  std::optional<std::string> utcTime;
};

}  // namespace vlt

// Input names to display names; built before main and only read after.
extern const std::map<std::string, std::string> vehicleClassDisplayNames;
extern const std::map<std::string, std::string> otherClassDisplayNames;
extern const std::map<std::string, std::string> colorDisplayNames;

vlt::Point toNormalizedPoint(double x, double y);
vlt::BoundingBox toNormalizedBoundingBox(double minX, double maxY, double maxX, double minY);
// Corners (right, top), (right, bottom), (left, bottom), (left, top).
std::vector<vlt::Point> boundingBoxPolygon(const vlt::BoundingBox& box);

vlt::Object toSceneDescriptionObject(const FusedSceneObject& object, bool sendTopNAlternatives);
std::optional<vlt::ObjectTree> toObjectTree(const FusedScene& scene);
vlt::Frame buildSceneDescriptionFrame(const FusedScene& scene, bool sendTopNAlternatives);
// Throws the JSON library's type error 316 on invalid UTF-8.
std::string dumpSceneDescription(const vlt::Frame& frame);

std::string toScenedescriptionJson(const FusedScene& scene, bool sendTopNAlternatives);
// "UtcTime" from the scene time read as microseconds since the epoch.
std::string toScenedescriptionJsonSystemTime(const FusedScene& scene, bool sendTopNAlternatives);

}  // namespace trackmerge
