// What the scenario engine drives of the crossline counting and occupancy
// scenarios: their common bases, the persistent state each carries across a
// reconfiguration (accumulated counts on file, histories, event intervals),
// and the operations the scenario device calls per scene. The analyses and
// the threshold alarm live in the concrete scenarios of counting/.
//
//   for (auto& counting : countingScenarios)
//     message->setCountObjects(counting->getId(), counting->analyzeImpl(scene));
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "app/params/Capabilities.h"
#include "config/ConfigScenarios.h"
#include "config/ConfigTypes.h"
#include "counting/history/EventIntervalTimer.h"
#include "counting/history/HistoryReader.h"
#include "counting/history/HistoryWriter.h"
#include "counting/scene/CountingScene.h"
#include "counting/scene/FenceAlarmDirection.h"
#include "ovk/geometry/Geometry.h"
#include "scenarios/Filter.h"
#include "scenarios/ScenarioBase.h"

namespace scw {

// The counting state of one crossline scenario that outlives its scenario
// object while the configuration keeps the scenario on the same device:
// accumulated counts (on file), the timed reset at local midnight, the
// passthrough countdown, the history and event-interval files. Movable; a
// moved-from state is empty and persists nothing. Destroying a state writes
// its counts to the accumulation file.
class CrosslineCountingScenarioStateObject {
 public:
  // A state without classes or files: its counts live in memory only.
  explicit CrosslineCountingScenarioStateObject(
      int scenarioId,
      const Config::PassthroughThresholdConfiguration& passthrough = Config::PassthroughThresholdConfiguration(false, 0));
  // Reads the accumulation file back when one is there (an unreadable or
  // malformed one is logged and counts start from zero). With subclasses
  // unavailable, a class without top class throws std::out_of_range.
  CrosslineCountingScenarioStateObject(int scenarioId, const std::set<std::string>& classes,
                                       const Config::PassthroughThresholdConfiguration& passthrough,
                                       const Config::AccumulatedCounts& accumulated,
                                       const ParamSnapshot<AnalyticsCapabilities>& capabilities,
                                       std::optional<CrosslineHistoryWriter> historyWriter,
                                       std::string accumulationPathPrefix, bool eventIntervalOn,
                                       std::optional<CrosslineIntervalWriter> intervalWriter);
  CrosslineCountingScenarioStateObject(CrosslineCountingScenarioStateObject&& other) noexcept;
  CrosslineCountingScenarioStateObject& operator=(CrosslineCountingScenarioStateObject&& other) noexcept;
  CrosslineCountingScenarioStateObject(const CrosslineCountingScenarioStateObject&) = delete;
  CrosslineCountingScenarioStateObject& operator=(const CrosslineCountingScenarioStateObject&) = delete;
  ~CrosslineCountingScenarioStateObject();

  bool isEmpty() const { return !data_; }
  int getScenarioId() const { return scenarioId_; }
  const std::set<std::string>& getCountedClasses() const;
  bool areSubclassesAvailable() const;

  // Accumulated counts.
  const std::map<std::string, int>& getAccumulatedCounts() const;
  long getLastCountReset() const;  // Unix seconds
  // Adds every alarming object under its class (its top class without subclasses).
  void updateAccumulatedCount(const std::vector<CountSceneObject>& objects);
  // Every count to 0, the file removed; the next persist point writes zeros.
  void resetAccumulatedCounts();
  void updateClasses(const std::set<std::string>& classes);
  // A changed count is written once this long has passed since the last
  // write (steady clock), at the next scene or, when none comes, within a
  // second more: a crash loses at most the counts of that time. Unchanged
  // counts are never written again, and counts that keep changing at most
  // once per period, to spare the flash.
  static constexpr std::chrono::seconds countsSavePeriod{3};
  // Writes the counts when that is due. A thread of its own does the same
  // each second for every state with an accumulation file, so that this
  // holds when no scene arrives.
  void persistIfDue();
  // Runs one pass of that thread and waits for it; false when it does not run.
  static bool saveDueCountsNowForTest();

  // Timed reset at local midnight.
  void setTimedResetAccumulatedCounts();
  void setTimedResetAccumulatedCounts(boost::posix_time::ptime next);
  void clearTimedResetAccumulatedCounts();
  const std::optional<boost::posix_time::ptime>& getNextTimedReset() const;
  void maybeTimedResetAccumulatedCounts(boost::posix_time::ptime localTime);

  // Passthrough: every period-th counted object carries the marker.
  int getPassthroughCountdown() const;
  int getPassthroughPeriod() const;
  bool isPassthroughEnabled() const;
  void resetPassthrough();
  // One counted object: true when it carries the marker.
  bool countPassthrough();
  // A new configuration's passthrough settings; the countdown goes on unless they change it.
  void reconfigurePassthrough(const Config::PassthroughThresholdConfiguration& passthrough);

