// Keeps one VodKinetFusion per configured video device and hands each
// video, tracked and calibration scene to the fusion of its source; a new
// configuration re-keys the fusions (devices that stay keep their state)
// and then reaches every fusion. The fusion adapter posts what the fusions
// produce; the radar-video fusion embeds a router of its own.
//
//   FusionMessageRouter router(config, curves, [](FusedScene scene) { use(scene); });
//   router.route(message);  // on the bus dispatcher
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "app/bus/Message.h"
#include "config/Configuration.h"
#include "fusion/FusionConfig.h"
#include "fusion/PrecisionRecallCurveMap.h"
#include "fusion/VodKinetFusion.h"
#include "fusion/scene/FusionScenes.h"
#include "overlay/visuallog/VisualLog.h"

namespace scw {

class FusionMessageRouter {
 public:
  FusionMessageRouter(const FusionConfig& config, const PrecisionRecallCurveMap& curves,
                      std::function<void(FusedScene)> fusedSceneCallback,
                      std::shared_ptr<VisualLog> visualLog = makeVisualLog());

  // Any other message, or none, is ignored.
  void route(const std::shared_ptr<Message>& message);

  void handleVideoSceneMessage(const std::shared_ptr<VideoSceneMessage>& message);
  void handleTrackedSceneMessage(const std::shared_ptr<TrackedSceneMessage>& message);
  void handleCalibrationSceneMessage(const std::shared_ptr<CalibrationSceneMessage>& message);
  void handleNewConfigurationMessage(const std::shared_ptr<NewConfigurationMessage>& message);
  // One fusion per device whose type is not "radar", active or not.
  void removeAndAddNewSourceIds(const Configuration& configuration);

  // The fusion of the source, or null.
  const VodKinetFusion* getFusion(int sourceId) const;

 private:
  FusionConfig fusionConfig;
  PrecisionRecallCurveMap precisionRecallCurves;
  std::function<void(FusedScene)> fusedSceneCallback;
  std::shared_ptr<VisualLog> visualLog;
  std::map<int, std::unique_ptr<VodKinetFusion>> fusions;
};

}  // namespace scw
