// scenewatch as a whole process: help, stop signals, start-up failures.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "ovk/sys/testing/TestSupport.h"
#include "tests/ProcessRunner.h"

namespace {

const int kTimeoutMs = 20000;

std::map<std::string, std::string> deviceEnv(const ovk::testing::TempDir& root) {
  return {{"DEVICE_ROOT", root.path().string()}, {"DEVICE_LOG_STDERR", "1"}};
}

TEST(ScenewatchLifecycle, HelpPrintsTheTextAndTouchesNothing) {
  for (const std::string option : {"-h", "-x"}) {
    ovk::testing::TempDir root;
    e2e::ChildProcess child(SCENEWATCH_BINARY, {option}, deviceEnv(root));
    child.wait(kTimeoutMs);
    ASSERT_TRUE(child.exitedNormally()) << option;
    EXPECT_EQ(child.exitStatus(), 0) << option;
    EXPECT_EQ(child.out().rfind("\nORVANE Object Detector with support for video (mjpg) files.\n", 0), 0u)
        << option;
    EXPECT_EQ(child.err().find("Could not initialize stream drawer"), std::string::npos) << option;
    EXPECT_TRUE(root.entries().empty()) << option;
  }
}

TEST(ScenewatchLifecycle, EachStopSignalShutsDownWithStatusZero) {
#ifndef SW_TEST_HOOKS
  GTEST_SKIP() << "needs a build with test hooks";
#endif
  for (int signal : {SIGTERM, SIGINT, SIGQUIT}) {
    ovk::testing::TempDir root;
    ovk::testing::TempDir scratch;
    const std::string ready = (scratch.path() / "ready").string();
    auto env = deviceEnv(root);
    env["SCENEWATCH_READY_FILE"] = ready;
    e2e::ChildProcess child(SCENEWATCH_BINARY, {}, env);
    ASSERT_TRUE(e2e::ChildProcess::waitForFile(ready, kTimeoutMs)) << signal << child.err();
    child.sendSignal(signal);
    child.wait(kTimeoutMs);
    ASSERT_TRUE(child.exitedNormally()) << "signal " << signal << " killed it: " << child.err();
    EXPECT_EQ(child.exitStatus(), 0) << signal;
    EXPECT_NE(child.err().find("WARNING: Could not initialize stream drawer, defaulting to dummy\n"),
              std::string::npos)
        << child.err();
  }
}

TEST(ScenewatchLifecycle, StartupFailureExitsWithStatusOneWhateverThreadsRun) {
#ifndef SW_TEST_HOOKS
  GTEST_SKIP() << "needs a build with test hooks";
#endif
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
    ovk::testing::TempDir root;
    auto env = deviceEnv(root);
    env["SCENEWATCH_FAIL_AT_STEP"] = c.step;
    env["SCENEWATCH_FAIL_KIND"] = c.kind;
    e2e::ChildProcess child(SCENEWATCH_BINARY, {}, env);
    child.wait(kTimeoutMs);
    ASSERT_TRUE(child.exitedNormally()) << "step " << c.step << " signal " << child.termSignal() << "\n"
                                        << child.err();
    EXPECT_EQ(child.exitStatus(), 1) << c.step;
    EXPECT_NE(child.err().find(c.line), std::string::npos) << child.err();
    EXPECT_EQ(child.err().find("terminate called"), std::string::npos) << child.err();
  }
}

}  // namespace
