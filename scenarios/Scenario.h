// The base of the alarm scenarios (motion, fence, missing hard hat): the
// scenario id and kind, its PTZ preset, the device's aspect ratio, the
// ordered object filters, the scenario-level alarm state with its hold time,
// and the visual-log drawings they share.
//
//   scenario.insertFilter(std::make_unique<ShortLivedFilter>(2'000'000, "3"));
//   auto results = scenario.analyzeImpl(scene);   // one result per analysed object
//
// The alarm state is held on the steady clock (ovk::clock) in whole seconds.
#pragma once

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/ConfigScenarios.h"
#include "config/ConfigTypes.h"
#include "counting/scene/AnalyzedScene.h"
#include "overlay/visuallog/VisualLog.h"
#include "ovk/sys/Clock.h"
#include "scenarios/Filter.h"
#include "scenarios/ParsedScene.h"
#include "scenarios/ScenarioBase.h"
#include "scenarios/TrackingObject.h"

namespace scw {

class Scenario : public ScenarioBase<AnalyzedSceneObject> {
 public:
  // Not bound to a PTZ preset.
  static constexpr int kNoPtzPreset = -2;

  Scenario(const Config::Scenario& config, int alarmStateSeconds, ConfigScenarioUtility::Type type, bool motionMode);

  int getId() const { return id_; }
  ConfigScenarioUtility::Type getType() const { return type_; }
  bool isInAlarmState() const { return inAlarmState_; }
  void setPtzPreset(int preset) { ptzPreset_ = preset; }
  int getPtzPreset() const { return ptzPreset_; }
  void setAspectRatio(float aspectRatio) { aspectRatio_ = aspectRatio; }
  float getAspectRatio() const { return aspectRatio_; }
  bool isMotionMode() const { return motionMode_; }

  void insertFilter(std::unique_ptr<Filter> filter);
  void updateFilterData(TrackingObject& object);
  bool isAnyFilterStoppingAlarm(const TrackingObject& object) const;
  // The names of the stopping filters, in filter order.
  std::vector<std::string> getFiltersStoppingAlarm(const TrackingObject& object) const;
  // The names of all filters, in filter order.
  std::vector<std::string> getFilterNames() const {
    std::vector<std::string> names;
    for (const auto& filter : filters_) names.push_back(filter->name());
    return names;
  }
  // The first swaying filter of the list, when there is one.
  void updateSwayingFilter(TrackingObject& object);
  bool isObjectSwaying(const TrackingObject& object) const;

  // Enters (or restarts) the alarm state now.
  void triggerAlarmState();
  // Leaves the alarm state once alarmStateSeconds whole seconds have passed
  // since the last trigger.
  void exitAlarmStateIfExpired();
  // Enters the alarm state when the id is this scenario's, else leaves it.
  void handleSendAlarm(int scenarioId);
  // The entry its results hold for its own area or fence while it is in its
  // alarm state; none for a scenario without one.
  virtual std::optional<AnalyzedSceneObject> areaEntry() const { return std::nullopt; }

  // Where the drawings go; the do-nothing visual log by default.
  void setVisualLog(std::shared_ptr<VisualLog> visualLog) { visualLog_ = std::move(visualLog); }

  void logIncludeArea(VisualLog& log, const ovk::Geometry::Polygon& includeArea) const;
  void logFilteredObject(VisualLog& log, const TrackingObject& object) const;
  void logTrackingObjectTriggerBox(VisualLog& log, const TrackingObject& object) const;

 protected:
  VisualLog& visualLog() { return *visualLog_; }

 private:
  int id_;
  int alarmStateSeconds_;
  int ptzPreset_ = kNoPtzPreset;
  ConfigScenarioUtility::Type type_;
  bool motionMode_;
  float aspectRatio_ = 1.0f;
  std::vector<std::unique_ptr<Filter>> filters_;
  bool inAlarmState_ = false;
  ovk::clock::SteadyTime alarmTriggerTime_{};
  std::shared_ptr<VisualLog> visualLog_;
};

// Builds visual-log tag names: parts joined by ".", numbers zero-filled.
//   VisualLogTagBuilder().append("trigger_boxes").appendNumber(42, 5).append("human").str()
//   gives "trigger_boxes.00042.human"
class VisualLogTagBuilder {
 public:
  VisualLogTagBuilder& append(const std::string& text);
  VisualLogTagBuilder& appendNumber(int number, int width);
  std::string str() const { return text_.str(); }

 private:
  void separate();

  std::ostringstream text_;
  int partCount_ = 0;
};

// A duration for the visual log: 3'723'000'000 gives "1h2m3s", 45'000'000 gives "45s".
std::string formatDwellDuration(long long microseconds);

// The result of one analysed object: its bounding-box rectangle, class
// scores, id, velocity, the state, attributes, confident flag, speed,
// distance, tags and trail; no loitering progress, not expired.
AnalyzedSceneObject analyzedSceneObjectOf(const TrackingObject& object, const AlarmDetectionState& state);
// The entry an area scenario in its alarm state adds for its include area:
// the area, class "includeArea" with score 0, the scenario's id, alarming.
AnalyzedSceneObject includeAreaResultOf(const SharedValue<ovk::Geometry::Polygon>& includeArea, int scenarioId,
                                        bool confident);

// The visual-log entry of an object that filters block: its box in purple
// and the blocking filters' names at its bottom-left ("blocked.00042.human").
// Nothing when no filter blocks it or it has no class.
void drawBlockedObject(VisualLog& log, const TrackingObject& object, const std::vector<std::string>& blocking);
// The trigger box of a confident, classified object ("trigger_boxes.00042.human").
void drawTriggerBox(VisualLog& log, const TrackingObject& object);

// The bounding box of a polygon as an upright box.
ovk::Geometry::Box boundingBoxOf(const ovk::Geometry::Polygon& polygon);

}  // namespace scw
