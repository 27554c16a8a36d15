// Stand-in for three of the camera's D-Bus services on the system bus
// (DBUS_SYSTEM_BUS_ADDRESS): the rotation service ("com.orvane.Rotation1",
// one object per video channel), the feature-flag service
// ("com.orvane.FeatureFlagService1") and one systemd unit object
// ("org.freedesktop.systemd1"). Tests and the demo drive it through the
// control interface "com.orvane.Standin1.Control" on "/com/orvane/Standin1"
// of the name "com.orvane.Standin1".
//
//   camera-services-standin [--rotation CH=DEG]... [--flag NAME=0|1]... [--unit NAME=STATE] [--no-flags]
//
// Prints "ready" once every name is owned, and "held" each time a held
// feature-flag "Get" call arrives.
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

const char* const rotationService = "com.orvane.Rotation1";
const char* const rotationPathPrefix = "/com/orvane/Rotation1/Channel/";
const char* const rotationInterface = "com.orvane.Rotation1.Channel";
const char* const flagService = "com.orvane.FeatureFlagService1";
const char* const flagPath = "/com/orvane/FeatureFlagService1";
const char* const flagInterface = "com.orvane.FeatureFlagService1";
const char* const systemdService = "org.freedesktop.systemd1";
const char* const unitInterface = "org.freedesktop.systemd1.Unit";
const char* const controlService = "com.orvane.Standin1";
const char* const controlPath = "/com/orvane/Standin1";
const char* const controlInterface = "com.orvane.Standin1.Control";

// sd-bus gets the address of this struct as the data of its object, so it has to stay put while
// slot is registered. A std::map node does not move when other channels come or go.
struct RotationChannel {
  int channel = 0;
  int32_t rotation = 0;
  sd_bus_slot* slot = nullptr;
};

struct State {
  std::map<int, RotationChannel> channels;
  std::map<std::string, bool> flags;
  std::string getError;  // when set, the flag service's Get fails with it
  bool holdGet = false;
  // Each entry owns one reference, taken in getFlags and given back in holdGet.
  std::vector<sd_bus_message*> heldGets;
  std::string unitName;
  std::string unitPath;
  std::string unitFileState;
};

State state;

// The suffix is added before escaping, so its dot is escaped too: "cam-app" becomes
// "/org/freedesktop/systemd1/unit/cam_2dapp_2eservice". Characters other than '-' and '.' are
// copied as they are.
std::string unitPathOf(const std::string& name) {
  std::string path = "/org/freedesktop/systemd1/unit/";
  for (char c : name + ".service") {
    if (c == '-') {
      path += "_2d";
    } else if (c == '.') {
      path += "_2e";
    } else {
      path += c;
    }
  }
  return path;
}

// The data pointer is the RotationChannel that addChannel registered, as the vtable entry has
// offset 0. Reading through it gives the value setRotation stored last.
int getRotation(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* data, sd_bus_error*) {
  return sd_bus_message_append(reply, "i", static_cast<RotationChannel*>(data)->rotation);
}

const sd_bus_vtable rotationVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("CurrentRotation", "i", getRotation, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_SIGNAL("CurrentRotationChanged", "i", 0),
    SD_BUS_VTABLE_END};

// Channel 1 is served at "/com/orvane/Rotation1/Channel/1". The slot is kept so that removeChannel
// can take this one object off the bus; the other interfaces pass no slot and stay for the life of
// the connection.
int addChannel(sd_bus* bus, RotationChannel& channel) {
  const std::string path = rotationPathPrefix + std::to_string(channel.channel);
  return sd_bus_add_object_vtable(bus, &channel.slot, path.c_str(), rotationInterface, rotationVtable, &channel);
}

