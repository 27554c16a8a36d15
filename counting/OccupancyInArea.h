// The occupancy-in-area scenario: per scene, how many objects of each
// configured class are inside its include area (and in no exclude area)
// and not stopped by a filter, with the threshold alarm on their total.
//
//   OccupancyInAreaAnalysis area(config, include, classes, capabilities, std::move(state), threshold, excludes);
//   area.analyzeImpl(scene);
//   area.getOccupancies();                    // {"human": 2, "vehicle": 0}
//   area.getAlarmStatus(scene.timestamp);     // notReached, pending, alarm or disabled
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "app/params/Capabilities.h"
#include "config/ConfigScenarios.h"
#include "overlay/visuallog/VisualLog.h"
#include "scenarios/CountingScenarios.h"
#include "scenarios/ProtectionArea.h"

namespace scw {

// Whether a count has crossed the threshold for the trigger delay. Times
// are the caller's microseconds.
class ThresholdAlarm {
 public:
  enum Status { disabled = 0, notReached = 1, pending = 2, reached = 3 };

  ThresholdAlarm(bool enabled, int level, Config::OccupancyThresholdOperator op, int triggerDelaySeconds);

  // May start or stop the delay.
  Status getAlarmStatus(int count, long long now);
  // The part of the delay that has passed, within [0, 1]; empty unless a
  // delay runs. May start or stop the delay like getAlarmStatus.
  std::optional<float> getAlarmProgress(int count, long long now);
  // The operator test alone; false for an unknown operator.
  bool isThresholdReached(int count) const;

  Config::OccupancyThresholdOperator getOperator() const { return thresholdOperator_; }
  int getLevel() const { return level_; }
  bool isPending() const { return pending_; }

 private:
  // Steps common to both questions: nothing when the delay decides.
  std::optional<Status> settle(int count);

  bool enabled_;
  int level_;
  Config::OccupancyThresholdOperator thresholdOperator_;
  int triggerDelaySeconds_;
  long long pendingSince_ = 0;
  bool pending_ = false;
};

class OccupancyInAreaAnalysis : public OccupancyInAreaScenario {
 public:
  // Throws std::out_of_range for a class without top class when subclasses
  // are not available.
  OccupancyInAreaAnalysis(const Config::OccupancyInAreaScenario& config, const ovk::Geometry::Polygon& includeArea,
                          const std::set<std::string>& classes,
                          const ParamSnapshot<AnalyticsCapabilities>& capabilities,
                          OccupancyInAreaScenarioStateObject&& state, const Config::OccupancyThreshold& threshold,
                          const std::vector<ovk::Geometry::Polygon>& excludeAreas);

  std::string getFusionProfile() const override { return "video"; }
  // Stamps the history with the clock facade's UTC time.
  std::vector<CountSceneObject> analyzeImpl(const ParsedScene& scene) override;
  std::vector<CountSceneObject> analyzeImpl(const ParsedScene& scene, boost::posix_time::ptime utcTime);

  std::map<std::string, int> getOccupancies() const override { return occupancies_; }
  OccupancyInArea::AlarmStatus getAlarmStatus(long long time) override;
  std::optional<float> getAlarmProgress(int count, long long time) override;
  std::tuple<Config::OccupancyThresholdOperator, int> getThresholdTypeAndLevel() const override;
  std::optional<OccupancyInArea::EventIntervalData> getEventInterval(long long unixSeconds) override;

  void setVisualLog(std::shared_ptr<VisualLog> visualLog) { visualLog_ = std::move(visualLog); }

 private:
  void updateOccupancies(const std::vector<CountSceneObject>& objects);

  ProtectionArea area_;
  std::map<std::string, int> occupancies_;
  bool subclassesAvailable_;
  ThresholdAlarm alarm_;
  std::shared_ptr<VisualLog> visualLog_;
};

}  // namespace scw
