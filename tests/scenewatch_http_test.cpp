// The HTTP API of a running scenewatch on the simulated device, over real
// HTTP on loopback: replies, stored files, what reaches the receivers, and
// the files start-up reads and rewrites while requests arrive.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ovk/sys/testing/TestSupport.h"
#include "platform/ovhttp/testing/HttpClient.h"
#include "tests/DeviceEvents.h"
#include "tests/Picture.h"
#include "tests/ProcessRunner.h"
#include "tests/SimulatedDevice.h"
#include "tests/WallClock.h"

namespace {

using ovhttp::testing::HttpReply;

const int kTimeoutMs = 60000;
const std::string localData = "/usr/local/packages/scenewatch/localdata";
const std::string configFile = localData + "/config.json";
const std::string dataFile = localData + "/data.txt";
const std::string flagsFile = localData + "/feature_flags.json";
const std::string iddFile = localData + "/idd_data.json";
const std::string backupFile = localData + "/config.json.corrupt";
const std::string urlFile = "/sim/http.url";

std::string motion(int id, const std::string& x, int rotation = 0) {
  return R"({"devices": [{"id": 1, "type": "camera", "rotation": )" + std::to_string(rotation) +
         R"(}], "scenarios": [{"id": )" + std::to_string(id) +
         R"(, "name": "Yard", "type": "motion", "devices": [{"id": 1}], "filters": [], "triggers": [{"type": "includeArea", "vertices": [[-0.5, -0.5], [-0.5, 0.5], [0.5, 0.5], [)" +
         x + R"(, -0.5]]}]}]})";
}

std::string request(const std::string& method, const std::string& params = "") {
  return R"({"apiVersion": "1.6", "context": "c", "method": ")" + method + "\"" +
         (params.empty() ? std::string() : R"(, "params": )" + params) + "}";
}

std::string success(const std::string& method, const std::string& data = "{}") {
  return R"({"apiVersion": "1.6", "context": "c", "method": ")" + method + R"(", "data": )" + data + "}";
}

std::string endpointUrl(const e2e::SimulatedDevice& device) {
  std::string url = device.readFile(urlFile).value_or("");
  while (!url.empty() && url.back() == '\n') url.pop_back();
  return url;
}

HttpReply call(const e2e::SimulatedDevice& device, const std::string& method, const std::string& params = "") {
  return ovhttp::testing::post(endpointUrl(device), request(method, params));
}

nlohmann::json replyOf(const HttpReply& reply) { return nlohmann::json::parse(reply.body, nullptr, false); }

// Waits until the file holds the text (the receivers rewrite it on their thread).
bool eventuallyContains(const e2e::SimulatedDevice& device, const std::string& path, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (device.readFile(path).value_or("").find(text) != std::string::npos) return true;
    e2e::ChildProcess::waitForFile(device.at(path).string() + ".never", 20);
  }
  return false;
}

// Polls until done holds, at most a minute.
bool eventually(const e2e::SimulatedDevice& device, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    e2e::ChildProcess::waitForFile(device.at(urlFile).string() + ".never", 100);
  }
  return true;
}

// What every run of this test adds to the environment of scenewatch.
std::map<std::string, std::string> withLeakSuppressions(std::map<std::string, std::string> env) {
  env["LSAN_OPTIONS"] = std::string("fast_unwind_on_malloc=0:suppressions=") + SW_HTTP_LSAN_SUPPRESSIONS;
  return env;
}

// Runs scenewatch until ready, runs the body while it serves, then stops it.
e2e::Run whileServing(const e2e::SimulatedDevice& device, const std::function<void()>& body,
                      const std::map<std::string, std::string>& env = {},
                      const std::vector<std::string>& wrapper = {}) {
  return device.runScenewatchWith(
      [&](e2e::ChildProcess& child, const std::string& ready) {
        if (child.waitForFileWhileRunning(ready, kTimeoutMs)) body();
      },
      withLeakSuppressions(env), SIGTERM, wrapper);
}

class ScenewatchHttp : public ::testing::Test {};

TEST_F(ScenewatchHttp, AnswersTheConfigurationMethodsOverHttp) {
  e2e::SimulatedDevice device("plain");
  device.writeFile(configFile, motion(1, "0.5"));
  const e2e::Run run = whileServing(device, [&] {
    const std::string url = endpointUrl(device);
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;

    const HttpReply versions = call(device, "getSupportedVersions");
    EXPECT_EQ(versions.status, 200);
    EXPECT_EQ(versions.header("Content-Type"), "application/json");
    EXPECT_EQ(versions.body,
              R"({"apiVersion": "1.6", "context": "c", "method": "getSupportedVersions", "data": {"apiVersions": ["1.0", "1.1", "1.2", "1.3", "1.4", "1.5", "1.6"]}})");

    const HttpReply capabilities = call(device, "getConfigurationCapabilities");
    EXPECT_EQ(capabilities.body.rfind(R"({"apiVersion": "1.6", "context": "c", "method": "getConfigurationCapabilities", "data": {)", 0), 0u)
        << capabilities.body;
    EXPECT_NE(capabilities.body.find(R"("scenarios": )"), std::string::npos);

    EXPECT_EQ(call(device, "setConfiguration", motion(7, "0.123456")).body, success("setConfiguration"));
    EXPECT_EQ(device.readFile(configFile), R"({"devices": [{"id": 1, "type": "camera", "rotation": 0}], "scenarios": [{"id": 7, "name": "Yard", "type": "motion", "devices": [{"id": 1}], "filters": [], "triggers": [{"type": "includeArea", "vertices": [[-0.5, -0.5], [-0.5, 0.5], [0.5, 0.5], [0.1235, -0.5]]}]}]})");
    EXPECT_TRUE(eventuallyContains(device, iddFile, "0.1235")) << device.readFile(iddFile).value_or("");
    EXPECT_NE(call(device, "getConfiguration").body.find("[0.1235, -0.5]"), std::string::npos);

    // A stream drawing in chosen resolutions: a warning where the drawer can
    // draw in them, an error with the built-in drawer of this device. Either
    // way nothing is stored or posted (the warning case: api_handlers_test).
    const std::string warned =
        R"({"devices": [{"id": 1, "type": "camera", "rotation": 0}], "metadataOverlay": [{"id": 1, "drawOnAllResolutions": false, "resolutions": ["123x45"]}], "scenarios": [{"id": 9, "name": "W", "type": "motion", "devices": [{"id": 1}], "metadataOverlay": 1, "filters": [], "triggers": [{"type": "includeArea", "vertices": [[-0.5, -0.5], [-0.5, 0.5], [0.5, 0.5]]}]}]})";
    const std::string stored = device.readFile(configFile).value_or("");
    const std::string refused = call(device, "setConfiguration", warned).body;
    EXPECT_EQ(refused, R"({"apiVersion": "1.6", "context": "c", "method": "setConfiguration", "error": {"code": "2002", "message": "Camera cannot draw in specified resolutions"}})");
    EXPECT_EQ(device.readFile(configFile), stored);

    EXPECT_EQ(ovhttp::testing::post(url, "not json").body,
              R"({"apiVersion": "1.6", "context": "", "method": "Unsupported method", "error": {"code": "2001", "message": "The configuration was not formatted correctly, i.e. does not follow json-scheme"}})");
    EXPECT_EQ(ovhttp::testing::request(url, "GET", "").status, 405);
    EXPECT_EQ(ovhttp::testing::post(ovhttp::testing::withPath(url, "/other"), request("getData")).status, 404);

    device.writeFile(configFile, "{\"devices\": [");
    EXPECT_EQ(call(device, "getConfiguration").body,
              R"({"apiVersion": "1.6", "context": "c", "method": "getConfiguration", "error": {"code": "1000", "message": "An error occurred inside the application."}})");
  });
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  // The posted configuration was the one stored: no scenario of the refused one.
  EXPECT_EQ(device.readFile(iddFile).value_or("").find("\"id\": 9"), std::string::npos);
}

// One rule for a stored configuration: "getConfiguration" answers it exactly
// when start-up runs it, and what "setConfiguration" accepts is both. Each
// document is stored as it stands, the program started on it, then the same
// document set over the API. (A document that is not JSON at all is put
// aside at start-up and the default stored, which runs and is answered.)
TEST_F(ScenewatchHttp, WhatStartUpRunsIsWhatGetConfigurationAnswersAndWhatSetConfigurationStores) {
  const std::string camera = R"({"devices": [{"id": 1, "type": "camera", "rotation": 0}], )";
  const std::string area = R"("triggers": [{"type": "includeArea", "vertices": [[-0.5, -0.5], [-0.5, 0.5], [0.5, 0.5]]}])";
  struct Case {
    const char* name;
    std::string document;
    bool runs;             // start-up runs its scenario 3
    bool answered;         // getConfiguration answers what is stored then
    std::string setReply;  // empty: accepted
  };
  const Case cases[] = {
      {"valid", camera + R"("scenarios": [{"id": 3, "name": "Yard", "type": "motion", "devices": [{"id": 1}], "filters": [], )" + area + "}]}",
       true, true, ""},
      {"a vertex outside the scene, a warning",
       camera + R"("scenarios": [{"id": 3, "name": "Yard", "type": "motion", "devices": [{"id": 1}], "filters": [], "triggers": [{"type": "includeArea", "vertices": [[-0.5, -0.5], [-0.5, 0.5], [1.5, 0.5]]}]}]})",
       true, true, "2004"},
      {"an overlay resolution the camera cannot draw in",
       camera + R"("metadataOverlay": [{"id": 1, "drawOnAllResolutions": false, "resolutions": ["123x45"]}], "scenarios": [{"id": 3, "name": "Yard", "type": "motion", "devices": [{"id": 1}], "metadataOverlay": 1, "filters": [], )" + area + "}]}",
       true, true, "2002"},
      {"a name of 17 characters, a broken rule",
       camera + R"("scenarios": [{"id": 3, "name": "Seventeen letters", "type": "motion", "devices": [{"id": 1}], "filters": [], )" + area + "}]}",
       true, true, "2004"},
      {"two bars that round together",
       camera + R"("perspectives": [{"id": 1, "bars": [{"height": 180, "points": [[0.0, -0.8], [0.0, -0.6]]}, {"height": 180, "points": [[0.2, -0.79998], [0.2, -0.69998]]}]}], "scenarios": [{"id": 3, "name": "Yard", "type": "motion", "devices": [{"id": 1}], "perspectives": [1], "filters": [], )" + area + "}]}",
       true, true, "2002"},
      {"devices that cannot be read",
       R"({"devices": 5, "scenarios": [{"id": 3, "name": "Yard", "type": "motion", "devices": [{"id": 1}], "filters": [], )" + area + "}]}",
       false, false, "2003"},
      {"damaged", R"({"devices": [)", false, true, "2001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::SimulatedDevice device("plain");
    device.writeFile(configFile, c.document);
    std::string answered, set;
    const e2e::Run run = whileServing(device, [&] {
      answered = call(device, "getConfiguration").body;
      set = ovhttp::testing::post(endpointUrl(device), request("setConfiguration", c.document)).body;
    });
    ASSERT_TRUE(run.becameReady) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("Configuration applied: scenario 3 ") != std::string::npos, c.runs) << run.err;
    EXPECT_EQ(answered.find("\"data\": ") != std::string::npos, c.answered) << answered;
    if (c.setReply.empty()) {
      EXPECT_EQ(set, success("setConfiguration"));
    } else {
      EXPECT_NE(set.find("\"code\": \"" + c.setReply + "\""), std::string::npos) << set;
    }
  }
}

