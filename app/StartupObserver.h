// What scenewatch's start-up tells an observer: each step, by name, just
// before it runs, and the moment at shutdown after which no HTTP request
// reaches a handler. The program runs with the observer that does nothing;
// whole-program tests give it one that fails, holds or marks steps
// (app/testing), so the start-up they run is the one that ships.
//
//   class Journal : public scw::StartupObserver {
//     void beforeStep(scw::StartupStep step, scw::RequestLatch&) override { steps.push_back(step); }
//     void afterHttpEndpointStopped() override {}
//   };
//   scw::run(argc, argv, journal);
#pragma once

namespace scw {

class RequestLatch;

// The steps of start-up in their order; each value is the step's number
// (step 1, the command line, comes before any observer is asked).
enum class StartupStep {
  streamDrawer = 2,
  parameters = 3,
  parameterDump = 4,
  stylingFactory = 5,
  fusionConfigPath = 6,
  receiverFactory = 7,
  classificationPolicy = 8,
  configParser = 9,
  signalHandlers = 10,
  glibMainLoop = 11,
  eventHandler = 12,
  ptzEventHandler = 13,
  bus = 14,
  httpReceivers = 15,
  receivers = 16,
  httpHandlers = 17,
  httpEndpoint = 18,
  storedConfiguration = 19,
  overlayOptions = 20,
  // Start-up is through; the main thread waits for a stop signal.
  running = 21,
};

class StartupObserver {
 public:
  virtual ~StartupObserver() = default;

  // Before each step, in order. An exception thrown here ends start-up as
  // one thrown by the step would. `httpRequests` is where HTTP requests that
  // use the stored files wait until start-up is through with them.
  virtual void beforeStep(StartupStep step, RequestLatch& httpRequests) = 0;
  // At shutdown, once the HTTP endpoint is stopped.
  virtual void afterHttpEndpointStopped() = 0;
};

// The product's observer: it does nothing.
class NullStartupObserver : public StartupObserver {
 public:
  void beforeStep(StartupStep, RequestLatch&) override {}
  void afterHttpEndpointStopped() override {}
};

}  // namespace scw
