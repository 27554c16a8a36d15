// What the counting histories cost, in the same run:
//   update:  ObjectCountingHistoryWriter::append of one scene's counts into a
//            long-term crossline file, beside a raw store of the same counts
//            into the same mapping doing the same work plainly (seconds,
//            slot, epoch check, name lookups, saturating sums);
//   read:    getFromInterval over a full 35-day file (3360 buckets) in hour
//            steps, beside a plain scan that sums the same entries per hour.
// It prints both throughput ratios (ours / plain) and the heap allocations counted per update (an
// update must allocate nothing). Files live under a temporary DEVICE_ROOT.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "bench/RateKeeper.h"
#include "counting/history/HistoryReader.h"
#include "counting/history/HistoryWriter.h"

namespace {

std::atomic<long> allocations{0};

}  // namespace

// Every allocation of the process is counted. The replacements pair malloc
// with free; GCC cannot tell once they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using boost::posix_time::ptime;
using scw::CrosslineHistoryReader;
using scw::CrosslineHistoryWriter;

constexpr unsigned int kBuckets = 3360;
constexpr unsigned int kSeconds = 900;
constexpr std::uint32_t kStart = 20000u * 86400u;  // a UTC midnight
const std::string kPrefix = "/history/crossline_counting_history_";
const std::set<std::string> kClasses = {"human", "bus", "car", "motorcycle_bicycle", "truck", "vehicle_other"};
const scw::HistoryCounts kCounts = {{"human", 1}, {"car", 1}};

ptime utc(std::uint32_t seconds) {
  return ptime(boost::gregorian::date(1970, 1, 1)) + boost::posix_time::seconds(seconds);
}

// A temporary device tree for the bench's files, removed at exit.
struct Tree {
  Tree() {
    char pattern[] = "/tmp/history_bench.XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    root = pattern;
    ::setenv("DEVICE_ROOT", root.c_str(), 1);
  }
  ~Tree() { std::filesystem::remove_all(root); }
  std::filesystem::path root;
};

Tree& tree() {
  static Tree instance;
  return instance;
}

// The full file: every bucket of 35 days written once.
CrosslineHistoryWriter& fullFile() {
  tree();
  static CrosslineHistoryWriter writer = [] {
    CrosslineHistoryWriter w(2, kClasses, kPrefix, kBuckets, kSeconds);
    for (std::uint32_t b = 0; b <= kBuckets; ++b) w.append(utc(kStart + b * kSeconds), kCounts);
    return w;
  }();
  return writer;
}

