#include "counting/state/ScenarioSetups.h"

#include <jansson.h>
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "app/constants/Constants.h"
#include "counting/history/HistoryReader.h"
#include "counting/state/CountSaver.h"
#include "ovk/FileSys.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/DevicePath.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/Unsaved.h"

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

const char* const arrivingKey = "arriving";
const char* const leavingKey = "leaving";
const char* const storingKey = "storing";
const char* const storedKey = "stored";
const char* const generationKey = "generation";

const char* const recordName = "the record of the counting scenarios' setups";
const char* const copyName = "the copy of the record of the counting scenarios' setups";

using Key = ScenarioSetups::Key;
using Record = ScenarioSetups::Record;
using OnFile = ScenarioSetups::OnFile;

// Something other than a file at a record's path (a directory, a FIFO, a
// device, a link) is moved aside, so that it is never waited on and never
// stops a write. False when it could not be moved.
bool clearPath(const std::string& path) {
  const std::optional<std::string> aside = ovk::FileSys::setAsideUnlessRegular(path);
  if (aside && !aside->empty())
    ovk::log::write(LOG_WARNING, "Not a regular file at %s: set aside as %s\n", path.c_str(), aside->c_str());
  return aside.has_value();
}

bool writeOne(const std::string& path, const std::string& text, bool logFailure) {
  return clearPath(path) && ovk::FileSys::writeToFile(path, text, logFailure);
}

// The text of a record file; nothing when no regular file can be read there.
std::optional<std::string> regularText(const std::string& path) {
  std::string text;
  if (ovk::FileSys::readRegularFile(path, text) != ovk::FileSys::Found::regularFile) return std::nullopt;
  return text;
}

// One of the two files as the start finds it.
struct Found {
  bool there = false;
  std::optional<std::string> text;
  std::optional<OnFile> onFile;  // usable
  std::string problem = "missing";
};

Found find(const std::string& path) {
  Found found;
  std::string text;
  switch (ovk::FileSys::readRegularFile(path, text)) {
    case ovk::FileSys::Found::missing:
      return found;
    case ovk::FileSys::Found::notRegular:
      found.there = true;
      found.problem = "not a regular file";
      return found;
    case ovk::FileSys::Found::unreadable:
      found.there = true;
      found.problem = "the file cannot be read";
      return found;
    case ovk::FileSys::Found::regularFile:
      break;
  }
  found.there = true;
  found.text = text;
  found.onFile = ScenarioSetups::parse(text, found.problem);
  return found;
}

// The setups once the configuration on disk tells which side of a store in
// progress it is: the incoming text put in place drops the outgoing
// setups, otherwise the incoming ones go.
Record settled(const OnFile& onFile, const std::string& storedDigest) {
  Record record = onFile.setups;
  if (onFile.storing.empty()) return record;
  for (const Key& key : onFile.storing == storedDigest ? onFile.leaving : onFile.arriving) record.erase(key);
  return record;
}

// The counting scenarios a stored configuration text holds, running or not;
// nothing when the text is no configuration.
std::optional<std::set<Key>> countingScenariosStored(const std::string& text) {
  const JsonPtr document(json_loadb(text.data(), text.size(), 0, nullptr));
  const json_t* scenarios = json_object_get(document.get(), "scenarios");
  if (!json_is_array(scenarios)) return std::nullopt;
  std::set<Key> keys;
  std::size_t index;
  const json_t* scenario;
  json_array_foreach(scenarios, index, scenario) {
    const json_t* type = json_object_get(scenario, "type");
    const json_t* id = json_object_get(scenario, "id");
    if (!json_is_string(type) || !json_is_integer(id) || json_integer_value(id) < std::numeric_limits<int>::min() ||
        json_integer_value(id) > std::numeric_limits<int>::max())
      continue;
    const std::string kind = json_string_value(type);
    if (kind == Keys::crosslinecounting || kind == Keys::occupancyInArea)
      keys.emplace(kind, static_cast<int>(json_integer_value(id)));
  }
  return keys;
}

