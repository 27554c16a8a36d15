// Turns the configured scenarios into running ones: the scenario device of
// a device number with its trigger-strategy factory, a scenario's fitted
// perspective, and the fence, motion and missing-hard-hat scenarios with
// their protection-area properties and ordered filters.
//
//   ScenarioDevice& device = ensureScenarioDevice(config.devices.front(), devices, video);
//   std::unique_ptr<MotionScenario> motion;
//   buildMotionScenario(motion, config, perspectives, device, analytics);
//   device.insertScenario(std::move(motion));
//
// A scenario that cannot be built from what the configuration and the
// capabilities give (no video source for its device, an unset source value,
// an unknown perspective id or class) throws ScenarioBuildError before
// anything is changed; the handler skips that scenario and keeps the rest.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "app/params/Capabilities.h"
#include "config/ConfigScenarios.h"
#include "config/ConfigTypes.h"
#include "scenarios/MissingHardHatScenario.h"
#include "scenarios/MotionScenario.h"
#include "scenarios/ProtectionArea.h"
#include "scenarios/Scenario.h"
#include "scenarios/TriggerStrategy.h"
#include "scenarios/handler/AlarmDecision.h"
#include "scenarios/handler/ScenarioDevice.h"

namespace scw {

class ScenarioBuildError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The ten class names a scenario without classes watches.
std::set<std::string> allClassNames();

// The polygon of a configured vertex list (x, y pairs).
ovk::Geometry::Polygon polygonOf(const Config::VertexList& vertices);

// The real-world size filter of a scenario with a perspective, scaled to the device's aspect ratio.
std::unique_ptr<Filter> sizeFilterRealWorld(const Config::SizeFilter& size, const ScenarioDevice& device,
                                            const Perspective& perspective, const std::string& key);

// Makes sure `devices` holds a device for the number: an existing one with
// the source's aspect ratio is kept (factory and PTZ state included), one
// with another aspect ratio is replaced.
// A new device's verdicts hold what only the tracker decides trackerAwayHold.
ScenarioDevice& ensureScenarioDevice(int deviceNbr, std::map<int, std::unique_ptr<ScenarioDevice>>& devices,
                                     const std::map<int, VideoSourceParams>& videoSources,
                                     std::chrono::microseconds trackerAwayHold = AlarmDecision::trackerAwayHold);

// Empty when the scenario names no perspective or the perspective has no bars.
std::optional<Perspective> getScenarioPerspective(const Config::Scenario& scenario,
                                                  const std::map<int, Config::Perspective>& perspectives);

// One entry per condition type of the include area's conditions, the first
// condition of a type winning; an unknown type is logged and kept as type 4.
ProtectionArea::Properties makeProtectionAreaProperties(const Config::IncludeArea& includeArea);

// How the scenario's alarm is decided: a motion or missing-hard-hat
// scenario needs the motion tracker when some class it watches (or, without
// classes, any object) has no time-in-area condition, which would keep a
// standing object alarming without the tracker; a fence's alarm is a
// crossing, which needs no tracker to stand by. The setup holds all of the
// scenario's configuration that decides its alarm (the bars of its
// perspective among `perspectives` included), not its name.
AlarmDecision::Terms alarmDecisionTermsOf(const Config::MotionScenario& scenario,
                                          const std::map<int, Config::Perspective>& perspectives = {});
AlarmDecision::Terms alarmDecisionTermsOf(const Config::FenceScenario& scenario,
                                          const std::map<int, Config::Perspective>& perspectives = {});

std::unique_ptr<Scenario> buildFenceScenario(const Config::FenceScenario& scenario,
                                             const std::map<int, Config::Perspective>& perspectives,
                                             ScenarioDevice& device,
                                             const ParamSnapshot<AnalyticsCapabilities>& capabilities);

void buildMotionScenario(std::unique_ptr<MotionScenario>& out, const Config::MotionScenario& scenario,
                         const std::map<int, Config::Perspective>& perspectives, const ScenarioDevice& device,
                         const ParamSnapshot<AnalyticsCapabilities>& capabilities);

void buildMissingHardHatScenario(std::unique_ptr<MissingHardHatScenario>& out,
                                 const Config::MotionScenario& scenario,
                                 const std::map<int, Config::Perspective>& perspectives,
                                 const ScenarioDevice& device);

}  // namespace scw
