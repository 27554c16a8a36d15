// The life of the scenewatch process: start-up in a fixed order, waiting for
// a stop signal, and shutdown in a fixed order.
//
// `run` is the program body; `runLogged` wraps it in the system log and turns
// an escaping exception into exit status 1. The product's main (main.cpp)
// hands it an observer that does nothing; the whole-program tests' build of
// the program (app/testing/scenewatch_observed.cpp) one they steer.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

#include "app/StartupObserver.h"
#include "app/providers/StartupDependencies.h"
#include "ovk/sys/MainLoop.h"

namespace scw {

// Set by onSignal; the main thread shuts down once it sees it.
extern std::atomic<bool> quitRequested;
// The GLib main-loop thread and its loop.
extern ovk::GMainLoopThread mainLoop;

// Handler of SIGTERM, SIGQUIT and SIGINT; async-signal-safe.
void onSignal(int signalNumber);

// Starts the GLib main-loop thread on the default context.
void initializeGMainLoop();
// Quits the GLib main loop and joins its thread; does nothing when not started.
void stopGMainLoop();

// The program body: 0 after the help text or a normal shutdown; any start-up
// failure leaves by exception, after every started thread has been stopped.
// The observer hears of each start-up step before it runs. Parameter
// resolution waits up to `dependencyWait` for the services it reads
// (app/providers/StartupDependencies.h). A tracker-away hold shortens the
// alarm verdicts' minute (scenarios/handler/AlarmDecision.h) for tests.
int run(int argc, char** argv, StartupObserver& observer,
        std::chrono::milliseconds dependencyWait = kStartupDependencyWait,
        std::optional<std::chrono::milliseconds> trackerAwayHold = std::nullopt);

// main's whole body: run inside the system log, exit status 1 for an
// exception that escapes it.
int runLogged(int argc, char** argv, StartupObserver& observer,
              std::chrono::milliseconds dependencyWait = kStartupDependencyWait,
              std::optional<std::chrono::milliseconds> trackerAwayHold = std::nullopt);

}  // namespace scw
