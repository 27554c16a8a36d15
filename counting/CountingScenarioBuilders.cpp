/*
 * Turns a configured counting scenario into an analysis object ready to take scenes. Each builder
 * first checks the configuration, then either adapts the state handed over or makes a fresh one
 * with its own writers, and moves that state into the new analysis. Filters and the PTZ preset
 * follow, and the result reaches the out parameter last, so a build that throws leaves the
 * caller's pointer as it was.
 */
#include "counting/CountingScenarioBuilders.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/constants/Constants.h"
#include "counting/CrosslineCounting.h"
#include "counting/OccupancyInArea.h"
#include "counting/state/CountingFiles.h"
#include "counting/state/ScenarioSetups.h"
#include "scenarios/Filter.h"
#include "scenarios/handler/ScenarioBuilders.h"

namespace scw {

namespace {

// The configured classes; without subclasses each must have a top class,
// else the scenario is left out.
std::set<std::string> countedClassesOf(const Config::Scenario& scenario,
                                       const ParamSnapshot<AnalyticsCapabilities>& capabilities) {
  if (!scenario.objectClassifications) throw ScenarioBuildError("no object classifications");
  const ParamValue<bool>& subclasses = capabilities.get<AnalyticsCapabilities>().subclassesAvailable;
  // An unset capability is an error of its own and is not taken for "no subclasses", which would
  // judge the classes by a value nobody has supplied.
  if (!subclasses.isSet()) throw ScenarioBuildError(std::string("parameter value is unset: ") + subclasses.name);
  const std::set<std::string>& classes = scenario.objectClassifications->classes;
  if (!subclasses.get()) {
    for (const std::string& name : classes) {
      // One such class rejects the whole scenario; the remaining classes are not counted without
      // it.
      if (classToTopClass.count(name) == 0)
        throw ScenarioBuildError("class '" + name + "' cannot be counted without subclasses");
    }
  }
  return classes;
}

// Leaves the target's preset alone when the device is no PTZ device or the configuration has no
// preset list. A list that is present but empty sets kNoPreset, and of several presets only the
// first counts: {3, 5} gives 3.
template <typename Target>
void assignPtzPreset(Target& target, const Config::Scenario& scenario, const ScenarioDevice& device) {
  if (!device.isPtzDevice() || !scenario.presets) return;
  target.setPtzPreset(scenario.presets->empty() ? ScenarioDevice::kNoPreset : scenario.presets->front());
}

// A kept state's event intervals as configured. Compared with what the state
// has switched on, not with its writer: a set-up still refused stays on (its
// retry goes on, its failure is not logged again, its intervals not restarted),
// and switching off drops the retry, so no writer comes later.
template <typename State, typename Make>
void switchEventIntervals(State& state, bool on, Make&& make) {
  // Returning here also means make() is not called, so an unchanged setting creates no second
  // writer. It runs for a switch in either direction, with the new setting captured by the
  // caller's lambda.
  if (on == state.eventIntervalsOn()) return;
  state.getEventIntervalTimer().setEventIntervalTimer(on);  // on: intervals start now
  state.setEventIntervalCounter(make());
}

}  // namespace

// Everything up to the class check can throw while the kept state is still untouched. From there
// on the state is changed in place and then moved from, so the caller must not use it after the
// call.
void buildCrosslineCountingScenario(std::unique_ptr<CrosslineCountingScenario>& out,
                                    const Config::CrosslineCountingScenario& scenario,
                                    const std::map<int, Config::Perspective>& perspectives, ScenarioDevice& device,
                                    std::optional<CrosslineCountingScenarioStateObject>&& state,
                                    const ParamSnapshot<AnalyticsCapabilities>& capabilities) {
  const std::optional<Perspective> perspective = getScenarioPerspective(scenario, perspectives);
  const std::vector<float> xy(scenario.countingLine.vertices.begin(), scenario.countingLine.vertices.end());
  // Vertices lie flat as x, y, x, y, so two of them need four floats. The division by two below
  // turns floats back into vertices: 6 floats make a line of 3.
  if (xy.size() < 4) throw ScenarioBuildError("a counting line needs two vertices");
  const ovk::Geometry::Polyline line(xy.data(), static_cast<int>(xy.size() / 2));
  // Any configured value other than leftToRight ends up as RightToLeft; no error is raised for an
  // unknown one.
  const FenceAlarmDirection direction = scenario.countingLine.countingDirection == Keys::leftToRight
                                            ? FenceAlarmDirection::LeftToRight
                                            : FenceAlarmDirection::RightToLeft;
  const std::set<std::string> classes = countedClassesOf(scenario, capabilities);
  const int id = scenario.id;
  const bool intervals = scenario.eventInterval.enabled;

  std::unique_ptr<CrosslineCountingAnalysis> result;
  if (state) {
    // The kept state still carries the previous configuration's settings, so each one that may
    // have changed is set again here, while the state object itself, with what it has counted,
    // lives on.
    state->updateClasses(classes);
    state->reconfigurePassthrough(scenario.passthroughConfiguration);
    // Both branches are needed: without the clearing one, a timed reset switched off in the
    // configuration would stay active in the kept state.
    if (scenario.accumulatedCounts.timedResetEnabled)
      state->setTimedResetAccumulatedCounts();
    else
      state->clearTimedResetAccumulatedCounts();
    // The writer uses the set-up the state already holds, not a new one from ScenarioSetups. The
    // lambda reads the state by reference, so this has to come before the state is moved into the
    // analysis.
    switchEventIntervals(*state, intervals,
                         [&] { return makeCrosslineEventIntervalWriter(id, classes, intervals, state->getSetup()); });
    result = std::make_unique<CrosslineCountingAnalysis>(scenario, line, direction, std::move(*state));
  } else {
    // One set-up is shared by the history writer, the event interval writer and the state, which
    // later hands it out again through getSetup() when a new configuration keeps the state.
    const ScenarioSetup setup = ScenarioSetups::instance().of(Keys::crosslinecounting, id);
    CrosslineCountingScenarioStateObject fresh(
        id, classes, scenario.passthroughConfiguration, scenario.accumulatedCounts, capabilities,
        makeCrosslineHistoryWriter(id, classes, setup), crosslineCountingAccumulationPrefix, intervals,
        makeCrosslineEventIntervalWriter(id, classes, intervals, setup), setup);
    result = std::make_unique<CrosslineCountingAnalysis>(scenario, line, direction, std::move(fresh));
  }

  const std::string key = std::to_string(id);
  // The size filter needs real-world dimensions and is left out when the scenario has no
  // perspective, even if one is configured.
  if (scenario.sizePerspectiveFilter && perspective)
    result->insertFilter(sizeFilterRealWorld(*scenario.sizePerspectiveFilter, device, *perspective, key));
  result->insertFilter(std::make_unique<ObjectClassificationFilter>(classes));
  result->insertFilter(std::make_unique<LowConfidenceFilter>());
  // This one goes to the visual filters: it has a say in whether an object is shown, not in
  // whether it counts. The filters inserted above can hold a count back.
  result->insertVisualFilter(std::make_unique<ConfirmedMotionFilter>(classes));
  assignPtzPreset(*result, scenario, device);
  out = std::move(result);
}

// Follows the same course as the crossline builder, but its state has no passthrough or
// accumulated counts to bring up to date.
void buildOccupancyInAreaScenario(std::unique_ptr<OccupancyInAreaScenario>& out,
                                  const Config::OccupancyInAreaScenario& scenario,
                                  const std::map<int, Config::Perspective>& perspectives, ScenarioDevice& device,
                                  std::optional<OccupancyInAreaScenarioStateObject>&& state,
                                  const ParamSnapshot<AnalyticsCapabilities>& capabilities) {
  const std::optional<Perspective> perspective = getScenarioPerspective(scenario, perspectives);
  std::vector<ovk::Geometry::Polygon> excludes;
  for (const Config::ExcludeArea& area : scenario.excludeAreas) excludes.push_back(polygonOf(area.vertices));
  const ovk::Geometry::Polygon include = polygonOf(scenario.includeArea.vertices);
  const std::set<std::string> classes = countedClassesOf(scenario, capabilities);
  const int id = scenario.id;
  const bool intervals = scenario.eventInterval.enabled;

  // Both branches fill this one variable, so the analysis is constructed in a single place
  // whichever way the state came about.
  std::optional<OccupancyInAreaScenarioStateObject> kept;
  if (state) {
    state->updateClasses(classes);
    switchEventIntervals(*state, intervals,
                         [&] { return makeOccupancyEventIntervalWriter(id, classes, intervals, state->getSetup()); });
    kept.emplace(std::move(*state));
  } else {
    const ScenarioSetup setup = ScenarioSetups::instance().of(Keys::occupancyInArea, id);
    kept.emplace(id, classes, capabilities, makeOccupancyHistoryWriter(id, classes, setup),
                 makeOccupancyEventIntervalWriter(id, classes, intervals, setup), setup, intervals);
  }
  // The state is moved out of kept here, so kept holds nothing useful afterwards.
  auto result = std::make_unique<OccupancyInAreaAnalysis>(scenario, include, classes, capabilities, std::move(*kept),
                                                          scenario.thresholdConfiguration, excludes);
  result->setAspectRatio(device.getAspectRatio());

  const std::string key = std::to_string(id);
  if (scenario.sizePerspectiveFilter && perspective)
    result->insertFilter(sizeFilterRealWorld(*scenario.sizePerspectiveFilter, device, *perspective, key));
  result->insertFilter(std::make_unique<LowConfidenceFilter>());
  result->insertFilter(std::make_unique<ObjectClassificationFilter>(classes));
  assignPtzPreset(*result, scenario, device);
  out = std::move(result);
}

// The entries are matched by position: crossline first, then occupancy.
ScenarioHandler::CountingBuilders countingBuilders() {
  return {buildCrosslineCountingScenario, buildOccupancyInAreaScenario};
}

}  // namespace scw
