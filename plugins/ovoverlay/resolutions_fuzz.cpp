// Fuzzes the device's resolution list with any text: every pair kept has
// two non-zero sides, and nothing else may happen.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ovk/sys/Log.h"
#include "plugins/ovoverlay/StreamDrawerOvoverlay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ovk::log::CaptureForTest quiet;  // the bad items are logged
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const auto& [width, height] : scw::parseResolutions(text)) {
    if (width == 0 || height == 0) std::abort();
  }
  return 0;
}
