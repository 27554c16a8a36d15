/*
 * Writes count buckets through the history and interval writers into a simulated device tree, then
 * reads them back and compares the steps the readers build from them. Data goes one way: an append
 * lands in a bucket of a ring file, and a reader opened on the same id and prefix merges buckets
 * into steps of the asked resolution and lists the absent ones. The newest bucket counts as still
 * being filled, so a test that wants a bucket reported as closed also appends to a later one.
 * Times are offsets from a fixed midnight, which makes step borders easy to work out by hand.
 */
#include <chrono>
#include <stdexcept>
#include <vector>

#include "counting/history/testing/HistoryTesting.h"
#include "ovk/sys/Clock.h"

namespace scw {
namespace {

using namespace scw::testing;
using ObjectCountingHistory::Resolution;
using Counts = std::map<std::string, std::uint32_t>;

const std::set<std::string> allClasses = {"human", "bus", "car", "motorcycle_bicycle", "truck", "vehicle_other"};
// Being a multiple of 60, 900, 3600 and 86400, it starts a step at each resolution used here. Test
// times must not run more than one bucket ahead of the clock in use, or the writer refuses them.
constexpr std::uint32_t T = 20000 * 86400;  // a UTC midnight

// An entry in short: start, end, counts, missing intervals.
struct Expected {
  std::uint32_t start;
  std::uint32_t end;
  Counts counts;
  InvalidIntervals missing;
};

// A size mismatch ends this helper before the loop, so the indexing stays in range. The fatal
// assertion returns from the helper alone, and the calling test goes on.
void expectEntries(const std::vector<PublicCrosslineCountingEntry>& entries, const std::vector<Expected>& expected) {
  ASSERT_EQ(entries.size(), expected.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].start, expected[i].start);
    EXPECT_EQ(entries[i].end, expected[i].end);
    EXPECT_EQ(entries[i].counts, expected[i].counts);
    EXPECT_EQ(entries[i].missingIntervals, expected[i].missing);
  }
}

class HistoryReaderTest : public HistoryTree {
 protected:
  // Writes {"human": count} into the long-term bucket that starts at each time.
  void fill(const std::vector<std::pair<std::uint32_t, unsigned short>>& buckets) {
    // The writer lives for one call, but its file stays in the tree, so a second fill adds to the
    // same buckets. Id, prefix, bucket count and bucket length have to match those in reader().
    CrosslineHistoryWriter writer(3, {"human"}, crosslineCountingHistoryPrefix, 3360, 900);
    for (const auto& [at, count] : buckets) writer.append(utc(at), {{"human", count}});
  }
  CrosslineHistoryReader reader() const { return CrosslineHistoryReader(3, {}, crosslineCountingHistoryPrefix, 3360, 900); }
};

TEST_F(HistoryReaderTest, OnlyClosedBucketsAreReported) {
  fill({{T, 1}});
  // The pair holds the start of the newest bucket first and that of the oldest second. With a
  // single bucket both are T, and since that bucket is still open, no step comes out of it.
  EXPECT_EQ(reader().getDataInterval(), std::make_pair(T, T));
  EXPECT_TRUE(reader().getFromInterval(0, T, Resolution::fifteenMinutes).empty());
}

