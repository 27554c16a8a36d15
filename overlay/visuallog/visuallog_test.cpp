// The visual log: builder records and the scenes built from them (names,
// times, velocities, scales, anchors), the tag filter, the consumer list and
// the configuration file.
#include <gtest/gtest.h>

#include <boost/variant.hpp>
#include <string>
#include <thread>
#include <vector>

#include "overlay/visuallog/VisualLogConsumers.h"
#include "overlay/visuallog/VisualLogScene.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"

namespace {

using scw::VisualLogAnchorPoint;
using scw::VisualLogSceneBuilder;
using scw::VisualLogTagFilter;
using Point = ovk::Geometry::PointType<float>;

// Each entry as "kind name x y [x y | radius | text]" with rounded values.
class Describer : public scw::VisualLogEntryVisitor {
 public:
  // Kind and name come first, so a comparison shows type, naming and order as well as position.
  void visitCircle(const scw::VisualLogCircleEntry& e) override {
    add("circle " + e.getName() + " " + p(e.getCenter()) + " " + f(e.getRadius()));
  }
  void visitLine(const scw::VisualLogLineEntry& e) override {
    add("line " + e.getName() + " " + p(e.getP0()) + " " + p(e.getP1()));
  }
  void visitPoint(const scw::VisualLogPointEntry& e) override {
    add("point " + e.getName() + " " + p(e.getPoint()));
  }
  void visitText(const scw::VisualLogTextEntry& e) override {
    add("text " + e.getName() + " " + p(e.getPosition()) + " " + e.getText());
  }
  // Two decimals absorb float rounding, so sums such as 0.1f * 2 can be compared as text. A tiny
  // negative value would print as "-0.00" and differ from "0.00".
  static std::string f(float v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(v));
    return text;
  }
  static std::string p(const Point& point) { return f(point.x) + " " + f(point.y); }
  void add(const std::string& entry) { entries.push_back(entry); }
  // Filled in visiting order, which lets the tests check the order of a scene's entries too.
  std::vector<std::string> entries;
};

// Goes through the scene's accept(), so every test using it also exercises the dispatch to the
// visitor.
std::vector<std::string> describe(const scw::VisualLogScene& scene) {
  Describer describer;
  scene.accept(describer);
  return describer.entries;
}

// A refused pattern throws std::regex_error out of here, so it is meant for valid patterns only.
VisualLogTagFilter filterOf(std::initializer_list<const char*> patterns) {
  VisualLogTagFilter filter;
  for (const char* pattern : patterns) filter.addMatcher(pattern);
  return filter;
}

TEST(VisualLogSceneBuilder, RecordsTakeTheActiveNameTimeAndVelocityWhenAdded) {
  VisualLogSceneBuilder builder(3, "scenario");
  builder.addPoint(0.1f, 0.1f);  // named after the tag, time 0
  builder.setActiveTime(5000000);
  // Going back in time sets the time of later records to 3000000 but leaves the latest known time
  // at 5000000.
  builder.setActiveTime(3000000);
  EXPECT_EQ(builder.getLatestKnownTime(), 5000000);
  builder.setActiveName("motion");
  builder.setActiveVelocity(0.1f, 0.0f);
  // Recorded at 3000000 with velocity 0.1 and drawn at 5000000, so it travels 0.1 * 2 s = 0.2.
  builder.addPoint(0.0f, 0.0f);
  // An empty name goes back to the plain tag, without a trailing dot.
  builder.setActiveName("");
  builder.setActiveVelocity(0.0f, 0.0f);
  builder.addCircle(0.5f, 0.5f, 0.2f);
  builder.addText("seven", 0.2f, 0.3f);
  builder.setActiveName("fence");
  // Added after the circle and the text, yet expected before them, because build() groups entries
  // by kind.
  builder.addLine(-0.5f, 0.0f, 0.5f, 0.0f);

  const scw::VisualLogScene scene = builder.build(5000000, 0, false, 1.0f);
  EXPECT_EQ(scene.sourceId, 3);
  EXPECT_EQ(scene.sceneTag, "scenario");
  EXPECT_EQ(scene.time, 5000000);
  // Points, lines, circles, texts; the moving point is 0.2 further right.
  EXPECT_EQ(describe(scene),
            (std::vector<std::string>{"point scenario 0.10 0.10", "point scenario.motion 0.20 0.00",
                                      "line scenario.fence -0.50 0.00 0.50 0.00",
                                      "circle scenario 0.50 0.50 0.20", "text scenario 0.20 0.30 seven"}));
}

