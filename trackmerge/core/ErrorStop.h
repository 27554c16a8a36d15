// A stop the daemon asks for itself because of an error: the same orderly
// shutdown as after SIGTERM, but the exit status tells the service manager
// that it failed.
//
//   raiseErrorStop();   // instead of raise(SIGTERM)
//   ...
//   return errorStopRaised() ? 1 : 0;
#pragma once

namespace trackmerge {

// Sets the process-wide flag, then raises SIGTERM; ends the process at once
// when the signal cannot be raised, after logging lineIfRaiseFails (when
// given) at LOG_INFO.
void raiseErrorStop(const char* lineIfRaiseFails = nullptr) noexcept;

// True once raiseErrorStop was called.
bool errorStopRaised() noexcept;

}  // namespace trackmerge
