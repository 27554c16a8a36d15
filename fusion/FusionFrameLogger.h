// Draws one fusion frame of one video source for the visual log: a box per
// classified object and a label with the fusion's verdict on it (motion
// evidence, confidence, overlap figures, calibration value).
//
//   FusionFrameLogger logger(sourceId);
//   logger.addBox(fusedId, "car", box, state);   // once per object
//   logger.postTo(visualLog);                    // a scene tagged "fusion"
//
// Entry names ("00042.confident_with_motion.car": the id in five digits or
// more, the verdict, the class) are what consumers filter on.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ovk/Color.h"
#include "ovk/geometry/Geometry.h"
#include "overlay/visuallog/VisualLog.h"

namespace scw {

// What the fusion knows of one detection in one frame.
struct FusedObjectState {
  std::int64_t timestamp = 0;  // nanoseconds, the tracked scene's
  bool trackIsConfident = false;
  bool classificationIsConfident = false;
  ovk::Geometry::PointType<float> velocity{0.0f, 0.0f};
  int overlapCount = 0;
  float intersectionOverArea = 0.0f;
  std::optional<int> calibrationValue;
  std::optional<std::chrono::nanoseconds> kinetOverlapAge;
  std::optional<std::chrono::nanoseconds> velocityMotionAge;
  std::optional<std::chrono::nanoseconds> distanceMotionAge;
};

class FusionFrameLogger {
 public:
  struct Entry {
    ovk::Color color;
    std::string name;
    long long time;  // microseconds
    ovk::Geometry::PointType<float> velocity;
    ovk::Geometry::Box box;
    std::string label;
  };

  explicit FusionFrameLogger(int sourceId) : sourceId(sourceId) {}

  void addBox(int id, const std::string& text, const ovk::Geometry::Box& box, const FusedObjectState& state);
  // One "fusion" scene at the latest entry time: per entry its colour, name
  // and velocity, the four edges of its box and its label at the top left.
  void postTo(VisualLog& log) const;

  const std::vector<Entry>& getEntries() const { return entries; }

 private:
  int sourceId;
  long long latestTime = 0;
  std::vector<Entry> entries;
};

}  // namespace scw