TEST(VisualLogSceneBuilder, ScaleStretchesXAboveOneAndYBelowOneButNoRadius) {
  VisualLogSceneBuilder builder(1, "t");
  builder.addPoint(0.4f, 0.4f);
  builder.addCircle(0.4f, 0.4f, 0.3f);
  // 0.4 * 1.5 = 0.6 on x alone; the radius stays 0.30 for both scales.
  EXPECT_EQ(describe(builder.build(0, 0, false, 1.5f)),
            (std::vector<std::string>{"point t 0.60 0.40", "circle t 0.60 0.40 0.30"}));
  EXPECT_EQ(describe(builder.build(0, 0, false, 0.5f)),
            (std::vector<std::string>{"point t 0.40 0.20", "circle t 0.40 0.20 0.30"}));
}

TEST(VisualLogSceneBuilder, BoxesAndPolygonsBecomeLinesAndCopiesAreDeep) {
  VisualLogSceneBuilder builder(1, "t");
  // The values are left, top, right and bottom. The first expected line therefore runs along y =
  // 0.5, the top.
  builder.addBox(ovk::Geometry::Box{0.0f, 0.5f, 0.5f, 0.0f});
  // No points give no lines, and the single point below gives one line of zero length.
  builder.addPolygon(ovk::Geometry::Polygon(std::vector<Point>{}));
  builder.addPolygon(ovk::Geometry::Polygon(std::vector<Point>{{0.1f, 0.1f}}));
  VisualLogSceneBuilder copy = builder;
  // Added to the original after the copy was taken: the copy keeps its five lines while the
  // original has six entries.
  builder.addPoint(0.0f, 0.0f);
  EXPECT_EQ(describe(copy.build(0, 0, false, 1.0f)),
            (std::vector<std::string>{"line t 0.00 0.50 0.50 0.50", "line t 0.00 0.50 0.00 0.00",
                                      "line t 0.00 0.00 0.50 0.00", "line t 0.50 0.00 0.50 0.50",
                                      "line t 0.10 0.10 0.10 0.10"}));
  EXPECT_EQ(describe(builder.build(0, 0, false, 1.0f)).size(), 6u);
}

TEST(VisualLogSceneBuilder, TheFilterDecidesWhichRecordsBecomeEntries) {
  VisualLogSceneBuilder builder(2, "scenario");
  builder.setActiveName("motion");
  builder.addPoint(0.0f, 0.0f);
  // A scene with no matching record still carries its source id and time.
  const scw::VisualLogScene none = builder.build(7, 0, false, filterOf({"fusion.*"}), 1.0f);
  EXPECT_TRUE(none.entries.empty());
  EXPECT_EQ(none.sourceId, 2);
  EXPECT_EQ(none.time, 7);
  // The name matches only the second pattern, which shows that one match is enough.
  EXPECT_EQ(builder.build(7, 0, false, filterOf({"fusion.*", "scenario.*"}), 1.0f).entries.size(), 1u);
}

