/*
 * Keeps one occupancy scenario's class set, its history and event-interval files, and the timer
 * and running totals of the current interval, held in a Data object behind a pointer so that the
 * whole state can be moved. Scene updates are reduced to counts per class and go to the history
 * writer and, separately, to the interval in progress. A finished or current interval comes back
 * as one entry, which dataOf turns into the reported minimum, maximum and average. A file without
 * a writer is marked for retry, and updateHistory makes those attempts.
 */
#include "counting/state/OccupancyState.h"

#include <cmath>
#include <cstdint>

#include "app/constants/Constants.h"
#include "counting/history/HistoryFormat.h"
#include "counting/history/HistoryReader.h"
#include "counting/state/CountedClass.h"
#include "counting/state/CountingTime.h"
#include "counting/state/EventIntervalFile.h"

namespace scw {

namespace pt = boost::posix_time;

// The reader is opened only once an interval writer is in place, and is dropped along with it.
// Either writer may be empty while its retry is pending.
struct OccupancyInAreaScenarioStateObject::Data {
  bool subclassesAvailable = true;
  ScenarioSetup setup = ScenarioSetup::any();  // only its own interval file is read
  std::set<std::string> classes;
  std::optional<OccupancyHistoryWriter> historyWriter;
  std::optional<OccupancyIntervalWriter> intervalWriter;
  std::optional<OccupancyIntervalReader> intervalReader;
  EventIntervalTimer intervalTimer;
  IntervalInProgress<PublicOccupancyInAreaEntry> intervalInProgress;
  // Files it keeps that could not be set up, tried again.
  SetupRetry historyRetry;
  SetupRetry intervalRetry;
};

namespace {

// Shared by the constructor, the retry and the setter, so that each opens the reader with the same
// prefix and with the state's current classes and setup.
std::optional<OccupancyIntervalReader> openOccupancyIntervalReader(int id,
                                                                   const std::set<std::string>& classes,
                                                                   const ScenarioSetup& setup) {
  return openIntervalReader<OccupancyIntervalReader>(id, classes, occupancyInAreaIntervalPrefix, setup);
}

}  // namespace

OccupancyInAreaScenarioStateObject::OccupancyInAreaScenarioStateObject(int scenarioId)
    : scenarioId_(scenarioId), data_(std::make_unique<Data>()) {}

OccupancyInAreaScenarioStateObject::OccupancyInAreaScenarioStateObject(
    int scenarioId, const std::set<std::string>& classes,
    const ParamSnapshot<AnalyticsCapabilities>& capabilities,
    std::optional<OccupancyHistoryWriter> historyWriter,
    std::optional<OccupancyIntervalWriter> intervalWriter, const ScenarioSetup& setup, bool eventIntervalOn)
    : OccupancyInAreaScenarioStateObject(scenarioId) {
  Data& d = *data_;
  d.setup = setup;
  d.subclassesAvailable = capabilities.get<AnalyticsCapabilities>().subclassesAvailable.get();
  d.classes = classes;
  // The looked-up value is not used: at() is called for its exception, before the writers are
  // taken over and earlier intervals are forgotten.
  if (!d.subclassesAvailable)
    for (const std::string& name : classes) classToTopClass.at(name);
  d.historyWriter = std::move(historyWriter);
  d.intervalWriter = std::move(intervalWriter);
  // History has no off switch here: a missing writer always means a retry. A missing interval
  // writer means one only if intervals are on.
  if (!d.historyWriter) d.historyRetry.failed(ovk::clock::steadyNow());
  if (d.intervalWriter || eventIntervalOn) d.intervalTimer = EventIntervalTimer(true);
  // The first interval holds only what came since this start.
  if (d.intervalWriter) forgetEarlierIntervals(*d.intervalWriter);
  if (d.intervalWriter) d.intervalReader = openOccupancyIntervalReader(scenarioId, d.classes, d.setup);
  if (eventIntervalOn && !d.intervalWriter) d.intervalRetry.failed(ovk::clock::steadyNow());
}

// The moves and the destructor are defaulted here because Data is complete only in this file. A
// move leaves the source's data_ null, and the methods below dereference it unchecked, so ask
// isEmpty() first.
OccupancyInAreaScenarioStateObject::OccupancyInAreaScenarioStateObject(
    OccupancyInAreaScenarioStateObject&& other) noexcept = default;
OccupancyInAreaScenarioStateObject& OccupancyInAreaScenarioStateObject::operator=(
    OccupancyInAreaScenarioStateObject&& other) noexcept = default;
OccupancyInAreaScenarioStateObject::~OccupancyInAreaScenarioStateObject() = default;

const ScenarioSetup& OccupancyInAreaScenarioStateObject::getSetup() const {
  return data_->setup;
}
const std::set<std::string>& OccupancyInAreaScenarioStateObject::getClasses() const {
  return data_->classes;
}
bool OccupancyInAreaScenarioStateObject::areSubclassesAvailable() const {
  return data_->subclassesAvailable;
}

void OccupancyInAreaScenarioStateObject::updateClasses(const std::set<std::string>& classes) {
  Data& d = *data_;
  if (classes == d.classes) return;
  d.classes = classes;
  // A writer that is missing now needs no update: its later set-up reads the classes stored above.
  if (d.historyWriter) d.historyWriter->updateClasses(classes);
  if (d.intervalWriter) d.intervalWriter->updateClasses(classes);
}

void OccupancyInAreaScenarioStateObject::retryFileSetups() {
  Data& d = *data_;
  retrySetup(
      d.historyWriter, d.historyRetry,
      [&] { return makeOccupancyHistoryWriter(scenarioId_, d.classes, d.setup, true); }, "history", scenarioId_);
  if (retrySetup(
          d.intervalWriter, d.intervalRetry,
          [&] { return makeOccupancyEventIntervalWriter(scenarioId_, d.classes, true, d.setup, true); },
          "event interval", scenarioId_)) {
    // Same order as in the constructor: earlier intervals are forgotten first, then the reader is
    // opened.
    forgetEarlierIntervals(*d.intervalWriter);
    d.intervalReader = openOccupancyIntervalReader(scenarioId_, d.classes, d.setup);
  }
}

void OccupancyInAreaScenarioStateObject::updateHistory(pt::ptime utc, const std::vector<CountSceneObject>& objects) {
  // Comes before the early return, so the interval file is retried even while history has no
  // writer. updateEventIntervalCounts makes no attempt itself and relies on this call.
  retryFileSetups();
  if (!data_->historyWriter) return;
  data_->historyWriter->append(utc, historyCountsOf(objects, data_->subclassesAvailable));
}

void OccupancyInAreaScenarioStateObject::updateEventIntervalCounts(pt::ptime utc,
                                                                   const std::vector<CountSceneObject>& objects) {
  Data& d = *data_;
  if (!d.intervalWriter) return;
  d.intervalInProgress.record(*d.intervalWriter, d.intervalReader, d.intervalTimer, utc,
                              historyCountsOf(objects, d.subclassesAvailable));
}

bool OccupancyInAreaScenarioStateObject::hasEventIntervalWriter() const { return data_->intervalWriter.has_value(); }

bool OccupancyInAreaScenarioStateObject::eventIntervalsOn() const {
  // A pending retry counts as on, so a refused file does not look like intervals being switched
  // off.
  return data_->intervalWriter || data_->intervalRetry.pending();
}

EventIntervalTimer& OccupancyInAreaScenarioStateObject::getEventIntervalTimer() { return data_->intervalTimer; }

void OccupancyInAreaScenarioStateObject::initEventIntervalResetTime(pt::ptime start) {
  if (data_->intervalWriter) data_->intervalTimer.initEventIntervalResetTime(start);
}

void OccupancyInAreaScenarioStateObject::setEventIntervalCounter(std::optional<OccupancyIntervalWriter>&& writer) {
  Data& d = *data_;
  // What was gathered so far belongs to the writer being replaced or dropped.
  d.intervalInProgress.forget();
  // Cancels any earlier retry; the last line of this method marks a new one if it is still needed.
  d.intervalRetry.succeeded();
  if (writer) {
    forgetEarlierIntervals(*writer);
    d.intervalWriter = std::move(writer);
    // Without this, the old reader would stay open while the new one is being opened, as the
    // assignment comes after the call.
    d.intervalReader.reset();
    d.intervalReader = openOccupancyIntervalReader(scenarioId_, d.classes, d.setup);
    return;
  }
  d.intervalWriter.reset();
  d.intervalReader.reset();
  removeIntervalFile(ObjectCounting::getHistoryFilePath(occupancyInAreaIntervalPrefix, scenarioId_), scenarioId_);
  // Switched on, but its file could not be set up: tried again.
  if (d.intervalTimer.nextResetTime) d.intervalRetry.failed(ovk::clock::steadyNow());
}

std::optional<OccupancyInArea::EventIntervalData> OccupancyInAreaScenarioStateObject::getEventInterval() const {
  const Data& d = *data_;
  const std::optional<PublicOccupancyInAreaEntry> read = d.intervalInProgress.read(d.intervalReader, d.intervalTimer);
  if (!read) return std::nullopt;
  // value() throws on an unset reset time, so an entry must come only when the timer has both.
  return dataOf(*read, d.intervalTimer.lastResetTime.value(), d.intervalTimer.nextResetTime.value());
}

std::optional<OccupancyInArea::EventIntervalData> OccupancyInAreaScenarioStateObject::takeFinishedEventInterval(
    pt::ptime now) {
  Data& d = *data_;
  if (!d.intervalWriter) return std::nullopt;
  const auto finished = d.intervalInProgress.finish(*d.intervalWriter, d.intervalReader, d.intervalTimer, now);
  // Two cases give nothing: no interval has ended, or one ended without data.
  if (!finished || !finished->entry) return std::nullopt;
  // The bounds come from the finished interval, as the timer has already moved on to the next one.
  return dataOf(*finished->entry, finished->start, finished->end);
}

OccupancyInArea::EventIntervalData OccupancyInAreaScenarioStateObject::dataOf(const PublicOccupancyInAreaEntry& entry,
                                                                          pt::ptime start, pt::ptime end) const {
  const Data& d = *data_;
  auto wanted = [&d](const std::string& name) {
    return d.subclassesAvailable || name == ClassNames::human || name == ClassNames::vehicleOther;
  };
  OccupancyInArea::EventIntervalData data;
  for (const auto& [name, count] : entry.minCounts)
    if (wanted(name)) data.min[name] = static_cast<int>(count);
  for (const auto& [name, count] : entry.maxCounts)
    if (wanted(name)) data.max[name] = static_cast<int>(count);
  for (const auto& [name, sum] : entry.averageSums) {
    if (!wanted(name)) continue;
    // An interval without averaged buckets reports 0 instead of dividing by zero. Otherwise the
    // mean is rounded to the nearest whole number, halves away from zero: a sum of 7 over 2
    // buckets is 3.5 and gives 4, while 5 over 4 is 1.25 and gives 1.
    const float average = entry.averagedBuckets == 0 ? 0.0f : sum / static_cast<float>(entry.averagedBuckets);
    data.average[name] = static_cast<int>(std::roundf(average));
  }
  data.start = static_cast<std::uint32_t>(unixSecondsOf(start));
  data.end = static_cast<std::uint32_t>(unixSecondsOf(end));
  return data;
}

}  // namespace scw
