// Every simulated camera of sim/devices takes the configuration that the
// demo's HTTP walk-through sends it (sim/devices/KIND/walkthrough.json) and,
// playing the walk-through's scene, sends the device events of its headline:
// a camera added without a walk-through, or one whose walk-through the
// program refuses or that shows nothing on its scene, fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ovhttp/testing/HttpClient.h"
#include "platform/propertyservices/PropertyServices.h"
#include "platform/sceneservices/SceneServices.h"
#include "tests/DeviceEvents.h"
#include "tests/ProcessRunner.h"
#include "tests/SimulatedDevice.h"

namespace {

namespace fs = std::filesystem;

// The wait for the program to become ready and the wait for the headline events each get this
// limit, one after the other.
const int kTimeoutMs = 60000;

// The kinds as the demo offers them: the folders of sim/devices, read now.
std::vector<std::string> deviceKinds() {
  std::vector<std::string> kinds;
  for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(SW_SOURCE_DIR) / "sim" / "devices")) {
    if (entry.is_directory()) kinds.push_back(entry.path().filename().string());
  }
  // A directory is iterated in no particular order; sorting keeps the test instances in the same
  // order on every machine.
  std::sort(kinds.begin(), kinds.end());
  return kinds;
}

// The radar product's services on a private bus, as the demo starts them.
struct RadarServices {
  // The services are started on this bus, so it is declared first: members are built in this order
  // and destroyed in reverse, and the bus outlives all three.
  regionalsettings::PrivateBus bus;
  std::unique_ptr<propertyservices::PropertyService> radar =
      propertyservices::PropertyService::startRadar(bus, {"--string", "RadarProfile=area"});
  std::unique_ptr<sceneservices::SceneService> optics = sceneservices::SceneService::startOptics(bus, "day");
  std::unique_ptr<sceneservices::SceneService> snr = sceneservices::SceneService::startSnr(bus);
};

// The configuration must have a "devices" member, because the const operator[] does not add a
// missing key. A device without a "type" counts as no radar.
bool hasRadar(const nlohmann::json& configuration) {
  for (const nlohmann::json& device : configuration["devices"]) {
    if (device.value("type", "") == "radar") return true;
  }
  return false;
}

// The headline events not yet among the sent ones.
std::vector<nlohmann::json> missingEvents(const nlohmann::json& wanted, const std::vector<e2e::SentEvent>& sent) {
  std::vector<nlohmann::json> missing;
  for (const nlohmann::json& event : wanted) {
    // A sent event matches when its name is equal and it has every wanted value; further values it
    // carries are ignored. A wanted {"active": "1"} is thus met by a sent event with active "1"
    // and id "7". One sent event can meet several wanted ones. Values are compared as text, so
    // walkthrough.json has to write them as JSON strings: get<std::string> throws on a number.
    const bool found = std::any_of(sent.begin(), sent.end(), [&](const e2e::SentEvent& s) {
      if (s.event != event["event"].get<std::string>()) return false;
      for (const auto& [key, value] : event["values"].items()) {
        if (s.value(key) != value.get<std::string>()) return false;
      }
      return true;
    });
    if (!found) missing.push_back(event);
  }
  return missing;
}

std::string describe(const std::vector<nlohmann::json>& events) {
  std::string text;
  for (const nlohmann::json& event : events) text += "\n  " + event.dump();
  return text;
}

class ScenewatchWalkthrough : public ::testing::TestWithParam<std::string> {};