// A method that stores what it changes answers "1000" when it cannot store,
// posts nothing and leaves the program as it ran: the package's folders
// refuse writes (scenewatch runs without the capability that lets root
// write anyway).
TEST_F(ScenewatchHttp, EveryStoringMethodThatCannotStoreAnswers1000AndChangesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "drops root's override of file modes";
  const std::string counts = localData + "/accumulated_counts/crossline_counting_accumulation_2.json";
  const std::string fusionFile = "/usr/local/packages/scenewatch/resources/fusion/default_config.json";
  const std::string optionsFile = localData + "/metadataOverlayOptions.json";
  e2e::SimulatedDevice device("plain");
  const std::string stored = R"({"devices": [{"id": 1, "type": "camera", "rotation": 0}], "scenarios": [{"id": 2, "name": "Gate", "type": "crosslinecounting", "devices": [{"id": 1}], "filters": [], "objectClassifications": [{"type": "human"}], "triggers": [{"type": "countingLine", "vertices": [[0.0, -0.95], [0.0, 0.95]], "countingDirection": "leftToRight"}]}]})";
  device.writeFile(configFile, stored);
  device.writeFile(counts, R"({"human":5})");
  const std::vector<std::string> withoutWriteOverride = {
      "/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search", "--inh-caps=-dac_override,-dac_read_search"};
  struct Case {
    const char* method;
    std::string params;
  };
  const Case cases[] = {
      {"setConfiguration", motion(7, "0.5")},
      {"setData", R"({"note": "new"})"},
      {"setFeatureFlags", R"({"isTimeInAreaEnabled": true})"},
      {"setMetadataOverlayOptions", R"({"trail": {"isActive": true}, "boundingBox": {"isActive": false}})"},
      {"setClassificationThresholds", R"({"classScorePrecisionThresholds": [{"className": "human", "precision": 0.5}]})"},
      {"resetAccumulatedCounts", R"({"scenario": 2})"},
  };
  std::map<std::string, std::optional<std::string>> before;
  const std::vector<std::string> files = {configFile, dataFile, flagsFile, optionsFile, fusionFile, counts};
  const e2e::Run run = whileServing(
      device,
      [&] {
        // The counts reset knows the scenario once the stored configuration
        // has reached it; the passthrough reset, a receiver after it that
        // stores nothing, tells when it has.
        ASSERT_TRUE(eventually(device, [&] {
          return call(device, "resetPassthrough", R"({"scenario": 2})").body == success("resetPassthrough");
        }));
        for (const auto& file : files) before[file] = device.readFile(file);
        for (const std::string& folder : {localData, localData + "/accumulated_counts",
                                          std::string("/usr/local/packages/scenewatch/resources/fusion")}) {
          std::filesystem::permissions(device.at(folder), std::filesystem::perms::owner_write,
                                       std::filesystem::perm_options::remove);
        }
        for (const Case& c : cases) {
          EXPECT_EQ(call(device, c.method, c.params).body,
                    R"({"apiVersion": "1.6", "context": "c", "method": ")" + std::string(c.method) +
                        R"(", "error": {"code": "1000", "message": "An error occurred inside the application."}})")
              << c.method;
        }
        // The stored configuration still runs and is answered.
        EXPECT_NE(call(device, "getConfiguration").body.find("\"name\": \"Gate\""), std::string::npos);
        for (const std::string& folder : {localData, localData + "/accumulated_counts",
                                          std::string("/usr/local/packages/scenewatch/resources/fusion")}) {
          std::filesystem::permissions(device.at(folder), std::filesystem::perms::owner_write,
                                       std::filesystem::perm_options::add);
        }
      },
      {}, withoutWriteOverride);
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  // The counts file names the setup of its scenario, and the day of its
  // counts, once the program wrote it.
  const auto withoutSetup = [](const std::optional<std::string>& text) -> std::optional<std::string> {
    if (!text) return text;
    nlohmann::json document = nlohmann::json::parse(*text, nullptr, false);
    if (document.is_object()) {
      document.erase("setup");
      document.erase("day");
    }
    return document.dump();
  };
  for (const auto& file : files) {
    if (file == counts) {
      EXPECT_EQ(withoutSetup(device.readFile(file)), withoutSetup(before[file])) << file;
    } else {
      EXPECT_EQ(device.readFile(file), before[file]) << file;
    }
  }
  // Nothing was posted: no new configuration applied, the counts not reset.
  EXPECT_EQ(run.err.find("Configuration applied: scenario 7 "), std::string::npos) << run.err;
  // The reset's refusal is the only removal tried.
  const std::string removal = "Failed to remove persisted accumulated counts for 2\n";
  EXPECT_EQ(run.err.find(removal), run.err.rfind(removal)) << run.err;
  EXPECT_EQ(withoutSetup(device.readFile(counts)), std::optional<std::string>(R"({"human":5})"));
}

TEST_F(ScenewatchHttp, DataStoredAsAnArrayLeavesTheConfigurationAloneAtTheNextStart) {
  e2e::SimulatedDevice device("plain");
  device.writeFile(configFile, motion(1, "0.3", 90));
  device.writeFile(dataFile, R"({"fusion": null})");
  std::string stored;
  const e2e::Run first = whileServing(device, [&] {
    stored = device.readFile(configFile).value_or("");
    EXPECT_EQ(call(device, "setData", "[1, 2]").body, success("setData"));
  });
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(device.readFile(dataFile), "[1, 2]");

  const e2e::Run second = device.runScenewatch();
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.err.find("Could not upgrade the stored data, left it unchanged"), std::string::npos) << second.err;
  EXPECT_EQ(device.readFile(configFile), stored);
  EXPECT_FALSE(device.readFile(backupFile).has_value());
  EXPECT_EQ(device.readFile(dataFile), "[1, 2]");
}

TEST_F(ScenewatchHttp, AnArchitectureFlagThatIsNoBooleanDoesNotStopTheNextStart) {
  e2e::SimulatedDevice device("plain");
  const e2e::Run first = whileServing(device, [&] {
    EXPECT_EQ(call(device, "setFeatureFlags", R"({"isUsingNextGenArchitecture": 1})").body, success("setFeatureFlags"));
  });
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(device.readFile(flagsFile), R"({"isUsingNextGenArchitecture": 1})");

  const e2e::Run second = device.runScenewatch();
  ASSERT_TRUE(second.becameReady) << second.err;
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.err.find("Feature flag isUsingNextGenArchitecture is not a boolean, using false"), std::string::npos)
      << second.err;
}

// A request that arrives while start-up still reads and rewrites the stored
// configuration (step 19 held until the request is parked).
TEST_F(ScenewatchHttp, ASetConfigurationDuringStartUpWaitsAndWins) {
  for (bool failStartUp : {false, true}) {
    SCOPED_TRACE(failStartUp ? "start-up fails" : "start-up succeeds");
    e2e::SimulatedDevice device("plain");
    device.writeFile(configFile, motion(1, "0.3"));
    std::map<std::string, std::string> env = {{"SCENEWATCH_HOLD_STEP", "19"}};
    if (failStartUp) env["SCENEWATCH_FAIL_AT_STEP"] = "19";
    HttpReply reply;
    const e2e::Run run = device.runScenewatchWith(
        [&](e2e::ChildProcess& child, const std::string& ready) {
          ASSERT_TRUE(child.waitForFileWhileRunning(device.at(urlFile).string(), kTimeoutMs));
          reply = call(device, "setConfiguration", motion(7, "0.25"));
          if (!failStartUp && child.waitForFileWhileRunning(ready, kTimeoutMs)) {
            EXPECT_TRUE(eventuallyContains(device, iddFile, "0.25")) << device.readFile(iddFile).value_or("");
          }
        },
        withLeakSuppressions(env));
    if (failStartUp) {
      EXPECT_EQ(reply.body,
                R"({"apiVersion": "1.6", "context": "c", "method": "setConfiguration", "error": {"code": "1000", "message": "An error occurred inside the application."}})");
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_EQ(device.readFile(configFile), motion(1, "0.3"));
    } else {
      EXPECT_EQ(reply.body, success("setConfiguration"));
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(device.readFile(configFile), motion(7, "0.25"));
    }
  }
}

// A large request still on its way to its handler when the stop comes (its
// parse outlasts the stop; held here until the endpoint has stopped) is not
// begun: HTTP 503, and what is stored stays.
TEST_F(ScenewatchHttp, ALargeRequestThatAStopOvertakesIsAnswered503AndChangesNothing) {
  e2e::SimulatedDevice device("plain");
  ovk::testing::TempDir scratch;
  const std::string held = (scratch.path() / "held").string();
  device.writeFile(dataFile, R"({"kept": true})");
  std::optional<std::string> before;
  const std::string large = R"({"padding": ")" + std::string(256 << 10, 'x') + R"("})";
  HttpReply reply;
  const e2e::Run run = device.runScenewatchWith(
      [&](e2e::ChildProcess& child, const std::string& ready) {
        ASSERT_TRUE(child.waitForFileWhileRunning(ready, kTimeoutMs));
        before = device.readFile(dataFile);  // as start-up left it
        std::thread client([&] { reply = call(device, "setData", large); });
        EXPECT_TRUE(child.waitForFileWhileRunning(held, kTimeoutMs));
        child.sendSignal(SIGTERM);
        client.join();
      },
      withLeakSuppressions({{"SCENEWATCH_HOLD_DISPATCH_FILE", held}}), 0);
  EXPECT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, "");
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(device.readFile(dataFile), before);
}

