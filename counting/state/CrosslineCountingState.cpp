#include "counting/state/CrosslineCountingState.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "app/constants/ClassSets.h"
#include "app/constants/Constants.h"
#include "counting/history/HistoryFormat.h"
#include "counting/state/CountedClass.h"
#include "counting/state/CountingTime.h"
#include "counting/state/EventIntervalFile.h"
#include "ovk/DirectoryPruning.h"
#include "ovk/FileSys.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/DevicePath.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/PeriodicRetry.h"
#include "ovk/sys/Unsaved.h"

namespace scw {

namespace pt = boost::posix_time;

namespace {

std::time_t wallSecondsNow() { return std::chrono::system_clock::to_time_t(ovk::clock::systemNow()); }

// 00:00 of the day after; special values stay.
pt::ptime nextMidnightAfter(pt::ptime time) {
  if (time.is_special()) return time;
  return pt::ptime(time.date() + boost::gregorian::days(1));
}

// Reads a regular file whole, opened without blocking and never through a
// link: a FIFO put in its place must not stop the dispatcher. False, with the
// problem in words, when something is there that cannot be read; true with
// `missing` set when nothing is there.
bool readRegularFile(const std::string& path, std::string& text, bool& missing, std::string& problem) {
  const int fd = ::open(ovk::devicePath(path).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  missing = fd < 0 && errno == ENOENT;
  if (fd < 0) {
    problem = "the file cannot be read";
    return missing;
  }
  struct stat status;
  bool ok = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  problem = ok ? "the file cannot be read" : "not a regular file";
  char buffer[4096];
  while (ok) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return ok;
}

const char* const setupMember = "setup";

// The counts of an accumulation file, or nothing (with a warning) when the
// file is there but cannot be used; nothing, with `otherSetup` set, when
// another setup of the scenario wrote it.
std::optional<std::map<std::string, int>> readAccumulationFile(const std::string& path, int scenarioId,
                                                               const ScenarioSetup& setup, bool& otherSetup) {
  std::string text, problem;
  bool missing = false;
  otherSetup = false;
  if (readRegularFile(path, text, missing, problem)) {
    if (missing) return std::map<std::string, int>{};
    if (auto file = CrosslineCounting::parseAccumulatedCounts(text, problem)) {
      if (setup.owns(file->setup)) return std::move(file->counts);
      ovk::log::write(
          LOG_INFO,
          "Accumulated counts of scenario %d on file are of an earlier setup of it: counting starts "
          "from zero\n",
          scenarioId);
      otherSetup = true;
      return std::nullopt;
    }
  }
  ovk::log::write(LOG_WARNING, "Accumulated counts of scenario %d not read (%s): counting starts from zero\n",
                  scenarioId, problem.c_str());
  return std::nullopt;
}

}  // namespace

std::optional<CrosslineCounting::AccumulationFile> CrosslineCounting::parseAccumulatedCounts(
    const std::string& text, std::string& problem) {
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    problem = "not a JSON object";
    return std::nullopt;
  }
  AccumulationFile file;
  std::map<std::string, int>& counts = file.counts;
  for (const auto& [name, value] : document.items()) {
    if (name == setupMember) {
      if (!value.is_number_integer() || value.get<long long>() <= 0 ||
          value.get<long long>() > std::numeric_limits<int>::max()) {
        problem = "the setup is not a positive integer";
        return std::nullopt;
      }
      file.setup = static_cast<std::uint32_t>(value.get<long long>());
      continue;
    }
    if (!value.is_number_integer() || value.get<long long>() > std::numeric_limits<int>::max()) {
      problem = "a count is not an integer";
      return std::nullopt;
    }
    if (value.get<long long>() < 0) {
      problem = "a count is negative";
      return std::nullopt;
    }
    counts[name] = value.get<int>();
  }
  return file;
}

std::string CrosslineCounting::getAccumulationFilePath(const std::string& prefix, int id) {
  return prefix + std::to_string(id) + ".json";
}

class CountSaver;

namespace {
std::string unsavedNameOf(int scenarioId) { return "the accumulated counts of scenario " + std::to_string(scenarioId); }
}  // namespace

struct CrosslineCountingScenarioStateObject::Data {
  int scenarioId = 0;
  std::set<std::string> countedClasses;
  std::map<std::string, int> accumulatedCounts;
  long lastCountReset = 0;
  int passthroughCountdown = 0;
  int passthroughPeriod = 0;
  bool passthroughEnabled = false;
  std::optional<pt::ptime> nextTimedReset;
  bool subclassesAvailable = true;
  std::optional<CrosslineHistoryWriter> historyWriter;
  std::string accumulationPathPrefix;  // empty: counts are not kept on file
  // Named in every file the state writes; only its own files are read.
  ScenarioSetup setup = ScenarioSetup::any();
  std::optional<CrosslineIntervalWriter> eventIntervalWriter;
  std::optional<CrosslineIntervalReader> eventIntervalReader;
  // Files it keeps that could not be set up, tried again.
  SetupRetry historyRetry;
  SetupRetry intervalRetry;
  EventIntervalTimer eventIntervalTimer;
  IntervalInProgress<PublicCrosslineCountingEntry> intervalInProgress;
  // When the counts go on file.
  ovk::unsaved::DueWrite due{"", CrosslineCountingScenarioStateObject::countsSavePeriod};
  // Every state with an accumulation file holds the saver, so that the saver
  // outlives each of them, whatever order the program ends them in.
  std::shared_ptr<CountSaver> saver;
};

// Writes the unsaved counts of every state once the save period has passed
// since its last write, from a thread of its own, so that a count is kept
// within that period even when no scene follows it. Counts a state could not
// write when it ended (its camera switched off, its scenario moved or
// removed) stay here, due as they were, until written, taken back by the
// next state of their file, or dropped when the file is pruned; a file
// pruning could not delete (counts or history) is retried the same way,
// until it goes or a scenario set up afresh under its name takes it over.
// What fails is tried again the save period after (a deletion a second
// after), changed or not, and logged once per spell of failures, not at
// each try. Its mutex guards all of it: the dispatcher holds it to change a
// state's counts, the thread to read them. The accumulated-counts folder is
// pruned under it too, so that no temporary file of a write in progress is
// taken for a stale one.
class CountSaver {
 public:
  using Data = CrosslineCountingScenarioStateObject::Data;

