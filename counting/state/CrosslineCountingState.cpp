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

// The counts of an accumulation file, or nothing (with a warning) when the
// file is there but cannot be used.
std::optional<std::map<std::string, int>> readAccumulationFile(const std::string& path, int scenarioId) {
  std::string text, problem;
  bool missing = false;
  if (readRegularFile(path, text, missing, problem)) {
    if (missing) return std::map<std::string, int>{};
    if (auto counts = CrosslineCounting::parseAccumulatedCounts(text, problem)) return counts;
  }
  ovk::log::write(LOG_WARNING, "Accumulated counts of scenario %d not read (%s): counting starts from zero\n",
                  scenarioId, problem.c_str());
  return std::nullopt;
}

}  // namespace

std::optional<std::map<std::string, int>> CrosslineCounting::parseAccumulatedCounts(const std::string& text,
                                                                                   std::string& problem) {
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    problem = "not a JSON object";
    return std::nullopt;
  }
  std::map<std::string, int> counts;
  for (const auto& [name, value] : document.items()) {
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
  return counts;
}

std::string CrosslineCounting::getAccumulationFilePath(const std::string& prefix, int id) {
  return prefix + std::to_string(id) + ".json";
}

class CountSaver;

namespace {
// A save that failed is tried again after this long.
constexpr auto kRetryAfterFailedSave = std::chrono::minutes(1);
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
  std::optional<CrosslineIntervalWriter> eventIntervalWriter;
  std::optional<CrosslineIntervalReader> eventIntervalReader;
  EventIntervalTimer eventIntervalTimer;
  IntervalInProgress<PublicCrosslineCountingEntry> intervalInProgress;
  bool countsChanged = false;
  bool saveFailing = false;  // the last save failed
  ovk::clock::SteadyTime lastPersist;
  // Every state with an accumulation file holds the saver, so that the saver
  // outlives each of them, whatever order the program ends them in.
  std::shared_ptr<CountSaver> saver;
};

// Writes the unsaved counts of every state once the save period has passed
// since its last write, from a thread of its own, so that a count is kept
// within that period even when no scene follows it. Its mutex guards the
// counts, the unsaved flag and the time of the last write: the dispatcher
// holds it to change them, the thread to read them. The accumulated-counts
// folder is pruned under it too, so that no temporary file of a write in
// progress is taken for a stale one.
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
  void add(Data* data) {
    std::lock_guard<std::mutex> lock(mutex_);
    states_.insert(data);
    holdReserve();
    thread_.start(std::chrono::seconds(1));
  }
  // Writes the counts a last time and forgets the state; the thread ends
  // with the last state, so none runs while no scenario counts.
  void remove(Data* data) {
    bool last = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!data->accumulatedCounts.empty()) {
        releaseReserve();
        write(*data);
      }
      last = states_.erase(data) > 0 && states_.empty();
      if (!last) holdReserve();
    }
    if (last) thread_.stop();
  }
  bool runPassNow() { return thread_.runPassNow(); }

  // With the mutex held: the counts to the file when they changed and the
  // save period has passed since the last write. A failed write (a full
  // disk, say) is tried again a minute later, so that it is logged no more
  // often than that.
  static void persistIfDue(Data& d) {
    if (!d.countsChanged || d.accumulationPathPrefix.empty()) return;
    const auto now = ovk::clock::steadyNow();
    const auto wait = d.saveFailing ? kRetryAfterFailedSave : CrosslineCountingScenarioStateObject::countsSavePeriod;
    if (now - d.lastPersist < wait) return;
    d.lastPersist = now;
    d.saveFailing = !write(d);
    d.countsChanged = d.saveFailing;
  }
  // With the mutex held; false (logged) when the counts are not on file.
  static bool write(const Data& d) noexcept;

 private:
  CountSaver() = default;
  void pass() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Data* data : states_) persistIfDue(*data);
  }

  // A descriptor held while states are, given up for each last write: a
  // process that has run out of descriptors still keeps its counts when it
  // stops (one is all a write takes).
  void holdReserve() {
    if (reserve_ < 0) reserve_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  void releaseReserve() {
    if (reserve_ >= 0) ::close(reserve_);
    reserve_ = -1;
  }

  std::mutex mutex_;
  std::set<Data*> states_;
  int reserve_ = -1;  // guarded by mutex_
  ovk::PeriodicRetry thread_{[this] { pass(); }};
};

