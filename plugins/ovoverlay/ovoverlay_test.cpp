// The overlay drawer's canvas, palette and threads, driven directly against
// the overlay library stand-in and the parameter stand-in.
#include <gtest/gtest.h>

#include <cairo.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "overlay/testing/MaskFiles.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "platform/ovoverlay/ovoverlay_control.h"
#include "plugins/ovoverlay/StreamDrawerOvoverlay.h"

namespace {

// Only a guard against a hang: a redraw under a sanitizer on a loaded machine
// can take seconds.
constexpr auto kHangGuard = std::chrono::seconds(60);

using scw::Palette;
using scw::StreamDrawer::Canvas;
using scw::StreamDrawer::PalettedCanvas;
using scw::StreamDrawer::Renderable;
using Renderables = std::vector<std::unique_ptr<Renderable>>;
using Script = std::function<void(Canvas&, int rotation, bool mirrored, float scale)>;
using Points = std::vector<std::pair<int, int>>;

const ovk::Color red(255, 0, 0, 255);
const ovk::Color green(0, 255, 0, 255);

// ---- the paletted canvas ----------------------------------------------

class Surface {
 public:
  // A zeroed buffer of two pixels a byte, so index 0 means untouched. The width must be even,
  // because a row is width / 2 bytes: 8 x 4 pixels take 16 bytes, 4 a row.
  Surface(int width, int height) : width_(width), height_(height), bytes_(static_cast<size_t>(width * height / 2)) {}
  // Hands out a pointer into bytes_ without giving up ownership, so the Surface must outlive any
  // canvas built on it.
  scw::PalettedSurface surface() { return {bytes_.data(), width_, height_}; }
  // Works out the nibble independently of the canvas, so that a mistake in setPixel() is not
  // mirrored here. In a surface 8 wide, (5, 2) is byte 5 / 2 + 2 * 4 = 10, high nibble because 5
  // is odd.
  int at(int x, int y) const {
    const std::uint8_t byte = bytes_[static_cast<size_t>(x / 2 + y * (width_ / 2))];
    return x % 2 == 0 ? (byte & 0x0f) : (byte >> 4);
  }
  // The pixels holding a non-zero index, row by row.
  Points set() const {
    // The order matters: the tests compare the result with a vector, so expected points must be
    // listed by y, then by x, whatever order the canvas drew them in.
    Points points;
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < width_; ++x)
        if (at(x, y) != 0) points.emplace_back(x, y);
    return points;
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  int width_;
  int height_;
  std::vector<std::uint8_t> bytes_;
};

Points row(int y, std::vector<int> xs) {
  Points points;
  for (int x : xs) points.emplace_back(x, y);
  return points;
}

// Both ends are included: range(1, 14) gives 14 values.
std::vector<int> range(int from, int to) {
  std::vector<int> values;
  for (int v = from; v <= to; ++v) values.push_back(v);
  return values;
}

TEST(PalettedCanvas, DrawsPaletteIndicesTwoPixelsAByte) {
  struct Case {
    const char* name;
    int width, height;
    std::function<void(PalettedCanvas&)> draw;
    Points expected;
  };
  // In the partly outside case the rectangle covers x from -1 to 1 and y from 2 to 6; clipped to
  // the 8 x 4 surface, columns 0 and 1 of rows 2 and 3 are left.
  const std::vector<Case> cases = {
      {"one pixel", 8, 4, [](PalettedCanvas& c) { c.fillRect(5, 2, 1, 1); }, {{5, 2}}},
      {"partly outside", 8, 4, [](PalettedCanvas& c) { c.fillRect(-1, 2, 3, 5); }, {{0, 2}, {1, 2}, {0, 3}, {1, 3}}},
      {"empty sizes draw nothing", 8, 4,
       [](PalettedCanvas& c) {
         // A zero width and a negative height must both end without a pixel, rather than being
         // turned round or drawn one pixel thick.
         c.fillRect(0, 0, 0, 3);
         c.fillRect(0, 0, 3, -1);
       },
       {}},
      {"translated", 8, 4,
       [](PalettedCanvas& c) {
         // Translations add up: (2, 1) and (1, 1) put the first pixel at (3, 2). After
         // resetTranslation() the same call lands at (0, 0), which comes first in the expected
         // list because of its row.
         c.translate(2, 1);
         c.translate(1, 1);
         c.fillRect(0, 0, 1, 1);
         c.resetTranslation();
         c.fillRect(0, 0, 1, 1);
       },
       {{0, 0}, {3, 2}}},
      {"a dashed line of 60 steps", 64, 2,
       [](PalettedCanvas& c) {
         // The dashes follow the coordinate and are not counted from either end of the line.
         // Pixels are expected where x / 15 is even: 1 to 14, 30 to 44, and 60, with 15 to 29 and
         // 45 to 59 left blank.
         c.setLineStyle(Canvas::LineStyle::Dashed);
         c.drawLine(60, 0, 1, 0);
       },
       [] {
         std::vector<int> xs = range(1, 14);
         for (int x : range(30, 44)) xs.push_back(x);
         xs.push_back(60);
         return row(0, xs);
       }()},
      {"a diagonal is y-major", 8, 4, [](PalettedCanvas& c) { c.drawLine(3, 3, 0, 0); }, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
      {"an x-major line rounds", 8, 4, [](PalettedCanvas& c) { c.drawLine(0, 0, 4, 1); },
       {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 1}}},
      {"a wide line spans across", 8, 4,
       [](PalettedCanvas& c) {
         // The width grows to both sides of the line, one row above and one below y = 2, while the
         // ends stay at x = 1 and x = 3.
         c.setLineWidth(3);
         c.drawLine(1, 2, 3, 2);
       },
       {{1, 1}, {2, 1}, {3, 1}, {1, 2}, {2, 2}, {3, 2}, {1, 3}, {2, 3}, {3, 3}}},
      {"a line of one point draws it", 8, 4, [](PalettedCanvas& c) { c.drawLine(2, 1, 2, 1); }, {{2, 1}}},
      {"a rectangle's outline", 8, 4, [](PalettedCanvas& c) { c.drawRect(0, 0, 3, 2); },
       {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 1}, {3, 1}, {0, 2}, {1, 2}, {2, 2}, {3, 2}}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Surface surface(test.width, test.height);
    Palette palette(16);
    // The canvas is told it is 1920 x 1080 although the surface is far smaller. Clipping therefore
    // has to go by the surface's size; going by the canvas size would write past the buffer.
    PalettedCanvas canvas(surface.surface(), palette, 1920, 1080);
    EXPECT_EQ(canvas.capabilities, 15);
    canvas.setColor(red);
    test.draw(canvas);
    EXPECT_EQ(surface.set(), test.expected);
  }
}

TEST(PalettedCanvas, PixelFiveTwoIsTheHighNibbleOfByteTen) {
  Surface surface(8, 4);
  Palette palette(16);
  PalettedCanvas canvas(surface.surface(), palette, 8, 4);
  canvas.setColor(red);
  // The second colour takes the next free slot. Red holds index 1 and green gets 2, and the fill
  // uses the colour set last.
  canvas.setColor(green);
  canvas.fillRect(5, 2, 1, 1);
  // The byte is 5 / 2 + 2 * 4 = 10. Index 2 in the high nibble gives 0x20, and the zero low nibble
  // shows that the neighbour (4, 2) was left alone.
  EXPECT_EQ(surface.bytes()[10], 0x20);
}

TEST(PalettedCanvas, MasksDrawWhereTheBitIsClear) {
  ovk::testing::TempDir dir;
  const std::string path = (dir.path() / "mask.png").string();
  // One row of eight: only pixel 0 set (byte 0x80).
  overlay::testing::writePng(path, 8, 1, 0, 1, {1, 0, 0, 0, 0, 0, 0, 0});
  const scw::PngImageMask mask(path.c_str());
  // The leftmost pixel is the highest bit of the byte. This is checked first because the positions
  // expected below depend on it.
  ASSERT_EQ(mask.rowPointers[0][0], 0x80);
  Surface surface(16, 2);
  Palette palette(16);
  PalettedCanvas canvas(surface.surface(), palette, 16, 2);
  canvas.setColor(red);
  // The mask's pixel 0 is set and would fall on x = 4, so that one is skipped; its pixels 1 to 7
  // are clear and land on x = 5 to 11.
  canvas.mask(mask, 4, 1, 0, 0, 8, 1);
  EXPECT_EQ(surface.set(), row(1, range(5, 11)));
  // Nothing is read or drawn beyond the mask's own pixels.
  Surface beyond(16, 2);
  PalettedCanvas outside(beyond.surface(), palette, 16, 2);
  outside.setColor(red);
  // Starting at source column 6 of 8, only columns 6 and 7 exist, and they go to x = 0 and 1. The
  // second row asked for does not exist in a mask one row high.
  outside.mask(mask, 0, 0, 6, 0, 8, 2);
  EXPECT_EQ(beyond.set(), row(0, {0, 1}));
}

// ---- the palette ----------------------------------------------------------

TEST(Palette, FindsReusesAndReplacesSlots) {
  ovk::log::CaptureForTest log;
  Palette palette(16);
  palette.clear();
  EXPECT_EQ(ovoverlay::control::palette(), std::vector<std::uint32_t>(16, 0u));

  // Slot 0 is never handed out; transparent black gets a slot like any
  // colour (a slot never set matches nothing).
  EXPECT_EQ(palette.findBestSlotForInsertion(), 1);
  EXPECT_FALSE(palette.getPaletteIndex(ovk::Color(0, 0, 0, 0)));
  EXPECT_EQ(palette.setColor(ovk::Color(0, 0, 0, 0)), 1);
  EXPECT_EQ(palette.getPaletteIndex(ovk::Color(0, 0, 0, 0)), 1);

  // The same colour twice: the first slot, counted.
  EXPECT_EQ(palette.setColor(red), 2);
  // Setting a colour at a given index does not look for an existing one, so red is now in slots 2
  // and 5.
  EXPECT_EQ(palette.setColor(5, red), 5);
  EXPECT_EQ(palette.getPaletteIndex(red), 2);
  EXPECT_EQ(palette.getPaletteIndex(red), 2);
  // Only lookups count as uses: two calls of getPaletteIndex() make 2, and setting the colour
  // added nothing. The duplicate in slot 5 stays at 0 because a lookup stops at the first match.
  EXPECT_EQ(palette.slot(2).nbrTimesUsed, 2u);
  EXPECT_EQ(palette.slot(5).nbrTimesUsed, 0u);
  EXPECT_EQ(ovoverlay::control::palette()[2], 0xff0000ffu);
  // With 16 slots the last index is 15. An index out of range gives no value, and the empty log at
  // the end shows that it is refused without a message.
  EXPECT_FALSE(palette.setColor(16, red));

  // All 15 usable slots taken: the least used goes, slot 1 on ties.
  for (int i = 1; i < 16; ++i) {
    ASSERT_EQ(palette.setColor(i, ovk::Color(i, i, i, 255)), i);
    // Slot i is looked up i % 5 + 1 times, so slot 4 gets 5 uses and slot 5 gets 1. The greys are
    // all different, which makes each lookup count on its own slot.
    for (int use = 0; use < i % 5 + 1; ++use) palette.getPaletteIndex(ovk::Color(i, i, i, 255));
  }
  EXPECT_EQ(palette.findBestSlotForInsertion(), 5);  // 5, 10 and 15 used once
  // Inserting into a full palette overwrites the grey in slot 5. Pixels already drawn with index 5
  // would now show green.
  EXPECT_EQ(palette.setColor(green), 5);
  Palette even(16);
  // No lookups are made, so the use counts are all 0 and the tie goes to the lowest usable index.
  for (int i = 1; i < 16; ++i) even.setColor(i, ovk::Color(i, 0, 0, 255));
  EXPECT_EQ(even.findBestSlotForInsertion(), 1);
  // With slot 0 alone there is nothing to hand out, and the result is 0.
  EXPECT_EQ(Palette(1).findBestSlotForInsertion(), 0);
  EXPECT_TRUE(log.lines().empty());
}

TEST(Palette, WithoutSlotsTheCanvasKeepsItsIndexAndSaysThePaletteIsFull) {
  ovk::log::CaptureForTest log;
  Surface surface(8, 2);
  Palette empty;
  PalettedCanvas canvas(surface.surface(), empty, 8, 2);
  // No slot can be found or taken, so the colour is not set, a warning is logged and the canvas
  // stays at its initial index 0. The fill that follows leaves the pixel at 0.
  canvas.setColor(red);
  canvas.fillRect(0, 0, 1, 1);
  EXPECT_EQ(log.lines(), (std::vector<ovk::log::Line>{{LOG_WARNING, "Palette is full\n"}}));
  EXPECT_EQ(surface.at(0, 0), 0);
}

// ---- the drawer against the library stand-in --------------------------

struct Scripted : Renderable {
  // The script runs on the drawer's thread, possibly many times, so whatever it captures by
  // reference must outlive the drawer. The same holds for the counter, which is atomic because a
  // renderable may be destroyed on another thread than the one reading it.
  Scripted(Script script, std::atomic<int>* destroyed = nullptr) : script_(std::move(script)), destroyed_(destroyed) {}
  ~Scripted() override {
    if (destroyed_ != nullptr) ++*destroyed_;
  }
  void render(Canvas& canvas, int rotation, bool mirrored, float scale) override {
    script_(canvas, rotation, mirrored, scale);
  }
  Script script_;
  std::atomic<int>* destroyed_;
};

// Captures by value, since the script is run long after this call has returned.
Script box(int x, int y, int w, int h, ovk::Color color = red) {
  return [=](Canvas& c, int, bool, float) {
    c.setColor(color);
    c.fillRect(x, y, w, h);
  };
}

// Builds the vector by moving, because unique_ptr elements cannot be copied out of a braced list.
Renderables scripts(std::vector<Script> list) {
  Renderables renderables;
  for (auto& script : list) renderables.push_back(std::make_unique<Scripted>(std::move(script)));
  return renderables;
}

class OvoverlayDrawer : public ::testing::Test {
 protected:
  void SetUp() override {
    ovoverlay::control::reset();
    // Each line is a camera, a stream size and its rotation in degrees.
    streams("1 1920x1080 0\n1 640x360 0\n");
    // The list the drawer falls back on when setup() names a camera without resolutions.
    root_.writeFile("/sim/parameters.conf", "root.Properties.Image.I0.Resolution=1920x1080,640x360\n");
  }
  void TearDown() override { ovoverlay::control::reset(); }

