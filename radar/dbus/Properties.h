// What the two property clients share: their connection, the bounded
// "GetAll" call, the variant test and the text of a failed start step.
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <cstdint>
#include <memory>
#include <string>

#include "radar/sdevent/SDEventGSource.h"

namespace scw::dbus_properties {

// sd-bus would wait 25 s; these calls run on the bus dispatcher thread.
constexpr uint64_t getAllTimeoutMicroseconds = 1000000;

// org.freedesktop.DBus.Properties.GetAll(interface) on the service's object.
int getAll(sd_bus* bus, const char* service, const char* path, sd_bus_error* error, sd_bus_message** reply);

// True when the message is at a variant holding exactly this signature.
bool variantHolds(sd_bus_message* message, const char* signature);

// A failed start step: its text and the bus library's (negative) code.
struct StartFailure {
  const char* what;
  int code;
  // "<what>: <strerror>", as std::system_error words it.
  std::string text() const;
};

// The system bus with an sd-event loop of its own, whose signal handlers
// run on the thread of the GLib context it is attached to.
class Connection {
 public:
  Connection() = default;
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Each throws StartFailure.
  void open();
  void listen(const char* match, sd_bus_message_handler_t handler, void* instance);
  // The GLib source goes first: it may be dispatching the bus right now.
  void close();

  sd_bus* bus() const { return bus_; }
  bool listening() const { return eventSource_ != nullptr; }

 private:
  sd_event* event_ = nullptr;
  sd_bus* bus_ = nullptr;
  std::unique_ptr<SDEventGSource> eventSource_;
};

}  // namespace scw::dbus_properties
