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
#include <set>
#include <string>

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

// The event-interval writer of a scenario (2 buckets of 60 s); empty when
// not enabled or when the file cannot be set up (logged).
std::optional<CrosslineIntervalWriter> makeCrosslineEventIntervalWriter(int id, const std::set<std::string>& classes,
                                                                        bool enabled);
std::optional<OccupancyIntervalWriter> makeOccupancyEventIntervalWriter(int id, const std::set<std::string>& classes,
                                                                        bool enabled);

// Both builders, as the scenario handler takes them.
ScenarioHandler::CountingBuilders countingBuilders();

}  // namespace scw
