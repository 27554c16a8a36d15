// The parsed scenario configuration shared by the scenarios, overlays,
// events and the HTTP API: devices, scenarios, stream drawings and
// perspectives, with the queries the rest of the program reads it through.
//
//   for (const Config::Scenario* scenario : configuration.getAllScenarios()) use(scenario->id);
//
// Walks over all scenarios go fence, motion, crossline counting, occupancy
// in area, each list in document order. The pointer lists that the queries
// return point into the configuration and are valid while it is unchanged.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/ConfigScenarios.h"
#include "config/ConfigTypes.h"

namespace scw {

class Configuration {
 public:
  Configuration() = default;
  Configuration(const std::vector<Config::Device>& devices, const Config::Scenarios& scenarios,
                const std::vector<Config::StreamDrawing>& streamDrawings,
                const std::map<int, Config::Perspective>& perspectives)
      : devices_(devices),
        scenarios_(scenarios),
        streamDrawings_(streamDrawings),
        perspectives_(perspectives) {}

  const std::vector<Config::Device>& getDevices() const { return devices_; }
  const Config::Scenarios& getScenarios() const { return scenarios_; }
  // The scenarios that pruning set aside: stored, but not run, as their
  // first device is inactive (or they name none). They keep their counting
  // files, and the HTTP API knows them as stored.
  const Config::Scenarios& getInactiveScenarios() const { return inactiveScenarios_; }
  const std::map<int, Config::Perspective>& getPerspectives() const { return perspectives_; }

  // Copies of the first entry with that id.
  std::optional<Config::Device> getDevice(int id) const;
  std::optional<Config::StreamDrawing> getStreamDrawing(int id) const;

  std::vector<const Config::Scenario*> getAllScenarios() const;
  std::vector<Config::Scenario*> getAllScenarios();
  std::vector<int> getScenarioIds() const;
  std::vector<int> getScenarioIds(ConfigScenarioUtility::Type kind) const;
  std::vector<int> getInactiveScenarioIds(ConfigScenarioUtility::Type kind) const;
  std::vector<const Config::CrosslineCountingScenario*> getCountScenarios() const;
  std::vector<const Config::OccupancyInAreaScenario*> getOccupancyInAreaScenarios() const;
  // The fence scenarios, then the motion scenarios.
  std::vector<const Config::Scenario*> getAlarmScenarios() const;

  // Every class some scenario asks for; scenarios without classifications add none.
  std::set<std::string> getRequestedClasses() const;
  // Each scenario's classes (empty without classifications); a repeated id keeps the last.
  std::map<int, std::set<std::string>> getRequestedScenarioClasses() const;

  // Drops every stream drawing and every scenario's metadata-overlay number.
  void removeStreamDrawings();

  // Keeps the active devices, the scenarios whose first device is one of
  // them (grouped by device, in document order) and the perspectives those
  // scenarios use. The other scenarios (a scenario without devices has no
  // first device) are set aside, in document order.
  void pruneInactiveDevices();

 private:
  std::vector<Config::Device> devices_;
  Config::Scenarios scenarios_;
  Config::Scenarios inactiveScenarios_;
  std::vector<Config::StreamDrawing> streamDrawings_;
  std::map<int, Config::Perspective> perspectives_;
};

}  // namespace scw
