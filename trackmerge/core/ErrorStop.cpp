#include "trackmerge/core/ErrorStop.h"

#include <syslog.h>

#include <atomic>
#include <csignal>
#include <exception>

#include "ovk/sys/Log.h"

namespace trackmerge {

namespace {

std::atomic<bool> errorStop{false};

}  // namespace

void raiseErrorStop(const char* lineIfRaiseFails) noexcept {
  // Set before the signal, so the handler's stop already sees it.
  errorStop.store(true);
  if (std::raise(SIGTERM) == 0) return;
  if (lineIfRaiseFails != nullptr) ovk::log::write(LOG_INFO, "%s", lineIfRaiseFails);
  std::terminate();
}

bool errorStopRaised() noexcept { return errorStop.load(); }

}  // namespace trackmerge
