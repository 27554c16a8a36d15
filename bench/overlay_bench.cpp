// What drawing the overlay costs: one render message of 10, 100 and 500
// alarming people with trails through the stream-drawer adapter into the
// cairo test plug-in, at 1920 × 1080 and 3840 × 2160, beside only clearing
// the same cairo surface, in the same run. After the runs it prints, per
// case, the time ratio render/clear.

#include <benchmark/benchmark.h>
#include <cairo.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/Numbers.h"
#include "config/Configuration.h"
#include "config/ConfigurationMessages.h"
#include "overlay/StreamDrawer.h"
#include "overlay/receivers/StreamDrawerAdapter.h"
#include "ovk/sys/Clock.h"

namespace {

namespace fs = std::filesystem;

// Benchmarks pass an index into this array, not a size: index 1 means 3840x2160. The same index
// ends up in the run names that main looks up.
const ovk::Resolution resolutions[] = {{1920, 1080}, {3840, 2160}};
// Filled by Recorder while the benchmarks run and read by main afterwards. Values are in the unit
// each benchmark is registered with, milliseconds for both, so the unit cancels in the quotient.
std::map<std::string, double> seconds;  // per case name, mean per iteration

std::int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(ovk::clock::steadyNow().time_since_epoch()).count();
}

// A device root with the package's icon masks and the plug-in in place.
void layOutDevice() {
  static bool done = false;
  // The benchmark library may call BM_Render several times, per case and while it settles the
  // iteration count, but the directory and the plug-in are set up once per process.
  if (done) return;
  done = true;
  char pattern[] = "/tmp/overlay-bench-XXXXXX";
  const char* root = mkdtemp(pattern);
  if (root == nullptr) std::abort();
  setenv("DEVICE_ROOT", root, 1);
  setenv("SCW_OVERLAY_PNG_PERIOD_MS", "off", 1);
  const fs::path masks = fs::path(root) / "usr/local/packages/scenewatch/resources/icon_masks";
  fs::create_directories(masks);
  // Without the recursive option this copies the files directly in the directory, not its
  // subdirectories.
  fs::copy(fs::path(SW_SOURCE_DIR) / "package/resources/icon_masks", masks);
  const fs::path plugin = fs::path(root) / "usr/local/packages/scenewatch/lib/libscw_stream_drawer_ovoverlay.so";
  fs::create_directories(plugin.parent_path());
  fs::copy_file(SW_PNG_PLUGIN, plugin);
  // The path is given as on the device, without the temporary root under which the plug-in was
  // just copied, so DEVICE_ROOT is set before this call.
  if (!scw::StreamDrawer::initialize("/usr/local/packages/scenewatch/lib/libscw_stream_drawer_ovoverlay.so")) {
    std::fprintf(stderr, "overlay_bench: the plug-in did not load\n");
    std::abort();
  }
}

std::shared_ptr<scw::RenderMessage> makeMessage(int objects) {
  Numbers random(20261214);
  const std::int64_t now = nowMicros();
  std::vector<scw::RenderObject> items;
  for (int i = 0; i < objects; ++i) {
    // The ranges leave room for the box: the right edge reaches at most 0.8 + 0.08 = 0.88 and the
    // larger y at most 0.7 + 0.2 = 0.9.
    const float x = random.between(-0.9f, 0.8f);
    const float y = random.between(-0.9f, 0.7f);
    scw::AnalyzedSceneObject object(ovk::Geometry::Polygon(x, x + 0.08f, y, y + 0.2f));
    object.id = i + 1;
    object.classScores = {{"human", 0.9f}};
    object.alarmDetectionState.triggered = true;
    std::vector<scw::TrailEntry> trail;
    for (int t = 0; t < 20; ++t) {
      // Oldest point first, 200 ms apart: t = 0 lies 0.2 left of x and 4 s before now, t = 19 lies
      // 0.01 left and 0.2 s before.
      trail.push_back({{x - 0.01f * static_cast<float>(20 - t), y - 0.005f * static_cast<float>(20 - t)},
                       now - 200000LL * (20 - t), 0});
    }
    object.trail = trail;
    items.emplace_back(std::move(object));
  }
  return std::make_shared<scw::RenderMessage>(1, now, std::move(items), std::vector<scw::RenderData>{});
}

