/*
 * Runs encodeCrop on synthetic NV12 frames and checks the cut, the halving, the choice of JPEG
 * quality, the byte limit and the base64 text. Pictures are decoded again with TurboJPEG or
 * compared byte for byte with ones built step by step, and the counters and log lines are checked
 * beside them. FusionStatistics is one shared instance that is cleared by reading it, so the
 * fixture empties it first and a case must keep the result of its single read. Two tests pass
 * their own compressor as the last argument, to fix the output size or to inspect the planes it
 * receives.
 */
#include <gtest/gtest.h>

#include <glib.h>
#include <turbojpeg.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "ovk/sys/Log.h"
#include "trackmerge/tracking/CropEncoding.h"
#include "trackmerge/tracking/FusionStatistics.h"

namespace trackmerge {

namespace {

const char* const kGaveUp = "Failed to compress crop to smaller than 48000 kB.\n";

// An NV12 frame of exactly width * height * 3 / 2 bytes, so that ASan sees
// any read past it.
struct Nv12Frame {
  // Width and height must be even, otherwise the chroma rows and columns do not fit the 3 / 2
  // size. Chroma 128 is neutral, so the default frame is plain grey.
  Nv12Frame(std::uint64_t w, std::uint64_t h, unsigned char y = 40, unsigned char u = 128, unsigned char v = 128)
      : width(w), height(h), bytes(w * h * 3 / 2) {
    fill(0, 0, w, h, y, u, v);
  }
  // Luma pixels [x0, x1) x [y0, y1), all even.
  void fill(std::uint64_t x0, std::uint64_t y0, std::uint64_t x1, std::uint64_t y1, unsigned char y, unsigned char u,
            unsigned char v) {
    for (auto row = y0; row < y1; ++row) std::memset(&bytes[row * width + x0], y, x1 - x0);
    // Chroma follows the luma plane with half as many rows, each still width bytes long because Cb
    // and Cr alternate. Luma column 100 belongs to pair 50, which starts at byte 100 of its row.
    for (auto row = y0 / 2; row < y1 / 2; ++row)
      for (auto col = x0 / 2; col < x1 / 2; ++col) {
        bytes[width * height + row * width + 2 * col] = u;
        bytes[width * height + row * width + 2 * col + 1] = v;
      }
  }
  void noise() {
    // The fixed seed gives the same bytes on every run; whether a noisy crop exceeds the byte
    // limit depends on them.
    std::mt19937 random(7);
    for (auto& b : bytes) b = static_cast<unsigned char>(random());
  }
  // The box of luma pixels [x0, x1) x [y0, y1) (even), half a pixel inside
  // so that rounding outward lands on exactly those edges.
  kse::BoundingBox box(double x0, double y0, double x1, double y1) const {
    const double w = static_cast<double>(width), h = static_cast<double>(height);
    // The fields are bottom, left, right, top. For x from 100 to 260 in a frame 640 wide, left is
    // 100.5 / 640 and right 259.5 / 640, which round outward to 100 and 260. The half pixel keeps
    // a small floating-point error from moving an edge to the next pixel.
    return kse::BoundingBox{(y1 - 0.5) / h, (x0 + 0.5) / w, (x1 - 0.5) / w, (y0 + 0.5) / h};
  }
  std::uint64_t width, height;
  std::vector<unsigned char> bytes;
};

struct Decoded {
  int width = 0;
  int height = 0;
  std::size_t jpegBytes = 0;
  std::vector<unsigned char> rgb;
  double mean(int channel) const {
    double sum = 0;
    // The bytes are interleaved RGB, so one channel is every third byte, starting at its own
    // index.
    for (std::size_t i = channel; i < rgb.size(); i += 3) sum += rgb[i];
    return sum / (rgb.size() / 3);
  }
};

std::vector<unsigned char> unbase64(const std::string& text) {
  gsize size = 0;
  // GLib allocates the result and the caller owns it, hence the copy and the g_free.
  guchar* raw = g_base64_decode(text.c_str(), &size);
  std::vector<unsigned char> bytes(raw, raw + size);
  g_free(raw);
  return bytes;
}

Decoded decode(const std::string& text) {
  auto jpeg = unbase64(text);
  Decoded d;
  d.jpegBytes = jpeg.size();
  tjhandle handle = tjInitDecompress();
  int subsampling = 0, colorspace = 0;
  // The header is read first because the output buffer is sized from its width and height. The
  // checks are EXPECT because the fatal ASSERT form cannot be used in a function that returns a
  // value.
  EXPECT_EQ(tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &d.width, &d.height, &subsampling, &colorspace), 0);
  d.rgb.resize(static_cast<std::size_t>(d.width) * d.height * 3);
  EXPECT_EQ(tjDecompress2(handle, jpeg.data(), jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0), 0);
  tjDestroy(handle);
  return d;
}

// Reading also resets the counters, so a second call in the same case would no longer see that
// case's numbers.
nlohmann::json statistics() { return nlohmann::json::parse(FusionStatistics::instance().summarizeAndReset(true)); }

class CropEncoding : public ::testing::Test {
 protected:
  // Discards what earlier tests left in the shared statistics.
  CropEncoding() { FusionStatistics::instance().summarizeAndReset(true); }
  ovk::log::CaptureForTest log;
};

TEST_F(CropEncoding, CutFollowsTheChromaGrid) {
  // A red-ish patch on grey: luma 200, Cb 90, Cr 200 at luma (100..260, 60..180).
  Nv12Frame frame(640, 360);
  frame.fill(100, 60, 260, 180, 200, 90, 200);
  auto text = encodeCrop(frame.bytes.data(), frame.box(100, 60, 260, 180), frame.height, frame.width);
  ASSERT_TRUE(text);
  Decoded d = decode(*text);
  EXPECT_EQ(d.width, 160);
  EXPECT_EQ(d.height, 120);
  // JPEG's full-range YCbCr of (200, 90, 200): R 301 -> 255, G 161.7, B 132.7.
  // A cut off the chroma grid would mix in the grey around the patch.
  const double expected[] = {255.0, 161.7, 132.7};
  // The tolerance of 4 leaves room for JPEG loss. Red is computed as 301 and clamped to 255.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(d.mean(c), expected[c], 4.0) << "channel " << c;
  EXPECT_EQ(statistics()["encoded_crop_total"], 1);
}

TEST_F(CropEncoding, SizesAndQualityLadder) {
  // The quality falls as the pixel count rises: 99 856 pixels still get 90, 100 000 get 80, 200
  // 000 get 65 and 300 000 get 50. Above 500 000 the picture is halved first: 1920x1080 goes to
  // 960x540, which is 518 400 and still too many, then to 480x270, whose 129 600 pixels get 80.
  struct Case {
    std::uint64_t w, h;         // crop in luma pixels, at the frame's origin
    bool encoded;
    int outW, outH, quality;    // the picture that comes out and its quality
  } cases[] = {
      {28, 28, false, 0, 0, 0},
      {30, 28, true, 30, 28, 90},
      {316, 316, true, 316, 316, 90},  // 99 856 pixels
      {400, 250, true, 400, 250, 80},  // 100 000
      {500, 400, true, 500, 400, 65},  // 200 000
      {600, 500, true, 600, 500, 50},  // 300 000
      {1920, 1080, true, 480, 270, 80},
  };
  for (const auto& c : cases) {
    Nv12Frame frame(1920, 1080);
    frame.fill(0, 0, c.w, c.h, 180, 100, 150);
    frame.fill(0, 0, c.w / 2, c.h / 2, 60, 150, 100);  // some content
    auto text = encodeCrop(frame.bytes.data(), frame.box(0, 0, c.w, c.h), frame.height, frame.width);
    ASSERT_EQ(static_cast<bool>(text), c.encoded) << c.w << "x" << c.h;
    // The refused 28x28 crop has 784 pixels. It leaves without reading the statistics, so anything
    // it had counted would show up in the next case's totals.
    if (!c.encoded) continue;
    Decoded d = decode(*text);
    EXPECT_EQ(d.width, c.outW);
    EXPECT_EQ(d.height, c.outH);
    EXPECT_LT(d.jpegBytes, kMaxJpegBytes);
    // The same picture compressed at the expected quality gives the same bytes.
    auto image = cropNv12(frame.bytes.data(), frame.box(0, 0, c.w, c.h), frame.height, frame.width);
    while (image->width * image->height > 500000) halveCropImage(*image);
    // Equal bytes prove the quality as well as the picture, since the decoded size alone would not
    // reveal which quality was used.
    JpegBuffer direct = compressJpeg(*image, c.quality);
    EXPECT_EQ(*text, *toBase64(direct.data.get(), direct.size)) << c.w << "x" << c.h;
    auto stats = statistics();
    EXPECT_EQ(stats["encoded_crop_total"], 1);
    // Stays 0 even for the 1920x1080 crop, because its halvings come before any attempt to
    // compress; they show only in the size average below.
    EXPECT_EQ(stats["yuv_to_jpeg_retries"], 0);
    // Halving before the first attempt counts as a retry.
    EXPECT_EQ(stats["jpeg_size_after_retry_average_bytes"], c.w == 1920 ? d.jpegBytes : 0) << c.w;
  }
  // A crop that is too small is refused without a log line.
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(CropEncoding, TooLargeAtEveryQualityIsHalvedAndRetried) {
  // Noise does not compress: 632 x 632 at 50 is refused, the 316 x 316 half
  // at 90 too, and it fits at 50.
  Nv12Frame frame(640, 640);
  frame.noise();
  // 632x632 is 399 424 pixels, below the 500 000 that force halving and above the 300 000 where
  // the ladder starts at 50, so only one quality is tried at this size.
  auto text = encodeCrop(frame.bytes.data(), frame.box(0, 0, 632, 632), frame.height, frame.width);
  ASSERT_TRUE(text);
  Decoded d = decode(*text);
  EXPECT_EQ(d.width, 316);
  EXPECT_EQ(d.height, 316);
  auto stats = statistics();
  // Counts the refused attempts: the full size at 50 and the half size at 90.
  EXPECT_EQ(stats["yuv_to_jpeg_retries"], 2);
  EXPECT_EQ(stats["encoded_crop_total"], 1);
  EXPECT_EQ(stats["jpeg_size_after_retry_average_bytes"], d.jpegBytes);
}

TEST_F(CropEncoding, ByteLimitIsExclusive) {
  struct Case {
    std::uint64_t size;
    bool encoded;
  } cases[] = {{47999, true}, {48000, false}};
  for (const auto& c : cases) {
    std::vector<int> qualities;
    // Ignores the picture and returns a block of exactly the wanted size, noting each quality it
    // is asked for. That makes the limit testable to the byte, which real compression would not.
    const auto ofTheSize = [&](const CropImage&, int quality) {
      qualities.push_back(quality);
      // Must come from tjAlloc, because the returned pointer releases it with tjFree.
      auto* bytes = tjAlloc(static_cast<int>(c.size));
      std::memset(bytes, 0xab, c.size);
      return JpegBuffer{std::shared_ptr<unsigned char>(bytes, tjFree), c.size};
    };
    Nv12Frame frame(160, 120);
    // The log capture belongs to the fixture and lasts through both cases.
    log.clear();
    auto text = encodeCrop(frame.bytes.data(), frame.box(0, 0, 160, 120), frame.height, frame.width, ofTheSize);
    auto stats = statistics();
    if (c.encoded) {
      ASSERT_TRUE(text);
      // The block is filler and not a JPEG, so only its length is checked after undoing the
      // base64.
      EXPECT_EQ(unbase64(*text).size(), 47999u);
      EXPECT_EQ(qualities, std::vector<int>{90});
      EXPECT_EQ(stats["encoded_crop_total"], 1);
      EXPECT_TRUE(log.lines().empty());
    } else {
      // When every attempt fails the result is empty; an oversized picture is not handed out.
      EXPECT_FALSE(text);
      // 160x120 then 80x60 (4 800 pixels) at 90 and 50; 40x30 has 1 200,
      // 20x14 is under 800.
      EXPECT_EQ(qualities, (std::vector<int>{90, 50, 90, 50, 90, 50}));
      // Three sizes at two qualities make six refusals, and the last is counted too although no
      // attempt follows it.
      EXPECT_EQ(stats["yuv_to_jpeg_retries"], 6);
      EXPECT_EQ(stats["encoded_crop_total"], 0);
      EXPECT_EQ(log.count(LOG_ERR, kGaveUp), 1);
    }
  }
}

TEST_F(CropEncoding, CompressorErrorsCarryTurboJpegText) {
  Nv12Frame frame(64, 64);
  auto image = cropNv12(frame.bytes.data(), frame.box(0, 0, 64, 64), 64, 64);
  ASSERT_TRUE(image);
  try {
    // TurboJPEG accepts qualities from 1 to 100, so 101 makes the call fail on an otherwise valid
    // picture.
    compressJpeg(*image, 101);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()), "");
  }
}

