// The device's geographic position and heading, read once from the
// geolocation service on the system bus and followed through its
// PropertiesChanged signal (dispatched on the GLib main-loop thread), and the
// position of a point at a range and azimuth from the device.
//
//   auto position = Dbus::GeoLocation::getPosition(40.0, 90.0);   // 40 m, 90 degrees off the heading
//   if (position.valid) use(position.longitude, position.latitude);
//
// A device without the service has no valid position; nothing is logged.
#pragma once

#include <systemd/sd-bus.h>

#include <mutex>

#include "radar/sdevent/BusConnection.h"

namespace scw {

namespace Dbus {

class GeoLocation {
 public:
  struct Position {
    double longitude;  // degrees
    double latitude;   // degrees
    double altitude;   // no property sets it: 0
    bool valid;
  };

  GeoLocation() = delete;
  // The process-wide client is made on the first call.
  static Position getPosition(double distance, double angle);
};

}  // namespace Dbus

namespace Impl {

// Connects, reads and subscribes on construction; never throws.
class GeoLocation {
 public:
  using Position = Dbus::GeoLocation::Position;

  static GeoLocation& instance();

  GeoLocation();
  ~GeoLocation();
  GeoLocation(const GeoLocation&) = delete;
  GeoLocation& operator=(const GeoLocation&) = delete;

  // distance in metres; angle in degrees, counter-clockwise from the
  // heading's right-hand side: heading 0 with angle 90 is north, angle 0 east.
  Position getPosition(double distance, double angle) const;

  bool initSettings();
  // Reads an a{sv} of properties: 0, or the negative code of the first fault.
  int parse(sd_bus_message* message);
  void calculateDegreePerMeter(double latitude);
  // Folds a latitude past a pole back and brings the longitude into [-180, 180].
  static void validatePosition(Position& position);

  bool isListeningForTest() const { return connection_.listening(); }

 private:
  BusConnection connection_;
  bool listen_ = true;
  // guarded by mutex_ from here on
  double heading_ = 0.0;
  double latitude_ = 0.0;
  double longitude_ = 0.0;
  double altitude_ = 0.0;
  bool valid_ = false;
  double degreesLongitudePerMeter_ = 0.0;
  double degreesLatitudePerMeter_ = 0.0;
  mutable std::mutex mutex_;
};

}  // namespace Impl

}  // namespace scw
