// The camera services that parameter resolution cannot do without: the
// parameter service, the inference service and the object detector. A camera
// may start them after scenewatch; start-up waits for them, says once at
// WARNING what it waits for, and gives up, naming what is still missing, when
// they have not come in time.
//
//   waitForStartupDependencies(startupDependencies(), std::chrono::seconds(60));
//   snapshot = resolveParameters(commandLine);
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace scw {

// How long start-up waits for them on a camera, and how often it asks.
constexpr std::chrono::seconds kStartupDependencyWait{60};
constexpr std::chrono::seconds kStartupDependencyPollPeriod{1};

struct StartupDependency {
  std::string name;  // as the log names it: "the parameter service"
  std::function<bool()> isUp;
};

// The parameter service (answering at all), the inference service (taking a
// connection) and the object detector (reporting at least one class).
std::vector<StartupDependency> startupDependencies();

// Returns once every dependency is up, asking each `period` on the clock
// facade. Throws std::runtime_error "Gave up after <n> s waiting for <names>"
// when `bound` passes first.
void waitForStartupDependencies(const std::vector<StartupDependency>& dependencies,
                                std::chrono::milliseconds bound,
                                std::chrono::milliseconds period = kStartupDependencyPollPeriod);

}  // namespace scw
