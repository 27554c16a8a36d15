// Fuzz target: a detector frame as the detection library delivers it to a
// subscribed channel (the serialized scene, as bytes).
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "ovk/vod/Handler.h"
#include "platform/spotter/spotter_control.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The stand-in reads the device's detector from the device tree.
  static ovk::testing::TempDeviceRoot* root = new ovk::testing::TempDeviceRoot;
  std::ifstream detector(std::string(SW_SOURCE_DIR) + "/sim/devices/plain/detector.json");
  std::ostringstream text;
  text << detector.rdbuf();
  root->writeFile("/sim/detector.json", text.str());
  const ovk::log::CaptureForTest quiet;
  ovk::VOD::Handler::setup(1, [](std::unique_ptr<ovk::VOD::DetectionData>, int) {},
                           ovk::VOD::Handler::getSupportedClasses());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ovk::log::CaptureForTest quiet;
  spotter::deliverForTest(0, std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
