// The default style table, its look-ups and the renderables each style makes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "overlay/styles/StreamDrawerAdapterStyles.h"
#include "overlay/testing/RecordingCanvas.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/testing/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using overlay::testing::RecordingCanvas;
using scw::MetadataAlarmState;
using Calls = std::vector<std::string>;

// The device path, as the icon sources spell it. The fixture turns it into a real place with
// root_.at().
const std::string iconMasks = "/usr/local/packages/scenewatch/resources/icon_masks";

class Styles : public ::testing::Test {
 protected:
  // Only the parent directory is made beforehand: fs::copy creates the last directory itself but
  // not the ones above it. Without options it copies the files directly inside and no
  // subdirectories. The font comes last because its path names one of the copied files.
  Styles() {
    fs::create_directories(root_.at(iconMasks).parent_path());
    fs::copy(fs::path(SW_SOURCE_DIR) / "package/resources/icon_masks", root_.at(iconMasks));
    font_ = std::make_shared<const scw::StreamDrawerTextRenderer>(iconMasks + "/font_9x12_16x16.png", 9, 12, 16, 16);
  }

  // Turns the optional into a plain pointer, null when there is no style. The pointer belongs to
  // the table passed in, so it must not be used after that table is gone.
  const scw::StreamDrawerAdapterStyle* style(const scw::StreamDrawerAdapterStyles& styles, const std::string& name,
                                             MetadataAlarmState state = MetadataAlarmState::Alarming) {
    const auto found = styles.getStyle(name, state);
    return found ? *found : nullptr;
  }

  // Members are constructed in this order and destroyed in reverse, so the temporary root and the
  // clock are there before the font and outlive it.
  ovk::testing::TempDeviceRoot root_;
  ovk::clock::ManualClockForTest clock_;
  std::shared_ptr<const scw::StreamDrawerTextRenderer> font_;
};

TEST_F(Styles, LooksUpTheFirstRowOfANameAndState) {
  const auto styles = scw::DefaultStreamDrawerStylingFactory(true).createStreamDrawerStyles(true);
  ASSERT_EQ(styles->size(), 34u);
  struct Case {
    const char* name;
    MetadataAlarmState state;
    int row;  // 1-based; 0: no style
  };
  // The state is as much a part of the key as the name: human gives row 7 when Alarming, row 17
  // when InProgress and nothing when Normal. A name without a row, such as bike, also gives
  // nothing, because this table has no default style.
  const Case cases[] = {
      {"human", MetadataAlarmState::Normal, 0},        {"human", MetadataAlarmState::FilteredOut, 0},
      {"includeArea", MetadataAlarmState::Normal, 0},  {"human_head", MetadataAlarmState::InProgress, 0},
      {"missing_hardhat", MetadataAlarmState::InProgress, 0}, {"fence", MetadataAlarmState::Alarming, 1},
      {"countTable", MetadataAlarmState::Alarming, 6}, {"human", MetadataAlarmState::Alarming, 7},
      {"vehicle_other", MetadataAlarmState::Alarming, 14}, {"vehicle", MetadataAlarmState::Alarming, 15},
      {"human", MetadataAlarmState::InProgress, 17},   {"unknown", MetadataAlarmState::Flagged, 34},
      {"bike", MetadataAlarmState::Alarming, 0},
  };
  for (const auto& c : cases) {
    const auto* found = style(*styles, c.name, c.state);
    if (c.row == 0) {
      EXPECT_EQ(found, nullptr) << c.name;
    } else {
      // Addresses are compared rather than names, so returning a later row with the same name and
      // state would fail too. Row 7 is at(6).
      EXPECT_EQ(found, &styles->at(static_cast<std::size_t>(c.row - 1))) << c.name;
    }
  }
  // dynamic_cast of a null pointer is null again, so the ASSERT below covers both a missing style
  // and one of another type.
  const auto* vehicle = dynamic_cast<const scw::StreamDrawerAdapterStyleBox*>(style(*styles, "vehicle"));
  const auto* other = dynamic_cast<const scw::StreamDrawerAdapterStyleBox*>(style(*styles, "vehicle_other"));
  ASSERT_TRUE(vehicle && other);
  // Comparing shared_ptrs compares the objects they point to: both rows must hold the very same
  // icon, not two equal ones.
  EXPECT_EQ(vehicle->getIcon(), other->getIcon());
  EXPECT_EQ(vehicle->getColor(), ovk::Color(0, 0, 255, 255));
  EXPECT_EQ(style(*styles, "human", MetadataAlarmState::InProgress)->getColor(), ovk::Color::Yellow);
  EXPECT_EQ(style(*styles, "countTable")->getColor(), ovk::Color(102, 102, 102, 190));

  // No row is inserted here, so each look-up ends at the default. It is returned although both its
  // name and its state (Normal, against the Alarming asked for) differ from the request.
  scw::StreamDrawerAdapterStyles withDefault(
      std::make_unique<scw::StreamDrawerAdapterStylePolygon>("any", ovk::Color::Red, 3.0, MetadataAlarmState::Normal));
  EXPECT_EQ(style(withDefault, "whatever")->getName(), "any");
}

