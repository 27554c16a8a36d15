// What a snapshot crop costs: encodeCrop on a synthetic 1920x1080 NV12 frame
// for boxes from 30x28 pixels to the whole frame, beside one TurboJPEG
// compression of the same planes (one compressor kept for the whole run, at
// the quality encodeCrop settles on), in the same run. Every iteration runs
// encodeCrop and then the plain side, so both see the same machine. The plain
// side also times, each on its own and written plainly, what encodeCrop does
// around the compression: the copy of the planes out of the frame, the
// halvings of a large crop and the base64 text.
//
// Prints per box, over 5 rounds, the median time of encodeCrop and of the
// compression, their ratio (median and range of the rounds), the plain
// copy, halving and base64 times, encodeCrop over the whole plain side, and
// the compressions encodeCrop made per crop. A round's figures are the
// medians of its iterations' figures, ratios taken per iteration, so that a
// preempted iteration on a busy machine does not count. Before measuring it checks
// that encodeCrop's text is the base64 of the plain side's picture.
//
//   crop_bench [--iterations N]   iterations per round (default 20)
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

using namespace trackmerge;

constexpr std::uint64_t kWidth = 1920;
constexpr std::uint64_t kHeight = 1080;
constexpr int kRounds = 5;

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

// Planar 4:2:0, written plainly.
struct Planes {
  std::vector<unsigned char> luma, cb, cr;
  std::uint64_t width = 0, height = 0;
};

// The crop of luma pixels [0, w) x [0, h) (both even) at the frame's origin.
void copyPlanes(const std::vector<unsigned char>& frame, std::uint64_t w, std::uint64_t h, Planes& out) {
  out.width = w;
  out.height = h;
  out.luma.resize(w * h);
  out.cb.resize(w * h / 4);
  out.cr.resize(w * h / 4);
  for (std::uint64_t row = 0; row < h; ++row) std::memcpy(&out.luma[row * w], &frame[row * kWidth], w);
  const unsigned char* chroma = frame.data() + kWidth * kHeight;
  for (std::uint64_t row = 0; row < h / 2; ++row)
    for (std::uint64_t col = 0; col < w / 2; ++col) {
      out.cb[row * (w / 2) + col] = chroma[row * kWidth + 2 * col];
      out.cr[row * (w / 2) + col] = chroma[row * kWidth + 2 * col + 1];
    }
}

void halvePlane(std::vector<unsigned char>& plane, std::uint64_t stride, std::uint64_t rows, std::uint64_t cols) {
  std::vector<unsigned char> out(rows * cols);
  for (std::uint64_t r = 0; r < rows; ++r)
    for (std::uint64_t c = 0; c < cols; ++c) {
      const unsigned char* top = &plane[2 * r * stride + 2 * c];
      out[r * cols + c] = static_cast<unsigned char>((top[0] + top[1] + top[stride] + top[stride + 1]) >> 2);
    }
  plane.swap(out);
}

// Halves until at most 500 000 pixels are left, as encodeCrop does first.
void halveToLimit(Planes& p) {
  while (p.width * p.height > 500000) {
    const std::uint64_t rows = p.height / 4, cols = p.width / 4;
    halvePlane(p.luma, p.width, 2 * rows, 2 * cols);
    halvePlane(p.cb, p.width / 2, rows, cols);
    halvePlane(p.cr, p.width / 2, rows, cols);
    p.width = 2 * cols;
    p.height = 2 * rows;
  }
}

struct Jpeg {
  unsigned char* bytes = nullptr;
  unsigned long size = 0;
};

bool compress(tjhandle handle, const Planes& p, int quality, Jpeg& out) {
  const unsigned char* planes[3] = {p.luma.data(), p.cb.data(), p.cr.data()};
  return tjCompressFromYUVPlanes(handle, planes, static_cast<int>(p.width), nullptr, static_cast<int>(p.height),
                                 TJSAMP_420, &out.bytes, &out.size, quality, 0) == 0;
}

using Clock = std::chrono::steady_clock;
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Per round, the seconds of every iteration.
struct Round {
  std::vector<double> encode, copy, halve, compress, base64;
};

}  // namespace

