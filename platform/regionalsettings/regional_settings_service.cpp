// Stand-in for the device's regional-settings service on the system bus
// (DBUS_SYSTEM_BUS_ADDRESS). It answers "GetConfiguration" with its
// dictionary and, through a control interface of its own, lets tests and the
// demo change the dictionary and emit "ConfigurationChanged".
//
//   regional-settings-standin [--length-unit UNIT]   serve; prints "ready" once the name is owned
//   regional-settings-standin --set UNIT             ask the running service to switch the length unit
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// Serves one list of string pairs through two interfaces on the same object path or, with --set,
// acts as a client of a service that is already running. serve() owns the State and passes its
// address to both tables, so the control handlers change what getConfiguration answers next.
// sd_bus_process runs the handlers one at a time on the main thread, so the State needs no lock. A
// handler that returns a negative value makes sd-bus send the caller an error.
const char* const serviceName = "com.orvane.RegionalSettings1";
const char* const objectPath = "/com/orvane/RegionalSettings1";
const char* const interfaceName = "com.orvane.RegionalSettings1";
const char* const controlInterface = "com.orvane.RegionalSettings1.Control";

using Dictionary = std::vector<std::pair<std::string, std::string>>;

struct State {
  // A list and not a map: entries are sent in the order they came, and a key received twice stays
  // twice.
  Dictionary dictionary;
  std::string errorName;  // when set, GetConfiguration fails with it
};

// Writes the pairs as one a{ss} argument, for the reply and the signal alike. A failed append is
// caught at the top of the next pass or right after the loop. An empty dictionary still gives a
// complete argument, an empty array.
int appendDictionary(sd_bus_message* message, const Dictionary& dictionary) {
  int r = sd_bus_message_open_container(message, 'a', "{ss}");
  for (const auto& [key, value] : dictionary) {
    if (r < 0) return r;
    r = sd_bus_message_append(message, "{ss}", key.c_str(), value.c_str());
  }
  if (r < 0) return r;
  return sd_bus_message_close_container(message);
}

// Adds the message's pairs to dictionary. The read returns a positive value for each pair, 0 at
// the end of the array and a negative one on failure, which is why r is checked again after the
// loop. key and value point into the message, and emplace_back copies them.
int readDictionary(sd_bus_message* message, Dictionary& dictionary) {
  int r = sd_bus_message_enter_container(message, 'a', "{ss}");
  if (r < 0) return r;
  const char* key = nullptr;
  const char* value = nullptr;
  while ((r = sd_bus_message_read(message, "{ss}", &key, &value)) > 0) dictionary.emplace_back(key, value);
  if (r < 0) return r;
  return sd_bus_message_exit_container(message);
}

int emitChanged(sd_bus* bus, const Dictionary& dictionary) {
  sd_bus_message* signal = nullptr;
  int r = sd_bus_message_new_signal(bus, &signal, objectPath, interfaceName, "ConfigurationChanged");
  if (r >= 0) r = appendDictionary(signal, dictionary);
  if (r >= 0) r = sd_bus_send(bus, signal, nullptr);
  // Sending takes a reference of its own, so this drops only the local one; it also accepts null,
  // for when the signal was never created.
  sd_bus_message_unref(signal);
  return r;
}

