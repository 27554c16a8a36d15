// The demo's overlay picture: loads the stream-drawer plug-in from the
// simulated device as scenewatch does, hands it the sample scene for camera 1
// at 1920 x 1080 (or the stream size given as WIDTHxHEIGHT, one the camera
// has) and unloads it. The PNG test plug-in writes the picture to
// DEVICE_ROOT/sim/overlay/camera1.png.
//
//   overlay_sample [WIDTHxHEIGHT]
#include <chrono>
#include <exception>
#include <memory>

#include "overlay/StreamDrawer.h"
#include "overlay/testing/scene/SampleScene.h"
#include "ovk/sys/Log.h"

int main(int argc, char** argv) {
  ovk::log::open("overlay_sample", 0, LOG_USER);
  int width = 1920;
  int height = 1080;
  if (argc > 1 && !overlay::testing::parseStreamSize(argv[1], width, height)) {
    ovk::log::write(LOG_ERR, "overlay_sample: the stream size is WIDTHxHEIGHT, not %s\n", argv[1]);
    return 2;
  }
  try {
    scw::initializeStreamDrawer();
    scw::StreamDrawer::setup({{1, static_cast<float>(width) / static_cast<float>(height)}}, {{1, {{width, height}}}});
    const auto font = std::make_shared<const scw::StreamDrawerTextRenderer>(
        "/usr/local/packages/scenewatch/resources/icon_masks/font_9x12_16x16.png", 9, 12, 16, 16);
    auto scene = overlay::testing::sampleScene(scw::DefaultStreamDrawerStylingFactory::createIcons(), font,
                                               scw::BoxLinearPredictor::now().count());
    scw::StreamDrawer::render(scene, 1);
    scw::StreamDrawer::deinitialize();
  } catch (const std::exception& error) {
    ovk::log::write(LOG_ERR, "overlay_sample: %s\n", error.what());
    return 1;
  }
  ovk::log::close();
  return 0;
}
