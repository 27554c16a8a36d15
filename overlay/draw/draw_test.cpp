// Projection, line thickness, masks, icons, text and the trail utilities.
#include <gtest/gtest.h>

#include <png.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "overlay/draw/StreamDrawerIcon.h"
#include "overlay/draw/StreamDrawerTextRenderer.h"
#include "overlay/draw/StreamDrawerUtils.h"
#include "overlay/draw/TrailUtils.h"
#include "overlay/testing/MaskFiles.h"
#include "overlay/testing/RecordingCanvas.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using overlay::testing::RecordingCanvas;
using Calls = std::vector<std::string>;
using scw::StreamDrawerUtils;

// Checks the drawing helpers by their results, without a real picture. Projection, line thickness
// and the trail operations are pure calculations and run through tables of cases. Masks, icons and
// text draw on a RecordingCanvas that keeps its calls as strings, so an extra or reordered call
// fails just as a wrong number does. The MaskFiles fixture writes the PNG inputs into a temporary
// directory and captures the log; the trail tests turn entries into tuples and back, so one
// notation serves for input and expected output.
const float nan = std::numeric_limits<float>::quiet_NaN();

TEST(StreamDrawerUtils, ProjectsNormalisedPointsOntoTheCanvas) {
  struct Case {
    float x, y;
    int rotation;
    bool mirrored;
    float scale;
    float px, py;
  };
  // Input runs from -1 to 1 with y upward, output is in pixels with y downward: on 200 x 100, px =
  // (x + 1) / 2 * 200 and py = (1 - y) / 2 * 100. A rotation of 90 turns (x, y) into (y, -x), so
  // (1, 0) becomes (0, -1), the bottom centre. Mirroring negates x after that: (1, 0.5) turns into
  // (0.5, -1), then (-0.5, -1), which is pixel (50, 100).
  const Case cases[] = {
      {0, 0, 0, false, 1, 100, 50},          // centre
      {-1, 1, 0, false, 1, 0, 0},            // top-left corner
      {1, 0, 90, false, 1, 100, 100},        // bottom centre
      {0.5f, 0.5f, 180, false, 1, 50, 75},   //
      {0.5f, 0, 270, false, 1, 100, 25},     //
      {0.5f, 0.5f, 45, false, 1, 150, 25},   // other rotations leave the point
      {1, 0, 0, true, 1, 0, 50},             // mirrored: the left edge
      {1, 0.5f, 90, true, 1, 50, 100},       // mirrored after the rotation
      {0.5f, 0.5f, 0, false, 2, 200, 25},    // above 1: x is scaled
      {0.5f, 0.25f, 0, false, 0.5f, 150, 25},  // below 1: y is divided
      {0.5f, 0.5f, 0, false, nan, 150, 25},  // not a number: as 1
  };
  const RecordingCanvas canvas(200, 100);
  for (const auto& c : cases) {
    const auto p = StreamDrawerUtils::projectPoint({c.x, c.y}, canvas, c.rotation, c.mirrored, c.scale);
    EXPECT_FLOAT_EQ(p.x, c.px) << c.x << "," << c.y << " r" << c.rotation << " m" << c.mirrored << " s" << c.scale;
    EXPECT_FLOAT_EQ(p.y, c.py) << c.x << "," << c.y << " r" << c.rotation << " m" << c.mirrored << " s" << c.scale;
  }
  // Rotation swaps which corner is which: the top left (-0.5, 0.5) lands on (150, 25) and the
  // bottom right (0.5, -0.5) on (50, 75). The expected box has its edges sorted again, left below
  // right and top below bottom, so a width taken from it stays positive.
  const auto box = StreamDrawerUtils::projectBox({-0.5f, 0.5f, 0.5f, -0.5f}, canvas, 90, false, 1);
  EXPECT_EQ(box, (ovk::Geometry::Box{50, 25, 150, 75}));
}

