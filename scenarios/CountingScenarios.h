// What the scenario engine drives of the crossline counting and occupancy
// scenarios: their common bases, the persistent state each carries across a
// reconfiguration, and the operations the scenario device calls per scene.
// The counting itself (analysis, accumulated counts on file, histories,
// event intervals, thresholds) lives in the concrete scenarios.
//
//   for (auto& counting : countingScenarios)
//     message->setCountObjects(counting->getId(), counting->analyzeImpl(scene));
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "config/ConfigScenarios.h"
#include "config/ConfigTypes.h"
#include "counting/scene/CountingScene.h"
#include "counting/scene/FenceAlarmDirection.h"
#include "ovk/geometry/Geometry.h"
#include "scenarios/Filter.h"
#include "scenarios/ScenarioBase.h"

namespace scw {

// The counting state of one crossline scenario that outlives its scenario
// object when the configuration keeps the scenario on the same device.
// Movable; a moved-from state is empty.
class CrosslineCountingScenarioStateObject {
 public:
  explicit CrosslineCountingScenarioStateObject(int scenarioId) : scenarioId_(scenarioId) {}
  CrosslineCountingScenarioStateObject(CrosslineCountingScenarioStateObject&& other) noexcept;
  CrosslineCountingScenarioStateObject& operator=(CrosslineCountingScenarioStateObject&& other) noexcept;
  CrosslineCountingScenarioStateObject(const CrosslineCountingScenarioStateObject&) = delete;
  CrosslineCountingScenarioStateObject& operator=(const CrosslineCountingScenarioStateObject&) = delete;
  ~CrosslineCountingScenarioStateObject() = default;

  bool isEmpty() const { return empty_; }
  int getScenarioId() const { return scenarioId_; }
  const std::map<std::string, int>& getAccumulatedCounts() const { return accumulatedCounts_; }
  void resetAccumulatedCounts() { accumulatedCounts_.clear(); }

 private:
  int scenarioId_;
  bool empty_ = false;
  std::map<std::string, int> accumulatedCounts_;
};

class OccupancyInAreaScenarioStateObject {
 public:
  explicit OccupancyInAreaScenarioStateObject(int scenarioId) : scenarioId_(scenarioId) {}
  OccupancyInAreaScenarioStateObject(OccupancyInAreaScenarioStateObject&& other) noexcept;
  OccupancyInAreaScenarioStateObject& operator=(OccupancyInAreaScenarioStateObject&& other) noexcept;
  OccupancyInAreaScenarioStateObject(const OccupancyInAreaScenarioStateObject&) = delete;
  OccupancyInAreaScenarioStateObject& operator=(const OccupancyInAreaScenarioStateObject&) = delete;
  ~OccupancyInAreaScenarioStateObject() = default;

  bool isEmpty() const { return empty_; }
  int getScenarioId() const { return scenarioId_; }

 private:
  int scenarioId_;
  bool empty_ = false;
};

// Base of the crossline counting scenario. Filters stop counts and alarms;
// visual filters only change what is shown.
class CountingScenario : public ScenarioBase<CountSceneObject> {
 public:
  CountingScenario(const Config::Scenario& config, ConfigScenarioUtility::Type type)
      : id_(config.id), type_(type) {}

  int getId() const { return id_; }
  ConfigScenarioUtility::Type getType() const { return type_; }
  int getPtzPreset() const { return ptzPreset_; }
  void setPtzPreset(int preset) { ptzPreset_ = preset; }
  void insertFilter(std::unique_ptr<Filter> filter) { filters_.push_back(std::move(filter)); }
  void insertVisualFilter(std::unique_ptr<Filter> filter) { visualFilters_.push_back(std::move(filter)); }

  virtual std::map<std::string, int> getAccumulatedCounts() const = 0;
  // The interval completed at wall-clock second `unixSeconds`, if one did.
  virtual std::optional<EventIntervalData> getEventInterval(long long unixSeconds) = 0;
  virtual const std::vector<ovk::Geometry::Polyline>& getSegments() const = 0;
  virtual FenceAlarmDirection getAlarmDirection() const = 0;
  virtual long getLastCountReset() const = 0;  // Unix seconds
  virtual void handleSendCount() = 0;

 protected:
  std::vector<std::unique_ptr<Filter>> filters_;
  std::vector<std::unique_ptr<Filter>> visualFilters_;

 private:
  int id_;
  ConfigScenarioUtility::Type type_;
  int ptzPreset_ = -2;  // -2: not bound to a preset
};

class CrosslineCountingScenario : public CountingScenario {
 public:
  CrosslineCountingScenario(const Config::CrosslineCountingScenario& config,
                            CrosslineCountingScenarioStateObject state)
      : CountingScenario(config, ConfigScenarioUtility::Type::CrosslineCounting),
        configuredPassthrough_(config.passthroughConfiguration.period),
        passthrough_(configuredPassthrough_),
        state_(std::move(state)) {}

  CrosslineCountingScenarioStateObject& getStateObject() { return state_; }
  // Moves the state out; the scenario keeps an emptied one.
  CrosslineCountingScenarioStateObject takeStateObject() { return std::move(state_); }
  int getPassthrough() const { return passthrough_; }
  void resetPassthrough() { passthrough_ = configuredPassthrough_; }

 protected:
  const int configuredPassthrough_;
  int passthrough_;  // running value, counts down to the next passthrough event

 private:
  CrosslineCountingScenarioStateObject state_;
};

class OccupancyInAreaScenario : public ScenarioBase<CountSceneObject> {
 public:
  OccupancyInAreaScenario(const Config::OccupancyInAreaScenario& config, ovk::Geometry::Polygon includeArea,
                          OccupancyInAreaScenarioStateObject state)
      : id_(config.id), includeArea_(std::move(includeArea)), state_(std::move(state)) {}

  int getId() const { return id_; }
  int getPtzPreset() const { return ptzPreset_; }
  void setPtzPreset(int preset) { ptzPreset_ = preset; }
  float getAspectRatio() const { return aspectRatio_; }
  void setAspectRatio(float aspectRatio) { aspectRatio_ = aspectRatio; }
  const ovk::Geometry::Polygon& getIncludeArea() const { return includeArea_; }
  void insertFilter(std::unique_ptr<Filter> filter) { filters_.push_back(std::move(filter)); }
  OccupancyInAreaScenarioStateObject takeStateObject() { return std::move(state_); }

  virtual std::map<std::string, int> getOccupancies() const = 0;
  virtual OccupancyInArea::AlarmStatus getAlarmStatus(long long time) = 0;
  // The threshold alarm's progress for `count` objects at `time`.
  virtual std::optional<float> getAlarmProgress(int count, long long time) = 0;
  virtual std::tuple<Config::OccupancyThresholdOperator, int> getThresholdTypeAndLevel() const = 0;
  virtual std::optional<OccupancyInArea::EventIntervalData> getEventInterval(long long unixSeconds) = 0;

 protected:
  std::vector<std::unique_ptr<Filter>> filters_;

 private:
  int id_;
  ovk::Geometry::Polygon includeArea_;
  OccupancyInAreaScenarioStateObject state_;
  int ptzPreset_ = -2;
  float aspectRatio_ = 1.0f;
};

}  // namespace scw
