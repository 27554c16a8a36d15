// The frame serializer: which objects it draws and how, the chunks, the count
// table and occupancy box, and the trail memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "overlay/svg/VisualConfirmationSvgSerializer.h"

namespace {

using scw::AlarmDetectionState;
using scw::AnalyzedSceneObject;
using scw::CountSceneObject;
using scw::SvgDoc;
using scw::TrailEntry;
using scw::VisualConfirmationState;
using scw::VisualConfirmationSvgSerializer;
using ovk::Geometry::Polygon;
using Status = scw::OccupancyInArea::AlarmStatus;

// The case texts and failure messages call these two state 1 and state 0.
constexpr auto one = VisualConfirmationState::classes;
constexpr auto zero = VisualConfirmationState::noClasses;
// The first flag is triggered and the second filteredOut, so an alarm that is not held back by a
// filter is true, false.
const AlarmDetectionState alarming{true, false};
const AlarmDetectionState idle{false, false};
// The red style that the default table gives an alarming human in state 1 and an alarming unknown
// object in state 0. It must stay equal to B in styling_test.cpp, character for character, as both
// are compared with generated text.
const std::string kStyleB =
    "fill:#FF0000;fill-opacity:0.2;stroke-opacity:1;stroke:#FF0000;stroke-width:2.5px;vector-effect:non-scaling-stroke";
// The whole element for the square drawn without icons. The space after the last point and the
// closing newline are part of the expected text, because one test compares the chunk for equality
// and not by search.
const std::string kSquareChunk =
    "<polygon class=\"\" points=\"-0.500,-0.500 0.000,-0.500 0.000,0.000 -0.500,0.000 \" style=\"" + kStyleB +
    "\" />\n";

// The four numbers are a low and a high bound for each axis. Both axes have the same bounds here,
// so the square is the same whichever pair comes first.
Polygon square() { return Polygon(-0.5f, 0.0f, -0.5f, 0.0f); }
// The same square as explicit corners. Their order is what kSquareChunk expects in its points
// attribute, so reordering them breaks the exact comparison.
Polygon squarePoints() { return Polygon({{-0.5f, -0.5f}, {0.0f, -0.5f}, {0.0f, 0.0f}, {-0.5f, 0.0f}}); }

// An empty class name leaves classScores empty, which makes the object unclassified instead of
// giving it a class with an empty name. The default id suits tests that look at a single object;
// the trail test passes its own.
AnalyzedSceneObject analyzed(const std::string& className, AlarmDetectionState state, int id = 1) {
  AnalyzedSceneObject object(squarePoints());
  if (!className.empty()) object.classScores = {{className, 0.9f}};
  object.alarmDetectionState = state;
  object.id = id;
  return object;
}

// Counted objects are alarming and carry an empty trail. Passing false for visible stands for an
// object stopped by a filter, which must not be drawn even if its class is requested.
CountSceneObject counted(const std::string& className, int id, bool visible = true) {
  return CountSceneObject(square(), {0.0f, 0.0f}, {{className, 0.9f}}, id, alarming, false, true, true, visible, {});
}

// The flag decides whether objects get icons beside them. The all-icons factory has its recipes
// either way, as styling_test.cpp checks with the flag off.
VisualConfirmationSvgSerializer serializer(bool useIcons) {
  scw::DefaultVisualConfirmationStylingFactory factory(useIcons);
  return VisualConfirmationSvgSerializer(*factory.createVisualConfirmationStyling(),
                                         *factory.createVisualConfirmationIconFactory(),
                                         *factory.createVisualConfirmationAllIconsFactory());
}

// Lets a test search a frame without knowing where the serializer split it. No chunks and one
// empty chunk both join to an empty text, so tests that care about the difference compare the
// vector itself.
std::string joined(const std::vector<std::string>& chunks) {
  std::string text;
  for (const auto& chunk : chunks) text += chunk;
  return text;
}

TEST(VisualConfirmationSvgSerializer, WritesTheExampleChunkAndFrame) {
  auto vc = serializer(false);
  const auto chunks = vc.serialize({analyzed("human", alarming)}, 0, one, 0, 1.0f, {"human"});
  ASSERT_EQ(chunks, std::vector<std::string>{kSquareChunk});
  // The group's matrix maps (x, y) to (x, -y), turning the frame's upward y axis into SVG's
  // downward one. The view box starts at -1 and is 2 wide and high, which covers -1 to 1 on both
  // axes.
  EXPECT_EQ(SvgDoc("<g transform=\"matrix(1 0 0 -1 0 0)\" >", chunks.front()).toString(),
            "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" baseProfile=\"full\" \n"
            "xmlns:xlink=\"http://www.w3.org/1999/xlink\" \n"
            "width=\"100%\" height=\"100%\" \n"
            "viewBox=\"-1 -1 2 2 \" \n"
            "preserveAspectRatio=\"none\" >\n"
            "<g transform=\"matrix(1 0 0 -1 0 0)\" >" +
                kSquareChunk + "</g></svg>");
  // With an empty body the group is dropped too, and the result is the same minimal document that
  // a default SvgDoc gives.
  EXPECT_EQ(SvgDoc("<g>", "").toString(), "<svg><desc></desc></svg>");
  EXPECT_EQ(SvgDoc().toString(), "<svg><desc></desc></svg>");
}

TEST(VisualConfirmationSvgSerializer, ChoosesWhatToDrawByStateClassAndAlarm) {
  AnalyzedSceneObject exceeded = analyzed("human", alarming);
  // Progress is set along with the flag so that the case shows both effects at once: the dashed
  // outline without an icon, and a bar that is still drawn but in fallback colours.
  exceeded.alarmDurationExceeded = true;
  exceeded.loiteringProgress = 0.5f;
  AnalyzedSceneObject loitering = analyzed("human", idle);
  // A quarter of the way, so the indicator's expected width of 0.0305176 is a quarter of a full
  // bar of about 0.12207. Its y of -0.524414 lies just below the square's lower edge at -0.5.
  loitering.loiteringProgress = 0.25f;
  struct Case {
    const char* what;
    AnalyzedSceneObject object;
    VisualConfirmationState state;
    std::vector<std::string> present;  // texts the frame holds
    std::vector<std::string> absent;
  } cases[] = {
      {"state 0 leaves a human out", analyzed("human", alarming), zero, {}, {"<polygon"}},
      {"state 0 draws an unknown alarming object red", analyzed("unknown", alarming), zero, {kSquareChunk}, {}},
      {"state 0 draws an unclassified calm object green", analyzed("", idle), zero, {"stroke:#00FF00"}, {}},
      {"state 1 styles an unrequested animal as unknown, which it does not draw", analyzed("animal", alarming),
       one, {}, {"<polygon"}},
      {"state 1 draws a calm human as an outline with its icon", analyzed("human", idle), one,
       {"fill-opacity:0;stroke-opacity:1;stroke:#FF0000", "href=\"./assets/icon_human.png\""}, {}},
      {"an exceeded alarm is dashed, without icon, its bar in fallback colours", exceeded, one,
       {"stroke-dasharray:5,12", "fill=\"darkblue\"/>", "fill=\"red\"/>"}, {"<image"}},
      {"a loitering bar takes the table's colours", loitering, one,
       {"fill=\"#FFFF00\"/>", "<rect width=\"0.0305176\" height=\"0.00732422\" x=\"-0.5\" y=\"-0.524414\" "
                              "fill=\"#FF0000\"/>"},
       {}},
      {"state 0 has no entry for an exceeded alarm", exceeded, zero, {}, {"<polygon"}},
  };
  for (const Case& c : cases) {
    // A new serializer for each case, so nothing remembered from one frame can show up in the next
    // case.
    auto vc = serializer(true);
    // Only human is requested. That is why the animal case falls under the unknown class, which
    // has no alarming style in state 1 and so yields no polygon.
    const std::string frame = joined(vc.serialize({c.object}, 0, c.state, 0, 1.0f, {"human"}));
    for (const auto& text : c.present) EXPECT_NE(frame.find(text), std::string::npos) << c.what << ": " << text;
    for (const auto& text : c.absent) EXPECT_EQ(frame.find(text), std::string::npos) << c.what << ": " << text;
  }
}

TEST(VisualConfirmationSvgSerializer, PacksChunksAndDropsOversizedElements) {
  auto vc = serializer(false);
  EXPECT_TRUE(vc.serialize({}, 0, one, 0, 1.0f, {}).empty());
  vc.trailsEnabled = true;
  // With trails on, a frame without content is one empty chunk instead of no chunks. Callers that
  // test for an empty vector see a difference between the two settings.
  EXPECT_EQ(vc.serialize({}, 0, one, 0, 1.0f, {}), std::vector<std::string>{""});

  VisualConfirmationSvgSerializer::Chunks chunks;
  // 20000 and 12768 add up to 32768, which is 0x8000, so the limit is inclusive. The next 20000
  // characters no longer fit and open a second chunk.
  VisualConfirmationSvgSerializer::appendToChunks(chunks, std::string(20000, 'a'));
  VisualConfirmationSvgSerializer::appendToChunks(chunks, std::string(12768, 'b'));
  ASSERT_EQ(chunks.size(), 1u);  // exactly 0x8000 still fits
  VisualConfirmationSvgSerializer::appendToChunks(chunks, std::string(20000, 'c'));
  EXPECT_EQ(chunks.size(), 2u);

  // 4000 points of 12 characters each: an element of 48000 characters.
  std::vector<ovk::Geometry::PointType<float>> points(4000, {0.0f, 0.0f});
  // 48000 characters exceed the limit of 32768 even for a chunk of their own. The element is left
  // out whole, since cutting it would give broken markup.
  AnalyzedSceneObject huge(Polygon(std::move(points)));
  huge.classScores = {{"human", 1.0f}};
  huge.alarmDetectionState = alarming;
  // Trails go off again because with them on an empty frame came back as one empty chunk, and the
  // check below wants no chunks at all.
  vc.trailsEnabled = false;
  EXPECT_TRUE(vc.serialize({huge}, 0, one, 0, 1.0f, {"human"}).empty());
}

TEST(VisualConfirmationSvgSerializer, DrawsCountTablesAndTheOccupancyBox) {
  auto vc = serializer(true);
  // The map iterates as animal, car, human, so finding human's 7 before car's 3 shows that the
  // table has its own row order. Animal has a count but no icon recipe.
  const std::map<std::string, int> counts{{"car", 3}, {"human", 7}, {"animal", 2}};
  const std::vector<ovk::Geometry::Polyline> segments{ovk::Geometry::Polyline({-0.5f, 0.0f}, {0.5f, 0.0f})};
  const auto table = joined(vc.serializeCountScene({counted("car", 1), counted("bus", 2, false)}, 0, one, 0, 1.0f,
                                                   {"car", "bus"}, counts, std::cref(segments),
                                                   scw::FenceAlarmDirection::LeftToRight));
  EXPECT_NE(table.find("href=\"./assets/icon_car.png\""), std::string::npos);
  EXPECT_LT(table.find(">7</text>"), table.find(">3</text>"));  // human first
  EXPECT_EQ(table.find(">2</text>"), std::string::npos);         // no icon, no row
  EXPECT_EQ(table.find("icon_bus"), std::string::npos);          // stopped by a filter
  // The table needs both the line segments and a direction. This call leaves out the direction and
  // the next one the segments, and each gives an empty frame despite the counts.
  EXPECT_EQ(joined(vc.serializeCountScene({}, 0, one, 0, 1.0f, {}, counts, std::cref(segments), std::nullopt)), "");
  EXPECT_EQ(joined(vc.serializeCountScene({}, 0, one, 0, 1.0f, {}, counts, std::nullopt,
                                          scw::FenceAlarmDirection::RightToLeft)),
            "");
  // State 0 draws no count objects but still the table.
  const auto stateZero = joined(vc.serializeCountScene({counted("car", 1)}, 0, zero, 0, 1.0f, {"car"}, counts,
                                                       std::cref(segments), scw::FenceAlarmDirection::RightToLeft));
  EXPECT_EQ(stateZero.find("<polygon"), std::string::npos);
  EXPECT_NE(stateZero.find(">7</text>"), std::string::npos);

  const Polygon area({{-0.8f, -0.8f}, {0.6f, -0.8f}, {0.6f, 0.4f}, {-0.8f, 0.4f}});
  const auto threshold = std::make_tuple(scw::Config::OccupancyThresholdOperator::MoreThan, 5);
  struct Case {
    Status status;
    // Without a value the bar is still drawn, with an indicator of width 0. At 0.5 the width is
    // 0.255, half of a full bar of 0.51.
    std::optional<float> progress;
    bool box;
    bool area;
    // Null where no box is expected, which skips the search below. The pending and alarm texts
    // also differ in the indicator's colour.
    const char* indicator;
  } cases[] = {
      {Status::notReached, 0.5f, false, false, nullptr},
      {Status::pending, 0.5f, true, false, "<rect width=\"0.255\" height=\"0.03\" x=\"0.465586\" y=\"-0.985\" fill=\"#FF0000\"/>"},
      {Status::alarm, std::nullopt, true, true, "<rect width=\"0\" height=\"0.03\" x=\"0.465586\" y=\"-0.985\" fill=\"#AAAAAA\"/>"},
  };
  for (const Case& c : cases) {
    const auto frame = joined(vc.serializeOccupancyInAreaScene({}, 0, one, 0, 1.0f, {}, {{"human", 1}}, area,
                                                               c.status, c.progress, threshold));
    const int status = static_cast<int>(c.status);
    EXPECT_NE(frame.find(">1</text>"), std::string::npos) << status;
    // Comparing two booleans checks presence and absence with one line: the box must appear for
    // pending and alarm and be missing for notReached. The area outline below is checked the same
    // way, but is expected for alarm alone.
    EXPECT_EQ(frame.find(">Occupancy threshold: More than 5</text>") != std::string::npos, c.box) << status;
    EXPECT_EQ(frame.find("points=\"-0.800,-0.800 0.600,-0.800") != std::string::npos, c.area) << status;
    if (c.indicator != nullptr) {
      EXPECT_NE(frame.find(c.indicator), std::string::npos) << status << frame;
    }
  }
}

TEST(VisualConfirmationSvgSerializer, RemembersTrailsAndLetsThemAge) {
  auto vc = serializer(false);
  vc.trailsEnabled = true;
  AnalyzedSceneObject walker = analyzed("human", alarming, 7);
  // The box is moved so that the newest trail point, (0.55, 0.55), lies inside it. The segment
  // down to (0, -0.2) crosses the lower edge y = 0.5 at x = 0.55 - 0.05 * 0.55 / 0.75, about
  // 0.513, where the drawn trail starts.
  walker.polygon = Polygon(0.5f, 0.6f, 0.5f, 0.6f);
  // Given newest first: sorted before it is remembered.
  walker.trail = std::vector<TrailEntry>{{{0.55f, 0.55f}, 3'000'000, 0}, {{-0.5f, -0.9f}, 1'000'000, 0},
                                         {{0.0f, -0.2f}, 2'000'000, 0}};
  const auto first = joined(vc.serialize({walker}, 3'000'000, one, 0, 1.0f, {"human"}));
  // Cut where it enters the box; the point inside is left out while drawn.
  EXPECT_NE(first.find("<polyline points=\"0.513,0.500 0.000,-0.200 -0.500,-0.900 \""), std::string::npos) << first;
  ASSERT_EQ(vc.trailsForTest().count(7), 1u);
  // The remembered colour equals the stroke of the object's style, so the trail can still be drawn
  // once the object itself is gone.
  EXPECT_EQ(vc.trailsForTest().at(7).colour, "#FF0000");

  // The object is gone: its trail stays until its newest point is 10 s old.
  EXPECT_NE(joined(vc.serialize({}, 12'000'000, one, 0, 1.0f, {"human"})).find("<polyline"), std::string::npos);
  // The newest point is from 3'000'000 and times are in microseconds, so this frame is one
  // microsecond past the 10 s limit. The frame before it, at 9 s, still shows the trail.
  EXPECT_EQ(joined(vc.serialize({}, 13'000'001, one, 0, 1.0f, {"human"})), "");
  // An expired trail is erased from memory, not just left undrawn.
  EXPECT_TRUE(vc.trailsForTest().empty());

  // Fills the memory again at the time of the newest point. The last frame uses the same time, so
  // its lack of a trail comes from clearTrail and not from age.
  vc.serialize({walker}, 3'000'000, one, 0, 1.0f, {"human"});
  vc.clearTrail();
  EXPECT_EQ(joined(vc.serialize({}, 3'000'000, one, 0, 1.0f, {"human"})), "");
}

}  // namespace