// The threshold list as a client may send it, an object of entries or null,
// is stored in a form that the next start loads.
TEST_F(ScenewatchHttp, StoredThresholdsLoadAtTheNextStart) {
  const std::string fusionFile = "/usr/local/packages/scenewatch/resources/fusion/default_config.json";
  struct Case {
    const char* list;
    const char* stored;
  };
  const Case cases[] = {
      {R"({"b": {"className": "car", "precision": 0.5}, "a": {"className": "human", "precision": 0.9}})",
       R"([{"className": "human", "precision": 0.8999999761581421}, {"className": "car", "precision": 0.5}])"},
      {"null", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    e2e::SimulatedDevice device("plain");
    const e2e::Run first = whileServing(device, [&] {
      EXPECT_EQ(call(device, "setClassificationThresholds",
                     std::string(R"({"classScorePrecisionThresholds": )") + c.list + "}")
                    .body,
                success("setClassificationThresholds"));
    });
    ASSERT_EQ(first.status, 0) << first.err;
    const nlohmann::json stored = nlohmann::json::parse(device.readFile(fusionFile).value_or(""), nullptr, false);
    ASSERT_TRUE(stored.is_object());
    EXPECT_EQ(stored["classificationAnalyzer"]["classScorePrecisionThresholds"], nlohmann::json::parse(c.stored));
    const e2e::Run second = device.runScenewatch();
    ASSERT_TRUE(second.becameReady) << second.err;
    EXPECT_EQ(second.status, 0) << second.err;
  }
}

// Whether two JSON numbers are the same value of the same kind, bit for bit:
// -0.0 is not 0.0, and 1.0 is not 1.
bool sameNumber(const nlohmann::json& a, const nlohmann::json& b) {
  if (!a.is_number() || a.type() != b.type()) return false;
  if (!a.is_number_float()) return a == b;
  const double x = a.get<double>();
  const double y = b.get<double>();
  return std::memcmp(&x, &y, sizeof x) == 0;
}

// One method that stores a document, with the document that holds the given
// values (named "v0", "v1", ... or scenarios 1, 2, ...) and where each value
// is read back: from the method's getter, or from the stored file where the
// program answers no getter for it.
struct StoringMethod {
  const char* label;
  const char* method;
  std::function<std::string(const std::vector<std::string>& values)> params;
  std::function<nlohmann::json(const e2e::SimulatedDevice& device, std::size_t index)> readBack;
};

std::string joined(const std::vector<std::string>& values,
                   const std::function<std::string(std::size_t index, const std::string& value)>& one) {
  std::string text;
  for (std::size_t i = 0; i < values.size(); ++i) text += (i == 0 ? "" : ", ") + one(i, values[i]);
  return text;
}

std::string member(std::size_t index, const std::string& value) {
  return "\"v" + std::to_string(index) + "\": " + value;
}

// The member of the getter's data, or null when it answered none.
nlohmann::json answeredMember(const e2e::SimulatedDevice& device, const std::string& getter, std::size_t index) {
  const nlohmann::json reply = replyOf(call(device, getter));
  const std::string name = "v" + std::to_string(index);
  if (!reply.is_object() || !reply.contains("data") || !reply["data"].is_object()) return nullptr;
  return reply["data"].value(name, nlohmann::json());
}

const std::vector<StoringMethod>& storingMethods() {
  static const std::vector<StoringMethod> methods = {
      {"data", "setData",
       [](const std::vector<std::string>& values) { return "{" + joined(values, member) + "}"; },
       [](const e2e::SimulatedDevice& device, std::size_t i) { return answeredMember(device, "getData", i); }},
      {"configuration member", "setConfiguration",
       [](const std::vector<std::string>& values) {
         return R"({"devices": [{"id": 1, "type": "camera", "rotation": 0}], "scenarios": [], )" +
                joined(values, member) + "}";
       },
       [](const e2e::SimulatedDevice& device, std::size_t i) { return answeredMember(device, "getConfiguration", i); }},
      // The values as the y of the include area's top vertices, left to right.
      {"configuration vertex", "setConfiguration",
       [](const std::vector<std::string>& values) {
         return R"({"devices": [{"id": 1, "type": "camera", "rotation": 0}], "scenarios": [{"id": 1, "name": "Yard", "type": "motion", "devices": [{"id": 1}], "filters": [], "triggers": [{"type": "includeArea", "vertices": [[-0.5, -0.5], )" +
                joined(values,
                       [](std::size_t i, const std::string& y) {
                         return "[" + std::to_string(-0.45 + 0.05 * static_cast<double>(i)) + ", " + y + "]";
                       }) +
                R"(, [0.5, -0.5]]}]}]})";
       },
       [](const e2e::SimulatedDevice& device, std::size_t i) {
         const nlohmann::json reply = replyOf(call(device, "getConfiguration"));
         if (!reply.contains("data")) return nlohmann::json();
         for (const nlohmann::json& scenario : reply["data"].value("scenarios", nlohmann::json::array())) {
           if (scenario.value("id", 0) == 1) return scenario["triggers"][0]["vertices"][i + 1][1];
         }
         return nlohmann::json();
       }},
      {"feature flags", "setFeatureFlags",
       [](const std::vector<std::string>& values) {
         return R"({"isTimeInAreaEnabled": false, )" + joined(values, member) + "}";
       },
       [](const e2e::SimulatedDevice& device, std::size_t i) {
         const nlohmann::json stored = nlohmann::json::parse(device.readFile(flagsFile).value_or(""), nullptr, false);
         return stored.is_object() ? stored.value("v" + std::to_string(i), nlohmann::json()) : nlohmann::json();
       }},
      {"overlay options", "setMetadataOverlayOptions",
       [](const std::vector<std::string>& values) {
         return R"({"trail": {"isActive": false}, "boundingBox": {"isActive": true}, )" + joined(values, member) + "}";
       },
       [](const e2e::SimulatedDevice& device, std::size_t i) {
         return answeredMember(device, "getMetadataOverlayOptions", i);
       }},
      {"threshold", "setClassificationThresholds",
       [](const std::vector<std::string>& values) {
         return R"({"classScorePrecisionThresholds": [)" +
                joined(values,
                       [](std::size_t i, const std::string& precision) {
                         return R"({"className": "class)" + std::to_string(i) + R"(", "precision": )" + precision + "}";
                       }) +
                "]}";
       },
       [](const e2e::SimulatedDevice& device, std::size_t i) {
         const nlohmann::json reply = replyOf(call(device, "getClassificationThresholds"));
         if (!reply.contains("data")) return nlohmann::json();
         for (const nlohmann::json& entry : reply["data"].value("classScorePrecisionThresholds", nlohmann::json::array())) {
           if (entry.value("className", "") == "class" + std::to_string(i)) return entry["precision"];
         }
         return nlohmann::json();
       }},
  };
  return methods;
}

// Values at the edges of what the stored form (reals of 4 significant
// digits) holds, through every method that stores a document. A value whose
// stored form does not read back is refused with "2004" naming it, and
// nothing is stored; a vertex is judged as sent as well as stored. What is
// accepted is answered in its stored form, and the same after a restart
// (each value alone, then all a method accepted in one document).
TEST_F(ScenewatchHttp, EdgeValuesAreRefusedOrAnsweredAsStoredAlsoAfterARestart) {
  struct Value {
    const char* sent;
    const char* stored;     // the stored form; null: it does not read back
    bool inScene;           // accepted as a vertex
    const char* threshold;  // the stored threshold (single precision)
  };
  const Value values[] = {
      {"1.7976931348623157e308", nullptr, false, nullptr},
      {"-1.7976931348623157e308", nullptr, false, nullptr},
      {"2.2250738585072014e-308", "2.225e-308", true, "0.0"},
      {"4.9406564584124654e-324", "4.941e-324", true, "0.0"},
      {"1e-310", "1e-310", true, "0.0"},
      {"0.99995", "1.0", true, "1.0"},
      {"-0.0", "-0.0", true, "-0.0"},
      {"1e-5", "1e-5", true, "1e-5"},
      {"1.00001", "1.0", false, "1.0"},
      {"1.0000000000000002", "1.0", false, "1.0"},
      {"9007199254740993", "9007199254740993", false, "9.007e15"},
      {"9223372036854775807", "9223372036854775807", false, "9.223e18"},
      {"9007199254740993.0", "9.007e15", false, "9.007e15"},
  };
  const auto refusal = [](const StoringMethod& method, const Value& value) -> std::string {
    std::string message;
    if (value.stored == nullptr) {
      message = std::string("The number ") + (value.sent[0] == '-' ? "-" : "") +
                "1.7976931348623157e+308 cannot be stored with 4 significant digits";
    } else if (std::string(method.label) == "configuration vertex" && !value.inScene) {
      message = "A vertex of the include area of scenario 1 is outside the scene";
    } else {
      return "";
    }
    return R"({"apiVersion": "1.6", "context": "c", "method": ")" + std::string(method.method) +
           R"(", "error": {"code": "2004", "message": ")" + message + "\"}}";
  };
  // What a value accepted reads back as; a discarded value for one that should have been refused.
  const auto expectedBack = [](const StoringMethod& method, const Value& value) {
    const char* stored = std::string(method.label) == "threshold" ? value.threshold : value.stored;
    return stored != nullptr ? nlohmann::json::parse(stored) : nlohmann::json(nlohmann::json::value_t::discarded);
  };

  e2e::SimulatedDevice device("plain");
  std::map<std::string, std::vector<std::size_t>> accepted;  // per method, the values it accepted
  const e2e::Run first = whileServing(device, [&] {
    for (const StoringMethod& method : storingMethods()) {
      for (std::size_t i = 0; i < std::size(values); ++i) {
        const Value& value = values[i];
        SCOPED_TRACE(std::string(method.label) + " " + value.sent);
        const std::string answer = call(device, method.method, method.params({value.sent})).body;
        const std::string refused = refusal(method, value);
        EXPECT_EQ(answer, refused.empty() ? success(method.method) : refused);
        if (answer != success(method.method)) continue;
        accepted[method.label].push_back(i);
        const nlohmann::json back = method.readBack(device, 0);
        EXPECT_TRUE(sameNumber(back, expectedBack(method, value))) << "answered " << back.dump();
      }
    }
    // Then all that each method accepted in one document, for the restart;
    // the configuration's members beside its vertices.
    const auto kept = [&](const std::string& label) {
      std::vector<std::string> sent;
      for (std::size_t i : accepted[label]) sent.push_back(values[i].sent);
      return sent;
    };
    for (const StoringMethod& method : storingMethods()) {
      const std::string label = method.label;
      if (label == "configuration member") continue;
      std::string params = method.params(kept(label));
      const std::string members = joined(kept("configuration member"), member);
      if (label == "configuration vertex" && !members.empty()) params.insert(params.size() - 1, ", " + members);
      EXPECT_EQ(call(device, method.method, params).body, success(method.method)) << label;
    }
  });
  ASSERT_TRUE(first.becameReady) << first.err;
  ASSERT_EQ(first.status, 0) << first.err;

  const e2e::Run second = whileServing(device, [&] {
    for (const StoringMethod& method : storingMethods()) {
      const std::vector<std::size_t>& kept = accepted[method.label];
      for (std::size_t k = 0; k < kept.size(); ++k) {
        const Value& value = values[kept[k]];
        SCOPED_TRACE(std::string(method.label) + " " + value.sent + " after the restart");
        const nlohmann::json back = method.readBack(device, k);
        EXPECT_TRUE(sameNumber(back, expectedBack(method, value))) << "answered " << back.dump();
      }
    }
    EXPECT_EQ(replyOf(call(device, "getFeatureFlags")).count("data"), 1u);
  });
  ASSERT_TRUE(second.becameReady) << second.err;
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err.find("Could not upgrade the stored configuration"), std::string::npos) << second.err;
}

