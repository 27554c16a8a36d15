// trackmerge's fusion cycle per paired scene (analyzers, synchronizer,
// association, system tracks, published scene) for 10 to 500 detections
// beside 10 to 999 tracker-only tracks that every tracker scene observes
// again (so each cycle associates against them), beside the same boxes
// through a plain all-pairs IoU association and through the synchronizer
// alone, in the same run; prints the ratios and the cost per detection
// relative to 10 detections (1.0 everywhere is linear).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Numbers.h"
#include "RateKeeper.h"
#include "ovk/geometry/Operations.h"
#include "ovk/sys/Log.h"
#include "trackmerge/tracking/FusionEngine.h"

namespace {

using namespace trackmerge;

using ovk::Geometry::Box;

constexpr std::int64_t kFrameUs = 100000;
constexpr int kStillIds = 100000;

// Boxes that walk to the right by a little every frame.
std::vector<Box> boxes(int count, int frame) {
  Numbers numbers(static_cast<std::uint64_t>(count));
  std::vector<Box> result;
  for (int i = 0; i < count; ++i) {
    const float x = numbers.between(-0.95f, 0.6f) + 0.001f * static_cast<float>(frame % 200);
    const float y = numbers.between(-0.95f, 0.8f);
    result.push_back(Box{x, y + 0.15f, x + 0.08f, y});
  }
  return result;
}

// The still objects from id 100000, then the moving ones from firstId.
KinetScene kinetScene(const std::vector<Box>& objects, int firstId, std::int64_t micros,
                      const std::vector<Box>& still = {}) {
  KinetScene scene;
  scene.channel = 1;
  scene.timestamp = std::chrono::microseconds(micros);
  scene.objects.reserve(objects.size() + still.size());
  auto add = [&](const std::vector<Box>& boxes, int fromId) {
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      KinetObject object;
      object.id = fromId + static_cast<int>(i);
      object.timestamp = std::chrono::microseconds(micros);
      object.shape = ovk::Geometry::boxToPolygon(boxes[i]);
      scene.objects.push_back(std::move(object));
    }
  };
  add(still, kStillIds);
  add(objects, firstId);
  return scene;
}

VodScene vodScene(const std::vector<Box>& objects, std::int64_t nanos) {
  VodScene scene;
  scene.channel = 1;
  scene.timestamp = std::chrono::nanoseconds(nanos);
  for (std::size_t i = 0; i < objects.size(); ++i) {
    VodDetection detection;
    detection.id = static_cast<int>(i) + 1;
    detection.box = objects[i];
    detection.className = "human";
    detection.score = 90;
    detection.status = 2;
    scene.detections.push_back(std::move(detection));
  }
  return scene;
}

void BM_FusionCycle(benchmark::State& state) {
  const int detections = static_cast<int>(state.range(0));
  const int tracks = static_cast<int>(state.range(1));
  std::size_t published = 0;
  NN_ChannelFusion fusion(NN_FusionConfig::parse(getDefaultFusionConfigJson()),
                          [&](FusedScene scene) { published += scene.objects.size(); }, 1);
  // Tracker-only tracks of still objects beside the moving ones; every
  // tracker scene below sees them again.
  const std::vector<Box> still = boxes(tracks, 0);
  fusion.handleKinetSceneMessage(KinetSceneMessage(kinetScene({}, 1, 0, still)));
  fusion.handleKinetSceneMessage(KinetSceneMessage(kinetScene({}, 1, kFrameUs, still)));
  fusion.handleVodSceneMessage(VodSceneMessage(vodScene({}, kFrameUs * 500)));
  int frame = 1;
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<Box> now = boxes(detections, frame);
    KinetSceneMessage kinet(kinetScene(now, 1, (frame + 1) * kFrameUs, still));
    VodSceneMessage vod(vodScene(now, (frame * kFrameUs + kFrameUs / 2) * 1000));
    state.ResumeTiming();
    fusion.handleKinetSceneMessage(kinet);
    fusion.handleVodSceneMessage(vod);
    ++frame;
  }
  if (published == 0) state.SkipWithError("nothing was published");
  benchmark::DoNotOptimize(published);
  state.SetItemsProcessed(state.iterations());
}

// The raw association: every detection box against every tracker box.
void BM_RawAssociation(benchmark::State& state) {
  const int detections = static_cast<int>(state.range(0));
  int frame = 1;
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<Box> now = boxes(detections, frame++);
    state.ResumeTiming();
    int paired = 0;
    for (const Box& detection : now) {
      float best = 0.2f;
      for (const Box& tracker : now) best = std::max(best, ovk::Geometry::intersectionOverUnion(detection, tracker));
      paired += best > 0.2f;
    }
    benchmark::DoNotOptimize(paired);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SynchronizerAlone(benchmark::State& state) {
  const int detections = static_cast<int>(state.range(0));
  SceneSynchronizer synchronizer;
  synchronizer.updateWithKinet(std::make_shared<KinetScene>(kinetScene(boxes(detections, 0), 1, kFrameUs)));
  int frame = 1;
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<Box> now = boxes(detections, frame);
    auto kinet = std::make_shared<KinetScene>(kinetScene(now, 1, (frame + 1) * kFrameUs));
    auto vod = std::make_shared<VodScene>(vodScene(now, (frame * kFrameUs + kFrameUs / 2) * 1000));
    state.ResumeTiming();
    synchronizer.updateWithKinet(std::move(kinet));
    synchronizer.updateWithVodScene(std::move(vod));
    benchmark::DoNotOptimize(synchronizer.getSyncedMessage());
    ++frame;
  }
  state.SetItemsProcessed(state.iterations());
}

const std::vector<std::int64_t> kDetections = {10, 50, 200, 500};

BENCHMARK(BM_FusionCycle)
    ->ArgNames({"detections", "tracks"})
    ->ArgsProduct({kDetections, {10, 100, 999}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawAssociation)->ArgName("detections")->ArgsProduct({kDetections})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SynchronizerAlone)->ArgName("detections")->ArgsProduct({kDetections})->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ovk::log::CaptureForTest quiet;  // the size limit warns every cycle at 999 tracks
  RateKeeper reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);
  for (std::int64_t detections : kDetections) {
    const std::string d = "detections:" + std::to_string(detections);
    const auto raw = reporter.rate("BM_RawAssociation", d);
    const auto sync = reporter.rate("BM_SynchronizerAlone", d);
    for (int tracks : {10, 100, 999}) {
      const std::string t = "/tracks:" + std::to_string(tracks);
      const auto cycle = reporter.rate("BM_FusionCycle", d + t);
      const auto smallest = reporter.rate("BM_FusionCycle", "detections:" + std::to_string(kDetections[0]) + t);
      if (!cycle || !raw || !sync || !smallest) continue;
      // Cycles per second at the smallest count over those here, per detection.
      const double perDetection = (*smallest / *cycle) * static_cast<double>(kDetections[0]) /
                                  static_cast<double>(detections);
      std::printf(
          "%3lld detections, %3d tracks: cycle takes %.1fx the raw association, %.1fx the synchronizer; "
          "%.2fx the cost per detection at %lld\n",
          static_cast<long long>(detections), tracks, *raw / *cycle, *sync / *cycle, perDetection,
          static_cast<long long>(kDetections[0]));
    }
  }
  benchmark::Shutdown();
  return 0;
}
