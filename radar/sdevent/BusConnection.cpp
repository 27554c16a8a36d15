#include "radar/sdevent/BusConnection.h"

#include <cstring>

namespace scw {

std::string BusConnection::StartFailure::text() const {
  return std::string(what) + ": " + std::strerror(-code);
}

void BusConnection::open() {
  int r = sd_bus_open_system(&bus_);
  if (r < 0) throw StartFailure{"Failed to open sd bus", r};
  // A loop of our own, not the thread's default: sd-event runs a default
  // loop only on the thread that took it, and the handlers run on the thread
  // of a GLib context.
  r = sd_event_new(&event_);
  if (r < 0) throw StartFailure{"Failed to create sd event", r};
}

void BusConnection::listen(const char* match, sd_bus_message_handler_t handler, void* instance,
                           GMainContext* context) {
  const int r = sd_bus_add_match(bus_, nullptr, match, handler, instance);
  if (r < 0) throw StartFailure{"Failed to setup listen to changed settings", r};
  eventSource_ = std::make_unique<SDEventGSource>(bus_, event_, context);
}

void BusConnection::close() {
  eventSource_.reset();
  if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  bus_ = nullptr;
  if (event_ != nullptr) sd_event_unref(event_);
  event_ = nullptr;
}

}  // namespace scw
