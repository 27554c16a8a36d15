#include <thread>

#include "counting/history/testing/HistoryTesting.h"

namespace scw {
namespace {

using namespace scw::testing;

const std::set<std::string> allClasses = {"human", "bus", "car", "motorcycle_bicycle", "truck", "vehicle_other"};
constexpr std::uint32_t T = 20000 * 86400;

class HistoryConcurrencyTest : public HistoryTree {};

// Updates and reads of the same file from two threads meet only under the
// history mutex: a read never sees half an update of a bucket.
TEST_F(HistoryConcurrencyTest, ReadsRunBesideUpdates) {
  CrosslineHistoryWriter writer(9, allClasses, crosslineCountingHistoryPrefix, 3360, 900);
  CrosslineHistoryReader reader(9, {}, crosslineCountingHistoryPrefix, 3360, 900);
  writer.append(utc(T), {});         // the oldest bucket
  writer.append(utc(T + 3600), {});  // the newest: the hour before it is closed
  constexpr int updates = 2000;
  std::thread updating([&] {
    for (int i = 0; i < updates; ++i) writer.append(utc(T + (i % 2) * 900 + 1), {{"human", 1}, {"car", 1}});
  });
  for (int i = 0; i < 200; ++i) {
    const auto hours = reader.getFromInterval(T, T + 3600, ObjectCountingHistory::Resolution::oneHour);
    ASSERT_EQ(hours.size(), 1u);
    EXPECT_EQ(hours[0].counts.count("human"), hours[0].counts.count("car"));
    if (hours[0].counts.count("human")) {
      EXPECT_EQ(hours[0].counts.at("human"), hours[0].counts.at("car"));
    }
  }
  updating.join();
  const auto hours = reader.getFromInterval(T, T + 3600, ObjectCountingHistory::Resolution::oneHour);
  ASSERT_EQ(hours.size(), 1u);
  EXPECT_EQ(hours[0].counts.at("human"), static_cast<unsigned>(updates));
  EXPECT_EQ(hours[0].missingIntervals, (InvalidIntervals{{T + 1800, T + 2700}, {T + 2700, T + 3600}}));
}

}  // namespace
}  // namespace scw
