// The start-up observer of a scenewatch built for whole-program tests, which
// steer it through the environment of the process they start:
//   SCENEWATCH_READY_FILE=<path>          created once start-up is through, so a
//                                         stop signal finds the handlers in place
//   SCENEWATCH_FAIL_AT_STEP=<n>           throws before step n (std::runtime_error
//                                         "injected failure before step <n>"; with
//   SCENEWATCH_FAIL_KIND=other            an exception of no standard type)
//   SCENEWATCH_HOLD_STEP=<n>              holds step n until an HTTP request waits
//                                         for start-up to be through
//   SCENEWATCH_HOLD_DISPATCH_FILE=<path>  the first HTTP request creates the file
//                                         before its handler search and waits there
//                                         until the endpoint has been stopped
//   SCENEWATCH_DEPENDENCY_WAIT_MS=<n>     start-up gives up on the services the
//                                         parameters are read from after n ms
//                                         instead of the product's 60 s
//   SCENEWATCH_TRACKER_AWAY_HOLD_MS=<n>   the alarm verdicts (device events and
//                                         broker states) hold what only the
//                                         motion tracker decides n ms of scene
//                                         time instead of the product's minute
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "app/StartupObserver.h"

namespace scw::testing {

// SCENEWATCH_DEPENDENCY_WAIT_MS, or the product's wait when it is not set.
std::chrono::milliseconds dependencyWaitFromEnvironment();
// SCENEWATCH_TRACKER_AWAY_HOLD_MS, or none (the product's) when it is not set.
std::optional<std::chrono::milliseconds> trackerAwayHoldFromEnvironment();

class EnvironmentStartupObserver : public StartupObserver {
 public:
  void beforeStep(StartupStep step, RequestLatch& httpRequests) override;
  void afterHttpEndpointStopped() override;

 private:
  void holdDispatchUntilStopped(const char* markerFile);

  std::mutex mutex_;
  std::condition_variable stopped_;
  bool endpointStopped_ = false;  // guarded by mutex_
};

}  // namespace scw::testing
