#include "trackmerge/tracking/CropEncoding.h"

#include <glib.h>
#include <turbojpeg.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "ovk/sys/Log.h"
#include "trackmerge/tracking/FusionStatistics.h"

namespace trackmerge {

namespace {

constexpr std::uint64_t kMinPixels = 800;
constexpr std::uint64_t kMaxPixels = 500000;
constexpr int kMaxHalvings = 10;

std::vector<int> qualities(std::uint64_t pixels) {
  if (pixels <= 99999) return {90, 50};
  if (pixels <= 199999) return {80, 50};
  if (pixels <= 299999) return {65, 50};
  return {50};
}

std::uint64_t toGrid(double value) { return value <= 0.0 ? 0 : static_cast<std::uint64_t>(value); }

std::shared_ptr<unsigned char[]> plane(std::uint64_t bytes) {
  return std::shared_ptr<unsigned char[]>(new unsigned char[bytes]);
}

}  // namespace

std::optional<kse::BoundingBox> clampCropBox(const kse::BoundingBox& box) {
  for (double edge : {box.left, box.top, box.right, box.bottom})
    if (!std::isfinite(edge)) return std::nullopt;
  auto clamp = [](double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); };
  kse::BoundingBox clamped{clamp(box.bottom), clamp(box.left), clamp(box.right), clamp(box.top)};
  if (clamped.right <= clamped.left || clamped.bottom <= clamped.top) return std::nullopt;
  return clamped;
}

CropRect cropRect(const kse::BoundingBox& box, std::uint64_t halfHeight, std::uint64_t halfWidth) {
  const double w2 = static_cast<double>(halfWidth);
  const double h2 = static_cast<double>(halfHeight);
  const std::uint64_t x0 = toGrid(std::floor(w2 * box.left));
  const std::uint64_t x1 = toGrid(std::ceil(w2 * box.right));
  const std::uint64_t y0 = toGrid(std::floor(h2 * box.top));
  const std::uint64_t y1 = toGrid(std::ceil(h2 * box.bottom));
  // An inverted box gives an empty rectangle rather than a wrapped size.
  return CropRect{x0, y0, x1 > x0 ? x1 - x0 : 0, y1 > y0 ? y1 - y0 : 0};
}

namespace {

// A clamped box's rectangle; none when it is under 800 luma pixels.
std::optional<CropRect> cropRectOf(const kse::BoundingBox& box, std::uint64_t height, std::uint64_t width) {
  const auto clamped = clampCropBox(box);
  if (!clamped) return std::nullopt;
  const CropRect r = cropRect(*clamped, height / 2, width / 2);
  if (4 * r.width * r.height < kMinPixels) return std::nullopt;
  return r;
}

// The loops below take plain pointers that cannot alias, so the compiler
// vectorises them.
void splitPairs(const unsigned char* __restrict pairs, unsigned char* __restrict cb, unsigned char* __restrict cr,
                std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    cb[i] = pairs[2 * i];
    cr[i] = pairs[2 * i + 1];
  }
}

// Two and four bytes read as one number: the sums below add bytes of the
// same kind whatever the byte order, as every number is stored back the way
// it was read.
std::uint16_t load16(const unsigned char* p) {
  std::uint16_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}
