// What the two property clients share besides their connection
// (radar/sdevent/BusConnection.h): the bounded "GetAll" call and the variant
// test.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>

namespace scw::dbus_properties {

// sd-bus would wait 25 s; these calls run on the bus dispatcher thread.
constexpr uint64_t getAllTimeoutMicroseconds = 1000000;

// org.freedesktop.DBus.Properties.GetAll(interface) on the service's object.
int getAll(sd_bus* bus, const char* service, const char* path, sd_bus_error* error, sd_bus_message** reply);
// The same without waiting: the handler gets the reply, or the error (a
// method error message) when the call fails or times out.
int getAllAsync(sd_bus* bus, const char* service, const char* path, sd_bus_message_handler_t handler,
                void* instance);

// True when the message is at a variant holding exactly this signature.
bool variantHolds(sd_bus_message* message, const char* signature);

}  // namespace scw::dbus_properties
