/*
 * Keeps one scenario's accumulated counts, passthrough countdown, timed reset and history files,
 * and feeds them from the alarming objects it is handed. The counts sit in a SavedCounts that the
 * saver's thread reads too, so once the state is set up, changes to them, their day or their due
 * mark are made under CountSaver::lockFor. A change only marks the counts due; persistIfDue or the
 * saver's thread writes them later, save where a new counting day must be on file at once. The
 * history and interval writers are the state's own and are used without that lock. updateHistory
 * also drives the retries of files that were refused, those of the interval file included.
 */
#include "counting/state/CrosslineCountingState.h"

#include <syslog.h>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <limits>
#include <mutex>

#include "app/constants/ClassSets.h"
#include "app/constants/Constants.h"
#include "counting/history/HistoryFormat.h"
#include "counting/state/CountedClass.h"
#include "counting/state/CountingTime.h"
#include "counting/state/EventIntervalFile.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/DevicePath.h"
#include "ovk/sys/Log.h"

namespace scw {

namespace pt = boost::posix_time;

namespace {

std::time_t wallSecondsNow() { return std::chrono::system_clock::to_time_t(ovk::clock::systemNow()); }

// 00:00 of the day after; special values stay.
pt::ptime nextMidnightAfter(pt::ptime time) {
  if (time.is_special()) return time;
  // A ptime made from a date alone is at 00:00. Both 23:59 and 00:00 of one day give the start of
  // the next, so a reset made exactly at midnight is not armed for the same moment again.
  return pt::ptime(time.date() + boost::gregorian::days(1));
}

// The day of counts that a timed reset due at `next` starts afresh: the day
// before it; 0 (the file names no day) without one.
std::uint32_t dayOfCountsBefore(const std::optional<pt::ptime>& next) {
  if (!next || next->is_special()) return 0;
  // A reset due at 00:00 on the 8th of March 2024 gives 20240307, the day whose counts it will
  // end.
  return dayNumberOf(next->date() - boost::gregorian::days(1));
}

}  // namespace

// Held through a pointer so that the address of `kept`, which the saver stores, stays the same
// when the state object is moved.
struct CrosslineCountingScenarioStateObject::Data {
  std::set<std::string> countedClasses;
  // Its id, setup and counts, and what the saver keeps of them.
  SavedCounts kept;
  // Unix seconds of the last reset, or of the construction when there was none since.
  long lastCountReset = 0;
  // Calls of countPassthrough still to come before one answers true.
  int passthroughCountdown = 0;
  int passthroughPeriod = 0;
  bool passthroughEnabled = false;
  // Empty while the timed reset is off.
  std::optional<pt::ptime> nextTimedReset;
  bool subclassesAvailable = true;
  std::optional<CrosslineHistoryWriter> historyWriter;
  std::optional<CrosslineIntervalWriter> eventIntervalWriter;
  std::optional<CrosslineIntervalReader> eventIntervalReader;
  // Files it keeps that could not be set up, tried again.
  SetupRetry historyRetry;
  // Pending only while event intervals are on and their file was refused, which is how
  // eventIntervalsOn tells that case from switched off.
  SetupRetry intervalRetry;
  EventIntervalTimer eventIntervalTimer;
  IntervalInProgress<PublicCrosslineCountingEntry> intervalInProgress;
};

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
    // With subclasses the keys are the configured labels themselves, so entries outside the new
    // set go.
    for (auto entry = counts.begin(); entry != counts.end();) {
      if (classes.count(entry->first) == 0)
        entry = counts.erase(entry);
      else
        ++entry;
    }
    // emplace leaves an entry that exists alone: a class that stays keeps its count, and only a
    // new one starts at 0.
    for (const std::string& name : classes) counts.emplace(name, 0);
    return;
  }
  // Without subclasses the counts are kept under top classes, so the labels cannot be compared
  // with the keys directly. Each top class is kept or dropped as a whole, and its count survives a
  // change among the labels below it.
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

