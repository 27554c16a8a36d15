// Stand-in for the device's prioritized text overlay service on the system
// bus (DBUS_SYSTEM_BUS_ADDRESS): "Set" (su) and "Unset" (s) on the object of
// each channel, "/com/orvane/PrioritizedTextOverlay/<channel>".
//
//   prioritized-text-overlay-standin     serve; prints "ready" once the name is owned
//
// Every call is appended to DEVICE_ROOT/sim/textoverlay/calls.log as
// "<object path> Set <text> <priority>" or "<object path> Unset <text>",
// before it is answered. While DEVICE_ROOT/sim/textoverlay/fail exists calls
// get an error reply; while .../never-reply exists they get no reply at all.
#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "ovk/sys/DevicePath.h"

namespace {

const char* const serviceName = "com.orvane.PrioritizedTextOverlay";
const char* const objectPrefix = "/com/orvane/PrioritizedTextOverlay";
const char* const interfaceName = "com.orvane.PrioritizedTextOverlay";

bool controlSet(const char* name) {
  struct stat status;
  return stat(ovk::devicePath(std::string("/sim/textoverlay/") + name).c_str(), &status) == 0;
}

int answer(sd_bus_message* call, const std::string& record, sd_bus_error* error) {
  std::ofstream(ovk::devicePath("/sim/textoverlay/calls.log"), std::ios::app) << record << '\n' << std::flush;
  if (controlSet("never-reply")) return 1;
  if (controlSet("fail")) return sd_bus_error_set(error, "com.orvane.PrioritizedTextOverlay.Error.Failed", "Overlay refused");
  return sd_bus_reply_method_return(call, "");
}

int set(sd_bus_message* call, void*, sd_bus_error* error) {
  const char* text = nullptr;
  uint32_t priority = 0;
  const int r = sd_bus_message_read(call, "su", &text, &priority);
  if (r < 0) return r;
  return answer(call, std::string(sd_bus_message_get_path(call)) + " Set " + text + " " + std::to_string(priority),
                error);
}

int unset(sd_bus_message* call, void*, sd_bus_error* error) {
  const char* text = nullptr;
  const int r = sd_bus_message_read(call, "s", &text);
  if (r < 0) return r;
  return answer(call, std::string(sd_bus_message_get_path(call)) + " Unset " + text, error);
}

const sd_bus_vtable vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Set", "su", "", set, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Unset", "s", "", unset, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

int fail(const char* what, int r) {
  std::fprintf(stderr, "prioritized-text-overlay-standin: %s: %s\n", what, std::strerror(-r));
  return 1;
}

}  // namespace

int main() {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return fail("cannot open the system bus", r);
  r = sd_bus_add_fallback_vtable(bus, nullptr, objectPrefix, interfaceName, vtable, nullptr, nullptr);
  if (r < 0) return fail("cannot add the interface", r);
  r = sd_bus_request_name(bus, serviceName, 0);
  if (r < 0) return fail("cannot own the service name", r);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) return fail("bus failed", r);
    if (r > 0) continue;
    r = sd_bus_wait(bus, UINT64_MAX);
    if (r < 0 && r != -EINTR) return fail("bus wait failed", r);
  }
}
