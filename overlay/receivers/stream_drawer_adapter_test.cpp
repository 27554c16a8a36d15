// The stream-drawer adapter on a running bus, with a recording drawer
// registered as the stream drawer: what it sets up, what it draws per render
// message and in which order, and its trails on a manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/bus/Channel.h"
#include "app/bus/testing/BusCollector.h"
#include "config/Configuration.h"
#include "config/ConfigurationMessages.h"
#include "overlay/StreamDrawer.h"
#include "overlay/draw/RenderableVisualLogScene.h"
#include "overlay/draw/Renderables.h"
#include "overlay/receivers/StreamDrawerAdapter.h"
#include "overlay/testing/RecordingCanvas.h"
#include "overlay/visuallog/VisualLogConsumers.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"

namespace {

using namespace scw;

namespace fs = std::filesystem;
using scw::StreamDrawer::Renderable;
using Renderables = std::vector<std::unique_ptr<Renderable>>;
using Names = std::vector<std::string>;
using Resolutions = std::vector<ovk::Resolution>;

// Device paths as the adapter knows them. The tests pass them through root_.at or root_.writeFile,
// so the files land in a temporary directory.
const std::string masksDir = "/usr/local/packages/scenewatch/resources/icon_masks";
const std::string visualLogConfig = "/usr/local/packages/scenewatch/resources/visual_log_config.json";
const std::string inconsistent =
    "Scenario overlay reference and overlay resolution configuration is inconsistent, overlay disabled\n";

// The kind of a renderable, the first colour it draws with and its number of
// drawing calls.
std::string describe(Renderable& renderable) {
  // Rendering onto a recording canvas turns a drawing into a list of text calls, which the tests
  // can compare without pixels.
  overlay::testing::RecordingCanvas canvas(1920, 1080);
  renderable.render(canvas, 0, false, 1.0f);
  // The casts are independent checks, so a later match replaces an earlier one, and a type that
  // matches none stays "Other".
  std::string kind = "Other";
  if (dynamic_cast<scw::RenderableBox*>(&renderable)) kind = "Box";
  if (dynamic_cast<scw::RenderablePolygon*>(&renderable)) kind = "Polygon";
  if (dynamic_cast<scw::RenderableTrail*>(&renderable)) kind = "Trail";
  if (dynamic_cast<scw::RenderableCountingLine*>(&renderable)) kind = "CountingLine";
  if (dynamic_cast<scw::RenderableCountTable*>(&renderable)) kind = "CountTable";
  if (dynamic_cast<scw::RenderableVisualLogScene*>(&renderable)) kind = "VisualLog";
  const auto colors = canvas.callsOf("setColor");
  const std::string color = colors.empty() ? "" : colors.front().substr(std::string("setColor ").size());
  // A red box drawn with ten calls reads "Box 255 0 0 255 10": kind, red, green, blue, alpha, call
  // count. kinds() depends on alpha and count being the last two fields.
  return kind + " " + color + " " + std::to_string(canvas.calls().size());
}

// Only the kind and the colour without its alpha (trails fade with age).
Names kinds(const Names& described) {
  Names out;
  for (const std::string& item : described) {
    // Cuts one field from the end at a time: "Trail 255 0 0 128 7" loses the 7 here and the 128 on
    // the next line, which leaves "Trail 255 0 0".
    const std::string withAlpha = item.substr(0, item.rfind(' '));
    out.push_back(withAlpha.substr(0, withAlpha.rfind(' ')));
  }
  return out;
}

// One render call as text. Holding descriptions and not the renderables lets the test look at a
// frame after the adapter has moved on.
struct Frame {
  int camera;
  Names renderables;
};

struct SetupCall {
  std::map<int, float> aspectRatios;
  std::map<int, Resolutions> resolutions;
};

// Records what the adapter hands over; wakes the test on every render.
class RecordingDrawer : public scw::StreamDrawerImpl {
 public:
  bool setup(const std::map<int, float>& ratios, const std::map<int, Resolutions>& resolutions) override {
    std::lock_guard<std::mutex> lock(mutex_);
    setups_.push_back({ratios, resolutions});
    return true;
  }
  void render(std::unique_ptr<Renderable>, int) override { ADD_FAILURE() << "single render"; }
  void render(Renderables& renderables, int camera) override {
    Frame frame{camera, {}};
    // Describing happens inside the call, while the caller's renderables are at hand, and before
    // the lock is taken, so a test reading the records is not held up by it.
    for (auto& renderable : renderables) frame.renderables.push_back(describe(*renderable));
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(frame);
    changed_.notify_all();
  }
  void render(Renderables&, int, bool) override { ADD_FAILURE() << "render with clear"; }
  bool canDrawInSpecifiedResolutions() override { return true; }

