/*
 * Replays the event record line by line: a declaration by the wanted producer stores a name under
 * its id, and a later send looks the name up by that id. The names live for one call of
 * sentEvents(), so a send whose declaration has not come before it gets an empty name.
 */
#include "tests/DeviceEvents.h"

#include <ctime>
#include <iomanip>
#include <nlohmann/json.hpp>
#include <sstream>

namespace e2e {
namespace {

std::string textOf(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// Turns an array of objects with "key" and "value" into a map. Other entries are skipped, and the
// last of several equal keys wins.
std::map<std::string, std::string> valuesOf(const nlohmann::json& keys) {
  std::map<std::string, std::string> values;
  if (!keys.is_array()) return values;
  for (const nlohmann::json& key : keys) {
    if (key.is_object() && key.contains("key") && key.contains("value"))
      values[textOf(key["key"])] = textOf(key["value"]);
  }
  return values;
}

// "2023-11-14T22:13:20.250000Z", as the event service writes it (UTC, the
// fraction only when there is one).
std::optional<long long> unixMicrosecondsOf(const std::string& iso) {
  std::tm parts{};
  std::istringstream in(iso);
  in >> std::get_time(&parts, "%Y-%m-%dT%H:%M:%S");
  if (in.fail()) return std::nullopt;
  // timegm() takes the parts as UTC, whatever the local time zone.
  long long micros = static_cast<long long>(timegm(&parts)) * 1'000'000;
  if (in.peek() == '.') {
    in.get();
    long long scale = 100'000;
    // Each digit is worth a tenth of the one before: ".25" adds 200,000 and 50,000. After six
    // digits scale is 0, so finer ones add nothing.
    for (char digit; in.get(digit) && digit >= '0' && digit <= '9'; scale /= 10) micros += (digit - '0') * scale;
  }
  return micros;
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
      // topic2 wins over Source; a Source of "1" alone gives "MotionAlarm1".
      auto topic2 = declared.find("topic2");
      auto source = declared.find("Source");
      names[id] = topic2 != declared.end()   ? topic2->second
                  : source != declared.end() ? "MotionAlarm" + source->second
                                             : std::string();
    } else if (op == "send") {
      sent.push_back({names.count(id) > 0 ? names[id] : std::string(), valuesOf(entry["values"]),
                      entry.contains("time") && entry["time"].is_string()
                          ? unixMicrosecondsOf(entry["time"].get<std::string>())
                          : std::nullopt});
    }
  }
  return sent;
}

}  // namespace e2e
