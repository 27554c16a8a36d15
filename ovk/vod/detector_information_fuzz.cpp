// Fuzz target: the detector information as the detection library answers it
// (serialized, as bytes), read into calibrations and object variants.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ovk/sys/Log.h"
#include "ovk/vod/Handler.h"
#include "platform/spotter/spotter_control.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ovk::log::CaptureForTest quiet;
  spotter::setDetectorInformationForTest(std::string(reinterpret_cast<const char*>(data), size));
  (void)ovk::VOD::getDetectorInformation();
  return 0;
}