  // Waits for the count'th frame (1-based) and returns it.
  Frame waitForFrame(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Compares with the total so far, so a frame that came before the call is returned at once.
    // Ask only for a frame that is sure to come, since the wait has no time limit.
    changed_.wait(lock, [&] { return frames_.size() >= count; });
    // Returns a copy made under the lock, because a later render may move the vector's elements.
    // The count starts at 1, so zero is not allowed.
    return frames_[count - 1];
  }
  std::vector<SetupCall> setups() {
    std::lock_guard<std::mutex> lock(mutex_);
    return setups_;
  }
  std::vector<Frame> frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SetupCall> setups_;
  std::vector<Frame> frames_;
};

// The overlay value is the id of a StreamDrawing. Without a value the scenario has no overlay, and
// an id that matches no drawing is the inconsistent case.
scw::Config::MotionScenario motion(int id, int device, std::optional<int> overlay) {
  scw::Config::MotionScenario scenario(
      id, "Motion", "motion", {device},
      scw::Config::IncludeArea({-0.5, -0.5, -0.5, 0.5, 0.5, 0.5, 0.5, -0.5}));
  scenario.metadataOverlay = overlay;
  return scenario;
}

// Devices 1 and 2 exist in each configuration built here, so a test that uses device 2 varies its
// scenarios and not the device list.
scw::Configuration configuration(const std::vector<scw::Config::MotionScenario>& scenarios,
                                 const std::vector<scw::Config::StreamDrawing>& drawings) {
  return scw::Configuration(
      {scw::Config::Device(1, 0, "camera", true), scw::Config::Device(2, 0, "camera", true)},
      scw::Config::Scenarios({}, {}, {}, scenarios), drawings, {});
}

std::int64_t nowMicros() {
  // Reads the clock that the fixture's manual clock drives, so message times, trail times and
  // clock_.advance share one time line.
  return std::chrono::duration_cast<std::chrono::microseconds>(ovk::clock::steadyNow().time_since_epoch())
      .count();
}

scw::AnalyzedSceneObject object(int id, std::map<std::string, float> classes, bool triggered,
                                std::vector<scw::TrailEntry> trail = {}) {
  // The box is a small square around the origin. A trail entry at (0, 0) therefore lies inside it
  // and one at (-0.9, 0.5) outside, which the trail tests use.
  scw::AnalyzedSceneObject object(ovk::Geometry::Polygon(-0.1f, 0.1f, -0.1f, 0.1f));
  object.id = id;
  object.classScores = std::move(classes);
  object.alarmDetectionState.triggered = triggered;
  object.trail = std::move(trail);
  return object;
}

class StreamDrawerAdapterTest : public ::testing::Test {
 protected:
  StreamDrawerAdapterTest() {
    // The icon masks must be in place before startAdapter() below, because the adapter's
    // constructor loads the font atlas and throws when it cannot.
    fs::create_directories(root_.at(masksDir));
    for (const auto& entry :
         fs::directory_iterator(fs::path(SW_SOURCE_DIR) / "package/resources/icon_masks")) {
      fs::copy_file(entry.path(), root_.at(masksDir) / entry.path().filename());
    }
    // Registered before an adapter exists, so the first setup or render already reaches the
    // recording drawer.
    scw::setStreamDrawerImpl(&drawer_);
    scw::VideoCapabilities video;
    // 1.5 and 1.25 have exact float values, so the tests can compare the ratios with plain
    // equality.
    video.sources[1].sensorAspectRatio.value = 1.5f;
    video.sources[2].sensorAspectRatio.value = 1.25f;
    video.sources[3];  // unset: left out
    video_ = video;
    // The bus has to run before startAdapter() registers the receivers on it.
    Channel::start(-1, false);
    startAdapter();
  }

  // A new adapter in place of the current one, with the visual-log
  // configuration file as it is now.
  void startAdapter() {
    // The old adapter leaves the bus before the new one joins. Otherwise both would answer a
    // render message, and the frame count in render() would be wrong.
    if (adapter_) Channel::unregisterReceiver(adapter_);
    // Taken off as well, so that it can join again behind the new adapter. On the first call it
    // has not been registered yet.
    Channel::unregisterReceiver(handled_);
    adapter_ = std::make_shared<scw::StreamDrawerAdapter>(visualLogConfig, true,
                                                          scw::ParamSnapshot<scw::VideoCapabilities>(video_));
    Channel::registerReceiver(adapter_);
    // After the adapter: once it has a message, the adapter is done with it.
    Channel::registerReceiver(handled_);
  }

