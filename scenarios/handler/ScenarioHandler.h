// The scenario engine's bus receiver. It keeps one ScenarioDevice per device
// that has a configured scenario, rebuilds every scenario on a new
// configuration (carrying the counting states of scenarios that stay on
// their device, deleting the count and history files of scenarios that are
// gone), hands the fused scenes to their devices, and forwards the alarm and
// count commands and the PTZ events to every device.
//
//   auto handler = std::make_shared<ScenarioHandler>(snapshot, countingBuilders);
//   Channel::registerReceiver(handler);
//
// Everything runs on the bus dispatcher thread under the handler's mutex.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "app/bus/MessageReceiver.h"
#include "app/params/Capabilities.h"
#include "config/Configuration.h"
#include "scenarios/CountingScenarios.h"
#include "scenarios/handler/ScenarioDevice.h"

namespace scw {

class ScenarioHandler : public MessageReceiver {
 public:
  // How the counting kinds get built. The program's factory hands in the
  // builders of counting/; without one, that kind is not built (its files
  // are kept all the same).
  struct CountingBuilders {
    std::function<void(std::unique_ptr<CrosslineCountingScenario>&, const Config::CrosslineCountingScenario&,
                       const std::map<int, Config::Perspective>&, ScenarioDevice&,
                       std::optional<CrosslineCountingScenarioStateObject>&&,
                       const ParamSnapshot<AnalyticsCapabilities>&)>
        crossline;
    std::function<void(std::unique_ptr<OccupancyInAreaScenario>&, const Config::OccupancyInAreaScenario&,
                       const std::map<int, Config::Perspective>&, ScenarioDevice&,
                       std::optional<OccupancyInAreaScenarioStateObject>&&,
                       const ParamSnapshot<AnalyticsCapabilities>&)>
        occupancy;
  };

  explicit ScenarioHandler(ParamSnapshot<VideoCapabilities, AnalyticsCapabilities> params);
  ScenarioHandler(ParamSnapshot<VideoCapabilities, AnalyticsCapabilities> params, CountingBuilders builders);
  ~ScenarioHandler() override;

  void receive(std::shared_ptr<Message> message) override;

  // Deletes every file of the directory whose path (directory + "/" + name)
  // is not in keep. A directory that cannot be opened removes nothing.
  static void removeFilesNotIn(const std::string& directory, const std::set<std::string>& keep);

 private:
  void handleFusedSceneMessage(const std::shared_ptr<Message>& message);
  void handleNewConfigMessage(const std::shared_ptr<Message>& message);
  void handleSendAlarmMessage(const std::shared_ptr<Message>& message);
  void handleSendCountMessage(const std::shared_ptr<Message>& message);
  void handlePtzMovementEventMessage(const std::shared_ptr<Message>& message);
  void handlePtzPresetEventMessage(const std::shared_ptr<Message>& message);
  void handleResetAccumulatedCountsMessage(const std::shared_ptr<Message>& message);
  void handleResetPassthroughMessage(const std::shared_ptr<Message>& message);

  // The scenario's device, created or kept; null (logged) when the scenario
  // cannot run on one.
  ScenarioDevice* deviceFor(const Config::Scenario& scenario);
  // The interval directory is world-writable: pruned only when it is a real
  // directory of this process's user.
  void pruneIntervalFiles(const std::set<std::string>& keep);

  const ParamSnapshot<VideoCapabilities, AnalyticsCapabilities> paramSnapshot_;
  const CountingBuilders builders_;
  std::map<int, std::unique_ptr<ScenarioDevice>> devices_;
  std::mutex mutex_;
  bool intervalDirectoryRefused_ = false;
};

}  // namespace scw
