#include "config/ConfigUpgrader.h"

#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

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

// Every document scenario with the id.
template <typename Visit>
void forEachScenarioWithId(json& document, int id, Visit visit) {
  for (json& scenario : document["scenarios"]) {
    if (scenario["id"].get<int>() == id) visit(scenario);
  }
}

bool hasTimeInAreaCondition(json& scenario) {
  if (!scenario.is_object() || !scenario.contains("triggers")) return false;
  for (json& trigger : scenario["triggers"]) {
    if (!trigger.is_object() || !trigger.contains("conditions")) continue;
    for (json& condition : trigger["conditions"]) {
      const json& type = condition["type"];
      if (type.is_string() && type.get<std::string>() == "individualTimeInArea") return true;
    }
  }
  return false;
}

}  // namespace

void CompositeUpgrader::upgrade(std::string& text, const Configuration& reference) {
  for (const auto& upgrader : upgraders_) upgrader->upgrade(text, reference);
}

void PerspectiveRotationUpgrader::upgrade(std::string& text, const Configuration&) {
  text = json::parse(text).dump();
}

void ScenarioRotationUpgrader::upgrade(std::string& text, const Configuration& reference) {
  if (!rotationDue_) return;
  json document = json::parse(text);
  std::map<int, int> rotations;
  for (const Config::Device& device : reference.getDevices()) rotations[device.getId()] = device.getRotation();
  const auto rotationOf = [&](const Config::Scenario& scenario) {
    return rotations.at(scenario.devices.front()) % 360;
  };

  for (const Config::MotionScenario& scenario : reference.getScenarios().motionScenarios) {
    if (scenario.devices.empty()) continue;
    const int rotation = rotationOf(scenario);
    forEachScenarioWithId(document, scenario.id, [&](json& stored) {
      for (json& trigger : stored["triggers"]) {
        trigger["vertices"] = rotateVertices(scenario.includeArea.vertices, rotation);
      }
      std::size_t k = 0;
      for (json& filter : stored["filters"]) {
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
    forEachScenarioWithId(document, scenario.id, [&](json& stored) {
      for (json& trigger : stored["triggers"]) trigger["vertices"] = rotateVertices(scenario.fence.vertices, rotation);
    });
  }
  text = document.dump();
}

bool ScenarioRotationUpgrader::isRotationDue(const std::string& data) {
  const json document = json::parse(data);
  if (document.is_null()) return true;
  if (!document.is_object()) throw std::invalid_argument("data is neither an object nor null");
  return !document.contains("fusion");
}

std::string ScenarioRotationUpgrader::markRotationDone(const std::string& data) {
  json document = json::parse(data);
  document["fusion"] = nullptr;
  return document.dump();
}

void NoFisheyeToFisheyeUpgrader::upgrade(std::string& text, const Configuration&) {
  json document = json::parse(text);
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
