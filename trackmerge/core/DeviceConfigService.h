// The device configuration service: the daemon's two configuration units,
// "best-snapshot" and "selected-metadata", served to the device's
// configuration framework as "com.orvane.DeviceConfig1" on the object
// "/com/orvane/TrackmergeConfig1" of the name "com.orvane.TrackmergeConfig1",
// and the description file of the "selected-metadata" unit.
//
// Every request gets (success, JSON text); a failure is a coded error object
// {"code":n,"message":text}, never a D-Bus error. An accepted Set is saved to
// the configuration file and posted as a ConfigurationMessage. At most one
// Set per whole second of the monotonic clock is let through.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include <sdbus-c++/sdbus-c++.h>

#include "trackmerge/core/Configuration.h"
#include "trackmerge/core/MessageReceiver.h"
#include "trackmerge/core/dbus/DeviceConfig1_adaptor.h"

namespace trackmerge {

// Copies "/usr/share/trackmerge/<name>" to "/etc/dev-conf/conf-units/<name>"
// with the group "device-config" and mode 0640; false when any of it failed.
bool installConfUnitFile(const std::string& name);
// Removes "/etc/dev-conf/conf-units/<name>"; true when it is gone.
bool removeConfUnitFile(const std::string& name);

// {"code":code,"message":message}, compact.
std::string makeErrorResponse(int code, const std::string& message);

// Applies the JSON request of a Set to the configuration: {"data": b} for the
// property the path names, {"data": {property: b, ...}} for an empty path.
// The error reply when the request is refused; the configuration is then
// unchanged. The path must be empty or name a property.
std::optional<std::tuple<bool, std::string>> applySetRequest(const std::string& path, const std::string& request,
                                                              Configuration& configuration);

class ConfigApiObject : public sdbus::AdaptorInterfaces<com::orvane::DeviceConfig1_adaptor> {
 public:
  using Reply = std::tuple<bool, std::string>;
  // Where accepted changes go; the daemon's bus unless a test says otherwise.
  using Post = std::function<bool(std::shared_ptr<Message>)>;

  ConfigApiObject(const std::shared_ptr<sdbus::IConnection>& connection, const std::string& objectPath,
                  const Configuration& configuration, const std::string& configPath, Post post = nullptr);
  virtual ~ConfigApiObject();

  Reply Get(const std::string& id, const std::string& version, const std::string& path,
            const std::string& request) override;
  Reply Set(const std::string& id, const std::string& version, const std::string& path,
            const std::string& request) override;
  Reply Add(const std::string& id, const std::string& version, const std::string& path,
            const std::string& request) override;
  Reply Remove(const std::string& id, const std::string& version, const std::string& path,
               const std::string& request) override;

 private:
  Configuration configuration;
  std::string configPath;
  std::optional<int64_t> lastSetSecond;
  Post post;
};

// Makes the service's object on a connection; throws the bus library's
// error when it cannot be created or registered.
using MakeConfigApiObject = std::function<std::unique_ptr<ConfigApiObject>(
    const std::shared_ptr<sdbus::IConnection>& connection, const Configuration& configuration,
    const std::string& configPath, ConfigApiObject::Post post)>;

// The object on "/com/orvane/TrackmergeConfig1", as the service makes it.
std::unique_ptr<ConfigApiObject> makeConfigApiObject(const std::shared_ptr<sdbus::IConnection>& connection,
                                                     const Configuration& configuration,
                                                     const std::string& configPath, ConfigApiObject::Post post);

// Serves the object makeObject makes until the connection's event loop is
// left. Creating or registering the object failing is logged and stops the
// daemon with an error (raiseErrorStop). Accepted changes go to post (the
// daemon's bus when empty).
void serveConfigApi(const std::shared_ptr<sdbus::IConnection>& connection, Configuration configuration,
                    std::string configPath, ConfigApiObject::Post post,
                    const MakeConfigApiObject& makeObject = makeConfigApiObject);

// Owns the service's connection and thread; ignores every bus message.
// The service answers from construction on, but the receivers of its
// changes register later: a change accepted before startDelivery is held
// (the latest, each carries the whole configuration) and posted then.
class ConfigurationAdapter : public MessageReceiver {
 public:
  // Throws the bus library's error when the connection or the name cannot be
  // had. The service's thread makes its object with makeObject.
  ConfigurationAdapter(const Configuration& configuration, const std::string& configPath,
                       MakeConfigApiObject makeObject = makeConfigApiObject);
  ~ConfigurationAdapter() override;
  void receive(const std::shared_ptr<Message>&) override {}

  // Call once the receivers of ConfigurationMessage are registered.
  void startDelivery();

 private:
  struct HeldChanges {
    std::mutex mutex;  // guards the two below; held while posting, to keep changes in order
    bool delivering = false;
    std::shared_ptr<Message> held;
  };

  std::shared_ptr<HeldChanges> changes = std::make_shared<HeldChanges>();
  std::thread thread;
  std::shared_ptr<sdbus::IConnection> connection;
};

}  // namespace trackmerge
