/*
 * Exercises the on-disk records for object counting history and the arithmetic behind them. Small
 * helpers turn a record into its raw bytes, so layout tests can compare fixed offsets, and build
 * six-slot count arrays for the arithmetic tests. The later tests follow a count from insertion or
 * time-weighted averaging, through conversion to a named public entry filtered by the class mask,
 * to merging of neighbouring entries. Slot order and mask bits are shared throughout: slot 0
 * belongs to bit 1 and slot 5 to bit 6. Changing an expected offset or slot therefore means
 * changing how existing files are read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "counting/history/HistoryFormat.h"
#include "ovk/sys/Log.h"

namespace scw {
namespace {

using Bytes = std::vector<unsigned>;

// Copies the object representation, padding included, so T has to be trivially copyable. The bytes
// are widened to unsigned, which makes a failed comparison print numbers instead of characters.
template <typename T>
Bytes imageOf(const T& value) {
  unsigned char raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  return Bytes(raw, raw + sizeof(T));
}

// The caller must keep from + count within the image, because the iterators are not range checked.
Bytes slice(const Bytes& bytes, std::size_t from, std::size_t count) {
  return Bytes(bytes.begin() + from, bytes.begin() + from + count);
}

// Arguments follow slot order: human, bus, car, motorcycle_bicycle, truck, vehicle_other. A class
// in slot n has mask bit n + 1, so car in slot 2 is 0x08.
CountValues values(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d, std::uint16_t e,
                   std::uint16_t f) {
  return CountValues{{a, b, c, d, e, f}};
}

// The entries and headers as the file holds them: little-endian, fixed offsets.
TEST(HistoryLayout, EntriesAreTheFilesByteImage) {
  InternalCrosslineCountingEntry crossline{};
  // Two different bytes make the byte order visible: 0x0102 must be stored as 02 01.
  crossline.epoch = 0x0102;
  crossline.data.mask = 0x0A;
  crossline.data.counts = values(1, 2, 3, 4, 5, 0x0706);
  const Bytes c = imageOf(crossline);
  EXPECT_EQ(slice(c, 0, 4), (Bytes{0x02, 0x01, 0x0A, 0x00}));
  EXPECT_EQ(slice(c, 4, 2), (Bytes{0x01, 0x00}));
  // Counts start at offset 4 and take two bytes each, so the sixth one sits at 4 + 5 * 2 = 14.
  EXPECT_EQ(slice(c, 14, 2), (Bytes{0x06, 0x07}));

  InternalEventIntervalCrosslineCountingEntry interval{};
  // The interval variant has a four-byte epoch, which moves the mask to offset 4 and the first
  // count to offset 6.
  interval.epoch = 0x01020304;
  interval.data.mask = 0x7E;
  interval.data.counts = values(9, 0, 0, 0, 0, 8);
  const Bytes i = imageOf(interval);
  EXPECT_EQ(slice(i, 0, 5), (Bytes{0x04, 0x03, 0x02, 0x01, 0x7E}));
  EXPECT_EQ(slice(i, 6, 2), (Bytes{9, 0}));
  EXPECT_EQ(slice(i, 16, 2), (Bytes{8, 0}));

  InternalOccupancyInAreaEntry occupancy{};
  occupancy.epoch = 0x0203;
  occupancy.data.mask = 0x02;
  occupancy.data.minCounts = values(0x11, 0, 0, 0, 0, 0x12);
  occupancy.data.maxCounts = values(0x21, 0, 0, 0, 0, 0x22);
  occupancy.data.averages = CountAverages{{1.0f, 0, 0, 0, 0, -2.0f}};
  const Bytes o = imageOf(occupancy);
  EXPECT_EQ(slice(o, 0, 2), (Bytes{0x03, 0x02}));
  // The epoch takes two bytes, yet the mask is at offset 4: the data part contains floats and is
  // aligned to four bytes.
  EXPECT_EQ(o[4], 0x02u);
  EXPECT_EQ(slice(o, 6, 2), (Bytes{0x11, 0}));
  EXPECT_EQ(slice(o, 16, 2), (Bytes{0x12, 0}));
  EXPECT_EQ(slice(o, 18, 2), (Bytes{0x21, 0}));
  EXPECT_EQ(slice(o, 28, 2), (Bytes{0x22, 0}));
  // The maximum counts end at offset 30, and the floats begin at the next multiple of four, 32.
  // The sixth float is then at 32 + 5 * 4 = 52.
  EXPECT_EQ(slice(o, 32, 4), (Bytes{0x00, 0x00, 0x80, 0x3F}));  // 1.0f
  EXPECT_EQ(slice(o, 52, 4), (Bytes{0x00, 0x00, 0x00, 0xC0}));  // -2.0f

  InternalEventIntervalOccupancyInAreaEntry occupancyInterval{};
  occupancyInterval.epoch = 0x00010000;
  occupancyInterval.data.maxCounts = values(0, 0, 0, 0, 0, 0x33);
  const Bytes oi = imageOf(occupancyInterval);
  EXPECT_EQ(slice(oi, 0, 4), (Bytes{0, 0, 1, 0}));
  // A four-byte epoch fills what was a gap in the shorter entry, so the data part keeps the same
  // offsets in both occupancy entries.
  EXPECT_EQ(slice(oi, 28, 2), (Bytes{0x33, 0}));
}

// Pins the header size as well as its offsets; a field added or widened in the middle would shift
// everything stored after it.
TEST(HistoryLayout, HeadersAreTheFilesByteImage) {
  OccupancyInAreaHistoryHeader header{};
  header.base.pageSize = 4096;
  header.base.version = historyFileVersion;
  HistoryClassifications(std::set<std::string>{"human", "truck"}).toBytes(header.base.classes);
  header.average.key = 0x0A0B0C0D;
  header.average.epoch = 7;
  header.average.sampleCount = -1;
  header.average.lastCounts[5] = 0x0102;
  header.average.lastSampleTimeMs = 0x0102030405060708LL;
  header.average.weightedSums[0] = 1.0;
  header.average.totalDurationMs = -2.0;
  const Bytes h = imageOf(header);
  ASSERT_EQ(h.size(), 104u);
  // Page size 4096 is 0x1000, stored as 00 10 00 00, followed by version 3 and one flag byte per
  // class. Human and truck set flags 0 and 4. Bytes 14 and 15 are left out of the comparison, and
  // the average state starts at 16.
  EXPECT_EQ(slice(h, 0, 14), (Bytes{0x00, 0x10, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 1, 0}));
  EXPECT_EQ(slice(h, 16, 4), (Bytes{0x0D, 0x0C, 0x0B, 0x0A}));
  EXPECT_EQ(slice(h, 20, 4), (Bytes{7, 0, 0, 0}));
  EXPECT_EQ(slice(h, 24, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(slice(h, 38, 2), (Bytes{0x02, 0x01}));
  EXPECT_EQ(slice(h, 40, 8), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(slice(h, 48, 8), (Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));  // 1.0
  EXPECT_EQ(slice(h, 96, 8), (Bytes{0, 0, 0, 0, 0, 0, 0, 0xC0}));     // -2.0
}

// Takes each class set through names, mask and header bytes, and expects the same mask from every
// form. For example, human (0x02) plus car (0x08) gives 0x0A.
TEST(HistoryClassifications, SetMaskAndBytesAgree) {
  struct Case {
    std::set<std::string> names;
    std::uint8_t mask;
  };
  const Case cases[] = {
      {{}, 0x00},
      {{"human"}, 0x02},
      {{"human", "car"}, 0x0A},
      {{"bus", "motorcycle_bicycle", "truck", "vehicle_other"}, 0x74},
      {{"human", "bus", "car", "motorcycle_bicycle", "truck", "vehicle_other"}, 0x7E},
      {{"animal", "human_head"}, 0x00},  // no position of their own
      {{"human", "vehicle"}, 0x42},      // "vehicle" shows the slot its counts are stored in
  };
  for (const auto& c : cases) {
    const HistoryClassifications classes(c.names);
    EXPECT_EQ(classes.pack(), c.mask);
    EXPECT_EQ(HistoryClassifications(c.mask).pack(), c.mask);
    std::uint8_t bytes[historyClassCount];
    classes.toBytes(bytes);
    EXPECT_EQ(HistoryClassifications::fromBytes(bytes).pack(), c.mask);
  }
  // Bits 0 and 7 carry no class.
  EXPECT_EQ(HistoryClassifications(std::uint8_t{0xFF}).pack(), 0x7E);
  EXPECT_EQ(HistoryClassifications(std::uint8_t{0x81}).pack(), 0x00);
  // A damaged header byte other than 0 and 1 still reads as a flag.
  const std::uint8_t odd[historyClassCount] = {5, 0, 0xFF, 0, 0, 0};
  // Flags 0 and 2 are nonzero, which gives bits 1 and 3, so 0x02 + 0x08 = 0x0A.
  EXPECT_EQ(HistoryClassifications::fromBytes(odd).pack(), 0x0A);
}

// Kinds 0, 1 and 2 select sum, minimum and maximum. The kind is held as an int so that a value
// outside those can be cast in as well. In the first case human becomes 1 + 2 = 3, and the vehicle
// count is added to slot 5, 6 + 1 = 7.
TEST(HistoryCountValues, InsertAndUpdateFoldVehicleIntoVehicleOther) {
  struct Case {
    const char* name;
    CountValues stored;
    HistoryCounts counts;
    int kind;
    CountValues expected;
  };
  const Case cases[] = {
      {"sum", values(1, 2, 3, 4, 5, 6), {{"human", 2}, {"vehicle", 1}}, 0, values(3, 2, 3, 4, 5, 7)},
      {"sum saturates", values(65535, 65000, 0, 0, 0, 0), {{"human", 1}, {"bus", 1000}}, 0,
       values(65535, 65535, 0, 0, 0, 0)},
      {"sum of vehicle and vehicle_other", values(0, 0, 0, 0, 0, 0), {{"vehicle_other", 2}, {"vehicle", 3}}, 0,
       values(0, 0, 0, 0, 0, 5)},
      {"unknown names ignored", values(1, 1, 1, 1, 1, 1), {{"animal", 9}, {"Human", 9}}, 0, values(1, 1, 1, 1, 1, 1)},
      {"min: an absent class falls to 0", values(4, 4, 4, 4, 4, 4), {{"human", 2}, {"car", 7}}, 1,
       values(2, 0, 4, 0, 0, 0)},
      {"max", values(4, 4, 4, 4, 4, 4), {{"human", 2}, {"car", 7}}, 2, values(4, 4, 7, 4, 4, 4)},
      {"unknown kind zeroes", values(4, 4, 4, 4, 4, 4), {{"human", 2}}, 7, values(0, 0, 0, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    CountValues v = c.stored;
    v.update(c.counts, static_cast<UpdateType>(c.kind));
    EXPECT_EQ(imageOf(v), imageOf(c.expected)) << c.name;
  }
  // Unlike an update, an insert replaces what was stored: the 9s of classes missing from the input
  // become 0. Adding within one insert does not saturate either, so 65535 + 2 = 65537 leaves 1 in
  // the sixteen-bit slot.
  CountValues inserted = values(9, 9, 9, 9, 9, 9);
  inserted.insert({{"truck", 3}, {"vehicle", 65535}, {"vehicle_other", 2}});
  EXPECT_EQ(imageOf(inserted), imageOf(values(0, 0, 0, 0, 3, 1))) << "16-bit sum wraps";

  CountAverages averages;
  averages.insert({{"human", 2}, {"vehicle", 1}, {"vehicle_other", 1}});
  EXPECT_EQ(averages.values[0], 2.0f);
  EXPECT_EQ(averages.values[5], 2.0f);
}

TEST(HistoryEntries, OnlyClassesInTheMaskAreReported) {
  InternalCrosslineCountingData crossline{};
  crossline.mask = 0x0A;
  crossline.counts = values(5, 6, 7, 8, 9, 10);
  // With 900 for both arguments the entry runs from 900 to 1800. Mask 0x0A lets human and car
  // through, while the other stored counts stay in the record unreported.
  const auto entry = crossline.toPublic(900, 900);
  EXPECT_EQ(entry.start, 900u);
  EXPECT_EQ(entry.end, 1800u);
  EXPECT_EQ(entry.counts, (std::map<std::string, std::uint32_t>{{"human", 5}, {"car", 7}}));
  EXPECT_TRUE(entry.missingIntervals.empty());

  InternalOccupancyInAreaData occupancy{};
  occupancy.mask = 0x40;
  occupancy.minCounts = values(1, 0, 0, 0, 0, 2);
  occupancy.maxCounts = values(1, 0, 0, 0, 0, 4);
  occupancy.averages = CountAverages{{1, 0, 0, 0, 0, 3.5f}};
  const auto o = occupancy.toPublic(60, 60);
  EXPECT_EQ(o.minCounts, (std::map<std::string, std::uint32_t>{{"vehicle_other", 2}}));
  EXPECT_EQ(o.maxCounts, (std::map<std::string, std::uint32_t>{{"vehicle_other", 4}}));
  EXPECT_EQ(o.averageSums, (std::map<std::string, float>{{"vehicle_other", 3.5f}}));
  // One stored bucket contributes one average. Sums and bucket numbers are carried separately so
  // that entries can be merged before dividing.
  EXPECT_EQ(o.averagedBuckets, 1u);

  // Changing the class set clears what belongs to the classes left out.
  crossline.updateClasses(HistoryClassifications(std::set<std::string>{"human", "bus"}));
  EXPECT_EQ(crossline.mask, 0x06);
  // The new set alone decides what survives: bus keeps its 6 although its bit was clear before,
  // and car loses its 7.
  EXPECT_EQ(imageOf(crossline.counts), imageOf(values(5, 6, 0, 0, 0, 0)));
  occupancy.updateClasses(HistoryClassifications(std::set<std::string>{"human"}));
  EXPECT_EQ(occupancy.maxCounts.values[5], 0);
  EXPECT_EQ(occupancy.averages.values[5], 0.0f);
  EXPECT_EQ(occupancy.maxCounts.values[0], 1);
}

// Each step adds the mean of two neighbouring samples times the milliseconds between them. Samples
// 2, 4 and 0 at 0, 1000 and 3000 ms give 3 * 1000 + 2 * 2000 = 7000, divided by 3000 ms. A single
// sample has no duration yet and is its own average.
TEST(HistoryAverage, TimeWeightedOverTheBucketsSamples) {
  // Has to exist before the first update, so that the warning checked further down is captured.
  ovk::log::CaptureForTest log;
  CurrentIntervalAverageData state{};
  CountValues sample{};
  const auto take = [&](std::uint16_t humans, long long ms) {
    sample.values[0] = humans;
    state.update(5, 1, sample, ms);
    return state.getCurrentAverage().values[0];
  };
  EXPECT_FLOAT_EQ(take(2, 0), 2.0f);
  EXPECT_FLOAT_EQ(take(4, 1000), 3.0f);
  EXPECT_FLOAT_EQ(take(0, 3000), 7000.0f / 3000.0f);
  EXPECT_EQ(state.sampleCount, 3);

  // A sample at the same millisecond changes nothing.
  const std::string warning =
      "Trying to update Occupancy In Area history values for average counts with a time difference of 0 or less.\n";
  EXPECT_FLOAT_EQ(take(9, 3000), 7000.0f / 3000.0f);
  EXPECT_EQ(log.count(LOG_WARNING, warning), 1);
  // The rejected 9 must not become the last count either, or the next step would be weighted from
  // it.
  EXPECT_EQ(state.lastCounts[0], 0);

  // A new bucket starts over with its first sample.
  sample.values[0] = 6;
  state.update(6, 1, sample, 900000);
  EXPECT_FLOAT_EQ(state.getCurrentAverage().values[0], 6.0f);
  EXPECT_EQ(state.totalDurationMs, 0.0);

  // Beyond the float range the average is the largest float.
  state.weightedSums[1] = 1e300;
  state.weightedSums[2] = -1e300;
  EXPECT_EQ(state.getCurrentAverage().values[1], std::numeric_limits<float>::max());
  EXPECT_EQ(state.getCurrentAverage().values[2], -std::numeric_limits<float>::max());
}

// Merging writes into the first argument and works in either time order: the second pair puts the
// earlier entry last and still yields 0 to 120.
TEST(HistoryMerge, CountsAddAndOccupancyKeepsExtremes) {
  PublicCrosslineCountingEntry a{900, 1800, {{"human", 2}}, {}};
  const PublicCrosslineCountingEntry b{1800, 2700, {{"human", 3}, {"car", 1}}, {{1800, 2700}}};
  mergeCountingEntry(a, b);
  EXPECT_EQ(a.start, 900u);
  EXPECT_EQ(a.end, 2700u);
  EXPECT_EQ(a.counts, (std::map<std::string, std::uint32_t>{{"car", 1}, {"human", 5}}));
  EXPECT_EQ(a.missingIntervals, (InvalidIntervals{{1800, 2700}}));

  PublicOccupancyInAreaEntry o{60, 120, {{"human", 3}}, {{"human", 5}}, {{"human", 4.0f}}, 1, {}};
  const PublicOccupancyInAreaEntry p{0, 60, {{"human", 1}, {"car", 2}}, {{"human", 4}, {"car", 2}},
                                     {{"human", 1.5f}, {"car", 2.0f}}, 1, {{0, 60}}};
  mergeOccupancyEntry(o, p);
  EXPECT_EQ(o.start, 0u);
  EXPECT_EQ(o.end, 120u);
  // Car is absent from the first entry and takes the other's minimum of 2; absence is not treated
  // as a count of 0.
  EXPECT_EQ(o.minCounts, (std::map<std::string, std::uint32_t>{{"car", 2}, {"human", 1}}));
  EXPECT_EQ(o.maxCounts, (std::map<std::string, std::uint32_t>{{"car", 2}, {"human", 5}}));
  // Averages are added, not averaged: human has 4.0 + 1.5 = 5.5 over two buckets, a mean of 2.75.
  EXPECT_EQ(o.averageSums, (std::map<std::string, float>{{"car", 2.0f}, {"human", 5.5f}}));
  EXPECT_EQ(o.averagedBuckets, 2u);
  EXPECT_EQ(o.missingIntervals, (InvalidIntervals{{0, 60}}));
}

TEST(HistoryNames, PathsResolutionsAndErrors) {
  EXPECT_EQ(ObjectCounting::getHistoryFilePath("/h/crossline_counting_history_", 3), "/h/crossline_counting_history_3");
  EXPECT_EQ(ObjectCounting::getHistoryFilePath("/h/occupancy_in_area_interval_", -5),
            "/h/occupancy_in_area_interval_-5");

  using ObjectCountingHistory::Resolution;
  struct Case {
    const char* key;
    std::optional<Resolution> value;
  };
  const Case cases[] = {{"1m", Resolution::oneMinute}, {"15m", Resolution::fifteenMinutes},
                        {"1h", Resolution::oneHour},   {"1d", Resolution::oneDay},
                        {"24h", std::nullopt},         {"1M", std::nullopt},
                        {"15M", std::nullopt},         {"1H", std::nullopt},
                        {"1D", std::nullopt},          {"", std::nullopt},
                        {"1d ", std::nullopt}};
  // Keys must match exactly, including case and trailing blanks, and "24h" is no alias for "1d".
  for (const auto& c : cases) EXPECT_EQ(ObjectCountingHistory::getEnum(c.key), c.value) << c.key;
  EXPECT_EQ(static_cast<int>(*ObjectCountingHistory::getEnum("1d")), 3);
  // A value outside the enumeration falls back to 900 seconds, the fifteen-minute step.
  EXPECT_EQ(ObjectCountingHistory::getStepSeconds(static_cast<Resolution>(9)), 900u);

  const ResourceNotAccessibleException error("Object counting history file", "Failed to map file.");
  EXPECT_STREQ(error.what(), "Object counting history file is not accessible. Failed to map file.");
  EXPECT_STREQ(error.reason(), "Failed to map file.");
  EXPECT_STREQ(error.resourceDescription(), "Object counting history file");
  // The key is the time divided by the step, rounded down: 1700000099 / 900 gives 1888888, and the
  // remainder of 899 seconds, the last one in the bucket, is dropped.
  EXPECT_EQ(getKey(3360ul * 562 * 900 + 568 * 900 + 899, 900), 3360ul * 562 + 568);
}

}  // namespace
}  // namespace scw
