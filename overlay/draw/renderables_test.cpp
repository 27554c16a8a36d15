// The renderables' exact canvas calls, on the recording canvas. The regional
// settings stand-in runs on a private bus for the whole program, since the
// client behind the distance and speed texts lives until exit.
#include <gtest/gtest.h>

#include <glib.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <set>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/regional/RegionalSettings.h"
#include "overlay/draw/Renderables.h"
#include "overlay/testing/MaskFiles.h"
#include "overlay/testing/RecordingCanvas.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/testing/TestSupport.h"
#include "platform/regionalsettings/PrivateBus.h"

namespace {

using overlay::testing::RecordingCanvas;
using scw::MetadataAlarmState;
using Calls = std::vector<std::string>;
using Point = ovk::Geometry::PointType<float>;

// Renders boxes, polygons, lines, trails, counting lines and count tables on a RecordingCanvas and
// compares the recorded calls, in pixels worked out by hand. A global environment runs the
// regional settings service on a private bus, which the box texts need for their unit. The
// Renderables fixture supplies a font atlas, an icon and a manual clock, so nothing moves unless a
// test advances time; CountTable adds the table icons. Helpers read texts and rectangles back out
// of the recorded strings. Count tables drawn together are first given to layOutCountTables and
// then rendered in the same order.
class RegionalSettingsService : public ::testing::Environment {
 public:
  void SetUp() override {
    bus_ = std::make_unique<regionalsettings::PrivateBus>();
    service_ = bus_->startRegionalSettings("metric");
  }
  // The service goes before the bus it was started on. Declaring service_ after bus_ gives the
  // same order if the members are simply destroyed.
  void TearDown() override {
    service_.reset();
    bus_.reset();
  }
  // Returns once the client in this process reports the new unit, so a canvas rendered right
  // afterwards uses it. The iteration blocks until there is something to dispatch; if the client
  // already has the unit, the loop body does not run.
  void setUnit(const std::string& unit) {
    bus_->setLengthUnit(unit);
    // The client follows the change signal on the default GLib context.
    while (scw::RegionalSettings::getLengthUnit() != unit) g_main_context_iteration(nullptr, TRUE);
  }

 private:
  std::unique_ptr<regionalsettings::PrivateBus> bus_;
  std::unique_ptr<regionalsettings::ChildProcess> service_;
};

// Registered during static initialisation, so it is in place before the tests run. GoogleTest owns
// and deletes the environment; this pointer merely gives the tests access to setUnit.
RegionalSettingsService* regional =
    static_cast<RegionalSettingsService*>(::testing::AddGlobalTestEnvironment(new RegionalSettingsService));

// The texts drawn from a 144 x 192 atlas of 9 x 12 glyphs, as "x,y:text".
std::vector<std::string> texts(const RecordingCanvas& canvas) {
  std::vector<std::string> found;
  int nextX = 0;
  int lastY = -1;
  // Rebuilds the texts from single glyph calls by inverting the atlas lookup: cell (9, 72) gives
  // 72 / 12 * 16 + 9 / 9 = 97, 'a'.
  for (const auto& call : canvas.callsOf("mask")) {
    int x, y, sx, sy;
    // Icon masks are recorded as mask calls too, but their size differs from 144x192, so parsing
    // stops before the first number and they are skipped.
    if (std::sscanf(call.c_str(), "mask 144x192 %d %d %d %d 9 12", &x, &y, &sx, &sy) != 4) continue;
    const char c = static_cast<char>(sy / 12 * 16 + sx / 9);
    // A glyph continues the current text only if it is on the same row exactly 9 pixels further
    // right. Spaces are drawn as glyphs as well, which is why "10 m" stays one entry. Two texts
    // that touched on one row would be read as one.
    if (found.empty() || y != lastY || x != nextX) {
      found.push_back(std::to_string(x) + "," + std::to_string(y) + ":");
    }
    found.back() += c;
    nextX = x + 9;
    lastY = y;
  }
  return found;
}

class Renderables : public ::testing::Test {
 protected:
  Renderables() {
    // Runs after the members are constructed, so dir_ is there for the files that the font and the
    // icon are made from.
    font_ = std::make_shared<const scw::StreamDrawerTextRenderer>(atlas(), 9, 12, 16, 16);
    human_ = icon({140, 106, 48, 32});
  }