  static std::shared_ptr<CountSaver> instance() {
    static const std::shared_ptr<CountSaver> saver(new CountSaver);
    return saver;
  }

  std::mutex& mutex() { return mutex_; }
  // What the saver reads of a state is changed under this; a state without
  // accumulation file has no saver and nothing to guard.
  static std::unique_lock<std::mutex> lockFor(Data& d) {
    return d.saver ? std::unique_lock<std::mutex>(d.saver->mutex()) : std::unique_lock<std::mutex>();
  }
  // With the mutex held, before the state reads its file: the counts left due
  // for it (none when its file is to be deleted), or nothing when the file
  // holds them.
  std::optional<std::map<std::string, int>> takeBack(Data& d) {
    const std::string path = CrosslineCounting::getAccumulationFilePath(d.accumulationPathPrefix, d.scenarioId);
    d.due = ovk::unsaved::DueWrite(unsavedNameOf(d.scenarioId), CrosslineCountingScenarioStateObject::countsSavePeriod);
    if (const auto left = left_.find(path); left != left_.end()) {
      // Only the setup that counted them goes on from them.
      const bool own = d.setup.owns(left->second.setup);
      std::map<std::string, int> counts = own ? std::move(left->second.counts) : std::map<std::string, int>{};
      if (own) {
        d.due = std::move(left->second.due);
      } else {
        left->second.due.forget();
        d.due.changed();
      }
      left_.erase(left);
      return counts;
    }
    if (deletions_.erase(path) > 0) {
      // A file from before this scenario was added: replaced by its counts.
      d.due.changed();
      return std::map<std::string, int>{};
    }
    return std::nullopt;
  }
  void add(Data* data) {
    states_.insert(data);
    holdReserve();
    thread_.start(std::chrono::seconds(1));
  }
  // Writes the counts a last time and forgets the state; counts it could not
  // write stay due here. The thread ends once nothing is left, so none runs
  // while no scenario counts.
  void remove(Data* data) {
    bool idle = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!data->accumulatedCounts.empty()) {
        releaseReserve();
        data->due.tried(write(*data, !data->due.failing()), ovk::clock::steadyNow());
        if (data->due.pending()) {
          left_.insert_or_assign(
              CrosslineCounting::getAccumulationFilePath(data->accumulationPathPrefix, data->scenarioId),
              Left{data->scenarioId, data->accumulationPathPrefix, data->setup.token, data->accumulatedCounts,
                   std::move(data->due)});
        }
      } else {
        data->due.forget();  // nothing to keep
      }
      states_.erase(data);
      idle = isIdle();
      if (!idle) holdReserve();
    }
    if (idle) thread_.stop();
  }
  // Counts left due whose file is not kept belong to no scenario any more:
  // they are dropped, and their file deleted with the rest of what is not
  // kept, until the folder takes it.
  void prune(const std::string& directory, const std::set<std::string>& keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> dropped;
    for (auto left = left_.begin(); left != left_.end();) {
      if (keep.count(left->first) != 0) {
        ++left;
        continue;
      }
      left->second.due.forget();
      dropped.push_back(left->first);
      left = left_.erase(left);
    }
    std::vector<std::string> deleting;
    // A folder that cannot be opened hides what it holds: the files of the
    // counts dropped are tried one by one.
    if (ovk::pruneDirectory(directory, keep, ovk::PruneCheck::None, &deleting).outcome != ovk::PruneResult::Pruned) {
      for (const std::string& path : dropped)
        if (!ovk::removePrunedFile(path)) deleting.push_back(path);
    }
    retryDeletions(deleting);
  }
  // Files that would not go, tried again as a failed write is.
  void deleteLater(const std::vector<std::string>& paths) {
    std::lock_guard<std::mutex> lock(mutex_);
    retryDeletions(paths);
  }
  // A scenario set up afresh under the name of a file still to be deleted:
  // the file is no longer tried, and true when it is still there.
  bool takeOver(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return deletions_.erase(path) > 0 && !ovk::removePrunedFile(path);
  }
  // The stop's last try of what is left due, whatever the wait.
  void lastTry() {
    bool idle = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      releaseReserve();
      tryLeft(ovk::clock::steadyNow(), true);
      idle = isIdle();
      if (!idle) holdReserve();
    }
    if (idle) thread_.stop();
  }
  bool runPassNow() { return thread_.runPassNow(); }

  // With the mutex held: the counts to the file when that is due.
  static void persistIfDue(Data& d) {
    if (d.accumulationPathPrefix.empty()) return;
    const auto now = ovk::clock::steadyNow();
    if (d.due.isDue(now)) d.due.tried(write(d, !d.due.failing()), now);
  }
  // With the mutex held; false when the counts are not on file (logged
  // when logFailure: the first failure of a spell).
  static bool write(const Data& d, bool logFailure) noexcept {
    return writeCounts(d.accumulationPathPrefix, d.scenarioId, d.setup.token, d.accumulatedCounts, logFailure);
  }

 private:
  // Counts a state left, as its file should hold them.
  struct Left {
    int scenarioId;
    std::string prefix;
    std::uint32_t setup;  // the token of the setup that counted them
    std::map<std::string, int> counts;
    ovk::unsaved::DueWrite due;
  };

  CountSaver() = default;
  void pass() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Data* data : states_) persistIfDue(*data);
    tryLeft(ovk::clock::steadyNow(), false);
  }
  // With the mutex held: what is left, when due or at the stop.
  void tryLeft(ovk::clock::SteadyTime now, bool atStop) {
    for (auto left = left_.begin(); left != left_.end();) {
      Left& l = left->second;
      if (atStop || l.due.isDue(now))
        l.due.tried(writeCounts(l.prefix, l.scenarioId, l.setup, l.counts, !l.due.failing()), now);
      left = l.due.pending() ? std::next(left) : left_.erase(left);
    }
    for (auto deletion = deletions_.begin(); deletion != deletions_.end();) {
      ovk::unsaved::DueWrite& removal = deletion->second;
      if (atStop || removal.isDue(now))
        removal.tried(ovk::removePrunedFile(deletion->first, !removal.failing()), now);
      deletion = removal.pending() ? std::next(deletion) : deletions_.erase(deletion);
    }
  }
  // With the mutex held.
  void retryDeletions(const std::vector<std::string>& paths) {
    const auto now = ovk::clock::steadyNow();
    for (const std::string& path : paths) {
      ovk::unsaved::DueWrite removal("");
      removal.changed();
      removal.tried(false, now);
      deletions_.insert_or_assign(path, std::move(removal));
    }
    if (!deletions_.empty()) {
      holdReserve();
      thread_.start(std::chrono::seconds(1));
    }
  }
  bool isIdle() const { return states_.empty() && left_.empty() && deletions_.empty(); }
  static bool writeCounts(const std::string& prefix, int scenarioId, std::uint32_t setup,
                          const std::map<std::string, int>& counts, bool logFailure) noexcept;

  // A descriptor held while anything is to be written, given up for each
  // last write: a process that has run out of descriptors still keeps its
  // counts when it stops (one is all a write takes).
  void holdReserve() {
    if (reserve_ < 0) reserve_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  void releaseReserve() {
    if (reserve_ >= 0) ::close(reserve_);
    reserve_ = -1;
  }

  std::mutex mutex_;
  std::set<Data*> states_;
  std::map<std::string, Left> left_;                         // by file path
  std::map<std::string, ovk::unsaved::DueWrite> deletions_;  // files to delete
  int reserve_ = -1;
  ovk::PeriodicRetry thread_{[this] { pass(); }};
};