TEST(StreamDrawerUtils, ScalesLineThicknessByTheLongerSide) {
  struct Case {
    int thickness, width, height, expected;
  };
  // The factor is the longer side over 1920, so portrait 1080 x 1920 keeps 3 as landscape does.
  // Fractions are covered as well: 5 at 640 wide is 1.67 and gives 2, 10 at 1280 is 6.67 and gives
  // 7. A thickness of 1 at 640 would be a third of a pixel and still comes out as 1, so the line
  // does not vanish.
  const Case cases[] = {{3, 1920, 1080, 3}, {3, 3840, 2160, 6}, {1, 640, 360, 1}, {3, 1080, 1920, 3},
                        {3, 2560, 1440, 4}, {5, 640, 360, 2},   {3, 960, 540, 2},  {10, 1280, 720, 7}};
  for (const auto& c : cases) {
    EXPECT_EQ(StreamDrawerUtils::scale1920x1080LineThickness(c.thickness, c.width, c.height), c.expected)
        << c.thickness << " at " << c.width << "x" << c.height;
  }
}

TEST(StreamDrawerUtils, MovesAPointToThePresent) {
  // The manual clock has to exist before now is read: it holds the time still, so the age seen
  // inside the call is exactly the two seconds subtracted below.
  ovk::clock::ManualClockForTest clock;
  const auto now =
      std::chrono::duration_cast<std::chrono::microseconds>(ovk::clock::steadyNow().time_since_epoch()).count();
  // Velocity is per second while the timestamp is in microseconds: two seconds at (0.1, -0.2) move
  // (0.1, 0.2) by (0.2, -0.4) to (0.3, -0.2).
  const auto p = StreamDrawerUtils::adjustForTimeDifference({0.1f, 0.2f}, 0.1f, -0.2f, now - 2000000);
  EXPECT_FLOAT_EQ(p.x, 0.3f);
  EXPECT_FLOAT_EQ(p.y, -0.2f);
}

class MaskFiles : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }
  // Writes a one-bit mask with all its pixels set and returns its path. The edge is part of the
  // file name, so squares of different sizes exist side by side, while asking twice for one size
  // rewrites the same file.
  std::string square(int edge) const {
    const std::string file = path("mask_" + std::to_string(edge) + ".png");
    overlay::testing::writePng(file, edge, edge, PNG_COLOR_TYPE_GRAY, 1, std::vector<int>(edge * edge, 1));
    return file;
  }
  // Turns the outcome of loading into a string: empty when the mask loads, else the message of the
  // std::runtime_error. An exception of another type is not caught and fails the test, which pins
  // the error type too.
  static std::string loadError(const std::string& file) {
    try {
      scw::PngImageMask mask(file.c_str());
      return "";
    } catch (const std::runtime_error& error) {
      return error.what();
    }
  }

  ovk::testing::TempDir dir_;
  ovk::log::CaptureForTest log_;
};

TEST_F(MaskFiles, LoadsOneBitImagesOfEitherColourType) {
  for (const int colorType : {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_PALETTE}) {
    const std::string file = path("mask.png");
    // Twenty pixels, row by row, ten to a row. The first row's leading eight, 0 1 0 1 1 1 1 1,
    // pack into 0x5f; its last two, 0 1, fill the top of a second byte, 0x40. The palette image
    // must give the same bytes, so the mask holds raw palette indices and not looked-up colours.
    overlay::testing::writePng(file, 10, 2, colorType, 1, {0, 1, 0, 1, 1, 1, 1, 1, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0});
    const scw::PngImageMask mask(file.c_str());
    EXPECT_EQ(mask.width, 10u);
    EXPECT_EQ(mask.height, 2u);
    EXPECT_EQ(mask.colorType, colorType);
    EXPECT_EQ(mask.bitDepth, 1);
    // The size is asserted before the rows are indexed. The row pointers must refer to the very
    // buffers that rows owns, so they are valid just as long as the mask is.
    ASSERT_EQ(mask.rows.size(), 2u);
    EXPECT_EQ(mask.rowPointers[0], mask.rows[0].get());
    EXPECT_EQ(mask.rowPointers[1], mask.rows[1].get());
    // Most significant bit first; the row's last byte holds pixels 8 and 9.
    EXPECT_EQ(mask.rowPointers[0][0], 0x5f);
    EXPECT_EQ(mask.rowPointers[0][1], 0x40);
    EXPECT_EQ(mask.rowPointers[1][0], 0xa0);
    EXPECT_EQ(mask.rowPointers[1][1], 0x00);
  }
}

