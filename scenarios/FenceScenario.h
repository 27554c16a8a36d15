// The fence scenario: alarms when a tracked object crosses the configured
// fence in the configured direction and moves on past it (Fence.h decides
// per object). Each scene gives one result per analysed object, plus one
// for the fence (class "fence") while the scenario is in its alarm state.
//
//   FenceScenario scenario(config, 3, motionMode, vertices, FenceAlarmDirection::LeftToRight, capabilities);
//   scenario.insertFilter(std::make_unique<LowConfidenceFilter>());
//   for (const AnalyzedSceneObject& result : scenario.analyzeImpl(scene)) ...
#pragma once

#include <string>
#include <vector>

#include "app/params/Capabilities.h"
#include "config/ConfigScenarios.h"
#include "scenarios/Fence.h"
#include "scenarios/Scenario.h"

namespace scw {

class FenceScenario : public Scenario {
 public:
  FenceScenario(const Config::FenceScenario& config, int alarmStateSeconds, bool motionMode,
                const ovk::Geometry::Polyline& fenceVertices, FenceAlarmDirection direction,
                const ParamSnapshot<AnalyticsCapabilities>& capabilities);

  std::string getFusionProfile() const override { return fusionProfile_; }
  std::vector<AnalyzedSceneObject> analyzeImpl(const ParsedScene& scene) override;
  std::optional<AnalyzedSceneObject> areaEntry() const override { return fenceResult(); }

  const Fence& getFence() const { return fence_; }
  void updateAnchorPoints(TrackingObject& object) { fence_.updateAnchorPoints(object); }
  // Filtered when some filter stops the alarm; triggered when the fence alarms.
  AlarmDetectionState updateAlarmDetectionState(TrackingObject& object, long long now);

 private:
  void resolveFusionProfile(const AnalyticsCapabilities& capabilities, const Config::FenceScenario& config);
  AnalyzedSceneObject fenceResult() const;

  Fence fence_;
  // The fence as its own result shows it, made once.
  SharedValue<ovk::Geometry::Polygon> fencePolygon_;
  SharedValue<std::map<std::string, float>> fenceClass_{{"fence", 0.0f}};
  std::string fusionProfile_;
};

}  // namespace scw
