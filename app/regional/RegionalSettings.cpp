/*
 * Keeps a current copy of the length unit published on D-Bus, beginning with metric. The
 * constructor sets a watch for the service, makes one blocking GetConfiguration call and then
 * subscribes to the change signal. That first reply, the asynchronous replies after a service
 * start and the signals all pass through one parser, which writes the unit under a mutex. Readers
 * copy it under the same mutex. A failure while starting is logged and closes the connection; the
 * unit held at that moment stays.
 */
#include "app/regional/RegionalSettings.h"

#include <cstring>
#include <stdexcept>

#include "ovk/sys/Log.h"

namespace scw {

namespace {

const char* const service = "com.orvane.RegionalSettings1";
const char* const objectPath = "/com/orvane/RegionalSettings1";
const char* const interfaceName = "com.orvane.RegionalSettings1";
// Repeats the service, path and interface names spelled out above, so a renamed service has to be
// changed in both places.
const char* const changeMatch =
    "type='signal',sender='com.orvane.RegionalSettings1',path='/com/orvane/RegionalSettings1',"
    "interface='com.orvane.RegionalSettings1',member='ConfigurationChanged'";
const char* const lengthUnitKey = "LengthUnit";
const char* const metric = "metric";
const char* const usCustomary = "us_customary";

int onRegionalSettingsChanged(sd_bus_message* message, void* instance, sd_bus_error*) {
  return static_cast<Impl::RegionalSettings*>(instance)->parse(message);
}

int onConfiguration(sd_bus_message* reply, void* instance, sd_bus_error*) {
  // An asynchronous call delivers a failure as a reply message, so it has to be told apart before
  // parsing. The unit already held is kept.
  if (const char* error = methodError(reply)) {
    ovk::log::write(LOG_ERR, "RegionalSettings: get configuration error: %s\n", error);
    return 0;
  }
  return static_cast<Impl::RegionalSettings*>(instance)->parse(reply);
}

}  // namespace

namespace Impl {

RegionalSettings::RegionalSettings() : lengthUnit_(metric) {
  try {
    connection_.open();
    // Set before the first read, so that a service coming up just after that read is still
    // noticed.
    connection_.watchService(service, [this] { readOnStart(); });
    if (!initSettings()) throw BusConnection::StartFailure{"Failed to initialize settings", 0};
    // The process-wide client is served by the GLib main-loop thread,
    // whichever thread first asks for it (a plug-in's render thread has a
    // context of its own, which goes with the plug-in).
    connection_.listen(changeMatch, onRegionalSettingsChanged, this, g_main_context_default());
  } catch (const BusConnection::StartFailure& failure) {
    ovk::log::write(LOG_ERR, "RegionalSettings: %s. Error code: %d\n", failure.text().c_str(), failure.code);
    connection_.close();
  }
}

RegionalSettings::~RegionalSettings() {
  // Stops the change handler before the unit it writes goes away.
  connection_.close();
}

std::string RegionalSettings::getLengthUnit() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lengthUnit_;
}

// Blocks until the service answers. True also covers a service that is not on the bus, because the
// constructor must then go on to subscribe.
bool RegionalSettings::initSettings() {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call_method(connection_.bus(), service, objectPath, interfaceName, "GetConfiguration",
                                   &error, &reply, "");
  bool ok = true;
  if (r < 0) {
    if (sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN)) {
      // Not up yet, or not on this device: read when it comes.
      ovk::log::write(LOG_INFO, "RegionalSettings: Waiting for %s; lengths are metric until it is up\n",
                      service);
    } else {
      ovk::log::write(LOG_ERR, "RegionalSettings: get configuration error: %s\n",
                      error.message != nullptr ? error.message : "");
      ok = false;
    }
  } else {
    ok = parse(reply) >= 0;
  }
  // Both releases accept null or unset values, so every path above can end here.
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return ok;
}

void RegionalSettings::readOnStart() {
  // Asynchronous, so that the thread dispatching the watch is not held up; onConfiguration gets
  // the answer.
  const int r = sd_bus_call_method_async(connection_.bus(), nullptr, service, objectPath, interfaceName,
                                         "GetConfiguration", onConfiguration, this, "");
  if (r < 0) ovk::log::write(LOG_ERR, "RegionalSettings: get configuration error: %s\n", std::strerror(-r));
}

int RegionalSettings::parse(sd_bus_message* message) {
  int r = sd_bus_message_enter_container(message, 'a', "{ss}");
  if (r < 0) {
    ovk::log::write(LOG_ERR, "RegionalSettings: Failed to enter array. Error code: %d\n", r);
    return r;
  }
  for (;;) {
    const char* key = nullptr;
    const char* value = nullptr;
    // Returns 0 at the end of the array. The two pointers refer to memory of the message, hence
    // the copy into lengthUnit_ below.
    r = sd_bus_message_read(message, "{ss}", &key, &value);
    if (r < 0) {
      ovk::log::write(LOG_ERR, "RegionalSettings: Failed to read key. Error code: %d\n", r);
      return r;
    }
    if (r == 0) break;
    if (std::strcmp(key, lengthUnitKey) != 0) {
      // A key of a newer service is no reason to stop following the setting.
      ovk::log::write(LOG_ERR, "RegionalSettings: Got unknown key '%s' from regional settings\n", key);
      continue;
    }
    // Checked before the write, so the member only ever holds one of the two known texts. Entries
    // already applied stay: "us_customary" followed by "cubits" returns -1 with us_customary kept.
    if (std::strcmp(value, metric) != 0 && std::strcmp(value, usCustomary) != 0) {
      ovk::log::write(LOG_ERR, "RegionalSettings: Got unknown length unit '%s' from regional settings\n", value);
      return -1;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    lengthUnit_ = value;
  }
  sd_bus_message_exit_container(message);
  return 0;
}

}  // namespace Impl

std::string RegionalSettings::getLengthUnit() {
  // Built by the first caller, which therefore waits for the blocking read; C++ makes other
  // threads wait until the construction is done.
  static Impl::RegionalSettings instance;
  return instance.getLengthUnit();
}

}  // namespace scw
