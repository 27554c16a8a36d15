#include "platform/cameraservices/CameraServices.h"

#include <systemd/sd-bus.h>

namespace cameraservices {

namespace {

// The control methods differ only in the member name; service, object path and interface are the
// same for them all.
privatebus::Method control(const char* member) {
  return {"com.orvane.Standin1", "/com/orvane/Standin1", "com.orvane.Standin1.Control", member};
}

}  // namespace

Standin::Standin(const privatebus::PrivateBus& bus, const std::vector<std::string>& options) : address_(bus.address()) {
  // The program comes first and the options follow in the order given.
  std::vector<std::string> args = {SW_CAMERA_SERVICES_STANDIN};
  args.insert(args.end(), options.begin(), options.end());
  process_ = privatebus::startStandin(args);
}

void Standin::setRotation(int channel, int degrees) const {
  privatebus::call(address_, control("SetRotation"), [&](sd_bus_message* call) {
    // The arguments are variadic and must match the signature exactly, hence the casts to 32 bits
    // for "ii".
    return sd_bus_message_append(call, "ii", static_cast<int32_t>(channel), static_cast<int32_t>(degrees));
  });
}

void Standin::removeChannel(int channel) const {
  privatebus::call(address_, control("RemoveChannel"),
                   [&](sd_bus_message* call) { return sd_bus_message_append(call, "i", static_cast<int32_t>(channel)); });
}

void Standin::setFlag(const std::string& name, bool enabled) const {
  privatebus::call(address_, control("SetFlag"), [&](sd_bus_message* call) {
    // sd-bus takes a boolean "b" as an int, not as a C++ bool.
    return sd_bus_message_append(call, "sb", name.c_str(), static_cast<int>(enabled));
  });
}

void Standin::emitFeaturesSet(const std::vector<std::string>& names) const {
  privatebus::call(address_, control("EmitFeaturesSet"), [&](sd_bus_message* call) {
    // After the first error the remaining steps are skipped and that error is returned. No names
    // at all give an empty array.
    int r = sd_bus_message_open_container(call, 'a', "s");
    for (const auto& name : names) {
      if (r >= 0) r = sd_bus_message_append(call, "s", name.c_str());
    }
    if (r >= 0) r = sd_bus_message_close_container(call);
    return r;
  });
}

void Standin::failGet(const std::string& errorName) const {
  privatebus::call(address_, control("FailGet"),
                   [&](sd_bus_message* call) { return sd_bus_message_append(call, "s", errorName.c_str()); });
}

void Standin::holdGet(bool hold) const {
  privatebus::call(address_, control("HoldGet"),
                   [&](sd_bus_message* call) { return sd_bus_message_append(call, "b", static_cast<int>(hold)); });
}

void Standin::setUnitState(const std::string& activeState, const std::string& subState) const {
  privatebus::call(address_, control("SetUnitState"), [&](sd_bus_message* call) {
    // Both arguments are strings, so the bus would not notice if they were swapped: the active
    // state goes first.
    return sd_bus_message_append(call, "ss", activeState.c_str(), subState.c_str());
  });
}

}  // namespace cameraservices
