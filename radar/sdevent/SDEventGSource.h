// Drives an sd-event loop, and optionally an sd-bus connection attached to
// it, from a GLib main context: the loop's file descriptor is polled by a
// GLib source named "sd-event", and the loop is prepared, waited on without
// blocking and dispatched on the thread that runs that context, each step
// under the object's mutex. sd-bus callbacks therefore run on that thread.
//
//   sd_event* event = nullptr;
//   sd_event_default(&event);
//   auto source = std::make_unique<SDEventGSource>(bus, event);  // bus may be null
//   ... the GLib main loop now dispatches the bus's handlers ...
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <glib.h>

namespace scw {

class SDEventGSource {
 public:
  // Attaches to the calling thread's default GLib main context, or to the
  // given one. Takes its own reference on the event loop; a failure to
  // attach the bus is logged and the source goes on without it.
  SDEventGSource(sd_bus* bus, sd_event* event, GMainContext* context = nullptr);
  // After it returns no further dispatch happens.
  ~SDEventGSource();
  SDEventGSource(const SDEventGSource&) = delete;
  SDEventGSource& operator=(const SDEventGSource&) = delete;

 private:
  GSource* source_;
};

}  // namespace scw