TEST_F(HistoryReaderTest, StepsMergeBucketsAndListTheMissingOnes) {
  // Present at T, T+900, T+2700 and T+4500 (a later hour); missing at T+1800 and T+3600.
  fill({{T, 1}, {T + 900, 2}, {T + 2700, 4}, {T + 4500, 8}});
  const std::uint32_t m = 900;
  struct Case {
    const char* name;
    unsigned long start, end;
    Resolution resolution;
    std::vector<Expected> expected;
  };
  // The first hour sums 1 + 2 + 4 = 7 and names its third quarter as missing. The hour from T +
  // 3600 holds the newest bucket, so it appears when the end is T + 7200 but not when it is T +
  // 4500. Adjacent missing buckets stay separate intervals, as T + 5400 and T + 6300 show.
  const std::vector<Case> cases = {
      {"quarters up to a newest",
       T,
       T + 2700,
       Resolution::fifteenMinutes,
       {{T, T + m, {{"human", 1}}, {}},
        {T + m, T + 2 * m, {{"human", 2}}, {}},
        {T + 2 * m, T + 3 * m, {}, {{T + 1800, T + 2700}}}}},
      {"an hour of four buckets, one missing",
       T,
       T + 4500,
       Resolution::oneHour,
       {{T, T + 3600, {{"human", 7}}, {{T + 1800, T + 2700}}}}},
      {"a start inside a quarter begins at the next one",
       T + 100,
       T + 2700,
       Resolution::fifteenMinutes,
       {{T + m, T + 2 * m, {{"human", 2}}, {}}, {T + 2 * m, T + 3 * m, {}, {{T + 1800, T + 2700}}}}},
      {"the default end: the newest bucket and its step stay out",
       T,
       T + 4500,
       Resolution::fifteenMinutes,
       {{T, T + m, {{"human", 1}}, {}},
        {T + m, T + 2 * m, {{"human", 2}}, {}},
        {T + 2 * m, T + 3 * m, {}, {{T + 1800, T + 2700}}},
        {T + 3 * m, T + 4 * m, {{"human", 4}}, {}},
        {T + 4 * m, T + 5 * m, {}, {{T + 3600, T + 4500}}}}},
      {"an end after the newest: its step with the newest counts so far",
       T + 3600,
       T + 7200,
       Resolution::oneHour,
       {{T + 3600, T + 7200, {{"human", 8}}, {{T + 3600, T + 4500}, {T + 5400, T + 6300}, {T + 6300, T + 7200}}}}},
      {"the default end: the day that holds the newest stays out", 0, T + 4500, Resolution::oneDay, {}},
      {"an end before the first step", 0, T - 1, Resolution::fifteenMinutes, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectEntries(reader().getFromInterval(c.start, c.end, c.resolution), c.expected);
  }
  // An end after the newest reports the day that holds it, from UTC midnight.
  const auto days = reader().getFromInterval(0, T + 86400, Resolution::oneDay);
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0].start, T);
  EXPECT_EQ(days[0].end, T + 86400);
  EXPECT_EQ(days[0].counts, (Counts{{"human", 15}}));
  // A day has 86400 / 900 = 96 quarters and four were written. The other 92 are listed one by one,
  // those after the newest bucket included.
  EXPECT_EQ(days[0].missingIntervals.size(), 96u - 4u);
}

TEST_F(HistoryReaderTest, AResolutionFinerThanTheBucketsIsRefusedOnlyWithData) {
  fill({});
  EXPECT_TRUE(reader().getFromInterval(0, T, Resolution::oneMinute).empty());
  fill({{T, 1}, {T + 900, 1}});
  // The hand-written try block lets the message be compared as well as the type; ADD_FAILURE is
  // reached when nothing is thrown. A 60 second step cannot be cut out of 900 second buckets.
  try {
    reader().getFromInterval(0, T + 900, Resolution::oneMinute);
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "The data resolution cannot be smaller than the size of the buckets in the history file");
  }
}

TEST_F(HistoryReaderTest, SlotsOfAnEarlierPassDoNotPullTheOldestTimeBack) {
  const std::uint32_t ring = 3360 * 900;
  fill({{T, 5}, {T + 5 * ring + 900, 1}});  // T's slot was written five passes ago
  const std::uint32_t newest = T + 5 * ring + 900;
  // The ring spans 3360 * 900 = 3024000 seconds, or 35 days. The slot of T still holds its old
  // entry, yet T lies five rings and one bucket back, so the oldest time is held at one ring
  // before the newest.
  EXPECT_EQ(reader().getDataInterval(), std::make_pair(newest, newest - ring));
  const auto first = reader().getFromInterval(0, newest - ring + 900, Resolution::fifteenMinutes);
  expectEntries(first, {{newest - ring, newest - ring + 900, {}, {{newest - ring, newest - ring + 900}}}});
}

TEST_F(HistoryReaderTest, EventIntervalMinutesStartAtTheMinuteHoldingTheStart) {
  CrosslineIntervalWriter writer(4, allClasses, crosslineCountingIntervalPrefix, 2, 60);
  writer.append(utc(T + 70), {{"car", 2}, {"vehicle", 1}});
  writer.append(utc(T + 130), {{"car", 1}});
  CrosslineIntervalReader intervals(4, {}, crosslineCountingIntervalPrefix, 2, 60);
  // The start T + 100 is rounded down to T + 60, unlike the long-term reader, which moves on to
  // the next step. The append at T + 130 belongs to the following minute and closes this one, so
  // its car is not in the count of 2.
  expectEntries(intervals.getFromInterval(T + 100, T + 120, Resolution::oneMinute),
                {{T + 60, T + 120, {{"bus", 0}, {"car", 2}, {"human", 0}, {"motorcycle_bicycle", 0}, {"truck", 0},
                                    {"vehicle_other", 1}},
                  {}}});
}

