#include "counting/state/ScenarioSetups.h"

#include <jansson.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "app/constants/Constants.h"
#include "ovk/FileSys.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"

namespace scw {

namespace {

struct JsonRelease {
  void operator()(json_t* value) const { json_decref(value); }
};
using JsonPtr = std::unique_ptr<json_t, JsonRelease>;

const char* const setupKey = "setup";
const char* const readsOlderFilesKey = "readsOlderFiles";

// A token that no setup of either record has; within the int range, as the
// counts files hold it among their integer members.
std::uint32_t freshToken(const ScenarioSetups::Record& a, const ScenarioSetups::Record& b) {
  static std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<std::uint32_t> draw(1, std::numeric_limits<std::int32_t>::max());
  const auto taken = [](const ScenarioSetups::Record& record, std::uint32_t token) {
    return std::any_of(record.begin(), record.end(),
                       [token](const auto& entry) { return entry.second.token == token; });
  };
  for (;;) {
    const std::uint32_t token = draw(generator);
    if (!taken(a, token) && !taken(b, token)) return token;
  }
}

// Every counting scenario the configuration stores, running or not.
std::vector<std::pair<std::string, int>> countingScenariosOf(const Configuration& configuration) {
  std::vector<std::pair<std::string, int>> keys;
  for (const Config::Scenarios* scenarios :
       {&configuration.getScenarios(), &configuration.getInactiveScenarios()}) {
    for (const auto& crossline : scenarios->crosslineCountingScenarios)
      keys.emplace_back(Keys::crosslinecounting, crossline.id);
    for (const auto& occupancy : scenarios->occupancyInAreaScenarios)
      keys.emplace_back(Keys::occupancyInArea, occupancy.id);
  }
  return keys;
}

bool writeRecord(const ScenarioSetups::Record& record, bool logFailure = true) {
  return ovk::FileSys::writeToFile(scenarioSetupsFilePath, ScenarioSetups::format(record), logFailure);
}

}  // namespace

ScenarioSetups& ScenarioSetups::instance() {
  // Never destroyed: the stop's last write may come late in the exit.
  static ScenarioSetups* setups = new ScenarioSetups;
  return *setups;
}

std::optional<ScenarioSetups::Record> ScenarioSetups::parse(const std::string& text, std::string& problem) {
  const JsonPtr document(json_loadb(text.data(), text.size(), 0, nullptr));
  if (!json_is_object(document.get())) {
    problem = "not a JSON object";
    return std::nullopt;
  }
  Record record;
  const char* kind;
  json_t* scenarios;
  json_object_foreach(document.get(), kind, scenarios) {
    if (!json_is_object(scenarios)) {
      problem = "the scenarios of a kind are not an object";
      return std::nullopt;
    }
    const char* idText;
    json_t* entry;
    json_object_foreach(scenarios, idText, entry) {
      errno = 0;
      char* end = nullptr;
      const long long id = std::strtoll(idText, &end, 10);
      if (errno != 0 || end == idText || *end != '\0' || id < std::numeric_limits<int>::min() ||
          id > std::numeric_limits<int>::max()) {
        problem = "a scenario id is not a whole number";
        return std::nullopt;
      }
      const json_t* token = json_object_get(entry, setupKey);
      if (!json_is_integer(token) || json_integer_value(token) <= 0 ||
          json_integer_value(token) > std::numeric_limits<std::int32_t>::max()) {
        problem = "a setup is not a positive whole number";
        return std::nullopt;
      }
      ScenarioSetup setup{static_cast<std::uint32_t>(json_integer_value(token)), false};
      if (const json_t* older = json_object_get(entry, readsOlderFilesKey)) {
        if (!json_is_boolean(older)) {
          problem = "readsOlderFiles is not true or false";
          return std::nullopt;
        }
        setup.readsOlderFiles = json_is_true(older);
      }
      record[{kind, static_cast<int>(id)}] = setup;
    }
  }
  return record;
}

std::string ScenarioSetups::format(const Record& record) {
  const JsonPtr document(json_object());
  for (const auto& [key, setup] : record) {
    json_t* scenarios = json_object_get(document.get(), key.first.c_str());
    if (scenarios == nullptr) {
      scenarios = json_object();
      json_object_set_new(document.get(), key.first.c_str(), scenarios);
    }
    json_t* entry = json_object();
    json_object_set_new(entry, setupKey, json_integer(setup.token));
    if (setup.readsOlderFiles) json_object_set_new(entry, readsOlderFilesKey, json_true());
    json_object_set_new(scenarios, std::to_string(key.second).c_str(), entry);
  }
  char* text = json_dumps(document.get(), JSON_COMPACT | JSON_SORT_KEYS);
  if (text == nullptr) return "{}";
  std::string result(text);
  std::free(text);
  return result;
}

void ScenarioSetups::load() {
  std::lock_guard<std::mutex> lock(mutex_);
  record_.clear();
  appliedSinceLoad_ = false;
  write_.forget();
  write_ = ovk::unsaved::DueWrite(write_.what());
  if (!ovk::FileSys::doesFileExist(scenarioSetupsFilePath)) return;
  const std::optional<std::string> text = ovk::FileSys::readFromFile(scenarioSetupsFilePath);
  std::string problem = "the file cannot be read";
  std::optional<Record> record = text ? parse(*text, problem) : std::nullopt;
  if (!record) {
    // Every stored scenario then reads the files it finds, as before setups were recorded.
    ovk::log::write(LOG_WARNING,
                    "The setups of the counting scenarios not read (%s): each reads the files it finds\n",
                    problem.c_str());
    return;
  }
  record_ = std::move(*record);
}

ScenarioSetups::Record ScenarioSetups::next(const Configuration& configuration, bool keepOthers,
                                            bool readsOlderFiles) const {
  Record result = keepOthers ? record_ : Record();
  for (const auto& key : countingScenariosOf(configuration)) {
    if (result.count(key) != 0) continue;
    const auto known = record_.find(key);
    if (known != record_.end()) {
      result[key] = known->second;
      continue;
    }
    result[key] = ScenarioSetup{freshToken(record_, result), readsOlderFiles};
  }
  return result;
}

void ScenarioSetups::apply(const Configuration& configuration, bool keepOthers) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record updated = next(configuration, keepOthers, !appliedSinceLoad_);
  appliedSinceLoad_ = true;
  if (updated == record_) return;
  record_ = std::move(updated);
  write_.changed();
  saveIfDue(false);
}