// The configuration this program stored (over the API, whether the client's
// data came before or after it) is never turned at a later start: after a
// restart "getConfiguration" answers what it answered before, and the stored
// document holds the same values bit for bit, at every rotation. One that an
// older version left, with data that has no rotation marker, is turned once,
// at the first start. "getData" answers the client's document, never the
// marker, and an error where it cannot answer the stored one.
TEST_F(ScenewatchHttp, AStoredConfigurationIsTurnedOnlyWhenAnOlderVersionLeftIt) {
  // Members in name order, the order in which start-up writes them back.
  const auto document = [](int rotation) {
    return R"({"devices": [{"id": 1, "rotation": )" + std::to_string(rotation) + R"(, "type": "camera"}], "scenarios": [)"
           R"({"devices": [{"id": 1}], "filters": [{"type": "excludeArea", "vertices": [[-0.5, -0.5], [-0.5, -0.25], [-0.25, -0.25]]}], "id": 1, "name": "Yard", "triggers": [{"type": "includeArea", "vertices": [[-0.95, -0.95], [-0.95, 0.0], [0.95, 0.0], [0.95, -0.95]]}], "type": "motion"}, )"
           R"({"devices": [{"id": 1}], "filters": [], "id": 2, "name": "Gate", "triggers": [{"alarmDirection": "leftToRight", "type": "fence", "vertices": [[0.5, 0.95], [0.5, -0.95]]}], "type": "fence"}, )"
           R"({"devices": [{"id": 1}], "filters": [], "id": 3, "name": "Door", "objectClassifications": [{"type": "human"}], "triggers": [{"countingDirection": "leftToRight", "type": "countingLine", "vertices": [[0.3, 0.95], [0.3, -0.95]]}], "type": "crosslinecounting"}]})";
  };
  const std::string internalError =
      R"({"apiVersion": "1.6", "context": "c", "method": "getData", "error": {"code": "1000", "message": "An error occurred inside the application."}})";
  struct Case {
    const char* name;
    int rotation;
    std::optional<std::string> data;  // data.txt at the first start
    bool olderVersion;                // the configuration stored before the first start, not over the API
    std::string firstData;            // getData at the first start, before setData
    const char* area;                 // the include area getConfiguration answers
  };
  const std::string older = R"({"note": "kept"})";
  const Case cases[] = {
      {"rotation 0", 0, std::nullopt, false, success("getData"),
       "[[-0.95, -0.95], [-0.95, 0.0], [0.95, 0.0], [0.95, -0.95]]"},
      {"rotation 90", 90, std::nullopt, false, success("getData"),
       "[[-0.95, -0.95], [-0.95, 0.0], [0.95, 0.0], [0.95, -0.95]]"},
      {"rotation 180", 180, std::nullopt, false, success("getData"),
       "[[-0.95, -0.95], [-0.95, 0.0], [0.95, 0.0], [0.95, -0.95]]"},
      // Data stored by a build that let through a real its stored form cannot hold.
      {"rotation 90, data getData cannot answer", 90, std::string(R"({"fusion":null,"x":1.798e308})"), false,
       internalError, "[[-0.95, -0.95], [-0.95, 0.0], [0.95, 0.0], [0.95, -0.95]]"},
      {"an older version's, rotation 0", 0, older, true, success("getData", older),
       "[[-0.95, -0.95], [-0.95, 0.0], [0.95, 0.0], [0.95, -0.95]]"},
      {"an older version's, rotation 90", 90, older, true, success("getData", older),
       "[[-0.95, 0.95], [0.0, 0.95], [0.0, -0.95], [-0.95, -0.95]]"},
      {"an older version's, rotation 180", 180, older, true, success("getData", older),
       "[[0.95, 0.95], [0.95, -0.0], [-0.95, -0.0], [-0.95, 0.95]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::SimulatedDevice device("plain");
    if (c.data) device.writeFile(dataFile, *c.data);
    if (c.olderVersion) device.writeFile(configFile, document(c.rotation));
    std::string answered;
    const e2e::Run first = whileServing(device, [&] {
      EXPECT_EQ(call(device, "getData").body, c.firstData);
      if (!c.olderVersion) {
        EXPECT_EQ(call(device, "setConfiguration", document(c.rotation)).body, success("setConfiguration"));
      }
      EXPECT_EQ(call(device, "setData", R"({"client": 1})").body, success("setData"));
      EXPECT_EQ(call(device, "getData").body, success("getData", R"({"client": 1})"));
      answered = call(device, "getConfiguration").body;
    });
    ASSERT_TRUE(first.becameReady) << first.err;
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(answered.find(std::string(R"("type": "includeArea", "vertices": )") + c.area), std::string::npos)
        << answered;
    const nlohmann::json stored = nlohmann::json::parse(device.readFile(configFile).value_or(""), nullptr, false);

    const e2e::Run second = whileServing(device, [&] {
      EXPECT_EQ(call(device, "getConfiguration").body, answered);
      EXPECT_EQ(call(device, "getData").body, success("getData", R"({"client": 1})"));
    });
    ASSERT_TRUE(second.becameReady) << second.err;
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(nlohmann::json::parse(device.readFile(configFile).value_or(""), nullptr, false), stored);
  }
}

// A crossline counting and an occupancy scenario on camera 1 of the bundled
// scene, where a person crosses the middle from left to right about 2.5 s
// into each 6 s loop.
const char* const countingScenarios = R"({"devices": [{"id": 1, "type": "camera", "rotation": 0, "isActive": true}],
  "perspectives": [], "scenarios": [
   {"id": 4, "name": "Walkway count", "type": "crosslinecounting", "devices": [{"id": 1}], "filters": [],
    "objectClassifications": [{"type": "human"}, {"type": "vehicle"}],
    "triggers": [{"type": "countingLine", "vertices": [[0.0, -0.95], [0.0, 0.95]], "countingDirection": "leftToRight"}]},
   {"id": 5, "name": "Right half", "type": "occupancyInArea", "devices": [{"id": 1}], "filters": [],
    "objectClassifications": [{"type": "human"}, {"type": "vehicle"}],
    "triggers": [{"type": "includeArea", "vertices": [[0.0, -0.95], [0.0, 0.95], [0.95, 0.95], [0.95, -0.95]]}],
    "thresholdConfiguration": {"enabled": false, "triggerDelay": 1, "thresholds": [{"level": 1, "type": "moreThan"}]}}]})";

// Polls the method until the reply satisfies done (a minute at most).
nlohmann::json pollUntil(const e2e::SimulatedDevice& device, const std::string& method, const std::string& params,
                         const std::function<bool(const nlohmann::json&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  nlohmann::json reply;
  while (std::chrono::steady_clock::now() < deadline) {
    reply = replyOf(call(device, method, params));
    if (done(reply)) return reply;
    e2e::ChildProcess::waitForFile(device.at(urlFile).string() + ".never", 100);
  }
  ADD_FAILURE() << method << " never satisfied the wait; last reply " << reply.dump();
  return reply;
}

// Seconds into the loop of the bundled scene (the scene clock is the steady clock).
double scenePhase() {
  const double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  return std::fmod(now, 6.0);
}

std::string isoNow() {
  const std::time_t now = std::time(nullptr);
  std::tm broken{};
  gmtime_r(&now, &broken);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &broken);
  return text;
}

const std::string noSceneYet = "1000 No scene has been analysed yet for this scenario";

// The reply's "data", or an empty object where it has none.
nlohmann::json dataOf(const nlohmann::json& reply) {
  return reply.is_object() && reply.contains("data") ? reply["data"] : nlohmann::json::object();
}

// "data", or the error's code and message.
std::string answerOf(const nlohmann::json& reply) {
  if (reply.contains("data")) return "data";
  if (!reply.contains("error")) return "no reply";
  return reply["error"].value("code", "?") + " " + reply["error"].value("message", "?");
}

// From the moment the endpoint's address appears, every method that names a
// scenario of countingScenarios answers it as it does once the stored
// configuration runs, never "2004": asked round after round until each has
// answered twice after start-up. The live values may say that no scene has
// been analysed yet, where the first scene comes after the start-up window.
// Gives the replies that did not.
std::vector<std::string> askFromTheFirstRequest(const e2e::SimulatedDevice& device, e2e::ChildProcess& child,
                                                const std::string& ready) {
  struct Case {
    const char* method;
    const char* params;
    std::set<std::string> answers;  // as answerOf gives them
  };
  // A history that holds no bucket yet cannot be read.
  const std::string noHistory = "1000 Could not read historic data for scenario";
  const std::vector<Case> cases = {
      {"getAccumulatedCounts", R"({"scenario": 4})", {"data", noSceneYet}},
      {"getOccupancy", R"({"scenario": 5})", {"data", noSceneYet}},
      {"getCountingHistory", R"({"scenario": 4, "resolution": "1h"})", {"data", noHistory}},
      {"getCountingHistory", R"({"scenario": 5})", {"data", noHistory}},
      {"resetPassthrough", R"({"scenario": 4})", {"data"}},
      {"resetAccumulatedCounts", R"({"scenario": 4})", {"data"}},
  };
  std::vector<std::string> unexpected;
  if (!child.waitForFileWhileRunning(device.at(urlFile).string(), kTimeoutMs)) return {"the endpoint never opened"};
  std::vector<int> afterStartUp(cases.size(), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  while (*std::min_element(afterStartUp.begin(), afterStartUp.end()) < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    const bool startedUp = std::filesystem::exists(ready);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const nlohmann::json reply = replyOf(call(device, cases[i].method, cases[i].params));
      const std::string answer = answerOf(reply);
      if (cases[i].answers.count(answer) == 0) {
        unexpected.push_back(std::string(cases[i].method) + " " + cases[i].params + ": " + reply.dump());
      }
      if (startedUp) ++afterStartUp[i];
    }
  }
  return unexpected;
}

