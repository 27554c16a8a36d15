/*
 * Mirrors a D-Bus service's enabled flag, profile and failure map behind locked getters. Three
 * paths lead into parseProperties(): the blocking GetAll in the constructor, the asynchronous one
 * sent when the service starts, and the PropertiesChanged signals. It hands each known property to
 * its own parser, which stores the value under the mutex the getters take. If the first read fails
 * for a reason other than the service's absence, the constructor closes the connection and the
 * defaults stay.
 */
#include "radar/dbus/RadarStatus.h"

#include <cstring>

#include "ovk/sys/Log.h"
#include "radar/dbus/Properties.h"

namespace scw {

namespace {

using StartFailure = BusConnection::StartFailure;

const char* const service = "com.orvane.Radar1";
const char* const objectPath = "/com/orvane/Radar1";
const char* const changeMatch =
    "type='signal',sender='com.orvane.Radar1',path='/com/orvane/Radar1',"
    "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'";

// Reading the interface name leaves the message at the a{sv} of changed properties, where
// parseProperties() expects it.
int onPropertiesChanged(sd_bus_message* message, void* instance, sd_bus_error*) {
  const char* interface = nullptr;
  const int r = sd_bus_message_read(message, "s", &interface);
  if (r < 0) {
    ovk::log::write(LOG_ERR, "RadarStatus: Failed to get property interface. Error code: %d\n", r);
    return r;
  }
  if (std::strcmp(interface, service) != 0) return 0;
  return static_cast<Impl::RadarStatus*>(instance)->parseProperties(message);
}

// Receives the reply to readOnStart(). An error reply is logged and dropped, so the values held
// before it stay in force.
int onProperties(sd_bus_message* reply, void* instance, sd_bus_error*) {
  if (const char* error = methodError(reply)) {
    ovk::log::write(LOG_ERR, "RadarStatus: get property error: %s\n", error);
    return 0;
  }
  return static_cast<Impl::RadarStatus*>(instance)->parseProperties(reply);
}

}  // namespace

namespace Impl {

RadarStatus& RadarStatus::instance() {
  static RadarStatus status;
  return status;
}

RadarStatus::RadarStatus() {
  try {
    connection_.open();
    // The watch is set before the first read, so a service that comes up just after that read
    // found it absent is still noticed.
    connection_.watchService(service, [this] { readOnStart(); });
    if (!initStatus()) throw StartFailure{"Failed to initialize settings", 0};
    connection_.listen(changeMatch, onPropertiesChanged, this);
  } catch (const StartFailure& failure) {
    ovk::log::write(LOG_ERR, "RadarStatus: %s. Error code: %d\n", failure.text().c_str(), failure.code);
    connection_.close();
  }
}

bool RadarStatus::getIsEnabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return enabled_;
}

// Returns a copy, so the caller can walk the map without the lock while parseFailure() adds to the
// original.
std::map<std::string, bool> RadarStatus::getFailure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failures_;
}

std::string RadarStatus::getRadarProfile() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return radarProfile_;
}

RadarStatus::~RadarStatus() {
  // Stops the signal handlers before the values they write go away.
  connection_.close();
}

bool RadarStatus::initStatus() {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  bool ok = false;
  if (dbus_properties::getAll(connection_.bus(), service, objectPath, &error, &reply) < 0) {
    if (sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN)) {
      // Not up yet: read when it comes.
      ovk::log::write(LOG_WARNING,
                      "RadarStatus: Waiting for %s; the radar counts as enabled, profile \"area\", until it is up\n",
                      service);
      // Absence counts as success, so the constructor goes on to subscribe and keeps the
      // connection that the service watch needs.
      ok = true;
    } else {
      ovk::log::write(LOG_ERR, "RadarStatus: get property error: %s\n", error.message != nullptr ? error.message : "");
    }
  } else {
    ok = parseProperties(reply) >= 0;
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return ok;
}

// Waiting here would hold up the thread that dispatches the bus, so the reply goes to
// onProperties() later. If the call cannot be sent, the current values stay.
void RadarStatus::readOnStart() {
  const int r = dbus_properties::getAllAsync(connection_.bus(), service, objectPath, onProperties, this);
  if (r < 0) ovk::log::write(LOG_ERR, "RadarStatus: get property error: %s\n", std::strerror(-r));
}