  void streams(const std::string& lines) { root_.writeFile("/sim/ovoverlay.conf", lines); }

  // Waits for redraws until the check holds.
  bool redrawnUntil(const std::function<bool()>& check) {
    // One redraw may not be enough, as it can have begun before the latest renderables were taken
    // up. Up to 20 looks are made; a wait that times out ends the loop at once, so a hang costs
    // one guard period and not twenty.
    for (int attempt = 0; attempt < 20; ++attempt) {
      // Counted before looking, so that a redraw after the look is awaited.
      const int seen = ovoverlay::control::redraws();
      if (check()) return true;
      if (!ovoverlay::control::waitForRedraws(seen + 1, kHangGuard)) break;
    }
    return false;
  }

  // Waits for redraws until the stream's picture satisfies the check.
  bool drawnUntil(int width, int height, const std::function<bool(const ovoverlay::control::Picture&)>& check) {
    // An empty picture means the stream has not been drawn yet. It is ruled out first, so a check
    // may call at() for any pixel inside the stream.
    return redrawnUntil([&] {
      const auto picture = ovoverlay::control::lastPicture(1, width, height);
      return !picture.indices.empty() && check(picture);
    });
  }

  // Looks the index up in the palette as it is now, not as it was when the picture was drawn; the
  // answer holds as long as the slot has not been given another colour since.
  std::uint32_t colorAt(const ovoverlay::control::Picture& picture, int x, int y) {
    return ovoverlay::control::palette().at(static_cast<size_t>(picture.at(x, y)));
  }

