// The life of the scenewatch process: start-up in a fixed order, waiting for
// a stop signal, and shutdown in a fixed order.
//
// `run` is the program body; `main` (main.cpp) wraps it in the system log and
// turns an escaping exception into exit status 1.
#pragma once

#include <atomic>

#include "app/StartupObserver.h"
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
// The observer hears of each start-up step before it runs.
int run(int argc, char** argv, StartupObserver& observer);

}  // namespace scw