TEST_F(MaskFiles, EveryFailureIsAClearError) {
  // This one is a well-formed PNG that is merely not one bit deep, so its message can report the
  // header. The damaged files below get the general PNG message instead, and a file that cannot be
  // opened is named.
  const std::string eightBit = path("eight_bit.png");
  overlay::testing::writePng(eightBit, 140, 140, PNG_COLOR_TYPE_GRAY, 8, std::vector<int>(140 * 140, 200));
  const std::string truncated = path("truncated.png");
  fs::copy_file(square(32), truncated);
  fs::resize_file(truncated, fs::file_size(truncated) / 2);
  const std::string headerOnly = path("header_only.png");
  fs::copy_file(square(48), headerOnly);
  // Twenty bytes hold the PNG signature, the length and type of the header chunk and the image
  // width, so the data ends in the middle of the header, before the height.
  fs::resize_file(headerOnly, 20);
  const std::string text = path("not_a_png.png");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(text) << "GIF89a, or anything else";
  const std::string missing = path("missing.png");

  EXPECT_EQ(loadError(eightBit), "Unexpected PNG: Png Info { width=140, height=140, bitDepth=8, colorType=0}");
  EXPECT_EQ(loadError(truncated), "PNG: Unexpected internal error");
  EXPECT_EQ(loadError(headerOnly), "PNG: Unexpected internal error");
  EXPECT_EQ(loadError(text), "PNG: Unexpected internal error");
  EXPECT_EQ(loadError(missing), "Failed to open png file: " + missing);
}

TEST_F(MaskFiles, AnIconUsesTheLargestMaskStrictlySmaller) {
  scw::StreamDrawerIcon icon(0.05, ovk::Color::Red, 3);
  for (const int edge : {140, 106, 48, 32}) icon.addIconMaskSource(square(edge), edge, edge);
  struct Case {
    int asked;
    unsigned chosen;  // 0: none
  };
  // A mask as large as the size asked for does not count: 140 gets the 106 mask and 141 the 140
  // one. At 32 nothing is smaller than the smallest mask, so the lookup returns null and callers
  // must be ready for that.
  for (const Case c : {Case{140, 106}, Case{141, 140}, Case{33, 32}, Case{32, 0}, Case{107, 106}}) {
    const scw::PngImageMask* mask = icon.lookupImageMask(c.asked, c.asked);
    EXPECT_EQ(mask == nullptr ? 0u : mask->width, c.chosen) << c.asked;
  }
  EXPECT_EQ(icon.getSmallestImageMaskSize(), std::make_pair(32, 32));

  RecordingCanvas full(1920, 1080);
  // The size is 0.05 of 1080, times the second argument: 54, and 43.2 cut to 43 at 0.8. That
  // result feeds the lookup, where 54 picks the 48 mask and 43 the 32 one.
  EXPECT_EQ(icon.getSize(full, 1.0), 54);
  EXPECT_EQ(icon.lookupImageMask(54, 54)->width, 48u);
  EXPECT_EQ(icon.getSize(full, 0.8), 43);
  EXPECT_EQ(icon.lookupImageMask(43, 43)->width, 32u);
  RecordingCanvas small(320, 240);
  EXPECT_EQ(icon.getSize(small, 1.0), 33);  // no mask for 12: the smallest one's edge + 1
  // On the small canvas, drawing above this box makes no canvas call at all, not even a translate,
  // and writes nothing to the log.
  icon.render(small, ovk::Geometry::Box{10, 20, 30, 40});
  EXPECT_TRUE(small.calls().empty());
  EXPECT_TRUE(log_.lines().empty());

  scw::StreamDrawerIcon empty(0.05, ovk::Color::Red, 3);
  // Without masks there is no size to fall back on, so both calls return an empty optional rather
  // than 0.
  EXPECT_EQ(empty.getSize(full, 1.0), std::nullopt);
  EXPECT_EQ(empty.getSmallestImageMaskSize(), std::nullopt);
}

