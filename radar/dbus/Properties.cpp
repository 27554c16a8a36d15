#include "radar/dbus/Properties.h"

#include <cstring>

namespace scw::dbus_properties {

int getAll(sd_bus* bus, const char* service, const char* path, sd_bus_error* error, sd_bus_message** reply) {
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(bus, &call, service, path, "org.freedesktop.DBus.Properties", "GetAll");
  if (r >= 0) r = sd_bus_message_append(call, "s", service);
  if (r >= 0) r = sd_bus_call(bus, call, getAllTimeoutMicroseconds, error, reply);
  if (r < 0 && !sd_bus_error_is_set(error)) sd_bus_error_set_errno(error, r);
  sd_bus_message_unref(call);
  return r;
}

bool variantHolds(sd_bus_message* message, const char* signature) {
  char type = 0;
  const char* contents = nullptr;
  return sd_bus_message_peek_type(message, &type, &contents) > 0 && type == SD_BUS_TYPE_VARIANT &&
         contents != nullptr && std::strcmp(contents, signature) == 0;
}

void Connection::open() {
  int r = sd_bus_open_system(&bus_);
  if (r < 0) throw StartFailure{"Failed to open sd bus", r};
  // Our own loop: sd-event runs a thread's default loop only on that
  // thread, and signals are handled on the GLib main-loop thread.
  r = sd_event_new(&event_);
  if (r < 0) throw StartFailure{"Failed to create sd event", r};
}

void Connection::listen(const char* match, sd_bus_message_handler_t handler, void* instance) {
  const int r = sd_bus_add_match(bus_, nullptr, match, handler, instance);
  if (r < 0) throw StartFailure{"Failed to setup listen to changed settings", r};
  eventSource_ = std::make_unique<SDEventGSource>(bus_, event_);
}

void Connection::close() {
  eventSource_.reset();
  if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  bus_ = nullptr;
  if (event_ != nullptr) sd_event_unref(event_);
  event_ = nullptr;
}

std::string StartFailure::text() const { return std::string(what) + ": " + std::strerror(-code); }

}  // namespace scw::dbus_properties