  std::string atlas() {
    const std::string path = (dir_.path() / "font.png").string();
    overlay::testing::writePng(path, 144, 192, PNG_COLOR_TYPE_GRAY, 1, std::vector<int>(144 * 192, 1));
    return path;
  }

  // Makes an icon with one square mask for each edge given. Files are named by edge, so two icons
  // sharing an edge share a file with the same content.
  std::shared_ptr<scw::StreamDrawerIcon> icon(const std::vector<int>& edges) {
    auto made = std::make_shared<scw::StreamDrawerIcon>(0.05, ovk::Color(0, 0, 255, 255), 3);
    for (const int edge : edges) {
      const std::string path = (dir_.path() / ("mask_" + std::to_string(edge) + ".png")).string();
      overlay::testing::writePng(path, edge, edge, PNG_COLOR_TYPE_GRAY, 1, std::vector<int>(edge * edge, 1));
      made->addIconMaskSource(path, edge, edge);
    }
    return made;
  }

  std::chrono::microseconds now() const { return scw::BoxLinearPredictor::now(); }

  // A box from (-0.5, 0) to (0, 0.5): (480, 270) to (960, 540) on 1920 x 1080.
  scw::RenderableBox box(MetadataAlarmState state, bool shown, std::optional<float> progress, bool withIcon,
                         std::optional<double> speed = {}, std::optional<double> distance = {}) {
    // The velocity is zero and the box is stamped with the current manual time, so the predictor
    // leaves it in place. Without withIcon the icon is null and the box is drawn without one.
    return scw::RenderableBox(scw::BoxLinearPredictor({-0.5f, 0.5f, 0.0f, 0.0f}, 0, 0, now()), 3,
                              ovk::Color(0, 0, 255, 255), withIcon ? human_ : nullptr, state, shown, progress, font_,
                              speed, distance);
  }

