#include <gtest/gtest.h>
#include <syslog.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/handlers/ConfigurationHandlers.h"
#include "app/constants/Constants.h"
#include "config/ConfigurationMessages.h"
#include "counting/state/ScenarioSetups.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"

namespace {

using namespace scw;

using scw::configFilePath;
using scw::supportedApiVersions;

scw::ConfigParser makeParser() {
  scw::ParamSnapshot<scw::ApplicationCapabilities, scw::VideoCapabilities, scw::RadarCapabilities,
                     scw::AnalyticsCapabilities>
      snapshot;
  // 1280x720 has to stay out of this list: withWarning asks for it and expects to be refused.
  snapshot.get<scw::VideoCapabilities>().sources[1].resolutions = {{1920, 1080}, {640, 480}};
  snapshot.get<scw::VideoCapabilities>().sources[1].isFisheye = false;
  snapshot.get<scw::VideoCapabilities>().sources[1].isPtz = false;
  snapshot.get<scw::AnalyticsCapabilities>().maxConcurrentDetectorChannels = 1;
  snapshot.get<scw::ApplicationCapabilities>().supportTimeInArea = true;
  snapshot.get<scw::ApplicationCapabilities>().canDrawInSpecifiedResolutions = true;
  return scw::ConfigParser(snapshot, scw::ClassificationConfigurationPolicy({"human", "car"}, true, false));
}

// A motion scenario with one coordinate of many digits.
const std::string motion =
    R"({"devices": [{"id": 1, "type": "camera", "rotation": 0}], "scenarios": [{"id": 1, "name": "Area", "type": "motion", "devices": [{"id": 1}], "filters": [], "triggers": [{"type": "includeArea", "vertices": [[-0.5, -0.5], [-0.5, 0.5], [0.5, 0.5], [0.123456, -0.5]]}]}]})";
// What motion looks like once stored: 0.123456 has become 0.1235 and the shorter numbers are
// unchanged. Files and replies are compared with it as text, so member order and spacing count
// too.
const std::string motionStored =
    R"({"devices": [{"id": 1, "type": "camera", "rotation": 0}], "scenarios": [{"id": 1, "name": "Area", "type": "motion", "devices": [{"id": 1}], "filters": [], "triggers": [{"type": "includeArea", "vertices": [[-0.5, -0.5], [-0.5, 0.5], [0.5, 0.5], [0.1235, -0.5]]}]}]})";
// The motion scenario with the coordinate of many digits replaced.
std::string motionWith(const std::string& x) {
  std::string document = motion;
  // 8 is the length of "0.123456". That text must occur in motion, as replace throws when find
  // returns npos.
  return document.replace(document.find("0.123456"), 8, x);
}
// Rounded to 4 significant digits this is 1.0, which lies on the limit and not beyond it. These
// constants are built during static initialisation, which runs from top to bottom, so motion has
// to stay above them.
const std::string justOutside = motionWith("1.00001");
// The next double above 1.0, the smallest step over the limit that a double can express.
const std::string justOutsideAtFullPrecision = motionWith("1.0000000000000002");
// A member beside the configuration whose stored form (1.798e308) is no number.
const std::string largestDouble =
    R"({"note": 1.7976931348623157e308, )" + motion.substr(1);

// An overlay resolution the camera does not offer: a warning, not an error.
const std::string withWarning =
    R"({"devices": [{"id": 1, "type": "camera", "rotation": 0}], "metadataOverlay": [{"id": 1, "drawOnAllResolutions": false, "resolutions": ["1280x720"]}], "scenarios": [{"id": 1, "name": "Area", "type": "motion", "devices": [{"id": 1}], "metadataOverlay": 1, "filters": [], "triggers": [{"type": "includeArea", "vertices": [[-0.5, -0.5], [-0.5, 0.5], [0.5, 0.5]]}]}]})";

// Two perspective bars 0.00002 apart, with different ratios: apart at full
// precision, at the same position once stored with 4 significant digits.
const std::string barsThatRoundTogether =
    R"({"devices": [{"id": 1, "type": "camera", "rotation": 0}], "perspectives": [{"id": 1, "bars": [{"height": 180, "points": [[0.0, -0.8], [0.0, -0.6]]}, {"height": 180, "points": [[0.2, -0.79998], [0.2, -0.69998]]}]}], "scenarios": [{"id": 1, "name": "Area", "type": "motion", "devices": [{"id": 1}], "perspectives": [1], "filters": [], "triggers": [{"type": "includeArea", "vertices": [[-0.5, -0.5], [-0.5, 0.5], [0.5, 0.5]]}]}]})";

// A scenario name of 17 characters: a broken rule, which a configuration
// stored before the rule may hold.
const std::string nameTooLong =
    R"({"devices": [{"id": 1, "type": "camera", "rotation": 0}], "scenarios": [{"id": 1, "name": "Seventeen letters", "type": "motion", "devices": [{"id": 1}], "filters": [], "triggers": [{"type": "includeArea", "vertices": [[-0.5, -0.5], [-0.5, 0.5], [0.5, 0.5]]}]}]})";

// A vertex beyond the advertised maxPosX of 1.0.
const std::string outsideTheScene =
    R"({"devices": [{"id": 1, "type": "camera", "rotation": 0}], "scenarios": [{"id": 4, "name": "Area", "type": "motion", "devices": [{"id": 1}], "filters": [], "triggers": [{"type": "includeArea", "vertices": [[-0.5, -0.5], [-0.5, 0.5], [5.0, 0.5]]}]}]})";

// The params go in as raw JSON, so a caller can send an array or broken text as it is. A null
// pointer leaves the member out altogether.
std::string request(const std::string& method, const std::string& version, const char* params) {
  return R"({"apiVersion": ")" + version + R"(", "context": "c", "method": ")" + method + "\"" +
         (params != nullptr ? std::string(R"(, "params": )") + params : std::string()) + "}";
}