TEST_F(ScenewatchHttp, CountsOccupancyAndResetsOnTheBundledScene) {
  e2e::SimulatedDevice device("plain");
  std::filesystem::copy_file(std::string(SW_SOURCE_DIR) + "/sim/scenes/crossing.jsonl", device.at("/sim/scene.jsonl"));
  device.writeFile(configFile, countingScenarios);
  const std::string countFile = localData + "/accumulated_counts/crossline_counting_accumulation_4.json";
  const auto counted = [](const nlohmann::json& r) { return r.contains("data") && r["data"].value("totalHuman", 0) > 0; };
  std::vector<std::string> early;
  const e2e::Run run = device.runScenewatchWith(
      [&](e2e::ChildProcess& child, const std::string& ready) {
        early = askFromTheFirstRequest(device, child, ready);
        if (!child.waitForFileWhileRunning(ready, kTimeoutMs)) return;
        const nlohmann::json counts = pollUntil(device, "getAccumulatedCounts", R"({"scenario": 4})", counted);
        for (const char* member : {"total", "totalHuman", "totalCar", "timestamp", "resetTime"}) {
          EXPECT_TRUE(dataOf(counts).contains(member)) << member << " in " << counts.dump();
        }
        const nlohmann::json occupancy =
            pollUntil(device, "getOccupancy", R"({"scenario": 5})", [](const nlohmann::json& r) { return r.contains("data"); });
        for (const char* member : {"total", "human", "car", "timestamp"}) {
          EXPECT_TRUE(dataOf(occupancy).contains(member))
              << member << " in " << occupancy.dump();
        }
        // The occupancy scenario is no crossline counting scenario.
        EXPECT_EQ(replyOf(call(device, "resetAccumulatedCounts", R"({"scenario": 5})"))["error"]["code"], "2004");
        EXPECT_EQ(replyOf(call(device, "resetPassthrough", R"({"scenario": 5})"))["error"]["code"], "2004");
        EXPECT_EQ(replyOf(call(device, "getAccumulatedCounts", R"({"scenario": 5})"))["error"]["code"], "2004");

        // A read sent after setConfiguration's reply sees what it changed: the
        // scenario removed, then back.
        nlohmann::json document = nlohmann::json::parse(countingScenarios);
        const nlohmann::json all = document;
        document["scenarios"].erase(0);
        EXPECT_EQ(call(device, "setConfiguration", document.dump()).body, success("setConfiguration"));
        EXPECT_EQ(answerOf(replyOf(call(device, "getAccumulatedCounts", R"({"scenario": 4})"))),
                  "2004 Scenario id does not match any Crossline counting scenarios");
        EXPECT_EQ(call(device, "setConfiguration", all.dump()).body, success("setConfiguration"));
        const std::string back = answerOf(replyOf(call(device, "getAccumulatedCounts", R"({"scenario": 4})")));
        EXPECT_TRUE(back == noSceneYet || back == "data") << back;
        // The reset below meets values: a scene analysed since the scenario came back.
        pollUntil(device, "getAccumulatedCounts", R"({"scenario": 4})",
                  [](const nlohmann::json& r) { return r.contains("data"); });
        // Reset between two crossings, then wait for a scene after it; the stop
        // that follows keeps the reset (checked after the run).
        pollUntil(device, "getSupportedVersions", "", [](const nlohmann::json&) {
          const double phase = scenePhase();
          return phase >= 3.5 && phase < 4.5;
        });
        const std::string resetAt = isoNow();
        EXPECT_EQ(call(device, "resetAccumulatedCounts", R"({"scenario": 4})").body, success("resetAccumulatedCounts"));
        // A read sent after the reply sees the reset.
        const nlohmann::json atOnce = replyOf(call(device, "getAccumulatedCounts", R"({"scenario": 4})"));
        const nlohmann::json atOnceData = dataOf(atOnce);
        EXPECT_EQ(atOnceData.value("total", -1), 0) << atOnce.dump();
        EXPECT_GE(atOnceData.value("resetTime", ""), resetAt) << atOnce.dump();
        const nlohmann::json after = pollUntil(device, "getAccumulatedCounts", R"({"scenario": 4})",
                                               [&](const nlohmann::json& r) {
                                                 return r.contains("data") && r["data"].value("timestamp", "") > resetAt;
                                               });
        const nlohmann::json afterData = dataOf(after);
        EXPECT_EQ(afterData.value("total", -1), 0) << after.dump();
        EXPECT_EQ(afterData.value("totalHuman", -1), 0) << after.dump();
        EXPECT_GE(afterData.value("resetTime", ""), resetAt) << after.dump();
        const std::optional<std::string> stored = device.readFile(countFile);
        if (stored) {
          // Named: a range over items() of a temporary would outlive the document.
          const nlohmann::json counts = nlohmann::json::parse(*stored);
          for (const auto& [name, value] : counts.items()) {
            if (name != "setup" && name != "day") {
              EXPECT_EQ(value, 0) << name;
            }
          }
        }
      },
      withLeakSuppressions({{"LD_LIBRARY_PATH", SW_PLATFORM_LIBRARY_DIR}}));
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  // What the next start reads back.
  const nlohmann::json kept = nlohmann::json::parse(device.readFile(countFile).value_or("null"));
  ASSERT_TRUE(kept.is_object()) << kept.dump();
  for (const auto& [name, value] : kept.items()) {
    if (name != "setup" && name != "day") {
      EXPECT_EQ(value, 0) << name;
    }
  }
  std::string listed;
  for (const std::string& line : early) listed += line + "\n";
  EXPECT_TRUE(early.empty()) << "answered before the stored configuration ran:\n" << listed;
  // Only the accumulated-counts reset logs its refusal.
  std::size_t logged = 0;
  for (std::size_t at = run.err.find("Scenario id does not match any Crossline counting scenarios\n");
       at != std::string::npos; at = run.err.find("Scenario id does not match any Crossline counting scenarios\n", at + 1)) {
    ++logged;
  }
  EXPECT_EQ(logged, 1u) << run.err;
}

// A crossline counting and an occupancy scenario on each camera of the
// product (ids 2k and 2k + 1 on camera k), as in the demo's walk-throughs:
// a line down the middle counting from left to right, the right half. The
// camera `inactive` is switched off.
std::string countingOnEveryCamera(int cameras, int inactive = 0) {
  std::string devices, scenarios;
  for (int k = 1; k <= cameras; ++k) {
    const std::string camera = std::to_string(k);
    devices += std::string(k > 1 ? ", " : "") + R"({"id": )" + camera + R"(, "type": "camera", "rotation": 0, "isActive": )" +
               (k == inactive ? "false" : "true") + "}";
    scenarios += std::string(k > 1 ? ", " : "") + R"({"id": )" + std::to_string(2 * k) + R"(, "name": "Line )" + camera +
                 R"(", "type": "crosslinecounting", "devices": [{"id": )" + camera +
                 R"(}], "filters": [], "objectClassifications": [{"type": "human"}, {"type": "vehicle"}], "triggers": [{"type": "countingLine", "vertices": [[0.0, -0.95], [0.0, 0.95]], "countingDirection": "leftToRight"}]}, )"
                 R"({"id": )" + std::to_string(2 * k + 1) + R"(, "name": "Area )" + camera +
                 R"(", "type": "occupancyInArea", "devices": [{"id": )" + camera +
                 R"(}], "filters": [], "objectClassifications": [{"type": "human"}, {"type": "vehicle"}], "triggers": [{"type": "includeArea", "vertices": [[0.0, -0.95], [0.0, 0.95], [0.95, 0.95], [0.95, -0.95]]}], "thresholdConfiguration": {"enabled": false, "triggerDelay": 1, "thresholds": [{"level": 1, "type": "moreThan"}]}})";
  }
  return R"({"devices": [)" + devices + R"(], "perspectives": [], "scenarios": [)" + scenarios + "]}";
}

