// The bounding-box plug-in loaded by path into this program, which exports
// what scenewatch exports; the box drawing stand-in records its calls.
#include <cairo.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "overlay/StreamDrawer.h"
#include "ovk/stream/StreamObserver.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "platform/rectpaint/rectpaint_control.h"

namespace {

namespace fs = std::filesystem;
using scw::StreamDrawer::Canvas;
using scw::StreamDrawer::Renderable;
using Renderables = std::vector<std::unique_ptr<Renderable>>;
using Calls = std::vector<std::string>;
using Script = std::function<void(Canvas&, int rotation, bool mirrored, float scale)>;

// Both are paths on the device; the tests resolve them below the temporary root, so nothing is
// written to the real directories.
const std::string overlayPath = "/usr/local/packages/scenewatch/lib/libscw_stream_drawer_ovoverlay.so";
const std::string boxPath = "/usr/local/packages/scenewatch/lib/libscw_stream_drawer_bbox.so";
// A render that clears makes these calls before its first renderable. Style and thickness are set
// anew for each frame, so a dashed style left by one frame does not reach the next.
const Calls frameStart = {"bbox_clear", "bbox_style_outline", "bbox_thickness_thick"};

// The plug-in binds to this program's observer factory; keep it linked.
__attribute__((used)) const auto keepObserverFactory = &ovk::StreamObserverFactory::makeStreamObserver;

// Turns a lambda into a Renderable, so that a test can act on the canvas directly and see the
// rotation, mirroring and scale handed to it.
struct Scripted : Renderable {
  explicit Scripted(Script script) : script_(std::move(script)) {}
  void render(Canvas& canvas, int rotation, bool mirrored, float scale) override {
    script_(canvas, rotation, mirrored, scale);
  }
  Script script_;
};

// Fills the list in a loop, because a braced initialiser list can only be copied from and a
// unique_ptr cannot be copied.
Renderables scripts(std::vector<Script> list) {
  Renderables renderables;
  for (auto& script : list) renderables.push_back(std::make_unique<Scripted>(std::move(script)));
  return renderables;
}

Calls concat(std::vector<Calls> parts) {
  Calls all;
  for (const Calls& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Gives each test a device root of its own with the box plug-in copied to the place where start-up
// looks for it. No overlay plug-in is put there, so start-up settles on the box one unless a test
// adds a file.
class BboxPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    rectpaint::control::reset();
    fs::create_directories(root_.at(boxPath).parent_path());
    fs::copy_file(SW_BBOX_PLUGIN, root_.at(boxPath));
    parameters("0", "no");
  }

  // Camera 1's stream as the stream observer reads it.
  void parameters(const std::string& rotation, const std::string& mirror) {
    // The second source has a fixed rotation of 180, so a drawer that read the rendered camera's
    // rotation in place of the first one's would be caught by the rotation test.
    root_.writeFile("/sim/parameters.conf", "root.ImageSource.I0.Rotation=" + rotation +
                                                "\nroot.ImageSource.I1.Rotation=180\n"
                                                "root.Image.I0.Appearance.Resolution=1920x1080\n"
                                                "root.Image.I0.Appearance.MirrorEnabled=" + mirror + "\n");
  }

  // The table tests also call this at the end of each case, and the framework calls it once more
  // after the test, so it has to work when nothing is loaded any longer.
  void TearDown() override {
    scw::StreamDrawer::deinitialize();
    scw::setStreamDrawerImpl(nullptr);
  }

  // Loads the plug-in through the start-up path and sets it up.
  void start() {
    scw::initializeStreamDrawer();
    ASSERT_NE(scw::getStreamDrawerImpl(), nullptr);
    ASSERT_TRUE(scw::StreamDrawer::setup({{1, 1.77f}}, {{1, {{1920, 1080}}}}));
    // Forgets the calls and log lines of loading and setup, so a test compares only what it causes
    // itself.
    rectpaint::control::reset();
    log_.clear();
  }

  ovk::testing::TempDeviceRoot root_;
  ovk::log::CaptureForTest log_;
};

TEST_F(BboxPlugin, LoadsInPlaceOfTheOverlayPlugInAndUnregistersOnUnload) {
  scw::initializeStreamDrawer();
  ASSERT_NE(scw::getStreamDrawerImpl(), nullptr);
  EXPECT_TRUE(log_.contains(LOG_INFO, "Initialized bbox stream drawer\n"));
  EXPECT_FALSE(log_.contains(LOG_WARNING, "Could not initialize stream drawer, defaulting to dummy\n"));
  EXPECT_FALSE(scw::StreamDrawer::canDrawInSpecifiedResolutions());
  EXPECT_TRUE(rectpaint::control::calls().empty()) << "no box object before setup";

  // Only one drawer per process: a second construction inside the loaded
  // plug-in throws and leaves the first one registered.
  void* handle = dlopen(root_.at(boxPath).c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  using Constructor = void (*)(void*);
  // C++ gives no way to take a constructor's address, so it is looked up by its mangled symbol and
  // called as a plain function whose one argument is the object's memory.
  auto construct = reinterpret_cast<Constructor>(dlsym(handle, "_ZN3scw16StreamDrawerBboxC1Ev"));
  // RTLD_NOLOAD loads nothing but still adds a reference, which is given back here. The plug-in
  // stays loaded through the reference held since start-up, so the constructor's address remains
  // valid.
  dlclose(handle);
  ASSERT_NE(construct, nullptr);
  // Raw memory for the second object, which must stay large and aligned enough for a
  // StreamDrawerBbox. No destructor is run on it, because a constructor that throws leaves no
  // object.
  alignas(16) unsigned char storage[512];
  try {
    construct(storage);
    ADD_FAILURE() << "a second instance was made";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Only one instance is allowed of StreamDrawerBbox");
  }

  // The box object is made even when no camera is given, unlike the overlay drawer, which creates
  // nothing for empty maps.
  ASSERT_TRUE(scw::StreamDrawer::setup({}, {}));
  EXPECT_EQ(rectpaint::control::liveObjects(), 1);
  scw::StreamDrawer::deinitialize();
  EXPECT_EQ(scw::getStreamDrawerImpl(), nullptr);
  EXPECT_TRUE(log_.contains(LOG_INFO, "Deinitialized bbox stream drawer\n"));
  EXPECT_EQ(rectpaint::control::liveObjects(), 0);
  // Setup accounts for the first two calls and unloading for the rest: the video output is turned
  // off and the boxes are cleared before the object is destroyed.
  EXPECT_EQ(rectpaint::control::calls(),
            (Calls{"bbox_new(1,1)", "bbox_video_output(1)", "bbox_video_output(0)", "bbox_clear", "bbox_destroy"}));
}

TEST_F(BboxPlugin, TheOverlayPlugInTakesPrecedence) {
  // A file that is no plug-in at the overlay path: loading fails, the box
  // plug-in follows.
  root_.writeFile(overlayPath, "not a library");
  scw::initializeStreamDrawer();
  EXPECT_TRUE(log_.contains(LOG_INFO, "Initialized bbox stream drawer\n"));
}

TEST_F(BboxPlugin, SetupAgainReplacesTheBoxObject) {
  start();
  EXPECT_TRUE(scw::StreamDrawer::setup({}, {}));
  // The old object is fully torn down before the new one is made, so two never exist at once.
  EXPECT_EQ(rectpaint::control::calls(), (Calls{"bbox_video_output(0)", "bbox_clear", "bbox_destroy",
                                                "bbox_new(1,1)", "bbox_video_output(1)"}));
  EXPECT_EQ(rectpaint::control::liveObjects(), 1);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(BboxPlugin, RenderablesBecomeNormalisedBoxes) {
  const auto rect = [](int x, int y, int w, int h) { return [=](Canvas& c, int, bool, float) { c.drawRect(x, y, w, h); }; };
  // Components are reduced to eight bits before conversion: the case with red 256 + 1 expects 01
  // in the first byte of 01020304.
  const auto color = [](int r, int g, int b, int a) {
    return [=](Canvas& c, int, bool, float) { c.setColor(ovk::Color(r, g, b, a)); };
  };
  // Also used with the value 7, which is no named style. The expected calls end with those of
  // Solid, so an unknown value must leave style and thickness as they are.
  const auto style = [](Canvas::LineStyle s) { return [=](Canvas& c, int, bool, float) { c.setLineStyle(s); }; };
  struct Case {
    const char* name;
    std::vector<Script> renderables;
    // Only the calls between the start of the frame and the commit; the loop below adds those two
    // parts.
    Calls drawn;
  };
  // Boxes are given as two corners, not as corner and size. For the first case that is 960 / 1920
  // = 0.5 and 540 / 1080 = 0.5, then (960 + 192) / 1920 = 0.6 and (540 + 108) / 1080 = 0.6.
  const std::vector<Case> cases = {
      {"a box in canvas pixels", {rect(960, 540, 192, 108)}, {"bbox_rectangle(0.5000,0.5000,0.6000,0.6000)"}},
      {"the translation is ignored",
       {[](Canvas& c, int, bool, float) {
          // If the translation counted, the left edge would come out as 100 / 1920 = 0.0521
          // instead of 0.
          c.translate(100, 50);
          c.drawRect(0, 0, 1920, 1080);
        }},
       {"bbox_rectangle(0.0000,0.0000,1.0000,1.0000)"}},
      {"dashed gives thin corners and stays for the next renderable",
       {style(Canvas::LineStyle::Dashed), rect(0, 0, 192, 108), rect(0, 0, 192, 108),
        style(Canvas::LineStyle::Solid), style(static_cast<Canvas::LineStyle>(7))},
       {"bbox_thickness_thin", "bbox_style_corners", "bbox_rectangle(0.0000,0.0000,0.1000,0.1000)",
        "bbox_rectangle(0.0000,0.0000,0.1000,0.1000)", "bbox_thickness_thick", "bbox_style_outline"}},
      {"colours are converted once each; alpha makes a colour of its own",
       {color(255, 0, 0, 255), color(255, 0, 0, 128), color(255, 0, 0, 255), color(256 + 1, 2, 3, 4)},
       {"bbox_color_from_rgba(ff0000ff)", "bbox_color(ff0000ff)", "bbox_color_from_rgba(ff000080)",
        "bbox_color(ff000080)", "bbox_color(ff0000ff)", "bbox_color_from_rgba(01020304)", "bbox_color(01020304)"}},
      {"fills, lines, masks and widths draw nothing",
       {[](Canvas& c, int, bool, float) {
          c.fillRect(0, 0, 10, 10);
          c.drawLine(0, 0, 10, 10);
          c.setLineWidth(3);
          EXPECT_EQ(c.capabilities, 1);
          EXPECT_EQ(c.getWidth(), 1920);
          EXPECT_EQ(c.getHeight(), 1080);
        }},
       {}},
      {"an empty frame clears and commits", {}, {}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // The plug-in is loaded afresh for each case, so colours converted in one case are not already
    // known in the next and the expected conversions hold in any order.
    start();
    Renderables renderables = scripts(test.renderables);
    // Only camera 1 was set up, yet a render for camera 3 is expected to draw in the same way.
    scw::StreamDrawer::render(renderables, 3);
    EXPECT_EQ(rectpaint::control::calls(), concat({frameStart, test.drawn, {"bbox_commit(-1)"}}));
    EXPECT_TRUE(log_.lines().empty());
    TearDown();
  }
}

TEST_F(BboxPlugin, FramesClearOnlyWhenAskedAndTheSingleRenderableIsAFrameOfItsOwn) {
  start();
  Renderables none;
  // Without clearing, bbox_clear is left out, but style and thickness are still set and the frame
  // is still committed.
  scw::StreamDrawer::render(none, 1, false);
  // A rectangle of no size is passed on to the library, not dropped.
  scw::StreamDrawer::render(std::make_unique<Scripted>([](Canvas& c, int, bool, float) { c.drawRect(0, 0, 0, 0); }), 2);
  EXPECT_EQ(rectpaint::control::calls(),
            (Calls{"bbox_style_outline", "bbox_thickness_thick", "bbox_commit(-1)", "bbox_clear", "bbox_style_outline",
                   "bbox_thickness_thick", "bbox_rectangle(0.0000,0.0000,0.0000,0.0000)", "bbox_commit(-1)"}));
}

TEST_F(BboxPlugin, RenderablesSeeCameraOnesRotationWithNinetyAndTwoSeventyTraded) {
  struct Case {
    const char* rotation;
    const char* mirror;
    int seen;
  };
  // Without mirroring 90 and 270 change places, while with mirroring they are passed on unchanged;
  // 0 and 180 stay the same.
  const std::vector<Case> cases = {{"0", "no", 0},    {"90", "no", 270},  {"270", "no", 90},
                                   {"180", "no", 180}, {"90", "yes", 90}, {"270", "yes", 270}};
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.rotation) + " mirrored " + test.mirror);
    parameters(test.rotation, test.mirror);
    start();
    // No case expects -1, so a script that never ran fails the comparison.
    int rotation = -1;
    bool mirrored = false;
    float scale = 0;
    // Capturing by reference works because the drawer runs the script before render returns.
    Renderables renderables = scripts({[&](Canvas&, int r, bool m, float s) {
      rotation = r;
      mirrored = m;
      scale = s;
    }});
    scw::StreamDrawer::render(renderables, 2);
    EXPECT_EQ(rotation, test.seen);
    EXPECT_EQ(mirrored, std::string(test.mirror) == "yes");
    // The scale is 1 even though start() sets camera 1 up with 1.77.
    EXPECT_EQ(scale, 1.0f);
    TearDown();
  }
}

TEST_F(BboxPlugin, LibraryFailuresAreLogged) {
  rectpaint::control::failNew(true);
  scw::initializeStreamDrawer();
  log_.clear();
  // Setup reports success even without a box object; the warning is the only sign of the failure.
  EXPECT_TRUE(scw::StreamDrawer::setup({}, {}));
  EXPECT_EQ(log_.lines(), (std::vector<ovk::log::Line>{{LOG_WARNING, "Could not create bbox object\n"}}));
  EXPECT_EQ(rectpaint::control::calls(), (Calls{"bbox_new(1,1)"}));

  // Without a box object a render reaches nothing of the library.
  rectpaint::control::reset();
  log_.clear();
  int draws = 0;
  Renderables renderables = scripts({[&](Canvas&, int, bool, float) { ++draws; }});
  scw::StreamDrawer::render(renderables, 1);
  EXPECT_TRUE(rectpaint::control::calls().empty());
  EXPECT_TRUE(log_.lines().empty());

  // The next setup creates the object.
  EXPECT_TRUE(scw::StreamDrawer::setup({}, {}));
  rectpaint::control::failCommit(true);
  scw::StreamDrawer::render(renderables, 1);
  // One draw after two renders shows that the first never ran the script. It also left the list
  // intact, since the second render draws from the same vector.
  EXPECT_EQ(draws, 1);
  EXPECT_TRUE(log_.contains(LOG_WARNING, "Failed to commit bbox.\n"));

  rectpaint::control::failDestroy(true);
  // Setting up again destroys the old object first, which is where the failure shows; setup still
  // succeeds.
  EXPECT_TRUE(scw::StreamDrawer::setup({}, {}));
  EXPECT_TRUE(log_.contains(LOG_ERR, "Could not destroy the bbox object.\n"));
  // Lifted before the fixture unloads the plug-in, which destroys the current object.
  rectpaint::control::failDestroy(false);
}

TEST_F(BboxPlugin, EachCommittedFrameIsDrawnIntoThePicture) {
  start();
  Renderables renderables = scripts({[](Canvas& c, int, bool, float) {
    c.setColor(ovk::Color(255, 0, 0, 255));
    c.drawRect(480, 270, 960, 540);
  }});
  scw::StreamDrawer::render(renderables, 1);
  // The picture appears some time after the commit, so the test waits for it, at most 20 seconds.
  ASSERT_TRUE(rectpaint::control::waitForPicture(std::chrono::seconds(20)));
  const fs::path picture = root_.at("/sim/rectpaint/frame.png");
  ASSERT_TRUE(fs::exists(picture));
  cairo_surface_t* surface = cairo_image_surface_create_from_png(picture.c_str());
  ASSERT_EQ(cairo_surface_status(surface), CAIRO_STATUS_SUCCESS);
  cairo_surface_flush(surface);
  // The picture is half the box space: the box runs from (240, 135) to (720, 405).
  const auto pixel = [&](int x, int y) {
    const unsigned char* data = cairo_image_surface_get_data(surface);
    // Rows are found by the stride, as cairo may pad them. Each pixel is one 32-bit word with
    // alpha in the top byte, so opaque red reads 0xffff0000.
    return *reinterpret_cast<const std::uint32_t*>(data + y * cairo_image_surface_get_stride(surface) + x * 4);
  };
  EXPECT_EQ(cairo_image_surface_get_width(surface), 960);
  // The first two points lie on the left and top edges, the next inside the outline and the last
  // outside the box.
  EXPECT_EQ(pixel(240, 200), 0xffff0000u);
  EXPECT_EQ(pixel(480, 135), 0xffff0000u);
  EXPECT_EQ(pixel(480, 270), 0u) << "the inside stays clear";
  EXPECT_EQ(pixel(100, 100), 0u);
  cairo_surface_destroy(surface);
}

}  // namespace