// Goes through all four combinations of the two flags. The bounding-box flag must reach every box
// row, while the icon flag matters only for rows that can have an icon.
TEST_F(Styles, IconsAndBoundingBoxesFollowTheFactorysFlags) {
  for (const bool iconsOnBoxes : {true, false}) {
    for (const bool boundingBox : {true, false}) {
      const auto styles = scw::DefaultStreamDrawerStylingFactory(iconsOnBoxes).createStreamDrawerStyles(boundingBox);
      int boxes = 0;
      for (std::size_t i = 0; i < styles->size(); ++i) {
        const auto* box = dynamic_cast<const scw::StreamDrawerAdapterStyleBox*>(&styles->at(i));
        if (box == nullptr) continue;
        ++boxes;
        EXPECT_EQ(box->getBoundingBox(), boundingBox) << box->getName();
        // Boxes named unknown and boxes for the Flagged state have no icon even when the factory
        // is told to put icons on boxes.
        const bool iconRow = box->getName() != "unknown" && box->getState() != MetadataAlarmState::Flagged;
        EXPECT_EQ(box->getIcon() != nullptr, iconsOnBoxes && iconRow) << box->getName();
      }
      EXPECT_EQ(boxes, 28);
      // The count table keeps its full set of icons under each combination, also when iconsOnBoxes
      // is false, since that flag concerns the boxes alone.
      const auto* table = dynamic_cast<const scw::StreamDrawerAdapterStyleCountTable*>(style(*styles, "countTable"));
      ASSERT_NE(table, nullptr);
      const scw::Icons& icons = table->getIcons();
      for (const auto& icon : {icons.human, icons.vehicle, icons.motorcycleBicycle, icons.bus, icons.car, icons.truck,
                               icons.missingHardHat, icons.arrowRight, icons.arrowUp, icons.arrowLeft,
                               icons.arrowDown}) {
        EXPECT_NE(icon, nullptr);
      }
      EXPECT_EQ(icons.missingHardHat->getSourcesForTest().size(), 6u);
      // The source keeps the plain device path; the temporary root does not show up in it.
      EXPECT_EQ(icons.human->getSourcesForTest().front().path, iconMasks + "/icon_human_mask_140x140.png");
    }
  }
}

