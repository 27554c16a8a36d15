// Test support: the radar and geolocation stand-in services on a private
// bus, and their control calls. Each call returns once the service replied,
// so any PropertiesChanged it emitted is already on the bus.
//
//   regionalsettings::PrivateBus bus;
//   auto radar = propertyservices::PropertyService::startRadar(bus, {"--string", "RadarProfile=zone"});
//   radar->setBool("Enabled", false);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/regionalsettings/PrivateBus.h"

namespace propertyservices {

class PropertyService {
 public:
  // Extra arguments set starting values: "--bool", "K=true", "--double", "K=1.5",
  // "--string", "K=text", "--failure", "NAME=true".
  static std::unique_ptr<PropertyService> startRadar(const regionalsettings::PrivateBus& bus,
                                                     const std::vector<std::string>& values = {});
  static std::unique_ptr<PropertyService> startGeoLocation(const regionalsettings::PrivateBus& bus,
                                                           const std::vector<std::string>& values = {});

  void setBool(const std::string& key, bool value) const;
  void setDouble(const std::string& key, double value) const;
  void setString(const std::string& key, const std::string& value) const;
  // Adds an entry to "FailureStatus"; the change carries that entry only.
  void addFailure(const std::string& name, bool failed) const;
  // "GetAll" fails with this D-Bus error name ("" for none).
  void setGetAllError(const std::string& errorName) const;
  // "GetAll" is never answered.
  void setStuck(bool stuck) const;
  // Releases the name and ends the service.
  void leave();

 private:
  PropertyService(std::unique_ptr<regionalsettings::ChildProcess> process, std::string address, const char* name,
                  const char* path);
  static std::unique_ptr<PropertyService> start(const regionalsettings::PrivateBus& bus, const char* which,
                                                const char* name, const char* path,
                                                const std::vector<std::string>& values);
  template <typename... Args>
  void control(const char* method, const char* types, Args... args) const;

  std::unique_ptr<regionalsettings::ChildProcess> process_;
  std::string address_;
  const char* name_;
  const char* path_;
};

}  // namespace propertyservices
