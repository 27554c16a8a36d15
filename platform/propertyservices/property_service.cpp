// Stand-in for the device's property services on the system bus
// (DBUS_SYSTEM_BUS_ADDRESS): the radar service "com.orvane.Radar1" or the
// geolocation service "com.orvane.GeoLocation1". It answers
// org.freedesktop.DBus.Properties "GetAll" with its properties and, through
// a control interface of its own, lets tests and the demo change each
// property (emitting "PropertiesChanged" with it), make "GetAll" fail or
// never answer, and leave the bus.
//
//   property-service-standin --service radar|geolocation [--bool K=true|false] [--double K=V]
//                            [--string K=V] [--failure NAME=true|false]...
//       serve; prints "ready" once the name is owned
//   property-service-standin --service radar|geolocation --control Set{Bool,Double,String} KEY VALUE
//   property-service-standin --service radar --control AddFailure NAME true|false
//       change a property of the running service
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

const char* const propertiesInterface = "org.freedesktop.DBus.Properties";
const char* const controlInterface = "com.orvane.StandIn.Control";

struct Service {
  const char* name;
  const char* path;
};

const Service radar{"com.orvane.Radar1", "/com/orvane/Radar1"};
const Service geolocation{"com.orvane.GeoLocation1", "/com/orvane/GeoLocation1"};

struct Failure {
  std::string name;
  int code;
  bool failed;
};

// One property: a bool, a double, a string, or the failure dictionary.
struct Property {
  // A new property starts as false, 0.0, empty text and no failures, whatever its type.
  Property(std::string key, char type) : key(std::move(key)), type(type) {}
  std::string key;
  // Selects the one value field that is sent; the others may hold leftovers from an earlier type.
  char type;  // 'b', 'd', 's' or 'f'
  bool boolean = false;
  double real = 0.0;
  std::string text;
  std::vector<Failure> failures;
};

// The whole state of the running service. The options in main fill it before serving, then onCall
// reaches it through its data pointer. Everything runs on one thread, so it needs no lock.
struct State {
  explicit State(const Service& service) : service(service) {}
  Service service;
  std::vector<Property> properties;
  std::string getAllError;  // when set, GetAll fails with it
  bool stuck = false;       // GetAll never answers
  // Each entry owns a reference, released when serve ends.
  std::vector<sd_bus_message*> unanswered;
  bool leaving = false;
};

// Finds the property by key, or appends it, so a key occurs once and keeps its place in the list.
// An existing property takes the new type: setting "Enabled" as a double turns the entry into type
// 'd' and adds no second one. The reference is good only until the next property is appended,
// which may move the vector's elements.
Property& property(State& state, const std::string& key, char type) {
  for (auto& p : state.properties) {
    if (p.key == key) {
      p.type = type;
      return p;
    }
  }
  state.properties.emplace_back(key, type);
  return state.properties.back();
}