TEST_F(Styles, EachStyleMakesItsRenderable) {
  const auto styles = scw::DefaultStreamDrawerStylingFactory(true).createStreamDrawerStyles(true);
  const auto now =
      std::chrono::duration_cast<std::chrono::microseconds>(ovk::clock::steadyNow().time_since_epoch()).count();
  // The arguments are left, bottom, right and top. On a 1920 x 1080 canvas the corner (-0.5, 0.5)
  // lands on pixel (480, 270), and (0, 0) on (960, 540), which gives the numbers expected below.
  const ovk::Geometry::Polygon square(-0.5f, 0.0f, 0.0f, 0.5f);
  // Each call gets a fresh canvas, so the recorded calls are those of one renderable. The state is
  // handed to the renderable only: the style is looked up as Alarming whatever is passed. The
  // renderable is a temporary that lives until render returns.
  const auto draw = [&](const char* name, ovk::Geometry::PointType<float> velocity, long long time,
                        MetadataAlarmState state = MetadataAlarmState::Alarming) {
    RecordingCanvas canvas(1920, 1080, 1);
    style(*styles, name)->createRenderableObject(square, velocity, time, state, {}, {}, {}, font_)->render(
        canvas, 0, false, 1.0f);
    return canvas.calls();
  };
  // With the Flagged state the box made by the Alarming style gets line style 1, where the
  // outlines below get 0.
  EXPECT_EQ(draw("human", {0, 0}, now, MetadataAlarmState::Flagged),
            (Calls{"setLineWidth 3", "setLineStyle 1", "setColor 255 0 0 255", "drawRect 480 270 480 270"}));
  // The scene is two seconds old and has a velocity, yet the area stays where it was: polygons are
  // not moved. The fourth line closes the outline, which the fence, an open polyline, does not
  // have.
  EXPECT_EQ(draw("includeArea", {0.1f, 0}, now - 2000000),
            (Calls{"setColor 255 0 0 255", "setLineWidth 3", "setLineStyle 0", "drawLine 480 540 480 270", "drawLine 480 270 960 270",
                   "drawLine 960 270 960 540", "drawLine 960 540 480 540"}));
  // The fence is moved by velocity times the time since the scene: 0.25 * 2 s.
  EXPECT_EQ(draw("fence", {0.25f, 0}, now - 2000000),
            (Calls{"setColor 255 0 0 255", "setLineWidth 3", "setLineStyle 0", "drawLine 960 540 960 270", "drawLine 960 270 1440 270",
                   "drawLine 1440 270 1440 540"}));
  // The same age without velocity leaves the fence at 480, so the shift of 480 pixels above comes
  // from 0.25 * 2 = 0.5 normalised units and not from the age alone.
  EXPECT_EQ(draw("fence", {0, 0}, now - 2000000),
            (Calls{"setColor 255 0 0 255", "setLineWidth 3", "setLineStyle 0", "drawLine 480 540 480 270", "drawLine 480 270 960 270",
                   "drawLine 960 270 960 540"}));
  // The general call still sets colour, width and line style for these two styles, but there are
  // no points and so no drawLine follows.
  EXPECT_EQ(draw("countingLine", {0, 0}, now), (Calls{"setColor 102 102 102 255", "setLineWidth 1", "setLineStyle 0"}));
  EXPECT_EQ(draw("countTable", {0, 0}, now), (Calls{"setColor 102 102 102 190", "setLineWidth 1", "setLineStyle 0"}));

  // The direct call takes its points as a flat list of x, y pairs: (-0.5, 0) and (0.5, 0) become
  // (480, 540) and (1440, 540).
  const auto* line = dynamic_cast<const scw::StreamDrawerAdapterStyleCountingLine*>(style(*styles, "countingLine"));
  RecordingCanvas canvas(1920, 1080);
  line->createRenderableCountingLine({-0.5f, 0, 0.5f, 0}, scw::FenceAlarmDirection::LeftToRight)
      ->render(canvas, 0, false, 1.0f);
  EXPECT_EQ(canvas.callsOf("drawLine").front(), "drawLine 480 540 1440 540");
}

TEST_F(Styles, CountTablesStandByTheLineOrTheArea) {
  const auto styles = scw::DefaultStreamDrawerStylingFactory(true).createStreamDrawerStyles(true);
  const auto* table = dynamic_cast<const scw::StreamDrawerAdapterStyleCountTable*>(style(*styles, "countTable"));
  ASSERT_NE(table, nullptr);
  // A single counted class gives one row. The arrow row comes on top of it, hence a height of 2 *
  // 43 = 86 for crossline data against 43 for occupancy.
  const auto crossline = [](scw::FenceAlarmDirection direction, std::vector<ovk::Geometry::Polyline> segments) {
    scw::CrosslineCountingScenarioRenderData data;
    data.segments = std::move(segments);
    data.accumulatedCounts = {{"human", 2}};
    data.alarmDirection = direction;
    return scw::RenderData(data);
  };
  const ovk::Geometry::Polyline line({0, 0}, {0.5f, 0});
  // Two corners share the greatest height, (0, 0.5) and (0.5, 0.5). The expected table stands by
  // the first of them, at pixel (960, 270).
  const scw::OccupancyInAreaScenarioRenderData occupancy{
      1, ovk::Geometry::Polygon(std::vector<ovk::Geometry::PointType<float>>{{-0.5f, -0.5f}, {0, 0.5f}, {0.5f, 0.5f}}),
      {{"human", 1}}, false};
  struct Case {
    const char* name;
    scw::RenderData data;
    std::string table;  // S = 43, a row 43 high, 78 wide, 10 away from the anchor
  };
  // To the left of an anchor, x is the anchor less the gap and the width: 960 - 10 - 78 = 872; to
  // the right it is 1440 + 10 = 1450. Below, y is 540 + 10 = 550; above, it is 270 - 10 - 43 =
  // 217.
  const Case cases[] = {
      // At the line's start (960, 540), to the left and below, with an arrow row.
      {"direction 0", crossline(scw::FenceAlarmDirection::LeftToRight, {line}), "fillRect 872 550 78 86"},
      // At the second point of the last segment (1440, 540), to the right.
      {"direction 1", crossline(scw::FenceAlarmDirection::RightToLeft, {line}), "fillRect 1450 550 78 86"},
      // Above the area's highest point (960, 270), to the left.
      {"occupancy", occupancy, "fillRect 872 217 78 43"},
  };
  for (const auto& c : cases) {
    RecordingCanvas canvas(1920, 1080);
    const auto renderable = table->createRenderableCountTable(c.data, font_);
    ASSERT_NE(renderable, nullptr) << c.name;
    renderable->render(canvas, 0, false, 1.0f);
    EXPECT_EQ(canvas.callsOf("fillRect").front(), c.table) << c.name;
  }
  // Two floats make one point, and a segment of one point has no start and end to place a table
  // by, so no renderable is made.
  const float one[] = {0.1f, 0.1f};
  EXPECT_EQ(table->createRenderableCountTable(
                crossline(scw::FenceAlarmDirection::LeftToRight, {ovk::Geometry::Polyline(one, 1)}), font_),
            nullptr);
  // Without any segments there is no last one to take an anchor from; the result is null here as
  // well.
  EXPECT_EQ(table->createRenderableCountTable(crossline(scw::FenceAlarmDirection::RightToLeft, {}), font_), nullptr);
}

