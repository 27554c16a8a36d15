// The record of each stored counting scenario's setup, kept beside the
// stored configuration ("scenario_setups.json", and a copy of it). A
// counting scenario that a configuration adds (one stored before under its
// id and kind, then removed, included) gets a setup of its own; one that
// stays keeps its setup, also while its camera is switched off. The files a
// scenario stores name its setup (ScenarioSetup), so nothing a removed
// scenario left on disk is read as a scenario added back's, whatever could
// not be deleted.
//
//   ScenarioSetups& setups = ScenarioSetups::instance();
//   setups.load();                                        // the program starts
//   setups.apply(stored, true);                           // the stored configuration runs
//   setups.recordThenStore(next, text, commitConfig);     // a client's, around storing it
//   ScenarioSetup setup = setups.of(Keys::crosslinecounting, 3);
//
// The record and the stored configuration agree whenever the program is
// killed: while a configuration is being stored the record holds the setups
// of both, each marked with the side it belongs to and the record naming
// the text being stored, and a start keeps the side whose configuration it
// finds stored. No one damaged file decides: each write names the stored
// configuration it goes with and a generation, so that of two files that
// differ a start keeps the one that holds every stored scenario, goes with
// the stored configuration and was written last; a stored scenario that no
// usable file holds takes the setup its counting files on disk name.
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
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/Configuration.h"
#include "counting/history/ScenarioSetup.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/PeriodicRetry.h"
#include "ovk/sys/Unsaved.h"

namespace scw {

// A counting file of a scenario found on disk, by the name it has.
struct CountingFileOnDisk {
  enum class Holds { counts, history, intervals };
  std::string kind;  // "crosslinecounting", "occupancyInArea"
  int id;
  Holds holds;
  std::string path;
};
// Every file of the counts, history and event-interval folders named as a
// scenario's: a prefix, an id and the suffix. A temporary file of a save cut
// short, or a stray file, is not one.
std::vector<CountingFileOnDisk> countingFilesOnDisk();

class ScenarioSetups {
 public:
  // By kind ("crosslinecounting", "occupancyInArea") and scenario id.
  using Key = std::pair<std::string, int>;
  using Record = std::map<Key, ScenarioSetup>;
  // What one record file holds. While a client's configuration is being
  // stored: both configurations' setups, those only the outgoing one holds
  // `leaving`, those only the incoming one holds `arriving`, and the digest
  // of the incoming text in `storing`.
  // Every write names the digest of the configuration text stored with it
  // (`stored`), and a generation one above the last one read or written.
  struct OnFile {
    Record setups;
    std::set<Key> arriving;
    std::set<Key> leaving;
    std::string storing;
    std::string stored;
    std::uint64_t generation = 0;  // 0: an earlier version's file
    bool operator==(const OnFile& other) const;
  };

  static ScenarioSetups& instance();

  // Reads the record (or its copy) as the program starts, and settles a
  // configuration that was being stored by the configuration file on disk.
  // Where neither can be used, each scenario whose counting files are on
  // disk takes the setup they name (the one written last where they name
  // several): the stored configuration's scenarios, and those of a
  // configuration kept aside. Files that name no setup are an earlier
  // version's: their scenario reads them. So is a stored scenario that the
  // record used lacks (an earlier version killed while storing). Every
  // fallback but the first start after an earlier version is logged as a
  // warning.
  void load();
  // A configuration the program runs: each counting scenario it stores
  // (running or not) keeps its setup, or gets a new one. With keepOthers the
  // setups of the scenarios it does not hold stay on record (a start-up that
  // may stand in for a configuration a client puts back); otherwise they
  // end. Written at once; a failed write is tried again (saveIfDue).
  void apply(const Configuration& configuration, bool keepOthers);
  // A client's configuration with the text `store` puts in place: recorded
  // with the outgoing setups before, without them after, so that the record
  // on disk holds the stored configuration's setups at every moment. Also
  // written when the record on disk is missing or differs. False, with the
  // record as it was, when the record cannot be written or `store` fails.
  bool recordThenStore(const Configuration& configuration, const std::string& text,
                       const std::function<bool()>& store);
  // The scenario's setup; one that owns no file (and writes files naming
  // none) for a scenario not on record.
  ScenarioSetup of(const std::string& kind, int id) const;
  // A write that failed is tried again each second, by a thread of its own
  // while one is pending, scenes or not; at the stop, a last try whatever
  // the wait (the file that is still not written is reported as not saved).
  void saveAtStop();
  // Runs one pass of that thread and waits for it; false when it does not run.
  static bool saveDueNowForTest();

  // A record file's text; nothing, with the problem in words, when the text
  // is not one.
  static std::optional<OnFile> parse(const std::string& text, std::string& problem);
  static std::string format(const OnFile& onFile);
  // What names a configuration text in `storing` and `stored`: the same for
  // the same document in any layout.
  static std::string digestOf(const std::string& text);

 private:
  // Which of the two files a write left as it was.
  enum class Wrote { both, notRecord, notCopy };

  ScenarioSetups() = default;
  // The record after the configuration; the mutex is held.
  Record next(const Configuration& configuration, bool keepOthers, bool readsOlderFiles) const;
  void loadLocked();
  void applyLocked(const Configuration& configuration, bool keepOthers);
  bool recordThenStoreLocked(const Configuration& configuration, const std::string& text,
                             const std::function<bool()>& store);
  // Without the mutex: starts the retry thread while a write is pending, ends it otherwise.
  void followUp();
  // With the mutex held.
  void saveIfDue(bool atStop);
  Wrote writeBoth(OnFile onFile, bool logFailure);
  void tried(Wrote wrote, ovk::clock::SteadyTime now);
  bool onDiskIs(const OnFile& onFile) const;
  OnFile current() const { return OnFile{record_, {}, {}, {}, storedDigest_, 0}; }

  mutable std::mutex mutex_;
  Record record_;  // guarded by mutex_
  // No record was there and no file named a setup (an earlier version's
  // files), or the record was lost: the first configuration applied is the
  // stored one, set up before setups were recorded.
  bool beforeRecords_ = false;    // guarded by mutex_
  bool appliedSinceLoad_ = false;  // guarded by mutex_
  std::string storedDigest_;       // of the stored configuration's text; guarded by mutex_
  std::uint64_t generation_ = 0;   // the last read or written; guarded by mutex_
  OnFile written_;                 // what both files hold as last written; guarded by mutex_
  // Unnamed: which file is not saved is reported by its own name.
  ovk::unsaved::DueWrite write_{""};  // guarded by mutex_
  std::mutex followUpMutex_;  // taken before mutex_, never inside the pass
  ovk::PeriodicRetry retry_{[this] {
    std::lock_guard<std::mutex> lock(mutex_);
    saveIfDue(false);
  }};
};

}  // namespace scw
