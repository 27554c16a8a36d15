// The demo's plug-in pictures: loads the stream-drawer plug-in from the
// simulated device as scenewatch does (the overlay plug-in, else the box
// plug-in), hands it the sample scene for camera 1 at 1920 x 1080 (or the
// stream size given as WIDTHxHEIGHT, one the camera has), waits for the
// overlay library to draw it and unloads it. The overlay library writes
// DEVICE_ROOT/sim/ovoverlay/camera1_<width>x<height>.png, the box library
// DEVICE_ROOT/sim/rectpaint/frame.png.
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>

#include "overlay/StreamDrawer.h"
#include "overlay/testing/scene/SampleScene.h"
#include "ovk/String.h"
#include "ovk/stream/StreamObserver.h"
#include "ovk/sys/Log.h"
#include "platform/ovoverlay/ovoverlay_control.h"
#include "platform/ovparameter/ovparameter.h"

namespace {

// The plug-ins bind to these of this program, as they do to scenewatch's.
__attribute__((used)) const void* const exported[] = {
    reinterpret_cast<const void*>(&ovk::String::split),
    reinterpret_cast<const void*>(&ov_parameter_new),
    reinterpret_cast<const void*>(&ov_parameter_get),
    reinterpret_cast<const void*>(&ov_parameter_free),
};
__attribute__((used)) const auto makeStreamObserverExport = &ovk::StreamObserverFactory::makeStreamObserver;

// Waits until the overlay library has drawn something on camera 1's stream.
bool drawn(int width, int height) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int seen = ovoverlay::control::redraws();
    for (const std::uint8_t index : ovoverlay::control::lastPicture(1, width, height).indices) {
      if (index != 0) return true;
    }
    if (!ovoverlay::control::waitForRedraws(seen + 1, std::chrono::seconds(5))) return false;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  ovk::log::open("plugin_sample", 0, LOG_USER);
  int width = 1920;
  int height = 1080;
  if (argc > 1 && !overlay::testing::parseStreamSize(argv[1], width, height)) {
    ovk::log::write(LOG_ERR, "plugin_sample: the stream size is WIDTHxHEIGHT, not %s\n", argv[1]);
    return 2;
  }
  int status = 0;
  try {
    scw::initializeStreamDrawer();
    // Only the overlay plug-in draws on its own threads.
    const bool overlayLibrary = scw::StreamDrawer::canDrawInSpecifiedResolutions();
    if (overlayLibrary) ovoverlay::control::waitForInit(std::chrono::seconds(5));
    scw::StreamDrawer::setup({{1, static_cast<float>(width) / static_cast<float>(height)}}, {{1, {{width, height}}}});
    const auto font = std::make_shared<const scw::StreamDrawerTextRenderer>(
        "/usr/local/packages/scenewatch/resources/icon_masks/font_9x12_16x16.png", 9, 12, 16, 16);
    auto scene = overlay::testing::sampleScene(scw::DefaultStreamDrawerStylingFactory::createIcons(), font,
                                               scw::BoxLinearPredictor::now().count());
    scw::StreamDrawer::render(scene, 1);
    if (overlayLibrary && !drawn(width, height)) {
      ovk::log::write(LOG_WARNING, "plugin_sample: the overlay library did not draw the scene\n");
      status = 1;
    }
    scw::StreamDrawer::deinitialize();
  } catch (const std::exception& error) {
    ovk::log::write(LOG_ERR, "plugin_sample: %s\n", error.what());
    status = 1;
  }
  ovk::log::close();
  return status;
}