// The version is the one expected in the reply, not the one requested: a request for 2.0 is
// answered with 1.6.
std::string error(const std::string& method, const std::string& version, const std::string& code,
                  const std::string& message) {
  return R"({"apiVersion": ")" + version + R"(", "context": "c", "method": ")" + method +
         R"(", "error": {"code": ")" + code + R"(", "message": ")" + message + "\"}}";
}

// The version is fixed, since requests for 1.0 or 1.2 are answered with 1.6 as well. The data is
// raw JSON and is not quoted.
std::string success(const std::string& method, const std::string& data) {
  return R"({"apiVersion": "1.6", "context": "c", "method": ")" + method + R"(", "data": )" + data + "}";
}

const char* const unsupported = "The requested version of the application is not supported.";
const char* const internal = "An error occurred inside the application.";

// GoogleTest builds a new fixture for each test, so the root and the messages start empty there.
// The rows of one test share them, and the loops have to reset what a row before may have left.
class ConfigurationMethods : public ::testing::Test {
 protected:
  std::vector<std::shared_ptr<Message>> posted_;
  // Hands every message on whose store step succeeds, as the bus does.
  MessagePoster poster_ = [this](std::shared_ptr<Message> m, const StoreStep& store) {
    // An empty store step counts as success. When the step fails the message is dropped, which is
    // how a test sees that nothing runs that was not stored.
    if (store && !store()) return false;
    posted_.push_back(std::move(m));
    return true;
  };
  // The handlers are given the plain configFilePath and their writes still appear in
  // root_.readFile, so this root must exist while a handler runs.
  ovk::testing::TempDeviceRoot root_;
  scw::ConfigParser parser_ = makeParser();
};