  ovk::testing::TempDeviceRoot root_;
  ovk::log::CaptureForTest log_;
};

TEST_F(OvoverlayDrawer, DrawsQueuedRenderablesOnTheSelectedStreams) {
  // Declared before the drawer: its thread draws the script again until the
  // drawer is gone.
  std::atomic<float> seenScale{0};
  scw::StreamDrawerOvoverlay drawer;
  ASSERT_TRUE(ovoverlay::control::waitForInit(kHangGuard));
  // The inner handler checks the message and throws again, so that the outer macro still sees the
  // exception. The drawing below then shows that the first instance works on undisturbed.
  EXPECT_THROW(
      try { scw::StreamDrawerOvoverlay second; } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Only one instance is allowed of StreamDrawerOvoverlay");
        throw;
      },
      std::runtime_error);
  EXPECT_TRUE(drawer.canDrawInSpecifiedResolutions());
  // The device also has a 640x360 stream, which is left out of the list on purpose and must stay
  // undrawn.
  ASSERT_TRUE(drawer.setup({{1, 16.0f / 9.0f}}, {{1, {{1920, 1080}}}}));
  Renderables renderables = scripts({box(100, 200, 10, 10), [&](Canvas& c, int rotation, bool mirrored, float scale) {
                                       EXPECT_EQ(rotation, 0);
                                       EXPECT_FALSE(mirrored);
                                       seenScale = scale;
                                       EXPECT_EQ(c.getWidth(), 1920);
                                       c.setColor(green);
                                       c.drawLine(0, 0, 99, 0);
                                     }});
  drawer.render(renderables, 1);
  // render() moves the elements out but does not shrink the vector: the caller is left with two
  // null pointers.
  EXPECT_EQ(renderables.size(), 2u);
  EXPECT_EQ(renderables[0], nullptr);
  ASSERT_TRUE(drawnUntil(1920, 1080, [&](const auto& p) { return p.at(105, 205) != 0; }));
  const auto picture = ovoverlay::control::lastPicture(1, 1920, 1080);
  EXPECT_EQ(picture.width, 1920);
  EXPECT_EQ(picture.positionType, 0);
  EXPECT_EQ(colorAt(picture, 105, 205), 0xff0000ffu);
  EXPECT_EQ(colorAt(picture, 50, 0), 0x00ff00ffu);
  // The box covers x from 100 to 109, so 111 lies just to its right.
  EXPECT_EQ(picture.at(111, 205), 0);
  EXPECT_FLOAT_EQ(seenScale.load(), 1.0f);
  // 640x360 is not one of the given resolutions.
  EXPECT_TRUE(ovoverlay::control::lastPicture(1, 640, 360).indices.empty());
  // The capture began before the drawer was made, so this covers start-up, the refused second
  // instance and the drawing: none of them may log.
  for (const auto& line : log_.lines()) ADD_FAILURE() << line.text;
}

