#include "trackmerge/core/ErrorStop.h"

#include <atomic>
#include <csignal>
#include <exception>

namespace {

std::atomic<bool> errorStop{false};

}  // namespace

void raiseErrorStop() noexcept {
  // Set before the signal, so the handler's stop already sees it.
  errorStop.store(true);
  if (std::raise(SIGTERM) != 0) std::terminate();
}

bool errorStopRaised() noexcept { return errorStop.load(); }