// Answers a Get call, at once or after a hold. Each step runs only while r is not negative, so the
// first error skips the rest and is returned. Names with no stored flag are left out: asking for
// "a" and "b" when only "a" is stored returns one entry. The values are those at the time of the
// reply, so a SetFlag made during a hold shows up in it.
int replyFlags(sd_bus_message* call) {
  int r = sd_bus_message_rewind(call, 1);
  std::vector<std::string> names;
  if (r >= 0) r = sd_bus_message_enter_container(call, 'a', "s");
  // The read points name into the message and returns 0 at the end of the array, which ends the
  // loop without counting as an error.
  const char* name = nullptr;
  while (r >= 0 && (r = sd_bus_message_read(call, "s", &name)) > 0) names.emplace_back(name);
  if (r >= 0) r = sd_bus_message_exit_container(call);
  sd_bus_message* reply = nullptr;
  if (r >= 0) r = sd_bus_message_new_method_return(call, &reply);
  if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "{sb}");
  for (const auto& wanted : names) {
    const auto found = state.flags.find(wanted);
    if (r >= 0 && found != state.flags.end()) {
      // The value travels through variable arguments, where sd-bus expects an int for "b".
      r = sd_bus_message_append(reply, "{sb}", wanted.c_str(), static_cast<int>(found->second));
    }
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  // Without a bus argument sd-bus sends on the bus the message belongs to.
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// The configured error is checked first, so a Get fails at once even while holding. A call that is
// already held is not checked again and gets a normal reply on release.
int getFlags(sd_bus_message* call, void*, sd_bus_error* error) {
  if (!state.getError.empty()) return sd_bus_error_set(error, state.getError.c_str(), "configured failure");
  if (state.holdGet) {
    // sd-bus drops its own reference once the handler returns, so the held call needs one more to
    // be answered later. Returning 1 marks the call as handled without a reply.
    state.heldGets.push_back(sd_bus_message_ref(call));
    std::printf("held\n");
    // A piped stdout is buffered in blocks, so the line would not reach the reader without a
    // flush.
    std::fflush(stdout);
    return 1;
  }
  return replyFlags(call);
}

const sd_bus_vtable flagVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Get", "as", "a{sb}", getFlags, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("FeaturesSet", "as", 0),
    SD_BUS_VTABLE_END};

// The value comes from the --unit option and stays the same for the whole run; setUnitState only
// emits a signal.
int getUnitFileState(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "s", state.unitFileState.c_str());
}

const sd_bus_vtable unitVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("UnitFileState", "s", getUnitFileState, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END};

// The signal goes out before the reply, so a caller holding the reply knows
// the signal is on its way to every listener.

// SetRotation(ii): channel, degrees; emits CurrentRotationChanged.
int setRotation(sd_bus_message* call, void*, sd_bus_error* error) {
  int32_t channel = 0;
  int32_t degrees = 0;
  int r = sd_bus_message_read(call, "ii", &channel, &degrees);
  if (r < 0) return r;
  const auto found = state.channels.find(channel);
  // An unknown channel is refused before anything changes, so no signal goes out for it.
  if (found == state.channels.end()) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such channel");
  found->second.rotation = degrees;
  const std::string path = rotationPathPrefix + std::to_string(channel);
  r = sd_bus_emit_signal(sd_bus_message_get_bus(call), path.c_str(), rotationInterface, "CurrentRotationChanged", "i",
                         degrees);
  if (r < 0) return r;
  return sd_bus_reply_method_return(call, "");
}

// RemoveChannel(i): the channel's object goes away.
int removeChannel(sd_bus_message* call, void*, sd_bus_error*) {
  int32_t channel = 0;
  int r = sd_bus_message_read(call, "i", &channel);
  if (r < 0) return r;
  const auto found = state.channels.find(channel);
  if (found != state.channels.end()) {
    // The slot goes first, because the registered object still points at the map element that
    // erase frees. A channel that does not exist is skipped and the call still succeeds.
    sd_bus_slot_unref(found->second.slot);
    state.channels.erase(found);
  }
  return sd_bus_reply_method_return(call, "");
}

