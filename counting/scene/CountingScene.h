// The results of the crossline counting and occupancy scenarios as they
// travel on the bus: the per-object count result and the two messages that
// carry every counting (or occupancy) scenario's results of one fused scene.
//
//   auto message = std::make_shared<CrosslineCountingSceneMessage>(device, timestamp);
//   message->setCountObjects(scenarioId, std::move(objects));
//   message->setAccumulatedCounts(scenarioId, counts);
//   Channel::sendMessage(message);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/bus/Message.h"
#include "config/ConfigTypes.h"
#include "counting/scene/AnalyzedScene.h"
#include "counting/scene/CountingStamps.h"
#include "counting/scene/FenceAlarmDirection.h"
#include "counting/scene/TrailEntry.h"
#include "ovk/geometry/Geometry.h"

namespace scw {

// One object of a counting or occupancy scenario; id -1 for a synthetic one.
struct CountSceneObject {
  // The two flags after the state come in the opposite order to their declaration.
  CountSceneObject(ovk::Geometry::Polygon polygon, ovk::Geometry::PointType<float> velocity,
                   const std::map<std::string, float>& classifications, int id, const AlarmDetectionState& state,
                   bool passthroughReached, bool isConfident, bool isCounted, bool isVisible,
                   const std::vector<TrailEntry>& trail);

  // The best-scoring label; on equal scores the alphabetically first. An
  // empty map gives ("", 0).
  std::pair<std::string, float> getClassification() const;

  ovk::Geometry::Polygon polygon;
  ovk::Geometry::PointType<float> velocity;
  std::map<std::string, float> classifications;
  int id;
  AlarmDetectionState alarmDetectionState;
  bool isConfident;
  bool passthroughReached;
  bool isCounted;  // drawn in the counted style
  bool isVisible;
  std::vector<TrailEntry> trail;
};

// The counts of one completed crossline event interval.
struct EventIntervalData {
  std::map<std::string, int> counts;
  std::uint32_t start = 0;  // Unix seconds
  std::uint32_t end = 0;
};

namespace OccupancyInArea {

struct EventIntervalData {
  std::map<std::string, int> min;
  std::map<std::string, int> max;
  std::map<std::string, int> average;
  std::uint32_t start = 0;  // Unix seconds
  std::uint32_t end = 0;
};

enum class AlarmStatus : int { disabled = 0, alarm = 1, pending = 2, notReached = 3 };

}  // namespace OccupancyInArea

class CrosslineCountingSceneMessage : public Message {
 public:
  static const std::string type;  // "crosslineCountingScene"

  CrosslineCountingSceneMessage(int deviceNbr, const long long& timestamp);
  ~CrosslineCountingSceneMessage() override;

  // Each setter stores under the scenario id, replacing what was there.
  void setCountObjects(int scenarioId, std::vector<CountSceneObject> objects);
  void setAccumulatedCounts(int scenarioId, std::map<std::string, int> counts);
  void setEventInterval(int scenarioId, std::optional<EventIntervalData> interval);
  void setSegments(int scenarioId, std::vector<ovk::Geometry::Polyline> segments);
  void setAlarmDirection(int scenarioId, FenceAlarmDirection direction);
  void setLastCountReset(int scenarioId, long unixSeconds);
  // What the scenario's counts were counted under (CountingStamps).
  void setStamp(int scenarioId, CountingStamp stamp);

  int getDeviceNbr() const { return deviceNbr_; }
  long long getTimestamp() const { return timestamp_; }
  // Only ids that got count objects.
  bool containsScenarioId(int scenarioId) const { return objects_.count(scenarioId) > 0; }
  std::vector<int> getScenarioIds() const;
  // The map-at getters throw std::out_of_range for an absent id.
  const std::vector<CountSceneObject>& getAnalysis(int scenarioId) const { return objects_.at(scenarioId); }
  const std::map<int, std::map<std::string, int>>& getAccumulatedCounts() const { return accumulatedCounts_; }
  const std::map<std::string, int>& getAccumulatedCounts(int scenarioId) const {
    return accumulatedCounts_.at(scenarioId);
  }
  std::map<int, long> getLastCountReset() const { return lastCountReset_; }
  long getLastCountReset(int scenarioId) const { return lastCountReset_.at(scenarioId); }
  // None for a scenario without one.
  std::optional<CountingStamp> getStamp(int scenarioId) const;
  std::optional<FenceAlarmDirection> getAlarmDirection(int scenarioId) const;
  std::optional<std::reference_wrapper<const std::vector<ovk::Geometry::Polyline>>> getSegments(int scenarioId) const;
  std::optional<EventIntervalData> getEventInterval(int scenarioId) const;

