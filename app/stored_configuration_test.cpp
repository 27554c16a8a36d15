/*
 * Runs the start-up steps for stored files against a temporary device root and checks both of
 * their results: the messages posted on the channel and the files left on disk. The fixture starts
 * the channel, lays out a default configuration for each product kind and builds the capabilities
 * the parser needs. A test then writes the stored files, does one or more start-ups and compares.
 * Repeated start-ups within a test see the files of the one before, which is how one-time upgrades
 * are shown to happen once. Failing writes come from a replaceable file writer, which must be put
 * back afterwards.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <tuple>

#include "app/StoredConfiguration.h"
#include "app/bus/Channel.h"
#include "app/bus/testing/BusCollector.h"
#include "app/constants/Constants.h"
#include "app/json/Json.h"
#include "config/ConfigurationMessages.h"
#include "ovk/FileSys.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"

namespace scw {
namespace {

// Fixture shared by the tests below. startMessage and start do a whole start-up for a plain
// one-channel product, while product builds the device description for tests that call
// postStoredConfiguration themselves. The parser is initialised from parserSnapshot and policy, so
// these two have to stay declared before it.
class StoredConfiguration : public ::testing::Test {
 protected:
  void SetUp() override {
    Channel::start(500, false);
    Channel::registerReceiver(collector_);
    std::filesystem::create_directories(root_.at(localDataPath));
    // Each default carries its own name as "kind", so a test can tell from the resulting file
    // which one was chosen.
    for (const char* name : {"default", "fisheye", "two_channel", "four_channel", "radar", "missing_hardhat"}) {
      root_.writeFile(resourcesPath + "/scenarios/" + name + "_scw_config.json", defaultText(name));
    }
  }
  void TearDown() override {
    // Also needed when a test leaves early on a failed assertion: the writer it installed refers
    // to locals of that test, which are gone by now.
    setStoredFileWriterForTest(nullptr);
    Channel::unregisterReceiver(collector_);
    Channel::stop();
  }

  // In the compact, sorted form the upgraders leave unchanged.
  static std::string defaultText(const std::string& kind) {
    // Keys in alphabetical order and no spaces, so that a stored copy can be compared byte for
    // byte.
    return R"({"kind":")" + kind + R"(","perspectives":[],"scenarios":[]})";
  }

  // What the parser takes the device to be: one plain camera, source 1, which offers 1920x1080 and
  // nothing else. That single resolution is what makes a 640x480 overlay unsupported further down.
  static ParamSnapshot<ApplicationCapabilities, VideoCapabilities, RadarCapabilities, AnalyticsCapabilities>
  makeParserSnapshot() {
    ParamSnapshot<ApplicationCapabilities, VideoCapabilities, RadarCapabilities, AnalyticsCapabilities> snapshot;
    VideoSourceParams& source = snapshot.get<VideoCapabilities>().sources[1];
    source.isFisheye = false;
    source.isPtz = false;
    source.resolutions = {{1920, 1080}};
    snapshot.get<AnalyticsCapabilities>().maxConcurrentDetectorChannels = 1;
    snapshot.get<ApplicationCapabilities>().supportTimeInArea = true;
    snapshot.get<ApplicationCapabilities>().canDrawInSpecifiedResolutions = true;
    return snapshot;
  }

  // One start-up's configuration message as posted.
  std::shared_ptr<NewConfigurationMessage> startMessage() {
    // A receiver of its own for each call, because collector_ stays registered for the whole test
    // and may still hold the message of an earlier start. It is registered before the post so that
    // the message cannot slip by.
    auto receiver = std::make_shared<testing::BusCollector>();
    Channel::registerReceiver(receiver);
    postStoredConfiguration(product(1, false, false, "X"), parser);
    const auto message =
        std::dynamic_pointer_cast<NewConfigurationMessage>(receiver->waitFor(NewConfigurationMessage::type));
    Channel::unregisterReceiver(receiver);
    EXPECT_NE(message, nullptr);
    return message;
  }
  Configuration start() {
    const auto message = startMessage();
    // After a failure callers get an empty configuration; their at(0) then throws instead of
    // reading past the end.
    return message ? message->getConfiguration() : Configuration();
  }

  static StoredConfigurationSnapshot product(int channels, bool fisheye, bool radar, const char* serial) {
    StoredConfigurationSnapshot snapshot;
    // Source ids begin at 1, and at least one source is made: 4 channels give sources 1 to 4, and
    // 0 channels would still give source 1, while the total below keeps the number passed in.
    for (int id = 1; id <= std::max(channels, 1); ++id) {
      snapshot.get<VideoCapabilities>().sources[id].isFisheye = fisheye;
    }
    if (radar) snapshot.get<RadarCapabilities>().sources[2].radarId = 2;
    snapshot.get<DeviceInfo>().totalNumberOfVideoChannels = channels;
    snapshot.get<DeviceInfo>().serialNumber = std::string(serial);
    snapshot.get<ApplicationCapabilities>().supportTimeInArea = true;
    snapshot.get<FeatureFlags>().isTimeInAreaEnabled.alwaysOn = true;
    return snapshot;
  }

  ParamSnapshot<ApplicationCapabilities, VideoCapabilities, RadarCapabilities, AnalyticsCapabilities> parserSnapshot =
      makeParserSnapshot();
  ClassificationConfigurationPolicy policy{{"human"}, true, false};
  ConfigParser parser{parserSnapshot, policy};
  ovk::testing::TempDeviceRoot root_;
  std::shared_ptr<testing::BusCollector> collector_ = std::make_shared<testing::BusCollector>();
};

// With no stored file, the device description picks the default to copy. The first two cases
// differ only in the fisheye flag, which shows that fisheye wins over radar. The lower-case serial
// number is not recognised and gets "default", as does a count of 3 channels, for which there is
// no default of its own.
TEST_F(StoredConfiguration, AbsentConfigurationIsCreatedFromTheProductsDefault) {
  struct Case {
    int channels;
    bool fisheye, radar;
    const char* serial;
    const char* kind;
  };
  const Case cases[] = {
      {1, true, true, "X", "fisheye"},  // fisheye is tested first
      {1, false, true, "X", "radar"},
      {2, false, false, "X", "two_channel"},
      {4, false, false, "X", "four_channel"},
      {1, false, false, "KT4410", "missing_hardhat"},
      {1, false, false, "RM2290-HV", "missing_hardhat"},
      {1, false, false, "kt4410", "default"},
      {3, false, false, "X", "default"},
  };
  for (const auto& c : cases) {
    // Otherwise the copy made for the previous case would be taken as the stored configuration and
    // no default would be chosen.
    std::filesystem::remove(root_.at(configFilePath));
    postStoredConfiguration(product(c.channels, c.fisheye, c.radar, c.serial), parser);
    EXPECT_EQ(root_.readFile(configFilePath), defaultText(c.kind)) << c.kind;
  }
  EXPECT_NE(collector_->waitFor(NewConfigurationMessage::type), nullptr);
}

// Both files come out compact with their keys sorted, so "devices" moves before "scenarios" and
// "fusion" before "note". The values survive: an existing "fusion" of 2 is not reset to null.
TEST_F(StoredConfiguration, AStoredConfigurationIsRewrittenCompactAndTheDataFileKeptAsItIsBeside) {
  root_.writeFile(configFilePath, R"({"scenarios": [], "devices": []})");
  root_.writeFile(dataFilePath, R"({"note": 1, "fusion": 2})");
  postStoredConfiguration(product(1, false, false, "X"), parser);
  EXPECT_EQ(root_.readFile(configFilePath), R"({"devices":[],"scenarios":[]})");
  EXPECT_EQ(root_.readFile(dataFilePath), R"({"fusion":2,"note":1})");
}

// One camera turned by 180 degrees and a triangle with the corners (0.5, 0.25), (0.5, -0.5) and
// (-0.5, -0.5). The next two tests start from it with and without a data file, which decides
// whether the triangle is turned.
const char* const turnedOnce = R"({"devices": [{"id": 1, "type": "camera", "rotation": 180}], "scenarios": [
  {"id": 1, "name": "A", "type": "motion", "devices": [{"id": 1}], "filters": [],
   "triggers": [{"type": "includeArea", "vertices": [[0.5, 0.25], [0.5, -0.5], [-0.5, -0.5]]}]}]})";

// A start without a data file records that the stored configuration is
// current, so that a data file written later does not turn it.
TEST_F(StoredConfiguration, WithoutADataFileTheConfigurationIsRecordedCurrentAndNeverTurned) {
  root_.writeFile(configFilePath, turnedOnce);
  // Vertices are kept as a flat list, x and y in turn, so three corners make six numbers.
  const Config::VertexList asStored = {0.5, 0.25, 0.5, -0.5, -0.5, -0.5};
  // The first start writes the data file, and the second one finds it. Neither may turn the
  // triangle.
  for (int start = 0; start < 2; ++start) {
    EXPECT_EQ(this->start().getScenarios().motionScenarios.at(0).includeArea.vertices, asStored) << start;
    // The presence of "fusion", even as null, marks the configuration as current. A data file
    // without that key is what makes a start turn it, as the next test does with "{}".
    EXPECT_EQ(root_.readFile(dataFilePath), R"({"fusion":null})") << start;
  }
}

// The one-time rotation happens exactly once, whichever of its two writes fails.
TEST_F(StoredConfiguration, TheScenarioRotationIsNeitherLostNorDoneTwiceWhenAWriteFails) {
  // A half turn negates every coordinate: (0.5, 0.25) becomes (-0.5, -0.25). A second turn would
  // bring back the stored values, so turning twice would show here just as turning not at all
  // would.
  const Config::VertexList turned = {-0.5, -0.25, -0.5, 0.5, 0.5, 0.5};
  struct Case {
    const char* label;
    std::string failing;  // the path whose write fails at the first start
  };
  const Case cases[] = {{"no failure", ""}, {"configuration", configFilePath}, {"data", dataFilePath}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    root_.writeFile(configFilePath, turnedOnce);
    // A data file that exists but has no "fusion" key, the state in which the rotation is still
    // due.
    root_.writeFile(dataFilePath, "{}");
    const std::string stored = *root_.readFile(configFilePath);
    // Reports failure for the chosen path without touching that file and really writes the others.
    // It captures by reference, so it must not outlive this pass of the loop.
    setStoredFileWriterForTest([&](const std::string& path, const std::string& content) {
      return path != c.failing && ovk::FileSys::writeToFile(path, content);
    });
    // A failed write does not hold back the result: the configuration posted at this start is
    // turned already.
    EXPECT_EQ(start().getScenarios().motionScenarios.at(0).includeArea.vertices, turned);
    if (!c.failing.empty()) {
      // Whichever write fails, both files must end as they were. A turned configuration beside an
      // unmarked data file would be turned again at the next start, and a marked data file beside
      // an unturned configuration would lose the rotation.
      EXPECT_EQ(root_.readFile(configFilePath), stored);
      EXPECT_EQ(root_.readFile(dataFilePath), "{}");
    }
    setStoredFileWriterForTest(nullptr);
    // With writes working again, the first of these starts completes a rotation that failed above,
    // and the second must leave it alone. In the case without a failure both must leave it alone.
    for (int later = 0; later < 2; ++later) {
      EXPECT_EQ(start().getScenarios().motionScenarios.at(0).includeArea.vertices, turned);
      EXPECT_EQ(root_.readFile(dataFilePath), R"({"fusion":null})");
    }
  }
}

// setConfiguration posts one parse of the client's document: so does every start-up.
TEST_F(StoredConfiguration, PostedBarsAndTheStoredFileStayTheSameOverStartUps) {
  // Two bars seen by a camera turned by 90 degrees, so that a conversion applied once more at a
  // later start would move their end points.
  const std::string document = R"({"devices": [{"id": 1, "type": "camera", "rotation": 90}],
    "perspectives": [{"id": 1, "bars": [{"height": 180, "points": [[-0.5, -0.5], [0.5, -0.5]]},
                                        {"height": 180, "points": [[-0.2, 0.3], [0.2, 0.3]]}]}],
    "scenarios": [{"id": 1, "name": "A", "type": "motion", "devices": [{"id": 1}], "filters": [], "perspectives": [1],
                   "triggers": [{"type": "includeArea", "vertices": [[0.5, 0.25], [0.5, -0.5], [-0.5, -0.5]]}]}]})";
  const Json::Ptr decoded = Json::decode(document.c_str());
  // The expected bars come from a single direct parse of the document, without any file or
  // start-up in between.
  const std::vector<Config::PerspectiveBar> asSet =
      parser.parse(decoded.get()).configuration.getPerspectives().at(1).bars;
  root_.writeFile(configFilePath, document);
  std::optional<std::string> afterFirst;
  // The first run may rewrite the file in its stored form. The later two read that rewritten file,
  // so they show whether the bars or the text drift from start to start.
  for (int run = 0; run < 3; ++run) {
    const std::vector<Config::PerspectiveBar> posted = start().getPerspectives().at(1).bars;
    // Fatal, because the loop below indexes both lists with the same counter.
    ASSERT_EQ(posted.size(), asSet.size());
    for (std::size_t i = 0; i < posted.size(); ++i) {
      // Compares the four coordinates exactly, with no tolerance, so that even a small rounding
      // change on the way through the file is caught.
      EXPECT_EQ(std::tie(posted[i].x1, posted[i].y1, posted[i].x2, posted[i].y2),
                std::tie(asSet[i].x1, asSet[i].y1, asSet[i].x2, asSet[i].y2))
          << "run " << run << " bar " << i;
    }
    if (run == 0) afterFirst = root_.readFile(configFilePath);
    EXPECT_EQ(root_.readFile(configFilePath), afterFirst);
  }
}

// The camera offers only 1920x1080, so an overlay that asks for 640x480 is dropped together with
// the scenario's reference to it. The scenario itself is still posted.
TEST_F(StoredConfiguration, AnUnsupportedOverlayResolutionIsNotPosted) {
  root_.writeFile(configFilePath, R"({"devices": [{"id": 1, "type": "camera", "rotation": 0}],
    "metadataOverlay": [{"id": 1, "resolutions": ["640x480"]}],
    "scenarios": [{"id": 1, "name": "A", "type": "motion", "devices": [{"id": 1}], "filters": [], "metadataOverlay": 1,
                   "triggers": [{"type": "includeArea", "vertices": [[0.5, 0.25], [0.5, -0.5], [-0.5, -0.5]]}]}]})");
  // Has to exist before the start, whose warning it is to collect.
  ovk::log::CaptureForTest log;
  const Configuration posted = start();
  EXPECT_TRUE(log.contains(LOG_WARNING, "Config contains unsupported resolution, stream drawing disabled\n"));
  EXPECT_FALSE(posted.getStreamDrawing(1).has_value());
  ASSERT_EQ(posted.getScenarios().motionScenarios.size(), 1u);
  EXPECT_FALSE(posted.getScenarios().motionScenarios[0].metadataOverlay.has_value());
}

// A vertex outside the scene, which the API now refuses, does not drop what
// was stored: the configuration is posted and kept as it was.
TEST_F(StoredConfiguration, AVertexOutsideTheSceneIsKeptWithAWarning) {
  // The first corner has an x of 5.0, while the other coordinates lie between -0.5 and 0.5.
  const std::string stored = R"({"devices": [{"id": 1, "type": "camera", "rotation": 0}],
    "scenarios": [{"id": 1, "name": "A", "type": "motion", "devices": [{"id": 1}], "filters": [],
                   "triggers": [{"type": "includeArea", "vertices": [[5.0, 0.25], [0.5, -0.5], [-0.5, -0.5]]}]}]})";
  root_.writeFile(configFilePath, stored);
  ovk::log::CaptureForTest log;
  const Configuration posted = start();
  EXPECT_TRUE(log.contains(LOG_WARNING,
                           "Config has a vertex outside the scene, kept as stored: A vertex of the include area of "
                           "scenario 1 is outside the scene\n"));
  ASSERT_EQ(posted.getScenarios().motionScenarios.size(), 1u);
  // The list is flat, so index 0 is the x of the first corner.
  EXPECT_EQ(posted.getScenarios().motionScenarios[0].includeArea.vertices.at(0), 5.0);
  // Looks for the value in the text because the file may be rewritten compact. No other number in
  // the document contains "5.0", and a file that cannot be read counts as not containing it.
  EXPECT_NE(root_.readFile(configFilePath).value_or("").find("5.0"), std::string::npos);
}

// Start-up parses the stored document more than once (the upgrades' checks,
// the final parse); what the rules find in it is said once.
TEST_F(StoredConfiguration, AStoredConfigurationThatBreaksARuleRunsAsStoredWithOneWarning) {
  // The name is 16 characters long, which the rules refuse. Everything else in the document is
  // valid, so the warning can only be about the name.
  root_.writeFile(configFilePath, R"({"devices": [{"id": 1, "type": "camera", "rotation": 0}],
    "scenarios": [{"id": 1, "name": "Sixteen chars...", "type": "motion", "devices": [{"id": 1}], "filters": [],
                   "triggers": [{"type": "includeArea", "vertices": [[0.5, 0.25], [0.5, -0.5], [-0.5, -0.5]]}]}]})");
  ovk::log::CaptureForTest log;
  const Configuration posted = start();
  // Counted rather than just looked for, since a warning from each parse would also satisfy a
  // plain search.
  EXPECT_EQ(log.count(LOG_WARNING, "The name of a scenario is too long\n"), 1);
  ASSERT_EQ(posted.getScenarios().motionScenarios.size(), 1u);
  EXPECT_EQ(posted.getScenarios().motionScenarios[0].name, "Sixteen chars...");
}

// Counting files of scenarios the start does not run go only where the
// stored configuration runs as it was and no earlier one is kept aside: then
// they are a removal's leftovers, which a scenario added back must not read.
TEST_F(StoredConfiguration, OtherScenariosCountingFilesGoOnlyWhereTheStoredConfigurationRunsAsItWas) {
  using Others = NewConfigurationMessage::OthersCountingFiles;
  // A valid document whose name is short enough. The one below differs from it only in the
  // scenario's name, so the name alone accounts for the different result.
  const char* const motion = R"({"devices": [{"id": 1, "type": "camera", "rotation": 0}],
    "scenarios": [{"id": 1, "name": "Area", "type": "motion", "devices": [{"id": 1}], "filters": [],
                   "triggers": [{"type": "includeArea", "vertices": [[0.5, 0.25], [0.5, -0.5], [-0.5, -0.5]]}]}]})";
  const char* const breaksARule = R"({"devices": [{"id": 1, "type": "camera", "rotation": 0}],
    "scenarios": [{"id": 1, "name": "Sixteen chars...", "type": "motion", "devices": [{"id": 1}], "filters": [],
                   "triggers": [{"type": "includeArea", "vertices": [[0.5, 0.25], [0.5, -0.5], [-0.5, -0.5]]}]}]})";
  struct Case {
    const char* what;
    const char* stored;  // nothing: no configuration stored
    bool keptAside;      // an earlier one moved aside is there
    // Only the first case meets all the conditions: a configuration is stored, it parses, it
    // breaks no rule and nothing is kept aside. Each of the others misses one of them and must
    // answer Keep, because the files might still belong to scenarios that are not running now.
    Others others;
  } const cases[] = {
      {"stored and running as it was", motion, false, Others::Remove},
      {"none stored: the default runs", nullptr, false, Others::Keep},
      {"stored, breaking a rule", breaksARule, false, Others::Keep},
      {"stored, not parsed", "{\"scenarios\": [", false, Others::Keep},
      {"stored, with an earlier one kept aside", motion, true, Others::Keep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the stored file and the one kept aside, so that neither carries over from the
    // previous case and changes the answer.
    for (const char* name : {"", ".corrupt.1"}) std::filesystem::remove(root_.at(configFilePath + name));
    if (c.stored) root_.writeFile(configFilePath, c.stored);
    if (c.keptAside) root_.writeFile(configFilePath + ".corrupt.1", "{");
    // Takes in the lines that the broken documents cause; its content is not checked.
    ovk::log::CaptureForTest quiet;
    const auto message = startMessage();
    // Fatal, because the message is dereferenced next.
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->othersCountingFiles(), c.others);
  }
}

TEST_F(StoredConfiguration, AConfigurationThatCannotBeReadEndsStartUpAndStaysAsItWas) {
  // A directory in its place exists but cannot be read as a file, even by root.
  std::filesystem::create_directories(root_.at(configFilePath));
  // A file that exists but yields no content must not be treated as absent: that would put a
  // default in place of what the user stored. The start ends with an exception instead.
  EXPECT_THROW(postStoredConfiguration(product(1, false, false, "X"), parser), std::bad_optional_access);
  EXPECT_TRUE(std::filesystem::is_directory(root_.at(configFilePath)));
}

// Nothing is stored and the product is a plain one-channel device, so the start needs exactly the
// default removed here. Without it there is no configuration to run, and the start ends with the
// same exception as above.
TEST_F(StoredConfiguration, AMissingDefaultEndsStartUp) {
  std::filesystem::remove(root_.at(resourcesPath + "/scenarios/default_scw_config.json"));
  EXPECT_THROW(postStoredConfiguration(product(1, false, false, "X"), parser), std::bad_optional_access);
}

// Three states of the options file. A readable one is used and left untouched, spaces included. An
// absent one is created from the defaults without a warning, since that is normal on a first
// start. A broken one is replaced by the same defaults, with a warning.
TEST_F(StoredConfiguration, OverlayOptionsAreReadOrReplacedByTheDefaults) {
  struct Case {
    const char* stored;  // null: no file
    bool trail, boundingBox;
    const char* fileAfter;
    bool warned;
  };
  const char* defaults = R"({"trail": {"isActive": false}, "boundingBox": {"isActive": true}})";
  const Case cases[] = {
      {R"({"trail": {"isActive": true}, "boundingBox": {"isActive": false}})", true, false,
       R"({"trail": {"isActive": true}, "boundingBox": {"isActive": false}})", false},
      {nullptr, false, true, defaults, false},
      {"{broken", false, true, defaults, true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(root_.at(metadataOverlayOptionsFilePath));
    if (c.stored) root_.writeFile(metadataOverlayOptionsFilePath, c.stored);
    ovk::log::CaptureForTest log;
    // A new receiver for each case, so that the message examined is the one posted for this file
    // and not one from the case before.
    auto receiver = std::make_shared<testing::BusCollector>();
    Channel::registerReceiver(receiver);
    postMetadataOverlayOptions();
    const auto message = std::dynamic_pointer_cast<NewMetadataOverlayOptionsMessage>(
        receiver->waitFor(NewMetadataOverlayOptionsMessage::type));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->getOptions().trail, c.trail);
    EXPECT_EQ(message->getOptions().boundingBox, c.boundingBox);
    EXPECT_EQ(root_.readFile(metadataOverlayOptionsFilePath), c.fileAfter);
    // Compared with the flag instead of just expected, so the two cases without a broken file also
    // check that no such warning appears.
    EXPECT_EQ(log.contains(LOG_WARNING,
                           "Metadata overlay options file is corrupt, creating a new file with default settings. "
                           "Error: Could not unpack metadata overlay options. \n"),
              c.warned);
    Channel::unregisterReceiver(receiver);
  }
}

// A write cut short between staging its new content beside a file and
// putting it in place (a kill) leaves that content there; the next start
// removes it, says so in one line, and runs the last document written whole.
TEST_F(StoredConfiguration, AStartRemovesWhatWritesCutShortLeftStagedAndKeepsEverythingElse) {
  // This file lies with the program's resources and not with the local data, and its path is
  // handed to the clean-up by the caller.
  const std::string fusion = resourcesPath + "/fusion/default_config.json";
  struct Case {
    std::string path;
    bool removed;
  };
  // Staged content is recognised by a known file's path, a dot and exactly six letters or digits.
  // ".Ab3xZ9" fits. ".Ab3xZ9a" is one too long, ".bak" is too short, ".Ab-xZ9" has a hyphen and
  // "_Ab3xZ9" lacks the dot. The last three entries have a fitting ending but follow a path that
  // is not among the known ones, so they stay as well.
  const Case cases[] = {
      {configFilePath + ".Ab3xZ9", true},
      {configFilePath + ".0b3xZ1", true},
      {metadataOverlayOptionsFilePath + ".q1W2e3", true},
      {dataFilePath + ".ZZZZZZ", true},
      {featureFlagsFilePath + ".a1b2c3", true},
      {paramsFilePath + ".Pp9Qq8", true},
      {crosslineCountingAccumulationPrefix + "3.json.Kx81Qa", true},
      {fusion + ".Tt5Yy6", true},
      {brokerAlarmsFilePath + ".r7S8t9", true},
      // What a user or another part of the program may keep there.
      {configFilePath, false},
      {crosslineCountingAccumulationPrefix + "3.json", false},
      {configFilePath + ".bak", false},
      {configFilePath + ".Ab3xZ9a", false},
      {configFilePath + ".Ab-xZ9", false},
      {configFilePath + "_Ab3xZ9", false},
      {configFilePath + ".corrupt.1", false},
      {localDataPath + "/notes.txt.Ab3xZ9", false},
      {iddDataFilePath + ".Ab3xZ9", false},
      {accumulatedCountsPath + "/other.json.Ab3xZ9", false},
  };
  const char* stored = R"({"devices":[],"scenarios":[]})";
  const char* cutShort = R"({"devices":[{"id":1,"type":"camera"}],"scenarios":[]})";
  // Only the configuration itself gets the document without devices. All the other files name a
  // camera, so running one of them by mistake would show in the device check near the end.
  for (const Case& c : cases) root_.writeFile(c.path, c.path == configFilePath ? stored : cutShort);
  // Names of staged content that are not files stay too.
  std::filesystem::create_directories(root_.at(configFilePath + ".Dd4Ee5"));
  // The name fits the pattern, but this is a link to the live configuration. It must stay a link,
  // and its target must not be removed through it.
  std::filesystem::create_symlink(root_.at(configFilePath), root_.at(configFilePath + ".Ll4Mm5"));

  ovk::log::CaptureForTest log;
  removeCutShortWrites(fusion);
  // A set, because the log line names the removed paths in sorted order, which is not the order of
  // the table.
  std::set<std::string> removedPaths;
  for (const Case& c : cases) {
    EXPECT_EQ(std::filesystem::exists(root_.at(c.path)), !c.removed) << c.path;
    if (c.removed) removedPaths.insert(c.path);
  }
  std::string removed;
  // Joins the paths with ", " and no leading separator, to rebuild the expected line exactly.
  for (const std::string& path : removedPaths) removed += (removed.empty() ? "" : ", ") + path;
  EXPECT_TRUE(std::filesystem::is_directory(root_.at(configFilePath + ".Dd4Ee5")));
  EXPECT_TRUE(std::filesystem::is_symlink(root_.at(configFilePath + ".Ll4Mm5")));
  // One line for all the removals together, not one for each file.
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.contains(LOG_INFO, "Removed what writes cut short left staged: " + removed + "\n"));

  EXPECT_TRUE(start().getDevices().empty()) << "the last configuration written whole runs";
  // The start leaves the text unchanged, as it is compact and sorted already.
  EXPECT_EQ(root_.readFile(configFilePath), stored);
  log.clear();
  // A second clean-up finds nothing that fits. The directory and the link are still there, so this
  // also shows that they are passed over without a log line.
  removeCutShortWrites(fusion);
  EXPECT_TRUE(log.lines().empty()) << "nothing is left to remove";
}

}  // namespace
}  // namespace scw