TEST(VisualLogTagFilter, MatchesWholeNamesOnly) {
  struct Case {
    std::vector<const char*> patterns;
    const char* name;
    bool matched;
  };
  // The "my.scenario.motion" and "fusion.kinet" cases fail because the match must cover the name
  // from start to end. An empty filter matches nothing, while ".*" matches even the empty name.
  const Case cases[] = {
      {{"scenario.*"}, "scenario", true},
      {{"scenario.*"}, "scenario.motion", true},
      {{"scenario.*"}, "my.scenario.motion", false},
      {{}, "scenario", false},
      {{".*"}, "", true},
      {{"fusion", "tracker\\..*"}, "tracker.box", true},
      {{"fusion"}, "fusion.kinet", false},
  };
  for (const Case& c : cases) {
    VisualLogTagFilter filter;
    for (const char* pattern : c.patterns) filter.addMatcher(pattern);
    EXPECT_EQ(filter.isTagNameMatched(c.name), c.matched) << c.name;
  }
  VisualLogTagFilter filter = filterOf({"a"});
  // "([" passes the filter's own scans and is refused by std::regex itself, so this covers a throw
  // during compilation.
  EXPECT_THROW(filter.addMatcher("(["), std::regex_error);
  EXPECT_TRUE(filter.isTagNameMatched("a"));  // kept as it was
}

// A quantifier on a quantifier is no ECMAScript (nothing to repeat); taken
// as a repeat of a repeat, "scenar.+++...oi*" backtracked for minutes on
// "scenario.motion". Lazy quantifiers and escaped or bracketed quantifier
// characters stay valid. A back-reference or repeat count too long for the
// compiler's number overflowed it; a large count took seconds to build.
TEST(VisualLogTagFilter, RefusesRepeatsAndNumbersTheCompilerMisreads) {
  // In the last group, "a{177,77777}" saturates at 10001 states, just over the limit of 10000, and
  // "x{2,9000}" stays under it with 9000. "(scenario|fusion)\..{0,40}" comes to 15 + 1 + 40 = 56.
  // "(a+)+b" is valid because the ")" separates the two quantifiers.
  const struct {
    const char* pattern;
    bool valid;
  } cases[] = {
      {"scenar.+++++++++++++oi*", false}, {"a**", false},      {"a+?+", false}, {"a{2}{3}", false},
      {"a?*", false},                     {"[a]++", false},    {"scenario.*?", true},
      {"a{2,}?b", true},                  {"a\\++", true},       {"[+*]+", true}, {"(a+)+b", true},
      // numbers past what the compiler reads without overflow
      {"(a)\\77777777777777777777777", false}, {"a{77777777777777777777777}", false},
      {"a{1,77777777777777777777777}", false},   {"(a{1,77777777777777777777777", false},
      {"(a)\\1", true},                          {"a\\077777777777777777777777", true},
      // counts the compiler would spend seconds copying out
      {"a{177,77777}", false},                    {"(ab{100}){400}", false},
      {"(scenario|fusion)\\..{0,40}", true},      {"x{2,9000}", true},
  };
  // A fresh filter for each pattern, so no case depends on what an earlier one added.
  for (const auto& c : cases) {
    VisualLogTagFilter filter;
    if (c.valid) {
      EXPECT_NO_THROW(filter.addMatcher(c.pattern)) << c.pattern;
    } else {
      EXPECT_THROW(filter.addMatcher(c.pattern), std::regex_error) << c.pattern;
    }
  }
}