// Each row sends one request and checks reply, file and messages. A refused document must leave
// "old" in the file and post nothing; an accepted one must leave its rounded form and post one
// message.
TEST_F(ConfigurationMethods, SetConfigurationStoresAndPostsOnlyWhatPassesTheParser) {
  struct Case {
    const char* name;
    std::string version;
    const char* params;
    // Empty when the text is not compared; the row then still requires that the reply carries no
    // data member.
    std::string reply;
    // A row with true here has to send motion, because its file is compared with motionStored.
    bool stored;
  };
  const std::string m = "setConfiguration";
  // A document has to pass both as sent and as stored. In barsThatRoundTogether -0.79998 becomes
  // -0.8 and -0.69998 becomes -0.7, so two bars of height 180 both start at -0.8, one 0.2 long and
  // the other 0.1: a contradiction that exists only after rounding. The justOutside rows are the
  // reverse, wrong only before rounding.
  const Case cases[] = {
      {"accepted, reals kept to 4 digits", "1.2", motion.c_str(), success(m, "{}"), true},
      {"major 2", "2.0", motion.c_str(), error(m, "1.6", "2000", unsupported), false},
      {"minor too high", "1.7", motion.c_str(), error(m, "1.6", "2000", unsupported), false},
      {"unreadable version", "1.x", motion.c_str(), error(m, "1.6", "2000", unsupported), false},
      {"no params", "1.6", nullptr, error(m, "1.6", "2003", "A mandatory parameter is missing"), false},
      {"a warning refuses", "1.6", withWarning.c_str(),
       error(m, "1.6", "2004", "An overlay resolution is invalid"), false},
      {"a vertex outside the scene refuses", "1.6", outsideTheScene.c_str(),
       error(m, "1.6", "2004", "A vertex of the include area of scenario 4 is outside the scene"), false},
      {"not a document", "1.6", "[1]", "", false},
      {"two bars judged as they will be stored", "1.6", barsThatRoundTogether.c_str(),
       error(m, "1.6", "2002", "Two perspective bars at the same position contradict eachother"), false},
      {"a broken rule refuses", "1.6", nameTooLong.c_str(),
       error(m, "1.6", "2004", "The name of a scenario is too long"), false},
      // Judged as sent too: stored, either would be 1.0, inside the scene.
      {"a vertex just outside the scene refuses", "1.6", justOutside.c_str(),
       error(m, "1.6", "2004", "A vertex of the include area of scenario 1 is outside the scene"), false},
      {"a vertex outside by the last bit refuses", "1.6", justOutsideAtFullPrecision.c_str(),
       error(m, "1.6", "2004", "A vertex of the include area of scenario 1 is outside the scene"), false},
      {"a real its stored form cannot hold refuses", "1.6", largestDouble.c_str(),
       error(m, "1.6", "2004", "The number 1.7976931348623157e+308 cannot be stored with 4 significant digits"),
       false},
  };
  for (const Case& c : cases) {
    // Written anew for each row, or the document of an accepted row would still be there for the
    // next one. The old text is no JSON, so storing must not depend on reading the previous file.
    root_.writeFile(configFilePath, "old");
    posted_.clear();
    // The null stands in the latch's place, so the request does not wait for start-up.
    CGI_MethodHandlerSetConfig handler(supportedApiVersions, configFilePath, parser_, nullptr, poster_);
    const std::string reply = handler.handle(request(m, c.version, c.params));
    if (!c.reply.empty()) {
      EXPECT_EQ(reply, c.reply) << c.name;
    }
    EXPECT_EQ(reply.find("\"data\"") != std::string::npos, c.stored) << c.name << ": " << reply;
    EXPECT_EQ(*root_.readFile(configFilePath), c.stored ? motionStored : "old") << c.name;
    // An ASSERT, because posted_[0] is read below and must exist.
    ASSERT_EQ(posted_.size(), c.stored ? 1u : 0u) << c.name;
    if (c.stored) {
      // The type is checked first because static_cast does not check it.
      ASSERT_EQ(posted_[0]->getType(), scw::NewConfigurationMessage::type);
      const auto& message = static_cast<const scw::NewConfigurationMessage&>(*posted_[0]);
      EXPECT_EQ(message.getConfiguration().getAllScenarios().size(), 1u);
    }
  }
}

// Not stored, not run: the next start would run the stored one.
TEST_F(ConfigurationMethods, SetConfigurationThatCannotBeStoredAnswers1000AndPostsNothing) {
  // The directory does not exist, so the write fails. The document itself is valid, which leaves
  // the store step as the reason for the 1000.
  CGI_MethodHandlerSetConfig handler(supportedApiVersions, "/no/such/dir/config.json", parser_, nullptr, poster_);
  EXPECT_EQ(handler.handle(request("setConfiguration", "1.6", motion.c_str())),
            error("setConfiguration", "1.6", "1000", internal));
  EXPECT_TRUE(posted_.empty());
}