// Sends the walk-through's configuration over HTTP once the program is ready, then polls the event
// log until no headline event is missing or the time is up. The callback only gathers the reply
// and the missing events; the checks follow after the run, when the program's status and error
// output are there to be shown.
TEST_P(ScenewatchWalkthrough, TheCameraTakesItsWalkthroughAndSendsItsHeadline) {
  const std::string kind = GetParam();
  const std::string text = e2e::sourceFile("sim/devices/" + kind + "/walkthrough.json");
  ASSERT_FALSE(text.empty()) << "sim/devices/" << kind << " has no walkthrough.json: scripts/demo --device " << kind
                             << " has nothing to send";
  const nlohmann::json walk = nlohmann::json::parse(text);
  const nlohmann::json& headline = walk["headline"]["events"];
  ASSERT_FALSE(headline.empty()) << kind;

  // Declared before the device, so that the services are destroyed after it. They stay null for a
  // configuration without a radar.
  std::unique_ptr<RadarServices> services;
  if (hasRadar(walk["configuration"])) services = std::make_unique<RadarServices>();
  e2e::SimulatedDevice device(kind);
  // Without overwrite_existing the copy would throw on a device folder that already holds a scene.
  fs::copy_file(fs::path(SW_SOURCE_DIR) / "sim" / walk["scene"].get<std::string>(), device.at("/sim/scene.jsonl"),
                fs::copy_options::overwrite_existing);

  const nlohmann::json request = {{"apiVersion", "1.6"},
                                  {"context", "walkthrough"},
                                  {"method", "setConfiguration"},
                                  {"params", walk["configuration"]}};
  std::string reply;
  // Starts as the whole headline, so that a callback that returns early leaves every event
  // reported as missing.
  std::vector<nlohmann::json> missing = headline;
  const auto events = [&] { return e2e::sentEvents(device.readFile("/sim/events.jsonl").value_or("")); };
  const e2e::Run run = device.runScenewatchWith(
      [&](e2e::ChildProcess& child, const std::string& ready) {
        if (!child.waitForFileWhileRunning(ready, kTimeoutMs)) return;
        std::string url = device.readFile("/sim/http.url").value_or("");
        while (!url.empty() && url.back() == '\n') url.pop_back();
        // Only what the program sends after taking the walk-through counts,
        // not what its product's default configuration sent before.
        const std::size_t before = events().size();
        reply = ovhttp::testing::post(url, request.dump()).body;
        // A refused configuration cannot bring the headline, so the callback does not wait out the
        // deadline; the comparison of the reply below then fails and shows the error.
        if (reply.find("\"error\"") != std::string::npos) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
        // Nothing here creates this file: waiting for it 100 ms at a time is the pause between two
        // looks at the event log.
        const std::string never = device.at("/sim/never").string();
        while (!missing.empty() && std::chrono::steady_clock::now() < deadline &&
               !child.waitForFileWhileRunning(never, 100)) {
          // The whole log is read again on each pass and the full headline is checked against all
          // events after the first `before` ones, so the headline may arrive in any order. With
          // before = 3 and 5 events sent, the last two are searched. The min keeps the start
          // inside the vector should a read give fewer than `before` events.
          const std::vector<e2e::SentEvent> sent = events();
          missing = missingEvents(
              headline, std::vector<e2e::SentEvent>(sent.begin() + std::min(before, sent.size()), sent.end()));
        }
      },
      {{"LD_LIBRARY_PATH", SW_PLATFORM_LIBRARY_DIR},
       {"LSAN_OPTIONS", std::string("fast_unwind_on_malloc=0:suppressions=") + SW_HTTP_LSAN_SUPPRESSIONS}});
  ASSERT_TRUE(run.becameReady) << kind << "\n" << run.err;
  EXPECT_EQ(run.status, 0) << kind << "\n" << run.err;
  // Compared as text, so the spacing and the order of the keys count too, and the context has to
  // be the one sent in the request.
  EXPECT_EQ(reply, R"({"apiVersion": "1.6", "context": "walkthrough", "method": "setConfiguration", "data": {}})")
      << kind;
  // The log is cut to its first 4000 characters to keep the failure message readable.
  EXPECT_TRUE(missing.empty()) << kind << ": headline events not sent on " << walk["scene"] << describe(missing)
                               << "\n" << device.readFile("/sim/events.jsonl").value_or("").substr(0, 4000);
}

// The folders are read when the tests are registered, before any test runs, so a new kind gets its
// test without a change here. The folder name becomes part of the test name, where GoogleTest
// accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(EveryDeviceKind, ScenewatchWalkthrough, ::testing::ValuesIn(deviceKinds()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
