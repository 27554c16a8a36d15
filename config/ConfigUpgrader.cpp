#include "config/ConfigUpgrader.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "ovk/JsonDepth.h"

namespace scw {

using nlohmann::json;

namespace internal {

// The text and, once a pass asked for it, its parse. A pass that writes the
// text back edits the parse; the text is serialised from it only when asked
// for, so that the passes of a chain parse once and serialise once. Each
// tree a pass leaves holds what its text holds (a non-finite number is
// stored as the null its text has), so the next pass sees what it would see
// in a parse of that text.
class UpgradeDocument {
 public:
  explicit UpgradeDocument(std::string text) : text_(std::move(text)) {}

  // The parse, for reading.
  const json& read() { return parsed(); }
  // The parse, for a pass that writes the text back from it.
  json& rewrite() {
    json& tree = parsed();
    stale_ = true;
    return tree;
  }
  // The text as given until a pass rewrote it, then the parse serialised.
  const std::string& text() {
    if (stale_) {
      text_ = parsed().dump();
      stale_ = false;
    }
    return text_;
  }
  // Back to a text, written back compact when `rewritten`.
  void restore(std::string text, bool rewritten) {
    text_ = std::move(text);
    tree_.reset();
    stale_ = rewritten;
  }

 private:
  json& parsed() {
    if (!tree_) tree_ = ovk::parseJsonWithDepthLimit(text_);
    return *tree_;
  }

  std::string text_;
  std::optional<json> tree_;
  bool stale_ = false;  // text_ is older than the tree a pass rewrote
};

}  // namespace internal

namespace {

using internal::UpgradeDocument;

// A coordinate as its text stores it: a non-finite one becomes null.
json coordinate(float value) {
  if (!std::isfinite(value)) return json();
  return static_cast<double>(value);
}

// The vertices as [[x, y], ...], each turned by the rotation in single precision.
json rotateVertices(const std::vector<double>& vertices, int rotation) {
  if (vertices.empty()) return json();
  json result = json::array();
  for (std::size_t i = 0; i + 1 < vertices.size(); i += 2) {
    const float x = static_cast<float>(vertices[i]);
    const float y = static_cast<float>(vertices[i + 1]);
    switch (rotation) {
      case 90:
        result.push_back({coordinate(y), coordinate(-x)});
        break;
      case 180:
        result.push_back({coordinate(-x), coordinate(-y)});
        break;
      case 270:
        result.push_back({coordinate(-y), coordinate(x)});
        break;
      default:
        result.push_back({coordinate(x), coordinate(y)});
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

// The data file's member that marks the scenario rotation done.
const char* const rotationMarker = "fusion";

// Whether the data still lacks the rotation marker; throws for a document
// that is neither an object nor null.
bool rotationDueIn(const json& data) {
  if (data.is_null()) return true;
  if (!data.is_object()) throw std::invalid_argument("data is neither an object nor null");
  return !data.contains(rotationMarker);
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

void ConfigUpgrader::upgrade(std::string& text, const Configuration& reference) {
  UpgradeDocument document(text);
  if (edit(document, reference) == Change::None) return;
  text = document.text();
}

ConfigUpgrader::Change CompositeUpgrader::edit(UpgradeDocument& document, const Configuration& reference) {
  skipped_.clear();
  Change change = Change::None;
  // Where a pass the check refuses goes back to: the text the last accepted
  // pass left, in its compact form once a later pass rewrote it.
  std::string accepted;
  bool acceptedRewritten = false;
  if (parsesBack_) accepted = document.text();
  for (const auto& upgrader : upgraders_) {
    const Change made = upgrader->edit(document, reference);
    if (made == Change::None) continue;
    if (!parsesBack_ || made == Change::Rewritten) {
      acceptedRewritten = true;
      change = std::max(change, made);
      continue;
    }
    const std::string& candidate = document.text();
    if (!acceptedRewritten && candidate == accepted) continue;
    if (!parsesBack_(candidate)) {
      skipped_.push_back(upgrader.get());
      document.restore(accepted, acceptedRewritten);
      continue;
    }
    accepted = candidate;
    acceptedRewritten = false;
    change = Change::Edited;
  }
  return change;
}

ConfigUpgrader::Change PerspectiveRotationUpgrader::edit(UpgradeDocument& document, const Configuration&) {
  document.rewrite();
  return Change::Rewritten;
}

ConfigUpgrader::Change ScenarioRotationUpgrader::edit(UpgradeDocument& text, const Configuration& reference) {
  if (!rotationDue_) return Change::None;
  json& document = text.rewrite();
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
  return Change::Edited;
}

std::string ScenarioRotationUpgrader::markRotationDone(const std::string& data) {
  json document = ovk::parseJsonWithDepthLimit(data);
  document[rotationMarker] = nullptr;
  return document.dump();
}

ConfigUpgrader::Change NoFisheyeToFisheyeUpgrader::edit(UpgradeDocument& text, const Configuration&) {
  json& document = text.rewrite();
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
  return Change::Edited;
}

UpgradedData upgradeData(ConfigUpgrader& chain, const std::string& data, const Configuration& reference) {
  UpgradeDocument document(data);
  UpgradedData result;
  result.rotationDue = rotationDueIn(document.read());
  chain.edit(document, reference);
  result.text = document.text();
  if (result.rotationDue) {
    document.rewrite()[rotationMarker] = nullptr;
    result.marked = document.text();
  }
  return result;
}

}  // namespace scw
