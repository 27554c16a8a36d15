/*
 * Checks the passes that rewrite a stored configuration text: turning scenario shapes with the
 * camera, clearing filters and perspectives for a change to fisheye, and the marker in the data
 * that tells whether the turning is still due. A test hands a JSON text to one pass or to a chain
 * and compares the text that comes back. Expected texts are compact JSON with sorted keys, so they
 * depend on the writer's output form as well as on the values.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/json/Json.h"
#include "config/ConfigParser.h"
#include "config/ConfigUpgrader.h"

namespace scw {
namespace {

// Parses the text against a device with one camera source, number 1, that is neither fisheye nor
// PTZ, and one detector channel. The decoded document is kept in a local because the parser gets
// only a raw pointer to it.
Configuration parsed(const std::string& text) {
  ParamSnapshot<ApplicationCapabilities, VideoCapabilities, RadarCapabilities, AnalyticsCapabilities> snapshot;
  snapshot.get<VideoCapabilities>().sources[1].isFisheye = false;
  snapshot.get<VideoCapabilities>().sources[1].isPtz = false;
  snapshot.get<AnalyticsCapabilities>().maxConcurrentDetectorChannels = 1;
  snapshot.get<ApplicationCapabilities>().supportTimeInArea = true;
  snapshot.get<ApplicationCapabilities>().canDrawInSpecifiedResolutions = true;
  const Json::Ptr document = Json::decode(text.c_str());
  return ConfigParser(snapshot, ClassificationConfigurationPolicy({"human"})).parse(document.get()).configuration;
}

// Takes the text by value so that the pass edits a copy and a caller's constant can be used again.
// The configuration passed along describes the text before the edit, as arguments are evaluated
// before the call begins.
std::string upgraded(ConfigUpgrader& upgrader, std::string text) {
  upgrader.upgrade(text, parsed(text));
  return text;
}

// Scenario A mixes two exclude areas with a speed filter, F has a fence and C a counting line, so
// one text shows which shapes turn with the camera and which stay.
const std::string rotated90 = R"({"devices": [{"id": 1, "type": "camera", "rotation": 90}], "scenarios": [
  {"id": 1, "name": "A", "type": "motion", "devices": [{"id": 1}],
   "triggers": [{"type": "includeArea", "vertices": [[0.5, -0.25], [0.1, 0], [0, 0]]}],
   "filters": [{"type": "excludeArea", "vertices": [[1, 0], [0, 0], [0, 1]]}, {"type": "speed", "minSpeed": 1, "maxSpeed": 2},
               {"type": "excludeArea", "vertices": [[0, -1], [0, 0], [1, 0]]}]},
  {"id": 2, "name": "F", "type": "fence", "devices": [{"id": 1}],
   "triggers": [{"type": "fence", "vertices": [[0, 0.5], [0, -0.5]], "alarmDirection": "leftToRight"}], "filters": []},
  {"id": 3, "name": "C", "type": "crosslinecounting", "devices": [{"id": 1}], "objectClassifications": [{"type": "human"}],
   "triggers": [{"type": "countingLine", "vertices": [[0, 0.5], [0, -0.5]], "countingDirection": "leftToRight"}], "filters": []}]})";

TEST(ConfigUpgrader, ScenarioRotationTurnsMotionAndFenceScenariosOnceDue) {
  // At 90 degrees a point (x, y) becomes (y, -x): [0.5, -0.25] turns into [-0.25, -0.5]. The
  // counting line keeps its vertices. Turned values pass through single precision, which is why
  // 0.1 comes back as 0.10000000149011612, while untouched numbers keep their integer form.
  const std::string turned =
      R"({"devices":[{"id":1,"rotation":90,"type":"camera"}],"scenarios":[)"
      R"({"devices":[{"id":1}],"filters":[{"type":"excludeArea","vertices":[[0.0,-1.0],[0.0,-0.0],[1.0,-0.0]]},)"
      R"({"maxSpeed":2,"minSpeed":1,"type":"speed"},{"type":"excludeArea","vertices":[[-1.0,-0.0],[0.0,-0.0],[0.0,-1.0]]}],)"
      R"("id":1,"name":"A","triggers":[{"type":"includeArea","vertices":[[-0.25,-0.5],[0.0,-0.10000000149011612],[0.0,-0.0]]}],"type":"motion"},)"
      R"({"devices":[{"id":1}],"filters":[],"id":2,"name":"F","triggers":[{"alarmDirection":"leftToRight","type":"fence",)"
      R"("vertices":[[0.5,-0.0],[-0.5,-0.0]]}],"type":"fence"},)"
      R"({"devices":[{"id":1}],"filters":[],"id":3,"name":"C","objectClassifications":[{"type":"human"}],)"
      R"("triggers":[{"countingDirection":"leftToRight","type":"countingLine","vertices":[[0,0.5],[0,-0.5]]}],"type":"crosslinecounting"}]})";
  ScenarioRotationUpgrader due(true);
  EXPECT_EQ(upgraded(due, rotated90), turned);
  // When not due, the pass must return the text byte for byte, line breaks included, and not a
  // compact rewrite of it.
  ScenarioRotationUpgrader done(false);
  EXPECT_EQ(upgraded(done, rotated90), rotated90);
}

TEST(ConfigUpgrader, TheRotationMarkerLivesInTheDataText) {
  struct Case {
    const char* data;
    bool due;
    const char* marked;
  };
  // The key fusion is the marker. A document without it is due, and null is treated like an empty
  // object; the value false already counts as marked. Marking sets the key to null whatever it
  // held and keeps other keys such as note.
  const Case cases[] = {{"{}", true, R"({"fusion":null})"},
                        {"null", true, R"({"fusion":null})"},
                        {R"({"note": [1, 2]})", true, R"({"fusion":null,"note":[1,2]})"},
                        {R"({"fusion": false})", false, R"({"fusion":null})"}};
  CompositeUpgrader noPasses;
  for (const Case& c : cases) {
    EXPECT_EQ(upgradeData(noPasses, c.data, Configuration()).rotationDue, c.due) << c.data;
    EXPECT_EQ(ScenarioRotationUpgrader::markRotationDone(c.data), c.marked) << c.data;
  }
  // A text that is empty, cut short, an array or a string has no place for the marker, so it must
  // throw instead of being reported as due.
  for (const char* bad : {"", "[1]", "\"text\"", "{"}) {
    EXPECT_ANY_THROW(upgradeData(noPasses, bad, Configuration())) << bad;
  }
}

TEST(ConfigUpgrader, FisheyeLosesFiltersPerspectivesAndWithoutTimeInAreaItsConditionScenarios) {
  const std::string condition = R"({"type": "includeArea", "conditions": [{"type": "individualTimeInArea"}]})";
  // Scenarios 1 and 2 carry the time condition; scenario 1 also has a filter and a perspective.
  // The condition type of scenario 3 is a number, which must neither match nor throw.
  const std::string text = R"({"perspectives": [{"id": 1}], "scenarios": [
      {"id": 1, "triggers": [)" + condition + R"(], "filters": [{"type": "speed"}], "perspectives": [1]},
      {"id": 2, "triggers": [)" + condition + R"(]},
      {"id": 3, "triggers": [{"conditions": [{"type": 5}]}]}]})";
  NoFisheyeToFisheyeUpgrader withTimeInArea(true);
  NoFisheyeToFisheyeUpgrader withoutTimeInArea(false);
  const std::string kept = R"({"filters":[],"id":3,"triggers":[{"conditions":[{"type":5}]}]})";
  EXPECT_EQ(upgraded(withoutTimeInArea, text), R"({"perspectives":[],"scenarios":[)" + kept + "]}");
  const std::string all = upgraded(withTimeInArea, text);
  // Keys are sorted, so id directly followed by triggers also proves that the perspectives entry
  // between them is gone from scenario 1.
  EXPECT_NE(all.find(R"("id":1,"triggers")"), std::string::npos) << all;
  EXPECT_NE(all.find(R"("id":2,"triggers")"), std::string::npos) << all;
}

TEST(ConfigUpgrader, TheChainRunsInOrderAndFailsOnDocumentsItCannotEdit) {
  CompositeUpgrader chain;
  chain.addUpgrader(std::make_unique<PerspectiveRotationUpgrader>());
  chain.addUpgrader(std::make_unique<NoFisheyeToFisheyeUpgrader>(true));
  // Bars stay as written: the parser turns them on every read.
  const std::string bars = R"({"perspectives": [{"id": 1, "bars": [{"height": 1, "points": [[0, 0.5], [0, -0.5]]}]}]})";
  // The second pass empties the perspectives and, as the text has no scenarios, writes null for
  // them.
  EXPECT_EQ(upgraded(chain, bars), R"({"perspectives":[],"scenarios":null})");
  PerspectiveRotationUpgrader perspectives;
  EXPECT_EQ(upgraded(perspectives, bars),
            R"({"perspectives":[{"bars":[{"height":1,"points":[[0,0.5],[0,-0.5]]}],"id":1}]})");
  // The helper parses before it runs the chain, so a throw from either step satisfies this. The
  // last two texts are valid JSON of an unsuitable shape: scenarios as an object, and a scenario
  // that is a number.
  for (const char* bad : {"", "{", R"({"scenarios": {"a": 1}})", R"({"scenarios": [5]})"}) {
    EXPECT_ANY_THROW(upgraded(chain, bad)) << bad;
  }
}

// What the parser skips (an entry that is no object), the rotation skips too.
TEST(ConfigUpgrader, TheRotationSkipsEntriesThatAreNoObjects) {
  const std::string text = R"({"devices": [{"id": 1, "type": "camera", "rotation": 180}], "scenarios": [
    {"id": 1, "name": "A", "type": "motion", "devices": [{"id": 1}], "filters": [5, "x", null],
     "triggers": [{"type": "includeArea", "vertices": [[0.5, -0.25], [0.1, 0], [0, 0]]}]}]})";
  // At 180 degrees both signs flip, so [0.5, -0.25] becomes [-0.5, 0.25].
  ScenarioRotationUpgrader rotation(true);
  const std::string result = upgraded(rotation, text);
  EXPECT_NE(result.find(R"("filters":[5,"x",null])"), std::string::npos) << result;
  EXPECT_NE(result.find(R"("vertices":[[-0.5,0.25],)"), std::string::npos) << result;
}

// A pass whose result fails the parse-back check is skipped, the others run.
TEST(ConfigUpgrader, APassThatWouldNotParseBackIsSkipped) {
  CompositeUpgrader chain;
  chain.addUpgrader(std::make_unique<PerspectiveRotationUpgrader>());
  auto rotation = std::make_unique<ScenarioRotationUpgrader>(true);
  // Skipped passes are reported by address. It is taken before the move, because the unique_ptr is
  // empty afterwards.
  const ConfigUpgrader* rotating = rotation.get();
  chain.addUpgrader(std::move(rotation));
  chain.setParseBackCheck([](const std::string& text) { return text.find("null") == std::string::npos; });
  // 1e39 turns into an infinity in single precision, which JSON stores as null.
  const std::string text = R"({"devices": [{"id": 1, "type": "camera", "rotation": 90}], "scenarios": [
    {"id": 2, "name": "F", "type": "fence", "devices": [{"id": 1}], "filters": [],
     "triggers": [{"type": "fence", "vertices": [[0, 1e39], [0, -0.5]], "alarmDirection": "leftToRight"}]}]})";
  const std::string result = upgraded(chain, text);
  // The source says 1e39 and the JSON writer prints 1e+39, so finding the latter shows that the
  // first pass's text survived the refused rotation.
  EXPECT_NE(result.find("1e+39"), std::string::npos) << "the compact pass ran, the rotation did not: " << result;
  EXPECT_EQ(chain.skippedPasses(), std::vector<const ConfigUpgrader*>{rotating});
}

// The passes share one parse: the check is asked about what a pass changed,
// not about a text only written back compact, and a refused pass leaves the
// next one the text before it.
TEST(ConfigUpgrader, TheCheckJudgesWhatAPassChanged) {
  const std::string spaced = R"({"devices": [{"id": 1, "type": "camera", "rotation": 90}], "scenarios": [
    {"id": 2, "name": "F", "type": "fence", "devices": [{"id": 1}], "filters": [{"type": "speed", "minSpeed": 1, "maxSpeed": 2}],
     "triggers": [{"type": "fence", "vertices": [[0, 0.5], [0, -0.5]], "alarmDirection": "leftToRight"}]}]})";
  const std::string compact =
      R"({"devices":[{"id":1,"rotation":90,"type":"camera"}],"scenarios":[{"devices":[{"id":1}],)"
      R"("filters":[{"maxSpeed":2,"minSpeed":1,"type":"speed"}],"id":2,"name":"F","triggers":[{"alarmDirection":"leftToRight",)"
      R"("type":"fence","vertices":[[0,0.5],[0,-0.5]]}],"type":"fence"}]})";
  const std::string turned = R"("vertices":[[0.5,-0.0],[-0.5,-0.0]])";
  struct Case {
    const char* what;
    bool rotationDue;
    bool fisheye;
    const char* refused;  // the check refuses a text holding this
    // One call for each pass that changed the content, refused or not.
    int checks;
    std::vector<std::string> found;
    std::vector<std::string> absent;
  };
  // The word none occurs in none of the texts, so it refuses nothing. Refusing -0.0 hits the
  // rotation, which writes negative zeros; the stripping then starts from the unturned text and
  // passes. Refusing the empty filter list hits the stripping, and the result keeps both the
  // turned fence and the speed filter.
  const Case cases[] = {
      {"nothing due: the compact text is not checked", false, false, "none", 0, {compact}, {}},
      {"the rotation checked once", true, false, "none", 1, {turned, "speed"}, {}},
      {"the rotation refused, the stripping still runs", true, true, "-0.0", 2,
       {"[[0,0.5],[0,-0.5]]", "\"filters\":[]"}, {"speed"}},
      {"the stripping refused, the rotation stays", true, true, "\"filters\":[]", 2, {turned, "speed"}, {}},
  };
  for (const Case& c : cases) {
    CompositeUpgrader chain;
    chain.addUpgrader(std::make_unique<PerspectiveRotationUpgrader>());
    chain.addUpgrader(std::make_unique<ScenarioRotationUpgrader>(c.rotationDue));
    if (c.fisheye) chain.addUpgrader(std::make_unique<NoFisheyeToFisheyeUpgrader>(true));
    int checks = 0;
    const std::string refused = c.refused;
    chain.setParseBackCheck([&](const std::string& text) {
      ++checks;
      return text.find(refused) == std::string::npos;
    });
    const std::string result = upgraded(chain, spaced);
    EXPECT_EQ(checks, c.checks) << c.what;
    for (const std::string& part : c.found) {
      EXPECT_NE(result.find(part), std::string::npos) << c.what << ": " << result;
    }
    for (const std::string& part : c.absent) {
      EXPECT_EQ(result.find(part), std::string::npos) << c.what << ": " << result;
    }
  }
}

// The data file through the chain on one parse: whether the rotation is due,
// what the chain and markRotationDone give one after the other.
TEST(ConfigUpgrader, TheDataFileIsUpgradedAndMarkedOnOneParse) {
  struct Case {
    const char* data;
    bool due;
    const char* text;
    const char* marked;
  };
  // The rotation pass is added as not due, yet rotationDue can be true: it is read from the data,
  // not from the chain. The marked text is the upgraded text plus the fusion key, and stays empty
  // when the marker is already there.
  const Case cases[] = {
      {"{}", true, "{\"perspectives\":[],\"scenarios\":null}",
       "{\"fusion\":null,\"perspectives\":[],\"scenarios\":null}"},
      {"null", true, "{\"perspectives\":[],\"scenarios\":null}",
       "{\"fusion\":null,\"perspectives\":[],\"scenarios\":null}"},
      {R"({"fusion": false, "scenarios": [{"id": 1, "filters": [5], "perspectives": [1]}]})", false,
       R"({"fusion":false,"perspectives":[],"scenarios":[{"filters":[],"id":1}]})", ""},
  };
  for (const Case& c : cases) {
    CompositeUpgrader chain;
    chain.addUpgrader(std::make_unique<PerspectiveRotationUpgrader>());
    chain.addUpgrader(std::make_unique<ScenarioRotationUpgrader>(false));
    chain.addUpgrader(std::make_unique<NoFisheyeToFisheyeUpgrader>(true));
    const UpgradedData data = upgradeData(chain, c.data, Configuration());
    EXPECT_EQ(data.rotationDue, c.due) << c.data;
    EXPECT_EQ(data.text, c.text) << c.data;
    EXPECT_EQ(data.marked, c.marked) << c.data;
  }
  // A chain that does not touch the text leaves it as it was.
  CompositeUpgrader untouched;
  untouched.addUpgrader(std::make_unique<ScenarioRotationUpgrader>(false));
  EXPECT_EQ(upgradeData(untouched, R"({ "note" : 1 })", Configuration()).text, R"({ "note" : 1 })");
  // Reading the marker needs a parsed object, so these throw even though the chain's one pass has
  // nothing to do.
  for (const char* bad : {"", "[1]", "{"}) {
    EXPECT_ANY_THROW(upgradeData(untouched, bad, Configuration())) << bad;
  }
}

}  // namespace
}  // namespace scw