// Appends one dictionary entry, the key and its value in a variant. After the first failure the
// remaining steps are skipped and its negative code is returned, so the caller must then discard
// the message.
int appendValue(sd_bus_message* m, const Property& p) {
  int r = sd_bus_message_open_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", p.key.c_str());
  if (r < 0) return r;
  switch (p.type) {
    case 'b':
      // Variadic "b" reads an int, hence the cast.
      r = sd_bus_message_append(m, "v", "b", static_cast<int>(p.boolean));
      break;
    case 'd':
      r = sd_bus_message_append(m, "v", "d", p.real);
      break;
    case 's':
      r = sd_bus_message_append(m, "v", "s", p.text.c_str());
      break;
    default:
      // The failures form a dictionary inside the variant, so two containers are opened here and
      // closed in reverse order below. With no failures the result is an empty dictionary, still a
      // valid value.
      r = sd_bus_message_open_container(m, SD_BUS_TYPE_VARIANT, "a{sv}");
      if (r >= 0) r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
      for (const auto& f : p.failures) {
        // The variant's own signature "(ib)" comes between the name and its contents: name,
        // signature, code, failed.
        if (r >= 0) r = sd_bus_message_append(m, "{sv}", f.name.c_str(), "(ib)", f.code, static_cast<int>(f.failed));
      }
      if (r >= 0) r = sd_bus_message_close_container(m);
      if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

int appendProperties(sd_bus_message* m, const std::vector<Property>& properties) {
  int r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
  for (const auto& p : properties) {
    if (r >= 0) r = appendValue(m, p);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// Sends PropertiesChanged with the one given property, which need not be an element of state:
// AddFailure passes a temporary holding only its new entry.
int emitChanged(sd_bus* bus, const State& state, const Property& changed) {
  sd_bus_message* signal = nullptr;
  int r = sd_bus_message_new_signal(bus, &signal, state.service.path, propertiesInterface, "PropertiesChanged");
  // The first argument of the signal is an interface name; here it is the same string as the bus
  // name.
  if (r >= 0) r = sd_bus_message_append(signal, "s", state.service.name);
  if (r >= 0) r = appendProperties(signal, {changed});
  // The 0 is the element count of the array: no property is reported as invalidated without its
  // value.
  if (r >= 0) r = sd_bus_message_append(signal, "as", 0);
  if (r >= 0) r = sd_bus_send(bus, signal, nullptr);
  // Drops only this function's reference; the bus holds its own while the message is queued.
  sd_bus_message_unref(signal);
  return r;
}

// Answers with all properties in list order, unless a test has set it to hang or to fail; hanging
// wins when both are set. Like the other handlers it returns a positive number for a handled call
// and a negative one for an error.
int getAll(sd_bus_message* call, State& state) {
  if (state.stuck) {
    // The call counts as handled although no reply is sent, so the caller waits until its own
    // timeout. The reference keeps the message past this handler.
    state.unanswered.push_back(sd_bus_message_ref(call));
    return 1;
  }
  if (!state.getAllError.empty()) {
    return sd_bus_reply_method_errorf(call, state.getAllError.c_str(), "configured failure");
  }
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  if (r >= 0) r = appendProperties(reply, state.properties);
  // Without a bus argument the message goes out on the connection it was created for.
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r < 0 ? r : 1;
}

// Each change goes out as a signal before the reply, so a caller that has
// the reply knows the signal is on its way to every listener.
int control(sd_bus_message* call, State& state, const char* member) {
  sd_bus* bus = sd_bus_message_get_bus(call);
  const char* key = nullptr;
  int r = 0;
  if (std::strcmp(member, "SetBool") == 0) {
    int value = 0;
    // The key points into the message and is valid only as long as the call; property copies it.
    // Variadic "b" writes an int, so reading into a bool would overwrite memory next to it.
    r = sd_bus_message_read(call, "sb", &key, &value);
    // Arguments of the wrong type end the call here, before any state has changed.
    if (r < 0) return r;
    Property& p = property(state, key, 'b');
    p.boolean = value != 0;
    r = emitChanged(bus, state, p);
  } else if (std::strcmp(member, "SetDouble") == 0) {
    double value = 0.0;
    r = sd_bus_message_read(call, "sd", &key, &value);
    if (r < 0) return r;
    Property& p = property(state, key, 'd');
    p.real = value;
    r = emitChanged(bus, state, p);
  } else if (std::strcmp(member, "SetString") == 0) {
    const char* value = nullptr;
    r = sd_bus_message_read(call, "ss", &key, &value);
    if (r < 0) return r;
    Property& p = property(state, key, 's');
    p.text = value;
    r = emitChanged(bus, state, p);
  } else if (std::strcmp(member, "AddFailure") == 0) {
    int code = 0, failed = 0;
    r = sd_bus_message_read(call, "sib", &key, &code, &failed);
    if (r < 0) return r;
    Property& p = property(state, "FailureStatus", 'f');
    // Entries are appended, not merged: adding the same name twice leaves two entries in the next
    // GetAll.
    p.failures.push_back({key, code, failed != 0});
    // The change carries only the new entry.
    Property change("FailureStatus", 'f');
    change.failures.push_back(p.failures.back());
    r = emitChanged(bus, state, change);
  } else if (std::strcmp(member, "SetGetAllError") == 0) {
    r = sd_bus_message_read(call, "s", &key);
    if (r < 0) return r;
    state.getAllError = key;
  } else if (std::strcmp(member, "SetStuck") == 0) {
    int stuck = 0;
    r = sd_bus_message_read(call, "b", &stuck);
    if (r < 0) return r;
    // Takes effect from the next GetAll on; the calls already held stay held.
    state.stuck = stuck != 0;
  } else if (std::strcmp(member, "Leave") == 0) {
    // Only sets a flag, so the reply below is still sent. The loop in serve sees the flag after
    // this handler returns, and closing the bus flushes the reply.
    state.leaving = true;
  } else {
    // Zero means not handled, which leaves the answer for an unknown method to sd-bus.
    return 0;
  }
  if (r < 0) return r;
  r = sd_bus_reply_method_return(call, "");
  return r < 0 ? r : 1;
}

int onCall(sd_bus_message* call, void* data, sd_bus_error*) {
  auto& state = *static_cast<State*>(data);
  if (sd_bus_message_is_method_call(call, propertiesInterface, "GetAll")) return getAll(call, state);
  // The null member matches any method of the control interface; control sorts them out by name.
  if (sd_bus_message_is_method_call(call, controlInterface, nullptr)) {
    return control(call, state, sd_bus_message_get_member(call));
  }
  return 0;
}

// Takes a negative errno value, as sd-bus returns it, and gives back 1 so that callers can return
// it as the exit status.
int fail(const char* what, int r) {
  std::fprintf(stderr, "property-service-standin: %s: %s\n", what, std::strerror(-r));
  return 1;
}

// Anything but exactly "true" counts as false, "1" and "True" included.
bool parseBool(const std::string& text) { return text == "true"; }

// KEY=VALUE
std::pair<std::string, std::string> assignment(const char* text) {
  const std::string s = text;
  // Splits at the first equals sign, so "a=b=c" gives "a" and "b=c". Without one, the whole text
  // is the key and the value is empty.
  const size_t equals = s.find('=');
  if (equals == std::string::npos) return {s, ""};
  return {s.substr(0, equals), s.substr(equals + 1)};
}

// Gives the service its starting properties. It runs when "--service" is read, so options after it
// replace these values instead of being replaced by them.
void defaults(State& state) {
  if (std::strcmp(state.service.name, radar.name) == 0) {
    property(state, "Enabled", 'b').boolean = true;
    property(state, "FailureStatus", 'f');
    property(state, "RadarProfile", 's').text = "area";
  } else {
    // These start as 0.0 and false, the initial values in Property.
    property(state, "latitude", 'd');
    property(state, "longitude", 'd');
    property(state, "heading", 'd');
    property(state, "valid_pos", 'b');
  }
}

// The client side: sends one change to a service that is already running and returns the exit
// status. The method name selects how the value text is converted, for example SetBool Enabled
// false sends ("Enabled", 0).
int remote(const Service& service, const std::vector<std::string>& args) {
  if (args.size() != 3) return fail("--control needs a method, a key and a value", -EINVAL);
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return fail("cannot open the system bus", r);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const std::string& method = args[0];
  const char* key = args[1].c_str();
  if (method == "SetBool") {
    r = sd_bus_call_method(bus, service.name, service.path, controlInterface, "SetBool", &error, nullptr, "sb", key,
                           static_cast<int>(parseBool(args[2])));
  } else if (method == "SetDouble") {
    // strtod gives 0.0 for text that does not start with a number.
    r = sd_bus_call_method(bus, service.name, service.path, controlInterface, "SetDouble", &error, nullptr, "sd", key,
                           std::strtod(args[2].c_str(), nullptr));
  } else if (method == "SetString") {
    r = sd_bus_call_method(bus, service.name, service.path, controlInterface, "SetString", &error, nullptr, "ss", key,
                           args[2].c_str());
  } else if (method == "AddFailure") {
    r = sd_bus_call_method(bus, service.name, service.path, controlInterface, "AddFailure", &error, nullptr, "sib", key,
                           0, static_cast<int>(parseBool(args[2])));
  } else {
    // No call was made, so error holds no message and the errno text is printed below.
    r = -EINVAL;
  }
  if (r < 0) std::fprintf(stderr, "property-service-standin: %s\n", error.message ? error.message : std::strerror(-r));
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return r < 0 ? 1 : 0;
}

// Serves until a Leave call. The object is added before the name is requested and "ready" is
// printed last, so whoever waits for that line can call the service at once.
int serve(State& state) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return fail("cannot open the system bus", r);
  r = sd_bus_add_object(bus, nullptr, state.service.path, onCall, &state);
  if (r < 0) return fail("cannot add the object", r);
  r = sd_bus_request_name(bus, state.service.name, 0);
  if (r < 0) return fail("cannot own the service name", r);
  std::printf("ready\n");
  // Standard output on a pipe is buffered in blocks; without the flush a parent waiting for the
  // line would never get it.
  std::fflush(stdout);
  while (!state.leaving) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) return fail("bus failed", r);
    // A positive result means something was processed and more may be queued, so it waits only
    // after a zero. Leaving is checked again before each round.
    if (r > 0) continue;
    r = sd_bus_wait(bus, UINT64_MAX);
    // A signal may interrupt the wait; that is no failure and the loop goes on.
    if (r < 0 && r != -EINTR) return fail("bus wait failed", r);
  }
  // The held messages refer to the connection, so they are released before it is closed.
  for (sd_bus_message* call : state.unanswered) sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  return 0;
}

int usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s --service radar|geolocation [--bool K=V] [--double K=V] [--string K=V] [--failure K=V]...\n"
               "       %s --service radar|geolocation --control METHOD KEY VALUE\n",
               program, program);
  // 2 marks a wrong command line, where failures at run time return 1.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A placeholder until "--service" is read; without that option main ends in usage and never
  // serves it.
  State state(geolocation);
  bool serviceGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--service" && i + 1 < argc) {
      const std::string which = argv[++i];
      if (which != "radar" && which != "geolocation") return usage(argv[0]);
      state.service = which == "radar" ? radar : geolocation;
      serviceGiven = true;
      defaults(state);
    } else if (arg == "--control" && serviceGiven) {
      // Takes all remaining words, so "--control" has to be the last option.
      return remote(state.service, std::vector<std::string>(argv + i + 1, argv + argc));
    } else if ((arg == "--bool" || arg == "--double" || arg == "--string" || arg == "--failure") && i + 1 < argc &&
               serviceGiven) {
      const auto [key, value] = assignment(argv[++i]);
      if (arg == "--bool") property(state, key, 'b').boolean = parseBool(value);
      if (arg == "--double") property(state, key, 'd').real = std::strtod(value.c_str(), nullptr);
      if (arg == "--string") property(state, key, 's').text = value;
      // May be repeated; each use adds an entry with code 0.
      if (arg == "--failure") property(state, "FailureStatus", 'f').failures.push_back({key, 0, parseBool(value)});
    } else {
      return usage(argv[0]);
    }
  }
  if (!serviceGiven) return usage(argv[0]);
  return serve(state);
}
