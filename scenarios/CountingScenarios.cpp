/*
 * Moves the persistent state of the two counting scenarios between objects and marks the source
 * empty, so that only one of them still carries the state. The source keeps its scenario id.
 */
#include "scenarios/CountingScenarios.h"

namespace scw {

CrosslineCountingScenarioStateObject::CrosslineCountingScenarioStateObject(
    CrosslineCountingScenarioStateObject&& other) noexcept
    : scenarioId_(other.scenarioId_), empty_(other.empty_), accumulatedCounts_(std::move(other.accumulatedCounts_)) {
  other.empty_ = true;
  // A moved-from map has unspecified contents, so it is cleared outright.
  other.accumulatedCounts_.clear();
}

CrosslineCountingScenarioStateObject& CrosslineCountingScenarioStateObject::operator=(
    CrosslineCountingScenarioStateObject&& other) noexcept {
  // On self-assignment the clearing below would wipe the very counts to be kept.
  if (this != &other) {
    scenarioId_ = other.scenarioId_;
    empty_ = other.empty_;
    accumulatedCounts_ = std::move(other.accumulatedCounts_);
    other.empty_ = true;
    other.accumulatedCounts_.clear();
  }
  return *this;
}

OccupancyInAreaScenarioStateObject::OccupancyInAreaScenarioStateObject(
    OccupancyInAreaScenarioStateObject&& other) noexcept
    : scenarioId_(other.scenarioId_), empty_(other.empty_) {
  other.empty_ = true;
}

OccupancyInAreaScenarioStateObject& OccupancyInAreaScenarioStateObject::operator=(
    OccupancyInAreaScenarioStateObject&& other) noexcept {
  // Without this check a self-assignment would mark a live state as empty.
  if (this != &other) {
    scenarioId_ = other.scenarioId_;
    empty_ = other.empty_;
    other.empty_ = true;
  }
  return *this;
}

}  // namespace scw
