// The device configuration service: the daemon's two configuration units,
// "best-snapshot" and "selected-metadata", served to the device's
// configuration framework on "com.orvane.TrackmergeConfig1", and the
// description file of the "selected-metadata" unit that the framework reads.
#pragma once

#include <string>

#include "trackmerge/core/Configuration.h"
#include "trackmerge/core/MessageReceiver.h"

// Copies "/usr/share/trackmerge/<name>" to "/etc/dev-conf/conf-units/<name>"
// with the group "device-config" and mode 0640; false when any of it failed.
bool installConfUnitFile(const std::string& name);
// Removes "/etc/dev-conf/conf-units/<name>"; true when it is gone.
bool removeConfUnitFile(const std::string& name);

// Owns the service's connection and thread; ignores every bus message.
class ConfigurationAdapter : public MessageReceiver {
 public:
  ConfigurationAdapter(const Configuration& configuration, const std::string& configPath);
  void receive(const std::shared_ptr<Message>&) override {}
};