// Every camera of a product with several plays the bundled scene and has a
// counting and an occupancy scenario. Polled round after round from the end
// of start-up, each scenario answers its own values every time: never
// "2004", never a class its camera does not show (camera 1: a person and a
// car; 2: people and a truck; 3: a cyclist and a person; 4: a bus and a
// person), every area seen occupied and, on two_channel, the line of each
// camera counting the person who crosses it (within a loop of 6 s, so the
// four-channel row leaves that out). Before a scenario's first values it may
// answer that no scene has been analysed yet. Then, on two_channel, camera 2
// is switched off and on again: meanwhile its scenarios are stored, not run
// ("1000", never "2004"), and its line goes on from its count. Without the
// leak check, which makes four cameras' scenes too slow to poll (other runs
// check leaks).
TEST_F(ScenewatchHttp, EveryCamerasScenariosAnswerTheirOwnValuesOnEveryPoll) {
  struct Case {
    const char* kind;
    std::vector<std::set<std::string>> classes;  // each camera's, as the API names them
    bool crossings;                              // wait for each line to count
    bool switchOff;                              // switch camera 2 off and on
  };
  const std::vector<Case> cases = {
      {"two_channel", {{"human", "car"}, {"human", "truck"}}, true, true},
      {"four_channel", {{"human", "car"}, {"human", "truck"}, {"human", "bike"}, {"human", "bus"}}, false, false},
  };
  const int kPolls = 5;  // answered with values, per scenario
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    e2e::SimulatedDevice device(c.kind);
    std::filesystem::copy_file(std::string(SW_SOURCE_DIR) + "/sim/scenes/crossing.jsonl", device.at("/sim/scene.jsonl"));
    const int cameras = static_cast<int>(c.classes.size());
    device.writeFile(configFile, countingOnEveryCamera(cameras));
    std::vector<std::string> faults;
    std::map<int, int> answered;  // polls answered with values, by scenario
    std::map<int, int> total;     // the highest "total" of each scenario
    const e2e::Run run = device.runScenewatchWith(
        [&](e2e::ChildProcess& child, const std::string& ready) {
          if (!child.waitForFileWhileRunning(ready, kTimeoutMs)) return;
          const auto done = [&] {
            for (int k = 1; k <= cameras; ++k) {
              if (answered[2 * k] < kPolls || answered[2 * k + 1] < kPolls || total[2 * k + 1] == 0) return false;
              if (c.crossings && total[2 * k] == 0) return false;
            }
            return true;
          };
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
          while (!done() && std::chrono::steady_clock::now() < deadline && faults.size() < 20) {
            for (int k = 1; k <= cameras; ++k) {
              for (const bool line : {true, false}) {
                const int id = line ? 2 * k : 2 * k + 1;
                const std::string method = line ? "getAccumulatedCounts" : "getOccupancy";
                const nlohmann::json reply = replyOf(call(device, method, R"({"scenario": )" + std::to_string(id) + "}"));
                const std::string answer = answerOf(reply);
                const std::string where = method + " " + std::to_string(id) + " on camera " + std::to_string(k) + ": ";
                if (answer != "data") {
                  if (answered[id] > 0 || answer != noSceneYet) faults.push_back(where + reply.dump());
                  continue;
                }
                ++answered[id];
                for (const auto& [member, value] : reply["data"].items()) {
                  if (member == "total" || member == "timestamp" || member == "resetTime") continue;
                  std::string name = line && member.rfind("total", 0) == 0 ? member.substr(5) : member;
                  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
                  if (value.is_number() && value.get<int>() > 0 && c.classes[k - 1].count(name) == 0) {
                    faults.push_back(where + "a class its camera does not show: " + reply.dump());
                  }
                }
                total[id] = std::max(total[id], reply["data"].value("total", 0));
              }
            }
          }
          EXPECT_TRUE(done()) << "the polls did not see every scenario answered, every area occupied and every line count";
          if (!c.switchOff || !done()) return;
          const auto answer = [&](const std::string& method, int id) {
            return answerOf(replyOf(call(device, method, R"({"scenario": )" + std::to_string(id) + "}")));
          };
          const std::string notRun = "1000 The scenario does not run: its camera is inactive";
          EXPECT_EQ(answerOf(replyOf(call(device, "setConfiguration", countingOnEveryCamera(cameras, 2)))), "data");
          EXPECT_EQ(answer("getAccumulatedCounts", 4), noSceneYet) << "while camera 2 is off";
          EXPECT_EQ(answer("getOccupancy", 5), noSceneYet) << "while camera 2 is off";
          EXPECT_EQ(answer("resetAccumulatedCounts", 4), notRun);
          EXPECT_EQ(answerOf(replyOf(call(device, "setConfiguration", countingOnEveryCamera(cameras)))), "data");
          nlohmann::json counts;
          EXPECT_TRUE(eventually(device, [&] {
            counts = replyOf(call(device, "getAccumulatedCounts", R"({"scenario": 4})"));
            return counts.contains("data");
          })) << counts.dump();
          const int after = counts.contains("data") ? counts["data"].value("total", 0) : -1;
          EXPECT_GE(after, total[4]) << "counted before camera 2 was off";
        },
        std::map<std::string, std::string>{{"LD_LIBRARY_PATH", SW_PLATFORM_LIBRARY_DIR}, {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0"}});
    ASSERT_TRUE(run.becameReady) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    std::string listed;
    for (const std::string& fault : faults) listed += fault + "\n";
    EXPECT_TRUE(faults.empty()) << listed;
  }
}

// docs/api.md promises a reply within 3 s of the sending, whatever the
// detector and the motion tracker do (2 s of start-up window and the queue
// behind it; measured on optimised builds). A sanitized program on a busy
// CI machine is given more, still well below the 10 to 20 s that requests
// waited when each method held the endpoint's thread on its own.
constexpr auto kRequestBound = std::chrono::seconds(8);

// No scene at all (the detector and the motion tracker are down, as while a
// model loads at boot), and 20 clients that start with the program: from
// the moment the endpoint opens, each asks, round after round, every method
// that start-up could hold, until it has asked them all again once the
// start-up window is over. Two of them configure, as an integrator's tools
// would: twenty configurations queued on each other would measure the
// machine's disk and load, not the start-up. Every request is answered
// within the bound, a stored scenario is never "2004", an unknown one is.
TEST_F(ScenewatchHttp, WithoutScenesEveryClientFromTheStartIsAnsweredWithinTheBound) {
  e2e::SimulatedDevice device("plain");
  device.writeFile(configFile, countingScenarios);
  struct Case {
    const char* method;
    std::string params;
    std::set<std::string> answers;
    bool everyClient = true;
  };
  const std::string noHistory = "1000 Could not read historic data for scenario";
  const std::vector<Case> cases = {
      {"getSupportedVersions", "", {"data"}},
      {"getConfiguration", "", {"data"}},
      {"setConfiguration", countingScenarios, {"data"}, false},
      {"getAccumulatedCounts", R"({"scenario": 4})", {noSceneYet}},
      {"getOccupancy", R"({"scenario": 5})", {noSceneYet}},
      {"getCountingHistory", R"({"scenario": 5})", {noHistory}},
      {"resetAccumulatedCounts", R"({"scenario": 4})", {"data"}},
      {"resetPassthrough", R"({"scenario": 4})", {"data"}},
      {"getAccumulatedCounts", R"({"scenario": 9})", {"2004 Scenario id does not match any Crossline counting scenarios"}},
  };
  const int kClients = 20;
  const int kConfiguringClients = 2;
  std::mutex mutex;
  std::vector<std::string> faults;     // guarded by mutex
  std::atomic<bool> windowOver{false};  // a live value answered "not yet": nothing waits any more
  const e2e::Run run = device.runScenewatchWith(
      [&](e2e::ChildProcess& child, const std::string&) {
        const std::string urlPath = device.at(urlFile).string();
        std::vector<std::thread> clients;
        for (int client = 0; client < kClients; ++client) {
          clients.emplace_back([&, client] {
            if (!child.waitForFileWhileRunning(urlPath, kTimeoutMs)) return;
            const std::string url = endpointUrl(device);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
            bool lastRound = false;
            while (!lastRound && std::chrono::steady_clock::now() < deadline) {
              lastRound = windowOver;
              for (const Case& c : cases) {
                if (!c.everyClient && client >= kConfiguringClients) continue;
                const auto sent = std::chrono::steady_clock::now();
                const HttpReply reply = ovhttp::testing::post(url, request(c.method, c.params));
                const auto took = std::chrono::steady_clock::now() - sent;
                const std::string answer = reply.received ? answerOf(replyOf(reply)) : "no reply";
                if (answer == noSceneYet) windowOver = true;
                std::string fault;
                if (took > kRequestBound) {
                  fault = "answered after " +
                          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) + " ms";
                }
                if (c.answers.count(answer) == 0) fault += (fault.empty() ? "" : ", ") + answer;
                if (fault.empty()) continue;
                std::lock_guard<std::mutex> lock(mutex);
                faults.push_back("client " + std::to_string(client) + ", " + c.method + " " + c.params.substr(0, 20) +
                                 ": " + fault);
              }
            }
            if (!lastRound) {
              std::lock_guard<std::mutex> lock(mutex);
              faults.push_back("client " + std::to_string(client) + " never saw the start-up window end");
            }
          });
        }
        for (std::thread& client : clients) client.join();
      },
      withLeakSuppressions({}));
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  std::string listed;
  for (std::size_t i = 0; i < faults.size() && i < 30; ++i) listed += faults[i] + "\n";
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first:\n" << listed;
}

// A stop while a request waits in the start-up window (no scene comes) and
// others are queued behind it: the program ends at once (it has no alarm to
// clear), and every request gets a reply (the waiting one its
// answer, the queued ones theirs or "503" from the endpoint), none a reset
// connection. The sanitizer's leak check at exit is left out of the time:
// it symbolizes the suppressed leaks of libsoup, about a second of its own.
TEST_F(ScenewatchHttp, AStopInTheStartUpWindowEndsAtOnceAndAnswersEveryQueuedRequest) {
  e2e::SimulatedDevice device("plain");
  device.writeFile(configFile, countingScenarios);
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"getAccumulatedCounts", R"({"scenario": 4})"}, {"getSupportedVersions", ""}, {"getConfiguration", ""},
      {"getOccupancy", R"({"scenario": 5})"},          {"resetPassthrough", R"({"scenario": 4})"}};
  std::vector<HttpReply> replies(requests.size());
  std::chrono::steady_clock::duration stopTook{};
  bool answeredBeforeTheStop = false;
  const e2e::Run run = device.runScenewatchWith(
      [&](e2e::ChildProcess& child, const std::string&) {
        ASSERT_TRUE(child.waitForFileWhileRunning(device.at(urlFile).string(), kTimeoutMs));
        const std::string url = endpointUrl(device);
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t sent = 0;  // guarded by mutex
        std::vector<std::thread> clients;
        for (std::size_t i = 0; i < requests.size(); ++i) {
          clients.emplace_back([&, i] {
            replies[i] = ovhttp::testing::request(url, "POST", request(requests[i].first, requests[i].second), kTimeoutMs,
                                                  [&] {
                                                    std::lock_guard<std::mutex> lock(mutex);
                                                    ++sent;
                                                    changed.notify_all();
                                                  });
          });
          // The first is the one that waits; the others queue behind it.
          std::unique_lock<std::mutex> lock(mutex);
          changed.wait_for(lock, std::chrono::milliseconds(kTimeoutMs), [&] { return sent > i; });
        }
        answeredBeforeTheStop = replies[0].received;
        const auto signalled = std::chrono::steady_clock::now();
        child.sendSignal(SIGTERM);
        child.waitForFileWhileRunning(device.at(urlFile).string() + ".never", kTimeoutMs);
        stopTook = std::chrono::steady_clock::now() - signalled;
        for (std::thread& client : clients) client.join();
      },
      withLeakSuppressions({{"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0"}}), 0);
  EXPECT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  // On a busy machine the window may be over before the stop; the stop must
  // be quick all the same. A second on an optimised build; the old wait held
  // it for 10 s.
  SCOPED_TRACE(answeredBeforeTheStop ? "the first request was answered before the stop"
                                     : "the first request waited in the window at the stop");
  EXPECT_LE(stopTook, std::chrono::seconds(5))
      << std::chrono::duration_cast<std::chrono::milliseconds>(stopTook).count() << " ms";
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].first);
    ASSERT_TRUE(replies[i].received) << "errno " << replies[i].error;
    if (replies[i].status == 503) continue;
    EXPECT_EQ(replies[i].status, 200);
    EXPECT_EQ(replyOf(replies[i]).value("method", ""), requests[i].first) << replies[i].body;
  }
  if (replies[0].status == 200) {
    EXPECT_EQ(answerOf(replyOf(replies[0])), noSceneYet) << replies[0].body;
  }
}

// On a camera whose detector tells humans from vehicles only (the "lite"
// device: a person and two vehicles cross every 6 s loop) the counting
// history answers the vehicles the scenario counts. The camera's wall clock,
// moved by the preloaded clock shim (tests/support/wallclock), starts ten
// minutes before a quarter hour and is set to half a minute before it once
// the program is up, so that the first bucket closes while the test waits,
// however long the start took.
TEST_F(ScenewatchHttp, TheHistoryOfACameraWithoutSubclassesHoldsItsVehicles) {
  e2e::SimulatedDevice device("lite");
  device.writeFile(configFile, R"({"devices": [{"id": 1, "type": "camera", "rotation": 0, "isActive": true}],
  "perspectives": [], "scenarios": [
   {"id": 2, "name": "Gate count", "type": "crosslinecounting", "devices": [{"id": 1}], "filters": [],
    "objectClassifications": [{"type": "human"}, {"type": "vehicle"}],
    "triggers": [{"type": "countingLine", "vertices": [[0.0, -0.95], [0.0, 0.95]], "countingDirection": "leftToRight"}]}]})");
  e2e::WallClock wall(device.root() / "wall_clock", SW_WALL_CLOCK_SHIM);
  std::tm quarter{};
  strptime("2026-03-14 10:15:00", "%Y-%m-%d %H:%M:%S", &quarter);
  const std::time_t closes = timegm(&quarter);
  wall.set(std::chrono::system_clock::from_time_t(closes - 600));
  std::map<std::string, std::string> env = wall.environment();
  env["LD_LIBRARY_PATH"] = SW_PLATFORM_LIBRARY_DIR;
  const e2e::Run run = whileServing(
      device,
      [&] {
        wall.set(std::chrono::system_clock::from_time_t(closes - 30));
        const nlohmann::json history =
            pollUntil(device, "getCountingHistory", R"({"scenario": 2, "resolution": "15m"})", [](const nlohmann::json& r) {
              return r.contains("data") && !r["data"]["intervals"].empty();
            });
        const nlohmann::json& data = history["data"];
        EXPECT_EQ(data["metadata"]["objectClassifications"], nlohmann::json({"human", "vehicle"})) << history.dump();
        ASSERT_EQ(data["intervals"].size(), 1u) << history.dump();
        const nlohmann::json& interval = data["intervals"][0];
        EXPECT_EQ(interval["end"], "2026-03-14T10:15:00Z") << history.dump();
        const int humans = interval["counts"].value("human", 0);
        EXPECT_GE(humans, 1) << history.dump();
        EXPECT_EQ(interval["counts"].value("vehicle", -1), 2 * humans) << history.dump();
      },
      env);
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
}

