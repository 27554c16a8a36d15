// The counting-history files: fixed-size, memory-mapped rings of time buckets
// that the crossline counting and occupancy scenarios record their counts in.
//
// A file is its header, zero bytes up to the page size, then bucketCount
// entries; the structures below are its memory image (little-endian, natural
// alignment) and must not change. A time t (UTC seconds) falls in the bucket
// key = t / bucketSeconds, kept in slot key % bucketCount under the epoch
// key / bucketCount + 1; epoch 0 marks a slot never written.
//
//   auto path = ObjectCounting::getHistoryFilePath(crosslineCountingHistoryPrefix, 3);
//   HistoryClassifications classes(std::set<std::string>{"human", "car"});  // pack() == 0x0A
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace scw {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "history files are little-endian memory images");

// Thrown by the history writer and reader when a file cannot be used.
class ResourceNotAccessibleException : public std::exception {
 public:
  ResourceNotAccessibleException(std::string resourceDescription, std::string reason);
  const char* what() const noexcept override { return message_.c_str(); }
  const char* reason() const noexcept { return reason_.c_str(); }
  const char* resourceDescription() const noexcept { return resourceDescription_.c_str(); }

 private:
  std::string resourceDescription_;
  std::string reason_;
  std::string message_;  // description + " is not accessible. " + reason
};

namespace ObjectCounting {
// The prefix followed by the id in decimal: ("/x/history_", -5) gives "/x/history_-5".
std::string getHistoryFilePath(const std::string& prefix, int id);
}  // namespace ObjectCounting

// The bucket number of a time: t / bucketSeconds.
unsigned long getKey(unsigned long t, unsigned int bucketSeconds);

// Serialises every update of a mapped history with every read, across all files.
extern std::mutex historyMutex;

constexpr std::uint32_t historyFileVersion = 3;
constexpr int historyClassCount = 6;
// The class order of the header bytes, the entry masks and every six-value array.
const std::array<std::string, historyClassCount>& historyClassNames();

// The class set of a history in its fixed form: one flag per class position.
class HistoryClassifications {
 public:
  HistoryClassifications() = default;
  // Names outside the six classes are ignored, except "vehicle", which sets
  // "vehicle_other" (where its counts are stored).
  explicit HistoryClassifications(const std::set<std::string>& classes);
  // Position p is bit p + 1 of the mask.
  explicit HistoryClassifications(std::uint8_t mask);

  std::uint8_t pack() const;
  bool has(int position) const { return flags_[position]; }

  // The header's form: one byte per class, 1 or 0; any other byte counts as set.
  static HistoryClassifications fromBytes(const std::uint8_t (&bytes)[historyClassCount]);
  void toBytes(std::uint8_t (&bytes)[historyClassCount]) const;

 private:
  std::array<bool, historyClassCount> flags_{};
};

// How new counts combine with stored ones.
enum class UpdateType : int { Sum = 0, Min = 1, Max = 2 };

// Counts as the scenarios deliver them: class name to count. "vehicle" adds
// to "vehicle_other"; names outside the seven are ignored.
using HistoryCounts = std::map<std::string, unsigned short>;

struct CountValues {
  std::uint16_t values[historyClassCount];

  void insert(const HistoryCounts& counts);
  // Sum saturates at 65535; an unknown kind zeroes all six.
  void update(const HistoryCounts& counts, UpdateType kind);
  // The values of the classes in the set, widened.
  std::map<std::string, std::uint32_t> toPublic(const HistoryClassifications& classes) const;
};

struct CountAverages {
  float values[historyClassCount];

  void insert(const HistoryCounts& counts);
  // The averages of the classes in the set; each stands for one bucket.
  std::map<std::string, float> toPublic(const HistoryClassifications& classes) const;
};

// The missing buckets of a public entry, one (start, end) pair each, earliest first.
using InvalidIntervals = std::deque<std::pair<std::uint32_t, std::uint32_t>>;

struct PublicCrosslineCountingEntry {
  std::uint32_t start = 0;  // UTC seconds, first bucket covered
  std::uint32_t end = 0;    // exclusive
  std::map<std::string, std::uint32_t> counts;
  InvalidIntervals missingIntervals;
};

struct PublicOccupancyInAreaEntry {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::map<std::string, std::uint32_t> minCounts;
  std::map<std::string, std::uint32_t> maxCounts;
  std::map<std::string, float> averageSums;  // divide by averagedBuckets for the average
  std::uint32_t averagedBuckets = 0;
  InvalidIntervals missingIntervals;
};

struct InternalCrosslineCountingData {
  std::uint8_t mask;
  std::uint8_t padding;
  CountValues counts;

  // Sets the mask and zeroes the counts of classes outside the set.
  void updateClasses(const HistoryClassifications& classes);
  PublicCrosslineCountingEntry toPublic(unsigned long start, unsigned int bucketSeconds) const;
};

struct InternalOccupancyInAreaData {
  std::uint8_t mask;
  std::uint8_t padding;
  CountValues minCounts;
  CountValues maxCounts;
  std::uint8_t padding2[2];
  CountAverages averages;  // time-weighted

