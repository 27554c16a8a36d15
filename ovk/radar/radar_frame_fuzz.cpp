// Fuzz target: a radar frame as the radar-scene library delivers it: a
// big-endian length prefix, then the serialized scene. The library's frame
// holds the bytes its prefix counts, so a prefix beyond the input is met with
// zero padding (up to the frame ceiling), never with a short buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "ovk/radar/Radar.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "platform/echofeed/echofeed_control.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static ovk::testing::TempDeviceRoot* root = new ovk::testing::TempDeviceRoot;
  std::ifstream radar(std::string(SW_SOURCE_DIR) + "/sim/devices/radar/radar.json");
  std::ostringstream text;
  text << radar.rdbuf();
  root->writeFile("/sim/radar.json", text.str());
  const ovk::log::CaptureForTest quiet;
  ovk::Radar::subscribe(1, ovk::Radar::kBoundingBoxFlag | ovk::Radar::kPolygonFlag | ovk::Radar::kVelocityFlag,
                        [](std::unique_ptr<ovk::Radar::Scene>&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ovk::log::CaptureForTest quiet;
  std::string frame(reinterpret_cast<const char*>(data), size);
  frame.resize(std::max<std::size_t>(frame.size(), 4), '\0');
  const std::uint32_t prefix = static_cast<std::uint32_t>(static_cast<unsigned char>(frame[0])) << 24 |
                               static_cast<std::uint32_t>(static_cast<unsigned char>(frame[1])) << 16 |
                               static_cast<std::uint32_t>(static_cast<unsigned char>(frame[2])) << 8 |
                               static_cast<unsigned char>(frame[3]);
  const auto claimed = static_cast<std::int32_t>(prefix);
  if (claimed > 0 && claimed <= ovk::Radar::kMaxSerializedSceneSize && frame.size() < static_cast<std::size_t>(claimed)) {
    frame.resize(static_cast<std::size_t>(claimed), '\0');
  }
  echofeed::deliverFrameForTest(frame);
  return 0;
}
