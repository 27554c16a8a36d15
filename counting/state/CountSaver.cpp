/*
 * Keeps accumulated crossline counts in one JSON file per scenario: the upper half reads and
 * parses them, the saver below writes them. Live counts are registered with add() and written when
 * due from pass(), or at once by persistNow(). If the write in remove() fails, a copy waits in
 * left_ until a retry succeeds, the scenario is taken back or a prune drops it; files still to be
 * deleted wait likewise in deletions_. One mutex guards both maps and the set of live states;
 * takeBack(), add() and the persist functions do not lock it themselves, so their caller has to
 * hold it.
 */
#include "counting/state/CountSaver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "ovk/DirectoryPruning.h"
#include "ovk/FileSys.h"
#include "ovk/sys/DevicePath.h"
#include "ovk/sys/Log.h"

namespace scw {

namespace {

// Reads a counts file whole, without blocking and never through a link: a
// FIFO put in its place must not stop the dispatcher. False, with the
// problem in words, when something is there that cannot be read; true with
// `missing` set when nothing is there.
bool readRegularFile(const std::string& path, std::string& text, bool& missing, std::string& problem) {
  const ovk::FileSys::Found found = ovk::FileSys::readRegularFile(path, text);
  missing = found == ovk::FileSys::Found::missing;
  problem = found == ovk::FileSys::Found::notRegular ? "not a regular file" : "the file cannot be read";
  return found == ovk::FileSys::Found::regularFile || missing;
}

const char* const setupMember = "setup";
const char* const dayMember = "day";

// A day as YYYYMMDD: every date of the calendar the counting states keep
// (1400-01-01 to 9999-12-31), so every local date a clock gives, one before
// 1970 among them; nothing when it is no date.
std::optional<std::uint32_t> dayNumber(long long value) {
  if (value < 14000101 || value > 99991231) return std::nullopt;
  const auto year = static_cast<unsigned short>(value / 10000);
  const auto month = static_cast<unsigned short>(value / 100 % 100);
  const auto day = static_cast<unsigned short>(value % 100);
  // The month is checked before it is used to ask for the month's length. 99990230 splits into
  // 9999, 2 and 30 and is refused, as that February has 28 days.
  if (month < 1 || month > 12 || day < 1 || day > boost::gregorian::gregorian_calendar::end_of_month_day(year, month))
    return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::string unsavedNameOf(int scenarioId) { return "the accumulated counts of scenario " + std::to_string(scenarioId); }

}  // namespace

bool CrosslineCounting::dropCountsOfAnEarlierDay(AccumulationFile& file, std::uint32_t day, int scenarioId) {
  // Days as YYYYMMDD compare as plain numbers in calendar order. 0 stands for no day named, and
  // such counts are kept, as are those of the same or a later day.
  if (file.day == 0 || file.day >= day) return false;
  ovk::log::write(LOG_INFO,
                  "Accumulated counts of scenario %d on file are of an earlier day: the timed reset since starts "
                  "them from zero\n",
                  scenarioId);
  file.counts.clear();
  return true;
}

// Three outcomes for the caller: a missing file gives an empty result, a file of this setup its
// contents, and anything else nothing, with otherSetup telling a readable file of another setup
// from a broken one.
std::optional<CrosslineCounting::AccumulationFile> CrosslineCounting::readAccumulationFile(
    const std::string& path, int scenarioId, const ScenarioSetup& setup, bool& otherSetup) {
  std::string text, problem;
  bool missing = false;
  otherSetup = false;
  if (readRegularFile(path, text, missing, problem)) {
    if (missing) return AccumulationFile{};
    if (auto file = CrosslineCounting::parseAccumulatedCounts(text, problem)) {
      if (setup.owns(file->setup)) {
        if (file->unusableDay)
          ovk::log::write(LOG_WARNING, "Accumulated counts of scenario %d name no usable day: read as they are\n",
                          scenarioId);
        return file;
      }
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

std::optional<std::uint32_t> CrosslineCounting::setupNamedByCountsFile(const std::string& path) {
  std::string text, problem;
  bool missing = false;
  if (!readRegularFile(path, text, missing, problem) || missing) return std::nullopt;
  const std::optional<AccumulationFile> file = parseAccumulatedCounts(text, problem);
  return file ? std::optional<std::uint32_t>(file->setup) : std::nullopt;
}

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
    if (name == dayMember) {
      // Never worth the counts beside it: read as if it named none.
      const auto day = value.is_number_integer() ? dayNumber(value.get<long long>()) : std::nullopt;
      // A bad day is stored as 0 like no day at all, with the flag set so that
      // readAccumulationFile can warn about it.
      file.day = day.value_or(0);
      file.unusableDay = !day;
      continue;
    }
    // The type is tested first, as get() throws on a string. One bad count refuses the whole file
    // rather than leaving a partial set of counts.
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

// This string is also the key in left_ and deletions_ and is compared with the keep set, so
// callers have to build paths here: prefix "a/b_" with id 12 gives "a/b_12.json".
std::string CrosslineCounting::getAccumulationFilePath(const std::string& prefix, int id) {
  return prefix + std::to_string(id) + ".json";
}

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

std::shared_ptr<CountSaver> CountSaver::instance() {
  static const std::shared_ptr<CountSaver> saver(new CountSaver);
  return saver;
}

// A result means the saver still owed work for this path, and its counts, perhaps none, go before
// the file's; nothing means the caller may go by the file.
std::optional<CrosslineCounting::AccumulationFile> CountSaver::takeBack(SavedCounts& kept) {
  const std::string path = CrosslineCounting::getAccumulationFilePath(kept.prefix, kept.scenarioId);
  kept.due = ovk::unsaved::DueWrite(unsavedNameOf(kept.scenarioId), CrosslineCounting::countsSavePeriod);
  if (const auto left = left_.find(path); left != left_.end()) {
    // Only the setup that counted them goes on from them.
    const bool own = kept.setup.owns(left->second.setup.token);
    CrosslineCounting::AccumulationFile taken;
    // The pending write moves along with the counts, so its retry state carries on. Counts of
    // another setup are dropped, and the fresh write is marked changed so that the file they left
    // gets replaced.
    if (own) {
      taken.counts = std::move(left->second.counts);
      taken.day = left->second.day;
      kept.due = std::move(left->second.due);
    } else {
      left->second.due.forget();
      kept.due.changed();
    }
    left_.erase(left);
    return taken;
  }
  // Erasing the entry calls off the deletion, which would otherwise remove the new scenario's file
  // on a later pass.
  if (deletions_.erase(path) > 0) {
    // A file from before this scenario was added: replaced by its counts.
    kept.due.changed();
    return CrosslineCounting::AccumulationFile{};
  }
  return std::nullopt;
}

void CountSaver::add(SavedCounts* kept) {
  states_.insert(kept);
  holdReserve();
  thread_.start(std::chrono::seconds(1));
}

// Tries a last write, due or not. If it fails, a copy of the counts goes to left_ with the pending
// write, so retries go on after the caller's object is gone; once this returns, pass() no longer
// touches that object.
void CountSaver::remove(SavedCounts* kept) {
  bool idle = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!kept->counts.empty()) {
      releaseReserve();
      kept->due.tried(write(*kept, !kept->due.failing()), ovk::clock::steadyNow());
      if (kept->due.pending()) {
        SavedCounts left{kept->scenarioId, kept->prefix, kept->setup, kept->counts, kept->day,
                         std::move(kept->due), nullptr};
        left_.insert_or_assign(CrosslineCounting::getAccumulationFilePath(kept->prefix, kept->scenarioId),
                               std::move(left));
      }
    } else {
      kept->due.forget();  // nothing to keep
    }
    states_.erase(kept);
    idle = isIdle();
    if (!idle) holdReserve();
  }
  // Stopped after the lock is let go: pass() takes the same mutex, and waiting for it while
  // holding that could never end.
  if (idle) thread_.stop();
}

void CountSaver::prune(const std::string& directory, const std::set<std::string>& keep) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> dropped;
  // Pending counts go before the files do, or a later retry would write a pruned file back.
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

void CountSaver::deleteLater(const std::vector<std::string>& paths) {
  std::lock_guard<std::mutex> lock(mutex_);
  retryDeletions(paths);
}

bool CountSaver::takeOver(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // True only if a deletion was pending and fails again now, so the file is still there. The entry
  // goes either way, so no retry can delete the file under its new owner.
  return deletions_.erase(path) > 0 && !ovk::removePrunedFile(path);
}

void CountSaver::lastTry() {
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

void CountSaver::persistIfDue(SavedCounts& kept) {
  if (kept.prefix.empty()) return;
  const auto now = ovk::clock::steadyNow();
  if (kept.due.isDue(now)) kept.due.tried(write(kept, !kept.due.failing()), now);
}

void CountSaver::persistNow(SavedCounts& kept) {
  if (kept.prefix.empty()) return;
  // Marked changed before the attempt, so that a failure leaves the write pending for
  // persistIfDue().
  kept.due.changed();
  kept.due.tried(write(kept, !kept.due.failing()), ovk::clock::steadyNow());
}

void CountSaver::pass() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (SavedCounts* kept : states_) persistIfDue(*kept);
  tryLeft(ovk::clock::steadyNow(), false);
}

void CountSaver::tryLeft(ovk::clock::SteadyTime now, bool atStop) {
  for (auto left = left_.begin(); left != left_.end();) {
    SavedCounts& l = left->second;
    if (atStop || l.due.isDue(now)) l.due.tried(write(l, !l.due.failing()), now);
    left = l.due.pending() ? std::next(left) : left_.erase(left);
  }
  for (auto deletion = deletions_.begin(); deletion != deletions_.end();) {
    ovk::unsaved::DueWrite& removal = deletion->second;
    if (atStop || removal.isDue(now)) removal.tried(ovk::removePrunedFile(deletion->first, !removal.failing()), now);
    deletion = removal.pending() ? std::next(deletion) : deletions_.erase(deletion);
  }
}

void CountSaver::retryDeletions(const std::vector<std::string>& paths) {
  const auto now = ovk::clock::steadyNow();
  for (const std::string& path : paths) {
    ovk::unsaved::DueWrite removal("");
    removal.changed();
    // Entered as an attempt that failed just now, so the next one comes when the schedule says,
    // not at once.
    removal.tried(false, now);
    deletions_.insert_or_assign(path, std::move(removal));
  }
  if (!deletions_.empty()) {
    holdReserve();
    thread_.start(std::chrono::seconds(1));
  }
}

void CountSaver::holdReserve() {
  // A spare descriptor: closing it just before a last write leaves a slot to open the file with
  // even when the process has used up its limit. A failed open stays below 0 and is tried again on
  // the next call.
  if (reserve_ < 0) reserve_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void CountSaver::releaseReserve() {
  if (reserve_ >= 0) ::close(reserve_);
  reserve_ = -1;
}

bool CountSaver::write(const SavedCounts& kept, bool logFailure) noexcept {
  const std::string& prefix = kept.prefix;
  const int scenarioId = kept.scenarioId;
  const std::uint32_t setup = kept.setup.token;
  const std::uint32_t day = kept.day;
  // No prefix means nothing is to be saved; reporting success keeps it from being retried.
  if (prefix.empty()) return true;
  try {
    const std::string path = CrosslineCounting::getAccumulationFilePath(prefix, scenarioId);
    const std::string directory = ovk::devicePath(ovk::FileSys::getDirName(path));
    if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) throw std::runtime_error("no folder");
    nlohmann::json document = nlohmann::json::object();
    for (const auto& [name, count] : kept.counts) document[name] = count;
    // A setup of 0 has to be left out, as the parser refuses the whole file for it; a day of 0
    // would be read as unusable.
    if (setup != 0) document[setupMember] = setup;
    if (day != 0) document[dayMember] = day;
    if (!ovk::FileSys::writeToFile(path, document.dump(), logFailure))
      throw std::runtime_error("write failed");
    return true;
  } catch (const std::exception&) {
    if (logFailure)
      ovk::log::write(LOG_WARNING, "Failed to persist accumulated counts for scenario %d\n", scenarioId);
    return false;
  }
}

}  // namespace scw
