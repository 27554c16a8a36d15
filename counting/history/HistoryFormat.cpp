/*
 * Turns counts keyed by class name into six fixed slots per bucket and back into named maps, so
 * that stored entries need no strings. Incoming counts pass through positionsOf, are set or
 * combined slot by slot, and leave through the toPublic methods, which list only the classes
 * flagged in the entry's mask. Occupancy averages are built sample by sample in
 * CurrentIntervalAverageData. The merge functions then join public entries of several buckets into
 * one longer span. A slot's number, its name and its mask bit belong together, so changing their
 * order changes the meaning of data already stored.
 */
#include "counting/history/HistoryFormat.h"

#include <algorithm>
#include <limits>

#include "ovk/sys/Log.h"

namespace scw {

std::mutex historyMutex;

// The index of a name here is its slot in the value and flag arrays. positionOf repeats these
// indexes as literals, so both must change together.
const std::array<std::string, historyClassCount>& historyClassNames() {
  static const std::array<std::string, historyClassCount> names = {"human", "bus", "car", "motorcycle_bicycle",
                                                                   "truck", "vehicle_other"};
  return names;
}

namespace {

constexpr int vehicleOtherPosition = 5;

constexpr int vehiclePosition = historyClassCount;  // "vehicle": no slot of its own

// The slot of a class name, vehiclePosition for "vehicle", -1 for others:
// the name's length picks the one candidate it is compared with.
int positionOf(const std::string& name) {
  static const std::string vehicleName = "vehicle";
  const auto& names = historyClassNames();
  int candidate = -1;
  // The lengths 5 and 3 are each shared by two names, which the first letter tells apart. The pick
  // is only a guess: "horse" selects slot 0 and is turned down by the full comparison at the end.
  switch (name.size()) {
    case 5: candidate = name[0] == 'h' ? 0 : 4; break;  // "human", "truck"
    case 3: candidate = name[0] == 'b' ? 1 : 2; break;  // "bus", "car"
    case 18: candidate = 3; break;
    case 13: candidate = 5; break;
    case 7: return name == vehicleName ? vehiclePosition : -1;
    default: return -1;
  }
  return name == names[candidate] ? candidate : -1;
}

// The six positions of a counts map, walked once; "vehicle" adds to
// "vehicle_other" in 16 bits.
std::array<std::uint16_t, historyClassCount> positionsOf(const HistoryCounts& counts) {
  // Starts at zero, so a class missing from the map counts as 0 and unknown names are dropped.
  std::array<std::uint16_t, historyClassCount> values{};
  std::uint16_t vehicle = 0;
  for (const auto& [name, count] : counts) {
    const int position = positionOf(name);
    if (position == vehiclePosition)
      vehicle = count;
    else if (position >= 0)
      values[position] = count;
  }
  // Added after the walk because the loop assigns slots: adding inside it could be overwritten
  // when "vehicle_other" comes later. The result keeps 16 bits, so 65530 plus 10 is stored as 4.
  values[vehicleOtherPosition] = static_cast<std::uint16_t>(values[vehicleOtherPosition] + vehicle);
  return values;
}

}  // namespace

// The message is built from the members because the parameters have already been moved from.
// Members are initialized in declaration order, so message_ must be declared after the other two.
ResourceNotAccessibleException::ResourceNotAccessibleException(std::string resourceDescription, std::string reason)
    : resourceDescription_(std::move(resourceDescription)),
      reason_(std::move(reason)),
      message_(resourceDescription_ + " is not accessible. " + reason_) {}

std::string ObjectCounting::getHistoryFilePath(const std::string& prefix, int id) {
  return prefix + std::to_string(id);
}

// Integer division gives all times of one bucket the same key: with 900 seconds, 3600 to 4499 all
// give 4. The bucket length must not be 0.
unsigned long getKey(unsigned long t, unsigned int bucketSeconds) { return t / bucketSeconds; }

HistoryClassifications::HistoryClassifications(const std::set<std::string>& classes) {
  for (int p = 0; p < historyClassCount; ++p) flags_[p] = classes.count(historyClassNames()[p]) > 0;
  // Counts of "vehicle" are stored under "vehicle_other": a set that counts
  // them must show that slot, or they are written and never read.
  if (classes.count("vehicle") > 0) flags_[vehicleOtherPosition] = true;
}

// Slot p is held in bit p + 1, so mask 6 flags slots 0 and 1, "human" and "bus". Bits 0 and 7 are
// ignored, and pack leaves them 0.
HistoryClassifications::HistoryClassifications(std::uint8_t mask) {
  for (int p = 0; p < historyClassCount; ++p) flags_[p] = (mask >> (p + 1)) & 1u;
}

std::uint8_t HistoryClassifications::pack() const {
  std::uint8_t mask = 0;
  for (int p = 0; p < historyClassCount; ++p)
    if (flags_[p]) mask = static_cast<std::uint8_t>(mask | (1u << (p + 1)));
  return mask;
}

// Any nonzero byte counts as set, while toBytes writes exactly 1.
HistoryClassifications HistoryClassifications::fromBytes(const std::uint8_t (&bytes)[historyClassCount]) {
  HistoryClassifications classes;
  for (int p = 0; p < historyClassCount; ++p) classes.flags_[p] = bytes[p] != 0;
  return classes;
}

void HistoryClassifications::toBytes(std::uint8_t (&bytes)[historyClassCount]) const {
  for (int p = 0; p < historyClassCount; ++p) bytes[p] = flags_[p] ? 1 : 0;
}

void CountValues::insert(const HistoryCounts& counts) {
  const auto values6 = positionsOf(counts);
  std::copy(values6.begin(), values6.end(), values);
}

// A class missing from counts takes part as 0, so under Min it pulls the stored value down to 0.
void CountValues::update(const HistoryCounts& counts, UpdateType kind) {
  const auto fresh = positionsOf(counts);
  for (int p = 0; p < historyClassCount; ++p) {
    switch (kind) {
      case UpdateType::Sum:
        // The addition is done in int and cannot overflow; it then stops at the 16-bit limit, so
        // 65000 plus 1000 is stored as 65535.
        values[p] = static_cast<std::uint16_t>(std::min<unsigned>(values[p] + fresh[p], 65535u));
        break;
      case UpdateType::Min:
        values[p] = std::min(values[p], fresh[p]);
        break;
      case UpdateType::Max:
        values[p] = std::max(values[p], fresh[p]);
        break;
      default:
        values[p] = 0;
    }
  }
}

std::map<std::string, std::uint32_t> CountValues::toPublic(const HistoryClassifications& classes) const {
  std::map<std::string, std::uint32_t> result;
  // A flagged class with no objects appears with 0, while an unflagged one is absent, so callers
  // can tell the two apart.
  for (int p = 0; p < historyClassCount; ++p)
    if (classes.has(p)) result.emplace(historyClassNames()[p], values[p]);
  return result;
}

void CountAverages::insert(const HistoryCounts& counts) {
  const auto values6 = positionsOf(counts);
  for (int p = 0; p < historyClassCount; ++p) values[p] = values6[p];
}

std::map<std::string, float> CountAverages::toPublic(const HistoryClassifications& classes) const {
  std::map<std::string, float> result;
  for (int p = 0; p < historyClassCount; ++p)
    if (classes.has(p)) result.emplace(historyClassNames()[p], values[p]);
  return result;
}

// Slots of classes no longer counted are cleared, so that old numbers do not reappear if a class
// is flagged again later.
void InternalCrosslineCountingData::updateClasses(const HistoryClassifications& classes) {
  mask = classes.pack();
  for (int p = 0; p < historyClassCount; ++p)
    if (!classes.has(p)) counts.values[p] = 0;
}

PublicCrosslineCountingEntry InternalCrosslineCountingData::toPublic(unsigned long start,
                                                                     unsigned int bucketSeconds) const {
  PublicCrosslineCountingEntry entry;
  entry.start = static_cast<std::uint32_t>(start);
  // The end is the start of the next bucket: 3600 with 900 seconds gives 4500.
  entry.end = static_cast<std::uint32_t>(start + bucketSeconds);
  entry.counts = counts.toPublic(HistoryClassifications(mask));
  return entry;
}

void InternalOccupancyInAreaData::updateClasses(const HistoryClassifications& classes) {
  mask = classes.pack();
  for (int p = 0; p < historyClassCount; ++p) {
    if (classes.has(p)) continue;
    minCounts.values[p] = 0;
    maxCounts.values[p] = 0;
    averages.values[p] = 0.0f;
  }
}

PublicOccupancyInAreaEntry InternalOccupancyInAreaData::toPublic(unsigned long start,
                                                                 unsigned int bucketSeconds) const {
  const HistoryClassifications classes(mask);
  PublicOccupancyInAreaEntry entry;
  entry.start = static_cast<std::uint32_t>(start);
  entry.end = static_cast<std::uint32_t>(start + bucketSeconds);
  entry.minCounts = minCounts.toPublic(classes);
  entry.maxCounts = maxCounts.toPublic(classes);
  entry.averageSums = averages.toPublic(classes);
  // One bucket's average is a sum over one bucket; mergeOccupancyEntry adds both fields, so sum
  // divided by averagedBuckets stays the mean.
  entry.averagedBuckets = 1;
  return entry;
}

// Keeps a time-weighted sum for the running bucket. A new key or epoch starts over from the
// current counts, and the time between the previous bucket's last sample and this one is credited
// to neither bucket.
void CurrentIntervalAverageData::update(unsigned long bucketKey, unsigned int bucketEpoch, const CountValues& current,
                                        long long timeMs) {
  if (bucketKey != key || bucketEpoch != epoch) {
    key = static_cast<std::uint32_t>(bucketKey);
    epoch = bucketEpoch;
    totalDurationMs = 0;
    for (int p = 0; p < historyClassCount; ++p) weightedSums[p] = current.values[p];
    sampleCount = 1;
  } else if (sampleCount <= 0) {
    // No usable earlier sample exists, so this one only becomes the starting point for the next
    // interval.
    sampleCount = sampleCount + 1;
  } else {
    const double dt = static_cast<double>(timeMs - lastSampleTimeMs);
    if (dt <= 0) {
      ovk::log::write(LOG_WARNING,
                      "Trying to update Occupancy In Area history values for average counts with a time "
                      "difference of 0 or less.\n");
      // Leaves before the last sample is replaced, so the next interval is still measured from the
      // latest accepted time.
      return;
    }
    // The first interval replaces the counts that stood for the bucket's start.
    const bool first = sampleCount == 1;
    for (int p = 0; p < historyClassCount; ++p) {
      // Trapezoid rule: counts of 2 and then 4, 1000 ms apart, add 3000. A further 2000 ms at 4
      // adds 8000, and 11000 over 3000 ms averages about 3.67.
      const double area = (static_cast<double>(lastCounts[p]) + current.values[p]) * dt * 0.5;
      weightedSums[p] = first ? area : weightedSums[p] + area;
    }
    totalDurationMs = first ? dt : totalDurationMs + dt;
    // A corrupt header must not overflow the counter.
    if (sampleCount < std::numeric_limits<std::int32_t>::max()) sampleCount = sampleCount + 1;
  }
  std::copy(current.values, current.values + historyClassCount, lastCounts);
  lastSampleTimeMs = timeMs;
}

CountAverages CurrentIntervalAverageData::getCurrentAverage() const {
  CountAverages result;
  constexpr double largest = std::numeric_limits<float>::max();
  for (int p = 0; p < historyClassCount; ++p) {
    // With a single sample the sums hold plain counts and the duration is still 0, so they are
    // returned undivided.
    const double value = sampleCount <= 1 ? weightedSums[p] : weightedSums[p] / totalDurationMs;
    // Clamped both ways: a damaged header must not make the conversion undefined.
    result.values[p] = static_cast<float>(value > largest ? largest : value < -largest ? -largest : value);
  }
  return result;
}

// The span stretches over both entries, including any gap between them. Missing intervals are
// appended as they come, neither sorted nor joined.
void mergeCountingEntry(PublicCrosslineCountingEntry& into, const PublicCrosslineCountingEntry& from) {
  into.start = std::min(into.start, from.start);
  into.end = std::max(into.end, from.end);
  for (const auto& [name, count] : from.counts) into.counts[name] += count;
  into.missingIntervals.insert(into.missingIntervals.end(), from.missingIntervals.begin(),
                               from.missingIntervals.end());
}

void mergeOccupancyEntry(PublicOccupancyInAreaEntry& into, const PublicOccupancyInAreaEntry& from) {
  into.start = std::min(into.start, from.start);
  into.end = std::max(into.end, from.end);
  for (const auto& [name, count] : from.minCounts) {
    // The first value seen for a class is taken as it is; starting from a default 0 would hold
    // every minimum at 0.
    const auto [it, inserted] = into.minCounts.emplace(name, count);
    if (!inserted) it->second = std::min(it->second, count);
  }
  for (const auto& [name, count] : from.maxCounts) {
    const auto [it, inserted] = into.maxCounts.emplace(name, count);
    if (!inserted) it->second = std::max(it->second, count);
  }
  // Averages of 2 and 4 from one bucket each become sum 6 over 2 buckets, so buckets weigh
  // equally.
  for (const auto& [name, sum] : from.averageSums) into.averageSums[name] += sum;
  into.averagedBuckets += from.averagedBuckets;
  into.missingIntervals.insert(into.missingIntervals.end(), from.missingIntervals.begin(),
                               from.missingIntervals.end());
}

namespace ObjectCountingHistory {

// Only these exact spellings match; other keys give nullopt rather than a default.
std::optional<Resolution> getEnum(const std::string& key) {
  static const std::map<std::string, Resolution> keys = {{"1m", Resolution::oneMinute},
                                                         {"15m", Resolution::fifteenMinutes},
                                                         {"1h", Resolution::oneHour},
                                                         {"1d", Resolution::oneDay}};
  const auto found = keys.find(key);
  if (found == keys.end()) return std::nullopt;
  return found->second;
}

unsigned long getStepSeconds(Resolution resolution) {
  switch (resolution) {
    case Resolution::oneMinute:
      return 60;
    case Resolution::fifteenMinutes:
      return 900;
    case Resolution::oneHour:
      return 3600;
    case Resolution::oneDay:
      return 86400;
  }
  // Reached only by a value outside the enumerators, which is treated as fifteen minutes.
  return 900;
}

}  // namespace ObjectCountingHistory

}  // namespace scw