void BM_Render(benchmark::State& state) {
  layOutDevice();
  const ovk::Resolution resolution = resolutions[state.range(1)];
  scw::VideoCapabilities video;
  video.sources[1].sensorAspectRatio.value =
      static_cast<float>(resolution.width) / static_cast<float>(resolution.height);
  // Not released: releasing the adapter would unload the plug-in.
  static auto* adapters = new std::vector<std::shared_ptr<scw::StreamDrawerAdapter>>();
  auto adapter = std::make_shared<scw::StreamDrawerAdapter>(
      "/usr/local/packages/scenewatch/resources/visual_log_config.json", true,
      scw::ParamSnapshot<scw::VideoCapabilities>(video));
  // Each call of this function adds one adapter, which then lives until the process ends.
  adapters->push_back(adapter);
  scw::Config::MotionScenario motion(1, "Motion", "motion", {1},
                                     scw::Config::IncludeArea({-1.0, -1.0, -1.0, 1.0, 1.0, 1.0, 1.0, -1.0}));
  motion.metadataOverlay = 1;
  // The configuration and the overlay options are delivered before the loop, so handling them is
  // not timed.
  adapter->receive(std::make_shared<scw::NewConfigurationMessage>(scw::Configuration(
      {scw::Config::Device(1, 0, "camera", true)}, scw::Config::Scenarios({}, {}, {}, {motion}),
      {scw::Config::StreamDrawing(1, false, {resolution})}, {})));
  adapter->receive(std::make_shared<scw::NewMetadataOverlayOptionsMessage>(scw::MetadataOverlayOptions{true, true}));
  // Built once, so the loop times handling the message and not making it.
  const auto message = makeMessage(static_cast<int>(state.range(0)));
  for (auto _ : state) adapter->handleRenderMessage(*message);
}

void BM_Clear(benchmark::State& state) {
  const ovk::Resolution resolution = resolutions[state.range(0)];
  // The surface the plug-in draws on, cleared the way it clears it.
  const std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, resolution.width, resolution.height), &cairo_surface_destroy);
  // Declared after the surface and therefore destroyed before it.
  const std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr(cairo_create(surface.get()), &cairo_destroy);
  cairo_set_source_rgba(cr.get(), 1, 0, 0, 1);
  for (auto _ : state) {
    // cairo skips clearing a surface it knows is clear: one pixel makes it work.
    cairo_rectangle(cr.get(), 0, 0, 1, 1);
    cairo_fill(cr.get());
    // Save and restore confine the clear operator to the paint. Otherwise the next iteration's
    // fill would clear too, and no pixel would be set.
    cairo_save(cr.get());
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr.get());
    cairo_restore(cr.get());
    benchmark::ClobberMemory();
  }
}

// Keeps each run's mean time per iteration, by name.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Runs without iterations have no mean and are left out. If a name is reported again, the
      // later time replaces the earlier.
      if (run.iterations > 0) seconds[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    // The base class still prints the usual console table.
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

// Six cases, named like BM_Render/100/1 for 100 objects at index 1. Main rebuilds these names, so
// changed arguments or added argument names must be matched there.
BENCHMARK(BM_Render)->ArgsProduct({{10, 100, 500}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Clear)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  std::printf("\nrender / clear (same surface size; resolution 0: 1920x1080, 1: 3840x2160)\n");
  for (const int objects : {10, 100, 500}) {
    for (const int resolution : {0, 1}) {
      const auto render =
          seconds.find("BM_Render/" + std::to_string(objects) + "/" + std::to_string(resolution));
      const auto clear = seconds.find("BM_Clear/" + std::to_string(resolution));
      // A case left out by a command-line filter has no entry, so its ratio is skipped; the last
      // test avoids dividing by zero.
      if (render == seconds.end() || clear == seconds.end() || clear->second <= 0) continue;
      std::printf("  %3d objects at %s: %.1f\n", objects, resolution == 0 ? "1920x1080" : "3840x2160",
                  render->second / clear->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