// Adds every scenario file of the folder of `prefix` named prefix, id, suffix.
void addFilesOf(const std::string& kind, const std::string& prefix, const std::string& suffix,
                CountingFileOnDisk::Holds holds, std::vector<CountingFileOnDisk>& files) {
  const std::string directory = ovk::FileSys::getDirName(prefix);
  for (const std::string& name : ovk::FileSys::listDirectory(directory)) {
    const std::string path = directory + "/" + name;
    if (path.size() <= prefix.size() + suffix.size() || path.compare(0, prefix.size(), prefix) != 0 ||
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    const std::string id = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    const std::size_t sign = id[0] == '-' ? 1 : 0;
    if (id.size() <= sign || id.size() > sign + 10 || id.find_first_not_of("0123456789", sign) != std::string::npos)
      continue;
    const long long number = std::stoll(id);
    if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) continue;
    files.push_back({kind, static_cast<int>(number), holds, path});
  }
}

// A counting file on disk: its scenario, the setup it names (0: none) and
// when it was last written.
struct NamedFile {
  Key key;
  std::uint32_t token;
  std::int64_t writtenAt;  // nanoseconds
};

std::vector<NamedFile> namedOnDisk() {
  std::vector<NamedFile> named;
  for (const CountingFileOnDisk& file : countingFilesOnDisk()) {
    const std::optional<std::uint32_t> token = file.holds == CountingFileOnDisk::Holds::counts
                                                   ? CrosslineCounting::setupNamedByCountsFile(file.path)
                                                   : setupNamedByHistoryFile(file.path);
    struct stat status;
    if (!token || ::lstat(ovk::devicePath(file.path).c_str(), &status) != 0) continue;
    const std::int64_t writtenAt =
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    named.push_back({Key{file.kind, file.id}, *token, writtenAt});
  }
  return named;
}

// The setup of the scenario's files written last; nothing without files
// that name one.
std::optional<std::uint32_t> writtenLast(const Key& key, const std::vector<NamedFile>& named) {
  const NamedFile* last = nullptr;
  for (const NamedFile& file : named)
    if (file.key == key && file.token != 0 && (last == nullptr || file.writtenAt > last->writtenAt)) last = &file;
  return last ? std::optional<std::uint32_t>(last->token) : std::nullopt;
}

// The setup a scenario's counting files on disk name; nothing when it has
// none. Files that name none make it a setup from before setups were
// recorded; several setups give the one written last, logged.
std::optional<ScenarioSetup> setupOnDisk(const Key& key, const std::vector<NamedFile>& named,
                                         const Record& taken) {
  std::set<std::uint32_t> tokens;
  bool older = false, any = false;
  for (const NamedFile& file : named) {
    if (file.key != key) continue;
    any = true;
    if (file.token == 0)
      older = true;
    else
      tokens.insert(file.token);
  }
  if (!any) return std::nullopt;
  if (tokens.empty()) return ScenarioSetup{freshToken(taken, taken), true};
  if (tokens.size() == 1) return ScenarioSetup{*tokens.begin(), older};
  ovk::log::write(LOG_WARNING, "The counting files of scenario %d name more than one setup: the one written last is used\n",
                  key.second);
  return ScenarioSetup{*writtenLast(key, named), false};
}

}  // namespace

std::vector<CountingFileOnDisk> countingFilesOnDisk() {
  using Holds = CountingFileOnDisk::Holds;
  std::vector<CountingFileOnDisk> files;
  addFilesOf(Keys::crosslinecounting, crosslineCountingAccumulationPrefix, ".json", Holds::counts, files);
  addFilesOf(Keys::crosslinecounting, crosslineCountingHistoryPrefix, "", Holds::history, files);
  addFilesOf(Keys::occupancyInArea, occupancyInAreaHistoryPrefix, "", Holds::history, files);
  addFilesOf(Keys::crosslinecounting, crosslineCountingIntervalPrefix, "", Holds::intervals, files);
  addFilesOf(Keys::occupancyInArea, occupancyInAreaIntervalPrefix, "", Holds::intervals, files);
  return files;
}

bool ScenarioSetups::OnFile::operator==(const OnFile& other) const {
  return setups == other.setups && arriving == other.arriving && leaving == other.leaving &&
         storing == other.storing && stored == other.stored && generation == other.generation;
}