// Each branch has to consume the whole variant, or leaving the dict entry fails and the next key
// cannot be reached. Values stored before an error stay stored.
int RadarStatus::parseProperties(sd_bus_message* message) {
  int r = sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "{sv}");
  if (r < 0) {
    ovk::log::write(LOG_ERR, "RadarStatus: Failed to enter array. Error code: %d\n", r);
    return r;
  }
  for (;;) {
    const char* key = nullptr;
    r = sd_bus_message_enter_container(message, SD_BUS_TYPE_DICT_ENTRY, "sv");
    if (r > 0) r = sd_bus_message_read(message, "s", &key);
    if (r < 0) {
      ovk::log::write(LOG_ERR, "RadarStatus: Failed to read property. Error code: %d\n", r);
      return r;
    }
    if (r == 0) break;
    if (std::strcmp(key, "Enabled") == 0) {
      r = parseIsEnabled(message);
    } else if (std::strcmp(key, "FailureStatus") == 0) {
      r = parseFailure(message);
    } else if (std::strcmp(key, "RadarProfile") == 0) {
      r = parseRadarProfile(message);
    } else {
      r = sd_bus_message_skip(message, "v");
    }
    if (r < 0) return r;
    sd_bus_message_exit_container(message);
  }
  sd_bus_message_exit_container(message);
  return 0;
}

int RadarStatus::parseIsEnabled(sd_bus_message* message) {
  // A value of another type is passed over and the flag keeps its state: Enabled sent as the
  // string "no" changes nothing.
  if (!dbus_properties::variantHolds(message, "b")) return sd_bus_message_skip(message, "v");
  int value = 0;
  const int r = sd_bus_message_read(message, "v", "b", &value);
  if (r < 0) {
    ovk::log::write(LOG_ERR, "RadarStatus: Failed to read property value. Error code: %d\n", r);
    return r;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  enabled_ = value != 0;
  return 0;
}

int RadarStatus::parseRadarProfile(sd_bus_message* message) {
  if (!dbus_properties::variantHolds(message, "s")) return sd_bus_message_skip(message, "v");
  const char* value = nullptr;
  const int r = sd_bus_message_read(message, "v", "s", &value);
  if (r < 0) {
    ovk::log::write(LOG_ERR, "RadarStatus: Failed to read configuration value. Error code: %d\n", r);
    return r;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The string belongs to the message, so it is copied into radarProfile_ while the message is
  // still alive.
  radarProfile_ = value;
  return 0;
}

// The variant holds an a{sv} of its own, in which a failure name maps to a variant with an integer
// and a boolean. The integer is read to get at the boolean and then dropped.
int RadarStatus::parseFailure(sd_bus_message* message) {
  if (!dbus_properties::variantHolds(message, "a{sv}")) return sd_bus_message_skip(message, "v");
  int r = sd_bus_message_enter_container(message, SD_BUS_TYPE_VARIANT, "a{sv}");
  if (r >= 0) r = sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "{sv}");
  if (r < 0) {
    ovk::log::write(LOG_ERR, "RadarStatus: Failed to enter FailureStatus array. Error code: %d\n", r);
    return r;
  }
  for (;;) {
    const char* name = nullptr;
    r = sd_bus_message_enter_container(message, SD_BUS_TYPE_DICT_ENTRY, "sv");
    if (r > 0) r = sd_bus_message_read(message, "s", &name);
    if (r < 0) {
      ovk::log::write(LOG_ERR, "RadarStatus: Failed to read failure. Error code: %d\n", r);
      return r;
    }
    if (r == 0) break;
    if (dbus_properties::variantHolds(message, "(ib)")) {
      int code = 0;
      int failed = 0;
      r = sd_bus_message_read(message, "v", "(ib)", &code, &failed);
      if (r < 0) {
        ovk::log::write(LOG_ERR, "RadarStatus: Failed to read failure status value. Error code: %d\n", r);
        return r;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      // emplace() leaves an existing name alone: antenna=true followed by antenna=false stays
      // true, within one message and across later ones.
      failures_.emplace(name, failed != 0);
    } else {
      r = sd_bus_message_skip(message, "v");
      if (r < 0) return r;
    }
    sd_bus_message_exit_container(message);
  }
  // Leaves the inner array, then the variant around it; parseProperties() leaves the dict entry
  // itself.
  sd_bus_message_exit_container(message);
  sd_bus_message_exit_container(message);
  return 0;
}

}  // namespace Impl

// Creates the client ahead of its first use, so that the blocking first read happens here and not
// in a getter.
void Dbus::RadarStatus::init() { Impl::RadarStatus::instance(); }
bool Dbus::RadarStatus::getIsEnabled() { return Impl::RadarStatus::instance().getIsEnabled(); }
std::map<std::string, bool> Dbus::RadarStatus::getFailure() { return Impl::RadarStatus::instance().getFailure(); }
std::string Dbus::RadarStatus::getRadarProfile() { return Impl::RadarStatus::instance().getRadarProfile(); }

}  // namespace scw