  // Members are destroyed in reverse order, so the directory with the PNG files outlives the font
  // and icon made from them.
  ovk::testing::TempDir dir_;
  ovk::clock::ManualClockForTest clock_;
  std::shared_ptr<const scw::StreamDrawerTextRenderer> font_;
  std::shared_ptr<scw::StreamDrawerIcon> human_;
};

TEST_F(Renderables, BoxOutlineStyleAndProgressBars) {
  const std::string outline = "drawRect 480 270 480 270";
  struct Case {
    const char* name;
    MetadataAlarmState state;
    bool shown;
    std::optional<float> progress;
    Calls calls;
  };
  // The dashes depend on the state, the bar on whether a progress value is present: 0 still draws
  // one, no value draws none. The bar is as wide as the box, 480, and starts 10 below its bottom
  // edge at 540. At 0.5 red takes 240 from x = 480 and yellow the rest from 720; at 0 or 1 the
  // empty half is left out instead of drawn with width 0. Hiding the box drops the outline call
  // alone.
  const Case cases[] = {
      {"flagged is dashed", MetadataAlarmState::Flagged, true, {},
       {"setLineWidth 3", "setLineStyle 1", "setColor 0 0 255 255", outline}},
      {"alarming is solid", MetadataAlarmState::Alarming, true, {},
       {"setLineWidth 3", "setLineStyle 0", "setColor 0 0 255 255", outline}},
      {"progress 0: yellow only", MetadataAlarmState::InProgress, true, 0.0f,
       {"setLineWidth 3", "setLineStyle 0", "setColor 0 0 255 255", outline, "setLineStyle 0", "setLineWidth 5",
        "setColor 255 255 0 255", "drawRect 480 550 480 5"}},
      {"progress 0.5: half each", MetadataAlarmState::InProgress, true, 0.5f,
       {"setLineWidth 3", "setLineStyle 0", "setColor 0 0 255 255", outline, "setLineStyle 0", "setLineWidth 5",
        "setColor 255 0 0 255", "drawRect 480 550 240 5", "setColor 255 255 0 255", "drawRect 720 550 240 5"}},
      {"progress 1: red only", MetadataAlarmState::InProgress, true, 1.0f,
       {"setLineWidth 3", "setLineStyle 0", "setColor 0 0 255 255", outline, "setLineStyle 0", "setLineWidth 5",
        "setColor 255 0 0 255", "drawRect 480 550 480 5"}},
      {"no box: the bar alone", MetadataAlarmState::Flagged, false, 0.5f,
       {"setLineWidth 3", "setLineStyle 1", "setColor 0 0 255 255", "setLineStyle 0", "setLineWidth 5",
        "setColor 255 0 0 255", "drawRect 480 550 240 5", "setColor 255 255 0 255", "drawRect 720 550 240 5"}},
  };
  for (const auto& c : cases) {
    RecordingCanvas canvas(1920, 1080);
    box(c.state, c.shown, c.progress, false).render(canvas, 0, false, 1.0f);
    EXPECT_EQ(canvas.calls(), c.calls) << c.name;
  }
}

TEST_F(Renderables, BoxMovesWithItsVelocityUntilDrawn) {
  scw::RenderableBox moving(scw::BoxLinearPredictor({-0.5f, 0.5f, 0.0f, 0.0f}, 0.25f, 0, now()), 3,
                            ovk::Color::Red, nullptr, MetadataAlarmState::Alarming, true, {}, font_, {}, {});
  // The time advances after construction, so the shift must be worked out while rendering: 0.25 a
  // second for 2 seconds moves the left edge from -0.5 to 0, pixel 960, and leaves the size alone.
  clock_.advance(std::chrono::seconds(2));
  RecordingCanvas canvas(1920, 1080);
  moving.render(canvas, 0, false, 1.0f);
  EXPECT_EQ(canvas.callsOf("drawRect"), (Calls{"drawRect 960 270 480 270"}));
}

TEST_F(Renderables, BoxIconAndTextsNeedAMaskCanvas) {
  // With 1 as the third argument the canvas gets the outline alone: neither icon nor texts are
  // tried, though the box has all of them.
  RecordingCanvas plain(1920, 1080, 1);
  box(MetadataAlarmState::Alarming, true, {}, true, 10.0, 10.0).render(plain, 0, false, 1.0f);
  EXPECT_EQ(plain.calls(),
            (Calls{"setLineWidth 3", "setLineStyle 0", "setColor 0 0 255 255", "drawRect 480 270 480 270"}));

  RecordingCanvas masks(1920, 1080);
  box(MetadataAlarmState::Alarming, true, {}, true, 10.0, 10.0).render(masks, 0, false, 1.0f);
  // Calls 0 to 3 are the outline, so index 4 is the first call of the icon: 270 - 54 - 3 = 213.
  EXPECT_EQ(masks.calls().at(4), "translate 480 213");  // the icon stands on the box
  EXPECT_EQ(masks.callsOf("mask 48x48"), (Calls{"mask 48x48 3 3 0 0 48 48"}));
  // Speed is given in metres per second, so 10 becomes 36 km/h. Both texts start right of the
  // icon, at 480 + 54 + 2 * 3 = 540.
  EXPECT_EQ(texts(masks), (std::vector<std::string>{"540,219:10 m", "540,258:36 km/h"}));
}

TEST_F(Renderables, DistanceAndSpeedFollowTheUnitAndTheCanvasSize) {
  struct Case {
    const char* unit;
    int width, height;
    std::vector<std::string> texts;
  };
  // lt is 3 at 1920 and 4 at 2560; the icon is 54, 72 or 71 pixels.
  const Case cases[] = {
      {"metric", 1920, 1080, {"540,219:10 m", "540,258:36 km/h"}},
      {"us_customary", 1920, 1080, {"540,219:33 ft", "540,258:22 mph"}},
      {"metric", 2560, 1440, {"648,292:10 m", "648,344:36 km/h"}},
      {"metric", 2560, 1439, {"719,292:10 m", "719,343:36 km/h"}},
  };
  for (const auto& c : cases) {
    regional->setUnit(c.unit);
    RecordingCanvas canvas(c.width, c.height);
    box(MetadataAlarmState::Alarming, true, {}, true, 10.0, 10.0).render(canvas, 0, false, 1.0f);
    EXPECT_EQ(texts(canvas), c.texts) << c.unit << " " << c.width << "x" << c.height;
  }
  // The service is shared by the whole program, so the unit goes back to metric for tests that
  // expect metres, whatever order they run in.
  regional->setUnit("metric");
}

TEST_F(Renderables, LinesPolygonsAndTrails) {
  RecordingCanvas canvas(1920, 1080);
  // Coordinates come in pairs, so the odd fifth-of-a-kind value 0.5 has no partner and is ignored.
  // The one point left is joined to itself, which gives a line of length zero.
  scw::RenderablePolygon onePoint({0.0f, 0.0f, 0.5f}, 3, ovk::Color::Red, MetadataAlarmState::Alarming, 0, 0, 0);
  onePoint.render(canvas, 0, false, 1.0f);
  EXPECT_EQ(canvas.calls(),
            (Calls{"setColor 255 0 0 255", "setLineWidth 3", "setLineStyle 0", "drawLine 960 540 960 540"}));
  canvas.clear();
  // A polygon is closed by a last line back to its first vertex; the polyline below, with the same
  // vertices, has two lines and stays open. A polyline of one point draws no line.
  scw::RenderablePolygon triangle({-1, 1, 1, 1, 0, -1}, 6, ovk::Color::Red, MetadataAlarmState::Alarming, 0, 0, 0);
  triangle.render(canvas, 0, false, 1.0f);
  EXPECT_EQ(canvas.calls(), (Calls{"setColor 255 0 0 255", "setLineWidth 6", "setLineStyle 0", "drawLine 0 0 1920 0",
                                   "drawLine 1920 0 960 1080", "drawLine 960 1080 0 0"}));
  canvas.clear();
  scw::RenderablePolyline single({0.5f, 0.5f}, 3, ovk::Color::Red, MetadataAlarmState::Alarming);
  single.render(canvas, 0, false, 1.0f);
  EXPECT_EQ(canvas.callsOf("drawLine"), Calls{});
  canvas.clear();
  scw::RenderablePolyline open({-1, 1, 1, 1, 0, -1}, 3, ovk::Color::Red, MetadataAlarmState::Alarming);
  open.render(canvas, 0, false, 1.0f);
  EXPECT_EQ(canvas.callsOf("drawLine"), (Calls{"drawLine 0 0 1920 0", "drawLine 1920 0 960 1080"}));
  canvas.clear();

  // The trail takes red, green and blue from this colour but not its alpha: 40 goes in and 153 is
  // drawn.
  const ovk::Color faded(10, 20, 30, 40);
  scw::RenderableTrail one(scw::StreamDrawerTrail{{{{0, 0}, 1, 0}}, faded}, 0);
  one.render(canvas, 0, false, 1.0f);
  // One entry has nothing to connect to, so the style is set and no line follows.
  EXPECT_EQ(canvas.calls(), (Calls{"setLineWidth 2", "setLineStyle 0", "setColor 10 20 30 153"}));
  canvas.clear();
  scw::RenderableTrail two(scw::StreamDrawerTrail{{{{0, 0}, 1, 0}, {{1, -1}, 2, 0}}, faded}, 0);
  two.render(canvas, 0, false, 1.0f);
  EXPECT_EQ(canvas.calls(),
            (Calls{"setLineWidth 2", "setLineStyle 0", "setColor 10 20 30 153", "drawLine 960 540 1920 1080"}));
}

TEST_F(Renderables, CountingLineChevronsPointByDirection) {
  const Calls line = {"setColor 102 102 102 255", "setLineWidth 3", "setLineStyle 0", "drawLine 480 540 1440 540"};
  struct Case {
    scw::FenceAlarmDirection direction;
    Calls chevron;
  };
  // The line runs left to right on screen, and LeftToRight points to the right-hand side as seen
  // along it, which is down. The tip is 75 pixels from the midpoint (960, 540), at 615, and the
  // arms start 53 to either side and 22 below it. RightToLeft is the same shape turned by 180
  // degrees about the midpoint: (907, 562) becomes (1013, 518).
  const Case cases[] = {
      {scw::FenceAlarmDirection::LeftToRight, {"drawLine 907 562 960 615", "drawLine 1013 562 960 615"}},
      {scw::FenceAlarmDirection::RightToLeft, {"drawLine 1013 518 960 465", "drawLine 907 518 960 465"}},
  };
  for (const auto& c : cases) {
    RecordingCanvas canvas(1920, 1080);
    scw::RenderableCountingLine countingLine({-0.5f, 0, 0.5f, 0}, 3, ovk::Color(102, 102, 102, 255), c.direction);
    countingLine.render(canvas, 0, false, 1.0f);
    Calls expected = line;
    expected.insert(expected.end(), c.chevron.begin(), c.chevron.end());
    EXPECT_EQ(canvas.calls(), expected) << static_cast<int>(c.direction);
  }
  RecordingCanvas canvas(1920, 1080);
  // A single point makes no segment, so there is neither a line nor a chevron, just the settings.
  scw::RenderableCountingLine onePoint({0.5f, 0.5f}, 3, ovk::Color::Red, scw::FenceAlarmDirection::LeftToRight);
  onePoint.render(canvas, 0, false, 1.0f);
  EXPECT_EQ(canvas.calls(), (Calls{"setColor 255 0 0 255", "setLineWidth 3", "setLineStyle 0"}));
}

// Two equal vertices make a segment of length zero: it is drawn as its
// point, with no chevron (it has no normal); the other segments keep theirs.
TEST_F(Renderables, CountingLineSegmentOfLengthZeroHasNoChevron) {
  RecordingCanvas canvas(1920, 1080);
  scw::RenderableCountingLine line({-0.5f, 0, -0.5f, 0, 0.5f, 0}, 3, ovk::Color(102, 102, 102, 255),
                                   scw::FenceAlarmDirection::LeftToRight);
  line.render(canvas, 0, false, 1.0f);
  // The second segment is the same line as in the direction test and has the same chevron, so the
  // repeated vertex before it changes nothing there.
  EXPECT_EQ(canvas.callsOf("drawLine"), (Calls{"drawLine 480 540 480 540", "drawLine 480 540 1440 540",
                                               "drawLine 907 562 960 615", "drawLine 1013 562 960 615"}));
}

// Each renderable sets the style it draws with, so a dashed (flagged) box
// before them leaves no dashes on the lines drawn after it.
TEST_F(Renderables, NoLineStyleIsCarriedFromTheRenderableBefore) {
  // One of each kind, built so that it draws at least one line or outline: two entries for the
  // trail, two points for the lines.
  std::vector<std::unique_ptr<scw::StreamDrawer::Renderable>> after;
  after.push_back(std::make_unique<scw::RenderableBox>(box(MetadataAlarmState::Alarming, true, {}, false)));
  after.push_back(std::make_unique<scw::RenderablePolygon>(std::vector<float>{-1, 1, 1, 1, 0, -1}, 3,
                                                           ovk::Color::Red, MetadataAlarmState::Alarming, 0, 0, 0));
  after.push_back(std::make_unique<scw::RenderablePolyline>(std::vector<float>{-1, 1, 1, 1}, 3, ovk::Color::Red,
                                                            MetadataAlarmState::Alarming));
  after.push_back(std::make_unique<scw::RenderableTrail>(
      scw::StreamDrawerTrail{{{{0, 0}, 1, 0}, {{1, -1}, 2, 0}}, ovk::Color::Red}, 0));
  after.push_back(std::make_unique<scw::RenderableCountingLine>(std::vector<float>{-0.5f, 0, 0.5f, 0}, 3,
                                                                ovk::Color::Red,
                                                                scw::FenceAlarmDirection::LeftToRight));
  for (const auto& renderable : after) {
    RecordingCanvas canvas(1920, 1080);
    box(MetadataAlarmState::Flagged, true, {}, false).render(canvas, 0, false, 1.0f);
    // Clearing empties the record of the flagged box, so the calls examined below belong to the
    // second renderable alone.
    canvas.clear();
    renderable->render(canvas, 0, false, 1.0f);
    // The style is set to solid before the first line or outline.
    const Calls& calls = canvas.calls();
    // If solid is never set, this is end(), which lies behind any drawn call, so the comparison
    // below fails as it should.
    const auto solid = std::find(calls.begin(), calls.end(), "setLineStyle 0");
    const auto firstDrawn = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
      return call.rfind("drawLine", 0) == 0 || call.rfind("drawRect", 0) == 0;
    });
    // Without this, a renderable that drew nothing would pass, since any position is less than the
    // end.
    ASSERT_NE(firstDrawn, calls.end());
    EXPECT_LT(solid - calls.begin(), firstDrawn - calls.begin()) << calls.front();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "setLineStyle 1"), 0) << calls.front();
  }
}

