// The scenario engine's bus receiver. It keeps one ScenarioDevice per device
// that has a configured scenario, rebuilds every scenario on a new
// configuration (carrying the counting states of scenarios that stay on
// their device, deleting the count and history files of scenarios that are
// gone from the stored configuration; a scenario whose camera is inactive
// keeps them), hands the fused scenes to their devices, and forwards the alarm and
// count commands and the PTZ events to every device.
//
//   auto handler = std::make_shared<ScenarioHandler>(snapshot, countingBuilders);
//   Channel::registerReceiver(handler);
//
// Everything runs on the bus dispatcher thread under the handler's mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/bus/MessageReceiver.h"
#include "app/params/Capabilities.h"
#include "config/Configuration.h"
#include "counting/scene/CountingStamps.h"
#include "scenarios/CountingScenarios.h"
#include "scenarios/handler/CarriedStates.h"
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
  // trackerAwayHold: how long the alarm verdicts hold what only the motion
  // tracker could decide (whole-program tests give a shorter one).
  ScenarioHandler(ParamSnapshot<VideoCapabilities, AnalyticsCapabilities> params, CountingBuilders builders,
                  std::chrono::microseconds trackerAwayHold = AlarmDecision::trackerAwayHold);
  ~ScenarioHandler() override;

  void receive(std::shared_ptr<Message> message) override;

 private:
  // What every builder of one configuration takes.
  struct BuildContext {
    const std::map<int, Config::Perspective>& perspectives;
    const ParamSnapshot<AnalyticsCapabilities> analytics;
  };
  struct CarriedCountingStates {
    CarriedStates<CrosslineCountingScenarioStateObject> crossline;
    CarriedStates<OccupancyInAreaScenarioStateObject> occupancy;
  };
  // The count, history and interval files of the configured scenarios.
  struct KeptFiles {
    std::set<std::string> accumulated;
    std::set<std::string> history;
    std::set<std::string> interval;
  };

  void handleFusedSceneMessage(const std::shared_ptr<Message>& message);
  // Carries the counting states, builds the scenarios kind by kind and
  // prunes the files of the scenarios that are gone.
  void handleNewConfigMessage(const std::shared_ptr<Message>& message);
  // Takes every device's counting states and empties the devices.
  CarriedCountingStates takeCountingStates(const Config::Scenarios& scenarios);
  void buildFenceScenarios(const std::vector<Config::FenceScenario>& fences, const BuildContext& context);
  void buildCrosslineCountingScenarios(const std::vector<Config::CrosslineCountingScenario>& crosslines,
                                       const BuildContext& context,
                                       CarriedStates<CrosslineCountingScenarioStateObject>& carried, KeptFiles& kept);
  void buildMotionScenarios(const std::vector<Config::MotionScenario>& motions, const BuildContext& context);
  void buildOccupancyInAreaScenarios(const std::vector<Config::OccupancyInAreaScenario>& occupancies,
                                     const BuildContext& context,
                                     CarriedStates<OccupancyInAreaScenarioStateObject>& carried, KeptFiles& kept);
  // Adds the count, history and interval files of the scenario.
  static void keepCrosslineFiles(int scenarioId, KeptFiles& kept);
  static void keepOccupancyFiles(int scenarioId, KeptFiles& kept);
  void handleSendAlarmMessage(const std::shared_ptr<Message>& message);
  void handleSendCountMessage(const std::shared_ptr<Message>& message);
  void handlePtzMovementEventMessage(const std::shared_ptr<Message>& message);
  void handlePtzPresetEventMessage(const std::shared_ptr<Message>& message);
  void handleResetAccumulatedCountsMessage(const std::shared_ptr<Message>& message);
  void handleResetPassthroughMessage(const std::shared_ptr<Message>& message);

  // Posts, for every device, the alarms the configuration just built ended
  // (AlarmsEndedMessage, empty when none did), before any scene of the new
  // scenarios.
  void postAlarmEnds();
  // Notes a scenario that now runs on the device, for the log line that
  // closes a new configuration.
  void noteApplied(const Config::Scenario& scenario, const ScenarioDevice& device);
  // One line naming every scenario that runs: id, type and its devices,
  // each by its kind in `devices` ("on camera 1 and radar 2").
  void logApplied(const Configuration& configuration);

  // The scenario's device, created or kept; null (logged) when the scenario
  // cannot run on one.
  ScenarioDevice* deviceFor(const Config::Scenario& scenario);
  // Delete every file of their folder whose path is not in keep. A history
  // file that will not go is tried again until it does. The interval folder
  // is world-writable: pruned only when it is a real directory of this
  // process's user, through its descriptor, never by a path that a link
  // could lead elsewhere meanwhile; what it keeps goes at the next
  // configuration, and is two minutes old at most.
  void pruneHistoryFiles(const std::set<std::string>& keep);
  void pruneIntervalFiles(const std::set<std::string>& keep);

  const ParamSnapshot<VideoCapabilities, AnalyticsCapabilities> paramSnapshot_;
  const CountingBuilders builders_;
  const std::chrono::microseconds trackerAwayHold_;
  std::map<int, std::unique_ptr<ScenarioDevice>> devices_;
  // What each counting scenario counts under now; its counting scenes carry
  // it, whichever device and state count them.
  CountingStamps stamps_;
  // The time of each device's latest scene (microseconds), which the ends
  // of its alarms are stamped after.
  std::map<int, long long> lastSceneTimes_;
  // Of the configuration being applied: id, type and devices of each
  // scenario built, its camera first.
  struct Applied {
    int id;
    std::string type;
    std::vector<int> devices;
  };
  std::vector<Applied> applied_;
  std::mutex mutex_;
  bool intervalDirectoryRefused_ = false;
  // The files the configuration applied last kept.
  KeptFiles lastKept_;
};

}  // namespace scw