// Leaves the file prefix empty and the saver unset, so a state made this way counts in memory only
// and lockFor has nothing to lock.
CrosslineCountingScenarioStateObject::CrosslineCountingScenarioStateObject(
    int scenarioId, const Config::PassthroughThresholdConfiguration& passthrough)
    : scenarioId_(scenarioId), data_(std::make_unique<Data>()) {
  data_->kept.scenarioId = scenarioId;
  data_->lastCountReset = static_cast<long>(wallSecondsNow());
  data_->passthroughCountdown = passthrough.period;
  data_->passthroughPeriod = passthrough.period;
  data_->passthroughEnabled = passthrough.enabled;
}

// The delegated constructor has finished by the time this body runs, so an exception thrown here
// still runs the destructor and with it release().
CrosslineCountingScenarioStateObject::CrosslineCountingScenarioStateObject(
    int scenarioId, const std::set<std::string>& classes, const Config::PassthroughThresholdConfiguration& passthrough,
    const Config::AccumulatedCounts& accumulated, const ParamSnapshot<AnalyticsCapabilities>& capabilities,
    std::optional<CrosslineHistoryWriter> historyWriter, std::string accumulationPathPrefix,
    bool eventIntervalOn, std::optional<CrosslineIntervalWriter> intervalWriter, const ScenarioSetup& setup)
    : CrosslineCountingScenarioStateObject(scenarioId, passthrough) {
  Data& d = *data_;
  d.kept.setup = setup;
  // Checked before any count exists, so a failing construction persists nothing.
  d.subclassesAvailable = capabilities.get<AnalyticsCapabilities>().subclassesAvailable.get();
  // Called only for its std::out_of_range on a class without a top class; the result is not needed
  // yet.
  for (const std::string& name : classes) countedClassOf(name, d.subclassesAvailable);
  d.countedClasses = classes;
  d.historyWriter = std::move(historyWriter);
  d.kept.prefix = std::move(accumulationPathPrefix);
  d.eventIntervalWriter = std::move(intervalWriter);

  // Read first: a failure must not lose counts taken back below.
  const std::optional<pt::ptime> nextReset =
      accumulated.timedResetEnabled ? std::optional<pt::ptime>(nextMidnightAfter(localTimeNow())) : std::nullopt;
  // Stays empty when there is no file to read from, and then every class starts at 0 below.
  CrosslineCounting::AccumulationFile stored;
  // Declared outside the block so that the mutex is still held at persistNow below, which requires
  // it.
  std::unique_lock<std::mutex> saving;
  if (!d.kept.prefix.empty()) {
    d.kept.saver = CountSaver::instance();
    saving = std::unique_lock<std::mutex>(d.kept.saver->mutex());
    // Counts an earlier state of this file could not write are what the
    // file should hold; a file that cannot be used is not kept: the counts
    // start again from zero.
    bool otherSetup = false;
    if (auto left = d.kept.saver->takeBack(d.kept)) {
      stored = std::move(*left);
    } else if (auto file = CrosslineCounting::readAccumulationFile(
                   CrosslineCounting::getAccumulationFilePath(d.kept.prefix, scenarioId),
                   scenarioId, d.kept.setup, otherSetup)) {
      // A missing file arrives here too, as an empty set of counts; only an unusable file or
      // another setup's gives nothing.
      stored = std::move(*file);
    } else if (otherSetup) {
      // Another setup's counts: this one's zeros replace them.
      d.kept.due.changed();
    }
    // With the next reset at the start of 20240308 the counting day is 20240307: counts naming
    // 20240306 are dropped, while those naming 20240307 or no day stay.
    if (nextReset && CrosslineCounting::dropCountsOfAnEarlierDay(stored, dayOfCountsBefore(nextReset), scenarioId))
      d.kept.due.changed();
    // A day that is no date is replaced at the next write.
    if (stored.unusableDay) d.kept.due.changed();
  }
  // Only configured classes are carried over, so a stored class that is no longer counted is gone
  // from the file at its next write. Several labels may share one top class; each then sets the
  // same key to the same stored value, and nothing is added twice.
  for (const std::string& name : d.countedClasses) {
    const std::string& key = countedClassOf(name, d.subclassesAvailable);
    const auto found = stored.counts.find(key);
    d.kept.counts[key] = found == stored.counts.end() ? 0 : found->second;
  }
  d.nextTimedReset = nextReset;
  d.kept.day = dayOfCountsBefore(nextReset);
  // Counts naming no day, now under the timed reset, are today's: on file
  // with their day at once, so that a kill now leaves them to the next
  // midnight's reset, not to this start's reading.
  if (nextReset && stored.day == 0 && !stored.counts.empty()) CountSaver::persistNow(d.kept);
  // An empty writer means its setup was refused before this constructor was called, so the first
  // retry comes due a second from now.
  if (!d.historyWriter) d.historyRetry.failed(ovk::clock::steadyNow());
  if (eventIntervalOn && !d.eventIntervalWriter) d.intervalRetry.failed(ovk::clock::steadyNow());
  d.eventIntervalTimer = EventIntervalTimer(eventIntervalOn);
  // The first interval holds only what came since this start.
  if (d.eventIntervalWriter) forgetEarlierIntervals(*d.eventIntervalWriter);
  if (eventIntervalOn)
    d.eventIntervalReader = openCrosslineIntervalReader(scenarioId, d.countedClasses, d.kept.setup);
  if (d.kept.saver) d.kept.saver->add(&d.kept);
}