bool CountSaver::writeCounts(const std::string& prefix, int scenarioId, std::uint32_t setup,
                             const std::map<std::string, int>& counts, bool logFailure) noexcept {
  if (prefix.empty()) return true;
  try {
    const std::string path = CrosslineCounting::getAccumulationFilePath(prefix, scenarioId);
    const std::string directory = ovk::devicePath(ovk::FileSys::getDirName(path));
    if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) throw std::runtime_error("no folder");
    nlohmann::json document = nlohmann::json::object();
    for (const auto& [name, count] : counts) document[name] = count;
    if (setup != 0) document[setupMember] = setup;
    if (!ovk::FileSys::writeToFile(path, document.dump(), logFailure))
      throw std::runtime_error("write failed");
    return true;
  } catch (const std::exception&) {
    if (logFailure)
      ovk::log::write(LOG_WARNING, "Failed to persist accumulated counts for scenario %d\n", scenarioId);
    return false;
  }
}

namespace {

std::optional<CrosslineIntervalReader> openCrosslineIntervalReader(int id,
                                                                   const std::set<std::string>& classes,
                                                                   const ScenarioSetup& setup) {
  return openIntervalReader<CrosslineIntervalReader>(id, classes, crosslineCountingIntervalPrefix, setup);
}

// Keeps the accumulated entries in step with the configured classes.
void updateClassesForAccumulation(const std::set<std::string>& classes, std::map<std::string, int>& counts,
                                  bool subclassesAvailable) {
  if (subclassesAvailable) {
    for (auto entry = counts.begin(); entry != counts.end();) {
      if (classes.count(entry->first) == 0)
        entry = counts.erase(entry);
      else
        ++entry;
    }
    for (const std::string& name : classes) counts.emplace(name, 0);
    return;
  }
  auto manage = [&counts](const std::string& key, bool wanted) {
    if (wanted)
      counts.emplace(key, 0);
    else
      counts.erase(key);
  };
  manage(ClassNames::human, classes.count(ClassNames::human) != 0);
  manage(ClassNames::vehicle, countsVehicles(classes));
}

}  // namespace

