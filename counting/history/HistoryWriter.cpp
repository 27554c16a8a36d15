/*
 * Records counts in a memory-mapped ring of time buckets, for the crossline and occupancy kinds
 * alike. Construction opens or creates the file and maps it; an update then turns its time into a
 * key and the key into a slot, and compares epochs to decide between combining with the bucket and
 * starting it afresh. Updates, forgetting and class changes edit the mapping in place under
 * historyMutex. The header's class bytes supply the mask of a bucket when an update starts it, and
 * for occupancy the header also carries the running average.
 */
#include "counting/history/HistoryWriter.h"

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "counting/history/HistoryFile.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"

namespace scw {
namespace {

const boost::posix_time::ptime unixEpoch(boost::gregorian::date(1970, 1, 1));

// The clock facade's wall-clock time in whole seconds since 1970.
std::uint32_t clockSeconds() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(ovk::clock::systemNow().time_since_epoch()).count());
}

}  // namespace

template <typename Entry, typename Header>
MappedDataWriter<Entry, Header>::MappedDataWriter(int scenarioId, const std::set<std::string>& classes,
                                                  std::string pathPrefix, unsigned int bucketCount,
                                                  unsigned int bucketSeconds, const ScenarioSetup& setup) {
  internal::checkBucketParameters(internal::isLongTerm<Entry>, bucketCount, bucketSeconds);
  const std::string path = ObjectCounting::getHistoryFilePath(pathPrefix, scenarioId);

  // Only a file created now takes this header; an existing one keeps its own.
  Header expected;
  // Clears the padding too and, in the occupancy header, the running average, whose epoch 0 then
  // matches no bucket because real epochs start at 1.
  std::memset(&expected, 0, sizeof expected);
  internal::baseOf(expected).pageSize = internal::currentPageSize();
  internal::baseOf(expected).version = historyFileVersion;
  HistoryClassifications(classes).toBytes(internal::baseOf(expected).classes);

  file_ = internal::MappedFile(internal::openForWriting(path, &expected, {sizeof(Header), sizeof(Entry), bucketCount}, setup),
                               bucketCount, bucketSeconds, true);
  showVehicleSlot(classes);
}

template <typename Entry, typename Header>
void MappedDataWriter<Entry, Header>::showVehicleSlot(const std::set<std::string>& classes) {
  constexpr int vehicleOther = historyClassCount - 1;
  std::uint8_t& stored = internal::baseOf(header()).classes[vehicleOther];
  if (classes.count("vehicle") == 0 || stored != 0) return;
  // Written while "vehicle" did not show the slot its counts go to: later
  // buckets, and the one being filled, show it from now on.
  stored = 1;
  const unsigned long key = getKey(clockSeconds(), file_.bucketSeconds());
  Entry& current = slotOf(key);
  // Position 5 is mask bit 6, so this adds 0x40. The epoch test leaves a slot from an earlier pass
  // of the ring as it is.
  if (current.epoch == getEpoch(key)) current.data.mask = static_cast<std::uint8_t>(current.data.mask | (1u << (vehicleOther + 1)));
}

template <typename Entry, typename Header>
Entry& MappedDataWriter<Entry, Header>::slotOf(unsigned long key) const {
  // The zero test comes first because the modulo would otherwise divide by zero. The slot returned
  // may still hold a bucket of another pass, which only its epoch tells.
  if (file_.bucketCount() == 0 || key % file_.bucketCount() >= file_.entryCount())
    throw std::out_of_range("Out of range");
  return static_cast<Entry*>(file_.entries())[key % file_.bucketCount()];
}