TEST_F(MaskFiles, AMaskThatFailsIsLoggedOnceAndDropped) {
  scw::StreamDrawerIcon icon(0.05, ovk::Color::Red, 3);
  const std::string missing = path("missing_106.png");
  icon.addIconMaskSource(square(140), 140, 140);
  icon.addIconMaskSource(missing, 106, 106);
  icon.addIconMaskSource(square(48), 48, 48);
  // Masks are loaded on lookup, not when added. The first lookup picks the 106 source, fails to
  // load it, logs, drops it and returns null without trying the next one. That makes the order of
  // these lines matter: the same question asked again now finds 48, and the single log line proves
  // the missing file was not tried a second time.
  EXPECT_EQ(icon.lookupImageMask(140, 140), nullptr);
  EXPECT_EQ(icon.lookupImageMask(140, 140)->width, 48u);
  EXPECT_EQ(icon.lookupImageMask(120, 120)->width, 48u);
  EXPECT_EQ(log_.lines(), (std::vector<ovk::log::Line>{
                              {LOG_WARNING, "Failed to load image. Failed to open png file: " + missing + "\n"}}));
}

TEST_F(MaskFiles, IconsDrawFramedAboveABoxOrOnASquare) {
  scw::StreamDrawerIcon icon(0.05, ovk::Color(0, 0, 255, 255), 3);
  icon.addIconMaskSource(square(48), 48, 48);
  RecordingCanvas canvas(1920, 1080);
  icon.render(canvas, ovk::Geometry::Box{100.7f, 200.9f, 300, 400});
  // The box's top left is cut to (100, 200). The frame is 54 + 2 * 3 = 60 wide and the icon stands
  // 54 + 3 above the top edge, at y = 143. The 48 mask is centred in 54, hence its offset of 3.
  // The translations are undone in reverse order, so later drawing starts from the old origin.
  EXPECT_EQ(canvas.calls(), (Calls{"translate 100 143", "setColor 0 0 255 255", "setLineWidth 3", "drawRect 0 0 60 60",
                                   "translate 3 3", "setColor 255 255 255 255", "fillRect 0 0 54 54",
                                   "setColor 0 0 0 255", "mask 48x48 3 3 0 0 48 48", "translate -3 -3",
                                   "translate -100 -143"}));
  canvas.clear();
  icon.render(canvas, 10, 20, 1.0);
  EXPECT_EQ(canvas.calls(), (Calls{"translate 10 20", "setColor 255 255 255 190", "fillRect 0 0 54 54",
                                   "setColor 0 0 0 255", "mask 48x48 3 3 0 0 48 48", "translate -10 -20"}));
  canvas.clear();
  // 43 pixels fit no mask: the square grows to the smallest mask's edge + 1.
  icon.render(canvas, 10, 20, 0.8);
  EXPECT_EQ(canvas.calls(), (Calls{"translate 10 20", "setColor 255 255 255 190", "fillRect 0 0 49 49",
                                   "setColor 0 0 0 255", "mask 48x48 0 0 0 0 48 48", "translate -10 -20"}));
}

TEST_F(MaskFiles, TextIsDrawnGlyphByGlyphFromTheAtlas) {
  const std::string atlas = path("font.png");
  overlay::testing::writePng(atlas, 144, 192, PNG_COLOR_TYPE_GRAY, 1, std::vector<int>(144 * 192, 1));
  const scw::StreamDrawerTextRenderer font(atlas, 9, 12, 16, 16);
  EXPECT_EQ(font.getWidth(), 9);
  EXPECT_EQ(font.getHeight(), 12);
  RecordingCanvas canvas(640, 360);
  font.renderTextOnCanvas(canvas, 10, 20, "ab\ncd");
  font.renderTextOnCanvas(canvas, 0, 0, "");
  font.renderTextOnCanvas(canvas, 0, 0, "\xff");
  // A glyph's cell is its code in a grid of 16 columns: 'a' is 97 = 6 * 16 + 1, so column 1, row
  // 6, at (9, 72). The line break returns x to 10 and adds 12 to y. The empty text draws nothing,
  // and byte 0xff must be read as 255, the last cell at (135, 180), not as a negative char.
  EXPECT_EQ(canvas.calls(), (Calls{"mask 144x192 10 20 9 72 9 12", "mask 144x192 19 20 18 72 9 12",
                                   "mask 144x192 10 32 27 72 9 12", "mask 144x192 19 32 36 72 9 12",
                                   "mask 144x192 0 0 135 180 9 12"}));
  // A missing atlas throws from the constructor, unlike a missing icon mask, which is logged at
  // lookup and skipped.
  EXPECT_THROW(scw::StreamDrawerTextRenderer(path("none.png"), 9, 12, 16, 16), std::runtime_error);
}