CrosslineCountingScenarioStateObject::CrosslineCountingScenarioStateObject(
    int scenarioId, const Config::PassthroughThresholdConfiguration& passthrough)
    : scenarioId_(scenarioId), data_(std::make_unique<Data>()) {
  data_->scenarioId = scenarioId;
  data_->lastCountReset = static_cast<long>(wallSecondsNow());
  data_->passthroughCountdown = passthrough.period;
  data_->passthroughPeriod = passthrough.period;
  data_->passthroughEnabled = passthrough.enabled;
}

CrosslineCountingScenarioStateObject::CrosslineCountingScenarioStateObject(
    int scenarioId, const std::set<std::string>& classes, const Config::PassthroughThresholdConfiguration& passthrough,
    const Config::AccumulatedCounts& accumulated, const ParamSnapshot<AnalyticsCapabilities>& capabilities,
    std::optional<CrosslineHistoryWriter> historyWriter, std::string accumulationPathPrefix,
    bool eventIntervalOn, std::optional<CrosslineIntervalWriter> intervalWriter, const ScenarioSetup& setup)
    : CrosslineCountingScenarioStateObject(scenarioId, passthrough) {
  Data& d = *data_;
  d.setup = setup;
  // Checked before any count exists, so a failing construction persists nothing.
  d.subclassesAvailable = capabilities.get<AnalyticsCapabilities>().subclassesAvailable.get();
  for (const std::string& name : classes) countedClassOf(name, d.subclassesAvailable);
  d.countedClasses = classes;
  d.historyWriter = std::move(historyWriter);
  d.accumulationPathPrefix = std::move(accumulationPathPrefix);
  d.eventIntervalWriter = std::move(intervalWriter);

  std::map<std::string, int> stored;
  std::unique_lock<std::mutex> saving;
  if (!d.accumulationPathPrefix.empty()) {
    d.saver = CountSaver::instance();
    saving = std::unique_lock<std::mutex>(d.saver->mutex());
    // Counts an earlier state of this file could not write are what the
    // file should hold; a file that cannot be used is not kept: the counts
    // start again from zero.
    bool otherSetup = false;
    if (auto left = d.saver->takeBack(d)) {
      stored = std::move(*left);
    } else if (auto counts = readAccumulationFile(
                   CrosslineCounting::getAccumulationFilePath(d.accumulationPathPrefix, scenarioId),
                   scenarioId, d.setup, otherSetup)) {
      stored = std::move(*counts);
    } else if (otherSetup) {
      // Another setup's counts: this one's zeros replace them.
      d.due.changed();
    }
  }
  for (const std::string& name : d.countedClasses) {
    const std::string& key = countedClassOf(name, d.subclassesAvailable);
    const auto found = stored.find(key);
    d.accumulatedCounts[key] = found == stored.end() ? 0 : found->second;
  }
  if (accumulated.timedResetEnabled) setTimedResetAccumulatedCounts();
  if (!d.historyWriter) d.historyRetry.failed(ovk::clock::steadyNow());
  if (eventIntervalOn && !d.eventIntervalWriter) d.intervalRetry.failed(ovk::clock::steadyNow());
  d.eventIntervalTimer = EventIntervalTimer(eventIntervalOn);
  if (eventIntervalOn)
    d.eventIntervalReader = openCrosslineIntervalReader(scenarioId, d.countedClasses, d.setup);
  if (d.saver) d.saver->add(&d);
}