TEST_F(OvoverlayDrawer, ResolutionsOfACameraWithoutAListComeFromTheDevice) {
  struct Case {
    const char* text;  // null: no parameter
    std::vector<const char*> drawn;
    std::vector<ovk::log::Line> logged;
  };
  // One bad item does not spoil the others. An item without an x, or with nothing on one side of
  // it, is reported as invalid; axb has both sides but no numbers and gets the other message;
  // 0x480 is dropped without one.
  const std::vector<Case> cases = {
      {"1920x1080,1280x720,bad,0x480", {"1920x1080", "1280x720"}, {{LOG_WARNING, "Found invalid resolution: badi\n"}}},
      {"abc", {}, {{LOG_WARNING, "Found invalid resolution: abci\n"}}},
      {"1920x", {}, {{LOG_WARNING, "Found invalid resolution: 1920xi\n"}}},
      {"x480", {}, {{LOG_WARNING, "Found invalid resolution: x480i\n"}}},
      {"1920x1080,axb", {"1920x1080"}, {{LOG_WARNING, "Cannot parse the resolution: axb\n"}}},
      {"", {}, {}},
      {nullptr, {}, {{LOG_WARNING, "Failed to read stream resolution from device\n"}}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.text == nullptr ? "no parameter" : test.text);
    ovoverlay::control::reset();
    // 640x480 is a real stream here but in no case's list, so it must stay empty throughout.
    streams("1 1920x1080 0\n1 1280x720 0\n1 640x480 0\n");
    // A null text writes no parameter at all, while an empty text writes the parameter with an
    // empty value. The first is logged as a failed read, the second gives an empty list silently.
    root_.writeFile("/sim/parameters.conf",
                    test.text == nullptr ? "" : std::string("root.Properties.Image.I0.Resolution=") + test.text + "\n");
    scw::StreamDrawerOvoverlay drawer;
  ASSERT_TRUE(ovoverlay::control::waitForInit(kHangGuard));
    // Leaves only the lines of setup() for the comparison below.
    log_.clear();
    ASSERT_TRUE(drawer.setup({{1, 16.0f / 9.0f}}, {{1, {}}}));
    EXPECT_EQ(log_.lines(), test.logged);
    Renderables renderables = scripts({box(0, 0, 4, 4)});
    drawer.render(renderables, 1);
    if (!test.drawn.empty()) {
      // Both cases that draw anything include 1920x1080, so it can be awaited for either.
      ASSERT_TRUE(drawnUntil(1920, 1080, [](const auto& p) { return p.at(1, 1) != 0; }));
    } else {
      // Nothing will be drawn, so there is no picture to wait for. One more redraw after render()
      // gives the drawer its chance to draw wrongly before the pictures are checked.
      ASSERT_TRUE(ovoverlay::control::waitForRedraws(ovoverlay::control::redraws() + 1, kHangGuard));
    }
    for (const char* stream : {"1920x1080", "1280x720", "640x480"}) {
      int w = 0, h = 0;
      std::sscanf(stream, "%dx%d", &w, &h);
      bool wanted = false;
      for (const char* d : test.drawn) wanted = wanted || std::string(d) == stream;
      EXPECT_EQ(!ovoverlay::control::lastPicture(1, w, h).indices.empty(), wanted) << stream;
    }
  }
}

