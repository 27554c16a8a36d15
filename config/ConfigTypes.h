// The value types of the scenario configuration other than the scenarios:
// devices, stream drawings, triggers, areas, filter values, thresholds,
// classifications and perspectives, with the word tables of the scenario
// kinds and of the occupancy-threshold operators.
//
//   Config::Device camera(1, 0, "camera", true);   camera.isPrimary() gives true
//   ConfigScenarioUtility::getEnum("fence") gives ConfigScenarioUtility::Type::Fence
//
// A vertex list holds a polygon or polyline flat as x0, y0, x1, y1, ...
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/ClassHierarchy.h"
#include "ovk/Resolution.h"

namespace scw {

namespace ConfigScenarioUtility {

enum class Type { Motion = 0, Fence = 1, CrosslineCounting = 2, OccupancyInArea = 3, Unknown = 4 };

// The kind of an exact, case-sensitive kind word; Unknown for any other text.
Type getEnum(const std::string& word);

}  // namespace ConfigScenarioUtility

namespace Config {

using VertexList = std::vector<double>;

// One product device: a camera view or a radar.
class Device {
 public:
  Device(int id, int rotation, const std::string& type, bool active)
      : id_(id), rotation_(rotation), type_(type), active_(active) {}

  int getId() const { return id_; }
  int getRotation() const { return rotation_; }
  const std::string& getType() const { return type_; }
  bool isActive() const { return active_; }
  // Every device but a radar is primary, also one with an unknown type word.
  bool isPrimary() const { return type_ != "radar"; }

 private:
  int id_;
  int rotation_;
  std::string type_;
  bool active_;
};

// The metadata-overlay settings of one device's video stream.
class StreamDrawing {
 public:
  StreamDrawing(int id, bool drawOnAllResolutions, const std::vector<ovk::Resolution>& resolutions)
      : id_(id), drawOnAllResolutions_(drawOnAllResolutions), resolutions_(resolutions) {}

  int getId() const { return id_; }
  bool shouldDrawOnAllResolutions() const { return drawOnAllResolutions_; }
  const std::vector<ovk::Resolution>& getResolutions() const { return resolutions_; }

 private:
  int id_;
  bool drawOnAllResolutions_;
  std::vector<ovk::Resolution> resolutions_;
};

struct IndividualCondition {
  std::string classification;
  int time = 0;
  int alarmTime = 1;
};

struct IncludeArea {
  explicit IncludeArea(const VertexList& vertices) : vertices(vertices) {}
  IncludeArea(const VertexList& vertices, const std::vector<IndividualCondition>& conditions)
      : vertices(vertices), conditions(conditions) {}

  // The classes of all conditions.
  std::set<std::string> getClassifications() const;

  VertexList vertices;
  std::vector<IndividualCondition> conditions;
};

struct ExcludeArea {
  explicit ExcludeArea(const VertexList& vertices) : vertices(vertices) {}
  VertexList vertices;
};

struct Fence {
  Fence(const VertexList& vertices, const std::string& alarmDirection)
      : vertices(vertices), alarmDirection(alarmDirection) {}
  VertexList vertices;
  std::string alarmDirection;
};

struct CountingLine {
  CountingLine(const VertexList& vertices, const std::string& countingDirection)
      : vertices(vertices), countingDirection(countingDirection) {}
  VertexList vertices;
  std::string countingDirection;
};

struct ShortLivedFilter {
  explicit ShortLivedFilter(const long long& time) : time(time) {}
  long long time;  // seconds
};

struct SizeFilter {
  SizeFilter(int width, int height) : width(width), height(height) {}
  int width;
  int height;
};

struct SpeedFilter {
  SpeedFilter(float minSpeed, float maxSpeed) : minSpeed(minSpeed), maxSpeed(maxSpeed) {}
  float minSpeed;
  float maxSpeed;
};

struct SwayingFilter {
  explicit SwayingFilter(int distance) : distance(distance) {}
  int distance;
};

struct PassthroughThresholdConfiguration {
  PassthroughThresholdConfiguration(bool enabled, int period) : enabled(enabled), period(period) {}
  bool enabled;
  int period;
};

struct AccumulatedCounts {
  bool timedResetEnabled = false;
};

struct EventInterval {
  explicit EventInterval(bool enabled) : enabled(enabled) {}
  bool enabled;
};

enum class OccupancyThresholdOperator { MoreThan = 0, LessThan = 1 };

struct OccupancyThreshold {
  OccupancyThreshold(bool enabled, int level, OccupancyThresholdOperator type, int triggerDelay)
      : enabled(enabled), level(level), type(type), triggerDelay(triggerDelay) {}
  bool enabled;
  int level;
  OccupancyThresholdOperator type;
  int triggerDelay;
};

// The operator of "moreThan" or "lessThan" (exact case); empty otherwise.
std::optional<OccupancyThresholdOperator> getThresholdOperatorType(const std::string& word);
// "More than" or "Less than"; empty for a value outside the enumeration.
std::string getThresholdOperatorTypeNiceName(OccupancyThresholdOperator op);

// The internal class names a scenario reacts to.
struct Classifications {
  explicit Classifications(const std::set<std::string>& classes) : classes(classes) {}
  std::set<std::string> classes;
  // The classes as the document names them, which the validation holds to
  // what the product offers; empty for classes not read from a document.
  ClassHierarchy configured;
};

struct PerspectiveBar {
  float x1 = 0;
  float y1 = 0;
  float x2 = 0;
  float y2 = 0;
  int height = 0;  // the real-world height the bar stands for
};

struct Perspective {
  std::vector<PerspectiveBar> bars;
};

}  // namespace Config
}  // namespace scw