// SetFlag(sb): stores the value and emits FeaturesSet with that name.
int setFlag(sd_bus_message* call, void*, sd_bus_error*) {
  const char* name = nullptr;
  // sd-bus writes a "b" into an int, so a bool variable would be too small for it.
  int enabled = 0;
  int r = sd_bus_message_read(call, "sb", &name, &enabled);
  if (r < 0) return r;
  // A name not seen before is added, so a flag need not be given on the command line first.
  state.flags[name] = enabled != 0;
  // The 1 is the element count that "as" takes ahead of its strings.
  r = sd_bus_emit_signal(sd_bus_message_get_bus(call), flagPath, flagInterface, "FeaturesSet", "as", 1, name);
  if (r < 0) return r;
  return sd_bus_reply_method_return(call, "");
}

// EmitFeaturesSet(as): emits the signal with these names, values unchanged.
int emitFeaturesSet(sd_bus_message* call, void*, sd_bus_error*) {
  sd_bus_message* signal = nullptr;
  int r = sd_bus_message_new_signal(sd_bus_message_get_bus(call), &signal, flagPath, flagInterface, "FeaturesSet");
  // Copies the whole body of the call into the signal. Both have the signature "as", so the names
  // pass through unread, whether or not such flags are stored.
  if (r >= 0) r = sd_bus_message_copy(signal, call, true);
  if (r >= 0) r = sd_bus_send(nullptr, signal, nullptr);
  sd_bus_message_unref(signal);
  if (r < 0) return r;
  return sd_bus_reply_method_return(call, "");
}

// FailGet(s): an error name for Get, "" for none.
int failGet(sd_bus_message* call, void*, sd_bus_error*) {
  const char* name = nullptr;
  int r = sd_bus_message_read(call, "s", &name);
  if (r < 0) return r;
  state.getError = name;
  return sd_bus_reply_method_return(call, "");
}

// HoldGet(b): true holds every later Get unanswered; false answers the held
// ones and stops holding.
int holdGet(sd_bus_message* call, void*, sd_bus_error*) {
  int hold = 0;
  int r = sd_bus_message_read(call, "b", &hold);
  if (r < 0) return r;
  state.holdGet = hold != 0;
  if (!state.holdGet) {
    // The held calls are answered in the order they came, before the reply to HoldGet itself. One
    // reply that fails does not stop the others.
    for (sd_bus_message* held : state.heldGets) {
      replyFlags(held);
      sd_bus_message_unref(held);
    }
    state.heldGets.clear();
  }
  return sd_bus_reply_method_return(call, "");
}

// SetUnitState(ss): ActiveState and SubState, emitted as PropertiesChanged.
int setUnitState(sd_bus_message* call, void*, sd_bus_error* error) {
  const char* active = nullptr;
  const char* sub = nullptr;
  int r = sd_bus_message_read(call, "ss", &active, &sub);
  if (r < 0) return r;
  if (state.unitPath.empty()) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no unit");
  // The arguments follow "sa{sv}as": the interface name, a count of 2, then key, type and value
  // for each property, and last a 0 for the empty list of invalidated names. Neither state is
  // stored.
  r = sd_bus_emit_signal(sd_bus_message_get_bus(call), state.unitPath.c_str(), "org.freedesktop.DBus.Properties",
                         "PropertiesChanged", "sa{sv}as", unitInterface, 2, "ActiveState", "s", active, "SubState",
                         "s", sub, 0);
  if (r < 0) return r;
  return sd_bus_reply_method_return(call, "");
}