int getConfiguration(sd_bus_message* call, void* data, sd_bus_error* error) {
  auto* state = static_cast<State*>(data);
  // sd_bus_error_set fills error and returns a negative value, which sd-bus turns into an error
  // reply with this name.
  if (!state->errorName.empty()) return sd_bus_error_set(error, state->errorName.c_str(), "configured failure");
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  if (r >= 0) r = appendDictionary(reply, state->dictionary);
  // The bus may be null here because the reply already knows the connection it belongs to.
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// SetLengthUnit(s): sets "LengthUnit" and emits the change with that key only.
int setLengthUnit(sd_bus_message* call, void* data, sd_bus_error*) {
  auto* state = static_cast<State*>(data);
  const char* unit = nullptr;
  int r = sd_bus_message_read(call, "s", &unit);
  if (r < 0) return r;
  bool found = false;
  // The loop goes on after a match, so if SetConfiguration stored the key twice, both entries get
  // the new unit and no old value remains.
  for (auto& entry : state->dictionary) {
    if (entry.first == "LengthUnit") {
      entry.second = unit;
      found = true;
    }
  }
  if (!found) state->dictionary.emplace_back("LengthUnit", unit);
  // The signal goes out before the reply, so a caller that has the reply
  // knows the signal is on its way to every listener.
  r = emitChanged(sd_bus_message_get_bus(call), {{"LengthUnit", unit}});
  if (r < 0) return r;
  return sd_bus_reply_method_return(call, "");
}

// SetConfiguration(a{ss}): replaces the whole dictionary and emits it.
int setConfiguration(sd_bus_message* call, void* data, sd_bus_error*) {
  auto* state = static_cast<State*>(data);
  Dictionary dictionary;
  // Reading into a local list leaves the stored one untouched when the message is malformed.
  int r = readDictionary(call, dictionary);
  if (r < 0) return r;
  state->dictionary = dictionary;
  r = emitChanged(sd_bus_message_get_bus(call), dictionary);
  if (r < 0) return r;
  return sd_bus_reply_method_return(call, "");
}

// SetGetConfigurationError(s): an error name for GetConfiguration, "" for none.
int setError(sd_bus_message* call, void* data, sd_bus_error*) {
  const char* name = nullptr;
  int r = sd_bus_message_read(call, "s", &name);
  if (r < 0) return r;
  // The assignment copies the name, which points into the message and is gone after the call. No
  // signal is sent, as the dictionary has not changed.
  static_cast<State*>(data)->errorName = name;
  return sd_bus_reply_method_return(call, "");
}

// sd-bus keeps a pointer to the table, so it must live as long as the registration. The
// unprivileged flag lets callers without special rights use the method.
const sd_bus_vtable serviceVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetConfiguration", "", "a{ss}", getConfiguration, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ConfigurationChanged", "a{ss}", 0),
    SD_BUS_VTABLE_END};

const sd_bus_vtable controlVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SetLengthUnit", "s", "", setLengthUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetConfiguration", "a{ss}", "", setConfiguration, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetGetConfigurationError", "s", "", setError, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

// r is a negative errno value as sd-bus returns it, so it is negated for strerror. The result
// serves as the exit status.
int fail(const char* what, int r) {
  std::fprintf(stderr, "regional-settings-standin: %s: %s\n", what, std::strerror(-r));
  return 1;
}

int setRemote(const char* unit) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return fail("cannot open the system bus", r);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // Blocks until the service has replied, by which time it has already sent its change signal.
  r = sd_bus_call_method(bus, serviceName, objectPath, controlInterface, "SetLengthUnit", &error, nullptr, "s", unit);
  if (r < 0) std::fprintf(stderr, "regional-settings-standin: %s\n", error.message ? error.message : "call failed");
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return r < 0 ? 1 : 0;
}

int serve(const std::string& unit) {
  State state{{{"LengthUnit", unit}}, ""};
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return fail("cannot open the system bus", r);
  r = sd_bus_add_object_vtable(bus, nullptr, objectPath, interfaceName, serviceVtable, &state);
  if (r < 0) return fail("cannot add the service interface", r);
  r = sd_bus_add_object_vtable(bus, nullptr, objectPath, controlInterface, controlVtable, &state);
  if (r < 0) return fail("cannot add the control interface", r);
  // The name comes last, since clients may call as soon as it is owned and both interfaces must be
  // in place by then. With flags 0 there is no queueing or replacing, so a second instance fails
  // here.
  r = sd_bus_request_name(bus, serviceName, 0);
  if (r < 0) return fail("cannot own the service name", r);
  std::printf("ready\n");
  // Standard output on a pipe is buffered in blocks; without the flush, a parent waiting for this
  // line would hang.
  std::fflush(stdout);
  for (;;) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) return fail("bus failed", r);
    // A positive result means something was processed and more may be queued, so the loop waits
    // only after a 0. An interrupted wait, -EINTR, just starts another pass.
    if (r > 0) continue;
    r = sd_bus_wait(bus, UINT64_MAX);
    if (r < 0 && r != -EINTR) return fail("bus wait failed", r);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string unit = "metric";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Acts at once and ignores later arguments. An option that lacks its value matches neither
    // test and ends in the usage line with status 2.
    if (arg == "--set" && i + 1 < argc) return setRemote(argv[i + 1]);
    if (arg == "--length-unit" && i + 1 < argc) {
      unit = argv[++i];
      continue;
    }
    std::fprintf(stderr, "usage: %s [--length-unit UNIT] | --set UNIT\n", argv[0]);
    return 2;
  }
  return serve(unit);
}
