// scenewatch start-up on the simulated products: the resolved parameters,
// the files it writes, and how each broken input ends (or does not end) it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "tests/DeviceEvents.h"
#include "tests/ProcessRunner.h"
#include "tests/SimulatedDevice.h"

namespace {

// Both paths are as the program sees them on the device. The simulated device takes them in this
// form; a call on the host such as chmod needs device.at() to map them first.
const char* const localData = "/usr/local/packages/scenewatch/localdata";
const char* const resources = "/usr/local/packages/scenewatch/resources";
// Limits each single wait, not a whole test: a row that waits for a log line, then for readiness,
// then for an alarm may take three times as long. The "60 s" in the expected log lines is the
// program's own text and does not follow this value.
const int kTimeoutMs = 60000;  // generous: emulated and sanitized builds are slow
// Start-up's wait for the services the parameters come from, in the rows
// where they never come.
const std::map<std::string, std::string> shortDependencyWait = {{"SCENEWATCH_DEPENDENCY_WAIT_MS", "300"}};

using e2e::sourceFile;

std::string localFile(const char* name) { return std::string(localData) + "/" + name; }

// Each kind runs on a fresh device with nothing stored by the test, so the files compared are the
// ones this start wrote. The comparison is of the exact text, so a change of spacing or key order
// in a dump fails as well as a changed value.
TEST(ScenewatchStartup, EachProductKindDumpsItsParametersAndItsDefaultConfiguration) {
  struct Case {
    const char* kind;
    const char* defaultScenarios;
  };
  // The kind picks the device and tests/expected/params_<kind>.json; the second column picks the
  // scenario file. "plain" and "lite" share default_scw_config.json but still have a parameter
  // dump each.
  const Case cases[] = {{"plain", "default"},         {"fisheye", "fisheye"},
                        {"two_channel", "two_channel"}, {"four_channel", "four_channel"},
                        {"radar", "radar"},           {"missing_hardhat", "missing_hardhat"},
                        {"lite", "default"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    e2e::SimulatedDevice device(c.kind);
    const e2e::Run run = device.runScenewatch();
    ASSERT_TRUE(run.becameReady) << run.err;
    EXPECT_EQ(run.status, 0);
    // readFile gives an empty optional for a missing file, and that is unequal to any string, so a
    // dump that was never written fails here too.
    EXPECT_EQ(device.readFile(localFile("params.json")),
              sourceFile(std::string("tests/expected/params_") + c.kind + ".json"));
    EXPECT_EQ(device.readFile(localFile("config.json")),
              sourceFile(std::string("package/resources/scenarios/") + c.defaultScenarios + "_scw_config.json"));
    EXPECT_EQ(device.readFile(localFile("metadataOverlayOptions.json")),
              R"({"trail": {"isActive": false}, "boundingBox": {"isActive": true}})");
  }
}

// What a camera offers of its streams, in the parameters: "1 1920x1080 0"
// per stream of each camera, as the overlay library's streams file lists them.
std::set<std::string> advertisedStreams(const std::string& parameters) {
  std::set<std::string> streams;
  // The whole line has to match, so other parameters are skipped.
  // "root.Properties.Image.I0.Resolution=1920x1080,1280x720" gives "1 1920x1080 0" and "1 1280x720
  // 0".
  const std::regex line(R"(root\.Properties\.Image\.I([0-9]+)\.Resolution=(.*))");
  std::istringstream lines(parameters);
  for (std::string text; std::getline(lines, text);) {
    std::smatch found;
    if (!std::regex_match(text, found, line)) continue;
    // The parameters count images from 0 and the streams file counts cameras from 1, so I0 becomes
    // camera 1. The pattern lets only digits through to stoi.
    const std::string camera = std::to_string(std::stoi(found[1]) + 1);
    std::istringstream sizes(found[2].str());
    // An empty value yields no sizes and so adds no stream. The set drops duplicates and the order
    // of the list, neither of which matters to the comparison.
    for (std::string size; std::getline(sizes, size, ',');) streams.insert(camera + " " + size + " 0");
  }
  return streams;
}

std::set<std::string> listedStreams(const std::string& file) {
  std::set<std::string> streams;
  std::istringstream lines(file);
  for (std::string text; std::getline(lines, text);) {
    // Blank lines and lines that begin with '#' are left out. The rest is taken unchanged, so an
    // extra space in the file makes a stream differ from the advertised one.
    if (!text.empty() && text[0] != '#') streams.insert(text);
  }
  return streams;
}

// Every simulated device kind has the stream parameters that the stream
// observer and the overlay plug-in read, and an overlay streams file that
// lists the streams its parameters advertise: none starts with a warning
// that a user would take for a fault of the camera.
TEST(ScenewatchStartup, EveryDeviceKindHasItsStreamParametersAndOverlayStreams) {
  // The kinds come from the directory itself, so a newly added device is covered without a change
  // here. The iteration order is unspecified, which is why the trace names the kind.
  for (const auto& entry : std::filesystem::directory_iterator(std::string(SW_SOURCE_DIR) + "/sim/devices")) {
    const std::string kind = entry.path().filename().string();
    SCOPED_TRACE(kind);
    e2e::SimulatedDevice device(kind);
    // Equality of the sets catches both directions: a stream that is advertised but not listed,
    // and one that is listed but not advertised.
    EXPECT_EQ(listedStreams(device.readFile("/sim/ovoverlay.conf").value_or("")),
              advertisedStreams(device.readFile("/sim/parameters.conf").value_or("")));
    const e2e::Run run = device.runScenewatch();
    // A failed assertion leaves the whole test, so the kinds that come after this one are then not
    // run.
    ASSERT_TRUE(run.becameReady) << run.err;
    EXPECT_EQ(run.status, 0);
    for (const char* missing :
         {"Failed to read stream rotation from device", "Failed to read stream resolution from device"}) {
      EXPECT_EQ(run.err.find(missing), std::string::npos) << run.err;
    }
  }
}

TEST(ScenewatchStartup, AStoredConfigurationIsKeptOnTheNextStart) {
  e2e::SimulatedDevice device("plain");
  // Stored in the compact, sorted form the upgraders write.
  const std::string stored = R"({"devices":[{"id":1,"rotation":0,"type":"camera"}],"scenarios":[]})";
  device.writeFile(localFile("config.json"), stored);
  // The device is created outside the loop, so the second start works on whatever the first one
  // left behind. A rewrite that only shows on a later start is caught this way.
  for (int start = 0; start < 2; ++start) {
    const e2e::Run run = device.runScenewatch();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(device.readFile(localFile("config.json")), stored);
  }
}

TEST(ScenewatchStartup, AnUnreadableConfigurationEndsStartUpAndStaysAsItWas) {
  e2e::SimulatedDevice device("plain");
  const std::string stored = R"({"devices": [], "scenarios": []})";
  device.writeFile(localFile("config.json"), stored);
  // This has to succeed: with the file still readable the run would be an ordinary start and would
  // say nothing about the error path.
  ASSERT_EQ(chmod(device.at(localFile("config.json")).c_str(), 0), 0);
  // Root reads anything while it holds these capabilities; drop them.
  const std::vector<std::string> withoutReadOverride = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search",
                                                         "--inh-caps=-dac_override,-dac_read_search"};
  // setpriv runs the program named after its own options, so the capabilities are gone before
  // scenewatch starts and mode 0 holds even when the tests run as root.
  const e2e::Run run = device.runScenewatch({}, 0, withoutReadOverride);
  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.status, 1) << run.err;
  // The end of this line is the what() text of std::bad_optional_access in libstdc++, so another
  // standard library could word it differently.
  EXPECT_NE(run.err.find("ERR: Exception caught in main: bad optional access\n"), std::string::npos) << run.err;
  // The permission comes back only after the run has ended, and before the read below, which would
  // otherwise fail for a test that does not run as root.
  chmod(device.at(localFile("config.json")).c_str(), 0644);
  EXPECT_EQ(device.readFile(localFile("config.json")), stored);
}

