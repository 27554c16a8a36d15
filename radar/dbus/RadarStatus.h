// Whether the radar is enabled, its failure states and its profile, read
// once from the radar service on the system bus and followed through its
// PropertiesChanged signal (dispatched on the GLib main-loop thread). A
// service that is not on the bus yet is read when it comes (and again
// whenever it starts anew).
//
//   if (Dbus::RadarStatus::getIsEnabled() && Dbus::RadarStatus::getRadarProfile() == "area") ...
//
// Until then, and for the life of the process when the service answers with
// an error, the defaults hold: enabled, profile "area", no failures.
#pragma once

#include <systemd/sd-bus.h>

#include <map>
#include <mutex>
#include <string>

#include "radar/sdevent/BusConnection.h"

namespace scw {

namespace Impl {

// Connects, reads and subscribes on construction; never throws.
class RadarStatus {
 public:
  static RadarStatus& instance();

  RadarStatus();
  ~RadarStatus();
  RadarStatus(const RadarStatus&) = delete;
  RadarStatus& operator=(const RadarStatus&) = delete;

  bool getIsEnabled() const;
  std::map<std::string, bool> getFailure() const;
  std::string getRadarProfile() const;

  bool initStatus();
  // Each reads from a message positioned at its value (an a{sv} of
  // properties, or a property's variant): 0 or more, or a negative code.
  int parseProperties(sd_bus_message* message);
  // A failure name keeps the value it was first reported with.
  int parseFailure(sd_bus_message* message);
  int parseIsEnabled(sd_bus_message* message);
  int parseRadarProfile(sd_bus_message* message);

  bool isListeningForTest() const { return connection_.listening(); }

 private:
  // The service has come up: reads its properties without waiting for them.
  void readOnStart();

  BusConnection connection_;
  // guarded by mutex_ from here on
  bool enabled_ = true;
  std::map<std::string, bool> failures_;
  std::string radarProfile_ = "area";
  mutable std::mutex mutex_;
};

}  // namespace Impl

namespace Dbus {

// Forwards to the process-wide client, made on the first call.
class RadarStatus {
 public:
  RadarStatus() = delete;
  static void init();
  static bool getIsEnabled();
  static std::map<std::string, bool> getFailure();
  static std::string getRadarProfile();
};

}  // namespace Dbus

}  // namespace scw
