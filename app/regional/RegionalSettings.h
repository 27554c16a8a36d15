// The unit system the user chose for the device ("metric" or
// "us_customary"), read once from the regional-settings service on the
// system bus and followed through its change signal for the rest of the
// process. A service that is not on the bus yet is read when it comes (and
// again whenever it starts anew); lengths are metric until then. Callers
// never see D-Bus:
//
//   bool metric = RegionalSettings::getLengthUnit() == "metric";
#pragma once

#include <systemd/sd-bus.h>

#include <mutex>
#include <string>

#include "radar/sdevent/BusConnection.h"

namespace scw {

namespace Impl {

// Connects, reads and subscribes on construction; never throws. Changes are
// dispatched from the GLib main context of the constructing thread.
class RegionalSettings {
 public:
  RegionalSettings();
  ~RegionalSettings();
  RegionalSettings(const RegionalSettings&) = delete;
  RegionalSettings& operator=(const RegionalSettings&) = delete;

  std::string getLengthUnit() const;

  bool initSettings();
  // Reads one a{ss} dictionary (reply or signal): 0 on success, negative on
  // failure. Keys other than "LengthUnit" are logged and skipped.
  int parse(sd_bus_message* message);

  // True while the change signal is followed.
  bool isListeningForTest() const { return connection_.listening(); }

 private:
  // The service has come up: reads its settings without waiting for them.
  void readOnStart();

  BusConnection connection_;
  std::string lengthUnit_;  // guarded by mutex_
  mutable std::mutex mutex_;
};

}  // namespace Impl

class RegionalSettings {
 public:
  RegionalSettings() = delete;
  // The current unit of the one process-wide instance, created on the first
  // call; "metric" when the service could not be reached.
  static std::string getLengthUnit();
};

}  // namespace scw
