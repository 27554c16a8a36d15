/*
 * Starts a scene service as a child process and steers it with D-Bus calls. The two start
 * functions store the name and path of their service, and the control methods address it by these.
 * Each control method hands a lambda to withBus, which opens a connection, runs it and closes the
 * connection again, so nothing is kept open between calls. The object owns the process but not the
 * bus, so the PrivateBus has to outlive it.
 */
#include "platform/sceneservices/SceneServices.h"

#include <systemd/sd-bus.h>

#include <sstream>
#include <stdexcept>

namespace sceneservices {

namespace {

// Runs one control call on a connection of its own.
template <typename Fn>
void withBus(const std::string& address, const char* what, Fn fn) {
  // r carries the first failure past the remaining steps to the clean-up, so fn never runs on a
  // connection that did not start.
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  if (r >= 0) r = fn(bus, &error);
  const std::string message = error.message != nullptr ? error.message : "";
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  if (r < 0) throw std::runtime_error(std::string("control call ") + what + " failed: " + message);
}

// Both services are steered through this one interface, so the methods below differ between them
// only in name_ and path_.
const char* const control = "com.orvane.StandIn.Control";

}  // namespace

// name and path are kept as bare pointers, so they must outlive the object; the start functions
// pass string literals.
SceneService::SceneService(std::unique_ptr<regionalsettings::ChildProcess> process, std::string address,
                           const char* name, const char* path)
    : process_(std::move(process)), address_(std::move(address)), name_(name), path_(path) {}

std::unique_ptr<SceneService> SceneService::startOptics(const regionalsettings::PrivateBus& bus,
                                                        const std::string& text) {
  auto process = bus.startStandIn({SW_SCENE_SERVICE_STANDIN, "--service", "optics", "--text", text});
  // make_unique cannot reach the private constructor, hence the plain new.
  return std::unique_ptr<SceneService>(
      new SceneService(std::move(process), bus.address(), "com.orvane.Optics2", "/com/orvane/Optics0"));
}

std::unique_ptr<SceneService> SceneService::startSnr(const regionalsettings::PrivateBus& bus,
                                                     const std::vector<double>& values) {
  std::vector<std::string> args = {SW_SCENE_SERVICE_STANDIN, "--service", "snr"};
  if (!values.empty()) {
    std::ostringstream list;
    // 17 significant digits are enough for a finite double to come back exactly when parsed: 0.1
    // is written as 0.10000000000000001.
    list.precision(17);
    for (size_t i = 0; i < values.size(); ++i) list << (i ? "," : "") << values[i];
    args.push_back("--values");
    args.push_back(list.str());
  }
  auto process = bus.startStandIn(args);
  return std::unique_ptr<SceneService>(
      new SceneService(std::move(process), bus.address(), "com.orvane.Optd.ch0", "/com/orvane/Optd/SNRBlock"));
}

void SceneService::setText(const std::string& text) const {
  withBus(address_, "SetText", [&](sd_bus* bus, sd_bus_error* error) {
    return sd_bus_call_method(bus, name_, path_, control, "SetText", error, nullptr, "s", text.c_str());
  });
}

void SceneService::setValues(const std::vector<double>& values) const {
  withBus(address_, "SetValues", [&](sd_bus* bus, sd_bus_error* error) {
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus, &call, name_, path_, control, "SetValues");
    // The size is in bytes, not elements: three values make 24.
    if (r >= 0) r = sd_bus_message_append_array(call, 'd', values.data(), values.size() * sizeof(double));
    if (r >= 0) r = sd_bus_call(bus, call, 0, error, nullptr);
    sd_bus_message_unref(call);
    return r;
  });
}

void SceneService::setError(const std::string& errorName) const {
  withBus(address_, "SetError", [&](sd_bus* bus, sd_bus_error* error) {
    return sd_bus_call_method(bus, name_, path_, control, "SetError", error, nullptr, "s", errorName.c_str());
  });
}

void SceneService::setStuck(bool stuck) const {
  withBus(address_, "SetStuck", [&](sd_bus* bus, sd_bus_error* error) {
    // sd-bus takes a D-Bus boolean as an int among its variable arguments.
    return sd_bus_call_method(bus, name_, path_, control, "SetStuck", error, nullptr, "b", static_cast<int>(stuck));
  });
}

uint32_t SceneService::callCount() const {
  uint32_t count = 0;
  withBus(address_, "GetCallCount", [&](sd_bus* bus, sd_bus_error* error) {
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, name_, path_, control, "GetCallCount", error, &reply, "");
    // Runs while the reply is still held. If the call or this read fails, withBus throws, so the
    // initial 0 is never returned in place of a real count.
    if (r >= 0) r = sd_bus_message_read(reply, "u", &count);
    sd_bus_message_unref(reply);
    return r;
  });
  return count;
}

}  // namespace sceneservices