ScenarioSetups& ScenarioSetups::instance() {
  // Never destroyed: the stop's last write may come late in the exit.
  static ScenarioSetups* setups = new ScenarioSetups;
  return *setups;
}

std::string ScenarioSetups::digestOf(const std::string& text) {
  // The same document in another layout names the same digest: a start
  // stores the configuration again in its own.
  std::string canonical = text;
  const JsonPtr document(json_loadb(text.data(), text.size(), 0, nullptr));
  if (char* dumped = document ? json_dumps(document.get(), JSON_COMPACT | JSON_SORT_KEYS | JSON_REAL_PRECISION(17))
                              : nullptr) {
    canonical = dumped;
    std::free(dumped);
  }
  // FNV-1a: the same on every build and architecture.
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : canonical) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return hex;
}

std::optional<ScenarioSetups::OnFile> ScenarioSetups::parse(const std::string& text, std::string& problem) {
  const JsonPtr document(json_loadb(text.data(), text.size(), 0, nullptr));
  if (!json_is_object(document.get())) {
    problem = "not a JSON object";
    return std::nullopt;
  }
  OnFile onFile;
  const char* kind;
  json_t* scenarios;
  json_object_foreach(document.get(), kind, scenarios) {
    if (std::strcmp(kind, storingKey) == 0 || std::strcmp(kind, storedKey) == 0) {
      if (!json_is_string(scenarios) || json_string_length(scenarios) == 0) {
        problem = "what is being stored is not named";
        return std::nullopt;
      }
      (std::strcmp(kind, storingKey) == 0 ? onFile.storing : onFile.stored) = json_string_value(scenarios);
      continue;
    }
    if (std::strcmp(kind, generationKey) == 0) {
      if (!json_is_integer(scenarios) || json_integer_value(scenarios) <= 0) {
        problem = "the generation is not a positive whole number";
        return std::nullopt;
      }
      onFile.generation = static_cast<std::uint64_t>(json_integer_value(scenarios));
      continue;
    }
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
      const Key key{kind, static_cast<int>(id)};
      ScenarioSetup setup{static_cast<std::uint32_t>(json_integer_value(token)), false};
      bool arriving = false, leaving = false;
      for (const auto& [name, flag] : {std::pair<const char*, bool*>{readsOlderFilesKey, &setup.readsOlderFiles},
                                       {arrivingKey, &arriving}, {leavingKey, &leaving}}) {
        const json_t* value = json_object_get(entry, name);
        if (value == nullptr) continue;
        if (!json_is_boolean(value)) {
          problem = std::string(name) + " is not true or false";
          return std::nullopt;
        }
        *flag = json_is_true(value);
      }
      if (arriving) onFile.arriving.insert(key);
      if (leaving) onFile.leaving.insert(key);
      onFile.setups[key] = setup;
    }
  }
  // A configuration stored without a change of setups is named alone.
  if (onFile.storing.empty() && !(onFile.arriving.empty() && onFile.leaving.empty())) {
    problem = "a configuration being stored is not named";
    return std::nullopt;
  }
  return onFile;
}

std::string ScenarioSetups::format(const OnFile& onFile) {
  const JsonPtr document(json_object());
  for (const auto& [key, setup] : onFile.setups) {
    json_t* scenarios = json_object_get(document.get(), key.first.c_str());
    if (scenarios == nullptr) {
      scenarios = json_object();
      json_object_set_new(document.get(), key.first.c_str(), scenarios);
    }
    json_t* entry = json_object();
    json_object_set_new(entry, setupKey, json_integer(setup.token));
    if (setup.readsOlderFiles) json_object_set_new(entry, readsOlderFilesKey, json_true());
    if (onFile.arriving.count(key) != 0) json_object_set_new(entry, arrivingKey, json_true());
    if (onFile.leaving.count(key) != 0) json_object_set_new(entry, leavingKey, json_true());
    json_object_set_new(scenarios, std::to_string(key.second).c_str(), entry);
  }
  if (!onFile.storing.empty()) json_object_set_new(document.get(), storingKey, json_string(onFile.storing.c_str()));
  if (!onFile.stored.empty()) json_object_set_new(document.get(), storedKey, json_string(onFile.stored.c_str()));
  if (onFile.generation != 0)
    json_object_set_new(document.get(), generationKey, json_integer(static_cast<json_int_t>(onFile.generation)));
  char* text = json_dumps(document.get(), JSON_COMPACT | JSON_SORT_KEYS);
  if (text == nullptr) return "{}";
  std::string result(text);
  std::free(text);
  return result;
}