template <typename Entry, typename Header>
void MappedDataWriter<Entry, Header>::updateOrInsert(const HistoryCounts& counts, boost::posix_time::ptime time) {
  std::lock_guard<std::mutex> lock(historyMutex);
  // Kept in microseconds for two uses: whole seconds choose the bucket, milliseconds weight the
  // occupancy average.
  const long long sinceEpochUs = (time - unixEpoch).total_microseconds();
  const auto t = static_cast<std::uint32_t>(sinceEpochUs / 1000000);
  const unsigned long key = getKey(t, file_.bucketSeconds());
  // A bucket beyond the next one would stand for the newest data until the
  // clock reached it; logged once until times fit again. Asked once per
  // bucket: within it the time was checked already.
  if (key != checkedKey_) {
    const std::uint32_t clock = clockSeconds();
    // With 900-second buckets and the clock at 1800 (key 2), a count at 3599 (key 3) is recorded
    // and one at 3600 (key 4) is refused before its slot is touched.
    if (key > getKey(clock, file_.bucketSeconds()) + 1) {
      if (!refusingAhead_)
        ovk::log::write(LOG_WARNING, "Counts at %u are not recorded: more than one bucket ahead of the clock (%u)\n",
                        static_cast<unsigned>(t), static_cast<unsigned>(clock));
      // checkedKey_ stays unchanged, so a further count for this bucket asks the clock again and
      // is recorded once the time fits.
      refusingAhead_ = true;
      return;
    }
    refusingAhead_ = false;
    checkedKey_ = key;
  }
  Entry& entry = slotOf(key);
  const auto epoch = static_cast<unsigned int>(getEpoch(key));
  // With 3360 buckets, key 7000 falls in slot 280 under epoch 3. A different epoch there, 0
  // included, means the stored values belong to no part of this bucket and must not be combined
  // with it.
  const bool sameBucket = entry.epoch == epoch;
  const HistoryClassifications& headerClasses = headerClasses_.of(internal::baseOf(header()).classes);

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
      // The first sample is both minimum and maximum; samples of 4, 7 and 2 leave 2 and 7.
      entry.data.minCounts.insert(counts);
      entry.data.maxCounts.insert(counts);
    }
    CountValues current;
    current.insert(counts);
    header().average.update(key, epoch, current, sinceEpochUs / 1000);
    // Stored after every sample, so a read of the bucket while it fills finds the average so far.
    entry.data.averages = header().average.getCurrentAverage();
  }
}

template <typename Entry, typename Header>
void MappedDataWriter<Entry, Header>::forgetUpTo(unsigned long unixSeconds) {
  std::lock_guard<std::mutex> lock(historyMutex);
  // The bucket containing unixSeconds goes whole: with 900-second buckets, 1000 gives key 1 and
  // forgets everything before 1800.
  const unsigned long last = getKey(unixSeconds, file_.bucketSeconds());
  auto* entries = static_cast<Entry*>(file_.entries());
  for (unsigned long slot = 0; slot < file_.entryCount(); ++slot) {
    Entry& entry = entries[slot];
    // Rebuilds the key from slot and epoch: slot 280 under epoch 3 of 3360 gives 280 + 3360 * 2 =
    // 7000. Zeroing the epoch is enough, since reads pass over the slot and its next update starts
    // it over.
    if (entry.epoch != 0 && slot + file_.entryCount() * (entry.epoch - 1ul) <= last) entry.epoch = 0;
  }
  // The running average of a forgotten bucket starts again with its next update.
  if constexpr (internal::isOccupancy<Entry>) {
    CurrentIntervalAverageData& average = header().average;
    if (average.epoch != 0 && average.key <= last) average.epoch = 0;
  }
}

template <typename Entry, typename Header>
void MappedDataWriter<Entry, Header>::updateClasses(unsigned long key, const std::set<std::string>& classes) {
  std::lock_guard<std::mutex> lock(historyMutex);
  const HistoryClassifications fresh(classes);
  // Classes outside the new set lose their counts in this bucket; the header bytes then give the
  // same set to buckets started later.
  slotOf(key).data.updateClasses(fresh);
  fresh.toBytes(internal::baseOf(header()).classes);
}

template <typename Entry, typename Header>
void MappedDataWriter<Entry, Header>::updateClasses(const std::set<std::string>& classes) {
  // Must not lock here: the overload takes historyMutex, which is not recursive.
  updateClasses(getKey(clockSeconds(), file_.bucketSeconds()), classes);
}

template <typename Entry, typename Header>
Entry& MappedDataWriter<Entry, Header>::getAtIndex(unsigned long key) {
  // Takes no lock and compares no epoch, so the entry may belong to another pass of the ring than
  // the key.
  return slotOf(key);
}

// The member templates are defined in this source file, so other sources can link only the kinds
// instantiated here; a new entry kind needs its own line.
template class MappedDataWriter<InternalCrosslineCountingEntry, CrosslineCountingHistoryHeader>;
template class MappedDataWriter<InternalEventIntervalCrosslineCountingEntry, CrosslineCountingHistoryHeader>;
template class MappedDataWriter<InternalOccupancyInAreaEntry, OccupancyInAreaHistoryHeader>;
template class MappedDataWriter<InternalEventIntervalOccupancyInAreaEntry, OccupancyInAreaHistoryHeader>;

}  // namespace scw