// Trails as (x, y, timestamp, state) for comparison.
using Entry = std::tuple<float, float, long long, int>;
std::vector<Entry> entries(const std::vector<scw::TrailEntry>& trail) {
  std::vector<Entry> out;
  for (const auto& e : trail) out.emplace_back(e.point.x, e.point.y, e.timestamp, e.state);
  return out;
}
std::vector<scw::TrailEntry> trail(const std::vector<Entry>& in) {
  std::vector<scw::TrailEntry> out;
  for (const auto& [x, y, t, s] : in) out.push_back({{x, y}, t, s});
  return out;
}

TEST(TrailUtils, TrimCutsWhatIsTooOld) {
  const long long t = 100'000'000;
  // The first entry is one microsecond over the ten seconds and goes; the second is exactly ten
  // seconds old and stays, so the limit is inclusive.
  const auto full = trail({{0, 0, t - 10'000'001, 0}, {0.1f, 0, t - 10'000'000, 0}, {0.2f, 0, t, 0}});
  EXPECT_EQ(entries(scw::TrailUtils::trimTrail(full, t, 10)),
            (std::vector<Entry>{{0.1f, 0, t - 10'000'000, 0}, {0.2f, 0, t, 0}}));
  // Eleven seconds later even the newest entry is too old and the result is empty, yet the single
  // entry below, almost 100 seconds old, is kept: a lone entry is not checked for age.
  EXPECT_TRUE(scw::TrailUtils::trimTrail(full, t + 11'000'000, 10).empty());
  const auto single = trail({{0, 0, 1, 0}});
  EXPECT_EQ(entries(scw::TrailUtils::trimTrail(single, t, 10)), entries(single));
}

TEST(TrailUtils, CropMarksTheTrailInsideAnAreaAndWhereItEntered) {
  const ovk::Geometry::Polygon area(-0.5f, 0.5f, -0.5f, 0.5f);
  struct Case {
    const char* name;
    std::vector<Entry> trail;
    std::vector<Entry> cropped;
  };
  // Entering from the left, the step from -0.7 to -0.3 crosses the edge at -0.5. The crossing is
  // inserted there with the timestamp of the first entry inside, 3, so four entries become five. A
  // trail that never touches the area shrinks to its newest entry, marked blocked, and a trail of
  // one entry becomes empty. After leaving and coming back, the older stay inside counts as
  // ordinary.
  const Case cases[] = {
      {"wholly inside",
       {{-0.1f, 0, 1, 0}, {0, 0, 2, 0}, {0.1f, 0, 3, 0}},
       {{-0.1f, 0, 1, 1}, {0, 0, 2, 1}, {0.1f, 0, 3, 1}}},
      {"entering from the left",
       {{-0.9f, 0, 1, 0}, {-0.7f, 0, 2, 0}, {-0.3f, 0, 3, 0}, {0, 0, 4, 0}},
       {{-0.9f, 0, 1, 0}, {-0.7f, 0, 2, 0}, {-0.5f, 0, 3, 2}, {-0.3f, 0, 3, 1}, {0, 0, 4, 1}}},
      {"never touching", {{0.7f, 0.7f, 1, 0}, {0.8f, 0.8f, 2, 0}}, {{0.8f, 0.8f, 2, 1}}},
      {"left and entered again",
       {{0, 0, 1, 0}, {0.9f, 0, 2, 0}, {0.2f, 0, 3, 0}, {0.1f, 0, 4, 0}},
       {{0, 0, 1, 0}, {0.9f, 0, 2, 0}, {0.5f, 0, 3, 2}, {0.2f, 0, 3, 1}, {0.1f, 0, 4, 1}}},
      {"one entry", {{0, 0, 1, 0}}, {}},
  };
  for (const auto& c : cases) {
    auto input = trail(c.trail);
    const auto cropped = entries(scw::TrailUtils::cropTrail(input, area));
    // Asserted, since the loop indexes both lists by the same i. The crossing is computed, so
    // coordinates get a small tolerance while timestamps and states must match exactly.
    ASSERT_EQ(cropped.size(), c.cropped.size()) << c.name;
    for (std::size_t i = 0; i < cropped.size(); ++i) {
      EXPECT_NEAR(std::get<0>(cropped[i]), std::get<0>(c.cropped[i]), 1e-6) << c.name << " " << i;
      EXPECT_NEAR(std::get<1>(cropped[i]), std::get<1>(c.cropped[i]), 1e-6) << c.name << " " << i;
      EXPECT_EQ(std::get<2>(cropped[i]), std::get<2>(c.cropped[i])) << c.name << " " << i;
      EXPECT_EQ(std::get<3>(cropped[i]), std::get<3>(c.cropped[i])) << c.name << " " << i;
    }
    EXPECT_EQ(entries(input), c.trail) << c.name;  // the argument is left alone
  }
}

