/*
 * Serves the settings on the system bus as two units, "best-snapshot" and "selected-metadata", and
 * installs or removes the unit files that go with them. ConfigurationAdapter owns the connection
 * and a thread, on which serveConfigApi creates the object and runs the event loop that handles
 * the requests. A Set is rate-limited, validated, applied to a copy, saved to the file and only
 * then adopted and posted as a ConfigurationMessage. Until startDelivery is called, the adapter
 * keeps the newest such message back instead of sending it to the Channel.
 */
#include "trackmerge/core/DeviceConfigService.h"

#include <syslog.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "ovk/sys/Clock.h"
#include "ovk/sys/DevicePath.h"
#include "ovk/sys/Log.h"
#include "trackmerge/core/Channel.h"
#include "trackmerge/core/ErrorStop.h"
#include "trackmerge/core/SystemHelpers.h"

namespace trackmerge {

namespace {

const char* const kUnitSourceDirectory = "/usr/share/trackmerge/";
const char* const kUnitTargetDirectory = "/etc/dev-conf/conf-units/";
const char* const kUnitGroup = "device-config";
const char* const kServiceName = "com.orvane.TrackmergeConfig1";
const char* const kObjectPath = "/com/orvane/TrackmergeConfig1";

enum class DeviceConfigApi : int { BestSnapshot = 0, SelectedMetadata = 1 };
enum class DeviceConfigProperty : int { Enabled = 0, Margin = 1, BoundingBoxesEnabled = 2, RemoveUnclassifiedObjects = 3 };

std::optional<DeviceConfigApi> toDeviceConfigApi(const std::string& id) {
  if (id == "best-snapshot") return DeviceConfigApi::BestSnapshot;
  if (id == "selected-metadata") return DeviceConfigApi::SelectedMetadata;
  return std::nullopt;
}

// Each unit has its own version, and validateRequest compares it as text: "best-snapshot" accepts
// "1" but not "01" or "1.0".
std::string toUnitVersion(DeviceConfigApi api) {
  switch (api) {
    case DeviceConfigApi::BestSnapshot: return "1";
    case DeviceConfigApi::SelectedMetadata: return "0";
  }
  throw std::runtime_error("Unexpected DeviceConfigApi enum.");
}

// These names serve as request paths and as keys in the request data. They must equal the keys
// that Configuration.cpp writes, since Get without a path answers with those.
const char* nameOf(DeviceConfigProperty property) {
  switch (property) {
    case DeviceConfigProperty::Enabled: return "enabled";
    case DeviceConfigProperty::Margin: return "margin";
    case DeviceConfigProperty::BoundingBoxesEnabled: return "bounding_boxes_enabled";
    case DeviceConfigProperty::RemoveUnclassifiedObjects: return "remove_unclassified_objects";
  }
  throw std::runtime_error("Unexpected DeviceConfigProperty enum.");
}

// The path name alone selects the property, whatever the unit.
std::optional<DeviceConfigProperty> toDeviceConfigProperty(const std::string& path) {
  for (auto property : {DeviceConfigProperty::Enabled, DeviceConfigProperty::Margin,
                        DeviceConfigProperty::BoundingBoxesEnabled, DeviceConfigProperty::RemoveUnclassifiedObjects}) {
    if (path == nameOf(property)) return property;
  }
  return std::nullopt;
}

// Returns a reference into configuration, so the same lookup reads a field for Get and writes one
// for applySetRequest. It is valid only as long as that configuration is.
bool& fieldOf(Configuration& configuration, DeviceConfigProperty property) {
  switch (property) {
    case DeviceConfigProperty::Enabled: return configuration.bestSnapshotEnabled;
    case DeviceConfigProperty::Margin: return configuration.bestSnapshotMargin;
    case DeviceConfigProperty::BoundingBoxesEnabled: return configuration.boundingBoxesEnabled;
    case DeviceConfigProperty::RemoveUnclassifiedObjects: return configuration.removeUnclassifiedObjects;
  }
  throw std::runtime_error("Unexpected DeviceConfigProperty enum.");
}

ConfigApiObject::Reply errorReply(int code, const std::string& message) {
  return {false, makeErrorResponse(code, message)};
}

// Returns the error to answer with, or nullopt when the request may go on. The unit is checked
// before the version and the version before the path, so the first mismatch decides the code. An
// empty path means the whole unit and leaves property unset.
std::optional<ConfigApiObject::Reply> validateRequest(const std::string& id, const std::string& version,
                                                      const std::string& path,
                                                      std::optional<DeviceConfigProperty>& property) {
  const auto api = toDeviceConfigApi(id);
  if (!api) return errorReply(14, "Unsupported unit ID");
  if (version != toUnitVersion(*api)) return errorReply(15, "Unsupported unit version");
  if (path.empty()) return std::nullopt;
  property = toDeviceConfigProperty(path);
  if (!property) return errorReply(1, "Invalid path");
  return std::nullopt;
}

// The steady clock is cut to whole seconds, so 12.9 s gives 12. Changes of the wall clock do not
// affect the limit on Set.
int64_t monotonicSecond() {
  const auto sinceEpoch = ovk::clock::steadyNow().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count() / 1000000000;
}

}  // namespace

bool installConfUnitFile(const std::string& name) {
  std::ifstream source(ovk::devicePath(kUnitSourceDirectory + name));
  // Nothing has been written yet, so an existing target stays as it was.
  if (!source.is_open()) return false;
  const std::string target = ovk::devicePath(kUnitTargetDirectory + name);
  try {
    AtomicFileWriter writer(target, 0600);
    // getline strips the line end, so each line gets one back. The last line ends in a newline
    // even if the source's did not.
    for (std::string line; std::getline(source, line);) {
      writer.write(line);
      writer.write("\n");
    }
    writer.commit();
  } catch (const std::runtime_error& error) {
    ovk::log::write(LOG_INFO, "%s\n", error.what());
    return false;
  }
  // The group is set while the mode is still 0600. Widening to 0640 first would let the file's
  // previous group read it for a moment. If either step fails the result is false, with the new
  // file already in place.
  if (!setGroup(target, kUnitGroup)) return false;
  return setPermissions(target, 0640);
}

bool removeConfUnitFile(const std::string& name) {
  const std::filesystem::path target = ovk::devicePath(kUnitTargetDirectory + name);
  std::error_code error;
  // symlink_status does not follow links, so a dangling link counts as present and is removed. A
  // file that is already gone counts as success.
  if (!std::filesystem::exists(std::filesystem::symlink_status(target, error))) return true;
  return std::filesystem::remove(target, error);
}

std::string makeErrorResponse(int code, const std::string& message) {
  return nlohmann::json{{"code", code}, {"message", message}}.dump();
}

// Returns nullopt when the request was applied, otherwise the refusal to send. configuration is
// written only at the very end, so a refused request leaves it untouched.
std::optional<std::tuple<bool, std::string>> applySetRequest(const std::string& path, const std::string& request,
                                                              Configuration& configuration) {
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(request, nullptr, true, false);
  } catch (const nlohmann::json::exception&) {
    // Syntax errors, and numbers too large to hold (out_of_range 406).
    return errorReply(5, "Invalid json");
  }
  const std::optional<DeviceConfigProperty> property = toDeviceConfigProperty(path);
  // Fields are set on a copy to make the request all or nothing. {"data": {"enabled": true,
  // "other": false}} sets enabled here, then fails on "other", and the caller's values stay.
  Configuration changed = configuration;
  try {
    // A missing "data" becomes null here, and a document such as [] or 5 throws. Both end in the
    // catch below, so "{}" is answered with code 0 and not with 5.
    nlohmann::json& data = document["data"];
    if (property) {
      // get<bool> takes only true and false; 1 or "true" throws and is answered with code 0.
      fieldOf(changed, *property) = data.get<bool>();
    } else {
      if (!data.is_object()) {
        // Thrown rather than returned, so that data of the wrong shape is logged and answered like
        // a value of the wrong type.
        throw nlohmann::json::type_error::create(302, "type must be object, but is " + std::string(data.type_name()),
                                                 &data);
      }
      if (data.empty()) return errorReply(5, "Empty data");
      for (const auto& [key, value] : data.items()) {
        const auto named = toDeviceConfigProperty(key);
        if (!named) return errorReply(5, "Data contains unexpected field: " + key);
        fieldOf(changed, *named) = value.get<bool>();
      }
    }
  } catch (const std::exception& error) {
    ovk::log::write(LOG_ERR, "%s\n", error.what());
    return errorReply(0, "Internal Error");
  }
  configuration = changed;
  return std::nullopt;
}

