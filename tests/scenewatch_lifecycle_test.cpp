// scenewatch as a whole process: help, stop signals, start-up failures.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/SimulatedDevice.h"

namespace {

// The entries of the device's root are listed before and after the run and must be equal, so an
// option that adds or removes an entry fails here.
TEST(ScenewatchLifecycle, HelpPrintsTheTextAndTouchesNothing) {
  for (const std::string option : {"-h", "-x"}) {
    e2e::SimulatedDevice device("plain");
    const auto before = ovk::testing::TempDir::entriesOf(device.root());
    const e2e::Run run = device.runScenewatch({option}, 0);
    ASSERT_TRUE(run.exited) << option;
    EXPECT_EQ(run.status, 0) << option;
    // Searching backwards from position 0 can only match at the very start, so a result of 0 means
    // the output begins with this text; anything printed ahead of it gives npos.
    EXPECT_EQ(run.out.rfind("\nORVANE Object Detector with support for video (mjpg) files.\n", 0), 0u) << option;
    // The signal test below expects this warning on the same kind of device, so its absence here
    // shows that help ends without reaching the drawer's fallback.
    EXPECT_EQ(run.err.find("Could not initialize stream drawer"), std::string::npos) << option;
    EXPECT_EQ(ovk::testing::TempDir::entriesOf(device.root()), before) << option;
  }
}

TEST(ScenewatchLifecycle, EachStopSignalShutsDownWithStatusZero) {
  for (int signal : {SIGTERM, SIGINT, SIGQUIT}) {
    e2e::SimulatedDevice device("plain");
    const e2e::Run run = device.runScenewatch({}, signal);
    ASSERT_TRUE(run.becameReady) << signal << run.err;
    ASSERT_TRUE(run.exited) << "signal " << signal << " killed it: " << run.err;
    EXPECT_EQ(run.status, 0) << signal;
    EXPECT_NE(run.err.find("WARNING: Could not initialize stream drawer, defaulting to dummy\n"), std::string::npos)
        << run.err;
  }
}

// A scene of empty frames every 5 ms: detector and tracker frames on
// channel 1 and, with a radar, radar scenes on channel 2.
std::string busyScene(bool radar) {
  std::string scene = R"({"scene": "busy", "duration": 0.2})" "\n";
  // Forty steps of 0.005 s run from t = 0 to t = 0.195, which stays inside the header's duration
  // of 0.2.
  for (int i = 0; i < 40; ++i) {
    const std::string t = std::to_string(i * 0.005);
    // The line break is a separate ordinary literal because a raw string would keep the backslash
    // and the n as two characters.
    scene += R"({"t": )" + t + R"(, "channel": 1, "detector": {"detections": [], "events": []}})" "\n";
    scene += R"({"t": )" + t + R"(, "channel": 1, "tracker": {"objects": [], "deleted": []}})" "\n";
    if (radar) scene += R"({"t": )" + t + R"(, "channel": 2, "radar": {"objects": []}})" "\n";
  }
  return scene;
}

// Stopped while its inputs' scenes flow in, the program ends its inputs
// before the bus: no scene is sent to a stopped bus.
TEST(ScenewatchLifecycle, AStopWhileScenesFlowSendsNothingToTheStoppedBus) {
  for (const std::string kind : {"plain", "radar"}) {
    SCOPED_TRACE(kind);
    e2e::SimulatedDevice device(kind);
    device.writeFile("/sim/scene.jsonl", busyScene(kind == "radar"));
    device.writeFile("/usr/local/packages/scenewatch/resources/debug_settings.json",
                     R"({"serializeAnalyzedMessages": true})");
    // A missing file counts as empty, so this turns true only once some analyzed output has been
    // written.
    const auto flowing = [&] {
      return !device.readFile("/usr/local/packages/scenewatch/localdata/analyzed_scenes.xml").value_or("").empty();
    };
    const e2e::Run run = device.runScenewatchUntil(flowing, {{"LD_LIBRARY_PATH", SW_PLATFORM_LIBRARY_DIR}});
    ASSERT_TRUE(run.becameReady) << run.err;
    // Checked again after the run: if no scene had flowed, the missing error message below would
    // prove nothing.
    ASSERT_TRUE(flowing()) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("the channel is not started"), std::string::npos) << run.err;
  }
}

TEST(ScenewatchLifecycle, StartupFailureExitsWithStatusOneWhateverThreadsRun) {
  // The step is text because it is passed on as an environment variable; the line is what standard
  // error must contain.
  struct Case {
    const char* step;
    const char* kind;
    const char* line;
  };
  // Step 15 and later run with the GLib thread and the bus dispatcher started.
  const Case cases[] = {
      {"3", "std", "ERR: Exception caught in main: injected failure before step 3\n"},
      {"15", "std", "ERR: Exception caught in main: injected failure before step 15\n"},
      {"19", "std", "ERR: Exception caught in main: injected failure before step 19\n"},
      {"21", "other", "ERR: Unmatched exception in main\n"},
  };
  for (const auto& c : cases) {
    e2e::SimulatedDevice device("plain");
    const e2e::Run run = device.runScenewatch({}, 0, {}, {{"SCENEWATCH_FAIL_AT_STEP", c.step}, {"SCENEWATCH_FAIL_KIND", c.kind}});
    ASSERT_TRUE(run.exited) << "step " << c.step << "\n" << run.err;
    EXPECT_EQ(run.status, 1) << c.step;
    EXPECT_NE(run.err.find(c.line), std::string::npos) << run.err;
    // The C++ runtime prints this when std::terminate runs, for instance when a std::thread is
    // destroyed while still joinable, so the failure path must end without that.
    EXPECT_EQ(run.err.find("terminate called"), std::string::npos) << run.err;
  }
}

}  // namespace
