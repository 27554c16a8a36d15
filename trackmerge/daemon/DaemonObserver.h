// What the daemon tells of its life as it runs: each start-up step before it
// is taken, the receivers it registers, starts, stops, unregisters and
// releases, and the moment it begins to wait for a stop. It also makes the
// configuration service's object. The product runs with an observer that
// does nothing and makes the object as the service would (runDaemon()); the
// whole-program tests run the daemon with one that keeps a journal and
// injects failures (runDaemon(observer)).
//
//   class Journal : public DaemonObserver { ... };
//   Journal journal;
//   return runDaemon(journal);
#pragma once

#include <memory>
#include <string>
#include <typeindex>

#include <sdbus-c++/sdbus-c++.h>

#include "trackmerge/core/Configuration.h"
#include "trackmerge/core/DeviceConfigService.h"
#include "trackmerge/core/MessageReceiver.h"

namespace trackmerge {

// Called from the main thread, but for the starts and stops (the bus's
// dispatcher), the releases (whichever thread lets a receiver go last) and
// makeConfigApiObject (the configuration service's thread).
class DaemonObserver : public ReceiverObserver {
 public:
  // Before each numbered step of start-up ("1" to "28"; "24.1" to "24.5"
  // inside the selected-metadata step). What it throws, start-up throws.
  virtual void beforeStep(const char* step) = 0;
  virtual void registered(const MessageReceiver& receiver) = 0;
  virtual void unregistered(const MessageReceiver& receiver) = 0;
  // A receiver the daemon made is about to be destroyed; its class.
  virtual void released(std::type_index receiverClass) = 0;
  // Start-up is done; the daemon waits for a stop request.
  virtual void waiting() = 0;
  // Makes the configuration service's object, as makeConfigApiObject does;
  // throwing the bus library's error fails the service.
  virtual std::unique_ptr<ConfigApiObject> makeConfigApiObject(const std::shared_ptr<sdbus::IConnection>& connection,
                                                               const Configuration& configuration,
                                                               const std::string& configPath,
                                                               ConfigApiObject::Post post) = 0;
};

}  // namespace trackmerge
