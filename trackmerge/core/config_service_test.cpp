/*
 * Runs the configuration service in-process on a private bus and checks what a client sees and
 * what the service leaves behind. A request goes from the proxy over the bus to the service object
 * on its event loop thread; an accepted change then ends up in the config file, in the posted
 * messages and in the log. The tests compare all of these with exact texts. A hand-driven clock
 * decides when a Set is let through, so tests step it into a new second before a Set that must not
 * be throttled.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "platform/privatebus/PrivateBus.h"
#include "trackmerge/core/DeviceConfigService.h"

namespace trackmerge {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kService = "com.orvane.TrackmergeConfig1";
const char* const kPath = "/com/orvane/TrackmergeConfig1";

// Gives an empty string for a missing file as well as for an empty one.
std::string readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The service object on its own named connection, called through the bus.
class ConfigService : public ::testing::Test {
 protected:
  void SetUp() override {
    serviceConnection = sdbus::createSystemBusConnection(kService);
    // The callback runs on the service's loop thread while the test thread reads the same vector,
    // hence the lock.
    object = std::make_unique<ConfigApiObject>(serviceConnection, kPath, getDefaultConfiguration(), configPath(),
                                               [this](std::shared_ptr<Message> message) {
                                                 std::lock_guard<std::mutex> lock(mutex);
                                                 posted.push_back(std::move(message));
                                                 return true;
                                               });
    serviceConnection->enterEventLoopAsync();
    clientConnection = sdbus::createSystemBusConnection();
    // The proxy borrows the client connection by reference, so the connection must outlive it; the
    // member order below sees to that.
    proxy = sdbus::createProxy(*clientConnection, kService, kPath);
  }
  // The loop has to stop before the object goes, or a call could still reach it. The object is
  // reset by hand because its callback uses mutex and posted, which are declared after it and
  // would otherwise be destroyed first.
  void TearDown() override {
    serviceConnection->leaveEventLoop();
    object.reset();
  }

  // The "trackmerge" subdirectory is not created here. A test that wants saving to work must
  // create it; one that leaves it out gets a failed save.
  std::string configPath() const { return (directory.path() / "trackmerge" / "config.json").string(); }

  std::pair<bool, std::string> call(const std::string& method, const std::string& id, const std::string& version,
                                    const std::string& path, const std::string& request) {
    bool success = false;
    std::string response;
    // Blocks until the reply is in, so effects the service produced before replying can be checked
    // right after. A refusal by the service arrives as success == false with JSON in response,
    // whereas a D-Bus error reply would throw sdbus::Error.
    proxy->callMethod(method)
        .onInterface("com.orvane.DeviceConfig1")
        .withArguments(id, version, path, request)
        .storeResultsTo(success, response);
    return {success, response};
  }

  size_t postedCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return posted.size();
  }
  // Needs at least one posted message, since back() on an empty vector is undefined; callers
  // assert postedCount() first. A message of another type makes the reference cast throw
  // std::bad_cast.
  Configuration lastPosted() {
    std::lock_guard<std::mutex> lock(mutex);
    return dynamic_cast<const ConfigurationMessage&>(*posted.back()).getConfiguration();
  }

  // Moves the clock into the next whole second of the monotonic clock.
  void nextSecond() {
    const auto sinceEpoch = clock.steadyNow().time_since_epoch();
    // At 12.3 s this advances 0.7 s to 13.0 s. Exactly on 13.0 s the remainder is 0 and it
    // advances a full second to 14.0 s, so the second changes in either case.
    clock.advance(1s - (sinceEpoch % 1s));
  }

  ovk::clock::ManualClockForTest clock;
  ovk::log::CaptureForTest log;
  // Declared before the connections so that it is destroyed after them.
  privatebus::PrivateBus bus;
  ovk::testing::TempDir directory;
  std::shared_ptr<sdbus::IConnection> serviceConnection;
  std::unique_ptr<ConfigApiObject> object;
  std::shared_ptr<sdbus::IConnection> clientConnection;
  std::unique_ptr<sdbus::IProxy> proxy;
  std::mutex mutex;
  std::vector<std::shared_ptr<Message>> posted;  // guarded by mutex
};

// Builds the service's error reply byte for byte: error(15, "x") gives {"code":15,"message":"x"}.
// The message is not escaped, so it must hold no quotes or backslashes.
std::string error(int code, const std::string& message) {
  return "{\"code\":" + std::to_string(code) + ",\"message\":\"" + message + "\"}";
}

// The cases share one service and run in order, so some lean on the ones before them. None may
// change the configuration, which the Get near the end and the checks after the loop confirm.
TEST_F(ConfigService, RequestTable) {
  // With the directory in place a save could succeed, so the missing file at the end means that
  // none was made.
  fs::create_directories(fs::path(configPath()).parent_path());
  const std::string typeError302 = "[json.exception.type_error.302] type must be boolean, but is ";
  struct Case {
    const char* name;
    // Set is limited per clock second, and a rejected Set uses up the second too: "the same
    // second" is refused because the malformed Set just before it ran in that second. Get cases
    // need no fresh second.
    bool nextSecond;  // move into a fresh second before the call
    const char* method;
    const char* id;
    const char* version;
    const char* path;
    const char* request;
    bool success;
    std::string response;
    std::vector<ovk::log::Line> lines;
  };
  // The order of checks shows in the replies. Set on "selected-metadata" with version "1" and
  // empty data yields code 15, not "Empty data", so the version is checked first. Type errors
  // reach the caller as a bare "Internal Error" while the JSON library's text goes to the log. An
  // absent "data" key reads as null, hence the same log line as for explicit null. Setting a value
  // already held succeeds without a save, a post or a log line.
  const Case cases[] = {
      {"whole unit", false, "Get", "best-snapshot", "1", "", "ignored", true,
       R"({"data":{"enabled":false,"margin":true}})", {}},
      {"other unit", false, "Get", "selected-metadata", "0", "", "", true,
       R"({"data":{"bounding_boxes_enabled":true,"remove_unclassified_objects":false}})", {}},
      {"the other unit's version", false, "Get", "selected-metadata", "1", "", "", false, error(15, "Unsupported unit version"), {}},
      {"this unit's version elsewhere", false, "Get", "best-snapshot", "0", "", "", false, error(15, "Unsupported unit version"), {}},
      {"a property of the other unit", false, "Get", "best-snapshot", "1", "remove_unclassified_objects", "", true,
       R"({"data":false})", {}},
      {"paths are case-sensitive", false, "Get", "best-snapshot", "1", "Enabled", "", false, error(1, "Invalid path"), {}},
      {"unknown unit", false, "Get", "best_snapshot", "1", "", "", false, error(14, "Unsupported unit ID"), {}},
      {"not JSON", true, "Set", "best-snapshot", "1", "", "{", false, error(5, "Invalid json"), {}},
      {"a number too large to hold", true, "Set", "best-snapshot", "1", "", R"({"data":{"margin":1E400}})", false,
       error(5, "Invalid json"), {}},
      {"the same second", false, "Set", "best-snapshot", "1", "enabled", R"({"data":true})", false,
       error(101, "Too many requests"), {}},
      {"empty data", true, "Set", "selected-metadata", "0", "", R"({"data":{}})", false, error(5, "Empty data"), {}},
      {"an unknown field spoils the rest", true, "Set", "best-snapshot", "1", "", R"({"data":{"margin":false,"zzz":true}})",
       false, error(5, "Data contains unexpected field: zzz"), {}},
      {"a string for a boolean", true, "Set", "best-snapshot", "1", "enabled", R"({"data":"yes"})", false,
       error(0, "Internal Error"), {{LOG_ERR, typeError302 + "string\n"}}},
      {"null data", true, "Set", "best-snapshot", "1", "enabled", R"({"data":null})", false, error(0, "Internal Error"),
       {{LOG_ERR, typeError302 + "null\n"}}},
      {"no data", true, "Set", "best-snapshot", "1", "enabled", R"({})", false, error(0, "Internal Error"),
       {{LOG_ERR, typeError302 + "null\n"}}},
      {"a JSON null request", true, "Set", "best-snapshot", "1", "margin", "null", false, error(0, "Internal Error"),
       {{LOG_ERR, typeError302 + "null\n"}}},
      {"an array request", true, "Set", "best-snapshot", "1", "margin", "[true]", false, error(0, "Internal Error"),
       {{LOG_ERR, "[json.exception.type_error.305] cannot use operator[] with a string argument with array\n"}}},
      {"an array as unit data", true, "Set", "best-snapshot", "1", "", R"({"data":[true]})", false,
       error(0, "Internal Error"), {{LOG_ERR, "[json.exception.type_error.302] type must be object, but is array\n"}}},
      {"a number in unit data", true, "Set", "selected-metadata", "0", "", R"({"data":{"bounding_boxes_enabled":1}})",
       false, error(0, "Internal Error"), {{LOG_ERR, typeError302 + "number\n"}}},
      {"a version mismatch on Set", true, "Set", "selected-metadata", "1", "", R"({"data":{}})", false,
       error(15, "Unsupported unit version"), {}},
      {"the value already held", true, "Set", "best-snapshot", "1", "margin", R"({"data":true})", true, "", {}},
      {"nothing above changed anything", false, "Get", "best-snapshot", "1", "", "", true,
       R"({"data":{"enabled":false,"margin":true}})", {}},
      {"add", false, "Add", "best-snapshot", "1", "", "{}", false, error(9, "Add method not allowed"), {}},
      {"remove", false, "Remove", "x", "y", "z", "", false, error(9, "Remove method not allowed"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.nextSecond) nextSecond();
    // Leaves just this case's lines for the comparison below.
    log.clear();
    const auto [success, response] = call(c.method, c.id, c.version, c.path, c.request);
    EXPECT_EQ(success, c.success);
    EXPECT_EQ(response, c.response);
    EXPECT_EQ(log.lines(), c.lines);
  }
  EXPECT_EQ(postedCount(), 0u);
  EXPECT_FALSE(fs::exists(configPath()));
}

// The first Set touches one property and must write out the whole configuration; the later ones
// check that partial updates build on each other.
TEST_F(ConfigService, AcceptedChangesAreSavedPostedAndLogged) {
  fs::create_directories(fs::path(configPath()).parent_path());
  nextSecond();
  EXPECT_EQ(call("Set", "best-snapshot", "1", "enabled", R"({"data":true})"), std::make_pair(true, std::string()));
  const std::string expectedJson =
      R"({"best-snapshot":{"enabled":true,"margin":true},"selected-metadata":{"bounding_boxes_enabled":true,"remove_unclassified_objects":false}})";
  EXPECT_EQ(readFile(configPath()), expectedJson + "\n");
  struct stat status {};
  ASSERT_EQ(stat(configPath().c_str(), &status), 0);
  // The mask keeps the permission bits together with set-user-ID, set-group-ID and sticky, and
  // drops the file type, so the file must be readable and writable by its owner and nothing more.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  ASSERT_EQ(postedCount(), 1u);
  // The four values are enabled, margin, bounding_boxes_enabled and remove_unclassified_objects,
  // in that order.
  EXPECT_EQ(lastPosted(), (Configuration{true, true, true, false}));
  EXPECT_EQ(log.lines(), (std::vector<ovk::log::Line>{{LOG_INFO, "Config updated: " + expectedJson + "\n"}}));

  // Two Sets 0.2 s apart across a second boundary both pass.
  nextSecond();
  // From 5.0 s, say, the first Set runs at 5.8 s and the second at 6.0 s. Both pass because the
  // limit compares whole seconds, not the time since the last Set.
  clock.advance(800ms);
  EXPECT_TRUE(call("Set", "selected-metadata", "0", "", R"({"data":{"remove_unclassified_objects":true,"bounding_boxes_enabled":false}})").first);
  clock.advance(200ms);
  EXPECT_TRUE(call("Set", "best-snapshot", "1", "", R"({"data":{"margin":false}})").first);
  ASSERT_EQ(postedCount(), 3u);
  // enabled is still true from the first Set, the two metadata values come from the second and
  // margin from the third.
  EXPECT_EQ(lastPosted(), (Configuration{true, false, false, true}));
  EXPECT_EQ(loadConfiguration(configPath()), (Configuration{true, false, false, true}));
}

// The config directory is missing at first, so the save fails. The service must then keep its old
// value in memory; otherwise the retry would count as a value already held and would neither save
// nor post.
TEST_F(ConfigService, AFailedSaveChangesNothingAndTheSameSetWorksLater) {
  nextSecond();
  log.clear();
  EXPECT_EQ(call("Set", "best-snapshot", "1", "enabled", R"({"data":true})"),
            std::make_pair(false, error(0, "Internal Error")));
  EXPECT_EQ(postedCount(), 0u);
  EXPECT_EQ(log.lines(), (std::vector<ovk::log::Line>{{LOG_INFO, "Failed to open file for writing.\n"}}));
  // This Get runs in the same second as the failed Set and is not throttled.
  EXPECT_EQ(call("Get", "best-snapshot", "1", "enabled", ""), std::make_pair(true, std::string(R"({"data":false})")));

  fs::create_directories(fs::path(configPath()).parent_path());
  // The failed Set used up its second, so the retry needs a new one.
  nextSecond();
  EXPECT_EQ(call("Set", "best-snapshot", "1", "enabled", R"({"data":true})"), std::make_pair(true, std::string()));
  // One message in total: the failed attempt posted nothing and the retry was handled as a real
  // change.
  EXPECT_EQ(postedCount(), 1u);
  EXPECT_EQ(loadConfiguration(configPath()).bestSnapshotEnabled, true);
}

}  // namespace

}  // namespace trackmerge
