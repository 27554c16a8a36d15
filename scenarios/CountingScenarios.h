// What the scenario engine drives of the crossline counting and occupancy
// scenarios: their common bases, holding the persistent state each carries
// across a reconfiguration (counting/state), and the operations the
// scenario device calls per scene. The analyses and the threshold alarm
// live in the concrete scenarios of counting/.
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
#include "counting/state/CrosslineCountingState.h"
#include "counting/state/OccupancyState.h"
#include "ovk/geometry/Geometry.h"
#include "scenarios/Filter.h"
#include "scenarios/ScenarioBase.h"

namespace scw {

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
      : CountingScenario(config, ConfigScenarioUtility::Type::CrosslineCounting), state_(std::move(state)) {}

  CrosslineCountingScenarioStateObject& getStateObject() { return state_; }
  const CrosslineCountingScenarioStateObject& getStateObject() const { return state_; }
  // Moves the state out; the scenario keeps an emptied one.
  CrosslineCountingScenarioStateObject takeStateObject() { return std::move(state_); }
  // The countdown lives in the state, so it survives a reconfiguration.
  int getPassthrough() const { return state_.getPassthroughCountdown(); }
  void resetPassthrough() { state_.resetPassthrough(); }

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
  OccupancyInAreaScenarioStateObject& getStateObject() { return state_; }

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