bool CountSaver::write(const Data& d) noexcept {
  if (d.accumulationPathPrefix.empty()) return true;
  const std::string what = "the accumulated counts of scenario " + std::to_string(d.scenarioId);
  try {
    const std::string path = CrosslineCounting::getAccumulationFilePath(d.accumulationPathPrefix, d.scenarioId);
    const std::string directory = ovk::devicePath(ovk::FileSys::getDirName(path));
    if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) throw std::runtime_error("no folder");
    nlohmann::json document = nlohmann::json::object();
    for (const auto& [name, count] : d.accumulatedCounts) document[name] = count;
    if (!ovk::FileSys::writeToFile(path, document.dump())) throw std::runtime_error("write failed");
    ovk::unsaved::clear(what);
    return true;
  } catch (const std::exception&) {
    ovk::log::write(LOG_WARNING, "Failed to persist accumulated counts for scenario %d\n", d.scenarioId);
    ovk::unsaved::mark(what);
    return false;
  }
}

namespace {

std::optional<CrosslineIntervalReader> openCrosslineIntervalReader(int id, const std::set<std::string>& classes) {
  return openIntervalReader<CrosslineIntervalReader>(id, classes, crosslineCountingIntervalPrefix);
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
  // The first change after a quiet time is written at once.
  data_->lastPersist = ovk::clock::steadyNow() - countsSavePeriod;
}

CrosslineCountingScenarioStateObject::CrosslineCountingScenarioStateObject(
    int scenarioId, const std::set<std::string>& classes, const Config::PassthroughThresholdConfiguration& passthrough,
    const Config::AccumulatedCounts& accumulated, const ParamSnapshot<AnalyticsCapabilities>& capabilities,
    std::optional<CrosslineHistoryWriter> historyWriter, std::string accumulationPathPrefix, bool eventIntervalOn,
    std::optional<CrosslineIntervalWriter> intervalWriter)
    : CrosslineCountingScenarioStateObject(scenarioId, passthrough) {
  Data& d = *data_;
  // Checked before any count exists, so a failing construction persists nothing.
  d.subclassesAvailable = capabilities.get<AnalyticsCapabilities>().subclassesAvailable.get();
  for (const std::string& name : classes) countedClassOf(name, d.subclassesAvailable);
  d.countedClasses = classes;
  d.historyWriter = std::move(historyWriter);
  d.accumulationPathPrefix = std::move(accumulationPathPrefix);
  d.eventIntervalWriter = std::move(intervalWriter);

  std::map<std::string, int> stored;
  if (!d.accumulationPathPrefix.empty()) {
    const std::string path = CrosslineCounting::getAccumulationFilePath(d.accumulationPathPrefix, scenarioId);
    // A file that cannot be used is not kept: the counts start again from zero.
    if (auto counts = readAccumulationFile(path, scenarioId)) stored = std::move(*counts);
  }
  for (const std::string& name : d.countedClasses) {
    const std::string& key = countedClassOf(name, d.subclassesAvailable);
    const auto found = stored.find(key);
    d.accumulatedCounts[key] = found == stored.end() ? 0 : found->second;
  }
  if (accumulated.timedResetEnabled) setTimedResetAccumulatedCounts();
  d.eventIntervalTimer = EventIntervalTimer(eventIntervalOn);
  if (eventIntervalOn) d.eventIntervalReader = openCrosslineIntervalReader(scenarioId, d.countedClasses);
  if (!d.accumulationPathPrefix.empty()) {
    d.saver = CountSaver::instance();
    d.saver->add(&d);
  }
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
  const std::shared_ptr<CountSaver> saver = CountSaver::instance();
  std::lock_guard<std::mutex> lock(saver->mutex());
  ovk::pruneDirectory(directory, keep, ovk::PruneCheck::None);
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
    data_->countsChanged = true;
  }
}

void CrosslineCountingScenarioStateObject::resetAccumulatedCounts() {
  Data& d = *data_;
  const auto lock = CountSaver::lockFor(*data_);
  for (auto& [name, count] : d.accumulatedCounts) count = 0;
  d.lastCountReset = static_cast<long>(wallSecondsNow());
  d.countsChanged = true;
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
    d.countsChanged = true;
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

void CrosslineCountingScenarioStateObject::updateHistory(pt::ptime utc, const std::vector<CountSceneObject>& objects) {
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
  if (writer) {
    d.eventIntervalWriter = std::move(writer);
    d.eventIntervalReader.reset();
    d.eventIntervalReader = openCrosslineIntervalReader(scenarioId_, d.countedClasses);
    return;
  }
  d.eventIntervalWriter.reset();
  d.eventIntervalReader.reset();
  removeIntervalFile(ObjectCounting::getHistoryFilePath(crosslineCountingIntervalPrefix, scenarioId_), scenarioId_);
}

}  // namespace scw
