// What the video fusion costs per tracked scene, and where the exact union
// area of the overlap analysis stops being cheap.
//   VodKinetFusion:   one tracked scene of N moving detections (with a
//                     motion-tracker scene of the same objects before every
//                     other one) through the whole per-source fusion, beside
//                     a bare conversion of the same scene into a FusedScene.
//   areaOfUnion:      N mutually overlapping boxes by inclusion-exclusion,
//                     beside a sweep line computing the same area.
//   crowd:            one scene pair (a motion-tracker scene, then a tracked
//                     scene) of N detections all overlapping each other,
//                     N = 10 to 400, through the whole per-source fusion,
//                     beside the plain IoU pass (every detection against
//                     every motion-tracker box) of the same scene.
// Both union forms must agree, or the program fails before measuring. After
// the runs it prints each ratio.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/Numbers.h"
#include "bench/RateKeeper.h"
#include "fusion/VodKinetFusion.h"
#include "fusion/boxes/BoxUtility.h"
#include "ovk/geometry/Operations.h"

namespace {

using ovk::Geometry::Box;
using namespace std::chrono_literals;

constexpr int kFrames = 64;  // a loop of frames; times keep growing across loops
constexpr std::int64_t kFrameNs = 100'000'000;

// The fusion's settings as the package ships them, in code.
scw::FusionConfig benchConfig() {
  scw::FusionConfig config;
  config.classificationAnalyzer.classScorePrecisionThresholds = {{"human", 0.8f}, {"car", 0.8f}};
  config.trackOverlapFilter = {5, 0.8f, 0.3f, 42.0f, 2000ms, {"human"}};
  auto& overlap = config.trackKinetOverlapAnalyzer;
  overlap.requireTrackConfidence = true;
  overlap.iou = {{"human", 0.3f}, {"vehicle", 0.3f}};
  overlap.minNbrOverlaps = 3;
  overlap.overlapMemoryInMs = 1000;
  overlap.syncPolicy = "latest";
  overlap.longLivedTrackThreshold = 30;
  overlap.longLivedTrackHistory = 10;
  overlap.memoryInMs = 3000ms;
  overlap.minUniqueTrackBoxes = 3;
  overlap.minUniqueTrackBoxIou = 0.9f;
  auto& distance = config.trackTravelDistanceAnalyzer;
  distance.requireTrackConfidence = true;
  distance.trailSize = 20;
  distance.minDistance = {{"human", 0.05f}, {"vehicle", 0.1f}};
  distance.minDistanceMotion = {{"human", 0.02f}, {"vehicle", 0.05f}};
  distance.minDistanceScale = {{"human", 1.0f}, {"vehicle", 1.0f}};
  distance.aspectRatioTolerance = 0.5f;
  distance.memoryInMs = 3000ms;
  auto& velocity = config.trackVelocityEstimator;
  velocity.requireTrackConfidence = true;
  velocity.trailSize = {{"human", 10}, {"vehicle", 10}};
  velocity.intervalScaleInStandardDeviations = 2.0;
  velocity.memoryInMs = 3000ms;
  return config;
}

// kFrames tracked scenes of n detections walking across the image.
std::vector<scw::TrackedVodScene> makeScenes(int n) {
  Numbers random(20261214);
  struct Walker {
    float x, y, vx, vy, width, height;
    const char* className;
  };
  std::vector<Walker> walkers;
  for (int i = 0; i < n; ++i) {
    const bool human = i % 3 != 2;
    walkers.push_back({random.between(-0.9f, 0.9f), random.between(-0.9f, 0.9f), random.between(-0.02f, 0.02f),
                       random.between(-0.02f, 0.02f), human ? 0.08f : 0.25f, human ? 0.3f : 0.15f,
                       human ? "human" : "car"});
  }
  std::vector<scw::TrackedVodScene> scenes(kFrames);
  for (int frame = 0; frame < kFrames; ++frame) {
    scw::TrackedVodScene& scene = scenes[static_cast<std::size_t>(frame)];
    scene.sourceId = 1;
    for (int i = 0; i < n; ++i) {
      const Walker& w = walkers[static_cast<std::size_t>(i)];
      const float x = w.x + w.vx * static_cast<float>(frame);
      const float y = w.y + w.vy * static_cast<float>(frame);
      scw::TrackedObjectDetection detection;
      detection.trackId = i + 1;
      detection.box = {x - w.width / 2, y + w.height / 2, x + w.width / 2, y - w.height / 2};
      detection.score = 85.0f;
      detection.className = w.className;
      detection.isTrackConfident = true;
      scene.objects.push_back(detection);
    }
  }
  return scenes;
}

// The motion tracker's view of a scene: the same boxes, slightly larger.
std::shared_ptr<scw::VideoSceneMessage> kinetOf(const scw::TrackedVodScene& tracked) {
  auto scene = std::make_unique<ovk::Video::Scene>();
  scene->source = 1;
  scene->timestamp = tracked.timestamp / 1000;
  for (const auto& detection : tracked.objects) {
    auto object = std::make_unique<ovk::Video::Object>();
    object->id = detection.trackId + 1000;
    object->timestamp = scene->timestamp;
    object->polygon = std::make_unique<ovk::Geometry::Polygon>(detection.box.left - 0.01f, detection.box.right + 0.01f,
                                                               detection.box.bottom - 0.01f, detection.box.top + 0.01f);
    scene->objects.push_back(std::move(object));
  }
  return std::make_shared<scw::VideoSceneMessage>(std::move(scene));
}

// The scenes in a loop through one fusion, a motion-tracker scene of the
// same objects before every kinetEvery-th tracked scene.
void runFusion(benchmark::State& state, const std::vector<scw::TrackedVodScene>& scenes, int kinetEvery) {
  std::size_t objects = 0;
  scw::VodKinetFusion fusion(benchConfig(), scw::PrecisionRecallCurveMap({}, {{"human", 50.0f}, {"car", 50.0f}}), 1,
                             [&objects](scw::FusedScene scene) { objects += scene.objects.size(); });
  std::int64_t frame = 0;
  for (auto _ : state) {
    scw::TrackedVodScene scene = scenes[static_cast<std::size_t>(frame % kFrames)];
    scene.timestamp = (frame + 1) * kFrameNs;
    if (frame % kinetEvery == 0) fusion.update(kinetOf(scene));
    fusion.update(std::make_shared<scw::TrackedSceneMessage>(1, std::move(scene)));
    ++frame;
  }
  benchmark::DoNotOptimize(objects);
  state.SetItemsProcessed(state.iterations());
}

void BM_VodKinetFusion(benchmark::State& state) { runFusion(state, makeScenes(static_cast<int>(state.range(0))), 2); }

// The same scene turned into a FusedScene with nothing analysed.
void BM_BareConversion(benchmark::State& state) {
  const auto scenes = makeScenes(static_cast<int>(state.range(0)));
  std::size_t objects = 0;
  std::int64_t frame = 0;
  for (auto _ : state) {
    scw::TrackedVodScene scene = scenes[static_cast<std::size_t>(frame % kFrames)];
    scene.timestamp = (frame + 1) * kFrameNs;
    if (frame % 2 == 0) benchmark::DoNotOptimize(kinetOf(scene));
    const auto message = std::make_shared<scw::TrackedSceneMessage>(1, std::move(scene));
    const scw::TrackedVodScene& tracked = message->getTrackedScene();
    scw::FusedScene fused;
    fused.deviceNbr = 1;
    fused.timestamp = tracked.timestamp / 1000;
    fused.fusionProfile = "video";
    for (const auto& detection : tracked.objects) {
      scw::FusedObject object;
      object.id = detection.trackId;
      object.timestamp = fused.timestamp;
      object.polygon = ovk::Geometry::Polygon(detection.box.left, detection.box.right, detection.box.bottom,
                                              detection.box.top);
      object.tags = std::set<std::string>{"trackIsConfident"};
      object.confident = detection.isTrackConfident;
      object.classScores = {{detection.className, detection.score}};
      object.attributes = detection.attributes;
      fused.objects.push_back(std::move(object));
    }
    objects += fused.objects.size();
    benchmark::DoNotOptimize(fused);
    ++frame;
  }
  benchmark::DoNotOptimize(objects);
  state.SetItemsProcessed(state.iterations());
}

// n detections around one point, each overlapping all others, drifting a
// little from frame to frame.
std::vector<scw::TrackedVodScene> makeCrowd(int n) {
  Numbers random(static_cast<std::uint64_t>(n) * 104729);
  std::vector<scw::TrackedVodScene> scenes(kFrames);
  std::vector<Box> boxes;
  for (int i = 0; i < n; ++i) {
    boxes.push_back({random.between(-0.5f, -0.05f), random.between(0.05f, 0.5f), random.between(0.05f, 0.5f),
                     random.between(-0.5f, -0.05f)});
  }
  for (int frame = 0; frame < kFrames; ++frame) {
    scw::TrackedVodScene& scene = scenes[static_cast<std::size_t>(frame)];
    scene.sourceId = 1;
    const float shift = 0.002f * static_cast<float>(frame % 8);
    for (int i = 0; i < n; ++i) {
      const Box& b = boxes[static_cast<std::size_t>(i)];
      scw::TrackedObjectDetection detection;
      detection.trackId = i + 1;
      detection.box = {b.left + shift, b.top, b.right + shift, b.bottom};
      detection.score = 85.0f;
      detection.className = i % 3 == 2 ? "car" : "human";
      detection.isTrackConfident = true;
      scene.objects.push_back(detection);
    }
  }
  return scenes;
}

void BM_CrowdFusion(benchmark::State& state) { runFusion(state, makeCrowd(static_cast<int>(state.range(0))), 1); }

// The same scene pair, each detection's IoU with every motion-tracker box.
void BM_PlainIoU(benchmark::State& state) {
  const auto scenes = makeCrowd(static_cast<int>(state.range(0)));
  std::int64_t frame = 0;
  for (auto _ : state) {
    scw::TrackedVodScene scene = scenes[static_cast<std::size_t>(frame % kFrames)];
    scene.timestamp = (frame + 1) * kFrameNs;
    const auto kinet = kinetOf(scene);
    float total = 0.0f;
    for (const auto& detection : scene.objects) {
      for (const auto& object : kinet->getScene().objects) {
        const ovk::Geometry::Polygon& p = *object->polygon;
        total += ovk::Geometry::intersectionOverUnion(
            detection.box, Box{p.getMinX(), p.getMaxY(), p.getMaxX(), p.getMinY()});
      }
    }
    benchmark::DoNotOptimize(total);
    ++frame;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_CrowdFusion)->ArgName("crowd")->Arg(10)->Arg(50)->Arg(100)->Arg(200)->Arg(400)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainIoU)->ArgName("crowd")->Arg(10)->Arg(50)->Arg(100)->Arg(200)->Arg(400)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_VodKinetFusion)->ArgName("detections")->Arg(5)->Arg(20)->Arg(50)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareConversion)->ArgName("detections")->Arg(5)->Arg(20)->Arg(50)->Arg(100)->Unit(benchmark::kMicrosecond);

