/*
 * Turns environment variables into controls over start-up: two waits read as milliseconds, and an
 * observer that can mark, hold or fail a chosen step. Before the endpoint's step, beforeStep can
 * install a dispatch hook that blocks requests. afterHttpEndpointStopped releases them through a
 * flag and condition variable they share.
 */
#include "app/testing/EnvironmentStartupObserver.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "api/cgi/CGI_Handler.h"
#include "api/cgi/RequestLatch.h"
#include "app/providers/StartupDependencies.h"

namespace scw::testing {

namespace {

// The step a variable names by its number, if it is set.
bool names(const char* variable, StartupStep step) {
  // An unset variable names no step, rather than step 0.
  const char* value = std::getenv(variable);
  return value != nullptr && std::atoi(value) == static_cast<int>(step);
}

void touch(const char* path) {
  if (std::FILE* file = std::fopen(path, "w")) std::fclose(file);
}

}  // namespace

std::chrono::milliseconds dependencyWaitFromEnvironment() {
  const char* value = std::getenv("SCENEWATCH_DEPENDENCY_WAIT_MS");
  if (value == nullptr || *value == '\0') return kStartupDependencyWait;
  return std::chrono::milliseconds(std::atol(value));
}

std::optional<std::chrono::milliseconds> trackerAwayHoldFromEnvironment() {
  const char* value = std::getenv("SCENEWATCH_TRACKER_AWAY_HOLD_MS");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::chrono::milliseconds(std::atol(value));
}

void EnvironmentStartupObserver::beforeStep(StartupStep step, RequestLatch& httpRequests) {
  const char* readyFile = std::getenv("SCENEWATCH_READY_FILE");
  if (step == StartupStep::running && readyFile != nullptr) touch(readyFile);
  // The hold comes before the failure, so one step can do both: it throws only once the hold has
  // ended.
  if (names("SCENEWATCH_HOLD_STEP", step)) httpRequests.waitForWaitersForTest(1);
  const char* heldFile = std::getenv("SCENEWATCH_HOLD_DISPATCH_FILE");
  if (step == StartupStep::httpEndpoint && heldFile != nullptr) holdDispatchUntilStopped(heldFile);
  if (!names("SCENEWATCH_FAIL_AT_STEP", step)) return;
  const char* kind = std::getenv("SCENEWATCH_FAIL_KIND");
  const int number = static_cast<int>(step);
  // A thrown int is not a std::exception, so only a handler for int or for everything catches it.
  if (kind != nullptr && std::string(kind) == "other") throw number;
  throw std::runtime_error("injected failure before step " + std::to_string(number));
}

void EnvironmentStartupObserver::afterHttpEndpointStopped() {
  std::lock_guard<std::mutex> lock(mutex_);
  endpointStopped_ = true;
  stopped_.notify_all();
}

void EnvironmentStartupObserver::holdDispatchUntilStopped(const char* markerFile) {
  // The hook runs later, so it keeps its own copy of the path. It also keeps this, so the observer
  // must outlive the hook.
  const std::string marker = markerFile;
  CGI_Handler::setBeforeDispatchHookForTest([this, marker] {
    touch(marker.c_str());
    std::unique_lock<std::mutex> lock(mutex_);
    // The flag is never reset, so a request dispatched after the stop passes straight through.
    stopped_.wait(lock, [this] { return endpointStopped_; });
  });
}

}  // namespace scw::testing