class CountTable : public Renderables {
 protected:
  // The human icon has several masks, the car a single one of 30, and truck is left unset so a row
  // without an icon can be tested. Rows are at least 33 high in these tests, so the small arrow
  // masks qualify for lookup.
  scw::Icons icons() {
    scw::Icons all;
    all.human = human_;
    all.car = icon({30});
    // Each arrow has a mask size of its own, to tell which was drawn.
    all.arrowRight = icon({20});
    all.arrowUp = icon({21});
    all.arrowLeft = icon({22});
    all.arrowDown = icon({23});
    return all;
  }
  // The table stands left or right of the anchor and below or above it, as the two flags say.
  // Giving a direction adds a row with an arrow.
  scw::RenderableCountTable table(const Point& at, bool left, bool below, const std::map<std::string, int>& counts,
                                  std::optional<ovk::Geometry::MathVector> direction = {}) {
    return scw::RenderableCountTable(icons(), at, left, below, ovk::Color(102, 102, 102, 190), font_, counts,
                                     direction);
  }
};

TEST_F(CountTable, NeedsACanvasOf640By360) {
  RecordingCanvas drawn(640, 360);
  table({0, 0}, false, false, {}).render(drawn, 0, false, 1.0f);
  // S is 33 (no mask for 14); an empty table is 3 glyphs + S + 2 * 4 wide.
  EXPECT_EQ(drawn.calls(), (Calls{"setColor 102 102 102 190", "fillRect 328 172 68 0"}));
  RecordingCanvas tooSmall(639, 359);
  table({0, 0}, false, false, {}).render(tooSmall, 0, false, 1.0f);
  EXPECT_TRUE(tooSmall.calls().empty());
  // The minimum applies to the longer and the shorter side, not to width and height, so a portrait
  // 360 x 640 is enough.
  RecordingCanvas tall(360, 640);
  table({0, 0}, false, false, {}).render(tall, 0, false, 1.0f);
  EXPECT_FALSE(tall.calls().empty());
}

