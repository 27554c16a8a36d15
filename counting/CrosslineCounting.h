// The crossline counting scenario: follows the foot point of every tracked
// object from scene to scene and counts, per class, the objects that cross
// its counting line in the counted direction. An object counts once per
// crossing; to count again it must first move well away from where it was
// counted. A count that a filter blocks waits until the filter lets the
// object through.
//
//   CrosslineCountingAnalysis line(config, polyline, FenceAlarmDirection::LeftToRight, std::move(state));
//   auto results = line.analyzeImpl(scene);        // one result per object
//   line.getAccumulatedCounts();                   // {"human": 12, "vehicle": 3}
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/ConfigScenarios.h"
#include "overlay/visuallog/VisualLog.h"
#include "scenarios/CountingLine.h"
#include "scenarios/CountingScenarios.h"
#include "scenarios/TrackingObject.h"

namespace scw {

// What the scenario remembers of one tracked object; the object owns it.
class CrosslineCountingScenarioExternalData : public TrackingObjectExternalData {
 public:
  using Point = ovk::Geometry::PointType<float>;

  CrosslineCountingScenarioExternalData(const TrackingObject& object, const std::string& key);

  // The current foot point becomes the previous one.
  void updateFootPoints(const TrackingObject& object);
  // Previous to current foot point; empty before a previous one exists.
  std::optional<ovk::Geometry::Polyline> getTrajectory() const;

  std::optional<Point> previousFootPoint;
  std::optional<Point> currentFootPoint;
  std::optional<long long> countedAt;  // scene time of the last count
  std::optional<Point> countedAtPoint;
  std::optional<long long> lastLineCross;  // scene time of the last crossing the counted way
  bool hasPendingCount = false;            // earned, but a filter blocked it
  std::optional<Point> firstAppearancePoint;
  bool hasBeenDistantFromLine = false;
};

class CrosslineCountingAnalysis : public CrosslineCountingScenario {
 public:
  CrosslineCountingAnalysis(const Config::CrosslineCountingScenario& config, const ovk::Geometry::Polyline& line,
                            FenceAlarmDirection direction, CrosslineCountingScenarioStateObject state);

  std::string getFusionProfile() const override { return "video"; }
  // Reads the local and UTC time from the clock facade.
  std::vector<CountSceneObject> analyzeImpl(const ParsedScene& scene) override;
  std::vector<CountSceneObject> analyzeImpl(const ParsedScene& scene, boost::posix_time::ptime localTime,
                                            boost::posix_time::ptime utcTime);

  std::map<std::string, int> getAccumulatedCounts() const override;
  std::optional<EventIntervalData> getEventInterval(long long unixSeconds) override;
  const std::vector<ovk::Geometry::Polyline>& getSegments() const override { return countingLine_.getSegments(); }
  FenceAlarmDirection getAlarmDirection() const override { return countingLine_.getAlarmDirection(); }
  long getLastCountReset() const override;
  // Queues one synthetic counted object per accumulated class for the next analysis.
  void handleSendCount() override;

  void setVisualLog(std::shared_ptr<VisualLog> visualLog) { visualLog_ = std::move(visualLog); }
  const std::string& getDataKey() const { return dataKey_.name(); }
  // The object's record, made on first use.
  CrosslineCountingScenarioExternalData& getData(TrackingObject& object);

 private:
  void updateHasBeenDistantFromLine(const TrackingObject& object, CrosslineCountingScenarioExternalData& data);

  DataKey dataKey_;
  CountingLine countingLine_;
  std::vector<CountSceneObject> pendingCountObjects_;
  std::shared_ptr<VisualLog> visualLog_;
};

}  // namespace scw
