// What an occupancy-in-area scenario keeps across reconfigurations (the
// state below). The scenario engine builds one per scenario id and moves it
// into each new scenario of that id, so its files stay open.
//
//   OccupancyInAreaScenarioStateObject state(3, {"human"}, capabilities, makeOccupancyHistoryWriter(3, {"human"}),
//                                            makeOccupancyEventIntervalWriter(3, {"human"}, true));
//   state.updateHistory(utcTimeNow(), results);
//   state.takeFinishedEventInterval(sceneTime);   // min, max and average of an interval that ended
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "app/params/Capabilities.h"
#include "counting/history/EventIntervalTimer.h"
#include "counting/history/HistoryWriter.h"
#include "counting/history/ScenarioSetup.h"
#include "counting/scene/CountingScene.h"

namespace scw {

// The persistent state of an occupancy scenario: its history files, the
// event-interval reader and timer, and its classes. Movable; a moved-from
// state is empty.
class OccupancyInAreaScenarioStateObject {
 public:
  // A state without classes or files.
  explicit OccupancyInAreaScenarioStateObject(int scenarioId);
  // With subclasses unavailable, a class without top class throws
  // std::out_of_range. Event intervals run when an interval writer is given
  // or `eventIntervalOn`; a file that could not be set up is set up again
  // at an update once its folder takes it (SetupRetry).
  OccupancyInAreaScenarioStateObject(int scenarioId, const std::set<std::string>& classes,
                                     const ParamSnapshot<AnalyticsCapabilities>& capabilities,
                                     std::optional<OccupancyHistoryWriter> historyWriter,
                                     std::optional<OccupancyIntervalWriter> intervalWriter,
                                     const ScenarioSetup& setup = ScenarioSetup::any(), bool eventIntervalOn = false);
  OccupancyInAreaScenarioStateObject(OccupancyInAreaScenarioStateObject&& other) noexcept;
  OccupancyInAreaScenarioStateObject& operator=(OccupancyInAreaScenarioStateObject&& other) noexcept;
  OccupancyInAreaScenarioStateObject(const OccupancyInAreaScenarioStateObject&) = delete;
  OccupancyInAreaScenarioStateObject& operator=(const OccupancyInAreaScenarioStateObject&) = delete;
  ~OccupancyInAreaScenarioStateObject();

  bool isEmpty() const { return !data_; }
  int getScenarioId() const { return scenarioId_; }
  // The setup of the scenario its files belong to.
  const ScenarioSetup& getSetup() const;
  const std::set<std::string>& getClasses() const;
  bool areSubclassesAvailable() const;

  void updateClasses(const std::set<std::string>& classes);
  void updateHistory(boost::posix_time::ptime utc, const std::vector<CountSceneObject>& objects);
  void updateEventIntervalCounts(boost::posix_time::ptime utc, const std::vector<CountSceneObject>& objects);
  bool hasEventIntervalWriter() const;
  // Switched on for it: a writer, or one whose set-up is still to be tried
  // again. A configuration that differs switches them on or off.
  bool eventIntervalsOn() const;
  EventIntervalTimer& getEventIntervalTimer();
  void initEventIntervalResetTime(boost::posix_time::ptime start);
  // A writer replaces the old one and reopens the reader; none drops both
  // and deletes the interval file (a failed deletion is logged), and is set
  // up again later where event intervals are on (its file was refused).
  void setEventIntervalCounter(std::optional<OccupancyIntervalWriter>&& writer);
  // Min, max and average of the interval between the timer's reset times,
  // from exactly one one-minute entry; empty otherwise.
  std::optional<OccupancyInArea::EventIntervalData> getEventInterval() const;
  // Asked once per analysed scene with its wall-clock time, after the
  // scene's update: the interval finished then (the timer advances), or ended
  // by a step of the wall clock, when the file holds data of it; nothing
  // otherwise, or without interval writer. Every update is in exactly one of
  // the intervals finished.
  std::optional<OccupancyInArea::EventIntervalData> takeFinishedEventInterval(boost::posix_time::ptime now);

 private:
  struct Data;
  // The history and interval files that could not be set up, when that is due.
  void retryFileSetups();
  // An interval entry as reported: only "human" and "vehicle_other" without subclasses.
  OccupancyInArea::EventIntervalData dataOf(const PublicOccupancyInAreaEntry& entry, boost::posix_time::ptime start,
                                            boost::posix_time::ptime end) const;

  int scenarioId_;
  std::unique_ptr<Data> data_;
};

}  // namespace scw