int main(int argc, char** argv) {
  int iterations = 20;
  if (argc == 3 && std::string(argv[1]) == "--iterations") iterations = std::max(1, std::atoi(argv[2]));
  const auto frame = syntheticFrame();
  const std::pair<std::uint64_t, std::uint64_t> sizes[] = {{30, 28},   {96, 160},   {320, 240},
                                                           {640, 480}, {960, 540}, {1920, 1080}};
  tjhandle handle = tjInitCompress();
  std::printf("%-10s %10s %10s %18s %9s %9s %9s %12s %6s\n", "box", "encodeCrop", "compress", "ratio [range]",
              "copy", "halving", "base64", "encode/plain", "comps");
  int status = 0;
  for (const auto& [w, h] : sizes) {
    const kse::BoundingBox box{(static_cast<double>(h) - 0.5) / kHeight, 0.5 / kWidth,
                               (static_cast<double>(w) - 0.5) / kWidth, 0.5 / kHeight};
    char label[32];
    std::snprintf(label, sizeof label, "%llux%llu", static_cast<unsigned long long>(w),
                  static_cast<unsigned long long>(h));

    // Both sides must make the same picture, or the ratio compares different work.
    Planes planes;
    copyPlanes(frame, w, h, planes);
    halveToLimit(planes);
    const int quality = qualityFor(planes.width * planes.height);
    FusionStatistics::instance().summarizeAndReset(true);
    const auto text = encodeCrop(frame.data(), box, kHeight, kWidth);
    const auto stats = nlohmann::json::parse(FusionStatistics::instance().summarizeAndReset(true));
    const double compressions = stats["encoded_crop_total"].get<double>() + stats["yuv_to_jpeg_retries"].get<double>();
    Jpeg check;
    if (!text || !compress(handle, planes, quality, check)) {
      std::fprintf(stderr, "crop_bench: no crop for %s\n", label);
      return 1;
    }
    gchar* checkText = g_base64_encode(check.bytes, check.size);
    const bool same = compressions != 1 || *text == checkText;
    g_free(checkText);
    tjFree(check.bytes);
    if (!same) {
      std::fprintf(stderr, "crop_bench: encodeCrop and the plain side made different pictures of %s\n", label);
      status = 1;
      continue;
    }

    std::vector<Round> rounds(kRounds);
    for (Round& round : rounds) {
      for (int i = 0; i < iterations; ++i) {
        auto start = Clock::now();
        if (!encodeCrop(frame.data(), box, kHeight, kWidth)) return 1;
        auto end = Clock::now();
        round.encode.push_back(seconds(end - start));

        start = Clock::now();
        copyPlanes(frame, w, h, planes);
        end = Clock::now();
        round.copy.push_back(seconds(end - start));
        start = end;
        halveToLimit(planes);
        end = Clock::now();
        round.halve.push_back(seconds(end - start));
        Jpeg jpeg;
        start = end;
        if (!compress(handle, planes, quality, jpeg)) return 1;
        end = Clock::now();
        round.compress.push_back(seconds(end - start));
        start = end;
        gchar* encoded = g_base64_encode(jpeg.bytes, jpeg.size);
        end = Clock::now();
        round.base64.push_back(seconds(end - start));
        g_free(encoded);
        tjFree(jpeg.bytes);
      }
    }
    std::vector<double> encode, copy, halve, compressTimes, base64, ratios, overPlain;
    for (const Round& round : rounds) {
      encode.push_back(median(round.encode));
      copy.push_back(median(round.copy));
      halve.push_back(median(round.halve));
      compressTimes.push_back(median(round.compress));
      base64.push_back(median(round.base64));
      std::vector<double> byIteration, overPlainByIteration;
      for (std::size_t i = 0; i < round.encode.size(); ++i) {
        byIteration.push_back(round.encode[i] / round.compress[i]);
        overPlainByIteration.push_back(round.encode[i] /
                                       (round.copy[i] + round.halve[i] + round.compress[i] + round.base64[i]));
      }
      ratios.push_back(median(byIteration));
      overPlain.push_back(median(overPlainByIteration));
    }
    char range[48];
    std::snprintf(range, sizeof range, "%.2f [%.2f-%.2f]", median(ratios),
                  *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
    std::printf("%-10s %7.3f ms %7.3f ms %18s %6.3f ms %6.3f ms %6.3f ms %12.2f %6.0f\n", label, median(encode) * 1e3,
                median(compressTimes) * 1e3, range, median(copy) * 1e3, median(halve) * 1e3, median(base64) * 1e3,
                median(overPlain), compressions);
  }
  tjDestroy(handle);
  return status;
}
