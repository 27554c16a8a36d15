// The counting-history reader: read-only access to one history file, its
// buckets merged into public entries at a chosen resolution, with the buckets
// the file does not hold listed as missing intervals. Readers never change a
// file and work beside a writer of the same file in the same process.
//
//   CrosslineHistoryReader reader(3, classes, crosslineCountingHistoryPrefix, 3360, 900);
//   if (auto interval = reader.getDataInterval())  // (newest, oldest)
//     entries = reader.getFromInterval(interval->second, interval->first, ObjectCountingHistory::Resolution::oneHour);
//
// Only closed buckets are reported up to the newest one: the bucket that
// holds the newest data, and the step that contains it, are still filling.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "counting/history/HistoryFile.h"
#include "counting/history/HistoryFormat.h"

namespace scw {

template <typename Entry, typename PublicEntry, typename Header>
class MappedDataReader {
 public:
  // Maps the file prefix + scenarioId read-only. The classes are not compared.
  // Throws std::invalid_argument for event-interval parameters on a long-term
  // kind, ResourceNotAccessibleException ("Failed to open history file.",
  // "History file does not match expected format.", "History file belongs to
  // an earlier setup of its scenario.", "Failed to map file.").
  MappedDataReader(int scenarioId, const std::set<std::string>& classes, std::string pathPrefix,
                   unsigned int bucketCount, unsigned int bucketSeconds,
                   const ScenarioSetup& setup = ScenarioSetup::any());
  // Destruction unmaps; moving leaves the source empty.
  ~MappedDataReader() = default;
  MappedDataReader(MappedDataReader&& other) noexcept = default;
  MappedDataReader& operator=(MappedDataReader&& other) noexcept = default;
  MappedDataReader(const MappedDataReader&) = delete;
  MappedDataReader& operator=(const MappedDataReader&) = delete;

  // (start of the newest present bucket, oldest start reported); nothing when
  // no slot was ever written. Buckets ahead of the clock are left out until
  // it reaches them, so the clock's bucket is the newest at most. Takes no
  // lock.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> getDataInterval() const;
  // One entry per resolution step from start to end, earliest first. Takes
  // historyMutex; std::invalid_argument when the steps are finer than the buckets.
  std::vector<PublicEntry> getFromInterval(unsigned long start, unsigned long end,
                                           ObjectCountingHistory::Resolution resolution) const;
  // The buckets from start (rounded down to a bucket) to end, one ring of
  // them at most, merged into one entry as a step of getFromInterval merges
  // them, whatever the clock and the newest bucket: the buckets the file does
  // not hold are listed as missing. Nothing when no slot was ever written or
  // no bucket lies in the range. Takes historyMutex.
  std::optional<PublicEntry> getBuckets(unsigned long start, unsigned long end) const;
  // The entry of the bucket with this key; std::out_of_range "Index not in table."
  // when the file does not hold it.
  const Entry& getAtEpoch(unsigned long key, unsigned int count) const;
  // The start of the bucket a slot holds; nothing for a slot never written.
  std::optional<std::uint32_t> getTime(unsigned int slot) const;
  unsigned long getEpoch(unsigned long key) const { return key / file_.entryCount() + 1; }

 private:
  const Entry* entries() const { return static_cast<const Entry*>(file_.entries()); }
  // The bucket's entry, or null when the file does not hold it.
  const Entry* find(unsigned long key, unsigned int count) const;
  // The buckets from `from` (a bucket start) to `to` as one entry; nothing
  // when the range holds no bucket. The caller holds historyMutex.
  std::optional<PublicEntry> merge(std::uint64_t from, std::uint64_t to) const;

  internal::MappedFile file_;  // read-only
};

// What the HTTP API and the state objects hold: one reader.
template <typename Entry, typename PublicEntry, typename Header>
class ObjectCountingHistoryReader {
 public:
  ObjectCountingHistoryReader(int scenarioId, const std::set<std::string>& classes, std::string pathPrefix,
                              unsigned int bucketCount, unsigned int bucketSeconds,
                              const ScenarioSetup& setup = ScenarioSetup::any())
      : reader(scenarioId, classes, std::move(pathPrefix), bucketCount, bucketSeconds, setup) {}

  std::optional<std::pair<std::uint32_t, std::uint32_t>> getDataInterval() const { return reader.getDataInterval(); }
  std::vector<PublicEntry> getFromInterval(unsigned long start, unsigned long end,
                                           ObjectCountingHistory::Resolution resolution) const {
    return reader.getFromInterval(start, end, resolution);
  }
  std::optional<PublicEntry> getBuckets(unsigned long start, unsigned long end) const {
    return reader.getBuckets(start, end);
  }

  MappedDataReader<Entry, PublicEntry, Header> reader;
};

extern template class MappedDataReader<InternalCrosslineCountingEntry, PublicCrosslineCountingEntry,
                                       CrosslineCountingHistoryHeader>;
extern template class MappedDataReader<InternalEventIntervalCrosslineCountingEntry, PublicCrosslineCountingEntry,
                                       CrosslineCountingHistoryHeader>;
extern template class MappedDataReader<InternalOccupancyInAreaEntry, PublicOccupancyInAreaEntry,
                                       OccupancyInAreaHistoryHeader>;
extern template class MappedDataReader<InternalEventIntervalOccupancyInAreaEntry, PublicOccupancyInAreaEntry,
                                       OccupancyInAreaHistoryHeader>;

using CrosslineHistoryReader = ObjectCountingHistoryReader<InternalCrosslineCountingEntry, PublicCrosslineCountingEntry,
                                                           CrosslineCountingHistoryHeader>;
using CrosslineIntervalReader = ObjectCountingHistoryReader<InternalEventIntervalCrosslineCountingEntry,
                                                            PublicCrosslineCountingEntry, CrosslineCountingHistoryHeader>;
using OccupancyHistoryReader =
    ObjectCountingHistoryReader<InternalOccupancyInAreaEntry, PublicOccupancyInAreaEntry, OccupancyInAreaHistoryHeader>;
using OccupancyIntervalReader = ObjectCountingHistoryReader<InternalEventIntervalOccupancyInAreaEntry,
                                                            PublicOccupancyInAreaEntry, OccupancyInAreaHistoryHeader>;

// The setup a history or event-interval file names (0: none), read without
// mapping it; nothing when there is no such file to read.
std::optional<std::uint32_t> setupNamedByHistoryFile(const std::string& path);

}  // namespace scw
