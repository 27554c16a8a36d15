// scenewatch on a camera whose wall clock is set while it runs: it starts in
// 1970, as a camera does before it has the network's time, is set forward
// to the network's time and later back about an hour, while the bundled scene
// plays (a person crosses the middle of camera 1 every 6 s loop). The wall
// clock is moved by the preloaded clock shim (tests/support/wallclock); the
// program's steady clock runs on untouched.
//
// The times are set a few seconds before a whole minute, so that each
// stretch's first interval ends soon and the test waits for only one whole
// minute.
//
// The crossline counting scenario's interval events cover every minute of
// each stretch of wall time, the interval cut short by each step with what
// was counted in it, and the history holds one bucket for each stretch,
// with the same counts.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/DeviceEvents.h"
#include "tests/ProcessRunner.h"
#include "tests/SimulatedDevice.h"
#include "tests/WallClock.h"

namespace {

using std::chrono::system_clock;

const std::string historyFile =
    "/usr/local/packages/scenewatch/localdata/object_counting_history/crossline_counting_history_2";

const char* const countingConfiguration = R"({"devices": [{"id": 1, "type": "camera", "rotation": 0, "isActive": true}],
  "perspectives": [], "scenarios": [
   {"id": 2, "name": "Walkway count", "type": "crosslinecounting", "devices": [{"id": 1}], "filters": [],
    "objectClassifications": [{"type": "human"}], "eventInterval": {"enabled": true},
    "triggers": [{"type": "countingLine", "vertices": [[0.0, -0.95], [0.0, 0.95]], "countingDirection": "leftToRight"}]}]})";

// Seconds since 1970 of a UTC time, "2026-03-14 10:06:50" or "2026-03-14T10:06:50Z".
std::int64_t secondsOf(const std::string& text) {
  std::tm parts{};
  if (::strptime(text.c_str(), text.find('T') != std::string::npos ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%d %H:%M:%S",
                 &parts) == nullptr) {
    ADD_FAILURE() << "not a time: " << text;
    return -1;
  }
  return ::timegm(&parts);
}

system_clock::time_point at(const char* text) { return system_clock::from_time_t(secondsOf(text)); }

// The scenario's interval events (start, end, total) and whether a count
// event came after the last of them.
struct Record {
  struct Interval {
    std::int64_t start = 0;
    std::int64_t end = 0;
    int total = 0;
  };
  std::vector<Interval> intervals;
  bool countedSinceLastInterval = false;
};

Record readRecord(const e2e::SimulatedDevice& device) {
  Record record;
  for (const e2e::SentEvent& sent : e2e::sentEvents(device.readFile("/sim/events.jsonl").value_or(""))) {
    if (sent.event.find("Scenario2") == std::string::npos) continue;
    if (sent.values.count("start") > 0) {
      record.intervals.push_back({secondsOf(sent.value("start")), secondsOf(sent.value("end")),
                                  std::stoi(sent.value("total"))});
      record.countedSinceLastInterval = false;
    } else if (sent.values.count("reason") > 0) {
      record.countedSinceLastInterval = true;
    }
  }
  return record;
}

// Human counts per bucket start of a long-term crossline history file.
std::map<std::int64_t, unsigned> historyBuckets(const std::string& bytes) {
  std::map<std::int64_t, unsigned> buckets;
  if (bytes.size() < 16) return buckets;
  std::uint32_t pageSize = 0;
  std::memcpy(&pageSize, bytes.data(), 4);
  for (std::size_t at = pageSize, slot = 0; at + 16 <= bytes.size(); at += 16, ++slot) {
    std::uint16_t epoch = 0, human = 0;
    std::memcpy(&epoch, &bytes[at], 2);
    if (epoch == 0) continue;
    std::memcpy(&human, &bytes[at + 4], 2);
    buckets[(static_cast<std::int64_t>(slot) + 3360 * (epoch - 1)) * 900] = human;
  }
  return buckets;
}

class ScenewatchClock : public ::testing::Test {};

