#include "counting/history/HistoryReader.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <type_traits>

#include "counting/history/HistoryFile.h"
#include "ovk/sys/Clock.h"

namespace scw {
namespace {

// Slots in the names' byte order, so that each map insertion lands at the end.
constexpr int kByName[historyClassCount] = {1, 2, 0, 3, 4, 5};  // bus, car, human, motorcycle_bicycle, truck, vehicle_other

// One step's buckets summed in place, then turned into one public entry: no
// per-bucket maps or queues. Classes appear when a present bucket's mask
// shows them, as merging the buckets' own entries one by one would give.
struct CrosslineStep {
  std::uint8_t seen = 0;  // bit p + 1: class p shown by some present bucket
  std::uint32_t counts[historyClassCount] = {};

  void add(const InternalCrosslineCountingData& data) {
    seen = static_cast<std::uint8_t>(seen | data.mask);
    const HistoryClassifications classes(data.mask);
    for (int p = 0; p < historyClassCount; ++p)
      if (classes.has(p)) counts[p] += data.counts.values[p];
  }
  void fill(PublicCrosslineCountingEntry& entry) const {
    const HistoryClassifications classes(seen);
    for (const int p : kByName)
      if (classes.has(p)) entry.counts.emplace_hint(entry.counts.end(), historyClassNames()[p], counts[p]);
  }
};

struct OccupancyStep {
  std::uint8_t seen = 0;
  std::uint32_t minCounts[historyClassCount] = {};
  std::uint32_t maxCounts[historyClassCount] = {};
  float averageSums[historyClassCount] = {};
  std::uint32_t averagedBuckets = 0;

