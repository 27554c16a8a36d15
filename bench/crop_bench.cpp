// What a snapshot crop costs: encodeCrop on a synthetic 1920x1080 NV12 frame
// for boxes from 30x28 pixels to the whole frame, beside one plain
// tjCompressFromYUVPlanes of the same pre-cut (and pre-halved) planes at the
// quality encodeCrop settled on, in the same run. Prints per box the time of
// each, their ratio and the compressions encodeCrop made per crop.
//
//   crop_bench [--iterations N]
#include <glib.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "trackmerge/tracking/CropEncoding.h"
#include "trackmerge/tracking/FusionStatistics.h"

namespace {

constexpr std::uint64_t kWidth = 1920;
constexpr std::uint64_t kHeight = 1080;

// Smooth gradients with a little noise: compresses like a camera picture.
std::vector<unsigned char> syntheticFrame() {
  std::vector<unsigned char> frame(kWidth * kHeight * 3 / 2);
  std::mt19937 random(3);
  for (std::uint64_t y = 0; y < kHeight; ++y)
    for (std::uint64_t x = 0; x < kWidth; ++x)
      frame[y * kWidth + x] = static_cast<unsigned char>((x / 8 + y / 4 + random() % 8) & 0xff);
  for (std::uint64_t i = kWidth * kHeight; i < frame.size(); ++i)
    frame[i] = static_cast<unsigned char>(96 + (i / 64) % 64);
  return frame;
}

int qualityFor(std::uint64_t pixels) {
  if (pixels <= 99999) return 90;
  if (pixels <= 199999) return 80;
  if (pixels <= 299999) return 65;
  return 50;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int iterations = 20;
  if (argc == 3 && std::string(argv[1]) == "--iterations") iterations = std::max(1, std::atoi(argv[2]));
  const auto frame = syntheticFrame();
  const std::pair<std::uint64_t, std::uint64_t> sizes[] = {{30, 28},   {96, 160},   {320, 240},
                                                           {640, 480}, {960, 540}, {1920, 1080}};
  std::printf("%-11s %12s %12s %7s %12s\n", "box", "encodeCrop", "plain", "ratio", "compressions");
  for (const auto& [w, h] : sizes) {
    const kse::BoundingBox box{(static_cast<double>(h) - 0.5) / kHeight, 0.5 / kWidth,
                               (static_cast<double>(w) - 0.5) / kWidth, 0.5 / kHeight};
    FusionStatistics::instance().summarizeAndReset(true);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < iterations; ++i)
      if (!encodeCrop(frame.data(), box, kHeight, kWidth)) {
        std::fprintf(stderr, "crop_bench: no crop for %llux%llu\n", static_cast<unsigned long long>(w),
                     static_cast<unsigned long long>(h));
        return 1;
      }
    const double crop = seconds(std::chrono::steady_clock::now() - start) / iterations;
    const auto stats = nlohmann::json::parse(FusionStatistics::instance().summarizeAndReset(true));
    const double compressions =
        (stats["encoded_crop_total"].get<double>() + stats["yuv_to_jpeg_retries"].get<double>()) / iterations;

    // The planes encodeCrop compressed first, cut and halved beforehand.
    auto image = cropNv12(frame.data(), box, kHeight, kWidth);
    while (image->width * image->height > 500000) halveCropImage(*image);
    const int quality = qualityFor(image->width * image->height);
    tjhandle handle = tjInitCompress();
    const unsigned char* planes[3] = {image->luma.get(), image->cb.get(), image->cr.get()};
    const auto plainStart = std::chrono::steady_clock::now();
    for (int i = 0; i < iterations; ++i) {
      unsigned char* jpeg = nullptr;
      unsigned long size = 0;
      if (tjCompressFromYUVPlanes(handle, planes, static_cast<int>(image->width), nullptr,
                                  static_cast<int>(image->height), TJSAMP_420, &jpeg, &size, quality, 0) != 0) {
        std::fprintf(stderr, "crop_bench: %s\n", tjGetErrorStr());
        return 1;
      }
      tjFree(jpeg);
    }
    const double plain = seconds(std::chrono::steady_clock::now() - plainStart) / iterations;
    tjDestroy(handle);
    char label[32];
    std::snprintf(label, sizeof label, "%llux%llu", static_cast<unsigned long long>(w),
                  static_cast<unsigned long long>(h));
    std::printf("%-11s %10.3f ms %10.3f ms %7.2f %12.2f\n", label, crop * 1e3, plain * 1e3, crop / plain, compressions);
  }
  return 0;
}
