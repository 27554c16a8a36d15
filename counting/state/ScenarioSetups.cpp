#include "counting/state/ScenarioSetups.h"

#include <jansson.h>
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

const char* const arrivingKey = "arriving";
const char* const leavingKey = "leaving";
const char* const storingKey = "storing";

using Key = ScenarioSetups::Key;
using Record = ScenarioSetups::Record;
using OnFile = ScenarioSetups::OnFile;

// Both files, the record first; false (logged when logFailure) when either
// is not on file.
bool writeBoth(const OnFile& onFile, bool logFailure) {
  const std::string text = ScenarioSetups::format(onFile);
  return ovk::FileSys::writeToFile(scenarioSetupsFilePath, text, logFailure) &&
         ovk::FileSys::writeToFile(scenarioSetupsCopyFilePath, text, logFailure);
}

// Whether the two files, as read, hold the record. Without counting
// scenarios no record is one: there is nothing to name.
bool hold(const std::optional<std::string>& record, const std::optional<std::string>& copy, const OnFile& onFile) {
  const std::string text = ScenarioSetups::format(onFile);
  const auto holds = [&](const std::optional<std::string>& found) {
    return found == text || (!found && onFile.setups.empty());
  };
  return holds(record) && holds(copy);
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
  if (!ovk::FileSys::doesFileExist(path)) return found;
  found.there = true;
  found.text = ovk::FileSys::readFromFile(path);
  found.problem = "the file cannot be read";
  if (found.text) found.onFile = ScenarioSetups::parse(*found.text, found.problem);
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

// Two records of this camera never give a scenario two setups: a
// scenario's setup changes only through a record without it.
bool agree(const Record& a, const Record& b) {
  for (const auto& [key, setup] : a) {
    const auto other = b.find(key);
    if (other != b.end() && other->second.token != setup.token) return false;
  }
  return true;
}

// The setup each counting file on disk names, by its scenario (0: none).
std::vector<std::pair<Key, std::uint32_t>> setupsNamedOnDisk() {
  std::vector<std::pair<Key, std::uint32_t>> named;
  for (const CountingFileOnDisk& file : countingFilesOnDisk()) {
    const std::optional<std::uint32_t> token = file.holds == CountingFileOnDisk::Holds::counts
                                                   ? CrosslineCounting::setupNamedByCountsFile(file.path)
                                                   : setupNamedByHistoryFile(file.path);
    if (token) named.emplace_back(Key{file.kind, file.id}, *token);
  }
  return named;
}

// How many of the files on disk name the setup the record gives their scenario.
int filesNaming(const Record& record, const std::vector<std::pair<Key, std::uint32_t>>& named) {
  return static_cast<int>(std::count_if(named.begin(), named.end(), [&record](const auto& file) {
    const auto found = record.find(file.first);
    return file.second != 0 && found != record.end() && found->second.token == file.second;
  }));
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
         storing == other.storing;
}

ScenarioSetups& ScenarioSetups::instance() {
  // Never destroyed: the stop's last write may come late in the exit.
  static ScenarioSetups* setups = new ScenarioSetups;
  return *setups;
}

std::string ScenarioSetups::digestOf(const std::string& text) {
  // FNV-1a: the same on every build and architecture.
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : text) {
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
    if (std::strcmp(kind, storingKey) == 0) {
      if (!json_is_string(scenarios) || json_string_length(scenarios) == 0) {
        problem = "what is being stored is not named";
        return std::nullopt;
      }
      onFile.storing = json_string_value(scenarios);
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
  if (onFile.storing.empty() != (onFile.arriving.empty() && onFile.leaving.empty())) {
    problem = "a configuration being stored is not named, or names no change";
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
  const Found record = find(scenarioSetupsFilePath);
  const Found copy = find(scenarioSetupsCopyFilePath);
  // Only a configuration being stored asks which one is.
  std::string stored;
  if ((record.onFile && !record.onFile->storing.empty()) || (copy.onFile && !copy.onFile->storing.empty()))
    stored = digestOf(ovk::FileSys::readFromFile(configFilePath).value_or(""));
  if (record.onFile && copy.onFile) {
    const Record fromRecord = settled(*record.onFile, stored);
    const Record fromCopy = settled(*copy.onFile, stored);
    record_ = fromRecord;
    if (!agree(fromRecord, fromCopy)) {
      // Replaced from outside (another camera's, an old one): the counting
      // files on disk tell which is this camera's.
      const auto named = setupsNamedOnDisk();
      const int byRecord = filesNaming(fromRecord, named);
      const int byCopy = filesNaming(fromCopy, named);
      if (byCopy > byRecord) record_ = fromCopy;
      ovk::log::write(LOG_WARNING,
                      "The record of the counting scenarios' setups and its copy disagree: the %s is used (the "
                      "counting files name %d of its setups, %d of the other's)\n",
                      byCopy > byRecord ? "copy" : "record", std::max(byRecord, byCopy), std::min(byRecord, byCopy));
    }
  } else if (record.onFile || copy.onFile) {
    record_ = settled(record.onFile ? *record.onFile : *copy.onFile, stored);
    // A copy not there is most often one an earlier version never wrote.
    if (record.onFile && !copy.there)
      ovk::log::write(LOG_INFO, "The copy of the record of the counting scenarios' setups is missing: made from the record\n");
    else if (record.onFile)
      ovk::log::write(LOG_WARNING, "The copy of the record of the counting scenarios' setups not read (%s): the record is used\n",
                      copy.problem.c_str());
    else
      ovk::log::write(LOG_WARNING, "The record of the counting scenarios' setups not read (%s): its copy is used\n",
                      record.problem.c_str());
  } else {
    beforeRecords_ = true;
    const auto named = setupsNamedOnDisk();
    const bool setupsNamed =
        std::any_of(named.begin(), named.end(), [](const auto& file) { return file.second != 0; });
    // Neither there and no file names a setup: an earlier version's files, nothing lost.
    if (record.there || copy.there || setupsNamed) {
      const std::string problem = record.there ? record.problem : copy.there ? copy.problem : "missing, and its copy";
      ovk::log::write(LOG_WARNING,
                      "The setups of the counting scenarios not read (%s): each stored scenario reads only the files "
                      "that name no setup\n",
                      problem.c_str());
    }
  }
  // What the start settled on goes on file as the stored configuration runs.
  if (!hold(record.text, copy.text, OnFile{record_, {}, {}, {}})) write_.changed();
}

bool ScenarioSetups::onDiskIs(const OnFile& onFile) const {
  return hold(ovk::FileSys::readFromFile(scenarioSetupsFilePath), ovk::FileSys::readFromFile(scenarioSetupsCopyFilePath),
              onFile);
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
  const bool storedBeforeRecords = beforeRecords_ && !appliedSinceLoad_;
  Record updated = next(configuration, keepOthers, storedBeforeRecords);
  if (storedBeforeRecords && keepOthers) {
    // Files an earlier version wrote for a configuration kept aside are its
    // scenarios': a client who sets it again goes on from them.
    for (const CountingFileOnDisk& file : countingFilesOnDisk()) {
      const Key key{file.kind, file.id};
      if (updated.count(key) == 0) updated[key] = ScenarioSetup{freshToken(record_, updated), true};
    }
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
  if (target == record_) {
    // The record on disk holds the stored configuration's setups before it
    // is stored again: one whose write failed, or that went missing or was
    // changed from outside, is written anew.
    if (write_.pending() || !onDiskIs(OnFile{record_, {}, {}, {}})) {
      if (!write_.pending())
        ovk::log::write(LOG_WARNING, "The record of the counting scenarios' setups was missing or changed on disk: written again\n");
      const bool written = writeBoth(OnFile{record_, {}, {}, {}}, !write_.failing());
      write_.tried(written, now);
      if (!written) return false;
    }
    return store();
  }
  OnFile both{record_, {}, {}, digestOf(text)};
  for (const auto& [key, setup] : target) {
    if (both.setups.count(key) == 0) both.arriving.insert(key);
    both.setups[key] = setup;
  }
  for (const auto& entry : record_)
    if (target.count(entry.first) == 0) both.leaving.insert(entry.first);
  const bool written = writeBoth(both, !write_.failing());
  write_.tried(written, now);
  // Whatever happens next, the record goes on file without the side that
  // did not come to be stored.
  write_.changed();
  const bool stored = written && store();
  if (stored) record_ = target;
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
  if (write_.isDue(now) || (atStop && write_.pending()))
    write_.tried(writeBoth(OnFile{record_, {}, {}, {}}, !write_.failing()), now);
}

}  // namespace scw