CrosslineCountingScenarioStateObject::CrosslineCountingScenarioStateObject(
    CrosslineCountingScenarioStateObject&& other) noexcept
    : scenarioId_(other.scenarioId_), data_(std::move(other.data_)) {}

CrosslineCountingScenarioStateObject& CrosslineCountingScenarioStateObject::operator=(
    CrosslineCountingScenarioStateObject&& other) noexcept {
  if (this != &other) {
    release();
    scenarioId_ = other.scenarioId_;
    data_ = std::move(other.data_);
  }
  return *this;
}

CrosslineCountingScenarioStateObject::~CrosslineCountingScenarioStateObject() { release(); }

void CrosslineCountingScenarioStateObject::release() noexcept {
  if (!data_) return;
  // The data's own reference keeps the saver alive through its removal.
  if (data_->saver) data_->saver->remove(data_.get());
  data_.reset();
}

bool CrosslineCountingScenarioStateObject::saveDueCountsNowForTest() { return CountSaver::instance()->runPassNow(); }

void CrosslineCounting::pruneAccumulationFiles(const std::string& directory, const std::set<std::string>& keep) {
  CountSaver::instance()->prune(directory, keep);
}

void CrosslineCounting::deleteLater(const std::vector<std::string>& paths) {
  if (!paths.empty()) CountSaver::instance()->deleteLater(paths);
}

bool CrosslineCounting::takeOverLeftFile(const std::string& path) {
  return CountSaver::instance()->takeOver(path);
}

void CrosslineCounting::saveLeftCountsAtStop() {
  CountSaver::instance()->lastTry();
}

const ScenarioSetup& CrosslineCountingScenarioStateObject::getSetup() const {
  return data_->setup;
}

const std::set<std::string>& CrosslineCountingScenarioStateObject::getCountedClasses() const {
  return data_->countedClasses;
}

bool CrosslineCountingScenarioStateObject::areSubclassesAvailable() const { return data_->subclassesAvailable; }

const std::map<std::string, int>& CrosslineCountingScenarioStateObject::getAccumulatedCounts() const {
  return data_->accumulatedCounts;
}

long CrosslineCountingScenarioStateObject::getLastCountReset() const { return data_->lastCountReset; }