std::uint32_t load32(const unsigned char* p) {
  std::uint32_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// out[c] is the mean, rounded down, of the 2x2 block at column 2c of rows a
// and b. Read two bytes at a time, the loop runs on whole vector lanes.
void halveRow(const unsigned char* __restrict a, const unsigned char* __restrict b, unsigned char* __restrict out,
              std::uint64_t count) {
  for (std::uint64_t c = 0; c < count; ++c) {
    const unsigned top = load16(a + 2 * c), bottom = load16(b + 2 * c);
    out[c] = static_cast<unsigned char>(((top & 0xFFu) + (top >> 8) + (bottom & 0xFFu) + (bottom >> 8)) >> 2);
  }
}

// The same on rows of Cb, Cr pairs: each of the two stays with its own kind.
void halvePairRow(const unsigned char* __restrict a, const unsigned char* __restrict b, unsigned char* __restrict out,
                  std::uint64_t pairs) {
  for (std::uint64_t c = 0; c < pairs; ++c) {
    const std::uint32_t top = load32(a + 4 * c), bottom = load32(b + 4 * c);
    const std::uint32_t even = (top & 0xFFu) + ((top >> 16) & 0xFFu) + (bottom & 0xFFu) + ((bottom >> 16) & 0xFFu);
    const std::uint32_t odd =
        ((top >> 8) & 0xFFu) + (top >> 24) + ((bottom >> 8) & 0xFFu) + (bottom >> 24);
    const auto pair = static_cast<std::uint16_t>((even >> 2) | ((odd >> 2) << 8));
    std::memcpy(out + 2 * c, &pair, sizeof pair);
  }
}

// A plane of the frame halved `levels` times (1 or more), one output row at
// a time straight from the frame's rows: each sample is what that many
// halveCropImage calls on the full crop give, without the full crop ever
// being copied. Level 0 is the frame; row r of level j is made from rows 2r
// and 2r + 1 of level j - 1, kept in two scratch rows per level.
class HalvingPyramid {
 public:
  using Halve = void (*)(const unsigned char*, const unsigned char*, unsigned char*, std::uint64_t);

  // samples[j]: how many samples halve makes in a row of level j (pairs for
  // the chroma rows); bytesPerSample 1 or 2.
  HalvingPyramid(const unsigned char* origin, std::uint64_t stride, std::vector<std::uint64_t> samples,
                 std::uint64_t bytesPerSample, Halve halve)
      : origin_(origin), stride_(stride), samples_(std::move(samples)), halve_(halve) {
    const std::size_t levels = samples_.size() - 1;
    scratch_.resize(levels > 1 ? levels - 1 : 0);
    for (std::size_t j = 1; j < levels; ++j) {
      scratch_[j - 1][0].resize(samples_[j] * bytesPerSample);
      scratch_[j - 1][1].resize(samples_[j] * bytesPerSample);
    }
  }

  // Row `row` of the top level into out.
  void row(std::uint64_t row, unsigned char* out) { make(static_cast<int>(samples_.size()) - 1, row, out); }

 private:
  void make(int level, std::uint64_t row, unsigned char* out) {
    const unsigned char* a;
    const unsigned char* b;
    if (level == 1) {
      a = origin_ + 2 * row * stride_;
      b = a + stride_;
    } else {
      auto& below = scratch_[static_cast<std::size_t>(level) - 2];
      make(level - 1, 2 * row, below[0].data());
      make(level - 1, 2 * row + 1, below[1].data());
      a = below[0].data();
      b = below[1].data();
    }
    halve_(a, b, out, samples_[static_cast<std::size_t>(level)]);
  }

  const unsigned char* origin_;
  std::uint64_t stride_;
  std::vector<std::uint64_t> samples_;
  Halve halve_;
  std::vector<std::array<std::vector<unsigned char>, 2>> scratch_;
};

// The crop of the rectangle, halved `halvings` times as halveCropImage
// halves it, in one pass over the frame.
CropImage cropHalved(const unsigned char* data, const CropRect& r, std::uint64_t height, std::uint64_t width,
                     int halvings) {
  std::vector<std::uint64_t> lumaCols{2 * r.width}, lumaRows{2 * r.height};
  for (int j = 0; j < halvings; ++j) {
    lumaCols.push_back(2 * (lumaCols.back() / 4));
    lumaRows.push_back(2 * (lumaRows.back() / 4));
  }
  std::vector<std::uint64_t> chromaPairs{r.width};
  for (std::size_t j = 1; j < lumaCols.size(); ++j) chromaPairs.push_back(lumaCols[j - 1] / 4);
  const std::uint64_t cw = lumaCols.back(), ch = lumaRows.back();
  CropImage image{plane(cw * ch), plane(cw * ch / 4), plane(cw * ch / 4), ch, cw};

  HalvingPyramid luma(data + 2 * (r.y * width + r.x), width, lumaCols, 1, halveRow);
  for (std::uint64_t row = 0; row < ch; ++row) luma.row(row, &image.luma[row * cw]);
  HalvingPyramid chroma(data + width * height + 2 * (r.y * (width / 2) + r.x), width, chromaPairs, 2, halvePairRow);
  std::vector<unsigned char> pairs(cw);
  for (std::uint64_t row = 0; row < ch / 2; ++row) {
    chroma.row(row, pairs.data());
    splitPairs(pairs.data(), &image.cb[row * (cw / 2)], &image.cr[row * (cw / 2)], cw / 2);
  }
  return image;
}

CropImage cropWhole(const unsigned char* data, const CropRect& r, std::uint64_t height, std::uint64_t width) {
  const std::uint64_t cw = 2 * r.width;
  const std::uint64_t ch = 2 * r.height;
  CropImage image{plane(cw * ch), plane(r.width * r.height), plane(r.width * r.height), ch, cw};
  const unsigned char* luma = data + 2 * (r.y * width + r.x);
  for (std::uint64_t row = 0; row < ch; ++row) std::memcpy(&image.luma[row * cw], luma + row * width, cw);
  const unsigned char* chroma = data + width * height + 2 * (r.y * (width / 2) + r.x);
  for (std::uint64_t row = 0; row < r.height; ++row)
    splitPairs(chroma + row * width, &image.cb[row * r.width], &image.cr[row * r.width], r.width);
  return image;
}

}  // namespace

std::optional<CropImage> cropNv12(const unsigned char* data, const kse::BoundingBox& box, std::uint64_t height,
                                  std::uint64_t width) {
  const auto r = cropRectOf(box, height, width);
  if (!r) return std::nullopt;
  return cropWhole(data, *r, height, width);
}

namespace {

std::shared_ptr<unsigned char[]> halvePlane(const unsigned char* in, std::uint64_t inStride, std::uint64_t rows,
                                            std::uint64_t cols) {
  auto out = plane(rows * cols);
  for (std::uint64_t r = 0; r < rows; ++r) halveRow(in + 2 * r * inStride, in + (2 * r + 1) * inStride, &out[r * cols], cols);
  return out;
}

}  // namespace