TEST_F(CountTable, StaysOnTheCanvasAndRightAlignsTheCounts) {
  RecordingCanvas canvas(1920, 1080);
  // S = 43; the table is 27 + 43 + 8 = 78 wide and one row of 43 high.
  table({1, 0}, false, false, {{"human", 5}}).render(canvas, 0, false, 1.0f);
  // The anchor is pixel (1920, 540), so the table would start beyond the right edge and is moved
  // back to 1920 - 78 = 1842. Vertically it fits: 540 - 10 - 43 = 487.
  EXPECT_EQ(canvas.callsOf("fillRect").front(), "fillRect 1842 487 78 43");
  // Counts end 4 pixels before the table's right edge: 1920 - 4 - 9 = 1907. The 12-pixel glyph is
  // centred in the row of 43: 487 + 15 = 502.
  EXPECT_EQ(texts(canvas), (std::vector<std::string>{"1907,502:5"}));
  canvas.clear();
  table({0, 1}, false, false, {{"human", 5}}).render(canvas, 0, false, 1.0f);
  // Anchored at the top edge, the table would lie above the picture and is moved down to y = 0; x
  // is 960 + 10.
  EXPECT_EQ(canvas.callsOf("fillRect").front(), "fillRect 970 0 78 43");
  canvas.clear();
  table({0, 0}, true, true, {{"truck", 12345}, {"human", 7}, {"car", 3}}).render(canvas, 0, false, 1.0f);
  // Five digits widen it to 45 + 43 + 8; human first, then the map's order.
  EXPECT_EQ(canvas.callsOf("fillRect").front(), "fillRect 854 550 96 129");
  // Rows are 43 apart. The right edge is 854 + 96 = 950, so one digit starts at 950 - 4 - 9 = 937
  // and five at 950 - 4 - 45 = 901.
  EXPECT_EQ(texts(canvas), (std::vector<std::string>{"937,565:7", "937,608:3", "901,651:12345"}));
  EXPECT_EQ(canvas.callsOf("mask 30x30").size(), 1u);  // car has an icon, truck none here
}