void CrosslineCountingScenarioStateObject::updateAccumulatedCount(const std::vector<CountSceneObject>& objects) {
  const auto lock = CountSaver::lockFor(*data_);
  for (const CountSceneObject& object : objects) {
    if (!object.alarmDetectionState.isAlarming()) continue;
    int& count = data_->accumulatedCounts[countedClassOf(object.getClassification().first, data_->subclassesAvailable)];
    // A count at the top of its range stays there.
    if (count < std::numeric_limits<int>::max()) ++count;
    data_->due.changed();
  }
}

void CrosslineCountingScenarioStateObject::resetAccumulatedCounts() {
  Data& d = *data_;
  const auto lock = CountSaver::lockFor(*data_);
  for (auto& [name, count] : d.accumulatedCounts) count = 0;
  d.lastCountReset = static_cast<long>(wallSecondsNow());
  d.due.changed();
  if (d.accumulationPathPrefix.empty()) return;
  std::error_code error;
  std::filesystem::remove(
      ovk::devicePath(CrosslineCounting::getAccumulationFilePath(d.accumulationPathPrefix, scenarioId_)), error);
  if (error) ovk::log::write(LOG_WARNING, "Failed to remove persisted accumulated counts for %d\n", scenarioId_);
}

void CrosslineCountingScenarioStateObject::updateClasses(const std::set<std::string>& classes) {
  Data& d = *data_;
  if (classes == d.countedClasses) return;
  d.countedClasses = classes;
  {
    const auto lock = CountSaver::lockFor(*data_);
    updateClassesForAccumulation(classes, d.accumulatedCounts, d.subclassesAvailable);
    d.due.changed();
  }
  if (d.historyWriter) d.historyWriter->updateClasses(classes);
  if (d.eventIntervalWriter) d.eventIntervalWriter->updateClasses(classes);
}

void CrosslineCountingScenarioStateObject::persistIfDue() {
  const auto lock = CountSaver::lockFor(*data_);
  CountSaver::persistIfDue(*data_);
}

void CrosslineCountingScenarioStateObject::setTimedResetAccumulatedCounts() {
  data_->nextTimedReset = nextMidnightAfter(localTimeNow());
}

void CrosslineCountingScenarioStateObject::setTimedResetAccumulatedCounts(pt::ptime next) {
  data_->nextTimedReset = next;
}

void CrosslineCountingScenarioStateObject::clearTimedResetAccumulatedCounts() { data_->nextTimedReset.reset(); }

const std::optional<pt::ptime>& CrosslineCountingScenarioStateObject::getNextTimedReset() const {
  return data_->nextTimedReset;
}

void CrosslineCountingScenarioStateObject::maybeTimedResetAccumulatedCounts(pt::ptime localTime) {
  if (!data_->nextTimedReset) return;
  if (localTime >= *data_->nextTimedReset) {
    ovk::log::write(LOG_INFO, "Performing timed reset of accumulated counts\n");
    resetAccumulatedCounts();
  }
  if (data_->nextTimedReset) data_->nextTimedReset = nextMidnightAfter(localTime);
}

int CrosslineCountingScenarioStateObject::getPassthroughCountdown() const { return data_->passthroughCountdown; }
int CrosslineCountingScenarioStateObject::getPassthroughPeriod() const { return data_->passthroughPeriod; }
bool CrosslineCountingScenarioStateObject::isPassthroughEnabled() const { return data_->passthroughEnabled; }

void CrosslineCountingScenarioStateObject::resetPassthrough() {
  data_->passthroughCountdown = data_->passthroughPeriod;
}

bool CrosslineCountingScenarioStateObject::countPassthrough() {
  Data& d = *data_;
  if (!d.passthroughEnabled) return false;
  if (--d.passthroughCountdown > 0) return false;
  d.passthroughCountdown = d.passthroughPeriod;
  return true;
}

void CrosslineCountingScenarioStateObject::reconfigurePassthrough(
    const Config::PassthroughThresholdConfiguration& passthrough) {
  Data& d = *data_;
  if (!passthrough.enabled) {
    d.passthroughEnabled = false;
  } else if (!d.passthroughEnabled) {
    d.passthroughCountdown = d.passthroughPeriod;
    d.passthroughEnabled = true;
  }
  if (passthrough.period != d.passthroughPeriod) {
    d.passthroughPeriod = passthrough.period;
    d.passthroughCountdown = passthrough.period;
  }
}

