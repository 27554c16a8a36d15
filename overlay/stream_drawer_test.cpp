// The facade and the plug-in loading, with real plug-ins loaded by path: the
// PNG test plug-in (registers), one that registers nothing, a missing file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "overlay/StreamDrawer.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using scw::StreamDrawer::Renderable;
using Renderables = std::vector<std::unique_ptr<Renderable>>;

// The first place initializeStreamDrawer() looks; boxPath is tried only when the plug-in here is
// absent or registers nothing.
const std::string overlayPath = "/usr/local/packages/scenewatch/lib/libscw_stream_drawer_ovoverlay.so";
const std::string boxPath = "/usr/local/packages/scenewatch/lib/libscw_stream_drawer_bbox.so";
// Captured log lines keep their trailing newline, so the expected text needs it too.
const std::string dummyWarning = "Could not initialize stream drawer, defaulting to dummy\n";

// Counts its draws and its destruction.
struct Probe : Renderable {
  // Holds references to the fixture's counters, so a probe kept by a plug-in must be destroyed
  // before the fixture is.
  Probe(int& draws, int& destroyed) : draws_(draws), destroyed_(destroyed) {}
  ~Probe() override { ++destroyed_; }
  void render(scw::StreamDrawer::Canvas&, int, bool, float) override { ++draws_; }
  int& draws_;
  int& destroyed_;
};

class StreamDrawerFacade : public ::testing::Test {
 protected:
  // Unloading comes first because a plug-in may still hold probes that write to draws_ and
  // destroyed_; TearDown runs while those members are alive. Clearing the registration afterwards
  // also covers implementations that a test registered by hand, so none leaks into the next test.
  void TearDown() override {
    scw::StreamDrawer::deinitialize();
    scw::setStreamDrawerImpl(nullptr);
  }

  // Places a built plug-in at a system path of the simulated device.
  void install(const char* built, const std::string& systemPath) {
    fs::create_directories(root_.at(systemPath).parent_path());
    // Overwriting is needed where one test installs the same plug-in repeatedly, as the period
    // test does on each round.
    fs::copy_file(built, root_.at(systemPath), fs::copy_options::overwrite_existing);
  }

  Renderables probes(int count) {
    Renderables renderables;
    for (int i = 0; i < count; ++i) renderables.push_back(std::make_unique<Probe>(draws_, destroyed_));
    return renderables;
  }

  ovk::testing::TempDeviceRoot root_;
  ovk::log::CaptureForTest log_;
  int draws_ = 0;
  int destroyed_ = 0;
};

// The dummy is told apart from a real plug-in by its answers: setup() succeeds, yet drawing in
// specified resolutions is refused.
TEST_F(StreamDrawerFacade, WithoutPlugInsTheDummyDrawsNothing) {
  scw::initializeStreamDrawer();
  EXPECT_EQ(log_.lines(), (std::vector<ovk::log::Line>{{LOG_WARNING, dummyWarning}}));
  ASSERT_NE(scw::getStreamDrawerImpl(), nullptr);
  EXPECT_TRUE(scw::StreamDrawer::setup({{1, 1.77f}}, {{1, {{1920, 1080}}}}));
  EXPECT_FALSE(scw::StreamDrawer::canDrawInSpecifiedResolutions());

  // Ownership passes with the single renderable, so the dummy destroys it undrawn. The vector
  // overloads take a reference and leave both elements with the caller, hence destroyed_ stays at
  // 1 below.
  scw::StreamDrawer::render(std::make_unique<Probe>(draws_, destroyed_), 1);
  EXPECT_EQ(destroyed_, 1);
  Renderables kept = probes(2);
  scw::StreamDrawer::render(kept, 1);
  scw::StreamDrawer::render(kept, 1, false);
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_NE(kept[0], nullptr);
  EXPECT_NE(kept[1], nullptr);
  EXPECT_EQ(destroyed_, 1);
  EXPECT_EQ(draws_, 0);
}

// Loading successfully is not enough to end the search: both files are logged as loaded, and the
// true answer at the end can't come from the dummy, which says false.
TEST_F(StreamDrawerFacade, APlugInThatRegistersNothingGivesWayToTheNext) {
  install(SW_SILENT_PLUGIN, overlayPath);
  install(SW_PNG_PLUGIN, boxPath);
  scw::initializeStreamDrawer();
  EXPECT_EQ(log_.lines(), (std::vector<ovk::log::Line>{{LOG_INFO, "Loaded " + overlayPath + "\n"},
                                                        {LOG_INFO, "Loaded " + boxPath + "\n"}}));
  EXPECT_TRUE(scw::StreamDrawer::canDrawInSpecifiedResolutions());
}

// The missing second log line is the proof that boxPath was not even opened once the first plug-in
// had registered.
TEST_F(StreamDrawerFacade, TheFirstPlugInThatRegistersEndsTheSearch) {
  install(SW_PNG_PLUGIN, overlayPath);
  install(SW_SILENT_PLUGIN, boxPath);
  scw::initializeStreamDrawer();
  EXPECT_EQ(log_.lines(), (std::vector<ovk::log::Line>{{LOG_INFO, "Loaded " + overlayPath + "\n"}}));
  EXPECT_TRUE(scw::StreamDrawer::canDrawInSpecifiedResolutions());
}

// Calls initialize() directly, without the fallback of initializeStreamDrawer(), so a failure
// leaves no implementation registered and logs no warning.
TEST_F(StreamDrawerFacade, AMissingOrForeignFileFailsSilently) {
  EXPECT_FALSE(scw::StreamDrawer::initialize(overlayPath.c_str()));
  root_.writeFile(boxPath, "not a shared library");
  EXPECT_FALSE(scw::StreamDrawer::initialize(boxPath.c_str()));
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_EQ(scw::getStreamDrawerImpl(), nullptr);
}