bool ScenarioSetups::recordThenStore(const Configuration& configuration, const std::function<bool()>& store) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Record before = record_;
  Record updated = next(configuration, false, false);
  const bool changed = !(updated == record_);
  // Also where an earlier write of the record failed: the record on disk
  // holds the stored configuration's setups before it is stored.
  if (changed || write_.pending()) {
    if (!writeRecord(updated)) return false;
    record_ = std::move(updated);
    write_.tried(true, ovk::clock::steadyNow());
  }
  if (store()) return true;
  if (changed) {
    // The configuration stays as stored: so do its setups.
    record_ = before;
    write_.changed();
    saveIfDue(false);
  }
  return false;
}

ScenarioSetup ScenarioSetups::of(const std::string& kind, int id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = record_.find({kind, id});
  return found == record_.end() ? ScenarioSetup::any() : found->second;
}

void ScenarioSetups::saveIfDue() {
  std::lock_guard<std::mutex> lock(mutex_);
  saveIfDue(false);
}

void ScenarioSetups::saveAtStop() {
  std::lock_guard<std::mutex> lock(mutex_);
  saveIfDue(true);
}

void ScenarioSetups::saveIfDue(bool atStop) {
  const auto now = ovk::clock::steadyNow();
  // A spell of failures is logged once.
  if (write_.isDue(now) || (atStop && write_.pending()))
    write_.tried(writeRecord(record_, !write_.failing()), now);
}

}  // namespace scw
