// The record of each stored counting scenario's setup, kept beside the
// stored configuration ("scenario_setups.json"). A counting scenario that a
// configuration adds (one stored before under its id and kind, then
// removed, included) gets a setup of its own; one that stays keeps its
// setup, also while its camera is switched off. The files a scenario stores
// name its setup (ScenarioSetup), so nothing a removed scenario left on disk
// is read as a scenario added back's, whatever could not be deleted.
//
//   ScenarioSetups& setups = ScenarioSetups::instance();
//   setups.load();                                   // the program starts
//   setups.apply(stored, true);                      // the stored configuration runs
//   setups.recordThenStore(next, commitConfig);      // a client's, before it is stored
//   ScenarioSetup setup = setups.of(Keys::crosslinecounting, 3);
//
// Thread-safe: the scenario engine and the configuration writes apply
// configurations on the bus dispatcher, the HTTP API reads setups on its
// own threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "config/Configuration.h"
#include "counting/history/ScenarioSetup.h"
#include "ovk/sys/Unsaved.h"

namespace scw {

class ScenarioSetups {
 public:
  // By kind ("crosslinecounting", "occupancyInArea") and scenario id.
  using Record = std::map<std::pair<std::string, int>, ScenarioSetup>;

  static ScenarioSetups& instance();

  // Reads the record as the program starts; one that is missing or cannot
  // be read (logged) records nothing. The configuration applied next is the
  // stored one: a scenario of it without a setup on record was set up before
  // setups were recorded, and reads the files it finds.
  void load();
  // A configuration the program runs: each counting scenario it stores
  // (running or not) keeps its setup, or gets a new one. With keepOthers the
  // setups of the scenarios it does not hold stay on record (a start-up that
  // may stand in for a configuration a client puts back); otherwise they
  // end. Written at once; a failed write is tried again (saveIfDue).
  void apply(const Configuration& configuration, bool keepOthers);
  // A client's configuration, recorded and written before `store` puts it in
  // place, so that the record on disk always holds the setups of the stored
  // configuration. False, with the record in memory as it was, when the
  // record cannot be written or `store` fails.
  bool recordThenStore(const Configuration& configuration, const std::function<bool()>& store);
  // The scenario's setup; before any configuration ran (nothing on record),
  // one that reads the files it finds, as every scenario then does.
  ScenarioSetup of(const std::string& kind, int id) const;
  // Writes the record when a failed write is due again; at the stop, a last
  // try whatever the wait (one that fails is reported as not saved).
  void saveIfDue();
  void saveAtStop();

  // The record of a file's text; nothing, with the problem in words, when
  // the text is not one.
  static std::optional<Record> parse(const std::string& text, std::string& problem);
  static std::string format(const Record& record);

 private:
  ScenarioSetups() = default;
  // The record after the configuration; the mutex is held.
  Record next(const Configuration& configuration, bool keepOthers, bool readsOlderFiles) const;
  // With the mutex held.
  void saveIfDue(bool atStop);

  mutable std::mutex mutex_;
  Record record_;                                                                 // guarded by mutex_
  bool appliedSinceLoad_ = false;                                                 // guarded by mutex_
  ovk::unsaved::DueWrite write_{"the record of the counting scenarios' setups"};  // guarded by mutex_
};

}  // namespace scw
