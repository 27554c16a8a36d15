// Stand-in for the device's optics and video-processing services on the
// system bus (DBUS_SYSTEM_BUS_ADDRESS): "com.orvane.Optics2" answers
// "GetDayNight" with its text; "com.orvane.Optd.ch0" serves the property
// "SNRBlock" (ad) through the standard property getter. Through a control
// interface of its own, tests and the demo set the text or the values, make
// the call fail or never answer, and read how many calls it received.
//
//   scene-service-standin --service optics|snr [--text day|night] [--values 1.5,2,...]
//       serve; prints "ready" once the name is owned
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Plays one of two services, chosen at start, on a single object path. onCall receives the
// messages for that path and sorts them: control calls change the State or report its counter, and
// calls to the chosen service's own member are answered from that State. Other messages are left
// to sd-bus. Everything runs on one thread from the loop in serve(), so a control call takes
// effect for the calls processed after it.
const char* const controlInterface = "com.orvane.StandIn.Control";

// The code tells the services apart by comparing the name pointers, not the text. This works
// because State holds a copy of optics or snr, with the same pointer inside.
struct Service {
  const char* name;
  const char* path;
  const char* interface;
  const char* member;
};

const Service optics{"com.orvane.Optics2", "/com/orvane/Optics0", "com.orvane.DayNight1", "GetDayNight"};
const Service snr{"com.orvane.Optd.ch0", "/com/orvane/Optd/SNRBlock", "org.freedesktop.DBus.Properties", "Get"};

struct State {
  Service service = optics;
  std::string text = "day";
  std::vector<double> values;
  std::string error;  // the call fails with this error name when set
  bool stuck = false;
  uint32_t calls = 0;
  std::vector<sd_bus_message*> unanswered;
};

int answer(sd_bus_message* call, State& state) {
  // Counted before anything else, so calls that fail or stay unanswered are included. A request
  // for an unknown property is not, as onCall refuses it earlier.
  ++state.calls;
  if (state.stuck) {
    // The extra reference keeps the message after the handler returns. Returning 1 marks the call
    // as handled, so sd-bus sends no reply of its own and the caller waits for its timeout.
    state.unanswered.push_back(sd_bus_message_ref(call));
    return 1;
  }
  if (!state.error.empty()) return sd_bus_reply_method_errorf(call, state.error.c_str(), "configured failure");
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  if (state.service.name == optics.name) {
    if (r >= 0) r = sd_bus_message_append(reply, "s", state.text.c_str());
  } else {
    // The standard property getter returns its value inside a variant, so the array is wrapped in
    // one.
    if (r >= 0) r = sd_bus_message_open_container(reply, SD_BUS_TYPE_VARIANT, "ad");
    if (r >= 0) r = sd_bus_message_append_array(reply, 'd', state.values.data(), state.values.size() * sizeof(double));
    if (r >= 0) r = sd_bus_message_close_container(reply);
  }
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  // 0 would mean that the call was not handled, so success is always reported as 1.
  return r < 0 ? r : 1;
}

// A setter stores its value only after a successful read, so a malformed argument leaves the State
// as it was. The setters share the empty reply at the end, while GetCallCount returns its own.
int control(sd_bus_message* call, State& state, const char* member) {
  int r = 0;
  if (std::strcmp(member, "SetText") == 0) {
    const char* text = nullptr;
    r = sd_bus_message_read(call, "s", &text);
    if (r >= 0) state.text = text;
  } else if (std::strcmp(member, "SetValues") == 0) {
    const void* data = nullptr;
    size_t size = 0;
    r = sd_bus_message_read_array(call, 'd', &data, &size);
    if (r >= 0) {
      const double* values = static_cast<const double*>(data);
      // size is in bytes, so 24 give three values. assign copies them out of the message, which
      // owns data.
      state.values.assign(values, values + size / sizeof(double));
    }
  } else if (std::strcmp(member, "SetError") == 0) {
    const char* name = nullptr;
    r = sd_bus_message_read(call, "s", &name);
    if (r >= 0) state.error = name;
  } else if (std::strcmp(member, "SetStuck") == 0) {
    // sd-bus stores a D-Bus boolean as an int, so a bool variable would be too small.
    int stuck = 0;
    r = sd_bus_message_read(call, "b", &stuck);
    if (r >= 0) state.stuck = stuck != 0;
  } else if (std::strcmp(member, "GetCallCount") == 0) {
    return sd_bus_reply_method_return(call, "u", state.calls);
  } else {
    return 0;
  }
  if (r < 0) return r;
  return sd_bus_reply_method_return(call, "");
}

