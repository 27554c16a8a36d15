/*
 * Drives the history writers and looks at what they store, both in the raw ring entries and
 * through readers opened on the same files. An append picks the bucket for its time, starts it
 * afresh if the slot belongs to an earlier pass, and then adds crossline counts or updates
 * occupancy extremes and averages. Raw entries carry an epoch that tells passes of the ring apart
 * and a mask of the classes shown. Where the current time matters, a manual clock is set first,
 * because writers refuse buckets too far ahead of it and readers take it as their anchor.
 */
#include <chrono>
#include <stdexcept>

#include "counting/history/testing/HistoryTesting.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"

namespace scw {
namespace {

using namespace scw::testing;

const std::set<std::string> allClasses = {"human", "bus", "car", "motorcycle_bicycle", "truck", "vehicle_other"};
constexpr std::uint32_t day = 86400;
constexpr std::uint32_t T = 20000 * day;  // a UTC midnight: a multiple of every step

// Turns the fixed array into a vector that the test framework can compare and print whole. The
// positions are human, bus, car, motorcycle_bicycle, truck, vehicle_other, which is not the
// alphabetical order of allClasses.
std::vector<unsigned> countsOf(const CountValues& values) {
  return std::vector<unsigned>(values.values, values.values + historyClassCount);
}

// Each test gets its own fixture object and with it a new device tree, so ids may repeat between
// tests without sharing a file.
class HistoryWriterTest : public HistoryTree {};

TEST_F(HistoryWriterTest, CrosslineUpdatesAddUpWithinABucketAndStartAfresh) {
  CrosslineHistoryWriter history(3, allClasses, crosslineCountingHistoryPrefix, 3360, 900);
  auto& writer = history.writer;
  struct Step {
    std::uint32_t at;
    HistoryCounts counts;
    std::uint32_t bucketStart;
    std::vector<unsigned> expected;  // human, bus, car, motorcycle_bicycle, truck, vehicle_other
  };
  // In the first bucket 2 + 3 gives 5 humans, and "vehicle" is stored in the vehicle_other
  // position. In the second, 1 + 65535 cars stop at 65535 instead of wrapping to 0, and one more
  // changes nothing. The unknown class "animal" is dropped without harming the rest of the update.
  const Step steps[] = {
      {T + 10, {{"human", 2}}, T, {2, 0, 0, 0, 0, 0}},
      {T + 899, {{"human", 3}, {"vehicle", 1}}, T, {5, 0, 0, 0, 0, 1}},
      {T + 900, {{"car", 1}}, T + 900, {0, 0, 1, 0, 0, 0}},
      {T + 901, {{"car", 65535}}, T + 900, {0, 0, 65535, 0, 0, 0}},
      {T + 1000, {{"car", 1}, {"animal", 4}}, T + 900, {0, 0, 65535, 0, 0, 0}},
  };
  for (const auto& step : steps) {
    history.append(utc(step.at), step.counts);
    // The index is the number of whole buckets since 1970, such as 1920000 for T, and not a slot
    // below 3360. The writer reduces it to a slot itself.
    const auto& entry = writer.getAtIndex(step.at / 900);
    EXPECT_EQ(countsOf(entry.data.counts), step.expected) << step.at - T;
    EXPECT_EQ(entry.epoch, writer.getEpoch(step.at / 900));
    // Bits 1 to 6 stand for the six classes in storage order, so human is 0x02 and the full set is
    // 0x7E.
    EXPECT_EQ(entry.data.mask, 0x7E);
  }
  EXPECT_EQ(countsOf(writer.getAtIndex(T / 900).data.counts), (std::vector<unsigned>{5, 0, 0, 0, 0, 1}));
}

TEST_F(HistoryWriterTest, TimesLandInTheSlotAndEpochOfTheRingRule) {
  CrosslineHistoryWriter longTerm(1, allClasses, crosslineCountingHistoryPrefix, 3360, 900);
  // The key is built to give slot 568 in pass 562. The stored epoch is the pass plus one, 563,
  // which leaves 0 to mean a slot that was not written. The 17 seconds added below are lost, as a
  // bucket keeps its start time.
  const std::uint32_t key = 3360 * 562 + 568;
  longTerm.append(utc(key * 900 + 17), {{"human", 1}});
  EXPECT_EQ(longTerm.writer.getEpoch(key), 563u);
  CrosslineHistoryReader reader(1, {}, crosslineCountingHistoryPrefix, 3360, 900);
  EXPECT_EQ(reader.reader.getTime(568), key * 900u);
  EXPECT_EQ(reader.reader.getAtEpoch(key, 3360).epoch, 563);
  EXPECT_EQ(reader.getDataInterval(), std::make_pair(key * 900u, key * 900u));
  // The first and last slots and both neighbours of 568 would reveal an index that is off by one
  // or not reduced correctly.
  for (unsigned int slot : {0u, 567u, 569u, 3359u}) EXPECT_FALSE(reader.reader.getTime(slot)) << slot;

  CrosslineIntervalWriter interval(1, allClasses, crosslineCountingIntervalPrefix, 2, 60);
  const std::uint32_t minute = 28333333;  // odd
  interval.append(utc(minute * 60 + 59), {{"bus", 2}});
  CrosslineIntervalReader intervalReader(1, {}, crosslineCountingIntervalPrefix, 2, 60);
  // With two slots the odd minute 28333333 falls into slot 1 with epoch 14166666 + 1. Slot 0 stays
  // unwritten, so asking for the minute before it throws.
  EXPECT_EQ(intervalReader.reader.getAtEpoch(minute, 2).epoch, minute / 2 + 1);
  EXPECT_EQ(intervalReader.reader.getTime(1), minute * 60u);
  EXPECT_FALSE(intervalReader.reader.getTime(0));
  EXPECT_THROW(intervalReader.reader.getAtEpoch(minute - 1, 2), std::out_of_range);
  try {
    // This minute also maps to slot 1, but its epoch would be one higher than the stored one. The
    // epoch comparison is what keeps old data from being returned for a newer time.
    intervalReader.reader.getAtEpoch(minute + 2, 2);  // same slot, later pass
    ADD_FAILURE();
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "Index not in table.");
  }
}

TEST_F(HistoryWriterTest, OccupancyKeepsExtremesAndATimeWeightedAverage) {
  ovk::log::CaptureForTest log;
  OccupancyHistoryWriter history(3, allClasses, occupancyInAreaHistoryPrefix, 3360, 900);
  struct Sample {
    std::uint32_t ms;
    HistoryCounts counts;
    unsigned minHuman, maxHuman, minCar, maxCar;
    float averageHuman;
  };
  // The average is the area under straight lines between samples, divided by the elapsed time.
  // From 2 to 4 over 1000 ms gives 3000, then from 4 to 0 over 2000 ms adds 4000, so the result is
  // 7000 / 3000. The last sample adds no time: it raises the maximum to 9 but leaves the average
  // alone.
  const Sample samples[] = {
      {0, {{"human", 2}, {"car", 3}}, 2, 2, 3, 3, 2.0f},
      {1000, {{"human", 4}}, 2, 4, 0, 3, 3.0f},  // a class left out falls to a minimum of 0
      {3000, {{"human", 0}}, 0, 4, 0, 3, 7000.0f / 3000.0f},
      {3000, {{"human", 9}}, 0, 9, 0, 3, 7000.0f / 3000.0f},  // same millisecond: average unchanged
  };
  const std::string warning =
      "Trying to update Occupancy In Area history values for average counts with a time difference of 0 or less.\n";
  for (const auto& sample : samples) {
    history.append(utc(T + sample.ms / 1000, sample.ms % 1000), sample.counts);
    const auto& data = history.writer.getAtIndex(T / 900).data;
    EXPECT_EQ(data.minCounts.values[0], sample.minHuman) << sample.ms;
    EXPECT_EQ(data.maxCounts.values[0], sample.maxHuman) << sample.ms;
    EXPECT_EQ(data.minCounts.values[2], sample.minCar) << sample.ms;
    EXPECT_EQ(data.maxCounts.values[2], sample.maxCar) << sample.ms;
    EXPECT_FLOAT_EQ(data.averages.values[0], sample.averageHuman) << sample.ms;
  }
  // One warning in total: the repeated millisecond causes it, and the first sample, which has no
  // predecessor, does not.
  EXPECT_EQ(log.count(LOG_WARNING, warning), 1);
}

TEST_F(HistoryWriterTest, TheOccupancyAverageContinuesAcrossARestart) {
  { OccupancyIntervalWriter(4, allClasses, occupancyInAreaIntervalPrefix, 2, 60).append(utc(T), {{"human", 2}}); }
  // The first writer was a temporary and is gone by now, so the earlier sample has to come from
  // the file. Joining 2 at T with 4 one second later gives 3; a writer that started over would
  // give 4.
  OccupancyIntervalWriter restarted(4, allClasses, occupancyInAreaIntervalPrefix, 2, 60);
  restarted.append(utc(T + 1), {{"human", 4}});
  EXPECT_FLOAT_EQ(restarted.writer.getAtIndex(T / 60).data.averages.values[0], 3.0f);
}

TEST_F(HistoryWriterTest, ANewClassSetAppliesToTheCurrentAndLaterBuckets) {
  ovk::clock::ManualClockForTest clock;
  clock.setSystemTime(std::chrono::system_clock::time_point(std::chrono::seconds(T + 1000)));
  CrosslineHistoryWriter crossline(5, allClasses, crosslineCountingHistoryPrefix, 3360, 900);
  OccupancyHistoryWriter occupancy(5, allClasses, occupancyInAreaHistoryPrefix, 3360, 900);
  const HistoryCounts counts = {{"human", 1}, {"bus", 2}, {"car", 3}};
  crossline.append(utc(T + 950), counts);
  occupancy.append(utc(T + 950), counts);

  std::set<std::string> withoutBus = allClasses;
  withoutBus.erase("bus");
  // No time is passed in, so the bucket to change is found from the clock, here T + 1000. The
  // appends at T + 950 put data in that same bucket, which shows that existing values are altered
  // too.
  crossline.updateClasses(withoutBus);  // now is in the bucket at T + 900
  occupancy.updateClasses(withoutBus);
  const auto& c = crossline.writer.getAtIndex((T + 900) / 900).data;
  // Taking bus, bit 2, out of 0x7E leaves 0x7A. Its stored count goes to 0 while human and car
  // keep theirs.
  EXPECT_EQ(c.mask, 0x7A);
  EXPECT_EQ(countsOf(c.counts), (std::vector<unsigned>{1, 0, 3, 0, 0, 0}));
  const auto& o = occupancy.writer.getAtIndex((T + 900) / 900).data;
  EXPECT_EQ(o.mask, 0x7A);
  EXPECT_EQ(o.minCounts.values[1], 0);
  EXPECT_EQ(o.maxCounts.values[1], 0);
  EXPECT_EQ(o.averages.values[1], 0.0f);
  EXPECT_EQ(o.maxCounts.values[2], 3);

  // The clock moves to T + 2800. Without this the append at T + 2700 would be two buckets ahead
  // and refused, and the bucket at T + 1800 would not be reported as closed.
  clock.advance(std::chrono::seconds(1800));
  crossline.append(utc(T + 1800), counts);
  EXPECT_EQ(crossline.writer.getAtIndex((T + 1800) / 900).data.mask, 0x7A);
  CrosslineHistoryReader reader(5, {}, crosslineCountingHistoryPrefix, 3360, 900);
  crossline.append(utc(T + 2700), {});
  const auto entries = reader.getFromInterval(T + 1800, T + 2700, ObjectCountingHistory::Resolution::fifteenMinutes);
  ASSERT_EQ(entries.size(), 1u);
  // The append still named two buses, but a class outside the mask is left out of the result
  // altogether, whereas a shown class without counts appears as 0.
  EXPECT_EQ(entries[0].counts, (std::map<std::string, std::uint32_t>{{"car", 3},
                                                                     {"human", 1},
                                                                     {"motorcycle_bicycle", 0},
                                                                     {"truck", 0},
                                                                     {"vehicle_other", 0}}));
}

// Without subclasses the scenarios count vehicles as "vehicle", stored under
// "vehicle_other": that slot is shown, in new files and in files made before
// the set showed it (from the bucket being filled on).
TEST_F(HistoryWriterTest, VehicleCountsAreReadBackUnderVehicleOther) {
  ovk::clock::ManualClockForTest clock;
  clock.setSystemTime(std::chrono::system_clock::time_point(std::chrono::seconds(T + 100)));
  const std::set<std::string> humanAndVehicle = {"human", "vehicle"};
  const HistoryCounts counted = {{"human", 1}, {"vehicle", 2}};
  using Counts = std::map<std::string, std::uint32_t>;
  // Closes the quarter at T by appending nothing to the next one, then reads it. The clock must
  // already be at T + 900 or later when this is called, since a reader does not report the clock's
  // own bucket.
  const auto closedQuarter = [&](int id) {
    CrosslineHistoryWriter(id, humanAndVehicle, crosslineCountingHistoryPrefix, 3360, 900).append(utc(T + 900), {});
    return CrosslineHistoryReader(id, {}, crosslineCountingHistoryPrefix, 3360, 900)
        .getFromInterval(T, T + 900, ObjectCountingHistory::Resolution::fifteenMinutes);
  };

  CrosslineHistoryWriter(1, humanAndVehicle, crosslineCountingHistoryPrefix, 3360, 900).append(utc(T + 10), counted);
  {
    CrosslineIntervalWriter interval(1, humanAndVehicle, crosslineCountingIntervalPrefix, 2, 60);
    interval.append(utc(T + 10), counted);
    interval.append(utc(T + 60), {});  // closes the minute
  }
  const auto minutes = CrosslineIntervalReader(1, {}, crosslineCountingIntervalPrefix, 2, 60)
                           .getFromInterval(T, T + 60, ObjectCountingHistory::Resolution::oneMinute);
  ASSERT_EQ(minutes.size(), 1u);
  EXPECT_EQ(minutes[0].counts, (Counts{{"human", 1}, {"vehicle_other", 2}}));
  clock.advance(std::chrono::seconds(900));
  const auto fresh = closedQuarter(1);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].counts, (Counts{{"human", 1}, {"vehicle_other", 2}}));

  // A file whose header and bucket were made without the slot, as before.
  clock.setSystemTime(std::chrono::system_clock::time_point(std::chrono::seconds(T + 100)));
  {
    CrosslineHistoryWriter old(2, {"human"}, crosslineCountingHistoryPrefix, 3360, 900);
    old.append(utc(T + 10), counted);
    // The vehicles passed in are stored although the mask hides them. That is why the total
    // further down can include them.
    EXPECT_EQ(old.writer.getAtIndex(T / 900).data.mask, 0x02);
  }
  // Reopening with the wider set, still within the quarter at T, makes the current bucket show the
  // extra class before the new counts are added.
  CrosslineHistoryWriter(2, humanAndVehicle, crosslineCountingHistoryPrefix, 3360, 900).append(utc(T + 20), counted);
  clock.advance(std::chrono::seconds(900));
  const auto upgraded = closedQuarter(2);
  ASSERT_EQ(upgraded.size(), 1u);
  // Both appends count: 1 + 1 humans and 2 + 2 vehicles, the first two vehicles having been stored
  // while hidden.
  EXPECT_EQ(upgraded[0].counts, (Counts{{"human", 2}, {"vehicle_other", 4}}));
  // Reads the class bytes of the header straight from the file, to show that the stored set was
  // widened and not just the bucket. The length is given because a string built from the literal
  // alone would end at its first zero byte.
  const std::string bytes = contentOf(real(crosslineCountingHistoryPrefix + "2"));
  EXPECT_EQ(bytes.substr(8, 6), std::string("\1\0\0\0\0\1", 6));
}

