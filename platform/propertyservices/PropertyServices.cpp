/*
 * Starts a radar or geolocation service process on a private bus and changes its state through
 * D-Bus control calls. Both public factories go through start, which ties the process to its bus
 * name and object path. The setters and leave all go through control, which opens a connection for
 * the one call, waits for the reply and turns a failure into an exception. The object therefore
 * holds no connection, only the address.
 */
#include "platform/propertyservices/PropertyServices.h"

#include <systemd/sd-bus.h>

#include <stdexcept>

namespace propertyservices {

// The name and path are kept as pointers, not copied, so they must outlive the object; the
// factories pass string literals.
PropertyService::PropertyService(std::unique_ptr<regionalsettings::ChildProcess> process, std::string address,
                                 const char* name, const char* path)
    : process_(std::move(process)), address_(std::move(address)), name_(name), path_(path) {}

std::unique_ptr<PropertyService> PropertyService::start(const regionalsettings::PrivateBus& bus, const char* which,
                                                        const char* name, const char* path,
                                                        const std::vector<std::string>& values) {
  std::vector<std::string> args = {SW_PROPERTY_SERVICE_STANDIN, "--service", which};
  // The values follow "--service" because the program accepts property options only after it knows
  // the service.
  args.insert(args.end(), values.begin(), values.end());
  return std::unique_ptr<PropertyService>(new PropertyService(bus.startStandIn(args), bus.address(), name, path));
}

std::unique_ptr<PropertyService> PropertyService::startRadar(const regionalsettings::PrivateBus& bus,
                                                             const std::vector<std::string>& values) {
  return start(bus, "radar", "com.orvane.Radar1", "/com/orvane/Radar1", values);
}

std::unique_ptr<PropertyService> PropertyService::startGeoLocation(const regionalsettings::PrivateBus& bus,
                                                                   const std::vector<std::string>& values) {
  return start(bus, "geolocation", "com.orvane.GeoLocation1", "/com/orvane/GeoLocation1", values);
}

// The arguments end up in a C variadic call, so each must have exactly the type its letter in
// types reads: "b" takes an int, which is why the setters cast their bools, and "s" takes a char
// pointer, not a std::string.
template <typename... Args>
void PropertyService::control(const char* method, const char* types, Args... args) const {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address_.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  if (r >= 0) {
    r = sd_bus_call_method(bus, name_, path_, "com.orvane.StandIn.Control", method, &error, nullptr, types, args...);
  }
  const std::string message = error.message != nullptr ? error.message : "";
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  if (r < 0) throw std::runtime_error(std::string("control call ") + method + " failed: " + message);
}

void PropertyService::setBool(const std::string& key, bool value) const {
  control("SetBool", "sb", key.c_str(), static_cast<int>(value));
}
void PropertyService::setDouble(const std::string& key, double value) const {
  control("SetDouble", "sd", key.c_str(), value);
}
void PropertyService::setString(const std::string& key, const std::string& value) const {
  control("SetString", "ss", key.c_str(), value.c_str());
}
void PropertyService::addFailure(const std::string& name, bool failed) const {
  control("AddFailure", "sib", name.c_str(), 0, static_cast<int>(failed));
}
void PropertyService::setGetAllError(const std::string& errorName) const {
  control("SetGetAllError", "s", errorName.c_str());
}
void PropertyService::setStuck(bool stuck) const { control("SetStuck", "b", static_cast<int>(stuck)); }

void PropertyService::leave() {
  // The service replies before it ends its loop, so this call returns normally. The process is
  // dropped only afterwards.
  control("Leave", "");
  process_.reset();
}

}  // namespace propertyservices