// Works without the fixture and its temporary root: createIcons only names the files, and the
// masks are opened straight from the source tree.
TEST(PackageResources, EveryIconMaskAndTheFontAre1BitImagesOfTheirSize) {
  const scw::Icons icons = scw::DefaultStreamDrawerStylingFactory::createIcons();
  int files = 0;
  for (const auto& icon : {icons.human, icons.vehicle, icons.motorcycleBicycle, icons.bus, icons.car, icons.truck,
                           icons.missingHardHat, icons.arrowRight, icons.arrowUp, icons.arrowLeft, icons.arrowDown}) {
    // The path is cut at "/resources/", so the device's directory in front of it is replaced by
    // the source tree's package directory and the part from "/resources/" on stays the same.
    for (const auto& source : icon->getSourcesForTest()) {
      // Read from the source tree, as the package installs it.
      const std::string file = SW_SOURCE_DIR "/package" + source.path.substr(source.path.find("/resources/"));
      const scw::PngImageMask mask(file.c_str());
      EXPECT_EQ(mask.width, static_cast<unsigned>(source.width)) << file;
      EXPECT_EQ(mask.height, static_cast<unsigned>(source.height)) << file;
      EXPECT_EQ(mask.bitDepth, 1) << file;
      ++files;
    }
  }
  // Counts every source of every icon, so adding or dropping one size of an icon means changing
  // this number.
  EXPECT_EQ(files, 46);
  const scw::PngImageMask font(SW_SOURCE_DIR "/package/resources/icon_masks/font_9x12_16x16.png");
  // The font image is a grid of 16 by 16 cells, each 9 wide and 12 high: 144 x 192 pixels.
  EXPECT_EQ(font.width, 16u * 9u);
  EXPECT_EQ(font.height, 16u * 12u);
  EXPECT_EQ(font.bitDepth, 1);
  // Printable ASCII has ink: some clear bit in the cell of every glyph.
  for (int c = 33; c < 127; ++c) {
    // The range leaves out the space (32), which has no ink, and the control character 127.
    bool ink = false;
    // The character code gives the cell: row c / 16, column c % 16. For 'A' (65) that is row 4,
    // column 1, so y runs from 48 to 59 and x from 9 to 17.
    for (int y = c / 16 * 12; y < c / 16 * 12 + 12; ++y) {
      // Eight pixels share a byte, the leftmost in the highest bit: x = 9 is byte 1, shifted right
      // by 6.
      for (int x = c % 16 * 9; x < c % 16 * 9 + 9; ++x) ink = ink || (font.rowPointers[y][x / 8] >> (7 - x % 8) & 1) == 0;
    }
    EXPECT_TRUE(ink) << "glyph " << c;
  }
}

}  // namespace