  void updateClasses(const HistoryClassifications& classes);
  PublicOccupancyInAreaEntry toPublic(unsigned long start, unsigned int bucketSeconds) const;
};

// The four entry kinds: long-term (16-bit epoch) and event-interval (32-bit).
struct InternalCrosslineCountingEntry {
  std::uint16_t epoch;
  InternalCrosslineCountingData data;
};

struct InternalEventIntervalCrosslineCountingEntry {
  std::uint32_t epoch;
  InternalCrosslineCountingData data;
};

struct InternalOccupancyInAreaEntry {
  std::uint16_t epoch;
  std::uint8_t padding[2];
  InternalOccupancyInAreaData data;
};

struct InternalEventIntervalOccupancyInAreaEntry {
  std::uint32_t epoch;
  InternalOccupancyInAreaData data;
};

struct CrosslineCountingHistoryHeader {
  std::uint32_t pageSize;  // offset of the first entry
  std::uint32_t version;
  std::uint8_t classes[historyClassCount];
  std::uint8_t padding[2];
};

// The running time-weighted average of the occupancy bucket being filled.
struct CurrentIntervalAverageData {
  std::uint32_t key;
  std::uint32_t epoch;
  std::int32_t sampleCount;
  std::uint16_t lastCounts[historyClassCount];
  std::int64_t lastSampleTimeMs;  // UTC milliseconds
  double weightedSums[historyClassCount];  // count x milliseconds
  double totalDurationMs;

  // Takes one sample (trapezoid rule); a sample not after the previous one of
  // the bucket is logged and ignored.
  void update(unsigned long key, unsigned int epoch, const CountValues& current, long long timeMs);
  CountAverages getCurrentAverage() const;
};

struct OccupancyInAreaHistoryHeader {
  CrosslineCountingHistoryHeader base;
  CurrentIntervalAverageData average;
};

// The layouts are the file format: every size and offset is fixed.
static_assert(sizeof(CountValues) == 12 && alignof(CountValues) == 2);
static_assert(sizeof(CountAverages) == 24);
static_assert(sizeof(InternalCrosslineCountingData) == 14);
static_assert(offsetof(InternalCrosslineCountingData, counts) == 2);
static_assert(sizeof(InternalOccupancyInAreaData) == 52);
static_assert(offsetof(InternalOccupancyInAreaData, minCounts) == 2);
static_assert(offsetof(InternalOccupancyInAreaData, maxCounts) == 14);
static_assert(offsetof(InternalOccupancyInAreaData, averages) == 28);
static_assert(sizeof(InternalCrosslineCountingEntry) == 16);
static_assert(offsetof(InternalCrosslineCountingEntry, data) == 2);
static_assert(sizeof(InternalEventIntervalCrosslineCountingEntry) == 20);
static_assert(offsetof(InternalEventIntervalCrosslineCountingEntry, data) == 4);
static_assert(sizeof(InternalOccupancyInAreaEntry) == 56);
static_assert(offsetof(InternalOccupancyInAreaEntry, data) == 4);
static_assert(sizeof(InternalEventIntervalOccupancyInAreaEntry) == 56);
static_assert(offsetof(InternalEventIntervalOccupancyInAreaEntry, data) == 4);
static_assert(sizeof(CrosslineCountingHistoryHeader) == 16);
static_assert(offsetof(CrosslineCountingHistoryHeader, version) == 4);
static_assert(offsetof(CrosslineCountingHistoryHeader, classes) == 8);
static_assert(sizeof(CurrentIntervalAverageData) == 88);
static_assert(offsetof(CurrentIntervalAverageData, epoch) == 4);
static_assert(offsetof(CurrentIntervalAverageData, sampleCount) == 8);
static_assert(offsetof(CurrentIntervalAverageData, lastCounts) == 12);
static_assert(offsetof(CurrentIntervalAverageData, lastSampleTimeMs) == 24);
static_assert(offsetof(CurrentIntervalAverageData, weightedSums) == 32);
static_assert(offsetof(CurrentIntervalAverageData, totalDurationMs) == 80);
static_assert(sizeof(OccupancyInAreaHistoryHeader) == 104);
static_assert(offsetof(OccupancyInAreaHistoryHeader, average) == 16);

// Combines the counts of a later step into an entry (no saturation).
void mergeCountingEntry(PublicCrosslineCountingEntry& into, const PublicCrosslineCountingEntry& from);
void mergeOccupancyEntry(PublicOccupancyInAreaEntry& into, const PublicOccupancyInAreaEntry& from);

namespace ObjectCountingHistory {

// The steps a history is read in: 60, 900, 3600 and 86400 seconds.
enum class Resolution : int { oneMinute = 0, fifteenMinutes = 1, oneHour = 2, oneDay = 3 };

// "1m", "15m", "1h", "1d" (exact, case-sensitive); nothing for any other key.
std::optional<Resolution> getEnum(const std::string& key);
// The step in seconds; 900 for a value outside the four.
unsigned long getStepSeconds(Resolution resolution);

}  // namespace ObjectCountingHistory

}  // namespace scw
