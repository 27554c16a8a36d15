// The wait for the services parameter resolution reads, on a manual clock:
// what it logs, when it goes on and what it names when it gives up; and the
// three probes against the simulated camera's stand-ins.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/providers/StartupDependencies.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"

namespace scw {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<ovk::log::Line>;

TEST(StartupDependencies, WaitsForLateServicesAndNamesThoseThatNeverCome) {
  struct Case {
    const char* label;
    // When each dependency comes up, from the start; none: never.
    std::vector<std::optional<std::chrono::milliseconds>> upAfter;
    std::chrono::milliseconds bound;
    const char* failure;  // null: the wait goes on to start-up
    std::chrono::milliseconds waited;
    Lines log;
  };
  const Case cases[] = {
      {"all up", {0ms, 0ms, 0ms}, 60s, nullptr, 0ms, {}},
      {"one 2 s late", {0ms, 2000ms, 0ms}, 60s, nullptr, 2s,
       {{LOG_WARNING, "Waiting up to 60 s for the second\n"}, {LOG_INFO, "Waited 2.0 s for the second\n"}}},
      {"up just before the bound", {59500ms, 0ms, 0ms}, 60s, nullptr, 60s,
       {{LOG_WARNING, "Waiting up to 60 s for the first\n"}, {LOG_INFO, "Waited 60.0 s for the first\n"}}},
      {"one never, one 3 s late", {std::nullopt, 3000ms, 0ms}, 60s,
       "Gave up after 60 s waiting for the first", 60s,
       {{LOG_WARNING, "Waiting up to 60 s for the first and the second\n"}}},
      {"none ever, a bound between polls", {std::nullopt, std::nullopt, std::nullopt}, 1500ms,
       "Gave up after 1.5 s waiting for the first, the second and the third", 1500ms,
       {{LOG_WARNING, "Waiting up to 1.5 s for the first, the second and the third\n"}}},
  };
  const char* const names[] = {"the first", "the second", "the third"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ovk::clock::ManualClockForTest clock;
    ovk::log::CaptureForTest log;
    const ovk::clock::SteadyTime start = clock.steadyNow();
    std::vector<StartupDependency> dependencies;
    for (std::size_t i = 0; i < c.upAfter.size(); ++i) {
      const auto upAfter = c.upAfter[i];
      dependencies.push_back({names[i], [&clock, start, upAfter] {
                                return upAfter.has_value() && clock.steadyNow() - start >= *upAfter;
                              }});
    }
    try {
      waitForStartupDependencies(dependencies, c.bound);
      EXPECT_EQ(c.failure, nullptr) << "went on";
    } catch (const std::runtime_error& e) {
      ASSERT_NE(c.failure, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.failure);
    }
    EXPECT_EQ(clock.steadyNow() - start, c.waited);
    EXPECT_EQ(log.lines(), c.log);
  }
}

// The probes read the stand-ins as a camera's services answer: a parameter
// service without its file is down, an inference service says "service=down",
// a detector without its file, or without classes, has not come up.
TEST(StartupDependencies, TheProbesFollowTheSimulatedCamera) {
  struct Case {
    const char* label;
    const char* parameters;  // null: no file
    const char* inference;
    const char* detector;
    std::vector<std::string> down;
  };
  const char* const detector = R"({"classes": [{"id": 0, "name": "Human"}]})";
  const Case cases[] = {
      {"all up", "root.Brand.ProdNbr=P\n", "device=mt-dlpu-native\n", detector, {}},
      {"parameter service without the product", "root.ImageSource.I0.Rotation=0\n", nullptr, detector, {}},
      {"nothing started", nullptr, "service=down\n", nullptr,
       {"the parameter service", "the inference service", "the object detector's classes"}},
      {"detector without classes", "root.Brand.ProdNbr=P\n", nullptr, R"({"classes": []})",
       {"the object detector's classes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ovk::testing::TempDeviceRoot root;
    if (c.parameters != nullptr) root.writeFile("/sim/parameters.conf", c.parameters);
    if (c.inference != nullptr) root.writeFile("/sim/inference.conf", c.inference);
    if (c.detector != nullptr) root.writeFile("/sim/detector.json", c.detector);
    std::vector<std::string> down;
    for (const StartupDependency& dependency : startupDependencies()) {
      if (!dependency.isUp()) down.push_back(dependency.name);
    }
    EXPECT_EQ(down, c.down);
  }
}

}  // namespace
}  // namespace scw
