#include "app/Lifecycle.h"

#include <csignal>
#include <exception>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/CommandLineParser.h"
#include "app/StartupSeams.h"
#include "app/bus/Channel.h"
#include "app/bus/MessageReceiver.h"
#include "app/constants/Constants.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/MainLoop.h"
#include "ovk/sys/Unsaved.h"
#include "overlay/StreamDrawer.h"

namespace scw {

std::atomic<bool> quitRequested{false};
ovk::GMainLoopThread mainLoop;

namespace {

// Wakes the main thread from a signal handler.
ovk::SignalWakeup quitWakeup;

void createQuitEvent() { quitWakeup.create(); }

void waitForQuit() { quitWakeup.waitFor(quitRequested); }

// Everything the program body creates and owns, brought up step by step and
// taken down in the shutdown order. Shutdown only undoes the steps that were
// reached, so a failed start-up leaves no thread running.
class Program {
 public:
  Program(CommandLineParser& commandLine, StartupObserver& observer, std::chrono::milliseconds dependencyWait,
          std::optional<std::chrono::milliseconds> trackerAwayHold)
      : seams_(commandLine, dependencyWait, trackerAwayHold), observer_(observer) {}

  void start() {
    step(StartupStep::streamDrawer);
    initializeStreamDrawer();
    step(StartupStep::parameters);
    seams_.resolveParameters();
    step(StartupStep::parameterDump);
    seams_.writeParameterDump();
    step(StartupStep::stylingFactory);
    seams_.createStylingFactory();
    step(StartupStep::fusionConfigPath);
    seams_.selectFusionConfigPath();
    // Before anything can write a stored file again: the HTTP endpoint opens
    // later.
    seams_.removeCutShortWrites();
    step(StartupStep::receiverFactory);
    seams_.createReceiverFactory();
    step(StartupStep::classificationPolicy);
    seams_.createClassificationPolicy();
    step(StartupStep::configParser);
    seams_.createConfigParser();
    step(StartupStep::signalHandlers);
    createQuitEvent();
    signal(SIGTERM, onSignal);
    signal(SIGQUIT, onSignal);
    signal(SIGINT, onSignal);
    step(StartupStep::glibMainLoop);
    initializeGMainLoop();
    step(StartupStep::eventHandler);
    seams_.initializeEventHandler();
    eventHandlerInitialized_ = true;
    step(StartupStep::ptzEventHandler);
    seams_.initializePtzEventHandler();
    ptzInitialized_ = true;
    step(StartupStep::bus);
    Channel::start(500, false);
    busStarted_ = true;
    step(StartupStep::httpReceivers);
    std::vector<std::shared_ptr<MessageReceiver>> httpReceivers = seams_.createHttpReceivers();
    step(StartupStep::receivers);
    receivers_ = seams_.createReceivers();
    receivers_.insert(receivers_.end(), httpReceivers.begin(), httpReceivers.end());
    for (const auto& receiver : receivers_) Channel::registerReceiver(receiver);
    step(StartupStep::httpHandlers);
    seams_.registerHttpHandlers();
    step(StartupStep::httpEndpoint);
    seams_.startHttpEndpoint();
    httpStarted_ = true;
    step(StartupStep::storedConfiguration);
    seams_.postStoredConfiguration();
    step(StartupStep::overlayOptions);
    seams_.postMetadataOverlayOptions();
    step(StartupStep::running);
  }

  // Start-up is through with the files the HTTP handlers use.
  void openHttpRequests(bool startupSucceeded) { seams_.openHttpRequests(startupSucceeded); }

  void waitForQuit() { scw::waitForQuit(); }

  void shutdown() {
    seams_.endHttpStartupWindow();
    // A write that waits is handed on while the receivers are still there;
    // one that comes later is refused, never answered as done without them.
    if (busStarted_) Channel::closeWrites();
    for (const auto& receiver : receivers_) Channel::unregisterReceiver(receiver);
    if (httpStarted_) {
      seams_.stopHttpEndpoint();
      observer_.afterHttpEndpointStopped();
    }
    httpStarted_ = false;
    // Released once the bus delivers them nothing more, so the stream-drawer
    // adapter unloads the plug-in here, on this thread, after its last
    // message; and before the bus stops, so the inputs among them end their
    // subscriptions while their last scenes can still be queued.
    if (busStarted_) Channel::waitForRemovals();
    receivers_.clear();
    if (busStarted_) Channel::stop();
    busStarted_ = false;
    if (eventHandlerInitialized_) seams_.deinitializeEventHandler();
    eventHandlerInitialized_ = false;
    if (ptzInitialized_) seams_.deinitializePtzEventHandler();
    ptzInitialized_ = false;
    stopGMainLoop();
  }

 private:
  void step(StartupStep next) { observer_.beforeStep(next, seams_.httpRequests()); }

  StartupSeams seams_;
  StartupObserver& observer_;
  std::vector<std::shared_ptr<MessageReceiver>> receivers_;
  bool eventHandlerInitialized_ = false;
  bool ptzInitialized_ = false;
  bool busStarted_ = false;
  bool httpStarted_ = false;
};

}  // namespace

void onSignal(int) {
  quitRequested.store(true);
  quitWakeup.notify();
}

void initializeGMainLoop() { mainLoop.start(); }

void stopGMainLoop() { mainLoop.stop(); }

int run(int argc, char** argv, StartupObserver& observer, std::chrono::milliseconds dependencyWait,
        std::optional<std::chrono::milliseconds> trackerAwayHold) {
  CommandLineParser commandLine(argc, argv);
  if (commandLine.shouldPrintHelpAndExit()) {
    std::printf("%s", CommandLineParser::getHelpMessage());
    return 0;
  }

  Program program(commandLine, observer, dependencyWait, trackerAwayHold);
  try {
    program.start();
    program.openHttpRequests(true);
  } catch (...) {
    // A start-up failure ends the process with status 1; joinable threads
    // left behind would abort it instead. Requests parked for start-up are
    // answered first, so the GLib thread is free to be joined.
    program.openHttpRequests(false);
    program.shutdown();
    throw;
  }
  program.waitForQuit();
  program.shutdown();
  // The stop wrote what it keeps a last time: what is still not on file is
  // lost, and the stop is not a clean one.
  const std::vector<std::string> unsaved = ovk::unsaved::list();
  for (const std::string& what : unsaved) ovk::log::write(LOG_ERR, "Not saved at the stop: %s\n", what.c_str());
  return unsaved.empty() ? 0 : 1;
}

int runLogged(int argc, char** argv, StartupObserver& observer, std::chrono::milliseconds dependencyWait,
              std::optional<std::chrono::milliseconds> trackerAwayHold) {
  ovk::log::open("scenewatch", LOG_NDELAY, LOG_USER);
  int status;
  try {
    status = run(argc, argv, observer, dependencyWait, trackerAwayHold);
  } catch (const std::exception& e) {
    ovk::log::write(LOG_ERR, "Exception caught in main: %s\n", e.what());
    status = 1;
  } catch (...) {
    ovk::log::write(LOG_ERR, "Unmatched exception in main\n");
    status = 1;
  }
  ovk::log::close();
  return status;
}

}  // namespace scw
