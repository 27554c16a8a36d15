// A stream-drawer plug-in for tests and the demo: it draws each camera's
// renderables on a cairo canvas at the resolution given to setup and, on a
// simulated device, writes the picture to DEVICE_ROOT/sim/overlay/camera<N>.png
// at most once per period (SCW_OVERLAY_PNG_PERIOD_MS, default 1000; "off"
// writes none, as benchmarks want).
//
// It keeps the plug-in contract: its initialisation registers the one
// implementation through the host's scw::setStreamDrawerImpl, its
// finalisation deletes it and unregisters.
#include <cairo.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "overlay/StreamDrawer.h"
#include "overlay/testing/CairoCanvas.h"
#include "platform/drawpin/PinDrawingLibraries.h"

namespace {

using Renderables = std::vector<std::unique_ptr<scw::StreamDrawer::Renderable>>;
using Clock = std::chrono::steady_clock;

class PngStreamDrawer : public scw::StreamDrawerImpl {
 public:
  PngStreamDrawer() {
    const char* period = std::getenv("SCW_OVERLAY_PNG_PERIOD_MS");
    if (period != nullptr && std::string(period) == "off") {
      writes_ = false;
    } else if (period != nullptr && *period != '\0') {
      period_ = std::chrono::milliseconds(std::atol(period));
    }
    const char* root = std::getenv("DEVICE_ROOT");
    if (root != nullptr && *root != '\0') outputDir_ = std::string(root) + "/sim/overlay";
  }

  bool setup(const std::map<int, float>& sensorAspectRatios,
             const std::map<int, std::vector<ovk::Resolution>>& resolutions) override {
    sensorAspectRatios_ = sensorAspectRatios;
    resolutions_ = resolutions;
    return true;
  }

  void render(std::unique_ptr<scw::StreamDrawer::Renderable> renderable, int camera) override {
    cameras_[camera].renderables.push_back(std::move(renderable));
    draw(camera);
  }

  void render(Renderables& renderables, int camera) override { render(renderables, camera, true); }

  void render(Renderables& renderables, int camera, bool clear) override {
    Camera& state = cameras_[camera];
    if (clear) state.renderables.clear();
    for (auto& renderable : renderables) state.renderables.push_back(std::move(renderable));
    draw(camera);
  }

  bool canDrawInSpecifiedResolutions() override { return true; }

 private:
  struct Camera {
    Renderables renderables;
    std::unique_ptr<overlay::testing::CairoCanvas> canvas;
    bool written = false;
    Clock::time_point lastWrite;
  };

  ovk::Resolution resolutionOf(int camera) const {
    const auto found = resolutions_.find(camera);
    if (found == resolutions_.end() || found->second.empty()) return {1920, 1080};
    return found->second.front();
  }

  // The sensor's aspect against the picture's: 1 when they agree.
  float scaleOf(int camera, const ovk::Resolution& resolution) const {
    const auto found = sensorAspectRatios_.find(camera);
    if (found == sensorAspectRatios_.end() || resolution.height <= 0 || !(found->second > 0)) return 1.0f;
    return found->second / (static_cast<float>(resolution.width) / static_cast<float>(resolution.height));
  }

  void draw(int camera) {
    Camera& state = cameras_[camera];
    const ovk::Resolution resolution = resolutionOf(camera);
    if (resolution.width <= 0 || resolution.height <= 0) return;
    if (!state.canvas || state.canvas->getWidth() != resolution.width ||
        state.canvas->getHeight() != resolution.height) {
      state.canvas = std::make_unique<overlay::testing::CairoCanvas>(resolution.width, resolution.height);
    }
    state.canvas->clear();
    const float scale = scaleOf(camera, resolution);
    for (const auto& renderable : state.renderables) {
      renderable->render(*state.canvas, 0, false, scale);
      // A flagged box leaves the style dashed: each renderable starts afresh.
      state.canvas->resetTranslation();
      state.canvas->setLineStyle(scw::StreamDrawer::Canvas::LineStyle::Solid);
    }
    const Clock::time_point now = Clock::now();
    if (!writes_ || outputDir_.empty() || (state.written && now - state.lastWrite < period_)) return;
    ::mkdir((outputDir_.substr(0, outputDir_.rfind('/'))).c_str(), 0755);
    ::mkdir(outputDir_.c_str(), 0755);
    // Written aside and renamed, so a reader never sees half a picture.
    const std::string path = outputDir_ + "/camera" + std::to_string(camera) + ".png";
    const std::string partial = path + ".part";
    if (state.canvas->writePng(partial) && std::rename(partial.c_str(), path.c_str()) == 0) {
      state.written = true;
      state.lastWrite = now;
    }
  }

  std::map<int, float> sensorAspectRatios_;
  std::map<int, std::vector<ovk::Resolution>> resolutions_;
  std::map<int, Camera> cameras_;
  bool writes_ = true;
  std::chrono::milliseconds period_{1000};
  std::string outputDir_;
};

PngStreamDrawer* implementation = nullptr;

void registerImplementation() {
  drawpin::pinDrawingLibraries();
  delete implementation;
  implementation = new PngStreamDrawer();
  scw::setStreamDrawerImpl(implementation);
}

void unregisterImplementation() {
  delete implementation;
  implementation = nullptr;
  scw::setStreamDrawerImpl(nullptr);
  // Nothing of cairo is left alive now; its caches would otherwise outlive
  // the library when the host unloads it.
  cairo_debug_reset_static_data();
}

__attribute__((constructor)) void onLoad() { registerImplementation(); }
__attribute__((destructor)) void onUnload() { unregisterImplementation(); }

}  // namespace

// The plug-in's entry points; the loader runs them through onLoad and
// onUnload, which do not go through these names so that no symbol of the
// host can stand in for them.
__attribute__((visibility("default"))) void init() { registerImplementation(); }
__attribute__((visibility("default"))) void deinit() { unregisterImplementation(); }