TEST_F(OvoverlayDrawer, ARotatedStreamSwapsTheCanvasAndThePosition) {
  streams("1 1920x1080 90\n");
  std::atomic<int> width{0}, height{0};  // outlive the drawer's thread
  scw::StreamDrawerOvoverlay drawer;
  ASSERT_TRUE(ovoverlay::control::waitForInit(kHangGuard));
  ASSERT_TRUE(drawer.setup({{1, 16.0f / 9.0f}}, {{1, {{1920, 1080}}}}));
  Renderables renderables = scripts({[&](Canvas& c, int, bool, float) {
    width = c.getWidth();
    height = c.getHeight();
    c.setColor(red);
    // The point exists only on the swapped canvas: y = 1800 is beyond an unrotated height of 1080.
    c.fillRect(1000, 1800, 2, 2);
  }});
  drawer.render(renderables, 1);
  // The picture is still asked for by the stream's unrotated size. The index of (1000, 1800) in
  // rows of 1080 is 1945000, below 1801 * 1080 = 1945080, so the size test keeps at() inside the
  // picture.
  ASSERT_TRUE(drawnUntil(1920, 1080, [](const auto& p) { return p.indices.size() > 1801 * 1080 && p.at(1000, 1800) != 0; }));
  EXPECT_EQ(width, 1080);
  EXPECT_EQ(height, 1920);
  const auto picture = ovoverlay::control::lastPicture(1, 1920, 1080);
  EXPECT_EQ(picture.width, 1080);
  EXPECT_EQ(picture.height, 1920);
  EXPECT_EQ(picture.positionType, 2);
}