TEST_F(CropEncoding, HalvingRoundsDownToEvenAndAverages) {
  // The last two values are height 22 and width 30, in that order. The chroma planes are half as
  // wide and half as high, 15x11, and zeroed; the luma plane is filled below.
  CropImage image{std::shared_ptr<unsigned char[]>(new unsigned char[30 * 22]),
                  std::shared_ptr<unsigned char[]>(new unsigned char[15 * 11]()),
                  std::shared_ptr<unsigned char[]>(new unsigned char[15 * 11]()), 22, 30};
  for (int i = 0; i < 30 * 22; ++i) image.luma[i] = static_cast<unsigned char>(i % 30 % 4);  // 0 1 2 3 0 ...
  halveCropImage(image);
  // 30 / 2 = 15 is lowered to 14 and 22 / 2 = 11 to 10, so both sides stay even and the picture
  // can be halved again with whole chroma samples.
  EXPECT_EQ(image.width, 14u);
  EXPECT_EQ(image.height, 10u);
  // Blocks (0,1) and (2,3) in both rows: (0+1+0+1)>>2 = 0 and (2+3+2+3)>>2 = 2.
  EXPECT_EQ(image.luma[0], 0);
  // The sum 10 shifted by 2 gives 2, not the rounded 3: the average drops its remainder.
  EXPECT_EQ(image.luma[1], 2);
  // Index 14 is the first pixel of the second row, as rows are packed at the new width.
  EXPECT_EQ(image.luma[14], 0);
}

