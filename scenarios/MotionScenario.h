// The motion scenario: alarms for objects inside an include area and
// outside its exclude areas, at once (motion in area) or, for the classes
// with a time-in-area condition, once they have been inside long enough
// (loitering). Each scene gives one result per analysed object, plus one
// for the include area while the scenario is in its alarm state.
//
// A filter that held an in-area object back still lets it alarm when it
// lets go within 10 s (the retroactive alarm), and the time of a lost
// person goes on in a new track that appears at the same place.
//
//   MotionScenario scenario(config, 3, false, include, properties, excludes, capabilities);
//   for (const AnalyzedSceneObject& result : scenario.analyzeImpl(scene)) ...
#pragma once

#include <string>
#include <vector>

#include "app/params/Capabilities.h"
#include "config/ConfigScenarios.h"
#include "scenarios/ProtectionArea.h"
#include "scenarios/Scenario.h"

namespace scw {

// The loitering path's memory of one object, under the scenario's key.
class LoiteringScenarioExternalData : public TrackingObjectExternalData {
 public:
  LoiteringScenarioExternalData(const std::string& key, bool triggeredWhileFiltered)
      : TrackingObjectExternalData(key), triggeredWhileFiltered(triggeredWhileFiltered) {}

  // Adds the time since the last update while alarming; stamps the update.
  void updateAlarmDurationInfo(bool alarming, long long now);
  void resetAlarmDurationInfo();
  bool isAlarmExpired(long long limitUs) const { return alarmDuration > limitUs; }

  // Triggered while a filter stopped it: stays triggered until it alarms once.
  bool triggeredWhileFiltered;
  long long alarmDuration = 0;    // microseconds alarming
  long long lastAlarmUpdate = 0;  // scene time; 0 is none
};

class MotionScenario : public Scenario {
 public:
  // Throws std::runtime_error "Parameter value is unset: hasReId" when the
  // capability is unset.
  MotionScenario(const Config::MotionScenario& config, int alarmStateSeconds, bool motionMode,
                 const ovk::Geometry::Polygon& includeArea, const ProtectionArea::Properties& properties,
                 const std::vector<ovk::Geometry::Polygon>& excludeAreas,
                 const ParamSnapshot<AnalyticsCapabilities>& capabilities);

  std::string getFusionProfile() const override { return fusionProfile_; }
  std::vector<AnalyzedSceneObject> analyzeImpl(const ParsedScene& scene) override;
  std::optional<AnalyzedSceneObject> areaEntry() const override { return includeAreaResult(); }

  AnalyzedSceneObject analyze_motion(TrackingObject& object, long long now);
  AnalyzedSceneObject analyze_loitering(TrackingObject& object, long long now);
  // The lost people whose time goes on as dropped time: those that handed
  // it to no current object and had some progress.
  std::vector<TrackingObject*> handleDeletedLoiteringObjects(const ParsedScene& scene) const;

  // The object's loitering record, created when missing.
  LoiteringScenarioExternalData* getData(TrackingObject& object) const;
  // The alarm has lasted longer than the class's alarm time (never without one).
  bool hasAlarmExpired(TrackingObject& object);
  void updateAlarmDurationInfo(TrackingObject& object, const AlarmDetectionState& state,
                               const ProtectionArea::Result& areaResult, long long now);
  float getLoiteringProgress(TrackingObject& object, long long now) const;

  void logDwellingObject(VisualLog& log, const ParsedScene& scene, TrackingObject& object);

 private:
  void resolveFusionProfile(const AnalyticsCapabilities& capabilities, const ProtectionArea::Properties& properties,
                            const Config::MotionScenario& config);
  AnalyzedSceneObject resultOf(const TrackingObject& object, const AlarmDetectionState& state) const;
  AnalyzedSceneObject includeAreaResult() const;

  ProtectionArea protectionArea_;
  DataKey key_;
  std::string fusionProfile_;
  bool hasReId_;
  SharedValue<ovk::Geometry::Polygon> includeAreaShape_;  // as configured, for the include-area entry
};

}  // namespace scw
