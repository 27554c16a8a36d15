// The life of the trackmerge process: start-up in a fixed order, waiting for
// a stop request (a signal or a feature-flag change), and shutdown in a
// fixed order.
//
//   int main() { return trackmerge::runDaemon(); }
#pragma once

#include <string>

#include "trackmerge/daemon/DaemonObserver.h"

namespace trackmerge {

// The program body: 0 after a stop request from outside or a flag change;
// 1 after a start-up failure or a stop the daemon raised itself because of
// an error.
int runDaemon();
// The same, telling the observer what happens; it must outlive the call.
int runDaemon(DaemonObserver& observer);

// Handler of SIGTERM, SIGQUIT and SIGINT; async-signal-safe.
void onSignal(int signalNumber);

// The feature-flag client's change callback: restart through an orderly stop.
void onFeatureFlagChanged(const std::string& name, bool enabled);

}  // namespace trackmerge