  ~StreamDrawerAdapterTest() override {
    // The order matters: first the bus stops delivering, then the adapter goes, and last the
    // drawer's registration, because drawer_ is a member and is destroyed after this body.
    Channel::stop();
    adapter_.reset();
    scw::setStreamDrawerImpl(nullptr);
  }

  void send(const scw::Configuration& config) {
    Channel::sendMessage(std::make_shared<scw::NewConfigurationMessage>(config));
  }
  void options(bool trail, bool box) {
    // The first flag turns trails on, the second bounding boxes.
    Channel::sendMessage(
        std::make_shared<scw::NewMetadataOverlayOptionsMessage>(scw::MetadataOverlayOptions{trail, box}));
  }
  void scene(int source, const std::string& tag, const ovk::Color& color = ovk::Color::White) {
    // Builds a scene of one line. A colour of its own lets a test tell from the drawn frame which
    // scene it sees, or that a newer scene replaced an older one.
    scw::VisualLogSceneBuilder builder(source, tag);
    builder.setActiveColor(color);
    builder.addLine(-0.5f, 0.0f, 0.5f, 0.0f);
    Channel::sendMessage(std::make_shared<scw::VisualLogSceneMessage>(builder));
  }
  void toggleDebugMode() { Channel::sendMessage(std::make_shared<Message>("toggleDebugMode")); }

  // Sends a render message a millisecond after the last one and returns the
  // frame it gives (the next one).
  Frame render(int device, std::vector<scw::RenderObject> objects, std::vector<scw::RenderData> data = {}) {
    clock_.advance(std::chrono::milliseconds(1));
    Channel::sendMessage(
        std::make_shared<scw::RenderMessage>(device, nowMicros(), std::move(objects), std::move(data)));
    // Expects exactly one frame per call. A device without an overlay gives none, so its render
    // message has to be sent directly and not through this helper.
    Frame frame = drawer_.waitForFrame(++expectedFrames_);
    // The adapter renews its visual-log consumer after drawing.
    handled_->settle();
    return frame;
  }

