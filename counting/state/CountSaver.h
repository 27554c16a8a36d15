// The accumulated-counts files of the crossline counting scenarios and the
// saver that keeps them: a file is read and parsed when a state is set up,
// and written from the saver's own thread once its save period has passed,
// so that counts are kept even when no scene follows them. Counts a state
// could not write when it ended stay with the saver until written, taken
// back by the next state of their file, or pruned; so do files pruning
// could not delete.
//
//   kept.saver = CountSaver::instance(); kept.saver->add(&kept);  // a state's SavedCounts
//   { auto lock = CountSaver::lockFor(kept); ++kept.counts["human"]; kept.due.changed(); }  // on file soon
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "counting/history/ScenarioSetup.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/PeriodicRetry.h"
#include "ovk/sys/Unsaved.h"

namespace scw {

class CountSaver;

namespace CrosslineCounting {
// A changed count is written once this long has passed since the last write.
constexpr std::chrono::seconds countsSavePeriod{3};
// The accumulation file of a scenario: prefix + id + ".json".
std::string getAccumulationFilePath(const std::string& prefix, int id);
// What an accumulation file holds: the counts by class, the setup of the
// scenario that wrote them (0: a file from before setups were recorded) and
// the local day they are of, as YYYYMMDD, where they were kept under the
// timed reset (0: none named, or one that is no date: `unusableDay`).
struct AccumulationFile {
  std::map<std::string, int> counts;
  std::uint32_t setup = 0;
  std::uint32_t day = 0;
  bool unusableDay = false;
};
// A file's text: one JSON object of integer members (int range), the member
// "setup" naming the setup, "day" the day (a date from 1400-01-01 to
// 9999-12-31), each other a count. A day that is no date costs nothing: the
// counts are read as naming none. Nothing otherwise, with the problem in words.
std::optional<AccumulationFile> parseAccumulatedCounts(const std::string& text, std::string& problem);
// A scenario's file as its setup reads it at set-up: no counts when there is
// no file; nothing (with a warning) when the file is there but cannot be
// used, or (logged, `otherSetup` set) when another setup wrote it. A day
// that is no date is logged as well.
std::optional<AccumulationFile> readAccumulationFile(const std::string& path, int scenarioId,
                                                     const ScenarioSetup& setup, bool& otherSetup);
// The setup a counts file names (0: none); nothing when no counts file can
// be read there.
std::optional<std::uint32_t> setupNamedByCountsFile(const std::string& path);
// Under a timed reset whose counting day is `day` (YYYYMMDD): counts that
// name an earlier day met a reset since, whose zeros may never have reached
// the file (a refused folder, then a kill). They are dropped (logged) and
// true is returned. Counts naming no day, or a later one (the clock set
// back), are kept as they are.
bool dropCountsOfAnEarlierDay(AccumulationFile& file, std::uint32_t day, int scenarioId);
// Removes every file of the accumulated-counts folder that is not kept,
// leftovers of a write that a crash cut short among them; never while a
// count is being written.
// Counts left due by states that ended (a camera switched off, a scenario
// moved) are dropped once their file is not kept, and that file deleted; a
// file the folder does not let go is tried again as a failed write is.
void pruneAccumulationFiles(const std::string& directory, const std::set<std::string>& keep);
// History files of scenarios that are gone that pruning could not delete:
// tried again as a failed write is, and at the stop, until they go or a
// scenario of their name is set up afresh.
void deleteLater(const std::vector<std::string>& paths);
// For a scenario set up afresh: its file is no longer one to delete; true
// when it is a gone scenario's that is still there, whose past is not the
// new scenario's.
bool takeOverLeftFile(const std::string& path);
// The stop's last try of the counts ended states could not write, and of the
// files pruning could not delete. What is still not on file stays reported.
void saveLeftCountsAtStop();
}  // namespace CrosslineCounting

// What the saver reads and writes of one state's counts. The state changes
// the counts and `due` under the saver's mutex (lockFor) once it is added.
struct SavedCounts {
  int scenarioId = 0;
  std::string prefix;  // empty: counts are not kept on file
  // Named in every file the state writes; only its own files are read.
  ScenarioSetup setup = ScenarioSetup::any();
  std::map<std::string, int> counts;
  // The local day the counts are of, where a timed reset starts them each
  // day (the day before it is next due); 0: none, the file names no day.
  std::uint32_t day = 0;
  // When the counts go on file.
  ovk::unsaved::DueWrite due{"", CrosslineCounting::countsSavePeriod};
  // Every state with an accumulation file holds the saver, so that the saver
  // outlives each of them, whatever order the program ends them in; none in
  // what the saver keeps of a state that ended.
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
  static std::shared_ptr<CountSaver> instance();

  std::mutex& mutex() { return mutex_; }
  // What the saver reads of a state is changed under this; a state without
  // accumulation file has no saver and nothing to guard.
  static std::unique_lock<std::mutex> lockFor(SavedCounts& kept) {
    return kept.saver ? std::unique_lock<std::mutex>(kept.saver->mutex()) : std::unique_lock<std::mutex>();
  }
  // With the mutex held, before the state reads its file: the counts left due
  // for it, with their day (none when its file is to be deleted), or nothing
  // when the file holds them.
  std::optional<CrosslineCounting::AccumulationFile> takeBack(SavedCounts& kept);
  void add(SavedCounts* kept);
  // Writes the counts a last time and forgets the state; counts it could not
  // write stay due here. The thread ends once nothing is left, so none runs
  // while no scenario counts.
  void remove(SavedCounts* kept);
  // Counts left due whose file is not kept belong to no scenario any more:
  // they are dropped, and their file deleted with the rest of what is not
  // kept, until the folder takes it.
  void prune(const std::string& directory, const std::set<std::string>& keep);
  // Files that would not go, tried again as a failed write is.
  void deleteLater(const std::vector<std::string>& paths);
  // A scenario set up afresh under the name of a file still to be deleted:
  // the file is no longer tried, and true when it is still there.
  bool takeOver(const std::string& path);
  // The stop's last try of what is left due, whatever the wait.
  void lastTry();
  // Runs one pass of the thread and waits for it; false when it does not run.
  bool runPassNow() { return thread_.runPassNow(); }

  // With the mutex held: the counts to the file when that is due.
  static void persistIfDue(SavedCounts& kept);
  // With the mutex held: the counts to the file now, whatever the wait; a
  // failure stays due as any failed write does.
  static void persistNow(SavedCounts& kept);

 private:
  CountSaver() = default;
  void pass();
  // With the mutex held: what is left, when due or at the stop.
  void tryLeft(ovk::clock::SteadyTime now, bool atStop);
  // With the mutex held.
  void retryDeletions(const std::vector<std::string>& paths);
  bool isIdle() const { return states_.empty() && left_.empty() && deletions_.empty(); }
  // With the mutex held; false when the counts are not on file (logged
  // when logFailure: the first failure of a spell).
  static bool write(const SavedCounts& kept, bool logFailure) noexcept;

  // A descriptor held while anything is to be written, given up for each
  // last write: a process that has run out of descriptors still keeps its
  // counts when it stops (one is all a write takes).
  void holdReserve();
  void releaseReserve();

  std::mutex mutex_;
  std::set<SavedCounts*> states_;
  std::map<std::string, SavedCounts> left_;                  // counts states left, by file path
  std::map<std::string, ovk::unsaved::DueWrite> deletions_;  // files to delete
  int reserve_ = -1;
  ovk::PeriodicRetry thread_{[this] { pass(); }};
};

}  // namespace scw
