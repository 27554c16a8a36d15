// Fuzzes the mask loader with any file content: it must either throw
// std::runtime_error or give a 1-bit mask whose rows hold every pixel.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "overlay/StreamDrawer.h"

namespace {

const std::string& maskPath() {
  static const std::string path = [] {
    char pattern[] = "/tmp/png-mask-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) std::abort();
    unsetenv("DEVICE_ROOT");
    return std::string(made) + "/mask.png";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::ofstream(maskPath(), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  try {
    const scw::PngImageMask mask(maskPath().c_str());
    if (mask.bitDepth != 1 || mask.rows.size() != mask.height) std::abort();
    unsigned sum = 0;
    for (std::uint32_t y = 0; y < mask.height; ++y) {
      // The last byte of the row holds the last pixel; reading it must stay in bounds.
      if (mask.width > 0) sum += mask.rowPointers[y][(mask.width - 1) / 8];
    }
    return static_cast<int>(sum & 0);
  } catch (const std::runtime_error&) {
    return 0;
  }
}
