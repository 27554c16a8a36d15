#include "platform/regionalsettings/PrivateBus.h"

#include <systemd/sd-bus.h>

namespace regionalsettings {

namespace {

privatebus::Method control(const char* member) {
  return {"com.orvane.RegionalSettings1", "/com/orvane/RegionalSettings1", "com.orvane.RegionalSettings1.Control",
          member};
}

}  // namespace

std::unique_ptr<ChildProcess> PrivateBus::startRegionalSettings(const std::string& lengthUnit) {
  return startStandIn({SW_REGIONAL_SETTINGS_STANDIN, "--length-unit", lengthUnit});
}

std::unique_ptr<ChildProcess> PrivateBus::startStandIn(const std::vector<std::string>& args) const {
  return privatebus::startStandin(args);
}

void PrivateBus::setLengthUnit(const std::string& unit) const {
  privatebus::call(address(), control("SetLengthUnit"),
                   [&](sd_bus_message* call) { return sd_bus_message_append(call, "s", unit.c_str()); });
}

void PrivateBus::setConfiguration(const std::vector<std::pair<std::string, std::string>>& dictionary) const {
  privatebus::call(address(), control("SetConfiguration"), [&](sd_bus_message* call) {
    int r = sd_bus_message_open_container(call, 'a', "{ss}");
    for (const auto& [key, value] : dictionary) {
      if (r >= 0) r = sd_bus_message_append(call, "{ss}", key.c_str(), value.c_str());
    }
    if (r >= 0) r = sd_bus_message_close_container(call);
    return r;
  });
}

void PrivateBus::setGetConfigurationError(const std::string& errorName) const {
  privatebus::call(address(), control("SetGetConfigurationError"),
                   [&](sd_bus_message* call) { return sd_bus_message_append(call, "s", errorName.c_str()); });
}

}  // namespace regionalsettings
