// Configurations and parameters for the tests of the video input adapters.
#pragma once

#include <utility>
#include <vector>

#include "app/params/Capabilities.h"
#include "config/Configuration.h"

namespace scw::fusion_testing {

// Builds small configurations and video parameters for tests, so that a test gives only ids, areas
// and lines while the other settings are fixed here. Scenarios made by the free functions are
// gathered in a Triggers, which configuration() joins with the devices into one Configuration.
// Scenarios refer to devices by number, and nothing here checks that those numbers match a device
// passed alongside them.
struct Triggers {
  // The lists go from motion to counting, so a test that needs only fences passes two empty lists
  // first. In the initializers the inner name is the parameter, which is moved from, and the outer
  // one is the member.
  Triggers(std::vector<Config::MotionScenario> motion = {}, std::vector<Config::OccupancyInAreaScenario> occupancy = {},
           std::vector<Config::FenceScenario> fences = {}, std::vector<Config::CrosslineCountingScenario> counting = {})
      : motion(std::move(motion)), occupancy(std::move(occupancy)), fences(std::move(fences)), counting(std::move(counting)) {}

  std::vector<Config::MotionScenario> motion;
  std::vector<Config::OccupancyInAreaScenario> occupancy;
  std::vector<Config::FenceScenario> fences;
  std::vector<Config::CrosslineCountingScenario> counting;
};

inline Config::Device camera(int id) { return Config::Device(id, 0, "camera", true); }
inline Config::Device radar(int id) { return Config::Device(id, 0, "radar", true); }

inline Config::MotionScenario motion(int id, const std::vector<int>& devices, const Config::VertexList& area) {
  return Config::MotionScenario(id, "Motion", "motion", devices, Config::IncludeArea(area));
}

inline Config::OccupancyInAreaScenario occupancy(int id, const std::vector<int>& devices,
                                                 const Config::VertexList& area) {
  return Config::OccupancyInAreaScenario(
      id, "Occupancy", "occupancyInArea", devices, Config::IncludeArea(area),
      Config::OccupancyThreshold(false, 1, Config::OccupancyThresholdOperator::MoreThan, 0), Config::EventInterval(false));
}

inline Config::FenceScenario fence(int id, const std::vector<int>& devices, const Config::VertexList& line) {
  return Config::FenceScenario(id, "Fence", "fence", devices, Config::Fence(line, "leftToRight"));
}

inline Config::CrosslineCountingScenario counting(int id, const std::vector<int>& devices,
                                                  const Config::VertexList& line) {
  return Config::CrosslineCountingScenario(id, "Count", "crosslineCounting", devices,
                                           Config::CountingLine(line, "leftToRight"),
                                           Config::PassthroughThresholdConfiguration(false, 0),
                                           Config::AccumulatedCounts(), Config::EventInterval(false));
}

inline Configuration configuration(const std::vector<Config::Device>& devices, const Triggers& triggers = {}) {
  // Scenarios takes the lists in another order than the Triggers constructor: fences, counting,
  // occupancy, motion. The element types differ, so a swapped pair does not compile.
  return Configuration(devices, Config::Scenarios(triggers.fences, triggers.counting, triggers.occupancy, triggers.motion),
                       {}, {});
}

// Video sources with these aspect ratios, keyed by source number.
inline ParamSnapshot<VideoCapabilities> video(const std::vector<std::pair<int, float>>& aspectRatios) {
  VideoCapabilities capabilities;
  // A source number given twice keeps its last ratio: {{1, 1.5f}, {1, 2.0f}} leaves 2.0 for source
  // 1.
  for (const auto& [source, ratio] : aspectRatios) capabilities.sources[source].sensorAspectRatio = ratio;
  return ParamSnapshot<VideoCapabilities>(capabilities);
}

}  // namespace scw::fusion_testing