TEST_F(OvoverlayDrawer, AFailedOverlayCreationKeepsTheRenderablesForTheNextSetup) {
  scw::StreamDrawerOvoverlay drawer;
  ASSERT_TRUE(ovoverlay::control::waitForInit(kHangGuard));
  ovoverlay::control::failCreate(true);
  EXPECT_FALSE(drawer.setup({{1, 16.0f / 9.0f}}, {{1, {{1920, 1080}}}}));
  EXPECT_TRUE(log_.contains(LOG_WARNING, "Could not create the overlay: The overlay cannot be created\n"));
  Renderables first = scripts({box(10, 10, 2, 2)});
  // With clear false the next call adds to what is queued instead of replacing it; both boxes have
  // to turn up in the same picture later.
  drawer.render(first, 1, false);
  Renderables second = scripts({box(20, 10, 2, 2, green)});
  drawer.render(second, 1, false);
  ovoverlay::control::failCreate(false);
  // A set-up that succeeds must not drop what was queued while there was no overlay. Nothing is
  // rendered again after this.
  ASSERT_TRUE(drawer.setup({{1, 16.0f / 9.0f}}, {{1, {{1920, 1080}}}}));
  ASSERT_TRUE(drawnUntil(1920, 1080, [](const auto& p) { return p.at(10, 10) != 0 && p.at(20, 10) != 0; }));
  EXPECT_EQ(ovoverlay::control::liveOverlays(), 1);
}

// A picture the library stand-in wrote, as 0xAARRGGBB pixels (premultiplied).
struct WrittenPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
  // Throws when the index is past the end, as with a picture that could not be read. An x beyond
  // the width is not caught and reads from a following row, so callers check the size first.
  std::uint32_t at(int x, int y) const { return pixels.at(static_cast<size_t>(y * width + x)); }
};

WrittenPicture readPicture(const std::string& path) {
  WrittenPicture picture;
  // Cairo returns a surface object even when the file cannot be read, with the error in its
  // status. It is therefore destroyed on both paths, and a failed read gives a picture of width 0.
  cairo_surface_t* surface = cairo_image_surface_create_from_png(path.c_str());
  if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
    picture.width = cairo_image_surface_get_width(surface);
    picture.height = cairo_image_surface_get_height(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < picture.height; ++y) {
      // Rows are stride bytes apart, which may be more than 4 * width, so each row's start is
      // found in bytes and only width pixels are copied from it.
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
      picture.pixels.insert(picture.pixels.end(), row, row + picture.width);
    }
  }
  cairo_surface_destroy(surface);
  return picture;
}

// Drawn on every stream of the device (no list given): the overlay has the
// largest stream's size, each picture the size of its own stream, with the
// drawing where the canvas of that stream put it; removing the last overlay
// creates none of size 0 x 0, destroys the old one once, and the pictures
// show nothing any more.
TEST_F(OvoverlayDrawer, EachStreamsPictureHasTheStreamsSizeAndEmptiesWhenTheOverlayGoes) {
  // In 0xAARRGGBB order, unlike the palette's 0xRRGGBBAA. Being opaque, the colour is the same
  // premultiplied or not.
  const std::uint32_t opaqueRed = 0xffff0000u;
  const std::string small = root_.at("/sim/ovoverlay/camera1_640x360.png").string();
  const std::string large = root_.at("/sim/ovoverlay/camera1_1920x1080.png").string();
  {
    scw::StreamDrawerOvoverlay drawer;
    ASSERT_TRUE(ovoverlay::control::waitForInit(kHangGuard));
    ASSERT_TRUE(drawer.setup({{1, 16.0f / 9.0f}}, {{1, {}}}));
    // The bottom right corner of each stream's canvas, and a square beyond
    // the small stream.
    Renderables renderables = scripts({[](Canvas& c, int, bool, float) {
      c.setColor(red);
      // On the 640 x 360 canvas this covers x 630 to 639 and y 350 to 359, so (635, 355) is inside
      // and (629, 349) just outside the corner.
      c.fillRect(c.getWidth() - 10, c.getHeight() - 10, 10, 10);
      // Outside the small canvas, where it has to be clipped away, but visible on the large one at
      // (1005, 505).
      c.fillRect(1000, 500, 10, 10);
    }});
    drawer.render(renderables, 1);
    ASSERT_TRUE(drawnUntil(640, 360, [](const auto& p) { return p.at(635, 355) != 0; }));
    ASSERT_TRUE(drawnUntil(1920, 1080, [](const auto& p) { return p.at(1915, 1075) != 0; }));
    // The files are waited for separately, since a redraw being counted does not mean that its
    // picture has been written.
    ASSERT_TRUE(ovoverlay::control::waitForPictures(kHangGuard));

    const WrittenPicture smallShown = readPicture(small);
    ASSERT_EQ(smallShown.width, 640);
    EXPECT_EQ(smallShown.height, 360);
    EXPECT_EQ(smallShown.at(635, 355), opaqueRed);
    EXPECT_EQ(smallShown.at(629, 349), 0u);
    const WrittenPicture largeShown = readPicture(large);
    ASSERT_EQ(largeShown.width, 1920);
    EXPECT_EQ(largeShown.height, 1080);
    EXPECT_EQ(largeShown.at(1915, 1075), opaqueRed);
    EXPECT_EQ(largeShown.at(1005, 505), opaqueRed);

    log_.clear();
    // Without any camera the set-up still succeeds: the old overlay goes and none takes its place.
    EXPECT_TRUE(drawer.setup({{1, 16.0f / 9.0f}}, {}));
    EXPECT_EQ(ovoverlay::control::liveOverlays(), 0);
    bool emptied = false;
    for (int attempt = 0; attempt < 20 && !emptied; ++attempt) {
      const int seen = ovoverlay::control::redraws();
      ASSERT_TRUE(ovoverlay::control::waitForPictures(kHangGuard));
      // The files empty only with a later redraw, so they are read again after each one until both
      // corners are transparent.
      emptied = readPicture(small).at(635, 355) == 0 && readPicture(large).at(1915, 1075) == 0;
      if (!emptied && !ovoverlay::control::waitForRedraws(seen + 1, kHangGuard)) break;
    }
    EXPECT_TRUE(emptied);
    EXPECT_EQ(readPicture(small).width, 640);
  }
  // No 0 x 0 overlay was asked for, and the old one was not destroyed twice.
  for (const auto& line : log_.lines()) ADD_FAILURE() << line.text;
}

