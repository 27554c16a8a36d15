// Cuts one rectangle out of an NV12 frame and encodes it as a base64 JPEG of
// less than 48000 bytes: the crop lies on the 2x2 chroma grid, large crops
// are halved, qualities go by pixel count, and smaller pictures are tried
// until one fits (or the routine gives up, logged).
//
//   auto text = encodeCrop(frame.data(), box, height, width);  // null: none
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "trackmerge/kse/Kse.h"

namespace trackmerge {

// In units of the chroma grid (2x2 luma pixels).
struct CropRect {
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// Planar 4:2:0, tightly packed.
struct CropImage {
  std::shared_ptr<unsigned char[]> luma;
  std::shared_ptr<unsigned char[]> cb;
  std::shared_ptr<unsigned char[]> cr;
  std::uint64_t height = 0;
  std::uint64_t width = 0;
};

// The compressor's output, released with tjFree.
struct JpegBuffer {
  std::shared_ptr<unsigned char> data;
  std::uint64_t size = 0;
};

constexpr std::uint64_t kMaxJpegBytes = 48000;

// The box in image fractions clamped to [0, 1]; none when an edge is not a
// finite number or nothing is left between the edges.
std::optional<kse::BoundingBox> clampCropBox(const kse::BoundingBox& box);
// Rounds outward on the chroma grid; the box must be clamped.
CropRect cropRect(const kse::BoundingBox& box, std::uint64_t halfHeight, std::uint64_t halfWidth);
// None for a bad box or fewer than 800 luma pixels; reads
// width * height * 3 / 2 bytes of data.
std::optional<CropImage> cropNv12(const unsigned char* data, const kse::BoundingBox& box, std::uint64_t height,
                                  std::uint64_t width);
// Half size, rounded down to even, by 2x2 means.
void halveCropImage(CropImage& image);
// Throws std::runtime_error with TurboJPEG's text.
JpegBuffer compressJpeg(const CropImage& image, int quality);
// What encodeCrop compresses with: compressJpeg, or a test's stand-in.
using JpegCompressor = std::function<JpegBuffer(const CropImage& image, int quality)>;
std::shared_ptr<std::string> toBase64(const unsigned char* bytes, std::uint64_t size);

// Null when there is no snapshot; failures are logged and counted.
std::shared_ptr<std::string> encodeCrop(const unsigned char* data, const kse::BoundingBox& box, std::uint64_t height,
                                        std::uint64_t width, const JpegCompressor& compress = compressJpeg);

}  // namespace trackmerge