// n boxes around one point, each overlapping all others.
std::vector<Box> overlappingBoxes(int n) {
  Numbers random(static_cast<std::uint64_t>(n) * 7919);
  std::vector<Box> boxes;
  for (int i = 0; i < n; ++i) {
    const float left = random.between(-0.5f, -0.05f), right = random.between(0.05f, 0.5f);
    const float bottom = random.between(-0.5f, -0.05f), top = random.between(0.05f, 0.5f);
    boxes.push_back({left, top, right, bottom});
  }
  return boxes;
}

// Area of the union by vertical slabs between neighbouring x edges, each
// summing the merged y intervals of the boxes spanning it.
double sweepLineArea(const std::vector<Box>& boxes) {
  std::vector<float> xs;
  for (const Box& box : boxes) {
    xs.push_back(box.left);
    xs.push_back(box.right);
  }
  std::sort(xs.begin(), xs.end());
  xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
  double area = 0.0;
  std::vector<std::pair<float, float>> spans;
  for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
    spans.clear();
    for (const Box& box : boxes) {
      if (box.left <= xs[i] && xs[i + 1] <= box.right) spans.emplace_back(box.bottom, box.top);
    }
    std::sort(spans.begin(), spans.end());
    double covered = 0.0;
    float low = 0.0f, high = 0.0f;
    bool open = false;
    for (const auto& [bottom, top] : spans) {
      if (open && bottom <= high) {
        high = std::max(high, top);
        continue;
      }
      if (open) covered += high - low;
      low = bottom;
      high = top;
      open = true;
    }
    if (open) covered += high - low;
    area += covered * static_cast<double>(xs[i + 1] - xs[i]);
  }
  return area;
}

