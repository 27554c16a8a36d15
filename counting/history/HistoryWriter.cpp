#include "counting/history/HistoryWriter.h"

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "counting/history/HistoryFile.h"
#include "ovk/sys/Clock.h"

namespace scw {
namespace {

const boost::posix_time::ptime unixEpoch(boost::gregorian::date(1970, 1, 1));

}  // namespace

template <typename Entry, typename Header>
MappedDataWriter<Entry, Header>::MappedDataWriter(int scenarioId, const std::set<std::string>& classes,
                                                  std::string pathPrefix, unsigned int bucketCount,
                                                  unsigned int bucketSeconds)
    : bucketCount_(bucketCount), bucketSeconds_(bucketSeconds) {
  internal::checkBucketParameters(internal::isLongTerm<Entry>, bucketCount, bucketSeconds);
  const std::string path = ObjectCounting::getHistoryFilePath(pathPrefix, scenarioId);

  // Only a file created now takes this header; an existing one keeps its own.
  Header expected;
  std::memset(&expected, 0, sizeof expected);
  internal::baseOf(expected).pageSize = internal::currentPageSize();
  internal::baseOf(expected).version = historyFileVersion;
  HistoryClassifications(classes).toBytes(internal::baseOf(expected).classes);

  const internal::HistoryMapping mapping =
      internal::openForWriting(path, &expected, {sizeof(Header), sizeof(Entry), bucketCount});
  header_ = static_cast<Header*>(mapping.header);
  entries_ = static_cast<Entry*>(mapping.entries);
  mappedLength_ = mapping.entriesLength;
  entryCount_ = bucketCount;
}

template <typename Entry, typename Header>
MappedDataWriter<Entry, Header>::~MappedDataWriter() {
  release();
}

template <typename Entry, typename Header>
MappedDataWriter<Entry, Header>::MappedDataWriter(MappedDataWriter&& other) noexcept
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

template <typename Entry, typename Header>
MappedDataWriter<Entry, Header>& MappedDataWriter<Entry, Header>::operator=(MappedDataWriter&& other) noexcept {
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

template <typename Entry, typename Header>
void MappedDataWriter<Entry, Header>::release() noexcept {
  internal::HistoryMapping mapping{header_, header_ ? sizeof(Header) : 0, entries_, mappedLength_};
  internal::unmap(mapping, true);
  header_ = nullptr;
  entries_ = nullptr;
}

template <typename Entry, typename Header>
void MappedDataWriter<Entry, Header>::updateOrInsert(const HistoryCounts& counts, boost::posix_time::ptime time) {
  std::lock_guard<std::mutex> lock(historyMutex);
  const long long sinceEpochUs = (time - unixEpoch).total_microseconds();
  const auto t = static_cast<std::uint32_t>(sinceEpochUs / 1000000);
  const unsigned long key = getKey(t, bucketSeconds_);
  if (bucketCount_ == 0 || key % bucketCount_ >= entryCount_) throw std::out_of_range("Out of range");
  Entry& entry = entries_[key % bucketCount_];
  const auto epoch = static_cast<unsigned int>(key / entryCount_ + 1);
  const bool sameBucket = entry.epoch == epoch;
  const HistoryClassifications headerClasses =
      HistoryClassifications::fromBytes(internal::baseOf(*header_).classes);

  if constexpr (!internal::isOccupancy<Entry>) {
    if (sameBucket) {
      entry.data.counts.update(counts, UpdateType::Sum);
    } else {
      entry.epoch = static_cast<decltype(entry.epoch)>(epoch);
      entry.data.updateClasses(headerClasses);
      entry.data.counts.insert(counts);
    }
  } else {
    if (sameBucket) {
      entry.data.minCounts.update(counts, UpdateType::Min);
      entry.data.maxCounts.update(counts, UpdateType::Max);
    } else {
      entry.epoch = static_cast<decltype(entry.epoch)>(epoch);
      entry.data.mask = headerClasses.pack();
      entry.data.minCounts.insert(counts);
      entry.data.maxCounts.insert(counts);
    }
    CountValues current;
    current.insert(counts);
    header_->average.update(key, epoch, current, sinceEpochUs / 1000);
    entry.data.averages = header_->average.getCurrentAverage();
  }
}

template <typename Entry, typename Header>
void MappedDataWriter<Entry, Header>::updateClasses(unsigned long key, const std::set<std::string>& classes) {
  std::lock_guard<std::mutex> lock(historyMutex);
  const HistoryClassifications fresh(classes);
  if (bucketCount_ == 0 || key % bucketCount_ >= entryCount_) throw std::out_of_range("Out of range");
  entries_[key % bucketCount_].data.updateClasses(fresh);
  fresh.toBytes(internal::baseOf(*header_).classes);
}

template <typename Entry, typename Header>
void MappedDataWriter<Entry, Header>::updateClasses(const std::set<std::string>& classes) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(ovk::clock::systemNow().time_since_epoch());
  updateClasses(getKey(static_cast<std::uint32_t>(now.count()), bucketSeconds_), classes);
}

template <typename Entry, typename Header>
Entry& MappedDataWriter<Entry, Header>::getAtIndex(unsigned long key) {
  if (bucketCount_ == 0 || key % bucketCount_ >= entryCount_) throw std::out_of_range("Out of range");
  return entries_[key % bucketCount_];
}

template class MappedDataWriter<InternalCrosslineCountingEntry, CrosslineCountingHistoryHeader>;
template class MappedDataWriter<InternalEventIntervalCrosslineCountingEntry, CrosslineCountingHistoryHeader>;
template class MappedDataWriter<InternalOccupancyInAreaEntry, OccupancyInAreaHistoryHeader>;
template class MappedDataWriter<InternalEventIntervalOccupancyInAreaEntry, OccupancyInAreaHistoryHeader>;

}  // namespace scw