// Only the pointer changes hands, so the saver needs no notice. The source is left without data:
// it can be destroyed or assigned to, but its other methods would dereference null.
CrosslineCountingScenarioStateObject::CrosslineCountingScenarioStateObject(
    CrosslineCountingScenarioStateObject&& other) noexcept
    : scenarioId_(other.scenarioId_), data_(std::move(other.data_)) {}

CrosslineCountingScenarioStateObject& CrosslineCountingScenarioStateObject::operator=(
    CrosslineCountingScenarioStateObject&& other) noexcept {
  if (this != &other) {
    // The counts held so far get their last write and leave the saver before their data is
    // replaced; otherwise the saver would keep a pointer to freed memory.
    release();
    scenarioId_ = other.scenarioId_;
    data_ = std::move(other.data_);
  }
  return *this;
}

CrosslineCountingScenarioStateObject::~CrosslineCountingScenarioStateObject() { release(); }

// Shared by the destructor and move assignment. The saver must forget `kept` before the data is
// freed, and after a move there is nothing left to do.
void CrosslineCountingScenarioStateObject::release() noexcept {
  if (!data_) return;
  // The data's own reference keeps the saver alive through its removal.
  if (data_->kept.saver) data_->kept.saver->remove(&data_->kept);
  data_.reset();
}

bool CrosslineCountingScenarioStateObject::saveDueCountsNowForTest() { return CountSaver::instance()->runPassNow(); }

const ScenarioSetup& CrosslineCountingScenarioStateObject::getSetup() const {
  return data_->kept.setup;
}

const std::set<std::string>& CrosslineCountingScenarioStateObject::getCountedClasses() const {
  return data_->countedClasses;
}

bool CrosslineCountingScenarioStateObject::areSubclassesAvailable() const { return data_->subclassesAvailable; }

// Read without the lock, since the saver's thread reads the counts but does not change them. The
// reference shows later changes as well, so a caller that needs a fixed picture has to copy.
const std::map<std::string, int>& CrosslineCountingScenarioStateObject::getAccumulatedCounts() const {
  return data_->kept.counts;
}

long CrosslineCountingScenarioStateObject::getLastCountReset() const { return data_->lastCountReset; }