// Every stream size a simulated device offers (its parameters'
// root.Properties.Image.I<n>.Resolution), as width and height.
std::set<std::pair<int, int>> advertisedStreamSizes() {
  // A set, so a size that several devices share is tried once.
  std::set<std::pair<int, int>> sizes;
  const std::regex line(R"(root\.Properties\.Image\.I[0-9]+\.Resolution=(.*))");
  const std::regex size(R"(([0-9]+)x([0-9]+))");
  for (const auto& device : std::filesystem::directory_iterator(std::string(SW_SOURCE_DIR) + "/sim/devices")) {
    std::ifstream parameters(device.path() / "parameters.conf");
    for (std::string text; std::getline(parameters, text);) {
      std::smatch found;
      if (!std::regex_match(text, found, line)) continue;
      // Kept in a named string because the iterator below refers to its characters while it runs;
      // a temporary would be gone by then.
      const std::string list = found[1];
      for (std::sregex_iterator it(list.begin(), list.end(), size), end; it != end; ++it) {
        sizes.insert({std::stoi((*it)[1]), std::stoi((*it)[2])});
      }
    }
  }
  return sizes;
}

struct Rect {
  int x, y, width, height;
};

// The table's background, its first filled rectangle; none when not drawn.
std::optional<Rect> drawnAt(scw::StreamDrawer::Renderable& table, int width, int height, int rotation) {
  // Width and height are those of the picture after turning; the rotation affects how the anchor
  // is projected.
  RecordingCanvas canvas(width, height);
  table.render(canvas, rotation, false, 1.0f);
  // A table with an arrow fills a second rectangle for that row, so the first is the one that
  // covers the whole table.
  const Calls fills = canvas.callsOf("fillRect");
  if (fills.empty()) return std::nullopt;
  Rect rect{};
  std::sscanf(fills.front().c_str(), "fillRect %d %d %d %d", &rect.x, &rect.y, &rect.width, &rect.height);
  return rect;
}

