// What the overlays draw of one fused scene of one device: every scenario's
// objects (at most one entry per object id) and the lines and areas of the
// counting and occupancy scenarios with their counts.
//
//   Channel::sendMessage(std::make_shared<RenderMessage>(device, time, std::move(objects), std::move(data)));
#pragma once

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "app/bus/Message.h"
#include "counting/scene/AnalyzedScene.h"
#include "counting/scene/CountingScene.h"
#include "counting/scene/FenceAlarmDirection.h"
#include "ovk/geometry/Geometry.h"

namespace scw {

struct CrosslineCountingScenarioRenderData {
  int scenarioId = 0;
  std::vector<ovk::Geometry::Polyline> segments;
  std::map<std::string, int> accumulatedCounts;
  FenceAlarmDirection alarmDirection = FenceAlarmDirection::LeftToRight;
};

struct OccupancyInAreaScenarioRenderData {
  int scenarioId = 0;
  ovk::Geometry::Polygon includeArea;
  std::map<std::string, int> occupancies;
  bool alarming = false;
};

using RenderObject = std::variant<AnalyzedSceneObject, CountSceneObject>;
using RenderData = std::variant<CrosslineCountingScenarioRenderData, OccupancyInAreaScenarioRenderData>;

class RenderMessage : public Message {
 public:
  static const std::string type;  // "render"

  RenderMessage(int deviceNbr, long long timestamp, std::vector<RenderObject>&& objects,
                std::vector<RenderData>&& renderData);
  ~RenderMessage() override;

  int getDeviceNbr() const { return deviceNbr_; }
  long long getTimestamp() const { return timestamp_; }  // monotonic microseconds
  const std::vector<RenderObject>& getObjects() const { return objects_; }
  const std::vector<RenderData>& getRenderData() const { return renderData_; }

 private:
  const int deviceNbr_;
  const long long timestamp_;
  const std::vector<RenderObject> objects_;
  const std::vector<RenderData> renderData_;
};

}  // namespace scw
