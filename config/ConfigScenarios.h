// The configured scenarios: the common base `Config::Scenario`, the four
// kinds (motion, fence, crossline counting, occupancy in area) and
// `Config::Scenarios`, one list per kind.
//
//   Config::FenceScenario fence(3, "Gate", "fence", {1}, Config::Fence({0, -0.7, 0, 0.7}, "leftToRight"));
//   fence.objectClassifications = Config::Classifications({"human"});
//
// Plain values: a copy copies every list and string.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/ConfigTypes.h"

namespace scw::Config {

// What every kind shares. The optional fields stay empty unless the
// document fills them.
class Scenario {
 public:
  Scenario(int id, const std::string& name, const std::string& type, const std::vector<int>& devices)
      : id(id), name(name), type(type), devices(devices) {}
  virtual ~Scenario() = default;
  Scenario(const Scenario&) = default;
  Scenario(Scenario&&) = default;
  Scenario& operator=(const Scenario&) = default;
  Scenario& operator=(Scenario&&) = default;

  int id;
  std::string name;
  std::string type;          // the kind word, as the document gives it
  std::vector<int> devices;  // the first one is the scenario's device
  std::vector<SpeedFilter> speedFilters;
  std::optional<ShortLivedFilter> shortLivedFilter;
  std::optional<SizeFilter> sizePercentageFilter;
  std::optional<SizeFilter> sizePerspectiveFilter;
  std::optional<int> perspective;
  std::optional<Classifications> objectClassifications;
  std::optional<int> metadataOverlay;
  std::optional<std::vector<int>> presets;
  std::optional<std::string> alarmRate;
};

class MotionScenario : public Scenario {
 public:
  MotionScenario(int id, const std::string& name, const std::string& type, const std::vector<int>& devices,
                 const IncludeArea& includeArea)
      : Scenario(id, name, type, devices), includeArea(includeArea) {}

  IncludeArea includeArea;
  std::vector<ExcludeArea> excludeAreas;
  std::optional<SwayingFilter> swayingFilter;
};

// Whether the motion scenario watches for missing hard hats: its one class
// is the head the detector reports ("human_head"), which the document's
// "missing_hardhat" becomes. With any other class beside it, it is an
// object-in-area scenario.
bool isMissingHardHat(const MotionScenario& scenario);

class FenceScenario : public Scenario {
 public:
  FenceScenario(int id, const std::string& name, const std::string& type, const std::vector<int>& devices,
                const Fence& fence)
      : Scenario(id, name, type, devices), fence(fence) {}

  Fence fence;
};

class CrosslineCountingScenario : public Scenario {
 public:
  CrosslineCountingScenario(int id, const std::string& name, const std::string& type,
                            const std::vector<int>& devices, const CountingLine& countingLine,
                            const PassthroughThresholdConfiguration& passthroughConfiguration,
                            const AccumulatedCounts& accumulatedCounts, const EventInterval& eventInterval)
      : Scenario(id, name, type, devices),
        countingLine(countingLine),
        passthroughConfiguration(passthroughConfiguration),
        accumulatedCounts(accumulatedCounts),
        eventInterval(eventInterval) {}

  CountingLine countingLine;
  PassthroughThresholdConfiguration passthroughConfiguration;
  AccumulatedCounts accumulatedCounts;
  EventInterval eventInterval;
};

class OccupancyInAreaScenario : public Scenario {
 public:
  OccupancyInAreaScenario(int id, const std::string& name, const std::string& type,
                          const std::vector<int>& devices, const IncludeArea& includeArea,
                          const OccupancyThreshold& thresholdConfiguration,
                          const EventInterval& eventInterval)
      : Scenario(id, name, type, devices),
        includeArea(includeArea),
        thresholdConfiguration(thresholdConfiguration),
        eventInterval(eventInterval) {}

  IncludeArea includeArea;
  std::vector<ExcludeArea> excludeAreas;
  OccupancyThreshold thresholdConfiguration;
  EventInterval eventInterval;
};

// The lists keep document order. Walks over all scenarios use the order of
// Configuration::getAllScenarios, not this member order.
struct Scenarios {
  Scenarios() = default;
  Scenarios(const std::vector<FenceScenario>& fenceScenarios,
            const std::vector<CrosslineCountingScenario>& crosslineCountingScenarios,
            const std::vector<OccupancyInAreaScenario>& occupancyInAreaScenarios,
            const std::vector<MotionScenario>& motionScenarios)
      : fenceScenarios(fenceScenarios),
        crosslineCountingScenarios(crosslineCountingScenarios),
        occupancyInAreaScenarios(occupancyInAreaScenarios),
        motionScenarios(motionScenarios) {}

  std::vector<FenceScenario> fenceScenarios;
  std::vector<CrosslineCountingScenario> crosslineCountingScenarios;
  std::vector<OccupancyInAreaScenario> occupancyInAreaScenarios;
  std::vector<MotionScenario> motionScenarios;
};

}  // namespace scw::Config
