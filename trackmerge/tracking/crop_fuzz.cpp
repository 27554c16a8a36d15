// libFuzzer target: a crop box (four doubles, any bit pattern) on a frame of
// fuzzed even size. The cut must stay inside the frame and never throw.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ovk/sys/Log.h"
#include "trackmerge/tracking/CropEncoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ovk::log::CaptureForTest quiet;
  double edges[4];
  std::uint16_t dims[2];
  if (size < sizeof edges + sizeof dims) return 0;
  std::memcpy(edges, data, sizeof edges);
  std::memcpy(dims, data + sizeof edges, sizeof dims);
  const std::uint64_t width = 2u * (dims[0] % 320u);
  const std::uint64_t height = 2u * (dims[1] % 240u);
  // Exactly the frame's bytes, so that ASan sees a read past them.
  std::vector<unsigned char> frame(width * height * 3 / 2, 128);
  trackmerge::encodeCrop(frame.data(), trackmerge::kse::BoundingBox{edges[0], edges[1], edges[2], edges[3]}, height, width);
  quiet.clear();
  return 0;
}