  // Histories and event intervals.
  void updateHistory(boost::posix_time::ptime utc, const std::vector<CountSceneObject>& objects);
  void updateEventIntervalCounts(boost::posix_time::ptime utc, const std::vector<CountSceneObject>& objects);
  bool hasEventIntervalWriter() const;
  EventIntervalTimer& getEventIntervalTimer();
  void initEventIntervalResetTime(boost::posix_time::ptime start);
  // The counts of the interval between the timer's reset times.
  std::map<std::string, int> getEventIntervalAccumulatedCounts() const;
  // A writer replaces the old one and reopens the reader; none drops both
  // and deletes the interval file (a failed deletion is logged).
  void setEventIntervalCounter(std::optional<CrosslineIntervalWriter>&& writer);

 private:
  struct Data;
  friend class CountSaver;
  void release() noexcept;

  int scenarioId_;
  std::unique_ptr<Data> data_;
};

namespace CrosslineCounting {
// The accumulation file of a scenario: prefix + id + ".json".
std::string getAccumulationFilePath(const std::string& prefix, int id);
// The counts of a file's text: one JSON object of integer members (int range).
// Nothing otherwise, with the problem in words.
std::optional<std::map<std::string, int>> parseAccumulatedCounts(const std::string& text, std::string& problem);
// Removes every file of the accumulated-counts folder that is not kept,
// leftovers of a write that a crash cut short among them; never while a
// count is being written.
void pruneAccumulationFiles(const std::string& directory, const std::set<std::string>& keep);
}  // namespace CrosslineCounting

// The persistent state of an occupancy scenario: its history files, the
// event-interval reader and timer, and its classes. Movable; a moved-from
// state is empty.
class OccupancyInAreaScenarioStateObject {
 public:
  // A state without classes or files.
  explicit OccupancyInAreaScenarioStateObject(int scenarioId);
  // With subclasses unavailable, a class without top class throws std::out_of_range.
  OccupancyInAreaScenarioStateObject(int scenarioId, const std::set<std::string>& classes,
                                     const ParamSnapshot<AnalyticsCapabilities>& capabilities,
                                     std::optional<OccupancyHistoryWriter> historyWriter,
                                     std::optional<OccupancyIntervalWriter> intervalWriter);
  OccupancyInAreaScenarioStateObject(OccupancyInAreaScenarioStateObject&& other) noexcept;
  OccupancyInAreaScenarioStateObject& operator=(OccupancyInAreaScenarioStateObject&& other) noexcept;
  OccupancyInAreaScenarioStateObject(const OccupancyInAreaScenarioStateObject&) = delete;
  OccupancyInAreaScenarioStateObject& operator=(const OccupancyInAreaScenarioStateObject&) = delete;
  ~OccupancyInAreaScenarioStateObject();

  bool isEmpty() const { return !data_; }
  int getScenarioId() const { return scenarioId_; }
  const std::set<std::string>& getClasses() const;
  bool areSubclassesAvailable() const;

  void updateClasses(const std::set<std::string>& classes);
  void updateHistory(boost::posix_time::ptime utc, const std::vector<CountSceneObject>& objects);
  void updateEventIntervalCounts(boost::posix_time::ptime utc, const std::vector<CountSceneObject>& objects);
  bool hasEventIntervalWriter() const;
  EventIntervalTimer& getEventIntervalTimer();
  void initEventIntervalResetTime(boost::posix_time::ptime start);
  // A writer replaces the old one and reopens the reader; none drops both
  // and deletes the interval file (a failed deletion is logged).
  void setEventIntervalCounter(std::optional<OccupancyIntervalWriter>&& writer);
  // Min, max and average of the interval between the timer's reset times,
  // from exactly one one-minute entry; empty otherwise.
  std::optional<OccupancyInArea::EventIntervalData> getEventInterval() const;

 private:
  struct Data;

  int scenarioId_;
  std::unique_ptr<Data> data_;
};

// The clock facade's wall-clock time: local to whole seconds, UTC to
// microseconds. std::runtime_error "could not convert calendar time to
// local time" (or "... to UTC time") when the conversion fails.
boost::posix_time::ptime localTimeNow();
boost::posix_time::ptime utcTimeNow();

// Unix seconds of a UTC time; negative infinity and not-a-date-time give 0,
// positive infinity the largest value.
std::int64_t unixSecondsOf(boost::posix_time::ptime utc);

// The class a counted label is reported under: the label itself with
// subclasses, else its top class (std::out_of_range for a label without one).
const std::string& countedClassOf(const std::string& label, bool subclassesAvailable);

// Takes out the alarming results whose class has no counted class, logging
// each, so that one odd label costs that object's count and nothing else.
void dropUncountable(std::vector<CountSceneObject>& results, bool subclassesAvailable, int scenarioId);

// Base of the crossline counting scenario. Filters stop counts and alarms;
// visual filters only change what is shown.
class CountingScenario : public ScenarioBase<CountSceneObject> {
 public:
  CountingScenario(const Config::Scenario& config, ConfigScenarioUtility::Type type)
      : id_(config.id), type_(type) {}