// An empty post stands for Channel::sendMessage. The object works on its own copy of the settings,
// which Set keeps equal to what it last saved.
ConfigApiObject::ConfigApiObject(const std::shared_ptr<sdbus::IConnection>& connection, const std::string& objectPath,
                                 const Configuration& configuration, const std::string& configPath, Post post)
    : AdaptorInterfaces(*connection, objectPath),
      configuration(configuration),
      configPath(configPath),
      post(post ? std::move(post) : Post(Channel::sendMessage)) {
  // Comes last because the object can be called once it is registered, and the handlers use the
  // fields set above.
  registerAdaptor();
}

ConfigApiObject::~ConfigApiObject() { unregisterAdaptor(); }

ConfigApiObject::Reply ConfigApiObject::Get(const std::string& id, const std::string& version, const std::string& path,
                                            const std::string&) {
  std::optional<DeviceConfigProperty> property;
  if (auto error = validateRequest(id, version, path, property)) return *error;
  try {
    // A named property answers with the bare value, {"data":true}; an empty path answers with the
    // unit's object, {"data":{"enabled":false,"margin":true}}.
    if (property) return {true, nlohmann::json{{"data", fieldOf(configuration, *property)}}.dump()};
    const auto api = toDeviceConfigApi(id);
    if (!api) throw std::runtime_error("Failed to get api name.");
    nlohmann::json half;
    if (*api == DeviceConfigApi::BestSnapshot) {
      half = BestSnapshotConfiguration{configuration.bestSnapshotEnabled, configuration.bestSnapshotMargin};
    } else {
      half = SelectedMetadataConfiguration{configuration.boundingBoxesEnabled, configuration.removeUnclassifiedObjects};
    }
    return {true, nlohmann::json{{"data", half}}.dump()};
  } catch (const std::exception& error) {
    ovk::log::write(LOG_ERR, "%s\n", error.what());
    return errorReply(0, "Internal Error");
  }
}