  // Declared first, so the manual clock is in force before the other members and the adapter are
  // built, and outlasts them.
  ovk::clock::ManualClockForTest clock_;
  ovk::testing::TempDeviceRoot root_;
  // A member, so it captures before the constructor's body creates the adapter and keeps what the
  // adapter logs from its start.
  ovk::log::CaptureForTest log_;
  RecordingDrawer drawer_;
  scw::VideoCapabilities video_;
  std::shared_ptr<scw::StreamDrawerAdapter> adapter_;
  std::shared_ptr<scw::testing::BusCollector> handled_ = std::make_shared<scw::testing::BusCollector>();
  // Counts the frames asked for through render(). It equals the drawer's own total as long as each
  // frame comes from that helper.
  std::size_t expectedFrames_ = 0;
};

TEST_F(StreamDrawerAdapterTest, OnlyDevicesWithAnExistingStreamDrawingAreSetUpAndDrawn) {
  // Device 1 has two scenarios with different drawings. On device 2, scenario 3 names drawing 9,
  // which does not exist, and scenario 4 asks for no overlay. Only scenario 3 is worth a warning,
  // hence the count of 1 below.
  send(configuration({motion(1, 1, 1), motion(2, 1, 2), motion(3, 2, 9), motion(4, 2, std::nullopt)},
                     {scw::Config::StreamDrawing(1, false, {{1920, 1080}}),
                      scw::Config::StreamDrawing(2, false, {{640, 480}})}));
  // Sent directly, because no frame should come of it. The frame for device 1 that follows shows
  // that this message has been dealt with by then.
  Channel::sendMessage(std::make_shared<scw::RenderMessage>(2, nowMicros(), std::vector<scw::RenderObject>{},
                                                            std::vector<scw::RenderData>{}));
  render(1, {});

  const auto frames = drawer_.frames();
  ASSERT_EQ(frames.size(), 1u);  // nothing for device 2
  EXPECT_EQ(frames[0].camera, 1);
  const auto setups = drawer_.setups();
  ASSERT_EQ(setups.size(), 1u);
  // The ratios cover each source that has one, also device 2, which has no overlay. The
  // resolutions list device 1 alone.
  EXPECT_EQ(setups[0].aspectRatios, (std::map<int, float>{{1, 1.5f}, {2, 1.25f}}));
  // The first scenario's resolutions.
  EXPECT_EQ(setups[0].resolutions, (std::map<int, Resolutions>{{1, {{1920, 1080}}}}));
  EXPECT_EQ(log_.count(LOG_WARNING, inconsistent), 1);
  EXPECT_TRUE(log_.contains(LOG_WARNING,
                            "Video source 3 has no sensor aspect ratio, its overlay is not stretched\n"));
}

TEST_F(StreamDrawerAdapterTest, SetUpAgainWhenTheResolutionsOrDevicesChange) {
  const auto withResolutions = [](Resolutions resolutions) {
    return configuration({motion(1, 1, 1)}, {scw::Config::StreamDrawing(1, false, resolutions)});
  };
  // The flag for all streams comes with an empty list, and the adapter passes that empty list on
  // to setup for the device.
  const auto onAllStreams = configuration({motion(1, 1, 1)}, {scw::Config::StreamDrawing(1, true, {})});
  send(withResolutions({{1920, 1080}}));
  send(withResolutions({{1920, 1080}, {640, 480}}));      // added: setup
  send(withResolutions({{640, 480}, {1920, 1080}}));      // the same in another order: no setup
  send(withResolutions({{640, 480}}));                    // removed: setup
  send(onAllStreams);                                     // every stream: setup
  send(withResolutions({{640, 480}}));                    // narrowed from every stream: setup
  send(configuration({motion(1, 1, std::nullopt)}, {}));  // no overlay at all: setup
  // Equal to the configuration before last, yet it needs a setup: the comparison is with the
  // devices now in force, and those are none.
  send(configuration({motion(1, 1, 1)}, {scw::Config::StreamDrawing(1, false, {{640, 480}})}));
  // Waiting for this frame makes sure the eight configurations before it have been handled when
  // the setups are read.
  render(1, {});

  std::vector<std::map<int, Resolutions>> told;
  for (const SetupCall& setup : drawer_.setups()) told.push_back(setup.resolutions);
  // Eight configurations give seven setups, as the reordered one is left out. The empty map in the
  // sixth place tells the drawer that no device has an overlay any more.
  EXPECT_EQ(told, (std::vector<std::map<int, Resolutions>>{{{1, {{1920, 1080}}}},
                                                           {{1, {{1920, 1080}, {640, 480}}}},
                                                           {{1, {{640, 480}}}},
                                                           {{1, {}}},
                                                           {{1, {{640, 480}}}},
                                                           {},
                                                           {{1, {{640, 480}}}}}));
}

TEST_F(StreamDrawerAdapterTest, StylesFollowTheLowestScoredClassAndTheAlarmState) {
  send(configuration({motion(1, 1, 1)}, {scw::Config::StreamDrawing(1, false, {{1920, 1080}})}));

  // Makes an object that is not alarming, so loitering progress is the one thing that can get it
  // drawn. It is used with 0, 0.000005 and -0.5.
  auto progressing = [](std::optional<float> progress) {
    auto item = object(5, {{"human", 0.9f}}, false);
    item.loiteringProgress = progress;
    return item;
  };
  auto filteredAlarming = object(6, {{"human", 0.9f}}, true);
  // Triggered but filtered out: such an object gets no box, although object 1, triggered and not
  // filtered, does.
  filteredAlarming.alarmDetectionState.filteredOut = true;
  auto flagged = object(7, {{"vehicle", 0.9f}}, true);
  flagged.alarmDurationExceeded = true;
  scw::CountSceneObject counted(ovk::Geometry::Polygon(-0.1f, 0.1f, -0.1f, 0.1f), {0.0f, 0.0f},
                                {{"human", 1.0f}}, 8, {}, false, true, true, true, {});
  // Differs from the counted object in one flag, so the missing second red box can only come from
  // isCounted.
  scw::CountSceneObject uncounted = counted;
  uncounted.isCounted = false;

  scw::CrosslineCountingScenarioRenderData line;
  line.segments.emplace_back(ovk::Geometry::PointType<float>{-0.5f, 0.0f},
                             ovk::Geometry::PointType<float>{0.5f, 0.0f});
  line.accumulatedCounts = {{"human", 2}};
  scw::OccupancyInAreaScenarioRenderData area{
      1, ovk::Geometry::Polygon(-0.5f, 0.5f, -0.5f, 0.5f), {{"human", 1}}, true};
  scw::OccupancyInAreaScenarioRenderData calmArea = area;
  // The same area without the alarm. Its polygon is expected in grey (102 102 102), where the
  // alarming one is red.
  calmArea.alarming = false;

  // Of the ten objects five are drawn. Left out are progress 0 and 0.000005, the filtered alarm,
  // the calm object 3 and the uncounted one.
  const Frame frame = render(1,
                             {object(1, {{"human", 0.9f}, {"vehicle", 0.1f}}, true), object(2, {}, true),
                              progressing(0.0f), progressing(0.000005f), progressing(-0.5f), filteredAlarming,
                              object(3, {{"human", 0.9f}}, false), flagged, counted, uncounted},
                             {line, area, calmArea});
  // The boxes keep the order of the objects in the message, and the render data follow in theirs.
  // For each of these the count table comes before its line or polygon.
  EXPECT_EQ(kinds(frame.renderables), (Names{
                                          "Box 0 0 255",    // "vehicle", the lowest score
                                          "Box 255 0 0",    // "unknown"
                                          "Box 255 255 0",  // progress -0.5 is under way
                                          "Box 0 0 255",    // flagged vehicle
                                          "Box 255 0 0",    // counted human
                                          "CountTable 102 102 102",
                                          "CountingLine 102 102 102",
                                          "CountTable 102 102 102",
                                          "Polygon 255 0 0",
                                          "CountTable 102 102 102",
                                          "Polygon 102 102 102",
                                      }));
}

TEST_F(StreamDrawerAdapterTest, TrailsOfAlarmingObjectsOutliveTheAlarmForTenSeconds) {
  send(configuration({motion(1, 1, 1)}, {scw::Config::StreamDrawing(1, false, {{1920, 1080}})}));
  // Taken once, so the trail entries keep their times while the clock moves on: they are two
  // seconds, one second and zero seconds old at this point.
  const std::int64_t now = nowMicros();
  // The newest entry lies inside the object's box, so cropping blocks it.
  const std::vector<scw::TrailEntry> trail = {
      {{-0.9f, 0.5f}, now - 2000000, 0}, {{-0.6f, -0.5f}, now - 1000000, 0}, {{0.0f, 0.0f}, now, 0}};

  // Trail off: nothing kept or drawn.
  EXPECT_EQ(kinds(render(1, {object(1, {{"human", 1.0f}}, true, trail)}).renderables),
            (Names{"Box 255 0 0"}));
  EXPECT_EQ(kinds(render(1, {}).renderables), Names{});

  // Object 1 was alarming while trails were off. The next frame is empty, so turning trails on
  // does not bring its trail back.
  options(true, true);
  // A non-alarming object's trail is not drawn.
  EXPECT_EQ(kinds(render(1, {object(2, {{"human", 1.0f}}, false, trail)}).renderables), Names{});
  const Frame present = render(1, {object(1, {{"human", 1.0f}}, true, trail)});
  // An ASSERT, because renderables[1] is read below and would be out of range if the trail were
  // missing.
  ASSERT_EQ(kinds(present.renderables), (Names{"Box 255 0 0", "Trail 255 0 0"}));
  // Gone from the scene: still drawn, now with its blocked entries.
  const Frame absent = render(1, {});
  ASSERT_EQ(kinds(absent.renderables), (Names{"Trail 255 0 0"}));
  // Compares the full descriptions. Both are red trails, so kinds() would see no difference,
  // whereas alpha and the number of drawing calls can tell them apart.
  EXPECT_NE(present.renderables[1], absent.renderables[0]);

  // Each render() adds a millisecond, so the newest entry is 9.006 seconds old in the next frame
  // and 11.007 seconds old after the second advance. The limit of ten seconds lies between the
  // two.
  clock_.advance(std::chrono::seconds(9));
  EXPECT_EQ(kinds(render(1, {}).renderables), (Names{"Trail 255 0 0"}));
  clock_.advance(std::chrono::seconds(2));
  EXPECT_EQ(kinds(render(1, {}).renderables), Names{});
  // Aged out for good, not only hidden.
  options(true, true);
  // Were the trail merely hidden, setting the options anew could show it again, as it does for
  // trails hidden by the options.
  EXPECT_EQ(kinds(render(1, {}).renderables), Names{});
}

TEST_F(StreamDrawerAdapterTest, OverlayOptionsRebuildTheStylesAndHiddenTrailsStayStored) {
  send(configuration({motion(1, 1, 1)}, {scw::Config::StreamDrawing(1, false, {{1920, 1080}})}));
  const std::int64_t now = nowMicros();
  const std::vector<scw::TrailEntry> trail = {{{-0.9f, 0.5f}, now - 1000000, 0}, {{0.0f, 0.0f}, now, 0}};
  options(true, false);
  const Frame drawn = render(1, {object(1, {{"human", 1.0f}}, true, trail)});
  ASSERT_EQ(kinds(drawn.renderables), (Names{"Box 255 0 0", "Trail 255 0 0"}));
  // Trails are switched off while one is stored. The frame is empty, but the trail stays in the
  // adapter and is back after the next options call.
  options(false, true);
  const Frame boxed = render(1, {});
  EXPECT_EQ(kinds(boxed.renderables), Names{});
  options(true, true);
  EXPECT_EQ(kinds(render(1, {}).renderables), (Names{"Trail 255 0 0"}));
  // The styles were rebuilt with bounding boxes: the same box draws otherwise.
  const Frame withBoxes = render(1, {object(3, {{"human", 1.0f}}, true)});
  // Index 0 is the box in both frames, since objects are drawn before trails. Both are red boxes
  // of alarming humans, so only the full descriptions, with alpha and call count, can show the new
  // style.
  EXPECT_NE(drawn.renderables[0], withBoxes.renderables[0]) << drawn.renderables[0];
}

TEST_F(StreamDrawerAdapterTest, VisualLogEnabledByDefaultDrawsScenesFromTheFirstRenderOn) {
  root_.writeFile(visualLogConfig, R"({"isEnabledByDefault": true, "activeEntries": ["bydefault.*"]})");
  // The fixture's own adapter was built before this file existed, so a new one is needed to start
  // with these settings.
  startAdapter();
  send(configuration({motion(1, 1, 1)}, {scw::Config::StreamDrawing(1, false, {{1920, 1080}})}));
  options(true, true);
  scene(1, "bydefault");  // before the first render: dropped
  EXPECT_EQ(kinds(render(1, {}).renderables), Names{});
  // The adapter announces the tags it wants while handling a render message, so the tag is known
  // here but was not when the first scene was sent.
  EXPECT_TRUE(scw::VisualLogConsumerList::getInstance()->isTagConsumed("bydefault"));

  const std::int64_t now = nowMicros();
  const std::vector<scw::TrailEntry> trail = {{{-0.9f, 0.5f}, now - 1000000, 0}, {{0.0f, 0.0f}, now, 0}};
  scene(1, "bydefault");
  scene(1, "bydefault");  // replaces the first
  scene(2, "bydefault");  // another device's
  // This frame is not checked. The next one still holds the scene, which shows that scenes stay
  // from one render message to the next.
  render(1, {object(1, {{"human", 1.0f}}, true, trail)});
  // Objects, then visual-log scenes, then trails.
  EXPECT_EQ(kinds(render(1, {object(1, {{"human", 1.0f}}, true, trail)}).renderables),
            (Names{"Box 255 0 0", "VisualLog 255 255 255", "Trail 255 0 0"}));
}

TEST_F(StreamDrawerAdapterTest, DebugModeTurnsTheVisualLogOnAndOff) {
  // The tag belongs to this test alone. The consumer list is shared by the whole process, so a
  // common tag could be reported as consumed because of another test.
  root_.writeFile(visualLogConfig, R"({"isEnabledByDefault": false, "activeEntries": ["debugged.*"]})");
  startAdapter();
  send(configuration({motion(1, 1, 1)}, {scw::Config::StreamDrawing(1, false, {{1920, 1080}})}));
  render(1, {});
  scene(1, "debugged");  // not active: dropped
  EXPECT_EQ(kinds(render(1, {}).renderables), Names{});
  EXPECT_FALSE(scw::VisualLogConsumerList::getInstance()->isTagConsumed("debugged"));

  // The toggle alone does not ask for the tags. The adapter does that with the next render
  // message, so the scene has to be sent after that one.
  toggleDebugMode();
  render(1, {});  // active from here on
  EXPECT_TRUE(scw::VisualLogConsumerList::getInstance()->isTagConsumed("debugged"));
  scene(1, "debugged");
  EXPECT_EQ(kinds(render(1, {}).renderables), (Names{"VisualLog 255 255 255"}));

  toggleDebugMode();  // off: the scenes go at once
  // Asked for until the next render message, and then never cleared: dropped.
  scene(1, "debugged");
  EXPECT_EQ(kinds(render(1, {}).renderables), Names{});
  EXPECT_FALSE(scw::VisualLogConsumerList::getInstance()->isTagConsumed("debugged"));
  // A second empty frame shows that the scene sent after the toggle was dropped and not kept for a
  // later frame.
  EXPECT_EQ(kinds(render(1, {}).renderables), Names{});
}

// A scenario's drawings go with the scenario: those of a scenario the new
// configuration does not hold (on that device, of that type) are dropped,
// also when they were posted before the change reached the scenarios.
TEST_F(StreamDrawerAdapterTest, ANewConfigurationDropsTheDrawingsOfTheScenariosItNoLongerHolds) {
  // The list outlives the adapter: patterns no other test asks about.
  root_.writeFile(visualLogConfig, R"({"isEnabledByDefault": true, "activeEntries": ["scenario\\..*", "tracker"]})");
  startAdapter();
  const scw::Config::StreamDrawing drawing(1, false, {{1920, 1080}});
  send(configuration({motion(1, 1, 1), motion(2, 1, 1)}, {drawing}));
  render(1, {});
  // The red values 1 to 5 number the scenes, so the frames below show which ones survived. The id
  // "01" in the tag stands for scenario 1.
  scene(1, "scenario.motion.01", ovk::Color(1, 0, 0, 255));
  scene(1, "scenario.motion.02", ovk::Color(2, 0, 0, 255));
  scene(1, "tracker", ovk::Color(3, 0, 0, 255));  // no scenario's
  scene(1, "scenario.motion.03");                  // no such scenario
  scene(1, "scenario.fence.01");                   // scenario 1 is no fence
  scene(2, "scenario.motion.01");                  // nor on device 2
  // The scenes of a device are kept in a map by tag, so they are drawn in tag order: the two
  // scenarios first, then "tracker".
  EXPECT_EQ(kinds(render(1, {}).renderables), (Names{"VisualLog 1 0 0", "VisualLog 2 0 0", "VisualLog 3 0 0"}));

  // Scenario 2 is gone, and its stored scene goes with it, without a new scene having to arrive.
  send(configuration({motion(1, 1, 1)}, {drawing}));
  EXPECT_EQ(kinds(render(1, {}).renderables), (Names{"VisualLog 1 0 0", "VisualLog 3 0 0"}));
  // A late scene of the removed scenario: colour 4 must not appear, while colour 5 takes the place
  // of colour 1 under its tag.
  scene(1, "scenario.motion.02", ovk::Color(4, 0, 0, 255));
  scene(1, "scenario.motion.01", ovk::Color(5, 0, 0, 255));
  EXPECT_EQ(kinds(render(1, {}).renderables), (Names{"VisualLog 5 0 0", "VisualLog 3 0 0"}));
}

TEST_F(StreamDrawerAdapterTest, ATouchedConfigurationIsReloadedAndClearsTheScenes) {
  root_.writeFile(visualLogConfig, R"({"isEnabledByDefault": true, "activeEntries": ["touched.*"]})");
  // The time is noted before the adapter reads the file, so it can be put back after the rewrite
  // below.
  const auto written = std::filesystem::last_write_time(root_.at(visualLogConfig));
  startAdapter();
  send(configuration({motion(1, 1, 1)}, {scw::Config::StreamDrawing(1, false, {{1920, 1080}})}));
  render(1, {});
  scene(1, "touched");
  EXPECT_EQ(kinds(render(1, {}).renderables), (Names{"VisualLog 255 255 255"}));

  // Rewritten with the same time: not read again.
  root_.writeFile(visualLogConfig, R"({"isEnabledByDefault": false, "activeEntries": ["other"]})");
  std::filesystem::last_write_time(root_.at(visualLogConfig), written);
  // The file now says the visual log is off, but the scene is still drawn, because only a changed
  // modification time leads to a reload.
  EXPECT_EQ(kinds(render(1, {}).renderables), (Names{"VisualLog 255 255 255"}));
  EXPECT_TRUE(scw::VisualLogConsumerList::getInstance()->isTagConsumed("touched"));

  // A different time on the same content is enough. The next render message reads the file, which
  // turns the visual log off and names another tag.
  std::filesystem::last_write_time(root_.at(visualLogConfig), written + std::chrono::seconds(5));
  render(1, {});  // reloaded: scenes cleared, now off
  EXPECT_FALSE(scw::VisualLogConsumerList::getInstance()->isTagConsumed("touched"));
  scene(1, "touched");
  EXPECT_EQ(kinds(render(1, {}).renderables), Names{});

  // A file that cannot be examined any more keeps the stored time.
  std::filesystem::remove(root_.at(visualLogConfig));
  // The missing file counts as unchanged, so the adapter carries on with the settings it loaded
  // last and the visual log stays off.
  EXPECT_EQ(kinds(render(1, {}).renderables), Names{});
}

TEST(RenderableVisualLogScene, DrawsLinesAndPointSquaresButNoCircles) {
  ovk::clock::ManualClockForTest clock;
  scw::VisualLogSceneBuilder builder(1, "t");
  builder.setActiveColor(ovk::Color(1, 2, 3, 255));
  builder.addCircle(0.0f, 0.0f, 0.5f);
  builder.addLine(-0.5f, 0.0f, 0.5f, 0.0f);
  builder.addPoint(0.0f, 0.0f);
  scw::VisualLogTagFilter all;
  // Matches each tag, so the filter takes nothing away and the missing circle is the renderable's
  // own doing.
  all.addMatcher(".*");
  scw::RenderableVisualLogScene renderable(builder, all, nullptr);
  overlay::testing::RecordingCanvas canvas(1920, 1080);
  renderable.render(canvas, 0, false, 1.0f);
  // The point lies at the centre (960, 540); its square starts one pixel
  // right of and below it.
  EXPECT_EQ(canvas.calls(), (std::vector<std::string>{"setLineStyle 0", "setColor 1 2 3 255", "fillRect 961 541 3 3",
                                                      "setColor 1 2 3 255", "setLineWidth 2",
                                                      "drawLine 480 540 1440 540"}));
}

// The adapter unloads the plug-in when released: the program releases it
// after the bus stopped, so the last delivery has long returned.
TEST(StreamDrawerAdapterPlugIn, ReleasingTheAdapterAfterTheBusStoppedUnloadsThePlugIn) {
  ovk::testing::TempDeviceRoot root;
  ovk::testing::ScopedEnv noPictures("SCW_OVERLAY_PNG_PERIOD_MS", "off");
  const std::string plugin = "/usr/local/packages/scenewatch/lib/libscw_stream_drawer_ovoverlay.so";
  fs::create_directories(root.at(plugin).parent_path());
  // The test's plug-in takes the installed library's name inside the temporary root.
  fs::copy_file(SW_PNG_PLUGIN, root.at(plugin));
  fs::create_directories(root.at(masksDir));
  // The font atlas is the one mask this test supplies, as the adapter's constructor throws without
  // it.
  fs::copy_file(fs::path(SW_SOURCE_DIR) / "package/resources/icon_masks/font_9x12_16x16.png",
                root.at(masksDir + "/font_9x12_16x16.png"));
  // An ASSERT, since without a loaded plug-in the checks on loading and unloading below would say
  // nothing.
  ASSERT_TRUE(scw::StreamDrawer::initialize(plugin.c_str()));

  scw::VideoCapabilities video;
  video.sources[1].sensorAspectRatio.value = 1.5f;
  auto adapter = std::make_shared<scw::StreamDrawerAdapter>(
      "/tmp/none/visual_log_config.json", true, scw::ParamSnapshot<scw::VideoCapabilities>(video));
  Channel::start(-1, false);
  Channel::registerReceiver(adapter);
  Channel::sendMessage(std::make_shared<scw::NewConfigurationMessage>(
      configuration({motion(1, 1, 1)}, {scw::Config::StreamDrawing(1, false, {{320, 240}})})));
  // An alarming object gives the plug-in something to draw, so it has been in use before it is
  // unloaded.
  Channel::sendMessage(std::make_shared<scw::RenderMessage>(
      1, nowMicros(), std::vector<scw::RenderObject>{object(1, {{"human", 1.0f}}, true)},
      std::vector<scw::RenderData>{}));
  // Takes the adapter off the bus, so that the reset below can release the last reference and run
  // the destructor.
  Channel::unregisterReceiver(adapter);
  Channel::stop();
  EXPECT_NE(scw::getStreamDrawerImpl(), nullptr);  // still loaded while the adapter lives

  adapter.reset();
  EXPECT_EQ(scw::getStreamDrawerImpl(), nullptr);
}

TEST(StreamDrawerAdapterDevices, ComparesResolutionsBothWaysAndKeepsTheFirstScenariosResolutions) {
  scw::StreamDrawerAdapterDevices a;
  a.insert(1, 10, {{1920, 1080}});
  // The second scenario brings another resolution, which is ignored: the device stays at 1920x1080
  // and merely gains scenario id 11.
  a.insert(1, 11, {{640, 480}});
  EXPECT_EQ(a.getScenarioIds(1), (std::vector<int>{10, 11}));
  EXPECT_EQ(a.getScenarioIds(2), std::vector<int>{});
  EXPECT_EQ(a.getResolutions(), (std::map<int, Resolutions>{{1, {{1920, 1080}}}}));
  EXPECT_TRUE(a.hasDevice(1));
  EXPECT_FALSE(a.hasDevice(2));

  // Every stream is not 1920x1080 alone, whichever side asks.
  scw::StreamDrawerAdapterDevices b;
  // An empty list stands for all streams of the camera. A comparison that only looked for the
  // entries of one list in the other would pass it in one direction, hence the check both ways.
  b.insert(1, 99, {});
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(b == a);
  // Scenario ids are not compared.
  scw::StreamDrawerAdapterDevices same;
  same.insert(1, 12, {{1920, 1080}});
  EXPECT_TRUE(a == same);
  EXPECT_TRUE(same == a);
  b.insert(2, 5, {});
  EXPECT_TRUE(a != b);
  b.clear();
  EXPECT_FALSE(b.hasDevice(1));

  scw::StreamDrawerAdapterDevice empty;
  // The comparison of single devices is one-sided: each id on the left must be on the right. An
  // empty left side equals {1, 2}, but 1 is not found in the empty one, so swapping the sides
  // changes the result.
  scw::StreamDrawerAdapterDevice some{{1, 2}, {}};
  EXPECT_TRUE(empty == some);
  EXPECT_FALSE(some == empty);
}

}  // namespace