void ScenarioSetups::load() {
  loadLocked();
  followUp();
}

void ScenarioSetups::loadLocked() {
  std::lock_guard<std::mutex> lock(mutex_);
  record_.clear();
  beforeRecords_ = false;
  appliedSinceLoad_ = false;
  write_.forget();
  write_ = ovk::unsaved::DueWrite(write_.what());
  ovk::unsaved::clear(recordName);
  ovk::unsaved::clear(copyName);
  written_ = OnFile{};
  const Found record = find(scenarioSetupsFilePath);
  const Found copy = find(scenarioSetupsCopyFilePath);
  generation_ = std::max(record.onFile ? record.onFile->generation : 0, copy.onFile ? copy.onFile->generation : 0);
  const std::optional<std::string> configText = regularText(configFilePath);
  storedDigest_ = configText ? digestOf(*configText) : std::string();
  const std::optional<std::set<Key>> stored = configText ? countingScenariosStored(*configText) : std::nullopt;
  // The counting files on disk are read only where the record leaves a question.
  std::optional<std::vector<NamedFile>> named;
  const auto onDisk = [&named]() -> const std::vector<NamedFile>& {
    if (!named) named = namedOnDisk();
    return *named;
  };

  const auto goesWithStored = [this](const OnFile& onFile) {
    return !storedDigest_.empty() && (onFile.stored == storedDigest_ || onFile.storing == storedDigest_);
  };
  const OnFile* used = record.onFile ? &*record.onFile : copy.onFile ? &*copy.onFile : nullptr;
  if (record.onFile && copy.onFile) {
    const Record fromRecord = settled(*record.onFile, storedDigest_);
    const Record fromCopy = settled(*copy.onFile, storedDigest_);
    if (!(fromRecord == fromCopy)) {
      // One was damaged, left behind or replaced from outside: the one that
      // holds every stored scenario, goes with the stored configuration and
      // was written last is this camera's.
      const auto lacksStored = [&stored](const Record& mine, const Record& other) {
        return stored && std::any_of(stored->begin(), stored->end(), [&](const Key& key) {
                 return mine.count(key) == 0 && other.count(key) != 0;
               });
      };
      // How many of the setups only it gives are the ones its scenarios' files written last name.
      const auto namedLast = [&](const Record& mine, const Record& other) {
        int count = 0;
        for (const auto& [key, setup] : mine) {
          const auto theirs = other.find(key);
          if (theirs != other.end() && theirs->second == setup) continue;
          const std::optional<std::uint32_t> last = writtenLast(key, onDisk());
          if (last && *last == setup.token) ++count;
        }
        return count;
      };
      const auto choose = [&]() -> std::pair<bool, const char*> {  // the copy?, and why
        const bool recordLacks = lacksStored(fromRecord, fromCopy);
        if (recordLacks != lacksStored(fromCopy, fromRecord)) return {recordLacks, "the other lacks a stored scenario"};
        const bool copyGoes = goesWithStored(*copy.onFile);
        if (copyGoes != goesWithStored(*record.onFile)) return {copyGoes, "the other goes with another configuration"};
        if (record.onFile->generation != copy.onFile->generation)
          return {copy.onFile->generation > record.onFile->generation, "the other is an earlier write"};
        const int byRecord = namedLast(fromRecord, fromCopy), byCopy = namedLast(fromCopy, fromRecord);
        if (byRecord != byCopy) return {byCopy > byRecord, "the counting files written last name its setups"};
        return {false, "neither tells them apart"};
      };
      const auto [useCopy, reason] = choose();
      used = useCopy ? &*copy.onFile : &*record.onFile;
      ovk::log::write(LOG_WARNING,
                      "The record of the counting scenarios' setups and its copy disagree: the %s is used (%s)\n",
                      useCopy ? "copy" : "record", reason);
    }
  } else if (record.onFile) {
    // A copy not there is most often one an earlier version never wrote.
    if (!copy.there)
      ovk::log::write(LOG_INFO, "The copy of the record of the counting scenarios' setups is missing: made from the record\n");
    else
      ovk::log::write(LOG_WARNING, "The copy of the record of the counting scenarios' setups not read (%s): the record is used\n",
                      copy.problem.c_str());
  } else if (copy.onFile) {
    ovk::log::write(LOG_WARNING, "The record of the counting scenarios' setups not read (%s): its copy is used\n",
                    record.problem.c_str());
  }

  if (used) {
    record_ = settled(*used, storedDigest_);
    // A record that names another stored configuration than the one on
    // disk (a stale or another camera's): each stored scenario goes on with
    // the setup of its files written last.
    if (stored && !used->stored.empty() && !goesWithStored(*used)) {
      for (const Key& key : *stored) {
        const std::optional<std::uint32_t> last = writtenLast(key, onDisk());
        const auto known = record_.find(key);
        if (!last || (known != record_.end() && known->second.token == *last)) continue;
        ovk::log::write(LOG_WARNING,
                        "The record of the counting scenarios' setups goes with another configuration: scenario %d "
                        "takes the setup its files written last name\n",
                        key.second);
        record_[key] = *setupOnDisk(key, onDisk(), record_);
      }
    }
    // A stored scenario the record lacks (an earlier version killed between
    // its record and the configuration) goes on with the files it has.
    for (const Key& key : stored ? *stored : std::set<Key>()) {
      if (record_.count(key) != 0) continue;
      if (const std::optional<ScenarioSetup> setup = setupOnDisk(key, onDisk(), record_)) {
        ovk::log::write(LOG_WARNING,
                        "Scenario %d is stored but not on the record of the counting scenarios' setups: it takes "
                        "the setup its files name\n",
                        key.second);
        record_[key] = *setup;
      }
    }
  } else {
    beforeRecords_ = true;
    const bool setupsNamed =
        std::any_of(onDisk().begin(), onDisk().end(), [](const NamedFile& file) { return file.token != 0; });
    // Neither there and no file names a setup: an earlier version's files, nothing lost.
    if (record.there || copy.there || setupsNamed) {
      const std::string problem = record.there ? record.problem : copy.there ? copy.problem : "missing, and its copy";
      ovk::log::write(LOG_WARNING,
                      "The setups of the counting scenarios not read (%s): each scenario takes the setup its "
                      "counting files name\n",
                      problem.c_str());
    }
    // The stored scenarios' and those of a configuration kept aside: the
    // first configuration applied keeps those it stores, or all of them.
    for (const NamedFile& file : onDisk()) {
      if (record_.count(file.key) != 0) continue;
      if (const std::optional<ScenarioSetup> setup = setupOnDisk(file.key, onDisk(), record_))
        record_[file.key] = *setup;
    }
  }
  // What the start settled on goes on file as the stored configuration runs.
  if (used && record.text && record.text == copy.text && settled(*used, storedDigest_) == record_ &&
      used->arriving.empty() && used->leaving.empty()) {
    written_ = *used;
  } else if (!record_.empty() || record.there || copy.there) {
    write_.changed();
  }
}

