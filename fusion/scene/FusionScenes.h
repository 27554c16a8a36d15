// The scene records of the video detection input and the fusion that travel
// inside the core bus messages: one detector detection, one tracked detector
// scene and one fused scene of a device. The fusion fills in the detail.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ovk/geometry/Geometry.h"
#include "ovk/vod/Handler.h"

namespace scw {

// One detection of the object detector.
struct VOD_Detection {
  std::string className;
  float score = 0.0f;
  float minX = 0.0f;
  float maxX = 0.0f;
  float minY = 0.0f;
  float maxY = 0.0f;
};

// One detector scene after tracking.
struct TrackedVodScene {
  int sourceId = 0;
  unsigned long long timestamp = 0;  // microseconds
  std::map<int, VOD_Detection> trackedDetections;  // track id to detection
};

// One object of a fused scene.
struct FusedObject {
  int id = 0;
  long long timestamp = 0;  // monotonic microseconds
  ovk::Geometry::PointType<float> velocity{0.0f, 0.0f};
  ovk::Geometry::Polygon polygon{std::vector<ovk::Geometry::PointType<float>>{}};  // may have no points
  std::optional<double> speed;
  std::optional<double> distance;
  std::optional<std::set<std::string>> tags;
  bool confident = false;
  std::map<std::string, float> classScores;  // class label to score
  std::vector<ovk::VOD::Attribute> attributes;
  bool confirmedMotion = false;
  std::optional<float> realWorldHeight;
};

// One fused scene of one device.
struct FusedScene {
  int deviceNbr = 0;
  long long timestamp = 0;  // monotonic microseconds
  std::vector<FusedObject> objects;
  std::vector<int> deletedObjectIds;  // objects the fusion dropped in this scene
  std::string fusionProfile;          // "video" or "radarVideo"
};

}  // namespace scw