// Camera 1's scenarios watch the upper half of the bundled scene, where
// nothing passes: neither alarms nor counts by itself.
const char* const quietScenarios = R"({"devices": [{"id": 1, "type": "camera", "rotation": 0, "isActive": true}],
  "perspectives": [], "scenarios": [
   {"id": 1, "name": "Sky", "type": "motion", "devices": [{"id": 1}], "filters": [],
    "objectClassifications": [{"type": "human"}, {"type": "vehicle"}],
    "triggers": [{"type": "includeArea", "vertices": [[-0.9, 0.5], [-0.9, 0.9], [0.9, 0.9], [0.9, 0.5]]}]},
   {"id": 2, "name": "Sky count", "type": "crosslinecounting", "devices": [{"id": 1}], "filters": [],
    "objectClassifications": [{"type": "human"}, {"type": "vehicle"}],
    "triggers": [{"type": "countingLine", "vertices": [[0.0, 0.5], [0.0, 0.95]], "countingDirection": "leftToRight"}]}]})";

std::vector<e2e::SentEvent> sentBy(const e2e::SimulatedDevice& device, const std::string& event) {
  std::vector<e2e::SentEvent> found;
  for (e2e::SentEvent& sent : e2e::sentEvents(device.readFile("/sim/events.jsonl").value_or(""))) {
    if (sent.event == event) found.push_back(std::move(sent));
  }
  return found;
}

// Waits until the event has been sent at least count times.
std::vector<e2e::SentEvent> eventuallySent(const e2e::SimulatedDevice& device, const std::string& event,
                                           std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  std::vector<e2e::SentEvent> sent = sentBy(device, event);
  while (sent.size() < count && std::chrono::steady_clock::now() < deadline) {
    e2e::ChildProcess::waitForFile(device.at(urlFile).string() + ".never", 50);
    sent = sentBy(device, event);
  }
  return sent;
}

TEST_F(ScenewatchHttp, SendAlarmAndSendCountMakeTheScenariosSendTheirDeviceEvents) {
  e2e::SimulatedDevice device("plain");
  std::filesystem::copy_file(std::string(SW_SOURCE_DIR) + "/sim/scenes/crossing.jsonl",
                             device.at("/sim/scene.jsonl"));
  device.writeFile(configFile, quietScenarios);
  const e2e::Run run = whileServing(
      device,
      [&] {
        // One whole loop of the scene analysed: the person and the car pass
        // below the area and the line.
        pollUntil(device, "getAccumulatedCounts", R"({"scenario": 2})",
                  [](const nlohmann::json& r) { return r.contains("data"); });
        const auto loopEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(6500);
        pollUntil(device, "getSupportedVersions", "",
                  [&](const nlohmann::json&) { return std::chrono::steady_clock::now() >= loopEnd; });
        ASSERT_TRUE(sentBy(device, "Device1Scenario1").empty());
        ASSERT_TRUE(sentBy(device, "Device1Scenario2").empty());

        // A count asked of the motion scenario and an alarm of an unknown
        // scenario are answered, and send nothing.
        EXPECT_EQ(call(device, "sendCountEvent", R"({"scenario": 1})").body, success("sendCountEvent"));
        EXPECT_EQ(call(device, "sendAlarmEvent", R"({"scenario": 9})").body, success("sendAlarmEvent"));

        EXPECT_EQ(call(device, "sendAlarmEvent", R"({"scenario": 1})").body, success("sendAlarmEvent"));
        const std::vector<e2e::SentEvent> alarm = eventuallySent(device, "Device1Scenario1", 1);
        ASSERT_FALSE(alarm.empty());
        EXPECT_EQ(alarm.front().value("active"), "true");
        EXPECT_FALSE(eventuallySent(device, "Device1ScenarioANY", 1).empty());
        EXPECT_TRUE(sentBy(device, "Device1Scenario2").empty());

        // Each counted class once (this camera counts the vehicles by kind),
        // each under its API name, and each class's total one higher.
        EXPECT_EQ(call(device, "sendCountEvent", R"({"scenario": 2})").body, success("sendCountEvent"));
        const std::map<std::string, std::string> totals = {
            {"human", "totalHuman"}, {"bus", "totalBus"},     {"car", "totalCar"},
            {"bike", "totalBike"},   {"truck", "totalTruck"}, {"otherVehicle", "totalOtherVehicle"}};
        const std::vector<e2e::SentEvent> counts = eventuallySent(device, "Device1Scenario2", totals.size());
        ASSERT_EQ(counts.size(), totals.size());
        std::set<std::string> reasons;
        for (const e2e::SentEvent& count : counts) {
          reasons.insert(count.value("reason"));
          EXPECT_EQ(count.value("scenario"), "Sky count");
          EXPECT_EQ(count.value("total"), std::to_string(totals.size()));
          for (const auto& [name, total] : totals) EXPECT_EQ(count.value(total), "1") << total;
        }
        std::set<std::string> classes;
        for (const auto& [name, total] : totals) classes.insert(name);
        EXPECT_EQ(reasons, classes);
      },
      {{"LD_LIBRARY_PATH", SW_PLATFORM_LIBRARY_DIR}});
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
}

// The bundled scene drawn by the PNG test plug-in (sim/overlay/camera1.png):
// the scenarios of sim/configs/overlay_demo.json, stream drawings on camera 1.
const std::string overlayPlugin = "/usr/local/packages/scenewatch/lib/libscw_stream_drawer_ovoverlay.so";
const std::string overlayPicture = "/sim/overlay/camera1.png";
const std::string analyzedScenes = localData + "/analyzed_scenes.xml";

using e2e::sourceFile;

void installDrawing(const e2e::SimulatedDevice& device) {
  std::filesystem::copy_file(SW_PNG_PLUGIN, device.at(overlayPlugin));
  std::filesystem::copy_file(std::string(SW_SOURCE_DIR) + "/sim/scenes/crossing.jsonl",
                             device.at("/sim/scene.jsonl"));
  device.writeFile("/usr/local/packages/scenewatch/resources/debug_settings.json",
                   R"({"serializeAnalyzedMessages": true})");
}

const std::map<std::string, std::string> drawingEnv = {{"LD_LIBRARY_PATH", SW_PLATFORM_LIBRARY_DIR},
                                                       {"SCW_OVERLAY_PNG_PERIOD_MS", "50"}};

// Runs fn for one whole loop of the bundled scene (and a little more).
void forOneLoop(const e2e::SimulatedDevice& device, const std::function<void()>& fn) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(6500);
  eventually(device, [&] {
    fn();
    return std::chrono::steady_clock::now() >= end;
  });
}

std::size_t sentFrames(const e2e::SimulatedDevice& device) {
  std::size_t frames = 0;
  for (const e2e::SentEvent& sent : e2e::sentEvents(device.readFile("/sim/events.jsonl").value_or(""))) {
    frames += sent.values.count("svgframe");
  }
  return frames;
}

// Stream drawings of the scenarios and visual confirmation of the motion
// scenario, both set up over HTTP.
void drawAndConfirm(const e2e::SimulatedDevice& device) {
  EXPECT_EQ(call(device, "setConfiguration", sourceFile("sim/configs/overlay_demo.json")).body,
            success("setConfiguration"));
  EXPECT_EQ(call(device, "startVisualConfirmation", R"({"scenario": 1, "transform": [1, 0, 0, 0, 1, 0, 0, 0, 1]})")
                .body,
            success("startVisualConfirmation"));
}

// The next-generation receivers take the overlay's and visual confirmation's
// place: the flag set over HTTP holds from the next start on, and the same
// requests that draw and confirm without it then draw nothing and send no
// frame, while the scenario still alarms.
TEST_F(ScenewatchHttp, TheNextGenerationFlagHoldsAfterARestartAndNothingIsDrawn) {
  e2e::SimulatedDevice device("plain");
  installDrawing(device);
  const e2e::Run before = whileServing(
      device,
      [&] {
        drawAndConfirm(device);
        EXPECT_TRUE(eventually(device, [&] { return std::filesystem::exists(device.at(overlayPicture)); }));
        EXPECT_TRUE(eventually(device, [&] { return sentFrames(device) > 0; }));
        EXPECT_EQ(call(device, "setFeatureFlags", R"({"isUsingNextGenArchitecture": true})").body,
                  success("setFeatureFlags"));
      },
      drawingEnv);
  ASSERT_EQ(before.status, 0) << before.err;

  const std::string drawings[] = {"/sim/overlay", "/sim/events.jsonl", analyzedScenes};
  for (const std::string& drawn : drawings) device.removeFile(drawn);
  bool resolved = false;
  const e2e::Run after = whileServing(
      device,
      [&] {
        const nlohmann::json params =
            nlohmann::json::parse(device.readFile(localData + "/params.json").value_or(""), nullptr, false);
        resolved = params.is_object() && params["flags"]["isUsingNextGenArchitecture"] == true;
        drawAndConfirm(device);
        EXPECT_TRUE(eventually(device, [&] {
          return device.readFile(analyzedScenes).value_or("").find(R"(is_alarming="true")") != std::string::npos;
        }));
        forOneLoop(device, [] {});
      },
      drawingEnv);
  ASSERT_TRUE(after.becameReady) << after.err;
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_TRUE(resolved) << device.readFile(localData + "/params.json").value_or("");
  EXPECT_EQ(device.readFile(flagsFile), R"({"isUsingNextGenArchitecture": true})");
  EXPECT_FALSE(std::filesystem::exists(device.at(overlayPicture)));
  EXPECT_EQ(sentFrames(device), 0u);
}

// Whether the drawing shows anywhere in any picture for one whole loop of
// the bundled scene.
bool shownInOneLoop(const e2e::SimulatedDevice& device, const std::function<bool()>& shown) {
  bool seen = false;
  forOneLoop(device, [&] { seen = seen || shown(); });
  return seen;
}

// toggleDebugMode turns the visual log on: the scenarios' own drawings (here
// the translucent purple box of the car, which the people-only motion
// scenario blocks) appear in the next pictures, and never before; turned
// off, they go and stay away, round after round (a scene that arrived
// between the toggle and the next picture used to stay drawn).
TEST_F(ScenewatchHttp, ToggleDebugModeDrawsTheVisualLogOnlyWhileItIsOn) {
  e2e::SimulatedDevice device("plain");
  installDrawing(device);
  device.writeFile(configFile, sourceFile("sim/configs/overlay_demo.json"));
  const e2e::Rgba blocked = {128, 0, 128, 150};
  const auto drawn = [&] { return e2e::Picture(device.at(overlayPicture).string()).hasAnywhere(blocked, 2); };
  const e2e::Run run = whileServing(
      device,
      [&] {
        ASSERT_TRUE(eventually(device, [&] { return e2e::Picture(device.at(overlayPicture).string()).loaded(); }));
        EXPECT_FALSE(shownInOneLoop(device, drawn));
        for (int round = 0; round < 3; ++round) {
          SCOPED_TRACE(round);
          EXPECT_EQ(call(device, "toggleDebugMode").body, success("toggleDebugMode"));
          EXPECT_TRUE(eventually(device, drawn));
          EXPECT_EQ(call(device, "toggleDebugMode").body, success("toggleDebugMode"));
          EXPECT_TRUE(eventually(device, [&] { return !drawn(); }));
          EXPECT_FALSE(shownInOneLoop(device, drawn));
        }
      },
      drawingEnv);
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
}