bool ScenarioSetups::onDiskIs(const OnFile& onFile) const {
  // No record is one without counting scenarios: there is nothing to name.
  const std::string text = format(onFile);
  for (const std::string* path : {&scenarioSetupsFilePath, &scenarioSetupsCopyFilePath}) {
    const std::optional<std::string> found = regularText(*path);
    if (found != text && (found || !onFile.setups.empty())) return false;
  }
  return true;
}

ScenarioSetups::Wrote ScenarioSetups::writeBoth(OnFile onFile, bool logFailure) {
  onFile.generation = ++generation_;
  const std::string text = format(onFile);
  if (!writeOne(scenarioSetupsFilePath, text, logFailure)) return Wrote::notRecord;
  if (!writeOne(scenarioSetupsCopyFilePath, text, logFailure)) return Wrote::notCopy;
  written_ = std::move(onFile);
  return Wrote::both;
}

void ScenarioSetups::tried(Wrote wrote, ovk::clock::SteadyTime now) {
  write_.tried(wrote == Wrote::both, now);
  // The stop names the file that is not on file.
  if (wrote == Wrote::notRecord)
    ovk::unsaved::mark(recordName);
  else
    ovk::unsaved::clear(recordName);
  if (wrote == Wrote::notCopy)
    ovk::unsaved::mark(copyName);
  else
    ovk::unsaved::clear(copyName);
}

