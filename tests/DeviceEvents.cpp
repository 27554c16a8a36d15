#include "tests/DeviceEvents.h"

#include <nlohmann/json.hpp>
#include <sstream>

namespace e2e {
namespace {

std::string textOf(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

std::map<std::string, std::string> valuesOf(const nlohmann::json& keys) {
  std::map<std::string, std::string> values;
  if (!keys.is_array()) return values;
  for (const nlohmann::json& key : keys) {
    if (key.is_object() && key.contains("key") && key.contains("value"))
      values[textOf(key["key"])] = textOf(key["value"]);
  }
  return values;
}

}  // namespace

std::vector<SentEvent> sentEvents(const std::string& record, const std::string& producer) {
  std::map<long long, std::string> names;
  std::vector<SentEvent> sent;
  std::istringstream lines(record);
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    if (!entry.is_object() || entry.value("producer", "") != producer || !entry["id"].is_number_integer())
      continue;
    const long long id = entry["id"].get<long long>();
    const std::string op = entry.value("op", "");
    if (op == "declare") {
      const std::map<std::string, std::string> declared = valuesOf(entry["keys"]);
      auto topic2 = declared.find("topic2");
      auto source = declared.find("Source");
      names[id] = topic2 != declared.end()   ? topic2->second
                  : source != declared.end() ? "MotionAlarm" + source->second
                                             : std::string();
    } else if (op == "send") {
      sent.push_back({names.count(id) > 0 ? names[id] : std::string(), valuesOf(entry["values"])});
    }
  }
  return sent;
}

}  // namespace e2e
