// The counting-history writer: owns one history file while its scenario
// exists, records every update into the bucket of its time and flushes the
// file when destroyed. Instantiated for the four kinds of file:
//
//   entry                                         header
//   InternalCrosslineCountingEntry                CrosslineCountingHistoryHeader  (3360 x 900 s)
//   InternalEventIntervalCrosslineCountingEntry   CrosslineCountingHistoryHeader  (2 x 60 s)
//   InternalOccupancyInAreaEntry                  OccupancyInAreaHistoryHeader    (3360 x 900 s)
//   InternalEventIntervalOccupancyInAreaEntry     OccupancyInAreaHistoryHeader    (2 x 60 s)
//
//   CrosslineHistoryWriter writer(3, {"human"}, crosslineCountingHistoryPrefix, 3360, 900);
//   writer.append(sceneTimeUtc, {{"human", 2}});
//
// Updates take historyMutex; construction and destruction do not. Updates
// allocate nothing and do no file I/O: they change the shared mapping.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstring>
#include <set>
#include <string>

#include "counting/history/HistoryFile.h"
#include "counting/history/HistoryFormat.h"

namespace scw {

template <typename Entry, typename Header>
class MappedDataWriter {
 public:
  // Opens or creates the file prefix + scenarioId and maps it; a file of
  // another setup of the scenario is made anew. Throws std::invalid_argument
  // for event-interval parameters on a long-term kind,
  // ResourceNotAccessibleException ("Failed to create directory.", "Failed to
  // map file.") when the file cannot be used.
  MappedDataWriter(int scenarioId, const std::set<std::string>& classes, std::string pathPrefix,
                   unsigned int bucketCount, unsigned int bucketSeconds,
                   const ScenarioSetup& setup = ScenarioSetup::any());
  // Destruction flushes the file and unmaps it; moving leaves the source empty.
  ~MappedDataWriter() = default;
  MappedDataWriter(MappedDataWriter&& other) noexcept = default;
  MappedDataWriter& operator=(MappedDataWriter&& other) noexcept = default;
  MappedDataWriter(const MappedDataWriter&) = delete;
  MappedDataWriter& operator=(const MappedDataWriter&) = delete;

  // Records the counts in the bucket of the time (UTC). A time more than one
  // bucket ahead of the clock is not recorded (logged once per run of them).
  void updateOrInsert(const HistoryCounts& counts, boost::posix_time::ptime time);
  // Forgets every bucket up to the one holding this time (seconds since 1970):
  // they read as never written, and the next update of one starts it anew.
  void forgetUpTo(unsigned long unixSeconds);
  // Makes the class set current for the bucket with this key and all later ones.
  void updateClasses(unsigned long key, const std::set<std::string>& classes);
  // The same for the bucket of the current time.
  void updateClasses(const std::set<std::string>& classes);

  unsigned long getEpoch(unsigned long key) const { return key / file_.entryCount() + 1; }
  // The entry of the key's slot, whatever bucket it holds; std::out_of_range
  // "Out of range" outside the mapping.
  Entry& getAtIndex(unsigned long key);

 private:
  Header& header() const { return *static_cast<Header*>(file_.header()); }
  // The entry of the key's slot; std::out_of_range outside the mapping.
  Entry& slotOf(unsigned long key) const;

  // A file made while a set with "vehicle" did not show "vehicle_other" shows it.
  void showVehicleSlot(const std::set<std::string>& classes);

  // The header's class bytes decoded once, again only when they change.
  class DecodedClasses {
   public:
    const HistoryClassifications& of(const std::uint8_t (&bytes)[historyClassCount]) {
      if (!known_ || std::memcmp(bytes_, bytes, sizeof bytes_) != 0) {
        std::memcpy(bytes_, bytes, sizeof bytes_);
        classes_ = HistoryClassifications::fromBytes(bytes);
        known_ = true;
      }
      return classes_;
    }

   private:
    bool known_ = false;
    std::uint8_t bytes_[historyClassCount] = {};
    HistoryClassifications classes_;
  };

  internal::MappedFile file_;  // read-write, flushed on release
  bool refusingAhead_ = false;  // the last update was ahead of the clock
  unsigned long checkedKey_ = ~0ul;  // the last bucket found not ahead of the clock
  DecodedClasses headerClasses_;
};

// What the state objects hold: one writer.
template <typename Entry, typename Header>
class ObjectCountingHistoryWriter {
 public:
  ObjectCountingHistoryWriter(int scenarioId, const std::set<std::string>& classes, std::string pathPrefix,
                              unsigned int bucketCount, unsigned int bucketSeconds,
                              const ScenarioSetup& setup = ScenarioSetup::any())
      : writer(scenarioId, classes, std::move(pathPrefix), bucketCount, bucketSeconds, setup) {}

  void append(boost::posix_time::ptime time, const HistoryCounts& counts) { writer.updateOrInsert(counts, time); }
  void updateClasses(const std::set<std::string>& classes) { writer.updateClasses(classes); }
  void forgetUpTo(unsigned long unixSeconds) { writer.forgetUpTo(unixSeconds); }

  MappedDataWriter<Entry, Header> writer;
};

extern template class MappedDataWriter<InternalCrosslineCountingEntry, CrosslineCountingHistoryHeader>;
extern template class MappedDataWriter<InternalEventIntervalCrosslineCountingEntry, CrosslineCountingHistoryHeader>;
extern template class MappedDataWriter<InternalOccupancyInAreaEntry, OccupancyInAreaHistoryHeader>;
extern template class MappedDataWriter<InternalEventIntervalOccupancyInAreaEntry, OccupancyInAreaHistoryHeader>;

using CrosslineHistoryWriter =
    ObjectCountingHistoryWriter<InternalCrosslineCountingEntry, CrosslineCountingHistoryHeader>;
using CrosslineIntervalWriter =
    ObjectCountingHistoryWriter<InternalEventIntervalCrosslineCountingEntry, CrosslineCountingHistoryHeader>;
using OccupancyHistoryWriter = ObjectCountingHistoryWriter<InternalOccupancyInAreaEntry, OccupancyInAreaHistoryHeader>;
using OccupancyIntervalWriter =
    ObjectCountingHistoryWriter<InternalEventIntervalOccupancyInAreaEntry, OccupancyInAreaHistoryHeader>;

}  // namespace scw