TEST(VisualLogAnchorPoint, CornersFollowRotationAndMirroring) {
  const ovk::Geometry::Box box{0.0f, 1.0f, 2.0f, 3.0f};  // (x0, y0) = (0, 1), (x1, y1) = (2, 3)
  struct Case {
    VisualLogAnchorPoint::AnchorType type;
    int rotation;
    bool mirrored;
    Point expected;
  };
  // TopRightOf at 90 looks up corner 0, (0, 1), and mirroring moves it to (2, 1). BottomRightOf at
  // 270 looks up corner 1, (0, 3). Rotation 45 behaves as 0, and the centre ((0 + 2) / 2, (1 + 3)
  // / 2) = (1, 2) ignores both settings.
  const Case cases[] = {
      {VisualLogAnchorPoint::TopLeftOf, 0, false, {0, 1}},
      {VisualLogAnchorPoint::TopLeftOf, 90, false, {0, 3}},
      {VisualLogAnchorPoint::TopLeftOf, 180, false, {2, 3}},
      {VisualLogAnchorPoint::TopLeftOf, 270, false, {2, 1}},
      {VisualLogAnchorPoint::TopLeftOf, 45, false, {0, 1}},
      {VisualLogAnchorPoint::TopLeftOf, 0, true, {2, 1}},
      {VisualLogAnchorPoint::TopRightOf, 0, false, {2, 1}},
      {VisualLogAnchorPoint::TopRightOf, 90, true, {2, 1}},
      {VisualLogAnchorPoint::BottomLeftOf, 180, false, {2, 1}},
      {VisualLogAnchorPoint::BottomRightOf, 270, false, {0, 3}},
      {VisualLogAnchorPoint::CenteredIn, 90, true, {1, 2}},
  };
  for (const Case& c : cases) {
    const Point point = VisualLogAnchorPoint(box, c.type).resolveAnchorPoint(c.rotation, c.mirrored);
    // Compared as text with two decimals, so a failure also prints readable coordinates.
    EXPECT_EQ(Describer::p(point), Describer::p(c.expected))
        << c.type << " " << c.rotation << " " << c.mirrored;
  }
  // A plain point is returned as it is, whatever the rotation and mirroring.
  EXPECT_EQ(Describer::p(VisualLogAnchorPoint(Point{0.3f, 0.4f}).resolveAnchorPoint(180, true)), "0.30 0.40");

  // The type is a public field, so it can be made to disagree with the target. Both mismatches
  // must throw: a box corner asked of a point, and a point asked of a box.
  VisualLogAnchorPoint pointAsBox(Point{0.3f, 0.4f});
  pointAsBox.type = VisualLogAnchorPoint::TopLeftOf;
  EXPECT_THROW(pointAsBox.resolveAnchorPoint(0, false), boost::bad_get);
  VisualLogAnchorPoint boxAsPoint = VisualLogAnchorPoint::centeredIn(box);
  boxAsPoint.type = VisualLogAnchorPoint::AtPoint;
  EXPECT_THROW(boxAsPoint.resolveAnchorPoint(0, false), boost::bad_get);
}

TEST(VisualLogAnchorPoint, TextsAreAnchoredThenMoved) {
  VisualLogSceneBuilder builder(1, "t");
  builder.setActiveVelocity(0.0f, 1.0f);
  // The top left corner (0, 1) is mirrored to (2, 1). One second at velocity (0, 1) then moves it
  // to (2, 2).
  builder.addText("x", VisualLogAnchorPoint::topLeftOf(ovk::Geometry::Box{0.0f, 1.0f, 2.0f, 3.0f}));
  EXPECT_EQ(describe(builder.build(1000000, 0, true, 1.0f)),
            (std::vector<std::string>{"text t 2.00 2.00 x"}));
}

TEST(VisualLogConsumerList, IdsGrowAndTagsAreConsumedByAnyFilter) {
  // A list of its own rather than the process-wide one, so the ids start at 1 here whatever other
  // tests do.
  scw::VisualLogConsumerList list;
  EXPECT_FALSE(list.isTagConsumed("scenario"));
  EXPECT_FALSE(list.isTagConsumed(""));
  const int first = list.addConsumer(filterOf({"scenario.*"}));
  const int second = list.addConsumer(filterOf({"fusion"}));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  list.removeConsumer(first);
  // An id that was never given out is ignored, and the remaining consumer still answers below.
  list.removeConsumer(42);
  EXPECT_FALSE(list.isTagConsumed("scenario"));
  EXPECT_TRUE(list.isTagConsumed("fusion"));
  // The id is 3 although 1 has been removed, because ids are not reused.
  EXPECT_EQ(list.addConsumer(filterOf({".*"})), 3);
  EXPECT_TRUE(list.isTagConsumed(""));
}