// The setups of a configuration's counting scenarios go on file before it
// is stored, so that no start reads a file of a removed scenario as one
// added back's: a configuration whose setups cannot go on file is neither
// stored nor run.
TEST_F(ConfigurationMethods, SetConfigurationStoresNothingWhoseCountingSetupsCannotBeRecorded) {
  // The type "crosslinecounting" and the id 2 come back as the keys of the setups record checked
  // at the end of this test.
  const std::string counting =
      R"({"devices": [{"id": 1, "type": "camera", "rotation": 0}], "scenarios": [{"id": 2, "name": "Count", "type": "crosslinecounting", "devices": [{"id": 1}], "filters": [], "objectClassifications": [{"type": "human"}], "triggers": [{"type": "countingLine", "vertices": [[0.0, -0.9], [0.0, 0.9]], "countingDirection": "leftToRight"}]}]})";
  // The instance is shared by the whole process, so it is loaded once this test's root is in place
  // and before a handler uses it.
  ScenarioSetups::instance().load();
  root_.writeFile(configFilePath, "old");
  // The folder refuses every write (root writes into any folder, whatever its mode).
  const std::string folder = root_.at(localDataPath);
  // The folder moves away with its contents and a plain file takes its path. Nothing can be
  // created below a plain file, whoever the user is.
  std::filesystem::rename(folder, folder + ".away");
  root_.writeFile(localDataPath, "x");
  CGI_MethodHandlerSetConfig handler(supportedApiVersions, configFilePath, parser_, nullptr, poster_);
  EXPECT_EQ(handler.handle(request("setConfiguration", "1.6", counting.c_str())),
            error("setConfiguration", "1.6", "1000", internal));
  // The plain file has to go first, since a directory cannot be renamed onto a file. The folder
  // must be back before the checks and the second half of the test.
  std::filesystem::remove(folder);
  std::filesystem::rename(folder + ".away", folder);
  EXPECT_EQ(*root_.readFile(configFilePath), "old");
  EXPECT_TRUE(posted_.empty());

  // Something that is no file at the record's or its copy's path is set
  // aside, and stops no configuration.
  for (const std::string* path : {&scenarioSetupsFilePath, &scenarioSetupsCopyFilePath}) {
    std::filesystem::remove_all(root_.at(*path));
    // Creating the child makes the path itself a directory that is not empty, so a file can
    // neither be opened for writing there nor be renamed onto it.
    std::filesystem::create_directories(root_.at(*path + "/in-the-way"));
    ovk::log::CaptureForTest log;
    // This is the handler that answered 1000 above, so a failed store must not stop later
    // requests.
    EXPECT_EQ(handler.handle(request("setConfiguration", "1.6", counting.c_str())), success("setConfiguration", "{}"));
    EXPECT_TRUE(log.contains(LOG_WARNING, "Not a regular file at " + *path + ": set aside as " + *path + ".aside.1\n"));
    // The child shows that the directory was moved with its contents and not cleared.
    EXPECT_TRUE(std::filesystem::exists(root_.at(*path + ".aside.1/in-the-way")));
    // value_or turns an absent file into a failed search instead of a read through an empty
    // optional. The blocked path must hold the new record in both rounds, for the record and for
    // its copy.
    const std::string record = root_.readFile(*path).value_or("");
    EXPECT_NE(record.find(R"({"crosslinecounting":{"2":{"setup":)"), std::string::npos) << record;
  }
  // One message for each accepted request of the loop; the refused one before it added none.
  EXPECT_EQ(posted_.size(), 2u);
}

// Reading is more lenient than storing. The long name and the odd overlay resolution are refused
// when sent, but answered when they are already on file, and the two bars pass because the stored
// text is judged at its full precision. Text that does not parse gives 1000.
TEST_F(ConfigurationMethods, GetConfigurationAnswersTheStoredDocumentWhenItParses) {
  struct Case {
    const char* name;
    const char* stored;  // null: no file
    std::string version;
    // When empty, the reply only has to carry a data object that begins with "devices".
    std::string reply;
  };
  const std::string m = "getConfiguration";
  const Case cases[] = {
      {"stored, 4 digits", motion.c_str(), "1.0", success(m, motionStored)},
      {"a stored warning is still answered", withWarning.c_str(), "1.6", ""},
      {"a stored broken rule runs, so it is answered", nameTooLong.c_str(), "1.6", ""},
      {"bars stored apart at full precision", barsThatRoundTogether.c_str(), "1.6", ""},
      {"missing", nullptr, "1.6", error(m, "1.6", "1000", internal)},
      {"damaged", "{\"devices\": [", "1.6", error(m, "1.6", "1000", internal)},
      {"parser errors", R"({"devices": 5})", "1.6", error(m, "1.6", "1000", internal)},
      {"major 2", motion.c_str(), "2.0", error(m, "1.6", "2000", unsupported)},
  };
  for (const Case& c : cases) {
    if (c.stored != nullptr) {
      root_.writeFile(configFilePath, c.stored);
    } else {
      // Needed because the rows before have left a file; remove does not throw when there is none.
      std::filesystem::remove(root_.at(configFilePath));
    }
    CGI_MethodHandlerGetConfig handler(supportedApiVersions, configFilePath, parser_);
    // Every row sends params that the method has no use for, and they must not change the answer.
    const std::string reply = handler.handle(request(m, c.version, "{\"ignored\": 1}"));
    if (!c.reply.empty()) {
      EXPECT_EQ(reply, c.reply) << c.name;
    } else {
      EXPECT_NE(reply.find("\"data\": {\"devices\""), std::string::npos) << c.name << ": " << reply;
    }
  }
}

