/*
 * Dispatches bus messages to fusions held in a map keyed by source id. Scenes only look the map
 * up; a fusion is created or removed solely when a configuration is applied. A scene whose source
 * has no fusion is dropped, with a warning for video scenes and silently for tracked and
 * calibration scenes.
 */
#include "fusion/FusionMessageRouter.h"

#include <set>
#include <utility>

#include "ovk/sys/Log.h"

namespace scw {

// The initializers read the parameters, not the members of the same name. Config and curves are
// kept as the router's own copies, because fusions are still built from them when later
// configurations arrive.
FusionMessageRouter::FusionMessageRouter(const FusionConfig& config, const PrecisionRecallCurveMap& curves,
                                         std::function<void(FusedScene)> fusedSceneCallback,
                                         std::shared_ptr<VisualLog> visualLog)
    : fusionConfig(config),
      precisionRecallCurves(curves),
      fusedSceneCallback(std::move(fusedSceneCallback)),
      visualLog(std::move(visualLog)) {}

void FusionMessageRouter::route(const std::shared_ptr<Message>& message) {
  visitFusionMessage(
      message, [this](const auto& video) { handleVideoSceneMessage(video); },
      [this](const auto& tracked) { handleTrackedSceneMessage(tracked); },
      [this](const auto& configuration) { handleNewConfigurationMessage(configuration); },
      [this](const auto& calibration) { handleCalibrationSceneMessage(calibration); });
}

void FusionMessageRouter::handleVideoSceneMessage(const std::shared_ptr<VideoSceneMessage>& message) {
  const int source = message->getScene().source;
  const auto found = fusions.find(source);
  if (found == fusions.end()) {
    ovk::log::write(LOG_WARNING, "Unable to pass Video::Scene to fusion. No fusion set up with source id %d\n", source);
    return;
  }
  found->second->update(message);
}

void FusionMessageRouter::handleTrackedSceneMessage(const std::shared_ptr<TrackedSceneMessage>& message) {
  const auto found = fusions.find(message->getSourceId());
  if (found != fusions.end()) found->second->update(message);
}

void FusionMessageRouter::handleCalibrationSceneMessage(const std::shared_ptr<CalibrationSceneMessage>& message) {
  const auto found = fusions.find(message->getSourceId());
  if (found != fusions.end()) found->second->update(message);
}

// The map is adjusted first, so that fusions created for this configuration receive it too and
// removed ones do not.
void FusionMessageRouter::handleNewConfigurationMessage(const std::shared_ptr<NewConfigurationMessage>& message) {
  removeAndAddNewSourceIds(message->getConfiguration());
  for (auto& [id, fusion] : fusions) fusion->update(message);
}

// With fusions 1 and 2 and non-radar devices 2 and 3, fusion 1 is erased, 2 is left untouched with
// its state, and 3 is created. The set folds duplicate device ids into one.
void FusionMessageRouter::removeAndAddNewSourceIds(const Configuration& configuration) {
  std::set<int> wanted;
  for (const Config::Device& device : configuration.getDevices()) {
    if (device.getType() != "radar") wanted.insert(device.getId());
  }
  // erase returns the following iterator; advancing an erased one would be undefined.
  for (auto it = fusions.begin(); it != fusions.end();) it = wanted.count(it->first) ? std::next(it) : fusions.erase(it);
  for (const int id : wanted) {
    if (fusions.count(id) != 0) continue;
    fusions.emplace(id, std::make_unique<VodKinetFusion>(fusionConfig, precisionRecallCurves, id, fusedSceneCallback,
                                                         visualLog));
  }
}

// The router keeps ownership, so the pointer dangles once a configuration drops the source.
const VodKinetFusion* FusionMessageRouter::getFusion(int sourceId) const {
  const auto found = fusions.find(sourceId);
  return found == fusions.end() ? nullptr : found->second.get();
}

}  // namespace scw