TEST_F(StreamDrawerFacade, UnloadingUnregistersThePlugIn) {
  install(SW_PNG_PLUGIN, overlayPath);
  ASSERT_TRUE(scw::StreamDrawer::initialize(overlayPath.c_str()));
  Renderables renderables = probes(1);
  scw::StreamDrawer::render(renderables, 0);
  EXPECT_EQ(destroyed_, 0);  // the plug-in holds it

  scw::StreamDrawer::deinitialize();
  EXPECT_EQ(scw::getStreamDrawerImpl(), nullptr);
  EXPECT_EQ(destroyed_, 1);  // its shutdown released what it held
  try {
    scw::StreamDrawer::canDrawInSpecifiedResolutions();
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Could not get the stream drawer implementation.");
  }
  // After unloading the facade's calls do nothing.
  EXPECT_FALSE(scw::StreamDrawer::setup({}, {}));
  // Even with no implementation, the single renderable is consumed and destroyed, which takes
  // destroyed_ from 1 to 2. The vector passed next keeps its element.
  scw::StreamDrawer::render(std::make_unique<Probe>(draws_, destroyed_), 0);
  EXPECT_EQ(destroyed_, 2);
  Renderables left = probes(1);
  scw::StreamDrawer::render(left, 0, true);
  EXPECT_NE(left[0], nullptr);
}

// Registers two implementations with a null between them. Their answers differ, true and false, so
// the facade's reply shows which one is in use.
TEST_F(StreamDrawerFacade, TheLaterRegistrationIsUsedAndTheEarlierOneKept) {
  struct Fixed : scw::StreamDrawerImpl {
    explicit Fixed(bool answer) : answer(answer) {}
    bool setup(const std::map<int, float>&, const std::map<int, std::vector<ovk::Resolution>>&) override {
      return false;
    }
    void render(std::unique_ptr<Renderable>, int) override {}
    void render(Renderables&, int) override {}
    void render(Renderables&, int, bool) override {}
    bool canDrawInSpecifiedResolutions() override { return answer; }
    bool answer;
  };
  Fixed first(true);
  Fixed second(false);
  scw::setStreamDrawerImpl(&first);
  scw::setStreamDrawerImpl(nullptr);
  scw::setStreamDrawerImpl(&second);
  EXPECT_EQ(scw::getStreamDrawerImpl(), &second);
  EXPECT_FALSE(scw::StreamDrawer::canDrawInSpecifiedResolutions());
  EXPECT_FALSE(scw::StreamDrawer::setup({}, {}));  // not the dummy: its own answer
  EXPECT_TRUE(first.answer);                        // untouched, still alive
}

TEST_F(StreamDrawerFacade, ThePlugInAddsOrReplacesACamerasRenderables) {
  install(SW_PNG_PLUGIN, overlayPath);
  ASSERT_TRUE(scw::StreamDrawer::initialize(overlayPath.c_str()));
  ASSERT_TRUE(scw::StreamDrawer::setup({{0, 16.0f / 9.0f}}, {{0, {{320, 180}}}}));

  // Draw counts trace the set the plug-in holds for camera 0: two probes give 2 draws, adding one
  // redraws all three for a total of 5, and replacing then destroys those three.
  Renderables two = probes(2);
  scw::StreamDrawer::render(two, 0);
  EXPECT_TRUE(two[0] == nullptr && two[1] == nullptr);  // moved out
  EXPECT_EQ(draws_, 2);
  Renderables added = probes(1);
  scw::StreamDrawer::render(added, 0, false);
  EXPECT_EQ(destroyed_, 0);
  EXPECT_EQ(draws_, 2 + 3);  // the whole set is drawn again
  Renderables replacing = probes(1);
  scw::StreamDrawer::render(replacing, 0, true);
  EXPECT_EQ(destroyed_, 3);
  // Camera 1 has a set of its own, so nothing of camera 0 is released and the new probe stays
  // alive.
  scw::StreamDrawer::render(std::make_unique<Probe>(draws_, destroyed_), 1);
  EXPECT_EQ(destroyed_, 3);  // camera 1 keeps it
}

// Renders twice per setting: a period of 3600000 ms, one hour, lets only the first picture
// through, 0 lets both through and "off" neither.
TEST_F(StreamDrawerFacade, ThePlugInWritesAtMostOnePicturePerCameraAndPeriod) {
  struct Case {
    const char* period;
    bool firstWritten;
    bool secondWritten;
  };
  const Case cases[] = {{"3600000", true, false}, {"0", true, true}, {"off", false, false}};
  for (const auto& c : cases) {
    // Set before the plug-in is loaded and restored at the end of the round; deinitialize() closes
    // each round so the next value meets a new load.
    ovk::testing::ScopedEnv period("SCW_OVERLAY_PNG_PERIOD_MS", c.period);
    install(SW_PNG_PLUGIN, overlayPath);
    ASSERT_TRUE(scw::StreamDrawer::initialize(overlayPath.c_str())) << c.period;
    scw::StreamDrawer::setup({}, {{2, {{64, 48}}}});
    const fs::path picture = root_.path() / "sim/overlay/camera2.png";
    Renderables renderables = probes(1);
    scw::StreamDrawer::render(renderables, 2);
    EXPECT_EQ(fs::exists(picture), c.firstWritten) << c.period;
    // Removing the picture makes the second check see only what the second render wrote.
    fs::remove(picture);
    // The first render moved the old elements out, so a new probe is needed for the second.
    renderables = probes(1);
    scw::StreamDrawer::render(renderables, 2);
    EXPECT_EQ(fs::exists(picture), c.secondWritten) << c.period;
    fs::remove(picture);
    scw::StreamDrawer::deinitialize();
  }
}

}  // namespace