// Versions that setConfiguration refuses, such as 2.0, get the list here too, so a client can ask
// before it knows what is supported.
TEST_F(ConfigurationMethods, GetSupportedVersionsIgnoresTheRequestedVersion) {
  CGI_MethodHandlerGetSupportedVersions handler(supportedApiVersions);
  const std::string data = R"({"apiVersions": ["1.0", "1.1", "1.2", "1.3", "1.4", "1.5", "1.6"]})";
  for (const char* version : {"1.6", "1.0", "2.0", "x"}) {
    EXPECT_EQ(handler.handle(request("getSupportedVersions", version, nullptr)),
              success("getSupportedVersions", data))
        << version;
  }
  // Without a context in the request the reply carries an empty one.
  EXPECT_EQ(handler.handle(R"({"method": "getSupportedVersions"})"),
            R"({"apiVersion": "1.6", "context": "", "method": "getSupportedVersions", "data": )" + data + "}");
  // The text names no method, so the name in the reply has to come from the handler.
  EXPECT_EQ(handler.handle("not json"),
            R"({"apiVersion": "1.6", "context": "", "method": "getSupportedVersions", "error": {"code": "2001", "message": "The configuration was not formatted correctly, i.e. does not follow json-scheme"}})");
}

// Runs one round where start-up succeeds and one where it fails. In both, a request that arrives
// early must wait, and only the first may change the file.
TEST_F(ConfigurationMethods, FileHandlersWaitForStartUpAndTouchNothingWhenItFailed) {
  for (bool startupSucceeded : {true, false}) {
    root_.writeFile(configFilePath, "old");
    posted_.clear();
    auto latch = std::make_shared<RequestLatch>();
    CGI_MethodHandlerSetConfig handler(supportedApiVersions, configFilePath, parser_, latch, poster_);
    std::string reply;
    // handle blocks until the latch opens, so it needs its own thread. That thread writes reply
    // and posted_ by reference.
    std::thread client([&] { reply = handler.handle(request("setConfiguration", "1.6", motion.c_str())); });
    // Without this wait the checks below could run before the request had reached the latch, and
    // would pass without proving anything.
    latch->waitForWaitersForTest(1);
    // Parked: start-up still owns the file.
    EXPECT_EQ(*root_.readFile(configFilePath), "old");
    EXPECT_TRUE(posted_.empty());
    latch->open(startupSucceeded);
    // Joined before reply and posted_ are read, as the client thread writes both.
    client.join();
    EXPECT_EQ(reply, startupSucceeded ? success("setConfiguration", "{}")
                                      : error("setConfiguration", "1.6", "1000", internal));
    EXPECT_EQ(*root_.readFile(configFilePath), startupSucceeded ? motionStored : "old");
    EXPECT_EQ(posted_.size(), startupSucceeded ? 1u : 0u);

    // The latch is already open, so this handler can run in the test's own thread without
    // blocking.
    CGI_MethodHandlerGetConfig getter(supportedApiVersions, configFilePath, parser_, latch);
    EXPECT_EQ(getter.handle(request("getConfiguration", "1.6", nullptr)),
              startupSucceeded ? success("getConfiguration", motionStored)
                               : error("getConfiguration", "1.6", "1000", internal));
  }
}

}  // namespace