TEST_F(CropEncoding, BadBoxesGiveNoSnapshotOrAValidOne) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A finite edge outside the frame is moved to the border: left 0.75 and right 1.5 in a frame 320
  // wide give 240 to 320, so 80 pixels. Boxes that are then empty or inverted, or that have a NaN
  // or infinite edge, give no snapshot; bottom 3.0 is cut to the frame, but an infinite bottom is
  // refused.
  struct Case {
    const char* name;
    kse::BoundingBox box;  // bottom, left, right, top
    int width, height;     // expected picture; 0: no snapshot
  } cases[] = {
      {"past the right edge", {0.5, 0.75, 1.5, 0.0}, 80, 120},
      {"past the left edge", {0.5, -0.5, 0.25, 0.0}, 80, 120},
      {"past the top edge", {0.5, 0.0, 0.5, -0.7}, 160, 120},
      {"past the bottom edge", {3.0, 0.0, 0.5, 0.5}, 160, 120},
      {"wholly outside", {0.5, 1.2, 1.6, 0.0}, 0, 0},
      {"inverted horizontally", {1.0, 0.6, 0.4, 0.0}, 0, 0},
      {"inverted vertically", {0.2, 0.0, 1.0, 0.8}, 0, 0},
      {"zero width", {1.0, 0.5, 0.5, 0.0}, 0, 0},
      {"NaN edge", {1.0, nan, 1.0, 0.0}, 0, 0},
      {"+inf edge", {inf, 0.0, 1.0, 0.0}, 0, 0},
      {"-inf edge", {1.0, -inf, 1.0, 0.0}, 0, 0},
      {"touching right and bottom", {1.0, 0.85, 1.0, 0.85}, 48, 36},
      {"edges at 0 and 1", {1.0, 0.0, 1.0, 0.0}, 320, 240},
  };
  Nv12Frame frame(320, 240);
  for (const auto& c : cases) {
    std::shared_ptr<std::string> text;
    // A bad box must come back as an empty pointer and not as an exception.
    EXPECT_NO_THROW(text = encodeCrop(frame.bytes.data(), c.box, frame.height, frame.width)) << c.name;
    if (c.width == 0) {
      EXPECT_FALSE(text) << c.name;
      continue;
    }
    ASSERT_TRUE(text) << c.name;
    Decoded d = decode(*text);
    EXPECT_EQ(d.width, c.width) << c.name;
    EXPECT_EQ(d.height, c.height) << c.name;
  }
  // Refusing a box is silent, unlike giving up on the size limit, which logs an error.
  EXPECT_TRUE(log.lines().empty());
}

