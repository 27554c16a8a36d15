#include "counting/history/HistoryReader.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "counting/history/HistoryFile.h"

namespace scw {
namespace {

// A bucket the file does not hold.
template <typename PublicEntry>
PublicEntry missingBucket(unsigned long start, unsigned int bucketSeconds) {
  PublicEntry entry;
  entry.start = static_cast<std::uint32_t>(start);
  entry.end = static_cast<std::uint32_t>(start + bucketSeconds);
  entry.missingIntervals.emplace_back(entry.start, entry.end);
  return entry;
}

void merge(PublicCrosslineCountingEntry& into, const PublicCrosslineCountingEntry& from) {
  mergeCountingEntry(into, from);
}
void merge(PublicOccupancyInAreaEntry& into, const PublicOccupancyInAreaEntry& from) {
  mergeOccupancyEntry(into, from);
}

}  // namespace

template <typename Entry, typename PublicEntry, typename Header>
MappedDataReader<Entry, PublicEntry, Header>::MappedDataReader(int scenarioId, const std::set<std::string>&,
                                                               std::string pathPrefix, unsigned int bucketCount,
                                                               unsigned int bucketSeconds)
    : bucketCount_(bucketCount), bucketSeconds_(bucketSeconds) {
  internal::checkBucketParameters(internal::isLongTerm<Entry>, bucketCount, bucketSeconds);
  const std::string path = ObjectCounting::getHistoryFilePath(pathPrefix, scenarioId);
  const internal::HistoryMapping mapping = internal::openForReading(path, {sizeof(Header), sizeof(Entry), bucketCount});
  header_ = static_cast<const Header*>(mapping.header);
  entries_ = static_cast<const Entry*>(mapping.entries);
  mappedLength_ = mapping.entriesLength;
  entryCount_ = bucketCount;
}

template <typename Entry, typename PublicEntry, typename Header>
MappedDataReader<Entry, PublicEntry, Header>::~MappedDataReader() {
  release();
}

template <typename Entry, typename PublicEntry, typename Header>
MappedDataReader<Entry, PublicEntry, Header>::MappedDataReader(MappedDataReader&& other) noexcept
    : header_(other.header_),
      entries_(other.entries_),
      mappedLength_(other.mappedLength_),
      entryCount_(other.entryCount_),
      bucketCount_(other.bucketCount_),
      bucketSeconds_(other.bucketSeconds_) {
  other.header_ = nullptr;
  other.entries_ = nullptr;
  other.mappedLength_ = 0;
  other.entryCount_ = other.bucketCount_ = other.bucketSeconds_ = 0;
}

template <typename Entry, typename PublicEntry, typename Header>
MappedDataReader<Entry, PublicEntry, Header>& MappedDataReader<Entry, PublicEntry, Header>::operator=(
    MappedDataReader&& other) noexcept {
  if (this == &other) return *this;
  release();
  header_ = other.header_;
  entries_ = other.entries_;
  mappedLength_ = other.mappedLength_;
  entryCount_ = other.entryCount_;
  bucketCount_ = other.bucketCount_;
  bucketSeconds_ = other.bucketSeconds_;
  other.header_ = nullptr;
  other.entries_ = nullptr;
  other.mappedLength_ = 0;
  other.entryCount_ = other.bucketCount_ = other.bucketSeconds_ = 0;
  return *this;
}

template <typename Entry, typename PublicEntry, typename Header>
void MappedDataReader<Entry, PublicEntry, Header>::release() noexcept {
  internal::HistoryMapping mapping{const_cast<Header*>(header_), header_ ? sizeof(Header) : 0,
                                   const_cast<Entry*>(entries_), mappedLength_};
  internal::unmap(mapping, false);
  header_ = nullptr;
  entries_ = nullptr;
}

template <typename Entry, typename PublicEntry, typename Header>
std::optional<std::pair<std::uint32_t, std::uint32_t>> MappedDataReader<Entry, PublicEntry, Header>::getDataInterval()
    const {
  if (bucketCount_ == 0 || entries_ == nullptr) return std::nullopt;
  bool any = false;
  std::uint32_t newest = 0;
  std::uint32_t lowest = 0;
  for (unsigned int slot = 0; slot < bucketCount_; ++slot) {
    const std::uint32_t epoch = entries_[slot].epoch;
    if (epoch == 0) continue;
    const std::uint32_t start = (slot + entryCount_ * (epoch - 1)) * bucketSeconds_;
    newest = any ? std::max(newest, start) : start;
    lowest = any ? std::min(lowest, start) : start;
    any = true;
  }
  if (!any) return std::nullopt;
  // Slots left from a pass before a long pause never pull the oldest time
  // back beyond one ring length.
  const std::uint32_t window = bucketCount_ * bucketSeconds_;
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
  const unsigned long newest = interval->first;
  const unsigned long oldest = interval->second;

  const unsigned long step = ObjectCountingHistory::getStepSeconds(resolution);
  if (bucketSeconds_ > step)
    throw std::invalid_argument("The data resolution cannot be smaller than the size of the buckets in the history file");

  unsigned long cur = std::max(start, oldest);
  if (cur % step != 0) {
    // Minutes start at the one containing the start; coarser steps at the next whole one.
    cur = resolution == ObjectCountingHistory::Resolution::oneMinute ? cur - cur % step : cur - cur % step + step;
  }
  const unsigned long endAligned = end - end % step;
  const unsigned long limit = std::min(newest, endAligned);
  for (; cur < limit; cur += step) {
    const unsigned long stop = std::min(endAligned, cur + step);
    std::optional<PublicEntry> accumulated;
    for (unsigned long u = cur; u < stop; u += bucketSeconds_) {
      const Entry* entry = find(u / bucketSeconds_, bucketCount_);
      PublicEntry bucket =
          entry ? entry->data.toPublic(u, bucketSeconds_) : missingBucket<PublicEntry>(u, bucketSeconds_);
      if (!accumulated)
        accumulated = std::move(bucket);
      else
        merge(*accumulated, bucket);
    }
    if (accumulated) result.push_back(std::move(*accumulated));
  }
  return result;
}

template <typename Entry, typename PublicEntry, typename Header>
const Entry* MappedDataReader<Entry, PublicEntry, Header>::find(unsigned long key, unsigned int count) const {
  if (count == 0 || entryCount_ == 0) return nullptr;
  const unsigned long slot = key % count;
  if (slot >= entryCount_ || entries_[slot].epoch != key / entryCount_ + 1) return nullptr;
  return &entries_[slot];
}

template <typename Entry, typename PublicEntry, typename Header>
const Entry& MappedDataReader<Entry, PublicEntry, Header>::getAtEpoch(unsigned long key, unsigned int count) const {
  const Entry* entry = find(key, count);
  if (!entry) throw std::out_of_range("Index not in table.");
  return *entry;
}

template <typename Entry, typename PublicEntry, typename Header>
std::optional<std::uint32_t> MappedDataReader<Entry, PublicEntry, Header>::getTime(unsigned int slot) const {
  if (slot >= entryCount_ || entries_[slot].epoch == 0) return std::nullopt;
  return static_cast<std::uint32_t>((slot + entryCount_ * (entries_[slot].epoch - 1ul)) * bucketSeconds_);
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
