#include "counting/CountingScenarioBuilders.h"

#include <syslog.h>

#include "ovk/sys/Log.h"

namespace scw {

void buildCrosslineCountingScenario(std::unique_ptr<CrosslineCountingScenario>& out,
                                    const Config::CrosslineCountingScenario& scenario,
                                    const std::map<int, Config::Perspective>&, ScenarioDevice&,
                                    std::optional<CrosslineCountingScenarioStateObject>&&,
                                    const ParamSnapshot<AnalyticsCapabilities>&) {
  out.reset();
  ovk::log::write(LOG_WARNING, "Crossline counting scenario %d left out: counting is not available\n", scenario.id);
}

void buildOccupancyInAreaScenario(std::unique_ptr<OccupancyInAreaScenario>& out,
                                  const Config::OccupancyInAreaScenario& scenario,
                                  const std::map<int, Config::Perspective>&, ScenarioDevice&,
                                  std::optional<OccupancyInAreaScenarioStateObject>&&,
                                  const ParamSnapshot<AnalyticsCapabilities>&) {
  out.reset();
  ovk::log::write(LOG_WARNING, "Occupancy in area scenario %d left out: counting is not available\n", scenario.id);
}

ScenarioHandler::CountingBuilders countingBuilders() {
  return {buildCrosslineCountingScenario, buildOccupancyInAreaScenario};
}

}  // namespace scw