// With debug mode on, a scenario's visual log (here the red outline of a
// motion scenario's area in the top right corner, where nothing passes and
// the overlay itself draws nothing) goes with the scenario when a new
// configuration leaves it out.
TEST_F(ScenewatchHttp, AScenarioLeftOutOfTheConfigurationTakesItsDebugDrawingAlong) {
  e2e::SimulatedDevice device("plain");
  installDrawing(device);
  nlohmann::json withCorner = nlohmann::json::parse(sourceFile("sim/configs/overlay_demo.json"));
  withCorner["scenarios"].push_back(nlohmann::json::parse(
      R"({"id": 3, "name": "Corner", "type": "motion", "devices": [{"id": 1}], "filters": [],
          "triggers": [{"type": "includeArea", "vertices": [[0.5, 0.5], [0.5, 0.9], [0.9, 0.9], [0.9, 0.5]]}]})"));
  device.writeFile(configFile, withCorner.dump());
  const e2e::Rgba red = {255, 0, 0, 255};
  const auto cornerDrawn = [&] { return e2e::Picture(device.at(overlayPicture).string()).hasNear(0.7f, 0.9f, 3, red); };
  const e2e::Run run = whileServing(
      device,
      [&] {
        ASSERT_TRUE(eventually(device, [&] { return e2e::Picture(device.at(overlayPicture).string()).loaded(); }));
        EXPECT_FALSE(shownInOneLoop(device, cornerDrawn));
        EXPECT_EQ(call(device, "toggleDebugMode").body, success("toggleDebugMode"));
        ASSERT_TRUE(eventually(device, cornerDrawn));

        EXPECT_EQ(call(device, "setConfiguration", sourceFile("sim/configs/overlay_demo.json")).body,
                  success("setConfiguration"));
        EXPECT_TRUE(eventually(device, [&] { return !cornerDrawn(); }));
        EXPECT_FALSE(shownInOneLoop(device, cornerDrawn));
      },
      drawingEnv);
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
}

// The bundled scene drawn live by the product's overlay plug-in, with the
// stored configuration given; pictures per stream.
void installOverlayPlugIn(const e2e::SimulatedDevice& device, const std::string& configuration) {
  std::filesystem::copy_file(SW_OVOVERLAY_PLUGIN, device.at(overlayPlugin));
  std::filesystem::copy_file(std::string(SW_SOURCE_DIR) + "/sim/scenes/crossing.jsonl",
                             device.at("/sim/scene.jsonl"));
  device.writeFile(configFile, configuration);
}

e2e::Picture streamPicture(const e2e::SimulatedDevice& device, const std::string& stream) {
  return e2e::Picture(device.at("/sim/ovoverlay/camera1_" + stream + ".png").string());
}

// The product's overlay plug-in follows a configuration set over HTTP: the
// counting line moved to x = 0.3 shows there in the next pictures of every
// stream, each picture the size of its stream; a configuration without any
// overlay leaves the pictures empty. Neither asks the overlay library for an
// overlay it refuses, and none is destroyed twice.
TEST_F(ScenewatchHttp, TheOverlayFollowsAConfigurationSetOverHttp) {
  e2e::SimulatedDevice device("plain");
  installOverlayPlugIn(device, sourceFile("sim/configs/overlay_demo.json"));
  const e2e::Rgba lineGrey = {102, 102, 102, 255};
  const auto lineAt = [&](const char* stream, float x) {
    return streamPicture(device, stream).hasNear(x, 0.5f, 3, lineGrey);
  };
  const std::string movedLine =
      R"({"devices": [{"id": 1, "type": "camera", "rotation": 0}],
          "metadataOverlay": [{"id": 1, "drawOnAllResolutions": true, "resolutions": []}],
          "scenarios": [{"id": 2, "name": "Door", "type": "crosslinecounting", "devices": [{"id": 1}],
                         "filters": [], "metadataOverlay": 1, "objectClassifications": [{"type": "human"}],
                         "triggers": [{"type": "countingLine", "vertices": [[0.3, -0.9], [0.3, 0.9]],
                                       "countingDirection": "leftToRight"}]}]})";
  const e2e::Run run = whileServing(
      device,
      [&] {
        ASSERT_TRUE(eventually(device, [&] { return lineAt("1920x1080", 0.0f); })) << "the stored line at x = 0";
        EXPECT_EQ(call(device, "setConfiguration", movedLine).body, success("setConfiguration"));
        EXPECT_TRUE(eventually(device, [&] {
          return lineAt("1920x1080", 0.3f) && !lineAt("1920x1080", 0.0f) && lineAt("640x360", 0.3f);
        })) << "the line moved to x = 0.3";
        const e2e::Picture small = streamPicture(device, "640x360");
        EXPECT_EQ(small.width(), 640);
        EXPECT_EQ(small.height(), 360);

        EXPECT_EQ(call(device, "setConfiguration", motion(3, "0.5")).body, success("setConfiguration"));
        EXPECT_TRUE(eventually(device, [&] { return !lineAt("1920x1080", 0.3f) && !lineAt("640x360", 0.3f); }))
            << "no overlay is configured any more";
      },
      drawingEnv);
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  for (const char* fault : {"Could not create the overlay", "Could not destroy the overlay",
                            "Failed to read stream resolution from device"}) {
    EXPECT_EQ(run.err.find(fault), std::string::npos) << fault << "\n" << run.err;
  }
}

// An overlay narrowed from every stream to the smallest one leaves the two
// others at once: their pictures are empty, while the small one keeps the
// counting line.
TEST_F(ScenewatchHttp, AnOverlayNarrowedToOneStreamLeavesTheOthers) {
  e2e::SimulatedDevice device("plain");
  installOverlayPlugIn(device, sourceFile("sim/configs/overlay_demo.json"));
  const e2e::Rgba lineGrey = {102, 102, 102, 255};
  const auto lineOn = [&](const char* stream) { return streamPicture(device, stream).hasNear(0.0f, 0.5f, 3, lineGrey); };
  nlohmann::json narrowed = nlohmann::json::parse(sourceFile("sim/configs/overlay_demo.json"));
  narrowed["metadataOverlay"] = nlohmann::json::parse(R"([{"id": 1, "resolutions": ["640x360"]}])");
  const e2e::Run run = whileServing(
      device,
      [&] {
        ASSERT_TRUE(eventually(device, [&] { return lineOn("1920x1080") && lineOn("1280x720") && lineOn("640x360"); }))
            << "the line on every stream";
        EXPECT_EQ(call(device, "setConfiguration", narrowed.dump()).body, success("setConfiguration"));
        EXPECT_TRUE(eventually(device, [&] {
          return streamPicture(device, "1920x1080").blank() && streamPicture(device, "1280x720").blank() &&
                 lineOn("640x360");
        })) << "the line on 640x360 only";
        EXPECT_FALSE(shownInOneLoop(device, [&] { return lineOn("1920x1080") || lineOn("1280x720"); }));
      },
      drawingEnv);
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
}

// The README's counting scenarios on camera 1: a crossline count over the
// middle (its table of seven rows, the direction first) and the occupancy
// of the right half (six rows). Their tables, translucent grey with
// translucent white cells, stand whole, inside and apart on every stream,
// each row as high as the stream's count icons (43 pixels at 1920 x 1080,
// the smallest icon's 33 below).
TEST_F(ScenewatchHttp, TheCountTablesStandWholeAndApartOnEveryStream) {
  e2e::SimulatedDevice device("plain");
  installOverlayPlugIn(device, R"({"devices": [{"id": 1, "type": "camera", "rotation": 0}],
    "metadataOverlay": [{"id": 1, "drawOnAllResolutions": true, "resolutions": []}],
    "scenarios": [
     {"id": 2, "name": "Walkway count", "type": "crosslinecounting", "devices": [{"id": 1}], "metadataOverlay": 1,
      "filters": [], "objectClassifications": [{"type": "human"}, {"type": "vehicle"}],
      "triggers": [{"type": "countingLine", "vertices": [[0.0, -0.95], [0.0, 0.95]], "countingDirection": "leftToRight"}]},
     {"id": 3, "name": "Right half", "type": "occupancyInArea", "devices": [{"id": 1}], "metadataOverlay": 1,
      "filters": [], "objectClassifications": [{"type": "human"}, {"type": "vehicle"}],
      "triggers": [{"type": "includeArea", "vertices": [[0.0, -0.95], [0.0, 0.95], [0.95, 0.95], [0.95, -0.95]]}]}]})");
  const std::vector<e2e::Rgba> table = {{102, 102, 102, 190}, {255, 255, 255, 190}};
  struct Stream {
    const char* size;
    int width, height, rowHeight;
  };
  const Stream streams[] = {{"1920x1080", 1920, 1080, 43}, {"1280x720", 1280, 720, 33}, {"640x360", 640, 360, 33}};
  // What is wrong with the tables on the stream; empty when nothing is.
  const auto fault = [&](const Stream& stream) -> std::string {
    const e2e::Picture picture = streamPicture(device, stream.size);
    if (picture.width() != stream.width || picture.height() != stream.height) return "no picture of the stream";
    std::vector<e2e::Picture::Region> tables;
    for (const e2e::Picture::Region& region : picture.regionsOf(table)) {
      if (region.pixels > stream.rowHeight * stream.rowHeight) tables.push_back(region);
    }
    if (tables.size() != 2) return std::to_string(tables.size()) + " tables";
    std::multiset<int> rows;
    for (const auto& region : tables) rows.insert(region.height % stream.rowHeight == 0 ? region.height / stream.rowHeight : -1);
    if (rows != std::multiset<int>{6, 7}) return "tables of " + std::to_string(tables[0].height) + " and " +
                                                  std::to_string(tables[1].height) + " pixels";
    const e2e::Picture::Region& a = tables[0];
    const e2e::Picture::Region& b = tables[1];
    const bool apart = a.left + a.width < b.left || b.left + b.width < a.left || a.top + a.height < b.top ||
                       b.top + b.height < a.top;
    return apart ? "" : "tables touching";
  };
  const e2e::Run run = whileServing(
      device,
      [&] {
        for (const Stream& stream : streams) {
          std::string last;
          EXPECT_TRUE(eventually(device, [&] { return (last = fault(stream)).empty(); })) << stream.size << ": " << last;
        }
      },
      drawingEnv);
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace
