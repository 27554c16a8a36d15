// What a visual-confirmation frame costs per scene.
//   Serialize:   one analysed scene of N alarming people with icons, trails
//                on, through the frame serializer;
//   BuildString: a string of the same length appended from pieces of the
//                same sizes, the floor any text writer pays.
// Both report bytes per scene; after the runs the bench prints each ratio.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/Numbers.h"
#include "bench/RateKeeper.h"
#include "overlay/svg/VisualConfirmationSvgSerializer.h"

namespace {

const std::vector<int> kObjects = {10, 100, 500};

std::vector<scw::AnalyzedSceneObject> scene(int count) {
  Numbers numbers(static_cast<std::uint64_t>(count));
  std::vector<scw::AnalyzedSceneObject> objects;
  for (int i = 0; i < count; ++i) {
    const float x = numbers.between(-0.9f, 0.8f);
    const float y = numbers.between(-0.9f, 0.7f);
    scw::AnalyzedSceneObject object(ovk::Geometry::Polygon(x, x + 0.1f, y, y + 0.2f));
    object.classScores = {{"human", 0.9f}};
    object.alarmDetectionState = {true, false};
    object.id = i;
    std::vector<scw::TrailEntry> trail;
    // Eight trail points lead up to the object, 0.02 apart in x and 100'000 apart in time: t = 0
    // lies at x - 0.16 with time 0, t = 7 at x - 0.02 with time 700'000. Both callers serialize at
    // 800'000, after the last point.
    for (int t = 0; t < 8; ++t) trail.push_back({{x - 0.02f * static_cast<float>(8 - t), y}, t * 100'000LL, 0});
    object.trail = trail;
    objects.push_back(std::move(object));
  }
  return objects;
}

scw::VisualConfirmationSvgSerializer serializer() {
  const scw::DefaultVisualConfirmationStylingFactory factory(true);
  scw::VisualConfirmationSvgSerializer made(*factory.createVisualConfirmationStyling(),
                                            *factory.createVisualConfirmationIconFactory(),
                                            *factory.createVisualConfirmationAllIconsFactory());
  made.trailsEnabled = true;
  return made;
}

// Must pass the same arguments as the timed call in BM_Serialize; otherwise the string floor and
// the printed byte count would describe other output than the one measured.
std::vector<std::string> frame(int count) {
  auto writer = serializer();
  return writer.serialize(scene(count), 800'000, scw::VisualConfirmationState::classes, 0, 1.0f, {"human"});
}

std::size_t bytes(const std::vector<std::string>& chunks) {
  std::size_t total = 0;
  for (const auto& chunk : chunks) total += chunk.size();
  return total;
}

void BM_Serialize(benchmark::State& state) {
  const auto objects = scene(static_cast<int>(state.range(0)));
  // Scene and writer are built before the loop, which keeps their setup out of the timing.
  auto writer = serializer();
  std::size_t written = 0;
  for (auto _ : state) {
    const auto chunks =
        writer.serialize(objects, 800'000, scw::VisualConfirmationState::classes, 0, 1.0f, {"human"});
    // Overwritten on each pass, so the counter holds the size of one scene, not a sum over the
    // iterations.
    written = bytes(chunks);
    benchmark::DoNotOptimize(chunks.data());
  }
  state.counters["bytes_per_scene"] = static_cast<double>(written);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Serialize)->ArgName("objects")->Arg(10)->Arg(100)->Arg(500);

void BM_BuildString(benchmark::State& state) {
  // The same pieces the serializer appends, as plain copies.
  std::vector<std::string> pieces;
  for (const auto& chunk : frame(static_cast<int>(state.range(0)))) {
    // Cuts each chunk separately: 400 bytes give pieces of 160, 160 and 80, and an empty chunk
    // gives none.
    for (std::size_t at = 0; at < chunk.size(); at += 160) pieces.push_back(chunk.substr(at, 160));
  }
  std::size_t written = 0;
  for (auto _ : state) {
    // Starts empty and without a reserve, so the string's growth is part of the measured cost.
    std::string text;
    for (const auto& piece : pieces) text += piece;
    written = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes_per_scene"] = static_cast<double>(written);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildString)->ArgName("objects")->Arg(10)->Arg(100)->Arg(500);

void printRatios(const RateKeeper& reporter) {
  // The counts have to match the Arg values of both benchmarks, because the rates are looked up by
  // the name built here. A count with either rate missing prints nothing.
  for (int n : kObjects) {
    const std::string args = "objects:" + std::to_string(n);
    const auto serialize = reporter.rate("BM_Serialize", args);
    const auto build = reporter.rate("BM_BuildString", args);
    if (!serialize || !build) continue;
    // One iteration counts as one item, so a rate is scenes per second and build over serialize is
    // the ratio of times: 1,000 against 50,000 scenes/s prints 50.0, with 1000.00 and 20.00 us.
    // The frame is serialized once more just for its length.
    std::printf("ratio serializer/string, %3d objects: %.1f (%.2f vs %.2f us per scene, %zu bytes)\n", n,
                *build / *serialize, 1e6 / *serialize, 1e6 / *build, bytes(frame(n)));
  }
}

}  // namespace

int main(int argc, char** argv) { return runAndReport(argc, argv, printRatios); }