  int getId() const { return id_; }
  ConfigScenarioUtility::Type getType() const { return type_; }
  int getPtzPreset() const { return ptzPreset_; }
  void setPtzPreset(int preset) { ptzPreset_ = preset; }
  void insertFilter(std::unique_ptr<Filter> filter) { filters_.push_back(std::move(filter)); }
  void insertVisualFilter(std::unique_ptr<Filter> filter) { visualFilters_.push_back(std::move(filter)); }

  virtual std::map<std::string, int> getAccumulatedCounts() const = 0;
  // The interval completed at wall-clock second `unixSeconds`, if one did.
  virtual std::optional<EventIntervalData> getEventInterval(long long unixSeconds) = 0;
  virtual const std::vector<ovk::Geometry::Polyline>& getSegments() const = 0;
  virtual FenceAlarmDirection getAlarmDirection() const = 0;
  virtual long getLastCountReset() const = 0;  // Unix seconds
  virtual void handleSendCount() = 0;

 protected:
  std::vector<std::unique_ptr<Filter>> filters_;
  std::vector<std::unique_ptr<Filter>> visualFilters_;

 private:
  int id_;
  ConfigScenarioUtility::Type type_;
  int ptzPreset_ = -2;  // -2: not bound to a preset
};

class CrosslineCountingScenario : public CountingScenario {
 public:
  CrosslineCountingScenario(const Config::CrosslineCountingScenario& config,
                            CrosslineCountingScenarioStateObject state)
      : CountingScenario(config, ConfigScenarioUtility::Type::CrosslineCounting), state_(std::move(state)) {}

  CrosslineCountingScenarioStateObject& getStateObject() { return state_; }
  const CrosslineCountingScenarioStateObject& getStateObject() const { return state_; }
  // Moves the state out; the scenario keeps an emptied one.
  CrosslineCountingScenarioStateObject takeStateObject() { return std::move(state_); }
  // The countdown lives in the state, so it survives a reconfiguration.
  int getPassthrough() const { return state_.getPassthroughCountdown(); }
  void resetPassthrough() { state_.resetPassthrough(); }

 private:
  CrosslineCountingScenarioStateObject state_;
};

class OccupancyInAreaScenario : public ScenarioBase<CountSceneObject> {
 public:
  OccupancyInAreaScenario(const Config::OccupancyInAreaScenario& config, ovk::Geometry::Polygon includeArea,
                          OccupancyInAreaScenarioStateObject state)
      : id_(config.id), includeArea_(std::move(includeArea)), state_(std::move(state)) {}

  int getId() const { return id_; }
  int getPtzPreset() const { return ptzPreset_; }
  void setPtzPreset(int preset) { ptzPreset_ = preset; }
  float getAspectRatio() const { return aspectRatio_; }
  void setAspectRatio(float aspectRatio) { aspectRatio_ = aspectRatio; }
  const ovk::Geometry::Polygon& getIncludeArea() const { return includeArea_; }
  void insertFilter(std::unique_ptr<Filter> filter) { filters_.push_back(std::move(filter)); }
  OccupancyInAreaScenarioStateObject takeStateObject() { return std::move(state_); }
  OccupancyInAreaScenarioStateObject& getStateObject() { return state_; }

  virtual std::map<std::string, int> getOccupancies() const = 0;
  virtual OccupancyInArea::AlarmStatus getAlarmStatus(long long time) = 0;
  // The threshold alarm's progress for `count` objects at `time`.
  virtual std::optional<float> getAlarmProgress(int count, long long time) = 0;
  virtual std::tuple<Config::OccupancyThresholdOperator, int> getThresholdTypeAndLevel() const = 0;
  virtual std::optional<OccupancyInArea::EventIntervalData> getEventInterval(long long unixSeconds) = 0;

 protected:
  std::vector<std::unique_ptr<Filter>> filters_;

 private:
  int id_;
  ovk::Geometry::Polygon includeArea_;
  OccupancyInAreaScenarioStateObject state_;
  int ptzPreset_ = -2;
  float aspectRatio_ = 1.0f;
};

}  // namespace scw