// Every listed stream is drawn whole, whatever the order of the list and
// whether it comes with the first set-up or widens an earlier one: each
// stream's picture shows what was drawn in both corners of its canvas.
TEST_F(OvoverlayDrawer, EveryListedStreamIsDrawnWholeWhateverTheOrder) {
  using Sizes = std::vector<ovk::Resolution>;
  const ovk::Resolution large{1920, 1080}, medium{1280, 720}, small{640, 360};
  struct Case {
    const char* what;
    Sizes before;  // an earlier set-up on the same drawer, when not empty
    Sizes listed;
  };
  // The six possible orders of three sizes, and one case where a drawer already set up for the
  // large stream gets the smaller ones as well.
  const Case cases[] = {
      {"large, medium, small", {}, {large, medium, small}},
      {"large, small, medium", {}, {large, small, medium}},
      {"medium, large, small", {}, {medium, large, small}},
      {"medium, small, large", {}, {medium, small, large}},
      {"small, large, medium", {}, {small, large, medium}},
      {"small, medium, large", {}, {small, medium, large}},
      {"widened from the large one", {large}, {small, large, medium}},
  };
  streams("1 1920x1080 0\n1 1280x720 0\n1 640x360 0\n");
  const std::uint32_t opaqueRed = 0xffff0000u;
  const auto wholeOn = [&](const ovk::Resolution& stream) {
    if (!ovoverlay::control::waitForPictures(kHangGuard)) return false;
    const int w = stream.width, h = stream.height;
    const WrittenPicture shown = readPicture(
        root_.at("/sim/ovoverlay/camera1_" + std::to_string(w) + "x" + std::to_string(h) + ".png").string());
    // The size is compared first, so at() is not reached for a file that is missing or of another
    // size. The points lie inside the 10 x 10 corners: for a width of 1920, x = 1915 is within
    // 1910 to 1919.
    return shown.width == w && shown.height == h && shown.at(5, 5) == opaqueRed && shown.at(w - 5, h - 5) == opaqueRed;
  };
  // The top left and bottom right corners of each stream's canvas.
  const Script corners = [](Canvas& canvas, int, bool, float) {
    canvas.setColor(red);
    canvas.fillRect(0, 0, 10, 10);
    canvas.fillRect(canvas.getWidth() - 10, canvas.getHeight() - 10, 10, 10);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ovoverlay::control::reset();
    // Removes the files of the previous case, which show the same corners and would satisfy
    // wholeOn() before this drawer has drawn anything.
    std::filesystem::remove_all(root_.at("/sim/ovoverlay"));
    scw::StreamDrawerOvoverlay drawer;
    ASSERT_TRUE(ovoverlay::control::waitForInit(kHangGuard));
    if (!c.before.empty()) {
      ASSERT_TRUE(drawer.setup({{1, 16.0f / 9.0f}}, {{1, c.before}}));
      Renderables first = scripts({corners});
      drawer.render(first, 1);
      // The first overlay must really have been drawn before the list is widened; otherwise the
      // second set-up would be tested as if it were the first.
      ASSERT_TRUE(redrawnUntil([&] { return wholeOn(c.before.front()); }));
    }
    ASSERT_TRUE(drawer.setup({{1, 16.0f / 9.0f}}, {{1, c.listed}}));
    Renderables renderables = scripts({corners});
    drawer.render(renderables, 1);
    // The operands of the message are evaluated only on failure, when they look at each stream
    // again to tell which one is missing.
    EXPECT_TRUE(redrawnUntil([&] { return wholeOn(large) && wholeOn(medium) && wholeOn(small); }))
        << "large " << wholeOn(large) << ", medium " << wholeOn(medium) << ", small " << wholeOn(small);
  }
  for (const auto& line : log_.lines()) ADD_FAILURE() << line.text;
}

