/*
 * Builds a GetAll call and sends it either blocking or with a handler, both under the same
 * timeout; the service name doubles as the interface asked for.
 */
#include "radar/dbus/Properties.h"

#include <cstring>

namespace scw::dbus_properties {

int getAll(sd_bus* bus, const char* service, const char* path, sd_bus_error* error, sd_bus_message** reply) {
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(bus, &call, service, path, "org.freedesktop.DBus.Properties", "GetAll");
  if (r >= 0) r = sd_bus_message_append(call, "s", service);
  if (r >= 0) r = sd_bus_call(bus, call, getAllTimeoutMicroseconds, error, reply);
  // A local failure, such as one while building the call, may leave error empty; filling it from r
  // gives callers a name and message to read.
  if (r < 0 && !sd_bus_error_is_set(error)) sd_bus_error_set_errno(error, r);
  sd_bus_message_unref(call);
  return r;
}

int getAllAsync(sd_bus* bus, const char* service, const char* path, sd_bus_message_handler_t handler,
                void* instance) {
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(bus, &call, service, path, "org.freedesktop.DBus.Properties", "GetAll");
  if (r >= 0) r = sd_bus_message_append(call, "s", service);
  // No slot is kept, so the pending call belongs to the bus and instance must stay alive as long
  // as it can complete.
  if (r >= 0) r = sd_bus_call_async(bus, nullptr, call, handler, instance, getAllTimeoutMicroseconds);
  sd_bus_message_unref(call);
  return r;
}

bool variantHolds(sd_bus_message* message, const char* signature) {
  char type = 0;
  const char* contents = nullptr;
  // Peeking does not move the read position, so the caller can still read or skip the variant.
  return sd_bus_message_peek_type(message, &type, &contents) > 0 && type == SD_BUS_TYPE_VARIANT &&
         contents != nullptr && std::strcmp(contents, signature) == 0;
}

}  // namespace scw::dbus_properties
