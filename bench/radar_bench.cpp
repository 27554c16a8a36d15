// What one radar-video fusion cycle costs with n tracks, and how much of it
// is the assignment solver.
//   FusionCycle:  n video tracks held as system tracks, then one radar cycle
//                 of n radar tracks near them (association, fusion,
//                 management), with the solver and with the greedy
//                 association.
//   Solver:       the solver alone on the n x n cost matrix of that cycle.
//   RadarOnlyCycle: one radar scene of n tracks held as radar-only system
//                 tracks, then a radar cycle of one track (a crowd seen by the
//                 radar alone), with the solver and the greedy association.
//   WorstCycle:   3 s of scenes at 10 Hz from the video and the radar, each
//                 of n people (the radar's capped as the scene handler caps
//                 them), with the solver or the greedy association and the
//                 radar's ids kept or renewed every frame; its time is the
//                 slowest single cycle of the run.
// After the runs it prints the ratios cycle/solver and solver/greedy, and
// the worst cycles against the 100 ms frame budget with their growth from
// 100 to 500 people (5.0 is linear).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "bench/Numbers.h"
#include "bench/RateKeeper.h"
#include "radar/association/TrackAssociator.h"
#include "radar/handler/RadarVideoFusionSceneHandler.h"
#include "radar/module/FusionModule.h"

