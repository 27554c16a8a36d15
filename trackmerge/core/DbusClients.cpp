/*
 * Keeps local copies of values that other D-Bus services own: a channel's rotation, feature flags
 * and a systemd unit's state. Each constructor reads the value with a call, and signal handlers
 * then update the copy under the object's mutex, after checking who sent the signal. Getters
 * answer from the copy without a bus call. Callbacks run with the mutex released, and destructors
 * unregister the proxy before the members its handlers use are destroyed.
 */
#include "trackmerge/core/DbusClients.h"

#include <fmt/format.h>
#include <syslog.h>

#include <utility>

#include "ovk/sys/Log.h"

namespace trackmerge {

namespace Dbus {

namespace {

const char* const kRotationService = "com.orvane.Rotation1";
const char* const kRotationPath = "/com/orvane/Rotation1/Channel";
const char* const kFeatureFlagService = "com.orvane.FeatureFlagService1";
const char* const kFeatureFlagPath = "/com/orvane/FeatureFlagService1";
const char* const kSystemdService = "org.freedesktop.systemd1";
const char* const kSystemdUnitPath = "/org/freedesktop/systemd1/unit";

// Signal matches accept any sender; only the owner of the service's name may
// change what the daemon believes.
bool fromNameOwner(sdbus::IProxy& proxy, const std::string& service) {
  // Null outside a signal or reply handler, so the check works only while the signal is being
  // processed.
  const sdbus::Message* message = proxy.getCurrentlyProcessedMessage();
  if (message == nullptr) return false;
  std::string owner;
  try {
    // The sender of a message is a unique name such as ":1.42", never the well-known service name,
    // so the bus must be asked which unique name owns the service now.
    auto bus = sdbus::createProxy(proxy.getConnection(), "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bus->callMethod("GetNameOwner").onInterface("org.freedesktop.DBus").withArguments(service).storeResultsTo(owner);
  } catch (const sdbus::Error&) {
    // When the owner cannot be determined, the signal is ignored and the stored value stays.
    return false;
  }
  return owner == message->getSender();
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement is not itself replaced. An empty
  // from would match forever.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

DbusVideoRotation::DbusVideoRotation(const Connection& connection, int channel)
    : ProxyInterfaces(*connection, kRotationService, fmt::format("{}/{}", kRotationPath, channel)),
      connection(connection) {
  // The call is made without the mutex, which is taken only to store the result.
  const int32_t initial = CurrentRotation();
  {
    std::lock_guard<std::mutex> lock(mutex);
    rotation = initial;
  }
  ovk::log::write(LOG_INFO, "Rotation init to %i\n", static_cast<int>(initial));
  registerProxy();
}

DbusVideoRotation::~DbusVideoRotation() { unregisterProxy(); }

int DbusVideoRotation::getRotation() {
  std::lock_guard<std::mutex> lock(mutex);
  return rotation;
}

void DbusVideoRotation::onCurrentRotationChanged(const int32_t& newRotation) {
  if (!fromNameOwner(getProxy(), kRotationService)) return;
  std::lock_guard<std::mutex> lock(mutex);
  // Logged under the lock, before the assignment, while the old value is still there.
  ovk::log::write(LOG_INFO, "Rotation changed to from %i to %i\n", rotation, static_cast<int>(newRotation));
  rotation = newRotation;
}

std::unique_ptr<VideoRotation> DbusVideoRotationFactory::create(int channel) {
  return std::make_unique<DbusVideoRotation>(connection, channel);
}

DbusFeatureFlag::DbusFeatureFlag(const Connection& connection, const std::vector<std::string>& names,
                                 ChangeCallback callback)
    : ProxyInterfaces(*connection, kFeatureFlagService, kFeatureFlagPath),
      connection(connection),
      callback(std::move(callback)) {
  std::map<std::string, bool> read = Get(names);
  for (const auto& [name, enabled] : read) {
    ovk::log::write(LOG_INFO, "Feature %s is %s\n", name.c_str(), enabled ? "enabled" : "disabled");
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    flags = std::move(read);
  }
  registerProxy();
}

DbusFeatureFlag::~DbusFeatureFlag() { unregisterProxy(); }

bool DbusFeatureFlag::isEnabled(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex);
  const auto found = flags.find(name);
  // A name the service has not reported counts as disabled.
  return found != flags.end() && found->second;
}

void DbusFeatureFlag::onFeaturesSet(const std::vector<std::string>& names) {
  if (!fromNameOwner(getProxy(), kFeatureFlagService)) return;
  // The signal carries only names, so the values are fetched here. The mutex is not held during
  // the call, and isEnabled goes on answering from the old values meanwhile.
  const std::map<std::string, bool> reply = Get(names);
  std::vector<std::pair<std::string, bool>> changed;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [name, enabled] : reply) {
      const auto found = flags.find(name);
      // Only a known flag with a different value is reported. With a=true stored and the reply
      // a=false, b=true, the callback gets (a, false), while b is just stored.
      if (found != flags.end() && found->second != enabled) changed.emplace_back(name, enabled);
      flags[name] = enabled;
    }
  }
  // Outside the lock: the callback may read the flags.
  for (const auto& [name, enabled] : changed) {
    // By now the whole reply is stored, so a callback for one flag sees the new values of the
    // others too.
    if (callback) callback(name, enabled);
  }
}

std::string systemdUnitPath(const std::string& unitName) {
  std::string path = fmt::format("{}/{}.service", kSystemdUnitPath, unitName);
  // The prefix has neither character, so escaping the whole path alters just the unit's part:
  // "my-app" ends in "/my_2dapp_2eservice". Other special characters are left as they are.
  replaceAll(path, "-", "_2d");
  replaceAll(path, ".", "_2e");
  return path;
}

DbusSystemdUnit::DbusSystemdUnit(const Connection& connection, const std::string& unitName,
                                 SystemdUnitFactory::ChangeCallback callback)
    : ProxyInterfaces(*connection, kSystemdService, systemdUnitPath(unitName)),
      connection(connection),
      callback(std::move(callback)) {
  registerProxy();
  std::string read = UnitFileState();
  std::lock_guard<std::mutex> lock(mutex);
  state = std::move(read);
}

DbusSystemdUnit::~DbusSystemdUnit() { unregisterProxy(); }

std::string DbusSystemdUnit::getState() {
  std::lock_guard<std::mutex> lock(mutex);
  return state;
}

void DbusSystemdUnit::onPropertiesChanged(const std::string&, const std::map<std::string, sdbus::Variant>& changed,
                                          const std::vector<std::string>&) {
  if (!fromNameOwner(getProxy(), kSystemdService)) return;
  const auto active = changed.find("ActiveState");
  const auto sub = changed.find("SubState");
  // The result depends on the pair, so a signal with only one of the two changes nothing.
  if (active == changed.end() || sub == changed.end()) return;
  // Tested first because get throws on a variant of another type.
  if (!active->second.containsValueOfType<std::string>() || !sub->second.containsValueOfType<std::string>()) return;
  const auto activeState = active->second.get<std::string>();
  const auto subState = sub->second.get<std::string>();
  std::string newState;
  // The running state is stored in the words "enabled" and "disabled", in the field that the
  // constructor fills from UnitFileState. Other pairs, such as "activating" with "start-pre" or
  // "active" with "exited", keep the last state and call nobody.
  if (activeState == "active" && subState == "running") {
    newState = "enabled";
  } else if (activeState == "inactive" && subState == "dead") {
    newState = "disabled";
  } else {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    state = newState;
  }
  // Called for each matching signal, even when the state is the same as before. The lock is
  // released, so the callback may call getState.
  if (callback) callback(newState);
}

std::unique_ptr<SystemdUnit> DbusSystemdUnitFactory::create(const std::string& unitName, ChangeCallback callback) {
  return std::make_unique<DbusSystemdUnit>(connection, unitName, std::move(callback));
}

}  // namespace Dbus

}  // namespace trackmerge