TEST_F(ScenewatchClock, IntervalsAndHistoryFollowAWallClockSetForwardFrom1970AndBackAnHour) {
  e2e::SimulatedDevice device;
  std::filesystem::copy_file(std::string(SW_SOURCE_DIR) + "/sim/scenes/crossing.jsonl", device.at("/sim/scene.jsonl"));
  device.writeFile("/usr/local/packages/scenewatch/localdata/config.json", countingConfiguration);
  e2e::WallClock wall(device.root() / "wall_clock", SW_WALL_CLOCK_SHIM);
  wall.set(at("1970-01-01 00:00:30"));
  const system_clock::time_point network = at("2026-03-14 10:06:55");

  std::map<std::string, std::string> environment = wall.environment();
  environment["LD_LIBRARY_PATH"] = SW_PLATFORM_LIBRARY_DIR;
  bool reachedTheEnd = false;
  const e2e::Run run = device.runScenewatchWith(
      [&](e2e::ChildProcess& child, const std::string& ready) {
        if (!child.waitForFileWhileRunning(ready, 120000)) return;
        // Waits, with a generous limit, until the record shows what is wanted.
        const auto waitFor = [&](const std::function<bool(const Record&)>& done) {
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
          while (std::chrono::steady_clock::now() < deadline) {
            if (done(readRecord(device))) return true;
            child.waitForFileWhileRunning(ready + ".never", 200);
          }
          ADD_FAILURE() << "waited in vain; events:\n" << device.readFile("/sim/events.jsonl").value_or("");
          return false;
        };
        // In 1970: a first interval, then a count in the next one.
        if (!waitFor([](const Record& r) { return !r.intervals.empty() && r.countedSinceLastInterval; })) return;
        wall.set(network);
        // At the network's time: a whole minute, then a count in the next one.
        const std::int64_t networkSeconds = system_clock::to_time_t(network);
        if (!waitFor([&](const Record& r) {
              return !r.intervals.empty() && r.intervals.back().start >= networkSeconds &&
                     r.intervals.back().end - r.intervals.back().start == 60 && r.countedSinceLastInterval;
            }))
          return;
        // About an hour back, to ten seconds before a whole minute.
        wall.set(std::chrono::floor<std::chrono::minutes>(wall.now() - std::chrono::hours(1)) +
                 std::chrono::seconds(50));
        // Then: the interval in progress, then the first one of the new stretch.
        const std::size_t before = readRecord(device).intervals.size();
        if (!waitFor([&](const Record& r) { return r.intervals.size() >= before + 2; })) return;
        reachedTheEnd = true;
      },
      environment);
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(reachedTheEnd) << run.err;

  // Each interval by the stretch of wall time it belongs to: 1970, the
  // network's time, an hour before it.
  const std::int64_t networkSeconds = system_clock::to_time_t(network);
  const auto stretchOf = [&](std::int64_t seconds) {
    if (seconds < networkSeconds - 2 * 3600) return 0;
    return seconds >= networkSeconds ? 1 : 2;
  };
  const Record record = readRecord(device);
  std::vector<std::vector<Record::Interval>> stretches(3);
  int last = 0;
  for (const Record::Interval& interval : record.intervals) {
    const int stretch = stretchOf(interval.start);
    EXPECT_GE(stretch, last) << "an interval of an earlier stretch came after a later one: " << interval.start;
    last = stretch;
    stretches[static_cast<std::size_t>(stretch)].push_back(interval);
  }
  // Every minute of each stretch has its interval, once; each ends on a whole
  // minute and, but for the first of a stretch, lasts the whole minute.
  for (std::size_t s = 0; s < stretches.size(); ++s) {
    SCOPED_TRACE("stretch " + std::to_string(s));
    ASSERT_FALSE(stretches[s].empty());
    for (std::size_t i = 0; i < stretches[s].size(); ++i) {
      const Record::Interval& interval = stretches[s][i];
      EXPECT_EQ(interval.end % 60, 0) << interval.end;
      if (i == 0) {
        EXPECT_GT(interval.end, interval.start);
        EXPECT_LE(interval.end - interval.start, 60);
      } else {
        EXPECT_EQ(interval.start, stretches[s][i - 1].end);
        EXPECT_EQ(interval.end - interval.start, 60) << interval.start;
      }
    }
  }
  EXPECT_GE(stretches[0].front().start, secondsOf("1970-01-01 00:00:30"));
  EXPECT_GE(stretches[1].front().start, networkSeconds);
  EXPECT_GE(stretches[2].front().start, networkSeconds - 3600);
  // The intervals the steps cut short carry their counts.
  EXPECT_GE(stretches[0].back().total, 1);
  EXPECT_GE(stretches[1].back().total, 1);

  // The history: one bucket per stretch, each holding what the stretch's
  // intervals reported (the last stretch counts on after its last interval).
  const std::map<std::int64_t, unsigned> buckets = historyBuckets(device.readFile(historyFile).value_or(""));
  const std::int64_t quarter = networkSeconds - networkSeconds % 900;
  std::vector<std::int64_t> starts;
  for (const auto& [start, count] : buckets) starts.push_back(start);
  EXPECT_EQ(starts, (std::vector<std::int64_t>{0, quarter - 3600, quarter}));
  const auto reported = [&](std::size_t s) {
    unsigned sum = 0;
    for (const Record::Interval& interval : stretches[s]) sum += static_cast<unsigned>(interval.total);
    return sum;
  };
  const auto counted = [&](std::int64_t start) {
    const auto found = buckets.find(start);
    return found == buckets.end() ? 0u : found->second;
  };
  EXPECT_EQ(counted(0), reported(0));
  EXPECT_EQ(counted(quarter), reported(1));
  EXPECT_GE(counted(quarter - 3600), reported(2));
}

}  // namespace
