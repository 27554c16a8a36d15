/*
 * Opens a system bus and an event loop, adds signal matches to the bus, and hands both to a GLib
 * source that runs the handlers. Calls go in the order open, watchService, listen: the matches
 * need the bus, and dispatching starts with listen. A step that fails throws and leaves what
 * exists for close to release.
 */
#include "radar/sdevent/BusConnection.h"

#include <cstring>
#include <utility>

namespace scw {

namespace {

int onNameOwnerChanged(sd_bus_message* message, void* started, sd_bus_error*) {
  if (announcesNewOwner(message)) (*static_cast<std::function<void()>*>(started))();
  return 0;
}

}  // namespace

// Reading moves the message's read position, so a second call on the same message would not find
// the three strings again.
bool announcesNewOwner(sd_bus_message* message) {
  const char* name = nullptr;
  const char* oldOwner = nullptr;
  const char* newOwner = nullptr;
  return sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) >= 0 && newOwner != nullptr &&
         *newOwner != '\0';
}

// A text taken from the reply lives only as long as the reply does.
const char* methodError(sd_bus_message* reply) {
  if (!sd_bus_message_is_method_error(reply, nullptr)) return nullptr;
  const sd_bus_error* error = sd_bus_message_get_error(reply);
  return error != nullptr && error->message != nullptr ? error->message : "";
}

std::string BusConnection::StartFailure::text() const {
  // The library's codes are negated errno values, so -2 is worded as strerror(2).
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

void BusConnection::watchService(const char* service, std::function<void()> started) {
  // The match keeps this address as long as the bus lives, so the function sits on the heap and is
  // freed after the bus.
  serviceStarted_ = std::make_unique<std::function<void()>>(std::move(started));
  const std::string match =
      "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
      "member='NameOwnerChanged',arg0='" + std::string(service) + "'";
  const int r = sd_bus_add_match(bus_, nullptr, match.c_str(), onNameOwnerChanged, serviceStarted_.get());
  if (r < 0) throw StartFailure{"Failed to watch for the service", r};
}

void BusConnection::listen(const char* match, sd_bus_message_handler_t handler, void* instance,
                           GMainContext* context) {
  const int r = sd_bus_add_match(bus_, nullptr, match, handler, instance);
  if (r < 0) throw StartFailure{"Failed to setup listen to changed settings", r};
  eventSource_ = std::make_unique<SDEventGSource>(bus_, event_, context);
}

// Null members are skipped, so this also works after a half-finished open and when the destructor
// calls it a second time.
void BusConnection::close() {
  eventSource_.reset();
  if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  bus_ = nullptr;
  if (event_ != nullptr) sd_event_unref(event_);
  event_ = nullptr;
  // The bus that could call it is gone.
  serviceStarted_.reset();
}

}  // namespace scw