void BM_Update_Writer(benchmark::State& state) {
  tree();
  CrosslineHistoryWriter writer(1, kClasses, kPrefix, kBuckets, kSeconds);
  ptime at = utc(kStart);
  const auto second = boost::posix_time::seconds(1);
  for (auto _ : state) {
    writer.append(at, kCounts);
    at += second;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Update_Writer);

// The same update written plainly: whole seconds of the time, slot, epoch
// check, each counted name looked up among the six, a saturating sum.
int plainPosition(const std::string& name) {
  for (int p = 0; p < scw::historyClassCount; ++p)
    if (scw::historyClassNames()[p] == name) return p;
  return name == "vehicle" ? scw::historyClassCount - 1 : -1;
}

void BM_Update_RawStore(benchmark::State& state) {
  tree();
  CrosslineHistoryWriter writer(1, kClasses, kPrefix, kBuckets, kSeconds);
  auto* entries = &writer.writer.getAtIndex(0);
  const std::uint8_t mask = scw::HistoryClassifications(kClasses).pack();
  const ptime epoch(boost::gregorian::date(1970, 1, 1));
  ptime at = utc(kStart);
  const auto second = boost::posix_time::seconds(1);
  for (auto _ : state) {
    const auto t = static_cast<std::uint32_t>((at - epoch).total_microseconds() / 1000000);
    const unsigned long key = t / kSeconds;
    auto& entry = entries[key % kBuckets];
    const auto bucketEpoch = static_cast<std::uint16_t>(key / kBuckets + 1);
    std::uint16_t values[scw::historyClassCount] = {};
    for (const auto& [name, count] : kCounts) {
      const int p = plainPosition(name);
      if (p >= 0) values[p] = static_cast<std::uint16_t>(values[p] + count);
    }
    if (entry.epoch != bucketEpoch) {
      entry.epoch = bucketEpoch;
      entry.data.mask = mask;
      for (int p = 0; p < scw::historyClassCount; ++p) entry.data.counts.values[p] = values[p];
    } else {
      for (int p = 0; p < scw::historyClassCount; ++p)
        entry.data.counts.values[p] = static_cast<std::uint16_t>(std::min(entry.data.counts.values[p] + values[p], 65535));
    }
    benchmark::DoNotOptimize(entry);
    at += second;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Update_RawStore);

void BM_Read_GetFromInterval(benchmark::State& state) {
  fullFile();
  CrosslineHistoryReader reader(2, {}, kPrefix, kBuckets, kSeconds);
  const auto interval = reader.getDataInterval();
  for (auto _ : state) {
    auto entries =
        reader.getFromInterval(interval->second, interval->first, scw::ObjectCountingHistory::Resolution::oneHour);
    benchmark::DoNotOptimize(entries.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Read_GetFromInterval);

// The same entries summed per hour straight from the mapping.
void BM_Read_PlainScan(benchmark::State& state) {
  auto& writer = fullFile().writer;
  CrosslineHistoryReader reader(2, {}, kPrefix, kBuckets, kSeconds);
  const auto interval = reader.getDataInterval();
  const std::uint32_t first = interval->second, newest = interval->first;
  std::vector<std::array<std::uint32_t, scw::historyClassCount>> hours((newest - first) / 3600 + 1);
  for (auto _ : state) {
    for (auto& hour : hours) hour.fill(0);
    for (std::uint32_t t = first; t < newest - newest % 3600; t += kSeconds) {
      const auto& entry = writer.getAtIndex(t / kSeconds);
      if (entry.epoch != writer.getEpoch(t / kSeconds)) continue;
      auto& hour = hours[(t - first) / 3600];
      for (int p = 0; p < scw::historyClassCount; ++p) hour[p] += entry.data.counts.values[p];
    }
    benchmark::DoNotOptimize(hours.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Read_PlainScan);

// Allocations of a thousand updates after the file is open.
double allocationsPerUpdate() {
  tree();
  CrosslineHistoryWriter writer(3, kClasses, kPrefix, kBuckets, kSeconds);
  constexpr int kUpdates = 1000;
  std::vector<ptime> times;
  for (int i = 0; i < kUpdates; ++i) times.push_back(utc(kStart + static_cast<std::uint32_t>(i) * 7));
  const long before = allocations.load();
  for (const auto& at : times) writer.append(at, kCounts);
  return static_cast<double>(allocations.load() - before) / kUpdates;
}

void printRatios(const RateKeeper& reporter) {
  struct Pair {
    const char* label;
    const char* measured;
    const char* plain;
    const char* unit;
  };
  const Pair pairs[] = {
      {"updateOrInsert/raw store", "BM_Update_Writer", "BM_Update_RawStore", "ns per update"},
      {"getFromInterval/plain scan", "BM_Read_GetFromInterval", "BM_Read_PlainScan", "us per 35-day read"},
  };
  for (const auto& pair : pairs) {
    const auto measured = reporter.rate(pair.measured);
    const auto plain = reporter.rate(pair.plain);
    if (!measured || !plain) continue;
    const double scale = std::string(pair.unit).rfind("ns", 0) == 0 ? 1e9 : 1e6;
    // Throughput of ours over the plain side's: the goal is 0.5 or more.
    std::printf("ratio %s: %.3f (%.3f vs %.3f %s)\n", pair.label, *measured / *plain, scale / *measured,
                scale / *plain, pair.unit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const double perUpdate = allocationsPerUpdate();
  std::printf("heap allocations per update: %.3f (expected 0)\n", perUpdate);
  std::fflush(stdout);
  RateKeeper reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);
  printRatios(reporter);
  benchmark::Shutdown();
  return perUpdate == 0 ? 0 : 1;
}
