/*
 * Each configuration is boiled down to one shape per scenario id, and comparing it with the shape
 * held from the previous configuration decides whether the stamp carries over or starts anew. The
 * held map is rebuilt whole, so scenarios no longer listed go with the old one. Resets and lookups
 * then work on that map alone. Nothing here locks, so calls from several threads need outside
 * ordering.
 */
#include "counting/scene/CountingStamps.h"

#include <utility>

namespace scw {

void CountingStamps::addShapes(const Config::Scenarios& scenarios, std::map<int, Shape>& shapes) {
  const auto deviceOf = [](const Config::Scenario& scenario) {
    return scenario.devices.empty() ? -1 : scenario.devices.front();
  };
  for (const auto& line : scenarios.crosslineCountingScenarios) {
    shapes.insert_or_assign(line.id, Shape{ConfigScenarioUtility::Type::CrosslineCounting,
                                           deviceOf(line),
                                           {line.countingLine.vertices},
                                           line.countingLine.countingDirection});
  }
  for (const auto& area : scenarios.occupancyInAreaScenarios) {
    Shape shape{
        ConfigScenarioUtility::Type::OccupancyInArea, deviceOf(area), {area.includeArea.vertices}, ""};
    for (const Config::ExcludeArea& exclude : area.excludeAreas) shape.geometry.push_back(exclude.vertices);
    shapes.insert_or_assign(area.id, std::move(shape));
  }
}

void CountingStamps::configure(const Configuration& configuration, std::uint64_t number) {
  std::map<int, Shape> shapes;
  // Running scenarios go in last: for an id found in both lists their shape replaces the inactive
  // one.
  addShapes(configuration.getInactiveScenarios(), shapes);
  addShapes(configuration.getScenarios(), shapes);
  std::map<int, Held> held;
  for (auto& [id, shape] : shapes) {
    const auto before = held_.find(id);
    // With {3, 5} held, configuration 8 keeps {3, 5} for an equal shape and gives {8, 0} for a
    // moved line.
    const CountingStamp stamp = before != held_.end() && before->second.shape == shape
                                    ? before->second.stamp
                                    : CountingStamp{number, 0};
    held.emplace(id, Held{std::move(shape), stamp});
  }
  held_ = std::move(held);
  configured_ = true;
}

void CountingStamps::reset(int scenarioId, std::uint64_t number) {
  const auto found = held_.find(scenarioId);
  if (found == held_.end() || found->second.shape.kind != ConfigScenarioUtility::Type::CrosslineCounting)
    return;
  found->second.stamp.reset = number;
}

std::optional<CountingStamp> CountingStamps::of(int scenarioId) const {
  const auto found = held_.find(scenarioId);
  if (found == held_.end()) return std::nullopt;
  return found->second.stamp;
}

}  // namespace scw
