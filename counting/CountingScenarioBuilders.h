// Builds the crossline counting and occupancy scenarios of a configuration,
// carrying over the persistent state the previous configuration left for the
// same scenario id on the same device.
//
//   auto handler = std::make_shared<ScenarioHandler>(snapshot, countingBuilders());
//
// The counting scenarios themselves are not in this program yet: until they
// are, these log that the scenario is left out and build nothing.
#pragma once

#include <map>
#include <memory>
#include <optional>

#include "app/params/Capabilities.h"
#include "config/ConfigScenarios.h"
#include "config/ConfigTypes.h"
#include "scenarios/CountingScenarios.h"
#include "scenarios/handler/ScenarioDevice.h"
#include "scenarios/handler/ScenarioHandler.h"

namespace scw {

void buildCrosslineCountingScenario(std::unique_ptr<CrosslineCountingScenario>& out,
                                    const Config::CrosslineCountingScenario& scenario,
                                    const std::map<int, Config::Perspective>& perspectives, ScenarioDevice& device,
                                    std::optional<CrosslineCountingScenarioStateObject>&& state,
                                    const ParamSnapshot<AnalyticsCapabilities>& capabilities);

void buildOccupancyInAreaScenario(std::unique_ptr<OccupancyInAreaScenario>& out,
                                  const Config::OccupancyInAreaScenario& scenario,
                                  const std::map<int, Config::Perspective>& perspectives, ScenarioDevice& device,
                                  std::optional<OccupancyInAreaScenarioStateObject>&& state,
                                  const ParamSnapshot<AnalyticsCapabilities>& capabilities);

// Both builders, as the scenario handler takes them.
ScenarioHandler::CountingBuilders countingBuilders();

}  // namespace scw