int onCall(sd_bus_message* call, void* userdata, sd_bus_error*) {
  State& state = *static_cast<State*>(userdata);
  uint8_t type = 0;
  if (sd_bus_message_get_type(call, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL) return 0;
  const char* interface = sd_bus_message_get_interface(call);
  const char* member = sd_bus_message_get_member(call);
  if (interface == nullptr || member == nullptr) return 0;
  if (std::strcmp(interface, controlInterface) == 0) return control(call, state, member);
  if (std::strcmp(interface, state.service.interface) != 0 || std::strcmp(member, state.service.member) != 0) return 0;
  if (state.service.name == snr.name) {
    const char* iface = nullptr;
    const char* property = nullptr;
    // The getter's arguments are an interface name and a property name. The first is read only to
    // reach the second and is not compared.
    if (sd_bus_message_read(call, "ss", &iface, &property) < 0 || std::strcmp(property, "SNRBlock") != 0) {
      return sd_bus_reply_method_errorf(call, SD_BUS_ERROR_UNKNOWN_PROPERTY, "no such property");
    }
  }
  return answer(call, state);
}

int fail(const char* what, int r) {
  std::fprintf(stderr, "scene-service-standin: %s: %s\n", what, std::strerror(-r));
  return 1;
}

int serve(State& state) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return fail("cannot open the system bus", r);
  // With a vtable, sd-bus would answer the standard property interface itself. A plain object
  // handler sees those calls, so they can be counted, failed or held back.
  r = sd_bus_add_object(bus, nullptr, state.service.path, onCall, &state);
  if (r < 0) return fail("cannot add the object", r);
  // Requested only once the object is in place, because clients may call as soon as the name is
  // owned.
  r = sd_bus_request_name(bus, state.service.name, 0);
  if (r < 0) return fail("cannot own the service name", r);
  std::printf("ready\n");
  // Needed when standard output is a pipe, where the line would otherwise stay in the buffer and
  // the parent would keep waiting.
  std::fflush(stdout);
  for (;;) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) return fail("bus failed", r);
    // Work may still be queued after a positive result; waiting is right only once processing
    // returns 0.
    if (r > 0) continue;
    r = sd_bus_wait(bus, UINT64_MAX);
    if (r < 0 && r != -EINTR) return fail("bus wait failed", r);
  }
}

int usage(const char* program) {
  std::fprintf(stderr, "usage: %s --service optics|snr [--text TEXT] [--values V1,V2,...]\n", program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  State state;
  bool serviceGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--service" && i + 1 < argc) {
      const std::string which = argv[++i];
      if (which != "optics" && which != "snr") return usage(argv[0]);
      state.service = which == "optics" ? optics : snr;
      serviceGiven = true;
    } else if (arg == "--text" && i + 1 < argc) {
      state.text = argv[++i];
    } else if (arg == "--values" && i + 1 < argc) {
      // Splits at the commas, so "1.5,2" gives 1.5 and 2. strtod yields 0 for a piece that does
      // not start with a number.
      std::stringstream list(argv[++i]);
      std::string item;
      while (std::getline(list, item, ',')) state.values.push_back(std::strtod(item.c_str(), nullptr));
    } else {
      return usage(argv[0]);
    }
  }
  // State defaults to optics, but the service must still be named explicitly.
  if (!serviceGiven) return usage(argv[0]);
  return serve(state);
}