  void add(const InternalOccupancyInAreaData& data) {
    const HistoryClassifications classes(data.mask);
    const HistoryClassifications before(seen);
    for (int p = 0; p < historyClassCount; ++p) {
      if (!classes.has(p)) continue;
      const std::uint32_t low = data.minCounts.values[p], high = data.maxCounts.values[p];
      minCounts[p] = before.has(p) ? std::min(minCounts[p], low) : low;
      maxCounts[p] = before.has(p) ? std::max(maxCounts[p], high) : high;
      averageSums[p] += data.averages.values[p];
    }
    seen = static_cast<std::uint8_t>(seen | data.mask);
    ++averagedBuckets;
  }
  void fill(PublicOccupancyInAreaEntry& entry) const {
    const HistoryClassifications classes(seen);
    for (const int p : kByName) {
      if (!classes.has(p)) continue;
      const std::string& name = historyClassNames()[p];
      entry.minCounts.emplace_hint(entry.minCounts.end(), name, minCounts[p]);
      entry.maxCounts.emplace_hint(entry.maxCounts.end(), name, maxCounts[p]);
      entry.averageSums.emplace_hint(entry.averageSums.end(), name, averageSums[p]);
    }
    entry.averagedBuckets = averagedBuckets;
  }
};

template <typename Data>
using StepOf = std::conditional_t<std::is_same_v<Data, InternalCrosslineCountingData>, CrosslineStep, OccupancyStep>;

}  // namespace

template <typename Entry, typename PublicEntry, typename Header>
MappedDataReader<Entry, PublicEntry, Header>::MappedDataReader(int scenarioId, const std::set<std::string>&,
                                                               std::string pathPrefix, unsigned int bucketCount,
                                                               unsigned int bucketSeconds, const ScenarioSetup& setup) {
  internal::checkBucketParameters(internal::isLongTerm<Entry>, bucketCount, bucketSeconds);
  const std::string path = ObjectCounting::getHistoryFilePath(pathPrefix, scenarioId);
  file_ = internal::MappedFile(internal::openForReading(path, {sizeof(Header), sizeof(Entry), bucketCount}, setup),
                               bucketCount, bucketSeconds, false);
}

template <typename Entry, typename PublicEntry, typename Header>
std::optional<std::pair<std::uint32_t, std::uint32_t>> MappedDataReader<Entry, PublicEntry, Header>::getDataInterval()
    const {
  const unsigned int bucketCount = file_.bucketCount(), entryCount = file_.entryCount();
  const unsigned int bucketSeconds = file_.bucketSeconds();
  if (bucketCount == 0 || entries() == nullptr) return std::nullopt;
  // Anchored on the clock: a bucket ahead of it (written before the clock
  // was set back, or a moment early) would otherwise hide everything a ring
  // before it, or make the clock's own bucket, still filling, read as closed.
  const std::uint64_t latestKey =
      std::chrono::duration_cast<std::chrono::seconds>(ovk::clock::systemNow().time_since_epoch()).count() /
      bucketSeconds;
  bool any = false;
  std::uint32_t newest = 0;
  std::uint32_t lowest = 0;
  for (unsigned int slot = 0; slot < bucketCount; ++slot) {
    const std::uint32_t epoch = entries()[slot].epoch;
    if (epoch == 0) continue;
    if (slot + std::uint64_t{entryCount} * (epoch - 1) > latestKey) continue;
    const std::uint32_t start = (slot + entryCount * (epoch - 1)) * bucketSeconds;
    newest = any ? std::max(newest, start) : start;
    lowest = any ? std::min(lowest, start) : start;
    any = true;
  }
  if (!any) return std::nullopt;
  // Slots left from a pass before a long pause never pull the oldest time
  // back beyond one ring length.
  const std::uint32_t window = bucketCount * bucketSeconds;
  const std::uint32_t oldest = newest > window && lowest < newest - window ? newest - window : lowest;
  return std::make_pair(newest, oldest);
}

template <typename Entry, typename PublicEntry, typename Header>
std::vector<PublicEntry> MappedDataReader<Entry, PublicEntry, Header>::getFromInterval(
    unsigned long start, unsigned long end, ObjectCountingHistory::Resolution resolution) const {
  std::lock_guard<std::mutex> lock(historyMutex);
  std::vector<PublicEntry> result;
  const auto interval = getDataInterval();
  if (!interval) return result;
  // 64-bit steps: near the end of the 32-bit time range (or in a damaged
  // file) a step past the last one must not wrap around on a 32-bit long.
  const std::uint64_t newest = interval->first;
  const std::uint64_t oldest = interval->second;
  const unsigned int bucketSeconds = file_.bucketSeconds();
  const std::uint64_t step = ObjectCountingHistory::getStepSeconds(resolution);
  if (bucketSeconds > step)
    throw std::invalid_argument("The data resolution cannot be smaller than the size of the buckets in the history file");

  std::uint64_t cur = std::max<std::uint64_t>(start, oldest);
  if (cur % step != 0) {
    // Minutes start at the one containing the start; coarser steps at the next whole one.
    cur = resolution == ObjectCountingHistory::Resolution::oneMinute ? cur - cur % step : cur - cur % step + step;
  }
  const std::uint64_t endAligned = end - end % step;
  const std::uint64_t limit = std::min(newest, endAligned);
  if (cur < limit) result.reserve(static_cast<std::size_t>((limit - cur + step - 1) / step));
  for (; cur < limit; cur += step) {
    if (std::optional<PublicEntry> entry = merge(cur, std::min(endAligned, cur + step)))
      result.push_back(std::move(*entry));
  }
  return result;
}

template <typename Entry, typename PublicEntry, typename Header>
std::optional<PublicEntry> MappedDataReader<Entry, PublicEntry, Header>::getBuckets(unsigned long start,
                                                                                   unsigned long end) const {
  std::lock_guard<std::mutex> lock(historyMutex);
  const unsigned int bucketSeconds = file_.bucketSeconds();
  if (bucketSeconds == 0 || entries() == nullptr) return std::nullopt;
  bool any = false;
  for (unsigned int slot = 0; slot < file_.bucketCount() && !any; ++slot) any = entries()[slot].epoch != 0;
  if (!any) return std::nullopt;
  // No ring holds more than this: a longer range (a special time turned into
  // seconds) ends there rather than running on.
  const std::uint64_t from = std::uint64_t{start} - start % bucketSeconds;
  return merge(from, std::min<std::uint64_t>(end, from + std::uint64_t{file_.bucketCount()} * bucketSeconds));
}

template <typename Entry, typename PublicEntry, typename Header>
std::optional<PublicEntry> MappedDataReader<Entry, PublicEntry, Header>::merge(std::uint64_t from,
                                                                              std::uint64_t to) const {
  const unsigned int bucketSeconds = file_.bucketSeconds();
  PublicEntry entry;
  StepOf<decltype(Entry::data)> sums;
  std::uint64_t u = from;
  for (; u < to; u += bucketSeconds) {
    const Entry* bucket = find(static_cast<unsigned long>(u / bucketSeconds), file_.bucketCount());
    if (bucket)
      sums.add(bucket->data);
    else
      entry.missingIntervals.emplace_back(static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(u + bucketSeconds));
  }
  if (u == from) return std::nullopt;  // no bucket in the step
  entry.start = static_cast<std::uint32_t>(from);
  entry.end = static_cast<std::uint32_t>(u);
  sums.fill(entry);
  return entry;
}

template <typename Entry, typename PublicEntry, typename Header>
const Entry* MappedDataReader<Entry, PublicEntry, Header>::find(unsigned long key, unsigned int count) const {
  if (count == 0 || file_.entryCount() == 0) return nullptr;
  const unsigned long slot = key % count;
  if (slot >= file_.entryCount() || entries()[slot].epoch != getEpoch(key)) return nullptr;
  return &entries()[slot];
}

template <typename Entry, typename PublicEntry, typename Header>
const Entry& MappedDataReader<Entry, PublicEntry, Header>::getAtEpoch(unsigned long key, unsigned int count) const {
  const Entry* entry = find(key, count);
  if (!entry) throw std::out_of_range("Index not in table.");
  return *entry;
}

template <typename Entry, typename PublicEntry, typename Header>
std::optional<std::uint32_t> MappedDataReader<Entry, PublicEntry, Header>::getTime(unsigned int slot) const {
  if (slot >= file_.entryCount() || entries()[slot].epoch == 0) return std::nullopt;
  return static_cast<std::uint32_t>((slot + file_.entryCount() * (entries()[slot].epoch - 1ul)) *
                                    file_.bucketSeconds());
}

template class MappedDataReader<InternalCrosslineCountingEntry, PublicCrosslineCountingEntry,
                                CrosslineCountingHistoryHeader>;
template class MappedDataReader<InternalEventIntervalCrosslineCountingEntry, PublicCrosslineCountingEntry,
                                CrosslineCountingHistoryHeader>;
template class MappedDataReader<InternalOccupancyInAreaEntry, PublicOccupancyInAreaEntry,
                                OccupancyInAreaHistoryHeader>;
template class MappedDataReader<InternalEventIntervalOccupancyInAreaEntry, PublicOccupancyInAreaEntry,
                                OccupancyInAreaHistoryHeader>;

}  // namespace scw
