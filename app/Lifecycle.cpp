#include "app/Lifecycle.h"

#include <csignal>
#include <cstdio>
#include <memory>
#include <vector>

#include "app/CommandLineParser.h"
#include "app/StartupSeams.h"
#include "app/bus/Channel.h"
#include "app/bus/MessageReceiver.h"
#include "app/constants/Constants.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/MainLoop.h"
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
  explicit Program(CommandLineParser& commandLine) : seams_(commandLine) {}

  void start() {
    seams_.beforeStep(2);
    initializeStreamDrawer();
    seams_.beforeStep(3);
    seams_.resolveParameters();
    seams_.beforeStep(4);
    seams_.writeParameterDump();
    seams_.beforeStep(5);
    seams_.createStylingFactory();
    seams_.beforeStep(6);
    seams_.selectFusionConfigPath();
    seams_.beforeStep(7);
    seams_.createReceiverFactory();
    seams_.beforeStep(8);
    seams_.createClassificationPolicy();
    seams_.beforeStep(9);
    seams_.createConfigParser();
    seams_.beforeStep(10);
    createQuitEvent();
    signal(SIGTERM, onSignal);
    signal(SIGQUIT, onSignal);
    signal(SIGINT, onSignal);
    seams_.beforeStep(11);
    initializeGMainLoop();
    seams_.beforeStep(12);
    seams_.initializeEventHandler();
    eventHandlerInitialized_ = true;
    seams_.beforeStep(13);
    seams_.initializePtzEventHandler();
    ptzInitialized_ = true;
    seams_.beforeStep(14);
    Channel::start(500, false);
    busStarted_ = true;
    seams_.beforeStep(15);
    std::vector<std::shared_ptr<MessageReceiver>> httpReceivers = seams_.createHttpReceivers();
    seams_.beforeStep(16);
    receivers_ = seams_.createReceivers();
    receivers_.insert(receivers_.end(), httpReceivers.begin(), httpReceivers.end());
    for (const auto& receiver : receivers_) Channel::registerReceiver(receiver);
    seams_.beforeStep(17);
    seams_.registerHttpHandlers();
    seams_.beforeStep(18);
    seams_.startHttpEndpoint();
    httpStarted_ = true;
    seams_.beforeStep(19);
    seams_.postStoredConfiguration();
    seams_.beforeStep(20);
    seams_.postMetadataOverlayOptions();
    seams_.beforeStep(21);
  }

  // Start-up is through with the files the HTTP handlers use.
  void openHttpRequests(bool startupSucceeded) { seams_.openHttpRequests(startupSucceeded); }

  void waitForQuit() { scw::waitForQuit(); }

  void shutdown() {
    for (const auto& receiver : receivers_) Channel::unregisterReceiver(receiver);
    if (httpStarted_) seams_.stopHttpEndpoint();
    httpStarted_ = false;
    if (busStarted_) Channel::stop();
    busStarted_ = false;
    // Released only now that nothing is delivered any more, so the
    // stream-drawer adapter unloads the plug-in here, on this thread, after
    // its last message.
    receivers_.clear();
    if (eventHandlerInitialized_) seams_.deinitializeEventHandler();
    eventHandlerInitialized_ = false;
    if (ptzInitialized_) seams_.deinitializePtzEventHandler();
    ptzInitialized_ = false;
    stopGMainLoop();
  }

 private:
  StartupSeams seams_;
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

int run(int argc, char** argv) {
  CommandLineParser commandLine(argc, argv);
  if (commandLine.shouldPrintHelpAndExit()) {
    std::printf("%s", CommandLineParser::getHelpMessage());
    return 0;
  }

  Program program(commandLine);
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
  return 0;
}

}  // namespace scw
