// Test-only fixtures of the counting tests: a crossline counting and an
// occupancy scenario built as the scenario engine builds them (carrying a
// state over when given), with their configurations, on a counting tree.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "config/ConfigScenarios.h"
#include "counting/CountingScenarioBuilders.h"
#include "counting/CrosslineCounting.h"
#include "counting/OccupancyInArea.h"
#include "counting/state/ScenarioSetups.h"
#include "counting/testing/CountingTesting.h"
#include "scenarios/TriggerStrategy.h"
#include "scenarios/handler/ScenarioDevice.h"

namespace scw::testing {

// A scenario built afresh is on record first, as the engine records it. The
// record starts empty with each test, so the files a test lays down that
// name no setup read as an earlier version's.
template <typename ConfigScenario>
void recordSetupOf(const ConfigScenario& config) {
  Config::Scenarios scenarios;
  if constexpr (std::is_same_v<ConfigScenario, Config::CrosslineCountingScenario>)
    scenarios.crosslineCountingScenarios = {config};
  else
    scenarios.occupancyInAreaScenarios = {config};
  ScenarioSetups::instance().apply(Configuration({}, scenarios, {}, {}), true);
}

// ---------------------------------------------------------------------------
// Crossline counting

inline Config::CrosslineCountingScenario lineConfig(int id, const std::string& direction = "leftToRight",
                                                    int period = 3, bool timedReset = false, bool intervals = false,
                                                    std::set<std::string> classes = {"human"}) {
  Config::AccumulatedCounts accumulated;
  accumulated.timedResetEnabled = timedReset;
  Config::CrosslineCountingScenario config(id, "line", "crosslinecounting", {1},
                                           Config::CountingLine({0.0, -1.0, 0.0, 1.0}, direction),
                                           Config::PassthroughThresholdConfiguration(true, period), accumulated,
                                           Config::EventInterval(intervals));
  config.objectClassifications = Config::Classifications(classes);
  return config;
}

class Crossline : public CountingTree {
 protected:
  explicit Crossline(const char* zone = "UTC") : CountingTree(zone) { ScenarioSetups::instance().load(); }

  // Built as the engine builds it, with a carried state when given.
  CrosslineCountingAnalysis& build(const Config::CrosslineCountingScenario& config,
                                   std::optional<CrosslineCountingScenarioStateObject> state = std::nullopt,
                                   bool subclasses = true) {
    std::unique_ptr<CrosslineCountingScenario> built;
    if (!state) recordSetupOf(config);
    buildCrosslineCountingScenario(built, config, {}, device, std::move(state), analytics(subclasses));
    scenario.reset(static_cast<CrosslineCountingAnalysis*>(built.release()));
    return *scenario;
  }

  std::vector<CountSceneObject> analyze(const ParsedScene& scene) {
    if (timesFromClock) return scenario->analyzeImpl(scene);
    return scenario->analyzeImpl(scene, local, utcTime + pt::microseconds(scene.timestamp));
  }

  // Walks object `id` along x at height y, one scene per x; the scenes' results for it.
  std::vector<CountSceneObject> walk(int id, const std::vector<float>& xs, float y = 0.0f) {
    std::vector<CountSceneObject> mine;
    for (float x : xs) {
      for (const CountSceneObject& result : analyze(scenes.frame({{id, x, y}})))
        if (result.id == id) mine.push_back(result);
    }
    return mine;
  }

  static std::vector<bool> alarming(const std::vector<CountSceneObject>& results) {
    std::vector<bool> flags;
    for (const auto& result : results) flags.push_back(result.alarmDetectionState.isAlarming());
    return flags;
  }

  ScenarioDevice device{1, 16.0f / 9.0f, false, std::make_unique<DefaultTriggerStrategyFactory>()};
  std::unique_ptr<CrosslineCountingAnalysis> scenario;
  Walk scenes;
  pt::ptime local = pt::time_from_string("2026-06-01 12:00:00");
  pt::ptime utcTime = pt::time_from_string("2026-06-01 10:00:00");
  bool timesFromClock = false;  // the one-argument analysis reads the clock facade
};

inline const std::vector<float> kEastwards = {-0.5f, -0.3f, -0.1f, 0.1f, 0.3f, 0.5f};

// ---------------------------------------------------------------------------
// Occupancy in an area

inline Config::OccupancyInAreaScenario areaConfig(int id, const Config::OccupancyThreshold& threshold,
                                                  std::set<std::string> classes = {"human"}, bool intervals = false) {
  Config::OccupancyInAreaScenario config(id, "area", "occupancyInArea", {1},
                                         Config::IncludeArea({-0.5, -0.5, -0.5, 0.5, 0.5, 0.5, 0.5, -0.5}),
                                         threshold, Config::EventInterval(intervals));
  config.objectClassifications = Config::Classifications(classes);
  return config;
}

class Occupancy : public CountingTree {
 protected:
  Occupancy() { ScenarioSetups::instance().load(); }

  OccupancyInAreaAnalysis& build(const Config::OccupancyInAreaScenario& config, bool subclasses = true,
                                 std::optional<OccupancyInAreaScenarioStateObject> state = std::nullopt) {
    std::unique_ptr<OccupancyInAreaScenario> built;
    if (!state) recordSetupOf(config);
    buildOccupancyInAreaScenario(built, config, {}, device, std::move(state), analytics(subclasses));
    scenario.reset(static_cast<OccupancyInAreaAnalysis*>(built.release()));
    return *scenario;
  }

  // n objects inside the area, the others outside.
  ParsedScene crowd(int inside, int outside = 1, std::map<std::string, float> classes = {{"human", 0.9f}}) {
    std::vector<std::tuple<int, float, float>> places;
    for (int i = 0; i < inside; ++i) places.emplace_back(i, -0.3f + 0.1f * static_cast<float>(i), 0.0f);
    for (int i = 0; i < outside; ++i) places.emplace_back(100 + i, 0.8f, 0.8f);
    return scenes.frame(places, classes);
  }

  ScenarioDevice device{1, 16.0f / 9.0f, false, std::make_unique<DefaultTriggerStrategyFactory>()};
  std::unique_ptr<OccupancyInAreaAnalysis> scenario;
  Walk scenes;
  pt::ptime utcTime = pt::time_from_string("2026-06-01 10:00:00");
};

}  // namespace scw::testing