void halveCropImage(CropImage& image) {
  const std::uint64_t rows = image.height / 4;
  const std::uint64_t cols = image.width / 4;
  image.luma = halvePlane(image.luma.get(), image.width, 2 * rows, 2 * cols);
  image.cb = halvePlane(image.cb.get(), image.width / 2, rows, cols);
  image.cr = halvePlane(image.cr.get(), image.width / 2, rows, cols);
  image.height = 2 * rows;
  image.width = 2 * cols;
}

namespace {

// One compressor per thread, made on first use and kept: making one costs
// about as much as compressing a small crop. After a failure the next call
// starts with a fresh one.
class ThreadCompressor {
 public:
  ThreadCompressor() = default;
  ThreadCompressor(const ThreadCompressor&) = delete;
  ThreadCompressor& operator=(const ThreadCompressor&) = delete;
  ~ThreadCompressor() { drop(); }

  tjhandle get() {
    if (handle_ == nullptr) {
      handle_ = tjInitCompress();
      if (handle_ == nullptr) throw std::runtime_error(tjGetErrorStr());
    }
    return handle_;
  }
  void drop() {
    if (handle_ != nullptr) tjDestroy(handle_);
    handle_ = nullptr;
  }

 private:
  tjhandle handle_ = nullptr;
};

thread_local ThreadCompressor threadCompressor;

}  // namespace

JpegBuffer compressJpeg(const CropImage& image, int quality) {
  if (image.width > INT_MAX || image.height > INT_MAX) throw std::runtime_error("Crop too large to compress");
  tjhandle handle = threadCompressor.get();
  const unsigned char* planes[3] = {image.luma.get(), image.cb.get(), image.cr.get()};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const int rc = tjCompressFromYUVPlanes(handle, planes, static_cast<int>(image.width), nullptr,
                                         static_cast<int>(image.height), TJSAMP_420, &buffer, &size, quality, 0);
  if (rc != 0) {
    std::string error = tjGetErrorStr();
    tjFree(buffer);
    threadCompressor.drop();
    throw std::runtime_error(error);
  }
  return JpegBuffer{std::shared_ptr<unsigned char>(buffer, tjFree), size};
}

std::shared_ptr<std::string> toBase64(const unsigned char* bytes, std::uint64_t size) {
  // GLib's encoder written straight into the string, as g_base64_encode
  // would write it into a buffer of its own.
  auto result = std::make_shared<std::string>((size / 3 + 1) * 4 + 4, '\0');
  gint state = 0, save = 0;
  gsize length = g_base64_encode_step(bytes, static_cast<gsize>(size), FALSE, result->data(), &state, &save);
  length += g_base64_encode_close(FALSE, result->data() + length, &state, &save);
  result->resize(length);
  return result;
}

std::shared_ptr<std::string> encodeCrop(const unsigned char* data, const kse::BoundingBox& box, std::uint64_t height,
                                        std::uint64_t width, const JpegCompressor& compress) {
  const auto rect = cropRectOf(box, height, width);
  if (!rect) return nullptr;
  auto& statistics = FusionStatistics::instance();
  auto giveUp = [] {
    ovk::log::write(LOG_ERR, "Failed to compress crop to smaller than %d kB.\n", static_cast<int>(kMaxJpegBytes));
    return nullptr;
  };

  // The halvings before the first attempt, counted on the sizes alone; the
  // picture is then cut and halved in one pass.
  int halvings = 0;
  bool retried = false;
  std::uint64_t cropWidth = 2 * rect->width, cropHeight = 2 * rect->height;
  std::uint64_t pixels = cropWidth * cropHeight;
  if (pixels > kMaxPixels) {
    do {
      cropWidth = 2 * (cropWidth / 4);
      cropHeight = 2 * (cropHeight / 4);
      ++halvings;
      pixels = cropWidth * cropHeight;
    } while (pixels > kMaxPixels && halvings < kMaxHalvings);
  }
  if (halvings == kMaxHalvings || pixels < kMinPixels) return giveUp();
  std::optional<CropImage> image =
      halvings == 0 ? cropWhole(data, *rect, height, width) : cropHalved(data, *rect, height, width, halvings);

  try {
    for (;;) {
      for (int quality : qualities(pixels)) {
        JpegBuffer jpeg = compress(*image, quality);
        if (jpeg.size < kMaxJpegBytes) {
          if (halvings > 0 || retried) statistics.addJpegSizeAfterRetry(jpeg.size);
          statistics.addEncodedCrop();
          return toBase64(jpeg.data.get(), jpeg.size);
        }
        statistics.addJpegRetry();
        retried = true;
      }
      halveCropImage(*image);
      ++halvings;
      pixels = image->width * image->height;
      if (pixels < kMinPixels || halvings == kMaxHalvings) return giveUp();
    }
  } catch (const std::runtime_error& e) {
    ovk::log::write(LOG_ERR, "Failed to compress crop: %s\n", e.what());
    return nullptr;
  }
}

}  // namespace trackmerge