// Without subclasses the objects must have been through dropUncountable, because an unmapped label
// throws here after the objects before it were already counted.
void CrosslineCountingScenarioStateObject::updateAccumulatedCount(const std::vector<CountSceneObject>& objects) {
  const auto lock = CountSaver::lockFor(data_->kept);
  for (const CountSceneObject& object : objects) {
    if (!object.alarmDetectionState.isAlarming()) continue;
    int& count = data_->kept.counts[countedClassOf(object.getClassification().first, data_->subclassesAvailable)];
    // A count at the top of its range stays there.
    if (count < std::numeric_limits<int>::max()) ++count;
    data_->kept.due.changed();
  }
}

// Locks and leaves the work to resetCounts. The two are separate because a std::mutex must not be
// locked twice by one thread, and the timed reset already holds it.
void CrosslineCountingScenarioStateObject::resetAccumulatedCounts() {
  const auto lock = CountSaver::lockFor(data_->kept);
  resetCounts();
}

// The caller holds the saver's mutex.
void CrosslineCountingScenarioStateObject::resetCounts() {
  Data& d = *data_;
  // The entries stay, at zero, so that the classes are still reported and written.
  for (auto& [name, count] : d.kept.counts) count = 0;
  d.lastCountReset = static_cast<long>(wallSecondsNow());
  d.kept.due.changed();
  if (d.kept.prefix.empty()) return;
  std::error_code error;
  // The old file goes at once rather than at the next write: if the process is killed before the
  // zeros are written, the next start finds no file and begins at zero. A file that was never
  // there is no error to remove. If the removal fails, the counts are still marked due, and the
  // next write brings the zeros.
  std::filesystem::remove(
      ovk::devicePath(CrosslineCounting::getAccumulationFilePath(d.kept.prefix, scenarioId_)), error);
  if (error) ovk::log::write(LOG_WARNING, "Failed to remove persisted accumulated counts for %d\n", scenarioId_);
}

// The same set returns early, so that an unchanged configuration neither marks the counts due nor
// touches the history files.
void CrosslineCountingScenarioStateObject::updateClasses(const std::set<std::string>& classes) {
  Data& d = *data_;
  if (classes == d.countedClasses) return;
  d.countedClasses = classes;
  {
    const auto lock = CountSaver::lockFor(data_->kept);
    updateClassesForAccumulation(classes, d.kept.counts, d.subclassesAvailable);
    d.kept.due.changed();
  }
  // Outside the lock, as the saver has no part in these files. They are given the configured
  // labels, not the top classes.
  if (d.historyWriter) d.historyWriter->updateClasses(classes);
  if (d.eventIntervalWriter) d.eventIntervalWriter->updateClasses(classes);
}

void CrosslineCountingScenarioStateObject::persistIfDue() {
  const auto lock = CountSaver::lockFor(data_->kept);
  CountSaver::persistIfDue(data_->kept);
}

// Can be called with every configuration: the first call arms the next midnight, and later ones
// only make a reset that has come due.
void CrosslineCountingScenarioStateObject::setTimedResetAccumulatedCounts() {
  const pt::ptime now = localTimeNow();
  // Already armed: a reset that came due is made, not moved to tomorrow
  // with the earlier day's counts.
  if (data_->nextTimedReset)
    maybeTimedResetAccumulatedCounts(now);
  else
    armTimedReset(nextMidnightAfter(now));
}

void CrosslineCountingScenarioStateObject::setTimedResetAccumulatedCounts(pt::ptime next) { armTimedReset(next); }

void CrosslineCountingScenarioStateObject::clearTimedResetAccumulatedCounts() { armTimedReset(std::nullopt); }

