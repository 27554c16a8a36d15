// Builds the crossline counting and occupancy scenarios of a configuration,
// carrying over the persistent state the previous configuration left for the
// same scenario id on the same device.
//
//   auto handler = std::make_shared<ScenarioHandler>(snapshot, countingBuilders());
//
// A scenario that cannot be built (an unknown perspective, a class that
// cannot be counted without subclasses, an unset capability) throws
// ScenarioBuildError; the handler leaves that scenario out. History files
// that cannot be set up are logged and left out: the scenario still counts.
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