// One row per broken input: how start-up ends and what is on disk afterwards.
TEST(ScenewatchStartup, FaultMatrix) {
  struct Case {
    const char* label;
    // Runs on a fresh "plain" device before the program starts. It may do nothing, as in the row
    // without a stored configuration.
    std::function<void(e2e::SimulatedDevice&)> breakIt;
    // The exit status: 1 where the fault ends start-up, 0 where the program reports it, starts all
    // the same and is then stopped by the test.
    int status;
    const char* logLine;  // a line that must appear
    std::function<void(const e2e::SimulatedDevice&)> afterwards;
    bool lastLine = false;  // the log line is the last one
  };
  // The row lambdas capture this string by reference, so it has to be declared before the table
  // and live as long as it.
  const std::string manifest = std::string(resources) + "/product/product_manifest.json";
  // For faults that strike before the parameter dump. The dump comes before the configuration is
  // stored, so a fault between the two leaves params.json without config.json, as in the row with
  // missing debug settings.
  const auto nothingWritten = [](const e2e::SimulatedDevice& d) {
    EXPECT_FALSE(d.readFile(localFile("params.json")).has_value());
    EXPECT_FALSE(d.readFile(localFile("config.json")).has_value());
  };
  const auto startedNormally = [](const e2e::SimulatedDevice& d) {
    EXPECT_TRUE(d.readFile(localFile("params.json")).has_value());
    EXPECT_TRUE(d.readFile(localFile("config.json")).has_value());
  };
  // Compared as exact text, so it must have the spacing and key order in which the program writes
  // its defaults.
  const std::string defaults = R"({"trail": {"isActive": false}, "boundingBox": {"isActive": true}})";
  const Case cases[] = {
      {"missing manifest", [&](e2e::SimulatedDevice& d) { d.removeFile(manifest); }, 1,
       "ERR: Exception caught in main: Error parsing file product manifest file, path: "
       "/usr/local/packages/scenewatch/resources/product/product_manifest.json\n",
       nothingWritten},
      {"corrupt manifest", [&](e2e::SimulatedDevice& d) { d.writeFile(manifest, "{\"OV-B100\": ["); }, 1,
       "ERR: Exception caught in main: Error parsing file product manifest file, path: "
       "/usr/local/packages/scenewatch/resources/product/product_manifest.json\n",
       nothingWritten},
      {"missing product configuration",
       [&](e2e::SimulatedDevice& d) { d.removeFile(std::string(resources) + "/product/single_lens.json"); }, 1,
       "ERR: Exception caught in main: [json.exception.parse_error.101]", nothingWritten},
      {"corrupt product configuration",
       [&](e2e::SimulatedDevice& d) { d.writeFile(std::string(resources) + "/product/base.json", "{\"analytics\": "); },
       1, "ERR: Exception caught in main: [json.exception.parse_error.101]", nothingWritten},
      {"product source keys unlike the device's",
       [&](e2e::SimulatedDevice& d) {
         // This is valid JSON, so the row gets past the parser and ends on a value that was never
         // set, unlike the corrupt files above, which end on a parse error.
         d.writeFile(std::string(resources) + "/product/single_lens.json",
                     R"({"video": {"sources": {"2": {"isFisheye": false, "isPanoramic": false}}}})");
       },
       1, "ERR: Exception caught in main: Parameter value is unset: isPtz\n", nothingWritten},
      // A service the parameters come from that never comes up: start-up
      // waits for it, then ends naming it.
      {"parameter service down", [&](e2e::SimulatedDevice& d) { d.removeFile("/sim/parameters.conf"); }, 1,
       "ERR: Exception caught in main: Gave up after 0.3 s waiting for the parameter service\n", nothingWritten, true},
      {"detector without classes", [&](e2e::SimulatedDevice& d) { d.writeFile("/sim/detector.json", "{\"classes\": []}"); },
       1, "ERR: Exception caught in main: Gave up after 0.3 s waiting for the object detector's classes\n",
       nothingWritten, true},
      {"inference service down", [&](e2e::SimulatedDevice& d) { d.writeFile("/sim/inference.conf", "service=down\n"); },
       1, "ERR: Exception caught in main: Gave up after 0.3 s waiting for the inference service\n", nothingWritten, true},
      {"parameter that the parameter service lacks",
       [&](e2e::SimulatedDevice& d) { d.setParameter("root.ImageSource.I0.Rotation", nullptr); }, 1,
       "ERR: Exception caught in main: root.ImageSource.I0.Rotation is not a number: \"\"\n", nothingWritten, true},
      // Without the file nothing sets serializeAnalyzedMessages, which the
      // receiver factory reads: start-up ends after the parameter dump.
      {"missing debug settings", [&](e2e::SimulatedDevice& d) { d.removeFile(std::string(resources) + "/debug_settings.json"); },
       1, "ERR: Exception caught in main: Parameter value is unset: serializeAnalyzedMessages\n",
       [](const e2e::SimulatedDevice& d) {
         EXPECT_TRUE(d.readFile(localFile("params.json")).has_value());
         EXPECT_FALSE(d.readFile(localFile("config.json")).has_value());
       }},
      {"bad fusion configuration",
       [&](e2e::SimulatedDevice& d) {
         // The precision is written as the integer 1; the fusion's parser wants a real number such
         // as 1.0 and does not convert. The expected line also lacks the "Exception caught in
         // main" of the other fatal rows.
         d.writeFile(std::string(resources) + "/fusion/default_config.json",
                     R"({"classificationAnalyzer": {"classScorePrecisionThresholds": [{"className": "human", "precision": 1}]}})");
       },
       1, "ERR: Failed to parse fusion config: JsonNode is not a real number.\n",
       [](const e2e::SimulatedDevice& d) { EXPECT_TRUE(d.readFile(localFile("params.json")).has_value()); }},
      {"corrupt feature flags", [&](e2e::SimulatedDevice& d) { d.writeFile(localFile("feature_flags.json"), "{,}"); }, 0,
       "INFO: No feature flags stored, using default values\n", startedNormally},
      {"feature flag of the wrong type",
       [&](e2e::SimulatedDevice& d) { d.writeFile(localFile("feature_flags.json"), R"({"isPPEMonitoringEnabled": "yes"})"); },
       1, "ERR: Exception caught in main: [json.exception.type_error.302]", nothingWritten},
      {"corrupt overlay options",
       [&](e2e::SimulatedDevice& d) { d.writeFile(localFile("metadataOverlayOptions.json"), "{\"trail\": 3}"); }, 0,
       "WARNING: Metadata overlay options file is corrupt, creating a new file with default settings. Error: Could "
       "not unpack isActive in the trail object.\n",
       [&](const e2e::SimulatedDevice& d) { EXPECT_EQ(d.readFile(localFile("metadataOverlayOptions.json")), defaults); }},
      {"no stored configuration", [](e2e::SimulatedDevice&) {}, 0, "WARNING: Could not initialize stream drawer",
       [](const e2e::SimulatedDevice& d) {
         EXPECT_EQ(d.readFile(localFile("config.json")), sourceFile("package/resources/scenarios/default_scw_config.json"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    e2e::SimulatedDevice device("plain");
    c.breakIt(device);
    // The short wait is passed in every row, but only the rows whose service never comes up run
    // into it. Its 300 ms is the "0.3 s" in their expected lines, so the two have to change
    // together.
    const e2e::Run run = device.runScenewatch({}, SIGTERM, {}, shortDependencyWait);
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, c.status) << run.err;
    // The text is searched for anywhere in the log, so a row may give just the start of a line, as
    // the JSON parser rows do to leave out the details that follow the error number.
    EXPECT_NE(run.err.find(c.logLine), std::string::npos) << run.err;
    if (c.lastLine) {
      const std::string last = c.logLine;
      // Compares the tail of the log. For a log of 500 characters and a line of 80 it starts at
      // 420; for a log of 10 characters the minimum makes it start at 0, so the comparison fails
      // instead of the unsigned subtraction wrapping and substr throwing.
      EXPECT_EQ(run.err.substr(run.err.size() - std::min(run.err.size(), last.size())), last) << run.err;
    }
    c.afterwards(device);
  }
}

// One second of camera 1, looping: a person stands in the middle of the image.
std::string standingPerson() {
  const std::string detections =
      R"([{"id": 1, "class": "human", "box": [-0.1, -0.3, 0.1, -0.8], "score": 90, "status": 2,)"
      R"( "attributes": [], "classifications": [{"class": "human", "score": 90}]}])";
  // The tracked object covers the same area as the detection: the polygon's corners show that the
  // box is given as left, top, right, bottom, with x from -0.1 to 0.1 and y from -0.8 to -0.3.
  const std::string objects =
      R"([{"id": 101, "box": [-0.1, -0.3, 0.1, -0.8], "velocity": [0.0, 0.0], "confidence": 1.5,)"
      R"( "polygon": [[-0.1, -0.8], [-0.1, -0.3], [0.1, -0.3], [0.1, -0.8]]}])";
  std::string script = R"({"scene": "standing", "duration": 1.0})" "\n";
  // Two moments inside the scene's 1.0 s, each with a detector line and then a tracker line of the
  // same time. With the header the script has five lines.
  for (const char* t : {"0.0", "0.5"}) {
    script += std::string(R"({"t": )") + t + R"(, "channel": 1, "detector": {"detections": )" + detections +
              R"(, "events": []}})" "\n";
    script += std::string(R"({"t": )") + t + R"(, "channel": 1, "tracker": {"objects": )" + objects +
              R"(, "deleted": []}})" "\n";
  }
  return script;
}

// How often the text occurs in the log.
std::size_t occurrences(const std::string& log, const std::string& text) {
  std::size_t count = 0;
  // The search goes on one character after the last find, so overlapping occurrences would count
  // too: "aa" is found twice in "aaa".
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

// Replaces a file of the simulated device in one step, as a service that
// comes up has all of its data at once.
void publish(const e2e::SimulatedDevice& device, const std::string& systemPath, const std::string& content) {
  // The new content is completed under another name in the same directory, so the rename stays
  // within one file system and replaces the target atomically. A reader sees the old state or the
  // full new one, never half a file.
  device.writeFile(systemPath + ".new", content);
  std::filesystem::rename(device.at(systemPath + ".new"), device.at(systemPath));
}

// A camera that starts a service the parameters come from after scenewatch:
// start-up says once what it waits for, goes on when the service is up, and
// the product's default scenario sends its alarm for the person it sees.
TEST(ScenewatchStartup, AServiceThatComesUpAfterTheProgramIsWaitedFor) {
  struct Case {
    const char* label;
    const char* file;       // the service's data in the simulated device
    const char* whileDown;  // null: no file
    const char* awaited;
  };
  const Case cases[] = {
      {"parameter service", "/sim/parameters.conf", nullptr, "the parameter service"},
      {"inference service", "/sim/inference.conf", "service=down\n", "the inference service"},
      {"object detector", "/sim/detector.json", nullptr, "the object detector's classes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    e2e::SimulatedDevice device("plain");
    device.writeFile("/sim/scene.jsonl", standingPerson());
    // Kept before the file is removed or overwritten, because publish later puts exactly this
    // content back. The assertion below makes sure that the device kind supplies the file at all.
    const std::string up = device.readFile(c.file).value_or("");
    ASSERT_FALSE(up.empty());
    if (c.whileDown != nullptr) {
      device.writeFile(c.file, c.whileDown);
    } else {
      device.removeFile(c.file);
    }
    // No SCENEWATCH_DEPENDENCY_WAIT_MS is passed in this test, so the line names the program's own
    // limit of 60 s.
    const std::string waiting = std::string("WARNING: Waiting up to 60 s for ") + c.awaited + "\n";
    // Reads the whole event file anew on each call. The file may not exist yet, which counts as no
    // events.
    const auto alarmSent = [&] {
      for (const e2e::SentEvent& sent : e2e::sentEvents(device.readFile("/sim/events.jsonl").value_or(""))) {
        if (sent.event == "Device1Scenario1" && sent.value("active") == "true") return true;
      }
      return false;
    };
    bool alarmed = false;
    const e2e::Run run = device.runScenewatchWith(
        [&](e2e::ChildProcess& child, const std::string& ready) {
          // The service may come up only after the warning has been logged; published earlier, it
          // could be there before start-up looks for it and no wait would take place. An early
          // return leaves alarmed false, so the expectation after the run fails.
          if (!child.waitForErrorOutput(waiting, kTimeoutMs)) return;
          publish(device, c.file, up);
          if (!child.waitForFileWhileRunning(ready, kTimeoutMs)) return;
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
          // Nothing in this test creates this file, so waiting for it serves as a pause of up to
          // 200 ms between two looks at the events.
          const std::string never = device.at("/sim/never").string();
          // The alarm is looked for before the clock is read, so one that arrives during the last
          // pause still counts, and once it is found the loop ends without another pause.
          while (!(alarmed = alarmSent()) && std::chrono::steady_clock::now() < deadline &&
                 !child.waitForFileWhileRunning(never, 200)) {
          }
        },
        {{"LD_LIBRARY_PATH", SW_PLATFORM_LIBRARY_DIR}});
    ASSERT_TRUE(run.becameReady) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(alarmed) << device.readFile("/sim/events.jsonl").value_or("").substr(0, 3000);
    // Exactly one occurrence: the program may check for the service many times during the wait but
    // must not repeat the warning.
    EXPECT_EQ(occurrences(run.err, waiting), 1u) << run.err;
  }
}

// A stop while start-up waits ends the program then, not after the wait.
TEST(ScenewatchStartup, AStopWhileWaitingForAServiceEndsTheProgram) {
  e2e::SimulatedDevice device("plain");
  device.removeFile("/sim/detector.json");
  const e2e::Run run = device.runScenewatchWith(
      [&](e2e::ChildProcess& child, const std::string&) {
        const std::string waiting = "WARNING: Waiting up to 60 s for the object detector's classes\n";
        // The signal goes out only once the warning shows that the wait has begun. Without the
        // warning nothing is sent here, and the expectation on the signal below fails.
        if (child.waitForErrorOutput(waiting, kTimeoutMs)) child.sendSignal(SIGTERM);
      },
      {}, 0);
  EXPECT_FALSE(run.becameReady) << run.err;
  // The program is expected to die of the signal itself and not to exit with a status, unlike a
  // stop after it became ready, where the other tests expect status 0.
  EXPECT_FALSE(run.exited) << run.err;
  EXPECT_EQ(run.signal, SIGTERM) << run.err;
}

}  // namespace

TEST(ScenewatchStartup, ARadarVideoFusionConfigurationOfTheWrongTypeEndsStartUpOnEveryProduct) {
  const std::string path = std::string(resources) + "/fusion/rvf_config.json";
  // The plain product is included to show that this file is parsed, and can end start-up, on a
  // product other than the radar one.
  for (const char* kind : {"plain", "radar"}) {
    SCOPED_TRACE(kind);
    e2e::SimulatedDevice device(kind);
    // Starts from the packaged file and changes one value, so the error can only come from that
    // value's type and not from a missing key.
    std::string text = sourceFile("package/resources/fusion/rvf_config.json");
    const std::string good = "\"trackKillTime\": 1.0";
    // Guards the replacement below: if the packaged file no longer has this exact text, find gives
    // npos and replace would throw.
    ASSERT_NE(text.find(good), std::string::npos);
    // The number stays the same, but without ".0" JSON holds it as an integer, which the fusion's
    // parser refuses.
    text.replace(text.find(good), good.size(), "\"trackKillTime\": 1");
    device.writeFile(path, text);
    const e2e::Run run = device.runScenewatch();
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("ERR: Failed to parse fusion config: JsonNode is not a real number.\n"), std::string::npos)
        << run.err;
    EXPECT_FALSE(device.readFile(localFile("config.json")).has_value());
  }
}