// A set-up whose overlay the library refuses leaves no overlay behind: the
// end destroys nothing more.
TEST_F(OvoverlayDrawer, AnOverlayIsDestroyedOnceWhenTheNextCreationFails) {
  {
    scw::StreamDrawerOvoverlay drawer;
    ASSERT_TRUE(ovoverlay::control::waitForInit(kHangGuard));
    ASSERT_TRUE(drawer.setup({{1, 16.0f / 9.0f}}, {{1, {{1920, 1080}}}}));
    ovoverlay::control::failCreate(true);
    // The old overlay is given up even though its replacement fails, which is why no live one is
    // left.
    EXPECT_FALSE(drawer.setup({{1, 16.0f / 9.0f}}, {{1, {{1920, 1080}}}}));
    EXPECT_EQ(ovoverlay::control::liveOverlays(), 0);
    // Drops the expected warning about the failed creation, so that the check after the scope sees
    // only what the drawer's end logs.
    log_.clear();
  }
  EXPECT_FALSE(log_.contains(LOG_ERR, "Could not destroy the overlay: No such overlay\n"));
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(OvoverlayDrawer, AFailedPaletteReadLeavesNoSlots) {
  // Has to be set before the drawer exists, as the palette's size is read while it starts. The
  // set-up below succeeds all the same.
  ovoverlay::control::failPaletteRead(true);
  {
    scw::StreamDrawerOvoverlay drawer;
  ASSERT_TRUE(ovoverlay::control::waitForInit(kHangGuard));
    ASSERT_TRUE(drawer.setup({{1, 16.0f / 9.0f}}, {{1, {{1920, 1080}}}}));
    // Without the loop the library never calls back; the drawer still ends.
  }
  EXPECT_TRUE(log_.contains(LOG_WARNING, "Cannot get the number of palette slots: The palette cannot be read\n"));
  EXPECT_EQ(ovoverlay::control::liveOverlays(), 0);
}

TEST_F(OvoverlayDrawer, RendersFromAnotherThreadWhileTheLibraryCallsBackAndSetupRepeats) {
  std::atomic<int> destroyed{0};
  // A plain int is enough: only the dispatcher changes it, and it is read after join().
  int made = 0;
  {
    scw::StreamDrawerOvoverlay drawer;
  ASSERT_TRUE(ovoverlay::control::waitForInit(kHangGuard));
    ASSERT_TRUE(drawer.setup({{1, 16.0f / 9.0f}}, {{1, {{1920, 1080}}}}));
    std::thread dispatcher([&] {
      for (int i = 0; i < 200; ++i) {
        Renderables renderables;
        for (int j = 0; j < 3; ++j) {
          renderables.push_back(std::make_unique<Scripted>(box(i % 100, j * 10, 5, 5), &destroyed));
          ++made;
        }
        // Alternates between cameras 1 and 2, and every third round, starting with the first, adds
        // to the queue instead of clearing it. Renderables thus end by being replaced, drawn over
        // or still queued.
        drawer.render(renderables, 1 + i % 2, i % 3 != 0);
        drawer.render(std::make_unique<Scripted>(box(0, 0, 1, 1), &destroyed), 1);
        ++made;
        // Happens at rounds 0, 50, 100 and 150, while the library may be calling back. Camera 2
        // has no list of its own and takes the device's.
        if (i % 50 == 0) drawer.setup({{1, 16.0f / 9.0f}, {2, 4.0f / 3.0f}}, {{1, {{1920, 1080}}}, {2, {}}});
      }
    });
    dispatcher.join();
    ASSERT_TRUE(drawnUntil(1920, 1080, [](const auto& p) { return p.at(0, 0) != 0; }));
    // Unloading with renderables queued and current.
    Renderables queued = scripts({box(0, 0, 1, 1)});
    drawer.render(queued, 1);
  }
  // Each of the 200 rounds makes 3 + 1 renderables, 800 in all. Equal counts after the drawer is
  // gone mean that none was leaked, wherever it was when the drawer ended.
  EXPECT_EQ(destroyed, made);
  EXPECT_EQ(ovoverlay::control::liveOverlays(), 0);
}

}  // namespace