 private:
  std::map<int, std::vector<CountSceneObject>> objects_;
  int deviceNbr_;
  long long timestamp_;
  std::map<int, std::map<std::string, int>> accumulatedCounts_;
  std::map<int, long> lastCountReset_;
  std::map<int, CountingStamp> stamps_;
  std::map<int, FenceAlarmDirection> alarmDirection_;
  std::map<int, std::vector<ovk::Geometry::Polyline>> segments_;
  std::map<int, std::optional<EventIntervalData>> eventInterval_;
};

class OccupancyInAreaSceneMessage : public Message {
 public:
  static const std::string type;  // "occupancyInAreaScene"

  OccupancyInAreaSceneMessage(int deviceNbr, long long timestamp);
  ~OccupancyInAreaSceneMessage() override;

  void setCountObjects(int scenarioId, std::vector<CountSceneObject>&& objects);
  void setOccupancies(int scenarioId, std::map<std::string, int> occupancies);
  void setIncludeArea(int scenarioId, ovk::Geometry::Polygon area);
  void setAlarmStatus(int scenarioId, OccupancyInArea::AlarmStatus status);
  void setAlarmProgress(int scenarioId, std::optional<float> progress);
  void setThresholdTypeAndLevel(int scenarioId, std::tuple<Config::OccupancyThresholdOperator, int> threshold);
  void setEventInterval(int scenarioId, std::optional<OccupancyInArea::EventIntervalData> interval);
  // What the scenario's occupancy was counted under (CountingStamps).
  void setStamp(int scenarioId, CountingStamp stamp);

  int getDeviceNbr() const { return deviceNbr_; }
  long long getTimestamp() const { return timestamp_; }
  bool containsScenarioId(int scenarioId) const { return objects_.count(scenarioId) > 0; }
  std::vector<int> getScenarioIds() const;
  const std::vector<CountSceneObject>& getAnalysis(int scenarioId) const { return objects_.at(scenarioId); }
  const std::map<int, std::map<std::string, int>>& getOccupancies() const { return occupancies_; }
  const std::map<std::string, int>& getOccupancies(int scenarioId) const { return occupancies_.at(scenarioId); }
  const ovk::Geometry::Polygon& getIncludeArea(int scenarioId) const { return includeArea_.at(scenarioId); }
  // disabled for an absent id.
  OccupancyInArea::AlarmStatus getAlarmStatus(int scenarioId) const;
  std::optional<float> getAlarmProgress(int scenarioId) const;
  std::optional<std::tuple<Config::OccupancyThresholdOperator, int>> getThresholdTypeAndLevel(int scenarioId) const;
  std::optional<OccupancyInArea::EventIntervalData> getEventInterval(int scenarioId) const;
  // None for a scenario without one.
  std::optional<CountingStamp> getStamp(int scenarioId) const;

 private:
  std::map<int, std::vector<CountSceneObject>> objects_;
  int deviceNbr_;
  long long timestamp_;
  std::map<int, std::map<std::string, int>> occupancies_;
  std::map<int, CountingStamp> stamps_;
  std::map<int, ovk::Geometry::Polygon> includeArea_;
  std::map<int, OccupancyInArea::AlarmStatus> alarmStatus_;
  std::map<int, std::optional<float>> alarmProgress_;
  std::map<int, std::tuple<Config::OccupancyThresholdOperator, int>> thresholdTypeAndLevel_;
  std::map<int, std::optional<OccupancyInArea::EventIntervalData>> eventInterval_;
};

}  // namespace scw
