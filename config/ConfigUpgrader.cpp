#include "config/ConfigUpgrader.h"

#include <climits>
#include <cstdint>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "ovk/JsonDepth.h"

namespace scw {
namespace {

using nlohmann::json;

// The vertices as [[x, y], ...], each turned by the rotation in single precision.
json rotateVertices(const std::vector<double>& vertices, int rotation) {
  if (vertices.empty()) return json();
  json result = json::array();
  for (std::size_t i = 0; i + 1 < vertices.size(); i += 2) {
    const float x = static_cast<float>(vertices[i]);
    const float y = static_cast<float>(vertices[i + 1]);
    switch (rotation) {
      case 90:
        result.push_back({static_cast<double>(y), static_cast<double>(-x)});
        break;
      case 180:
        result.push_back({static_cast<double>(-x), static_cast<double>(-y)});
        break;
      case 270:
        result.push_back({static_cast<double>(-y), static_cast<double>(x)});
        break;
      default:
        result.push_back({static_cast<double>(x), static_cast<double>(y)});
    }
  }
  return result;
}

// The array member's entries; none when the member is missing or no array.
// (The empty array handed out for "none" is never written: callers only
// write through its entries.)
json& entriesOf(json& object, const char* key) {
  static const json none = json::array();
  if (!object.is_object()) return const_cast<json&>(none);
  auto member = object.find(key);
  if (member == object.end() || !member->is_array()) return const_cast<json&>(none);
  return *member;
}

// The document's scenarios by id, each id's in document order: one pass,
// however many scenarios the configuration and the document hold. An id
// that is no int matches no scenario of the configuration.
std::map<int, std::vector<json*>> scenariosById(json& document) {
  std::map<int, std::vector<json*>> byId;
  for (json& scenario : entriesOf(document, "scenarios")) {
    if (!scenario.is_object()) continue;
    const auto stored = scenario.find("id");
    if (stored == scenario.end() || !stored->is_number_integer()) continue;
    if (stored->is_number_unsigned()) {
      const auto id = stored->get<std::uint64_t>();
      if (id <= static_cast<std::uint64_t>(INT_MAX)) byId[static_cast<int>(id)].push_back(&scenario);
    } else {
      const auto id = stored->get<std::int64_t>();
      if (id >= INT_MIN && id <= INT_MAX) byId[static_cast<int>(id)].push_back(&scenario);
    }
  }
  return byId;
}

// Every document scenario with the id.
template <typename Visit>
void forEachScenarioWithId(const std::map<int, std::vector<json*>>& scenarios, int id, Visit visit) {
  const auto found = scenarios.find(id);
  if (found == scenarios.end()) return;
  for (json* scenario : found->second) visit(*scenario);
}

bool hasTimeInAreaCondition(json& scenario) {
  if (!scenario.is_object() || !scenario.contains("triggers")) return false;
  for (json& trigger : entriesOf(scenario, "triggers")) {
    if (!trigger.is_object() || !trigger.contains("conditions")) continue;
    for (json& condition : entriesOf(trigger, "conditions")) {
      if (!condition.is_object()) continue;
      const json& type = condition["type"];
      if (type.is_string() && type.get<std::string>() == "individualTimeInArea") return true;
    }
  }
  return false;
}

}  // namespace

void CompositeUpgrader::upgrade(std::string& text, const Configuration& reference) {
  skipped_.clear();
  for (const auto& upgrader : upgraders_) {
    if (!parsesBack_) {
      upgrader->upgrade(text, reference);
      continue;
    }
    std::string candidate = text;
    upgrader->upgrade(candidate, reference);
    if (candidate == text) continue;
    if (!parsesBack_(candidate)) {
      skipped_.push_back(upgrader.get());
      continue;
    }
    text = std::move(candidate);
  }
}

void PerspectiveRotationUpgrader::upgrade(std::string& text, const Configuration&) {
  text = ovk::parseJsonWithDepthLimit(text).dump();
}

void ScenarioRotationUpgrader::upgrade(std::string& text, const Configuration& reference) {
  if (!rotationDue_) return;
  json document = ovk::parseJsonWithDepthLimit(text);
  std::map<int, int> rotations;
  for (const Config::Device& device : reference.getDevices()) rotations[device.getId()] = device.getRotation();
  const std::map<int, std::vector<json*>> byId = scenariosById(document);
  const auto rotationOf = [&](const Config::Scenario& scenario) {
    return rotations.at(scenario.devices.front()) % 360;
  };

  for (const Config::MotionScenario& scenario : reference.getScenarios().motionScenarios) {
    if (scenario.devices.empty()) continue;
    const int rotation = rotationOf(scenario);
    forEachScenarioWithId(byId, scenario.id, [&](json& stored) {
      for (json& trigger : entriesOf(stored, "triggers")) {
        if (!trigger.is_object()) continue;
        trigger["vertices"] = rotateVertices(scenario.includeArea.vertices, rotation);
      }
      std::size_t k = 0;
      for (json& filter : entriesOf(stored, "filters")) {
        // The parser skips what is not an object; so does the upgrade.
        if (!filter.is_object()) continue;
        const json& type = filter["type"];
        if (!type.is_string() || type.get<std::string>() != "excludeArea") continue;
        // A stored scenario with more exclude areas than its parse cannot have
        // parsed; the surplus stays as it is.
        if (k < scenario.excludeAreas.size()) {
          filter["vertices"] = rotateVertices(scenario.excludeAreas[k].vertices, rotation);
        }
        ++k;
      }
    });
  }
  for (const Config::FenceScenario& scenario : reference.getScenarios().fenceScenarios) {
    if (scenario.devices.empty()) continue;
    const int rotation = rotationOf(scenario);
    forEachScenarioWithId(byId, scenario.id, [&](json& stored) {
      for (json& trigger : entriesOf(stored, "triggers")) {
        if (trigger.is_object()) trigger["vertices"] = rotateVertices(scenario.fence.vertices, rotation);
      }
    });
  }
  text = document.dump();
}

bool ScenarioRotationUpgrader::isRotationDue(const std::string& data) {
  const json document = ovk::parseJsonWithDepthLimit(data);
  if (document.is_null()) return true;
  if (!document.is_object()) throw std::invalid_argument("data is neither an object nor null");
  return !document.contains("fusion");
}

std::string ScenarioRotationUpgrader::markRotationDone(const std::string& data) {
  json document = ovk::parseJsonWithDepthLimit(data);
  document["fusion"] = nullptr;
  return document.dump();
}

void NoFisheyeToFisheyeUpgrader::upgrade(std::string& text, const Configuration&) {
  json document = ovk::parseJsonWithDepthLimit(text);
  json& scenarios = document["scenarios"];
  if (!timeInAreaSupported_) {
    for (std::size_t i = 0; i < scenarios.size();) {
      if (hasTimeInAreaCondition(scenarios[i])) {
        scenarios.erase(i);
      } else {
        ++i;
      }
    }
  }
  for (json& scenario : scenarios) scenario["filters"] = json::array();
  document["perspectives"] = json::array();
  for (json& scenario : scenarios) {
    if (scenario.is_object()) scenario.erase("perspectives");
  }
  text = document.dump();
}

}  // namespace scw