// A crossline counting and an occupancy scenario on one camera, the line
// from the bottom to the top through the middle and the area on the right
// half (the demo's): on every stream size the device kinds advertise, turned
// or not, both tables are drawn whole, inside the picture and apart.
TEST_F(CountTable, TablesOfTwoCountingScenariosAreWholeAndApartOnEveryStreamSize) {
  const std::map<std::string, int> counts = {{"human", 12}, {"bus", 0},   {"car", 3},
                                             {"motorcycle_bicycle", 0}, {"truck", 1}, {"vehicle_other", 0}};
  const std::set<std::pair<int, int>> sizes = advertisedStreamSizes();
  // Guards against a pass without a check: if the device files yielded no sizes, the loop below
  // would not run at all.
  ASSERT_GE(sizes.size(), 3u);
  for (const auto& [streamWidth, streamHeight] : sizes) {
    for (const int rotation : {0, 90}) {
      // A quarter turn swaps the sides, so a 1920x1080 stream is drawn on a 1080x1920 canvas.
      const int width = rotation == 90 ? streamHeight : streamWidth;
      const int height = rotation == 90 ? streamWidth : streamHeight;
      SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
      std::vector<std::unique_ptr<scw::StreamDrawer::Renderable>> tables;
      tables.push_back(std::make_unique<scw::RenderableCountTable>(table({0.0f, -0.95f}, true, true, counts,
                                                                          ovk::Geometry::MathVector(0.0f, -1.9f))));
      tables.push_back(std::make_unique<scw::RenderableCountTable>(table({0.0f, 0.95f}, true, false, counts)));
      // Must come before rendering: this is where the tables are tied together so that one gives
      // way to the other. They are rendered on separate canvases of the same size, in the order of
      // the list.
      scw::layOutCountTables(tables);
      RecordingCanvas sized(width, height);
      const int rowHeight = human_->getSize(sized, 0.8).value_or(0);
      const std::optional<Rect> line = drawnAt(*tables[0], width, height, rotation);
      const std::optional<Rect> area = drawnAt(*tables[1], width, height, rotation);
      ASSERT_TRUE(line && area);
      // Six counts make six rows, and the line's table has a seventh for its arrow. A table cut
      // short to fit would fail here.
      EXPECT_EQ(line->height, 7 * rowHeight);
      EXPECT_EQ(area->height, 6 * rowHeight);
      for (const Rect& rect : {*line, *area}) {
        EXPECT_GE(rect.x, 0);
        EXPECT_GE(rect.y, 0);
        EXPECT_LE(rect.x + rect.width, width);
        EXPECT_LE(rect.y + rect.height, height);
      }
      // The comparison is strict, so tables that merely touch do not count as apart; at least one
      // pixel must lie between them.
      const bool apart = line->x + line->width < area->x || area->x + area->width < line->x ||
                         line->y + line->height < area->y || area->y + area->height < line->y;
      EXPECT_TRUE(apart) << line->x << "," << line->y << " " << area->x << "," << area->y;
    }
  }
}

