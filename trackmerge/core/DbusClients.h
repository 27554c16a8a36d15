// The D-Bus implementations of the service clients, on the daemon's main bus
// connection; their signals arrive on that connection's event-loop thread.
// Every constructor lets the D-Bus error through when the service is missing
// or a call fails. Signals are taken only from the current owner of the
// service's name.
//
//   Dbus::DbusFeatureFlag flags(connection, {"selected_metadata"}, onChange);
//   bool on = flags.isEnabled("selected_metadata");
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "trackmerge/core/ServiceClients.h"
#include "trackmerge/core/dbus/FeatureFlagService1_proxy.h"
#include "trackmerge/core/dbus/Rotation1_Channel_proxy.h"
#include "trackmerge/core/dbus/systemd1_Unit_proxy.h"

namespace trackmerge {

namespace Dbus {

using Connection = std::shared_ptr<sdbus::IConnection>;

class DbusVideoRotation : public VideoRotation,
                          public sdbus::ProxyInterfaces<com::orvane::Rotation1::Channel_proxy> {
 public:
  DbusVideoRotation(const Connection& connection, int channel);
  ~DbusVideoRotation() override;
  int getRotation() override;

 private:
  void onCurrentRotationChanged(const int32_t& rotation) override;

  Connection connection;
  std::mutex mutex;
  int rotation = 0;  // guarded by mutex
};

class DbusVideoRotationFactory : public VideoRotationFactory {
 public:
  explicit DbusVideoRotationFactory(Connection connection) : connection(std::move(connection)) {}
  std::unique_ptr<VideoRotation> create(int channel) override;

 private:
  Connection connection;
};

class DbusFeatureFlag : public FeatureFlag, public sdbus::ProxyInterfaces<com::orvane::FeatureFlagService1_proxy> {
 public:
  using ChangeCallback = std::function<void(const std::string& name, bool enabled)>;
  DbusFeatureFlag(const Connection& connection, const std::vector<std::string>& names, ChangeCallback callback);
  ~DbusFeatureFlag() override;
  bool isEnabled(const std::string& name) override;

 private:
  void onFeaturesSet(const std::vector<std::string>& names) override;

  Connection connection;
  std::mutex mutex;
  std::map<std::string, bool> flags;  // guarded by mutex
  ChangeCallback callback;
};

// The unit's object path: "-" and "." escaped as systemd does.
std::string systemdUnitPath(const std::string& unitName);

class DbusSystemdUnit : public SystemdUnit,
                        public sdbus::ProxyInterfaces<org::freedesktop::systemd1::Unit_proxy, sdbus::Properties_proxy> {
 public:
  DbusSystemdUnit(const Connection& connection, const std::string& unitName,
                  SystemdUnitFactory::ChangeCallback callback);
  ~DbusSystemdUnit() override;
  std::string getState() override;

 private:
  void onPropertiesChanged(const std::string& interfaceName, const std::map<std::string, sdbus::Variant>& changed,
                           const std::vector<std::string>& invalidated) override;

  Connection connection;
  std::mutex mutex;
  std::string state;  // guarded by mutex
  SystemdUnitFactory::ChangeCallback callback;
};

class DbusSystemdUnitFactory : public SystemdUnitFactory {
 public:
  explicit DbusSystemdUnitFactory(Connection connection) : connection(std::move(connection)) {}
  std::unique_ptr<SystemdUnit> create(const std::string& unitName, ChangeCallback callback) override;

 private:
  Connection connection;
};

}  // namespace Dbus

}  // namespace trackmerge