// Large crops are cut and halved in one pass over the frame: the planes
// handed to the compressor are those of the whole crop halved step by step,
// and the bytes those of a compressor made for the one call.
TEST_F(CropEncoding, OnePassHalvingMatchesStepwiseHalving) {
  // Each halving rounds down to even, and the single pass has to reproduce that. The third case is
  // 1914x1076, then 956x538, still 514 328 pixels, then 478x268; dividing 1076 by 4 at once would
  // give 269 rows. The averages also drop their remainder at each step, so one average over 16
  // pixels could differ.
  struct Case {
    std::uint64_t frameW, frameH, x0, y0, x1, y1;
    int halvings;
  } cases[] = {
      {1920, 1080, 0, 0, 1920, 1080, 2},    // the whole frame: 480x270
      {1920, 1080, 2, 4, 1022, 1080, 1},    // 1020x1076: 510x538
      {1920, 1080, 6, 2, 1924 - 4, 1078, 2},
      {2048, 2048, 10, 20, 2046, 2042, 2},  // 1018x1010 on the way: odd chroma widths
      {2904, 2900, 2, 0, 2902, 2900, 3},
      {640, 480, 8, 6, 640, 480, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x0) + "," + std::to_string(c.y0) + " " + std::to_string(c.x1) + "x" +
                 std::to_string(c.y1));
    Nv12Frame frame(c.frameW, c.frameH);
    frame.noise();
    const auto box = frame.box(c.x0, c.y0, c.x1, c.y1);
    auto expected = cropNv12(frame.bytes.data(), box, frame.height, frame.width);
    ASSERT_TRUE(expected);
    for (int h = 0; h < c.halvings; ++h) halveCropImage(*expected);
    // Guards the table: halvings must be enough to bring the crop within the limit at which
    // encodeCrop stops halving.
    ASSERT_LE(expected->width * expected->height, 500000u);
    int calls = 0;
    // Returns the real compressor's result, so encodeCrop carries on as usual while the planes are
    // inspected.
    const auto compareWithTheCut = [&](const CropImage& image, int quality) {
      JpegBuffer kept = compressJpeg(image, quality);
      if (calls++ > 0) return kept;  // later calls see the retry's own halvings
      EXPECT_EQ(image.width, expected->width);
      EXPECT_EQ(image.height, expected->height);
      // With different sizes the memcmp calls below could read past the end of the smaller planes.
      if (image.width != expected->width || image.height != expected->height) return kept;
      // Each chroma plane has half the width and half the height. At 510x538 that is 255x269, or
      // 68 595 bytes, exactly a quarter because both luma sides are even.
      const std::size_t lumaBytes = image.width * image.height, chromaBytes = lumaBytes / 4;
      EXPECT_EQ(std::memcmp(image.luma.get(), expected->luma.get(), lumaBytes), 0);
      EXPECT_EQ(std::memcmp(image.cb.get(), expected->cb.get(), chromaBytes), 0);
      EXPECT_EQ(std::memcmp(image.cr.get(), expected->cr.get(), chromaBytes), 0);
      // The compressor kept from call to call writes what a fresh one writes.
      tjhandle fresh = tjInitCompress();
      const unsigned char* planes[3] = {expected->luma.get(), expected->cb.get(), expected->cr.get()};
      // Starting from a null pointer lets TurboJPEG allocate the output, which is why tjFree
      // releases it below.
      unsigned char* jpeg = nullptr;
      unsigned long size = 0;
      EXPECT_EQ(tjCompressFromYUVPlanes(fresh, planes, static_cast<int>(image.width), nullptr,
                                        static_cast<int>(image.height), TJSAMP_420, &jpeg, &size, quality, 0),
                0);
      EXPECT_EQ(size, kept.size);
      if (size == kept.size) {
        EXPECT_EQ(std::memcmp(jpeg, kept.data.get(), size), 0);
      }
      tjFree(jpeg);
      tjDestroy(fresh);
      return kept;
    };
    // The returned text is not needed; the checks happen inside the compressor.
    encodeCrop(frame.bytes.data(), box, frame.height, frame.width, compareWithTheCut);
    // Without this a crop refused before compression would pass with nothing compared.
    EXPECT_GT(calls, 0);
  }
}

