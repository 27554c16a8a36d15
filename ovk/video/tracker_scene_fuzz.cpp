// Fuzz target: a motion-tracker scene buffer as the scene library hands it
// over, read with every part asked for. The buffer carries its own size in
// its header, so the header is set to the input's true size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ovk/sys/Log.h"
#include "ovk/video/Video.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The header's size field has 32 bits; a longer input cannot be a buffer
  // (and the bound keeps the size arithmetic below from wrapping).
  if (size > UINT32_MAX - 8) return 0;
  const ovk::log::CaptureForTest quiet;
  std::vector<std::uint8_t> buffer(std::max<std::size_t>(size, 8) + 8);
  std::memcpy(buffer.data() + 8, data, size);
  const auto total = static_cast<std::uint32_t>(size + 8);
  std::memcpy(buffer.data(), "TRK1", 4);
  std::memcpy(buffer.data() + 4, &total, sizeof total);
  buffer.resize(total < 8 ? 8 : total);
  const unsigned all = ovk::Video::kBoundingBoxFlag | ovk::Video::kPolygonFlag | ovk::Video::kVelocityFlag |
                       ovk::Video::kLowConfidentFlag;
  (void)ovk::Video::createScene(buffer.data(), all, 1);
  return 0;
}