// A producer asks while the dispatcher renews its consumer, as on every frame.
TEST(VisualLogConsumerList, AskingWhileConsumersComeAndGo) {
  scw::VisualLogConsumerList list;
  const VisualLogTagFilter filter = filterOf({"scenario.*"});
  int id = list.addConsumer(filter);
  std::thread producer([&] {
    // The answers are ignored: the consumer may be absent for a moment between remove and add, so
    // either answer is possible here.
    for (int i = 0; i < 2000; ++i) list.isTagConsumed(i % 2 ? "scenario" : "fusion");
  });
  for (int i = 0; i < 2000; ++i) {
    list.removeConsumer(id);
    id = list.addConsumer(filter);
  }
  // The thread uses the list by reference, so it must end before the list goes out of scope.
  producer.join();
  // One consumer before the loop and 2000 inside it give id 2001, so no renewal was lost.
  EXPECT_EQ(id, 2001);
  EXPECT_TRUE(list.isTagConsumed("scenario"));
}

TEST(VisualLogConfigParser, ReadsTheFileOrFallsBackToScenarioNames) {
  ovk::testing::TempDeviceRoot root;
  const std::string path = "/usr/local/packages/scenewatch/resources/visual_log_config.json";
  // The error field has three meanings: null expects no warning, an empty string expects a warning
  // with any reason, and other text must match exactly.
  struct Case {
    const char* content;  // null: no file
    bool enabled;
    std::vector<std::pair<const char*, bool>> names;
    const char* error;  // the warning's reason, null for none
  };
  // One bad value discards the whole file, not just its key: with ["fusion", 3] the name "fusion"
  // is not matched and the enabled flag falls back to false. An empty list is valid and differs
  // from a missing one, since it matches no name at all.
  const Case cases[] = {
      {R"({"isEnabledByDefault": true, "activeEntries": ["fusion.*", "tracker"]})",
       true,
       {{"fusion.kinet", true}, {"tracker", true}, {"scenario", false}},
       nullptr},
      {R"({"isEnabledByDefault": true, "activeEntries": []})",
       true,
       {{"scenario", false}, {"", false}},
       nullptr},
      {R"({"isEnabledByDefault": true})",
       false,
       {{"scenario.motion", true}, {"fusion", false}},
       "No such key: activeEntries"},
      {R"({"isEnabledByDefault": 1, "activeEntries": []})",
       false,
       {{"scenario", true}},
       "JsonNode is not a boolean."},
      {R"({"isEnabledByDefault": true, "activeEntries": ["fusion", 3]})",
       false,
       {{"fusion", false}, {"scenario", true}},
       "JsonNode is not a string"},
      {R"({"isEnabledByDefault": true, "activeEntries": ["(["]})", false, {{"scenario", true}}, ""},
      {"not json", false, {{"scenario", true}}, ""},
      {nullptr, false, {{"scenario", true}}, ""},
  };
  for (const Case& c : cases) {
    // Names the case in failure messages, as all of them share the same assertions.
    SCOPED_TRACE(c.content != nullptr ? c.content : "no file");
    // Removes the file left by the case before, so that the null case really runs without one.
    std::filesystem::remove(root.at(path));
    if (c.content != nullptr) root.writeFile(path, c.content);
    // Created anew for each case before parsing, so the line count below concerns this case alone.
    ovk::log::CaptureForTest log;
    const scw::VisualLogConfig config = scw::VisualLogConfigParser(path).parse();
    EXPECT_EQ(config.isEnabledByDefault, c.enabled);
    for (const auto& [name, matched] : c.names)
      EXPECT_EQ(config.tagFilter.isTagNameMatched(name), matched) << name;
    const auto lines = log.lines();
    if (c.error == nullptr) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    // ASSERT ends the test on a wrong count, which protects the lines[0] accesses that follow.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, LOG_WARNING);
    const std::string head = "Unable to parse visual log config from " + path + ": ";
    EXPECT_EQ(lines[0].text.substr(0, head.size()), head);
    // The reason is compared only where the table gives one; for the other failures the check on
    // the head is enough.
    if (*c.error != '\0') {
      EXPECT_EQ(lines[0].text, head + c.error + "\n");
    }
  }
}

}  // namespace