// A time more than one bucket ahead of the clock (a clock set back after it
// ran ahead, a scene stamped wrongly) is not written, logged once per run of
// such times; reads anchor on the clock, so that a bucket left ahead by an
// older program hides nothing.
TEST_F(HistoryWriterTest, BucketsAheadOfTheClockAreNeitherWrittenNorRead) {
  ovk::clock::ManualClockForTest clock;
  clock.setSystemTime(std::chrono::system_clock::time_point(std::chrono::seconds(T + 100)));
  const std::uint32_t year = 365 * day;
  const std::string refused = "Counts at " + std::to_string(T + year) +
                              " are not recorded: more than one bucket ahead of the clock (" + std::to_string(T + 100) +
                              ")\n";
  ovk::log::CaptureForTest log;
  {
    CrosslineHistoryWriter writer(3, {"human"}, crosslineCountingHistoryPrefix, 3360, 900);
    writer.append(utc(T + 10), {{"human", 1}});
    // This starts a run of refused times and is logged. The next two refusals belong to the same
    // run and stay silent, even though one has another time. The accepted append at T + 900 ends
    // the run, so the last refusal is logged again, which makes two lines in all.
    writer.append(utc(T + year), {{"human", 5}});
    writer.append(utc(T + year), {{"human", 5}});
    writer.append(utc(T + 1800), {{"human", 5}});  // two buckets ahead
    writer.append(utc(T + 900), {{"human", 2}});   // the next bucket is written
    writer.append(utc(T + year), {{"human", 5}});  // a new run of them
    // Epoch 0 shows that the refused appends left their slots untouched, not merely that their
    // counts were dropped.
    EXPECT_EQ(writer.writer.getAtIndex((T + year) / 900).epoch, 0u);
    EXPECT_EQ(writer.writer.getAtIndex((T + 1800) / 900).epoch, 0u);
  }
  EXPECT_EQ(log.count(LOG_WARNING, refused), 2);
  EXPECT_EQ(log.lines().size(), 2u);
  {
    // The bucket one ahead is kept, but the clock's own bucket is still open:
    // it is not reported as closed until the clock moves on.
    CrosslineHistoryReader reader(3, {}, crosslineCountingHistoryPrefix, 3360, 900);
    EXPECT_EQ(reader.getDataInterval(), std::make_pair(T, T));
    EXPECT_TRUE(reader.getFromInterval(T, T + 2700, ObjectCountingHistory::Resolution::fifteenMinutes).empty());
    clock.setSystemTime(std::chrono::system_clock::time_point(std::chrono::seconds(T + 900)));
    const auto closed = reader.getFromInterval(T, T + 2700, ObjectCountingHistory::Resolution::fifteenMinutes);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].counts, (std::map<std::string, std::uint32_t>{{"human", 1}}));
  }

  // A file with a bucket a year ahead, as a program before this one left it.
  clock.setSystemTime(std::chrono::system_clock::time_point(std::chrono::seconds(T + year + 100)));
  // The clock is moved forward first, since otherwise the writer would refuse this time. The
  // bucket falls into slot 2880, while those at T and T + 900 use 1440 and 1441, so the earlier
  // data survives.
  CrosslineHistoryWriter(3, {"human"}, crosslineCountingHistoryPrefix, 3360, 900).append(utc(T + year), {{"human", 9}});
  clock.setSystemTime(std::chrono::system_clock::time_point(std::chrono::seconds(T + 1000)));
  CrosslineHistoryReader reader(3, {}, crosslineCountingHistoryPrefix, 3360, 900);
  // After the clock is set back, the newest time is the clock's own bucket at T + 900 and not the
  // one a year later.
  EXPECT_EQ(reader.getDataInterval(), std::make_pair(T + 900, T));
  const auto entries = reader.getFromInterval(T, T + 900, ObjectCountingHistory::Resolution::fifteenMinutes);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].counts, (std::map<std::string, std::uint32_t>{{"human", 1}}));
  // Once the clock gets there, the bucket is read again.
  clock.setSystemTime(std::chrono::system_clock::time_point(std::chrono::seconds(T + year + 100)));
  EXPECT_EQ(reader.getDataInterval()->first, T + year);
}

