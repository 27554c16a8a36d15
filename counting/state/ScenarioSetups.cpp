#include "counting/state/ScenarioSetups.h"

#include <syslog.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <vector>

#include "app/constants/Constants.h"
#include "ovk/FileSys.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"

namespace scw {

namespace {

const char* const setupKey = "setup";
const char* const readsOlderFilesKey = "readsOlderFiles";

// A token no setup on record has; within the int range, as the counts files
// hold it among their integer members.
std::uint32_t freshToken(const ScenarioSetups::Record& taken) {
  static std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<std::uint32_t> draw(1, std::numeric_limits<std::int32_t>::max());
  std::set<std::uint32_t> used;
  for (const auto& [key, setup] : taken) used.insert(setup.token);
  for (;;) {
    const std::uint32_t token = draw(generator);
    if (used.count(token) == 0) return token;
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

bool sameRecord(const ScenarioSetups::Record& a, const ScenarioSetups::Record& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || i->second.token != j->second.token ||
        i->second.readsOlderFiles != j->second.readsOlderFiles)
      return false;
  }
  return true;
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
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    problem = "not a JSON object";
    return std::nullopt;
  }
  Record record;
  for (const auto& [kind, scenarios] : document.items()) {
    if (!scenarios.is_object()) {
      problem = "the scenarios of a kind are not an object";
      return std::nullopt;
    }
    for (const auto& [idText, entry] : scenarios.items()) {
      std::size_t used = 0;
      long long id = 0;
      try {
        id = std::stoll(idText, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      if (used == 0 || used != idText.size() || id < std::numeric_limits<int>::min() ||
          id > std::numeric_limits<int>::max()) {
        problem = "a scenario id is not a whole number";
        return std::nullopt;
      }
      const auto token = entry.is_object() ? entry.find(setupKey) : entry.end();
      if (!entry.is_object() || token == entry.end() || !token->is_number_unsigned() ||
          token->get<std::uint64_t>() == 0 ||
          token->get<std::uint64_t>() > std::numeric_limits<std::int32_t>::max()) {
        problem = "a setup is not a positive whole number";
        return std::nullopt;
      }
      ScenarioSetup setup{static_cast<std::uint32_t>(token->get<std::uint64_t>()), false};
      if (const auto older = entry.find(readsOlderFilesKey); older != entry.end()) {
        if (!older->is_boolean()) {
          problem = "readsOlderFiles is not true or false";
          return std::nullopt;
        }
        setup.readsOlderFiles = older->get<bool>();
      }
      record[{kind, static_cast<int>(id)}] = setup;
    }
  }
  return record;
}

std::string ScenarioSetups::format(const Record& record) {
  nlohmann::json document = nlohmann::json::object();
  for (const auto& [key, setup] : record) {
    nlohmann::json entry = {{setupKey, setup.token}};
    if (setup.readsOlderFiles) entry[readsOlderFilesKey] = true;
    document[key.first][std::to_string(key.second)] = std::move(entry);
  }
  return document.dump();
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
    Record taken = record_;
    taken.insert(result.begin(), result.end());
    result[key] = ScenarioSetup{freshToken(taken), readsOlderFiles};
  }
  return result;
}

void ScenarioSetups::apply(const Configuration& configuration, bool keepOthers) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record updated = next(configuration, keepOthers, !appliedSinceLoad_);
  appliedSinceLoad_ = true;
  if (sameRecord(updated, record_)) return;
  record_ = std::move(updated);
  write_.changed();
  saveIfDue(false);
}

bool ScenarioSetups::recordThenStore(const Configuration& configuration, const std::function<bool()>& store) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Record before = record_;
  Record updated = next(configuration, false, false);
  const bool changed = !sameRecord(updated, record_);
  if (changed) {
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
  if (write_.isDue(now) || (atStop && write_.pending())) write_.tried(writeRecord(record_, !write_.failing()), now);
}

}  // namespace scw
