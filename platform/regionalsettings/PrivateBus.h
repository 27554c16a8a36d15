// Test support: the regional-settings stand-in service on a private system
// bus. While a PrivateBus lives, DBUS_SYSTEM_BUS_ADDRESS names it.
//
//   regionalsettings::PrivateBus bus;
//   auto service = bus.startRegionalSettings("us_customary");   // returns once the name is owned
//   bus.setLengthUnit("metric");                                 // the change signal is on its way
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/privatebus/PrivateBus.h"

namespace regionalsettings {

using ChildProcess = privatebus::ChildProcess;

class PrivateBus : public privatebus::PrivateBus {
 public:
  std::unique_ptr<ChildProcess> startRegionalSettings(const std::string& lengthUnit);
  // Starts a stand-in program (under the cross build's emulator, if any) on
  // this bus; returns once it printed "ready".
  std::unique_ptr<ChildProcess> startStandIn(const std::vector<std::string>& args) const;

  // Control calls on the stand-in; each returns once the service replied, so
  // any change signal it emitted is already on the bus.
  void setLengthUnit(const std::string& unit) const;
  // The dictionary in the given order.
  void setConfiguration(const std::vector<std::pair<std::string, std::string>>& dictionary) const;
  void setGetConfigurationError(const std::string& errorName) const;
};

}  // namespace regionalsettings