// Going from no reset to one due at the start of 20240308 moves the day from 0 to 20240307 and
// writes at once; clearing it moves the day back to 0 and leaves the write to the save period.
void CrosslineCountingScenarioStateObject::armTimedReset(std::optional<pt::ptime> next) {
  Data& d = *data_;
  const auto lock = CountSaver::lockFor(d.kept);
  // Has to be worked out before the next line overwrites the old value.
  const bool switchedOn = next && !d.nextTimedReset;
  d.nextTimedReset = next;
  const std::uint32_t day = dayOfCountsBefore(next);
  // The same day means the file would say nothing new, so only the time of the reset changes.
  if (day == d.kept.day) return;
  d.kept.day = day;
  // Switched on, the answered counts are today's: on file with their day at
  // once, or a kill leaves a file of an earlier day that the next start
  // reads as zeros. Switched off, the file names no day from its next write.
  if (switchedOn)
    CountSaver::persistNow(d.kept);
  else
    d.kept.due.changed();
}

const std::optional<pt::ptime>& CrosslineCountingScenarioStateObject::getNextTimedReset() const {
  return data_->nextTimedReset;
}

// Several midnights missed in a row make one reset, since the next one is worked out from the
// given time and not from the one that was due.
void CrosslineCountingScenarioStateObject::maybeTimedResetAccumulatedCounts(pt::ptime localTime) {
  if (!data_->nextTimedReset) return;
  const bool due = localTime >= *data_->nextTimedReset;
  if (due) ovk::log::write(LOG_INFO, "Performing timed reset of accumulated counts\n");
  // The zeros and their new day together: the saver never writes the
  // earlier day's counts as the new day's.
  const auto lock = CountSaver::lockFor(data_->kept);
  if (due) resetCounts();
  // Set whether or not a reset was made: at 23:59 it gives the same midnight again, and at
  // 00:00:05 the one a day later. It also follows a clock that was set back.
  data_->nextTimedReset = nextMidnightAfter(localTime);
  data_->kept.day = dayOfCountsBefore(data_->nextTimedReset);
}

int CrosslineCountingScenarioStateObject::getPassthroughCountdown() const { return data_->passthroughCountdown; }
int CrosslineCountingScenarioStateObject::getPassthroughPeriod() const { return data_->passthroughPeriod; }
bool CrosslineCountingScenarioStateObject::isPassthroughEnabled() const { return data_->passthroughEnabled; }

void CrosslineCountingScenarioStateObject::resetPassthrough() {
  data_->passthroughCountdown = data_->passthroughPeriod;
}

// With a period of 3 the answers are false, false, true, and then the same again. A period of 1 or
// less answers true at each call. While switched off, the countdown does not move.
bool CrosslineCountingScenarioStateObject::countPassthrough() {
  Data& d = *data_;
  if (!d.passthroughEnabled) return false;
  if (--d.passthroughCountdown > 0) return false;
  d.passthroughCountdown = d.passthroughPeriod;
  return true;
}

// Keeps a running countdown when nothing relevant changed: with period 5 and 2 calls left, the
// same configuration again leaves 2.
void CrosslineCountingScenarioStateObject::reconfigurePassthrough(
    const Config::PassthroughThresholdConfiguration& passthrough) {
  Data& d = *data_;
  if (!passthrough.enabled) {
    d.passthroughEnabled = false;
  } else if (!d.passthroughEnabled) {
    // Switching on starts a full period, not what was left when it was switched off.
    d.passthroughCountdown = d.passthroughPeriod;
    d.passthroughEnabled = true;
  }
  // Checked whether enabled or not, and after the branch above, so that a new period also replaces
  // the countdown just started from the old one.
  if (passthrough.period != d.passthroughPeriod) {
    d.passthroughPeriod = passthrough.period;
    d.passthroughCountdown = passthrough.period;
  }
}

