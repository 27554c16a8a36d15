// The fusion engine's output for one channel and one processed detector
// frame: the published system tracks and the ids of the tracks that ended
// since the previous scene. FusedSceneObject also serves inside the engine
// for the detection-side and tracker-side views of an object.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ovk/geometry/Geometry.h"
#include "trackmerge/core/KinetInput.h"
#include "trackmerge/core/Message.h"
#include "trackmerge/core/VodInput.h"

namespace trackmerge {

// The best JPEG crop of an object and the rectangle it shows.
struct ObjectSnapshot {
  std::string image;  // base64 JPEG
  ovk::Geometry::Polygon box{std::vector<ovk::Geometry::PointType<float>>{}};
};

struct FusedSceneObject {
  struct Direction {
    double angle = 0.0;
    double elevationAngle = 0.0;
  };
  struct PolarPosition {
    double range = 0.0;
    double angle = 0.0;
    double elevationAngle = 0.0;
  };
  struct GeoLocation {
    double lon = 0.0;
    double lat = 0.0;
    double elevation = 0.0;
  };
  struct LicensePlate {
    std::optional<std::string> country;
    std::optional<std::string> plateNumber;
  };

  int id = 0;
  std::optional<int> parent;
  std::int64_t timestamp = 0;  // microseconds
  float velocity[2] = {0.0f, 0.0f};
  ovk::Geometry::Polygon shape{std::vector<ovk::Geometry::PointType<float>>{}};
  std::optional<ObjectSnapshot> snapshot;
  std::optional<double> speed;
  std::optional<Direction> direction;
  std::optional<PolarPosition> polarPosition;
  std::optional<GeoLocation> geoLocation;
  std::optional<LicensePlate> licensePlate;
  std::optional<std::set<std::string>> tags;
  std::vector<ClassScore> classes;
  bool hasMotion = false;
  std::vector<ClassScore> colors;
  std::optional<ClothingColors> clothingColors;
  std::optional<FaceVisibility> faceVisibility;
  bool isCurrent = false;
};

struct FusedScene {
  int channel = 0;
  std::int64_t timestamp = 0;  // microseconds
  std::vector<FusedSceneObject> objects;  // ascending track id
  std::set<int> deletedIds;
  std::vector<ObjectRelation> merges;
  std::vector<ObjectRelation> splits;
};

// Counts the scene in the fusion statistics when built, whether or not any
// receiver takes it.
class FusedSceneMessage : public Message {
 public:
  explicit FusedSceneMessage(FusedScene scene);
  const FusedScene& getScene() const { return scene; }

 private:
  FusedScene scene;
};

}  // namespace trackmerge