ConfigApiObject::Reply ConfigApiObject::Set(const std::string& id, const std::string& version, const std::string& path,
                                            const std::string& request) {
  // A Set let through uses up its second even when it fails later.
  const int64_t second = monotonicSecond();
  // Two calls at 12.1 s and 12.9 s share second 12, so the later one is refused; one at 13.0 s
  // passes, though only 0.1 s after. A refused call does not store its second, so retrying does
  // not prolong the wait.
  if (lastSetSecond && *lastSetSecond >= second) return errorReply(101, "Too many requests");
  lastSetSecond = second;

  std::optional<DeviceConfigProperty> property;
  if (auto error = validateRequest(id, version, path, property)) return *error;
  Configuration changed = configuration;
  if (auto refused = applySetRequest(path, request, changed)) return *refused;

  // Setting the values already in force succeeds without writing the file or waking the adapters.
  if (changed == configuration) return {true, ""};
  if (!saveConfiguration(configPath, changed)) {
    // Keep the values the file and the adapters have, so the same Set
    // later is not taken for no change.
    return errorReply(0, "Internal Error");
  }
  // Adopted only after the save succeeded, and before the post, so the message carries the new
  // values. It holds its own copy, which later Sets do not alter.
  configuration = changed;
  post(std::make_shared<ConfigurationMessage>(configuration));
  ovk::log::write(LOG_INFO, "Config updated: %s\n", nlohmann::json(configuration).dump().c_str());
  return {true, ""};
}