TEST_F(HistoryWriterTest, AMovedWriterIsTheOnlyOneThatUnmaps) {
  // The optional allows the moved-from writer to be destroyed early, while the other is still in
  // use.
  std::optional<CrosslineIntervalWriter> first(std::in_place, 6, allClasses, crosslineCountingIntervalPrefix, 2, 60);
  CrosslineIntervalWriter second(std::move(*first));
  first.reset();  // the moved-from writer owns nothing
  // Writes through the mapping after the first writer is gone. Had its destructor unmapped the
  // file, this access would hit memory that is no longer there.
  second.append(utc(T), {{"human", 1}});
  CrosslineIntervalWriter third(7, allClasses, crosslineCountingIntervalPrefix, 2, 60);
  third.writer = std::move(second.writer);  // the file of 7 is released, that of 6 moves
  third.append(utc(T + 1), {{"human", 1}});
  // The count is 1 + 1 because the third writer goes on in the file of 6, where the second had
  // already counted one human.
  EXPECT_EQ(third.writer.getAtIndex(T / 60).data.counts.values[0], 2);
  EXPECT_THROW(second.writer.getAtIndex(0), std::out_of_range);
  EXPECT_TRUE(isMapped(real(crosslineCountingIntervalPrefix + "6")));
  EXPECT_FALSE(isMapped(real(crosslineCountingIntervalPrefix + "7")));
}

}  // namespace
}  // namespace scw
