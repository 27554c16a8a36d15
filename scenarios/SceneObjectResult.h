// The per-object result of the alarm scenarios (motion, fence, missing hard
// hat): what the scenario decided for one object in one scene, with the
// object's shape, classes, flags, measurements and trail.
//
//   SceneObjectResult result(polygon);
//   result.alarmDetectionState = {true, false};   // triggered, not filtered out: alarming
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ovk/geometry/Geometry.h"
#include "ovk/vod/Handler.h"
#include "scenarios/TrailEntry.h"

namespace scw {

// {triggered, filteredOut}: the scenario's condition holds for the object,
// and a filter stops its alarm. Only {true, false} alarms.
struct DetectionState {
  bool triggered = false;
  bool filteredOut = false;

  bool isAlarming() const { return triggered && !filteredOut; }
  bool operator==(const DetectionState& other) const {
    return triggered == other.triggered && filteredOut == other.filteredOut;
  }
};

struct SceneObjectResult {
  explicit SceneObjectResult(ovk::Geometry::Polygon polygon) : polygon(std::move(polygon)) {}

  ovk::Geometry::Polygon polygon;
  std::map<std::string, float> classScores;
  int id = 0;
  ovk::Geometry::PointType<float> velocity{0.0f, 0.0f};
  DetectionState alarmDetectionState;
  std::vector<ovk::VOD::Attribute> attributes;
  bool confident = false;
  std::optional<double> speed;
  std::optional<double> distance;
  std::optional<std::set<std::string>> tags;
  std::vector<TrailEntry> trail;
  std::optional<float> loiteringProgress;  // loitering path only
  bool alarmDurationExceeded = false;
};

}  // namespace scw