TEST(CropBase64, SameTextAsGLib) {
  std::vector<unsigned char> bytes(70000);
  std::mt19937 random(11);
  for (auto& b : bytes) b = static_cast<unsigned char>(random());
  // The small sizes cover all three remainders modulo 3, and so each form of padding, and the
  // empty input. 57 bytes make 76 characters, the MIME line length, so a line break inserted there
  // would show. 47999 is the largest JPEG that is accepted.
  for (std::size_t size : {0, 1, 2, 3, 4, 5, 57, 58, 59, 60, 47999, 70000}) {
    gchar* expected = g_base64_encode(bytes.data(), size);
    EXPECT_EQ(*toBase64(bytes.data(), size), expected) << size;
    g_free(expected);
  }
}

TEST(CropRectTest, RoundsOutwardOnTheChromaGrid) {
  CropRect r = cropRect(kse::BoundingBox{0.505, 0.101, 0.499, 0.26}, 100, 100);
  EXPECT_EQ(r.x, 10u);
  EXPECT_EQ(r.width, 40u);  // ceil(49.9) - 10
  EXPECT_EQ(r.y, 26u);
  // The bottom edge 50.5 rounds up to 51. The odd height shows that cropRect itself does not make
  // sizes even.
  EXPECT_EQ(r.height, 25u);  // ceil(50.5) - 26
  // Right lies left of left and bottom above top, so both differences are negative; the sizes must
  // come out as 0 and not wrap round.
  CropRect inverted = cropRect(kse::BoundingBox{0.1, 0.9, 0.1, 0.9}, 100, 100);
  EXPECT_EQ(inverted.width, 0u);
  EXPECT_EQ(inverted.height, 0u);
}

}  // namespace

}  // namespace trackmerge
