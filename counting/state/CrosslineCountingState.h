// What a crossline counting scenario keeps across reconfigurations and
// restarts (the state below); its accumulation file is CountSaver.h's. The
// scenario engine builds one state per scenario id, moves it into each new
// scenario of that id and destroys it with the last one.
//
//   CrosslineCountingScenarioStateObject state(3, {"human"}, passthrough, accumulated, capabilities,
//                                              makeCrosslineHistoryWriter(3, {"human"}),
//                                              crosslineCountingAccumulationPrefix, false, std::nullopt);
//   state.updateAccumulatedCount(results);   // every alarming result under its class
//   state.persistIfDue();                    // the counts on file once the save period has passed
//
// Used on the bus dispatcher thread; the saver (CountSaver.h) reads the
// counts from its thread under a lock of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "app/params/Capabilities.h"
#include "config/ConfigTypes.h"
#include "counting/history/EventIntervalTimer.h"
#include "counting/history/HistoryReader.h"
#include "counting/history/HistoryWriter.h"
#include "counting/history/ScenarioSetup.h"
#include "counting/scene/CountingScene.h"
#include "counting/state/CountSaver.h"

namespace scw {

// The counting state of one crossline scenario that outlives its scenario
// object while the configuration keeps the scenario on the same device:
// accumulated counts (on file), the timed reset at local midnight, the
// passthrough countdown, the history and event-interval files. Movable; a
// moved-from state is empty and persists nothing. Destroying a state writes
// its counts to the accumulation file; counts that could not be written stay
// due, and the next state of the same file goes on from them.
class CrosslineCountingScenarioStateObject {
 public:
  // A state without classes or files: its counts live in memory only.
  explicit CrosslineCountingScenarioStateObject(
      int scenarioId,
      const Config::PassthroughThresholdConfiguration& passthrough = Config::PassthroughThresholdConfiguration(false, 0));
  // Reads the accumulation file back when one is there and is the setup's
  // (an unreadable or malformed one is logged, one of another setup set
  // aside, and counts start from zero); its files name the setup. With the
  // timed reset on, counts of a day before today are the zeros of the reset
  // that came between, and due to be written; counts naming no day are
  // today's, written with it at once. Without it, the day is not read, and
  // none is written. The first event interval holds only what came since.
  // With subclasses unavailable, a class without top class throws std::out_of_range.
  CrosslineCountingScenarioStateObject(int scenarioId, const std::set<std::string>& classes,
                                       const Config::PassthroughThresholdConfiguration& passthrough,
                                       const Config::AccumulatedCounts& accumulated,
                                       const ParamSnapshot<AnalyticsCapabilities>& capabilities,
                                       std::optional<CrosslineHistoryWriter> historyWriter,
                                       std::string accumulationPathPrefix, bool eventIntervalOn,
                                       std::optional<CrosslineIntervalWriter> intervalWriter,
                                       const ScenarioSetup& setup = ScenarioSetup::any());
  CrosslineCountingScenarioStateObject(CrosslineCountingScenarioStateObject&& other) noexcept;
  CrosslineCountingScenarioStateObject& operator=(CrosslineCountingScenarioStateObject&& other) noexcept;
  CrosslineCountingScenarioStateObject(const CrosslineCountingScenarioStateObject&) = delete;
  CrosslineCountingScenarioStateObject& operator=(const CrosslineCountingScenarioStateObject&) = delete;
  ~CrosslineCountingScenarioStateObject();

  bool isEmpty() const { return !data_; }
  int getScenarioId() const { return scenarioId_; }
  // The setup of the scenario its files belong to.
  const ScenarioSetup& getSetup() const;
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
  static constexpr std::chrono::seconds countsSavePeriod = CrosslineCounting::countsSavePeriod;
  // Writes the counts when that is due. A thread of its own does the same
  // each second for every state with an accumulation file, so that this
  // holds when no scene arrives.
  void persistIfDue();
  // Runs one pass of that thread and waits for it; false when it does not run.
  static bool saveDueCountsNowForTest();

  // Timed reset at local midnight. Switched on, the counts are written at
  // once with the day they are now of; switched off, the next write names
  // no day.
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

  // Histories and event intervals. A file that could not be set up is set
  // up again at an update once its folder takes it (SetupRetry).
  void updateHistory(boost::posix_time::ptime utc, const std::vector<CountSceneObject>& objects);
  void updateEventIntervalCounts(boost::posix_time::ptime utc, const std::vector<CountSceneObject>& objects);
  bool hasEventIntervalWriter() const;
  // Switched on for it: a writer, or one whose set-up is still to be tried
  // again. A configuration that differs switches them on or off.
  bool eventIntervalsOn() const;
  EventIntervalTimer& getEventIntervalTimer();
  void initEventIntervalResetTime(boost::posix_time::ptime start);
  // The counts of the interval between the timer's reset times.
  std::map<std::string, int> getEventIntervalAccumulatedCounts() const;
  // Asked once per analysed scene with its wall-clock time, after the
  // scene's counts: the interval finished then, with its counts (the timer
  // advances), or ended by a step of the wall clock; nothing while none is, or
  // without event-interval writer. Every count is in exactly one of them.
  std::optional<EventIntervalData> takeFinishedEventInterval(boost::posix_time::ptime now);
  // A writer replaces the old one and reopens the reader; none drops both
  // and deletes the interval file (a failed deletion is logged), and is set
  // up again later where event intervals are on (its file was refused).
  void setEventIntervalCounter(std::optional<CrosslineIntervalWriter>&& writer);

 private:
  struct Data;
  void release() noexcept;
  // With the saver's lock held: every count to 0, the file removed.
  void resetCounts();
  // With its day of counts, on file at once when this switches it on;
  // nothing disarms it.
  void armTimedReset(std::optional<boost::posix_time::ptime> next);
  // The history and interval files that could not be set up, when that is due.
  void retryFileSetups();
  // An interval entry's counts as reported: only "human" and "vehicle_other"
  // without subclasses.
  std::map<std::string, int> countsOf(const std::optional<PublicCrosslineCountingEntry>& entry) const;

  int scenarioId_;
  std::unique_ptr<Data> data_;
};

}  // namespace scw