namespace {

using namespace scw::RadarVideoFusion;
using Tracks = std::vector<std::shared_ptr<Track>>;

const int kSizes[] = {10, 50, 100, 200, 400, 500, 512};

Config settings(bool jva) {
  Config c;
  c.moduleConfig.useJVA = jva;
  c.moduleConfig.splitGating = true;
  c.moduleConfig.gatingDistance = 2.5;
  c.moduleConfig.positionGatingDistance = 2.5;
  c.moduleConfig.velocityGatingSimilarity = 0.3;
  c.moduleConfig.velocityMinGatingLimit = 0.7;
  c.moduleConfig.systemTrackConfirmationLimitUpper = 0.95;
  c.moduleConfig.systemTrackConfirmationLimitLower = 0.5;
  return c;
}

// n people spread over the image; the radar's view of each lies a little off
// the camera's, so that neighbours gate too. Ids from firstId + 1.
Tracks scene(Source source, int n, double time, std::uint64_t seed, int firstId = 0) {
  Numbers random(seed);
  Tracks tracks;
  for (int i = 0; i < n; ++i) {
    Numbers place(static_cast<std::uint64_t>(i) * 7919 + 1);
    const double u = place.between(-0.95f, 0.95f) + random.between(-0.01f, 0.01f);
    const double v = place.between(-0.95f, 0.5f) + random.between(-0.01f, 0.01f);
    const double range = 5.0 + 40.0 * (0.5 - v / 2);
    Vector6 state;
    state << u, 0.02, v, 0.0, range, 0.0;
    Matrix6 covariance = Matrix6::Identity() * 1e-3;
    covariance(4, 4) = 4.0;
    auto track = std::make_shared<Track>(state, covariance, time, firstId + i + 1, source, CoordinateSystem::Camera,
                                         "human", 0.9, "unknown", 0, "unknown", 0, "unknown", 0);
    track->box = Eigen::Vector4d(u - 0.02, 0.04, v, 0.1);
    track->trackProbabilityGain = 2.0;
    tracks.push_back(track);
  }
  return tracks;
}

// Scene times far ahead of the steady clock, so that the scenes keep theirs.
constexpr double kStart = 1e9;

void BM_FusionCycle(benchmark::State& state) {
  const bool jva = state.range(0) != 0;
  const int n = static_cast<int>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    FusionModule module(settings(jva));
    Tracks video = scene(Source::Video, n, kStart, 1);
    module.cycle(Source::Video, kStart, video);
    Tracks radar = scene(Source::Radar, n, kStart + 0.1, 2);
    state.ResumeTiming();
    module.cycle(Source::Radar, kStart + 0.1, radar);
    benchmark::DoNotOptimize(module.systemTracks.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// The cost matrix of that radar cycle, padded as the solver takes it.
std::vector<double> costMatrix(int n) {
  FusionModule module(settings(true));
  Tracks video = scene(Source::Video, n, kStart, 1);
  module.cycle(Source::Video, kStart, video);
  Tracks radar = scene(Source::Radar, n, kStart + 0.1, 2);
  for (auto& t : radar) t->predict(kStart + 0.1);
  for (auto& s : module.systemTracks) s->predict(kStart + 0.1);
  CostMatrix cost;
  GateMatrix gate;
  ClassMatchMatrix classes;
  module.associator.sensorToSystemCostMatrix(radar, module.systemTracks, cost, gate, classes, Source::Radar);
  std::vector<double> flat(static_cast<size_t>(n) * static_cast<size_t>(n), blockedCost);
  for (size_t r = 0; r < cost.rows(); ++r) {
    for (size_t c = 0; c < cost.columns(); ++c) flat[r * static_cast<size_t>(n) + c] = cost[r][c];
  }
  return flat;
}

void BM_Solver(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<double> costs = costMatrix(n);
  std::vector<int> rowsol(static_cast<size_t>(n));
  for (auto _ : state) {
    JVA(n, costs.data(), rowsol.data());
    benchmark::DoNotOptimize(rowsol.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RadarOnlyCycle(benchmark::State& state) {
  const bool jva = state.range(0) != 0;
  const int n = static_cast<int>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    FusionModule module(settings(jva));
    Tracks crowd = scene(Source::Radar, n, kStart, 1);
    module.cycle(Source::Radar, kStart, crowd);
    Tracks one = scene(Source::Radar, 1, kStart + 0.01, 2);
    state.ResumeTiming();
    module.cycle(Source::Radar, kStart + 0.01, one);
    benchmark::DoNotOptimize(module.systemTracks.data());
  }
  state.SetItemsProcessed(state.iterations());
}

constexpr int kCap = static_cast<int>(scw::RadarVideoFusionSceneHandler::maxRadarObjectsPerScene);
constexpr double kFrameBudgetMs = 100.0;
// Worst cycle in ms by (solver, ids renewed, people).
std::map<std::tuple<bool, bool, int>, double> worstCycles;

void BM_WorstCycle(benchmark::State& state) {
  const bool jva = state.range(0) != 0;
  const bool renewed = state.range(1) != 0;
  const int n = static_cast<int>(state.range(2));
  const int radarObjects = std::min(n, kCap);
  double worst = 0.0;
  for (auto _ : state) {
    FusionModule module(settings(jva));
    worst = 0.0;
    auto timed = [&module, &worst](Source source, double time, Tracks& tracks) {
      const auto start = std::chrono::steady_clock::now();
      module.cycle(source, time, tracks);
      worst = std::max(worst, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    };
    for (int frame = 0; frame < 30; ++frame) {
      const double t = kStart + 0.1 * frame;
      Tracks video = scene(Source::Video, n, t, static_cast<std::uint64_t>(frame) + 1);
      timed(Source::Video, t, video);
      Tracks radar = scene(Source::Radar, radarObjects, t + 0.05, static_cast<std::uint64_t>(frame) + 100,
                           renewed ? frame * radarObjects : 0);
      timed(Source::Radar, t + 0.05, radar);
    }
    state.SetIterationTime(worst);
  }
  worstCycles[{jva, renewed, n}] = worst * 1e3;
  state.counters["worst_ms"] = worst * 1e3;
}

void worstArgs(benchmark::internal::Benchmark* b) {
  for (int jva : {0, 1}) {
    for (int renewed : {0, 1}) {
      for (int n : {100, 500, kCap}) b->Args({jva, renewed, n});
    }
  }
}

void cycleArgs(benchmark::internal::Benchmark* b) {
  for (int jva : {1, 0}) {
    for (int n : kSizes) b->Args({jva, n});
  }
}

BENCHMARK(BM_FusionCycle)->ArgNames({"jva", "tracks"})->Apply(cycleArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RadarOnlyCycle)->ArgNames({"jva", "tracks"})->Apply(cycleArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorstCycle)
    ->ArgNames({"jva", "renewed", "people"})
    ->Apply(worstArgs)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Solver)->ArgName("tracks")->Arg(10)->Arg(50)->Arg(100)->Arg(200)->Arg(400)->Arg(512)->Unit(
    benchmark::kMillisecond);

void printWorstCycles() {
  for (const bool jva : {false, true}) {
    for (const bool renewed : {false, true}) {
      const char* how = jva ? "solver" : "greedy";
      const char* ids = renewed ? "ids renewed" : "ids kept";
      const auto at = [&](int n) {
        const auto found = worstCycles.find({jva, renewed, n});
        return found == worstCycles.end() ? -1.0 : found->second;
      };
      if (at(100) < 0 || at(500) < 0 || at(kCap) < 0) continue;
      std::printf("worst cycle, %s, %s: %.2f ms at 100, %.2f ms at 500, %.2f ms at the cap of %d "
                  "(%.2f of the %.0f ms budget); 500/100: %.1f\n",
                  how, ids, at(100), at(500), at(kCap), kCap, at(kCap) / kFrameBudgetMs, kFrameBudgetMs,
                  at(500) / at(100));
    }
  }
}

void printRatios(const RateKeeper& reporter) {
  for (int n : kSizes) {
    const std::string tracks = "tracks:" + std::to_string(n);
    const auto withSolver = reporter.rate("BM_FusionCycle", "jva:1/" + tracks);
    const auto greedy = reporter.rate("BM_FusionCycle", "jva:0/" + tracks);
    const auto solver = reporter.rate("BM_Solver", tracks);
    if (withSolver && solver) {
      std::printf("ratio cycle/solver, %3d tracks: %.1f (%.3f vs %.3f ms)\n", n, *solver / *withSolver,
                  1e3 / *withSolver, 1e3 / *solver);
    }
    if (withSolver && greedy) {
      std::printf("ratio cycle with solver/greedy, %3d tracks: %.2f (%.3f vs %.3f ms)\n", n,
                  *greedy / *withSolver, 1e3 / *withSolver, 1e3 / *greedy);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  return runAndReport(argc, argv, [](RateKeeper& reporter) {
    printRatios(reporter);
    printWorstCycles();
  });
}