// A table that finds no clear place, or is larger than the picture, is left
// out; the others are drawn.
TEST_F(CountTable, ATableWithoutAClearPlaceIsLeftOut) {
  // Twelve rows of 33 pixels are more than 360; nine rows of ten digits
  // make tables of 131 x 297, of which four stand side by side on 640.
  std::map<std::string, int> tall;
  // Twelve rows of 33 are 396 high, more than the 360 there are.
  for (int i = 0; i < 12; ++i) tall["class" + std::to_string(i)] = i;
  std::map<std::string, int> wide;
  // Ten digits give a width of 90 + 33 + 8 = 131. Four tables take 524 of the 640 pixels, a fifth
  // would need 655, and two rows of tables would need 594 of the 360 in height.
  for (int i = 0; i < 9; ++i) wide["class" + std::to_string(i)] = 1000000000;
  const Point middle{0.0f, 0.0f};
  struct Case {
    const char* what;
    std::vector<Point> anchors;
    std::map<std::string, int> counts;
    std::vector<bool> drawn;  // on 640 x 360
  } cases[] = {
      {"alone", {middle}, {{"human", 1}}, {true}},
      {"two at one anchor", {middle, middle}, {{"human", 1}}, {true, true}},
      {"taller than the picture", {middle}, tall, {false}},
      {"five that take the width", {middle, middle, middle, middle, middle}, wide, {true, true, true, true, false}},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<scw::StreamDrawer::Renderable>> tables;
    for (const Point& anchor : c.anchors) {
      tables.push_back(std::make_unique<scw::RenderableCountTable>(table(anchor, false, false, c.counts)));
    }
    scw::layOutCountTables(tables);
    std::vector<bool> drawn;
    // Rendering follows the list order, so earlier tables keep their places and the fifth is the
    // one that finds none.
    for (auto& placed : tables) drawn.push_back(drawnAt(*placed, 640, 360, 0).has_value());
    EXPECT_EQ(drawn, c.drawn) << c.what;
  }
}

TEST_F(CountTable, TheArrowFollowsTheDirection) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float x, y;
    const char* arrow;
  };
  // atan2 of the x difference over the y difference, y downward on the canvas.
  const Case cases[] = {{0, -1, "mask 20x20"}, {1, 0, "mask 21x21"}, {0, 1, "mask 22x22"},
                        {-1, 0, "mask 23x23"}, {nan, 0, "mask 20x20"}};
  for (const auto& c : cases) {
    RecordingCanvas canvas(1920, 1080);
    table({0, 0}, false, true, {}, ovk::Geometry::MathVector(c.x, c.y)).render(canvas, 0, false, 1.0f);
    int arrows = 0;
    for (const char* size : {"mask 20x20", "mask 21x21", "mask 22x22", "mask 23x23"}) {
      arrows += static_cast<int>(canvas.callsOf(size).size());
    }
    // Exactly one of the four sizes may appear, so a second arrow drawn beside the right one fails
    // too.
    EXPECT_EQ(arrows, 1) << c.x << "," << c.y;
    EXPECT_EQ(canvas.callsOf(c.arrow).size(), 1u) << c.x << "," << c.y;
    // With no counts the arrow row is the whole table, so the background and the row's own fill
    // are the same rectangle, 10 pixels right of and below the centre.
    EXPECT_EQ(canvas.callsOf("fillRect").at(0), "fillRect 970 550 78 43") << c.x << "," << c.y;
    EXPECT_EQ(canvas.callsOf("fillRect").at(1), "fillRect 970 550 78 43") << c.x << "," << c.y;
  }
}

}  // namespace
