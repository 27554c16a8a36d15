/*
 * Keeps the device's coordinates, heading and validity in step with a D-Bus service and turns a
 * distance and angle into a geographic point. The constructor opens the connection, loads the
 * values with GetAll and then subscribes. Both the first read and the change signals end in
 * parse(), which stores values under the mutex that getPosition() also takes. A new latitude also
 * refreshes the degrees-per-metre factors; until one arrives they are 0 and a computed point
 * coincides with the device.
 */
#include "radar/dbus/GeoLocation.h"

#include <cmath>
#include <cstring>

#include "ovk/sys/Log.h"
#include "radar/dbus/Properties.h"

namespace scw {

namespace {

using StartFailure = BusConnection::StartFailure;

const char* const service = "com.orvane.GeoLocation1";
const char* const objectPath = "/com/orvane/GeoLocation1";
const char* const changeMatch =
    "type='signal',sender='com.orvane.GeoLocation1',path='/com/orvane/GeoLocation1',"
    "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'";

constexpr double degreesToRadians = 0.017453292519943295;

// The signal carries the interface name first and then the changed properties as the same a{sv} a
// GetAll reply holds, so parse() can take over once the name is read.
int onPropertiesChanged(sd_bus_message* message, void* instance, sd_bus_error*) {
  const char* interface = nullptr;
  const int r = sd_bus_message_read(message, "s", &interface);
  if (r < 0) {
    ovk::log::write(LOG_ERR, "GeoLocation: Failed to read interface. Error code: %d\n", r);
    return r;
  }
  if (std::strcmp(interface, service) != 0) return 0;
  return static_cast<Impl::GeoLocation*>(instance)->parse(message);
}

}  // namespace

namespace Impl {

GeoLocation& GeoLocation::instance() {
  static GeoLocation geoLocation;
  return geoLocation;
}

GeoLocation::GeoLocation() {
  try {
    connection_.open();
    if (!initSettings()) throw StartFailure{"Failed to initialize settings", 0};
    // Without the service listen_ is false: the connection stays open, but this client does not
    // pick up a service that starts later.
    if (listen_) connection_.listen(changeMatch, onPropertiesChanged, this);
  } catch (const StartFailure& failure) {
    ovk::log::write(LOG_ERR, "GeoLocation: %s. Error code: %d\n", failure.text().c_str(), failure.code);
    connection_.close();
  }
}

GeoLocation::~GeoLocation() {
  // Stops the signal handlers before the values they write go away.
  connection_.close();
}

bool GeoLocation::initSettings() {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  bool ok = true;
  if (dbus_properties::getAll(connection_.bus(), service, objectPath, &error, &reply) < 0) {
    if (sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN)) {
      // A device without the service works without a position.
      listen_ = false;
    } else {
      ovk::log::write(LOG_ERR, "GeoLocation: get configuration error: %s\n",
                      error.message != nullptr ? error.message : "");
      ok = false;
    }
  } else {
    ok = parse(reply) >= 0;
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return ok;
}

// Stores values entry by entry, so an error part-way returns a negative code and leaves the
// earlier entries applied. Properties the message does not name keep their last values.
int GeoLocation::parse(sd_bus_message* message) {
  int r = sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "{sv}");
  if (r < 0) {
    ovk::log::write(LOG_ERR, "GeoLocation: Failed to enter array. Error code: %d\n", r);
    return r;
  }
  for (;;) {
    const char* key = nullptr;
    r = sd_bus_message_enter_container(message, SD_BUS_TYPE_DICT_ENTRY, "sv");
    if (r > 0) r = sd_bus_message_read(message, "s", &key);
    if (r < 0) {
      ovk::log::write(LOG_ERR, "GeoLocation: Failed to read key. Error code: %d\n", r);
      return r;
    }
    if (r == 0) break;
    if (dbus_properties::variantHolds(message, "d")) {
      double value = 0.0;
      r = sd_bus_message_read(message, "v", "d", &value);
      if (r < 0) {
        ovk::log::write(LOG_ERR, "GeoLocation: Failed to read value. Error code: %d\n", r);
        return r;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (std::strcmp(key, "latitude") == 0) {
        latitude_ = value;
        calculateDegreePerMeter(value);
      } else if (std::strcmp(key, "longitude") == 0) {
        longitude_ = value;
      } else if (std::strcmp(key, "heading") == 0) {
        heading_ = value;
      }
    } else if (dbus_properties::variantHolds(message, "b")) {
      // sd-bus writes a D-Bus boolean through an int pointer, so a bool here would be overrun.
      int value = 0;
      r = sd_bus_message_read(message, "v", "b", &value);
      if (r < 0) {
        ovk::log::write(LOG_ERR, "GeoLocation: Failed to read value. Error code: %d\n", r);
        return r;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (std::strcmp(key, "valid_pos") == 0) valid_ = value != 0;
    } else {
      // An unwanted value must still be consumed, since leaving a dict entry with unread contents
      // fails and the next key would not be reached.
      r = sd_bus_message_skip(message, "v");
      if (r < 0) {
        ovk::log::write(LOG_ERR, "GeoLocation: Failed to skip variant. Error code: %d\n", r);
        return r;
      }
    }
    sd_bus_message_exit_container(message);
  }
  sd_bus_message_exit_container(message);
  return 0;
}

// Runs with mutex_ held by parse(), so it must not lock it again. At latitude 0 the radius is
// 6378137 m and a degree of arc about 111319 m; the correction terms bring that to about 110758 m
// per degree of latitude, a factor near 0.00000903.
void GeoLocation::calculateDegreePerMeter(double latitude) {
  const double phi = latitude * degreesToRadians;
  const double s = std::sin(phi), c = std::cos(phi);
  // Geocentric radius of the WGS 84 ellipsoid at this latitude.
  const double radius =
      6378137.0 * std::sqrt(c * c + 0.9866560547430581 * s * s) / std::sqrt(1 - 0.006694379990197619 * s * s);
  const double metresPerDegree = radius * degreesToRadians;
  degreesLatitudePerMeter_ =
      1.0 / (metresPerDegree - (559.822 * std::cos(2 * phi) + 1.175 * std::cos(4 * phi) - 0.0023 * std::cos(6 * phi)));
  degreesLongitudePerMeter_ = 1.0 / (metresPerDegree * c - 93.5 * std::cos(3 * phi) + 0.118 * std::cos(5 * phi));
}

GeoLocation::Position GeoLocation::getPosition(double distance, double angle) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Converts to an angle counter-clockwise from east. Heading 90 with angle 90 gives 450 - 90 =
  // 360, which becomes 0: the cosine is 1 and the point lies east. fmod keeps the sign, so heading
  // 350 with angle -300 gives -290, which sin and cos treat like 70.
  const double bearing = std::fmod(450.0 - (heading_ + 90.0 - angle), 360.0) * degreesToRadians;
  Position position{longitude_ + std::cos(bearing) * distance * degreesLongitudePerMeter_,
                    latitude_ + std::sin(bearing) * distance * degreesLatitudePerMeter_, altitude_, valid_};
  validatePosition(position);
  return position;
}

void GeoLocation::validatePosition(Position& position) {
  if (std::abs(position.latitude) > 90.0) {
    // Past a pole the point lies on the opposite meridian: latitude 95, longitude 10 becomes 85
    // and -170.
    position.latitude = position.latitude > 90.0 ? 180.0 - position.latitude : -180.0 - position.latitude;
    position.longitude += position.longitude >= 0.0 ? -180.0 : 180.0;
  }
  // More than a full turn is not wrapped but set to 0: 400 gives 0, while 190 gives -170.
  if (std::abs(position.longitude) > 360.0) {
    position.longitude = 0.0;
  } else if (position.longitude > 180.0) {
    position.longitude -= 360.0;
  } else if (position.longitude < -180.0) {
    position.longitude += 360.0;
  }
}

}  // namespace Impl

Dbus::GeoLocation::Position Dbus::GeoLocation::getPosition(double distance, double angle) {
  return Impl::GeoLocation::instance().getPosition(distance, angle);
}

}  // namespace scw