ConfigApiObject::Reply ConfigApiObject::Add(const std::string&, const std::string&, const std::string&,
                                            const std::string&) {
  return errorReply(9, "Add method not allowed");
}

ConfigApiObject::Reply ConfigApiObject::Remove(const std::string&, const std::string&, const std::string&,
                                               const std::string&) {
  return errorReply(9, "Remove method not allowed");
}

std::unique_ptr<ConfigApiObject> makeConfigApiObject(const std::shared_ptr<sdbus::IConnection>& connection,
                                                     const Configuration& configuration,
                                                     const std::string& configPath, ConfigApiObject::Post post) {
  return std::make_unique<ConfigApiObject>(connection, kObjectPath, configuration, configPath, std::move(post));
}

// Body of the adapter's thread. The connection comes by reference and must outlive the thread; the
// settings and the path are the thread's own copies.
void serveConfigApi(const std::shared_ptr<sdbus::IConnection>& connection, Configuration configuration,
                    std::string configPath, ConfigApiObject::Post post, const MakeConfigApiObject& makeObject) {
  std::unique_ptr<ConfigApiObject> object;
  try {
    // Registered before the event loop starts, so the first request handled finds the object. It
    // lives until this function returns, and so is destroyed on this thread after the loop has
    // ended.
    object = makeObject(connection, configuration, configPath, std::move(post));
  } catch (const sdbus::Error& error) {
    ovk::log::write(LOG_ERR, "Failed to serve the configuration object: %s\n", error.what());
    // The daemon is stopped with an error status instead of running on without its configuration
    // object.
    raiseErrorStop();
    return;
  }
  connection->enterEventLoop();
}

ConfigurationAdapter::ConfigurationAdapter(const Configuration& configuration, const std::string& configPath,
                                           MakeConfigApiObject makeObject)
    : connection(sdbus::createSystemBusConnection(kServiceName)) {
  if (thread.joinable()) throw std::runtime_error("Failed to start ConfigApi, thread is joinable.");
  // The closure has its own copy of the pointer to the shared state, so the service thread and
  // startDelivery work on the same flag, message and mutex.
  ConfigApiObject::Post post = [changes = changes](std::shared_ptr<Message> message) {
    std::lock_guard<std::mutex> lock(changes->mutex);
    if (changes->delivering) return Channel::sendMessage(std::move(message));
    // One slot is enough: each message carries all four settings, so a newer one makes the older
    // obsolete. The caller gets true, as for a queued message.
    changes->held = std::move(message);
    return true;
  };
  // The thread starts last, when the connection and the shared state are ready. std::cref passes
  // the member itself, which is why the destructor joins before it lets the connection go.
  thread = std::thread(serveConfigApi, std::cref(connection), configuration, configPath, std::move(post),
                       std::move(makeObject));
}

void ConfigurationAdapter::startDelivery() {
  std::lock_guard<std::mutex> lock(changes->mutex);
  // The flag and the held message are dealt with under one lock. A Set arriving meanwhile waits in
  // post and is sent after the held message; otherwise the older settings could reach the
  // receivers last. A second call finds nothing held and sends nothing.
  changes->delivering = true;
  if (changes->held) Channel::sendMessage(std::move(changes->held));
  changes->held.reset();
}

ConfigurationAdapter::~ConfigurationAdapter() {
  if (thread.joinable()) {
    try {
      // The loop must be told to end first, or join would wait for a thread that keeps serving
      // requests.
      connection->leaveEventLoop();
      thread.join();
    } catch (const std::system_error& error) {
      ovk::log::write(LOG_ERR, "Join failed: %s\n", error.what());
    }
  } else {
    ovk::log::write(LOG_ERR, "ConfigApi thread is not joinable.\n");
  }
  // Released after the join, because the thread uses this very member by reference.
  connection.reset();
}

}  // namespace trackmerge