// Without the unprivileged flag sd-bus would check the sender's privileges before calling a
// handler.
const sd_bus_vtable controlVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SetRotation", "ii", "", setRotation, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RemoveChannel", "i", "", removeChannel, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetFlag", "sb", "", setFlag, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EmitFeaturesSet", "as", "", emitFeaturesSet, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("FailGet", "s", "", failGet, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("HoldGet", "b", "", holdGet, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetUnitState", "ss", "", setUnitState, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

// sd-bus reports errors as negative errno values, so the sign is turned for strerror. The result
// is the exit status for main.
int fail(const char* what, int r) {
  std::fprintf(stderr, "camera-services-standin: %s: %s\n", what, std::strerror(-r));
  return 1;
}

// Splits at the first '=', so "a=b=c" gives "a" and "b=c". Without one it returns false and leaves
// key and value alone.
bool splitPair(const std::string& text, std::string& key, std::string& value) {
  const auto equals = text.find('=');
  if (equals == std::string::npos) return false;
  key = text.substr(0, equals);
  value = text.substr(equals + 1);
  return true;
}

int usage(const char* program) {
  std::fprintf(stderr, "usage: %s [--rotation CH=DEG]... [--flag NAME=0|1]... [--unit NAME=STATE] [--no-flags]\n",
               program);
  return 2;
}

}  // namespace

// The options fill the state first, then the objects are added, and only then are the names
// requested, so a client that sees a name finds its objects in place. The loop at the end leaves
// only on an error.
int main(int argc, char** argv) {
  bool serveFlags = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string key, value;
    if (arg == "--no-flags") {
      serveFlags = false;
    } else if (i + 1 < argc && splitPair(argv[i + 1], key, value) &&
               (arg == "--rotation" || arg == "--flag" || arg == "--unit")) {
      ++i;
      if (arg == "--rotation") {
        const int channel = std::atoi(key.c_str());
        // A channel given twice keeps the last value. Text that is not a number reads as 0.
        state.channels[channel] = RotationChannel{channel, static_cast<int32_t>(std::atoi(value.c_str())), nullptr};
      } else if (arg == "--flag") {
        state.flags[key] = value == "1";
      } else {
        state.unitName = key;
        state.unitPath = unitPathOf(key);
        state.unitFileState = value;
      }
    } else {
      return usage(argv[0]);
    }
  }

  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return fail("cannot open the system bus", r);
  // The loop must take a reference: addChannel registers the element's own address and stores the
  // slot in it.
  for (auto& entry : state.channels) {
    r = addChannel(bus, entry.second);
    if (r < 0) return fail("cannot add a rotation channel", r);
  }
  if (serveFlags) {
    r = sd_bus_add_object_vtable(bus, nullptr, flagPath, flagInterface, flagVtable, nullptr);
    if (r < 0) return fail("cannot add the feature-flag interface", r);
  }
  if (!state.unitPath.empty()) {
    r = sd_bus_add_object_vtable(bus, nullptr, state.unitPath.c_str(), unitInterface, unitVtable, nullptr);
    if (r < 0) return fail("cannot add the unit interface", r);
  }
  r = sd_bus_add_object_vtable(bus, nullptr, controlPath, controlInterface, controlVtable, nullptr);
  if (r < 0) return fail("cannot add the control interface", r);

  std::vector<const char*> names = {controlService};
  if (!state.channels.empty()) names.push_back(rotationService);
  if (serveFlags) names.push_back(flagService);
  if (!state.unitPath.empty()) names.push_back(systemdService);
  for (const char* name : names) {
    // With no flags set the request neither queues nor replaces an owner, so a name that is
    // already taken ends the program.
    r = sd_bus_request_name(bus, name, 0);
    if (r < 0) return fail("cannot own a service name", r);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) return fail("bus failed", r);
    // A positive result means something was processed and more may be queued, so waiting starts
    // only once a pass finds nothing to do.
    if (r > 0) continue;
    // UINT64_MAX waits without a timeout. A signal that interrupts the wait just starts another
    // round.
    r = sd_bus_wait(bus, UINT64_MAX);
    if (r < 0 && r != -EINTR) return fail("bus wait failed", r);
  }
}