TEST(TrailUtils, RemovingBlockedEntriesKeepsTheOrder) {
  const auto mixed = trail({{0, 0, 1, 0}, {0.1f, 0, 2, 1}, {0.2f, 0, 3, 2}, {0.3f, 0, 4, 1}, {0.4f, 0, 5, 0}});
  EXPECT_EQ(entries(scw::TrailUtils::removeBlockedItems(mixed)),
            (std::vector<Entry>{{0, 0, 1, 0}, {0.2f, 0, 3, 2}, {0.4f, 0, 5, 0}}));
  const auto plain = trail({{0, 0, 1, 0}, {0.2f, 0, 3, 2}});
  EXPECT_EQ(entries(scw::TrailUtils::removeBlockedItems(plain)), entries(plain));
}

TEST(TrailUtils, SimplifyThinsOutButKeepsCrossings) {
  struct Case {
    const char* name;
    std::vector<Entry> trail;
    std::vector<Entry> simplified;
  };
  // The tolerance is 0.0025, so an offset of 0.002 is dropped and 0.003 kept. In the splitting
  // case (0.5, 0.2) is farthest from the chord and stays; (0.25, 0.1) then lies on the line from
  // the start to it and goes. In the closed loop both ends coincide, so the chord has no length
  // and the middle point must still count as far away. Entries are picked, not computed, so exact
  // comparison holds.
  const Case cases[] = {
      {"collinear", {{0, 0, 1, 0}, {0.5f, 0, 2, 0}, {1, 0, 3, 0}}, {{0, 0, 1, 0}, {1, 0, 3, 0}}},
      {"crossing on the line",
       {{0, 0, 1, 0}, {0.5f, 0, 2, 2}, {1, 0, 3, 0}},
       {{0, 0, 1, 0}, {0.5f, 0, 2, 2}, {1, 0, 3, 0}}},
      {"within tolerance", {{0, 0, 1, 0}, {0.5f, 0.002f, 2, 0}, {1, 0, 3, 0}}, {{0, 0, 1, 0}, {1, 0, 3, 0}}},
      {"beyond tolerance",
       {{0, 0, 1, 0}, {0.5f, 0.003f, 2, 0}, {1, 0, 3, 0}},
       {{0, 0, 1, 0}, {0.5f, 0.003f, 2, 0}, {1, 0, 3, 0}}},
      {"the farthest point splits",
       {{0, 0, 1, 0}, {0.25f, 0.1f, 2, 0}, {0.5f, 0.2f, 3, 0}, {0.75f, 0.1f, 4, 0}, {1, 0, 5, 0}},
       {{0, 0, 1, 0}, {0.5f, 0.2f, 3, 0}, {1, 0, 5, 0}}},
      {"closed loop", {{0, 0, 1, 0}, {0.5f, 0.5f, 2, 0}, {0, 0, 3, 0}}, {{0, 0, 1, 0}, {0.5f, 0.5f, 2, 0}, {0, 0, 3, 0}}},
      {"two entries", {{0, 0, 1, 0}, {1, 1, 2, 0}}, {{0, 0, 1, 0}, {1, 1, 2, 0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entries(scw::TrailUtils::simplifyTrail(trail(c.trail), 0.0025f)), c.simplified) << c.name;
  }
}

}  // namespace