Record ScenarioSetups::next(const Configuration& configuration, bool keepOthers, bool readsOlderFiles) const {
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
  applyLocked(configuration, keepOthers);
  followUp();
}

void ScenarioSetups::applyLocked(const Configuration& configuration, bool keepOthers) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record updated = next(configuration, keepOthers, beforeRecords_ && !appliedSinceLoad_);
  if (!appliedSinceLoad_) {
    // The start may have stored the configuration again, upgraded: the
    // record names the one it runs.
    const std::optional<std::string> text = regularText(configFilePath);
    const std::string digest = text ? digestOf(*text) : std::string();
    if (digest != storedDigest_ && (!record_.empty() || !updated.empty())) write_.changed();
    storedDigest_ = digest;
  }
  appliedSinceLoad_ = true;
  if (!(updated == record_)) {
    record_ = std::move(updated);
    write_.changed();
  }
  saveIfDue(false);
}

bool ScenarioSetups::recordThenStore(const Configuration& configuration, const std::string& text,
                                     const std::function<bool()>& store) {
  const bool stored = recordThenStoreLocked(configuration, text, store);
  followUp();
  return stored;
}

bool ScenarioSetups::recordThenStoreLocked(const Configuration& configuration, const std::string& text,
                                           const std::function<bool()>& store) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Record target = next(configuration, false, false);
  const auto now = ovk::clock::steadyNow();
  const bool onDisk = onDiskIs(written_);
  // Without counting scenarios before or after there is nothing to name.
  if (target.empty() && record_.empty() && !write_.pending() && onDisk) {
    if (!store()) return false;
    storedDigest_ = digestOf(text);
    return true;
  }
  if (!onDisk && !write_.pending())
    ovk::log::write(LOG_WARNING, "The record of the counting scenarios' setups was missing or changed on disk: written again\n");
  // Both sides, and the text being stored: a start keeps the side of the
  // configuration it finds, and tells a record left behind by the stored
  // configuration it names.
  OnFile both{record_, {}, {}, digestOf(text), storedDigest_, 0};
  for (const auto& [key, setup] : target) {
    if (both.setups.count(key) == 0) both.arriving.insert(key);
    both.setups[key] = setup;
  }
  for (const auto& entry : record_)
    if (target.count(entry.first) == 0) both.leaving.insert(entry.first);
  const Wrote wrote = writeBoth(both, !write_.failing());
  tried(wrote, now);
  // Whatever happens next, the record goes on file without the side that
  // did not come to be stored; with the same setups both sides are one.
  if (!(target == record_)) write_.changed();
  const bool stored = wrote == Wrote::both && store();
  if (stored) {
    record_ = target;
    storedDigest_ = both.storing;
  }
  saveIfDue(false);
  return stored;
}

ScenarioSetup ScenarioSetups::of(const std::string& kind, int id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = record_.find({kind, id});
  return found == record_.end() ? ScenarioSetup{} : found->second;
}

void ScenarioSetups::saveAtStop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    saveIfDue(true);
  }
  std::lock_guard<std::mutex> deciding(followUpMutex_);
  retry_.stop();
}

bool ScenarioSetups::saveDueNowForTest() { return instance().retry_.runPassNow(); }

void ScenarioSetups::followUp() {
  // One decision at a time, each on the state it reads: the last one stands.
  std::lock_guard<std::mutex> deciding(followUpMutex_);
  bool pending = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending = write_.pending();
  }
  // Scenes or not, a write that failed is made within a second of the disk
  // taking it; the thread ends at the next call that finds nothing pending.
  if (pending)
    retry_.start(std::chrono::seconds(1));
  else
    retry_.stop();
}

void ScenarioSetups::saveIfDue(bool atStop) {
  const auto now = ovk::clock::steadyNow();
  // A spell of failures is logged once.
  if (write_.isDue(now) || (atStop && write_.pending())) tried(writeBoth(current(), !write_.failing()), now);
}

}  // namespace scw