void CrosslineCountingScenarioStateObject::retryFileSetups() {
  Data& d = *data_;
  retrySetup(
      d.historyWriter, d.historyRetry,
      [&] { return makeCrosslineHistoryWriter(scenarioId_, d.countedClasses, d.setup, true); }, "history",
      scenarioId_);
  if (retrySetup(
          d.eventIntervalWriter, d.intervalRetry,
          [&] { return makeCrosslineEventIntervalWriter(scenarioId_, d.countedClasses, true, d.setup, true); },
          "event interval", scenarioId_)) {
    d.eventIntervalReader = openCrosslineIntervalReader(scenarioId_, d.countedClasses, d.setup);
  }
}

void CrosslineCountingScenarioStateObject::updateHistory(pt::ptime utc, const std::vector<CountSceneObject>& objects) {
  retryFileSetups();
  if (!data_->historyWriter) return;
  data_->historyWriter->append(utc, historyCountsOf(objects, data_->subclassesAvailable));
}

void CrosslineCountingScenarioStateObject::updateEventIntervalCounts(pt::ptime utc,
                                                                     const std::vector<CountSceneObject>& objects) {
  Data& d = *data_;
  if (!d.eventIntervalWriter) return;
  d.intervalInProgress.record(*d.eventIntervalWriter, d.eventIntervalReader, d.eventIntervalTimer, utc,
                              historyCountsOf(objects, d.subclassesAvailable));
}

bool CrosslineCountingScenarioStateObject::hasEventIntervalWriter() const {
  return data_->eventIntervalWriter.has_value();
}

bool CrosslineCountingScenarioStateObject::eventIntervalsOn() const {
  return data_->eventIntervalWriter || data_->intervalRetry.pending();
}

EventIntervalTimer& CrosslineCountingScenarioStateObject::getEventIntervalTimer() { return data_->eventIntervalTimer; }

void CrosslineCountingScenarioStateObject::initEventIntervalResetTime(pt::ptime start) {
  data_->eventIntervalTimer.initEventIntervalResetTime(start);
}

std::map<std::string, int> CrosslineCountingScenarioStateObject::getEventIntervalAccumulatedCounts() const {
  const Data& d = *data_;
  return countsOf(d.intervalInProgress.read(d.eventIntervalReader, d.eventIntervalTimer));
}

std::optional<EventIntervalData> CrosslineCountingScenarioStateObject::takeFinishedEventInterval(pt::ptime now) {
  Data& d = *data_;
  if (!d.eventIntervalWriter) return std::nullopt;
  auto finished = d.intervalInProgress.finish(*d.eventIntervalWriter, d.eventIntervalReader, d.eventIntervalTimer, now);
  if (!finished) return std::nullopt;
  EventIntervalData data;
  data.counts = countsOf(finished->entry);
  data.start = static_cast<std::uint32_t>(unixSecondsOf(finished->start));
  data.end = static_cast<std::uint32_t>(unixSecondsOf(finished->end));
  return data;
}

std::map<std::string, int> CrosslineCountingScenarioStateObject::countsOf(
    const std::optional<PublicCrosslineCountingEntry>& entry) const {
  std::map<std::string, int> result;
  if (!entry) return result;
  for (const auto& [name, count] : entry->counts) {
    if (data_->subclassesAvailable || name == ClassNames::human || name == ClassNames::vehicleOther)
      result[name] = static_cast<int>(count);
  }
  return result;
}

void CrosslineCountingScenarioStateObject::setEventIntervalCounter(std::optional<CrosslineIntervalWriter>&& writer) {
  Data& d = *data_;
  d.intervalInProgress.forget();
  d.intervalRetry.succeeded();
  if (writer) {
    d.eventIntervalWriter = std::move(writer);
    d.eventIntervalReader.reset();
    d.eventIntervalReader = openCrosslineIntervalReader(scenarioId_, d.countedClasses, d.setup);
    return;
  }
  // Switched on, but its file could not be set up: tried again.
  if (d.eventIntervalTimer.nextResetTime) d.intervalRetry.failed(ovk::clock::steadyNow());
  d.eventIntervalWriter.reset();
  d.eventIntervalReader.reset();
  removeIntervalFile(ObjectCounting::getHistoryFilePath(crosslineCountingIntervalPrefix, scenarioId_), scenarioId_);
}

}  // namespace scw