void BM_AreaOfUnion(benchmark::State& state) {
  const auto boxes = overlappingBoxes(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(scw::BoxUtility::areaOfUnion(boxes));
  state.SetItemsProcessed(state.iterations());
}

void BM_SweepLine(benchmark::State& state) {
  const auto boxes = overlappingBoxes(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(sweepLineArea(boxes));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_AreaOfUnion)->ArgName("boxes")->DenseRange(4, 20, 4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SweepLine)->ArgName("boxes")->DenseRange(4, 20, 4)->Unit(benchmark::kMicrosecond);

bool unionFormsAgree() {
  for (int n = 4; n <= 20; n += 4) {
    const auto boxes = overlappingBoxes(n);
    const double exact = scw::BoxUtility::areaOfUnion(boxes);
    const double swept = sweepLineArea(boxes);
    std::printf("union of %d boxes: inclusion-exclusion %.6f, sweep line %.6f\n", n, exact, swept);
    if (std::fabs(exact - swept) > 1e-3 * std::max(1.0, swept)) return false;
  }
  return true;
}

void printRatios(const RateKeeper& reporter) {
  for (int n : {5, 20, 50, 100}) {
    const std::string args = "detections:" + std::to_string(n);
    const auto fusion = reporter.rate("BM_VodKinetFusion", args);
    const auto bare = reporter.rate("BM_BareConversion", args);
    if (!fusion || !bare) continue;
    std::printf("ratio fusion/bare, %3d detections: %.1f (%.2f vs %.2f us per scene)\n", n, *bare / *fusion,
                1e6 / *fusion, 1e6 / *bare);
  }
  for (int n : {10, 50, 100, 200, 400}) {
    const std::string args = "crowd:" + std::to_string(n);
    const auto fusion = reporter.rate("BM_CrowdFusion", args);
    const auto plain = reporter.rate("BM_PlainIoU", args);
    if (!fusion || !plain) continue;
    std::printf("crowd of %3d overlapping detections: fusion %9.1f us per scene, plain IoU pass %7.1f us, ratio %.1f\n",
                n, 1e6 / *fusion, 1e6 / *plain, *plain / *fusion);
  }
  for (int n = 4; n <= 20; n += 4) {
    const std::string args = "boxes:" + std::to_string(n);
    const auto exact = reporter.rate("BM_AreaOfUnion", args);
    const auto swept = reporter.rate("BM_SweepLine", args);
    if (!exact || !swept) continue;
    std::printf("ratio areaOfUnion/sweep line, %2d boxes: %.1f (%.3f vs %.3f us)\n", n, *swept / *exact, 1e6 / *exact,
                1e6 / *swept);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!unionFormsAgree()) {
    std::fprintf(stderr, "fusion_bench: the two union areas disagree\n");
    return 1;
  }
  std::fflush(stdout);
  return runAndReport(argc, argv, printRatios);
}