// Cheap enough for every scene, because retrySetup returns before reading the clock unless a retry
// is pending. The makers get `again` as true, as the first failure has been logged already.
void CrosslineCountingScenarioStateObject::retryFileSetups() {
  Data& d = *data_;
  retrySetup(
      d.historyWriter, d.historyRetry,
      [&] { return makeCrosslineHistoryWriter(scenarioId_, d.countedClasses, d.kept.setup, true); }, "history",
      scenarioId_);
  if (retrySetup(
          d.eventIntervalWriter, d.intervalRetry,
          [&] { return makeCrosslineEventIntervalWriter(scenarioId_, d.countedClasses, true, d.kept.setup, true); },
          "event interval", scenarioId_)) {
    // As at construction, the first interval is to hold only what comes from now on; the reader is
    // then opened anew on the file just set up.
    forgetEarlierIntervals(*d.eventIntervalWriter);
    d.eventIntervalReader = openCrosslineIntervalReader(scenarioId_, d.countedClasses, d.kept.setup);
  }
}

// The retries come first, so a history file that is set up in this call already takes this scene's
// counts. updateEventIntervalCounts does not retry, so a refused interval file comes back only
// through calls of this method.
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

// Stays true while the interval file is refused and being retried, where hasEventIntervalWriter is
// false.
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

// Nothing is returned without a writer or when no interval has finished by `now`, so it can be
// asked at any time.
std::optional<EventIntervalData> CrosslineCountingScenarioStateObject::takeFinishedEventInterval(pt::ptime now) {
  Data& d = *data_;
  if (!d.eventIntervalWriter) return std::nullopt;
  auto finished = d.intervalInProgress.finish(*d.eventIntervalWriter, d.eventIntervalReader, d.eventIntervalTimer, now);
  if (!finished) return std::nullopt;
  EventIntervalData data;
  data.counts = countsOf(finished->entry);
  // unixSecondsOf gives 0 for a not-a-date-time, so an interval without a known start begins at 0.
  data.start = static_cast<std::uint32_t>(unixSecondsOf(finished->start));
  data.end = static_cast<std::uint32_t>(unixSecondsOf(finished->end));
  return data;
}

std::map<std::string, int> CrosslineCountingScenarioStateObject::countsOf(
    const std::optional<PublicCrosslineCountingEntry>& entry) const {
  std::map<std::string, int> result;
  // No entry gives an empty map, not zeros for the configured classes.
  if (!entry) return result;
  for (const auto& [name, count] : entry->counts) {
    if (data_->subclassesAvailable || name == ClassNames::human || name == ClassNames::vehicleOther)
      result[name] = static_cast<int>(count);
  }
  return result;
}

// Called when event intervals are switched on, set up anew or switched off. An empty writer can
// mean switched off or refused, and the timer's next reset time decides which, so the timer has to
// be set before this call.
void CrosslineCountingScenarioStateObject::setEventIntervalCounter(std::optional<CrosslineIntervalWriter>&& writer) {
  Data& d = *data_;
  // What was gathered for the old file must not be added to an interval of the new one.
  d.intervalInProgress.forget();
  // Drops a retry still pending from before; if this setup failed too, it is armed again below
  // with the first wait of a second.
  d.intervalRetry.succeeded();
  if (writer) {
    forgetEarlierIntervals(*writer);
    d.eventIntervalWriter = std::move(writer);
    // The old reader is let go before the new one is opened, so the two do not exist side by side.
    d.eventIntervalReader.reset();
    d.eventIntervalReader = openCrosslineIntervalReader(scenarioId_, d.countedClasses, d.kept.setup);
    return;
  }
  // Switched on, but its file could not be set up: tried again.
  if (d.eventIntervalTimer.nextResetTime) d.intervalRetry.failed(ovk::clock::steadyNow());
  d.eventIntervalWriter.reset();
  d.eventIntervalReader.reset();
  // Removed only after the writer and reader are let go. This also happens when a retry is
  // pending, which then makes the file afresh.
  removeIntervalFile(ObjectCounting::getHistoryFilePath(crosslineCountingIntervalPrefix, scenarioId_), scenarioId_);
}

}  // namespace scw