// The last minutes of the 32-bit time range: the step after them lies beyond
// it, which a 32-bit long must not wrap around to 1970.
TEST_F(HistoryReaderTest, StepsAtTheEndOfTheTimeRangeDoNotWrapAround) {
  const std::uint32_t lastMinute = 4294967280u;  // the last whole minute before 2^32 seconds
  ovk::clock::ManualClockForTest clock;
  // The clock stands inside the last minute so that neither append counts as being ahead of it.
  clock.setSystemTime(std::chrono::system_clock::time_point(std::chrono::seconds(lastMinute + 10)));
  CrosslineIntervalWriter writer(7, allClasses, crosslineCountingIntervalPrefix, 2, 60);
  writer.append(utc(lastMinute - 60), {{"human", 1}});
  writer.append(utc(lastMinute), {{"human", 2}});
  CrosslineIntervalReader intervals(7, {}, crosslineCountingIntervalPrefix, 2, 60);
  EXPECT_EQ(intervals.getDataInterval(), std::make_pair(lastMinute, lastMinute - 60));
  const unsigned long end = 4294967295ul;
  // The hour holding both minutes runs from 4294965600 to 4294969200, past 2^32 = 4294967296, and
  // the day ends later still. No whole step fits, so nothing is returned; an end computed in 32
  // bits would wrap to a small number and seem to fit.
  EXPECT_TRUE(intervals.getFromInterval(0, end, Resolution::oneDay).empty());
  EXPECT_TRUE(intervals.getFromInterval(0, end, Resolution::oneHour).empty());
  const auto minutes = intervals.getFromInterval(0, end, Resolution::oneMinute);
  ASSERT_EQ(minutes.size(), 1u);
  EXPECT_EQ(minutes[0].start, lastMinute - 60);
  EXPECT_EQ(minutes[0].counts.at("human"), 1u);
}

TEST_F(HistoryReaderTest, OccupancyStepsKeepExtremesAndCountOnlyPresentBuckets) {
  {
    OccupancyHistoryWriter writer(5, {"human"}, occupancyInAreaHistoryPrefix, 3360, 900);
    writer.append(utc(T), {{"human", 1}});
    // The first quarter of the second hour is missing.
    writer.append(utc(T + 4500), {{"human", 3}});
    writer.append(utc(T + 4600), {{"human", 5}});
    writer.append(utc(T + 5400), {{"human", 2}});
    writer.append(utc(T + 6300), {{"human", 6}});
    // An empty append is enough to open the next bucket and so close the second hour.
    writer.append(utc(T + 7200), {});
  }
  OccupancyHistoryReader reader(5, {}, occupancyInAreaHistoryPrefix, 3360, 900);
  const auto hours = reader.getFromInterval(T, T + 7200, Resolution::oneHour);
  ASSERT_EQ(hours.size(), 2u);
  EXPECT_EQ(hours[0].averagedBuckets, 1u);
  EXPECT_EQ(hours[1].start, T + 3600);
  EXPECT_EQ(hours[1].minCounts, (Counts{{"human", 2}}));
  EXPECT_EQ(hours[1].maxCounts, (Counts{{"human", 6}}));
  EXPECT_EQ(hours[1].averagedBuckets, 3u);
  // The bucket at T + 4500 averages (3 + 5) / 2 = 4 and the next two hold 2 and 6. The sum is kept
  // undivided beside the number of buckets present: 12 over 3 gives 4, while counting the missing
  // quarter would give 3.
  EXPECT_FLOAT_EQ(hours[1].averageSums.at("human"), 4.0f + 2.0f + 6.0f);
  EXPECT_EQ(hours[1].missingIntervals, (InvalidIntervals{{T + 3600, T + 4500}}));
}

TEST_F(HistoryReaderTest, AReaderSeesUpdatesAtOnceAndMovesWhole) {
  CrosslineHistoryWriter writer(6, allClasses, crosslineCountingHistoryPrefix, 3360, 900);
  CrosslineHistoryReader first(6, {}, crosslineCountingHistoryPrefix, 3360, 900);
  // The reader is opened before the first append and has nothing to report. The appends below
  // reach it without reopening, which the results read through the moved reader confirm.
  EXPECT_FALSE(first.getDataInterval());
  writer.append(utc(T), {{"truck", 1}});
  writer.append(utc(T + 900), {});
  CrosslineHistoryReader moved(std::move(first));
  EXPECT_FALSE(first.getDataInterval()) << "the moved-from reader holds nothing";
  expectEntries(moved.getFromInterval(T, T + 900, Resolution::fifteenMinutes),
                {{T, T + 900,
                  {{"bus", 0}, {"car", 0}, {"human", 0}, {"motorcycle_bicycle", 0}, {"truck", 1}, {"vehicle_other", 0}},
                  {}}});
}

}  // namespace
}  // namespace scw
