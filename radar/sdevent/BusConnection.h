// A connection to the system bus with an sd-event loop of its own, driven
// from a GLib main context (SDEventGSource), so that the signal handlers a
// client adds run on the thread of that context. The regional-settings,
// radar-status and geolocation clients each keep one.
//
//   BusConnection connection;
//   try {
//     connection.open();
//     connection.watchService(service, [this] { ... read the values again ... });
//     ... read the current values through connection.bus() ...
//     connection.listen(changeMatch, onChanged, this);
//   } catch (const BusConnection::StartFailure& failure) {
//     ... log failure.text() and failure.code ...
//     connection.close();
//   }
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <glib.h>

#include <functional>
#include <memory>
#include <string>

#include "radar/sdevent/SDEventGSource.h"

namespace scw {

// Whether a NameOwnerChanged signal (name, old owner, new owner) tells of a
// new owner; false for one that does not, or is malformed.
bool announcesNewOwner(sd_bus_message* message);

// The message of a method-error reply ("" where it carries none), or null
// where the reply is no error.
const char* methodError(sd_bus_message* reply);

class BusConnection {
 public:
  // A failed start step: its text and the bus library's (negative) code.
  struct StartFailure {
    const char* what;
    int code;
    // "<what>: <strerror>", as std::system_error words it.
    std::string text() const;
  };

  BusConnection() = default;
  ~BusConnection() { close(); }
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;

  // Each throws StartFailure.
  void open();
  // Calls `started` from the handlers' context each time the service gets an
  // owner on the bus: one that comes up after the client, or comes back.
  // Before the first read, so that a start between the two is not missed.
  void watchService(const char* service, std::function<void()> started);
  // Adds the match and dispatches its handlers (this one's and the watch's)
  // from the context (null: the calling thread's default one).
  void listen(const char* match, sd_bus_message_handler_t handler, void* instance,
              GMainContext* context = nullptr);
  // The GLib source goes first: it may be dispatching the bus right now.
  void close();

  sd_bus* bus() const { return bus_; }
  bool listening() const { return eventSource_ != nullptr; }

 private:
  sd_event* event_ = nullptr;
  sd_bus* bus_ = nullptr;
  std::unique_ptr<SDEventGSource> eventSource_;
  std::unique_ptr<std::function<void()>> serviceStarted_;  // the watch's handler data
};

}  // namespace scw
