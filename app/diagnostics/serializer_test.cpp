// The analysed-scene lines of the serializer.
#include <gtest/gtest.h>

#include "app/diagnostics/SerializerChannelAdapter.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"

namespace {

using scw::AlarmDetectionState;
using scw::AnalyzedSceneObject;

// Makes an object with a fixed polygon from x 0.1 to 0.35 and y -0.5 to 0.123456, so the expected
// box text is the same in all tests. The defaults give one class and neither loitering progress
// nor attributes.
AnalyzedSceneObject object(int id, AlarmDetectionState state, std::map<std::string, float> classes = {{"human", 0.87654f}},
                           std::optional<float> loitering = std::nullopt,
                           std::vector<ovk::VOD::Attribute> attributes = {}) {
  AnalyzedSceneObject made(ovk::Geometry::Polygon(0.1f, 0.35f, -0.5f, 0.123456f));
  made.classScores = std::move(classes);
  made.id = id;
  made.alarmDetectionState = state;
  made.attributes = std::move(attributes);
  made.loiteringProgress = loitering;
  return made;
}

// The height is 0.123456 + 0.5 = 0.623456, which becomes 0.6235 at four significant digits; the
// width is 0.35 - 0.1 = 0.25.
const std::string box = "<box height=\"0.6235\" width=\"0.25\" x=\"0.1\" y=\"-0.5\" /></object>";

// Checks which objects are written and how. Without loitering progress two spaces stand before the
// id, one ending the alarm attribute and one starting the id; with progress its text stands
// between them.
TEST(AnalyzedSceneSerializer, WritesAlarmingAndLoiteringObjects) {
  struct Case {
    const char* name;
    AnalyzedSceneObject object;
    std::string text;  // empty: not written
  };
  // In each state the first flag means alarming and the second filtered out.
  const Case cases[] = {
      {"alarming", object(3, {true, false}),
       "<object confidence=\"0.8765\" label=\"human\" is_alarming=\"true\"  id=\"3\">" + box},
      {"loitering, not alarming", object(4, {false, false}, {{"human", 0.5f}}, 0.333333f),
       "<object confidence=\"0.5\" label=\"human\" is_alarming=\"false\" loitering_progress=\"0.3333\" id=\"4\">" + box},
      {"first class by name", object(5, {true, false}, {{"vehicle", 0.9f}, {"bike", 0.25f}}),
       "<object confidence=\"0.25\" label=\"bike\" is_alarming=\"true\"  id=\"5\">" + box},
      {"not alarming", object(6, {false, false}), ""},
      {"alarming but filtered out", object(7, {true, true}), ""},
      {"loitering but filtered out", object(8, {false, true}, {{"human", 1.f}}, 0.5f), ""},
      {"include area", object(9, {true, false}, {{"human", 1.f}, {"includeArea", 1.f}}), ""},
      {"no classes", object(10, {true, false}, {}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new serializer for each case makes its timestamp the origin, so the frame time is 0
    // although the scene is at 5.
    scw::AnalyzedSceneSerializer serializer;
    EXPECT_EQ(serializer.serialize(5, {c.object}), "<scene><frame time=\"0\">" + c.text + "</frame></scene>\n");
  }
}

TEST(AnalyzedSceneSerializer, AttributesListEachTypeOnceWithItsHighestScore) {
  // Sorted by score this gives blue 90, red 40, hat 10 and then bag, which has no score. Red is
  // dropped because blue already stands for "color", and bag is written without a score.
  std::vector<ovk::VOD::Attribute> attributes = {
      {"color", std::string("red"), 40}, {"hat", std::string("yes"), 10}, {"color", std::string("blue"), 90},
      {"bag", std::string("no"), std::nullopt}};
  scw::AnalyzedSceneSerializer serializer;
  EXPECT_EQ(serializer.serialize(0, {object(1, {true, false}, {{"human", 0.5f}}, std::nullopt, attributes)}),
            "<scene><frame time=\"0\"><object confidence=\"0.5\" label=\"human\" is_alarming=\"true\"  <attributes>"
            "<attribute type=color id=blue score=90 /><attribute type=hat id=yes score=10 />"
            "<attribute type=bag id=no /></attributes> id=\"1\">" +
                box + "</frame></scene>\n");
}

TEST(AnalyzedSceneSerializer, FrameTimesRoundHalfToEvenMilliseconds) {
  scw::AnalyzedSceneSerializer serializer;
  // In microseconds. As nanoseconds it is 1.7e18, which still fits a signed 64-bit integer with
  // its limit of about 9.2e18.
  const long long first = 1700000000000000;
  struct Case {
    long long afterUs;
    const char* time;
  };
  // Has to come before the loop, because this first call fixes the origin for the cases below.
  EXPECT_EQ(serializer.serialize(first, {}), "<scene><frame time=\"0\"></frame></scene>\n");
  // 2.5 ms rounds to 2 and 3.5 ms to 4, while 2.501 ms is past the half and gives 3. The last case
  // lies before the origin: -1.5 ms rounds to the even -2.
  for (const Case c : {Case{2500, "2"}, Case{3500, "4"}, Case{2501, "3"}, Case{499, "0"}, Case{-1500, "-2"}}) {
    EXPECT_EQ(serializer.serialize(first + c.afterUs, {}),
              std::string("<scene><frame time=\"") + c.time + "\"></frame></scene>\n");
  }
}

TEST(SerializerChannelAdapter, WritesOnlyScenesOfOneScenario) {
  ovk::testing::TempDeviceRoot root;
  // Old content must be gone at the end, which shows that the adapter truncates the file on
  // opening.
  root.writeFile("/local/analyzed_scenes.xml", "old content\n");
  ovk::log::CaptureForTest log;
  {
    // Lives in its own scope, so that its destruction closes the file and writes out buffered
    // lines before the test reads them.
    scw::SerializerChannelAdapter adapter("/local/analyzed_scenes.xml");
    EXPECT_EQ(adapter.name, "SerializerChannelAdapter");
    auto none = std::make_shared<scw::AnalyzedSceneMessage>(1, 100);
    auto two = std::make_shared<scw::AnalyzedSceneMessage>(1, 200);
    // An empty object list still counts as a scenario, so this message has two.
    two->setAnalyzedObjects(1, {});
    two->setAnalyzedObjects(2, {});
    auto one = std::make_shared<scw::AnalyzedSceneMessage>(1, 4000);
    one->setAnalyzedObjects(7, {object(2, {true, false})});
    // 6000 - 4000 = 2000 microseconds, hence time 2. Counted from the skipped scene at 100 it
    // would be 6.
    auto later = std::make_shared<scw::AnalyzedSceneMessage>(1, 6000);
    later->setAnalyzedObjects(7, {});
    for (const auto& message : {none, two, one, later}) adapter.receive(message);
  }
  // Skipped scenes do not fix the time origin.
  EXPECT_EQ(root.readFile("/local/analyzed_scenes.xml"),
            "<scene><frame time=\"0\"><object confidence=\"0.8765\" label=\"human\" is_alarming=\"true\"  id=\"2\">" +
                box + "</frame></scene>\n<scene><frame time=\"2\"></frame></scene>\n");
  // One warning for each skipped message, in the order received, with the number of scenarios
  // found.
  EXPECT_EQ(log.lines(), (std::vector<ovk::log::Line>{
                             {LOG_WARNING, "Cannot serialize AnalyzedSceneMessage. Only 1 scenario is supported, found 0.\n"},
                             {LOG_WARNING, "Cannot serialize AnalyzedSceneMessage. Only 1 scenario is supported, found 2.\n"}}));
}

}  // namespace
