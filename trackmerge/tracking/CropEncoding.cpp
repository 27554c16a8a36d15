#include "trackmerge/tracking/CropEncoding.h"

#include <glib.h>
#include <turbojpeg.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "ovk/sys/Log.h"
#include "trackmerge/tracking/FusionStatistics.h"

namespace {

constexpr std::uint64_t kMinPixels = 800;
constexpr std::uint64_t kMaxPixels = 500000;
constexpr int kMaxHalvings = 10;

std::function<JpegBuffer(const CropImage&, int)>& compressorOverride() {
  static std::function<JpegBuffer(const CropImage&, int)> compressor;
  return compressor;
}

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

std::optional<CropImage> cropNv12(const unsigned char* data, const kse::BoundingBox& box, std::uint64_t height,
                                  std::uint64_t width) {
  const auto clamped = clampCropBox(box);
  if (!clamped) return std::nullopt;
  const CropRect r = cropRect(*clamped, height / 2, width / 2);
  const std::uint64_t cw = 2 * r.width;
  const std::uint64_t ch = 2 * r.height;
  if (cw * ch < kMinPixels) return std::nullopt;

  CropImage image{plane(cw * ch), plane(r.width * r.height), plane(r.width * r.height), ch, cw};
  const unsigned char* luma = data + 2 * (r.y * width + r.x);
  for (std::uint64_t row = 0; row < ch; ++row) std::memcpy(&image.luma[row * cw], luma + row * width, cw);
  const unsigned char* chroma = data + width * height + 2 * (r.y * (width / 2) + r.x);
  for (std::uint64_t row = 0; row < r.height; ++row) {
    const unsigned char* pairs = chroma + row * width;
    for (std::uint64_t col = 0; col < r.width; ++col) {
      image.cb[row * r.width + col] = pairs[2 * col];
      image.cr[row * r.width + col] = pairs[2 * col + 1];
    }
  }
  return image;
}

namespace {

std::shared_ptr<unsigned char[]> halvePlane(const unsigned char* in, std::uint64_t inStride, std::uint64_t rows,
                                            std::uint64_t cols) {
  auto out = plane(rows * cols);
  for (std::uint64_t r = 0; r < rows; ++r)
    for (std::uint64_t c = 0; c < cols; ++c) {
      const unsigned char* top = in + 2 * r * inStride + 2 * c;
      const unsigned char* bottom = top + inStride;
      out[r * cols + c] = static_cast<unsigned char>((top[0] + top[1] + bottom[0] + bottom[1]) >> 2);
    }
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

JpegBuffer compressJpeg(const CropImage& image, int quality) {
  if (image.width > INT_MAX || image.height > INT_MAX) throw std::runtime_error("Crop too large to compress");
  tjhandle handle = tjInitCompress();
  if (handle == nullptr) throw std::runtime_error(tjGetErrorStr());
  const unsigned char* planes[3] = {image.luma.get(), image.cb.get(), image.cr.get()};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const int rc = tjCompressFromYUVPlanes(handle, planes, static_cast<int>(image.width), nullptr,
                                         static_cast<int>(image.height), TJSAMP_420, &buffer, &size, quality, 0);
  if (rc != 0) {
    std::string error = tjGetErrorStr();
    tjFree(buffer);
    tjDestroy(handle);
    throw std::runtime_error(error);
  }
  tjDestroy(handle);
  return JpegBuffer{std::shared_ptr<unsigned char>(buffer, tjFree), size};
}

std::shared_ptr<std::string> toBase64(const unsigned char* bytes, std::uint64_t size) {
  gchar* text = g_base64_encode(bytes, static_cast<gsize>(size));
  auto result = std::make_shared<std::string>(text);
  g_free(text);
  return result;
}

std::shared_ptr<std::string> encodeCrop(const unsigned char* data, const kse::BoundingBox& box, std::uint64_t height,
                                        std::uint64_t width) {
  auto image = cropNv12(data, box, height, width);
  if (!image) return nullptr;
  auto& statistics = FusionStatistics::instance();
  auto giveUp = [] {
    ovk::log::write(LOG_ERR, "Failed to compress crop to smaller than %d kB.\n", static_cast<int>(kMaxJpegBytes));
    return nullptr;
  };

  int halvings = 0;
  bool retried = false;
  std::uint64_t pixels = image->width * image->height;
  if (pixels > kMaxPixels) {
    do {
      halveCropImage(*image);
      ++halvings;
      pixels = image->width * image->height;
    } while (pixels > kMaxPixels && halvings < kMaxHalvings);
  }
  if (halvings == kMaxHalvings || pixels < kMinPixels) return giveUp();

  const auto& override = compressorOverride();
  try {
    for (;;) {
      for (int quality : qualities(pixels)) {
        JpegBuffer jpeg = override ? override(*image, quality) : compressJpeg(*image, quality);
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

#ifdef SW_TEST_HOOKS
void setJpegCompressorForTest(std::function<JpegBuffer(const CropImage&, int)> compressor) {
  compressorOverride() = std::move(compressor);
}
#endif
