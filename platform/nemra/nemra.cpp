/*
 * Simulates an inference service client from a configuration file that is read once per connect.
 * nemraConnect builds a connection owning its devices, the listing and name calls hand out
 * pointers into it, and nemraDisconnect frees it all, so lists, devices and names must not be used
 * afterwards. Failures go through setError, whose result the caller releases with nemraClearError.
 */
#include "platform/nemra/nemra.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ovk/sys/DevicePath.h"

struct NemraDevice {
  std::string name;
  bool nameReadable = true;
};

struct NemraConnection {
  bool listFails = false;
  std::vector<std::unique_ptr<NemraDevice>> devices;
  // Plain pointers into devices, filled once at connect so that the array given to callers stays
  // put.
  std::vector<const NemraDevice*> list;
};

namespace {

enum ErrorCode { ServiceUnavailable = 1, ListFailed = 2, NameUnavailable = 3 };

// A caller that passes null gets no error object, so nothing is allocated that it could not free.
void setError(NemraError** error, int code, const char* message) {
  if (error == nullptr) return;
  auto* created = static_cast<NemraError*>(std::malloc(sizeof(NemraError)));
  created->code = code;
  created->message = strdup(message);
  *error = created;
}

}  // namespace

extern "C" {

bool nemraConnect(NemraConnection** connection, NemraError** error) {
  auto made = std::make_unique<NemraConnection>();
  std::ifstream conf(ovk::devicePath("/sim/inference.conf"));
  std::string line;
  while (std::getline(conf, line)) {
    // Ends the connect at once; the caller's connection pointer is left untouched and devices read
    // so far are freed.
    if (line == "service=down") {
      setError(error, ServiceUnavailable, "Inference service not reachable");
      return false;
    }
    if (line == "list=fail") made->listFails = true;
    if (line == "device-unnamed")
      made->devices.push_back(std::make_unique<NemraDevice>(NemraDevice{"", false}));
    // Matches the prefix only, and substr(7) drops "device=": "device=cpu" is named "cpu".
    if (line.rfind("device=", 0) == 0)
      made->devices.push_back(std::make_unique<NemraDevice>(NemraDevice{line.substr(7)}));
  }
  for (const auto& device : made->devices) made->list.push_back(device.get());
  *connection = made.release();
  return true;
}

const NemraDevice** nemraListDevices(NemraConnection* connection, size_t* count, NemraError** error) {
  if (connection == nullptr || connection->listFails) {
    setError(error, ListFailed, "Could not list inference devices");
    return nullptr;
  }
  *count = connection->list.size();
  // A valid pointer even for no devices: null means failure.
  static const NemraDevice* none[1] = {nullptr};
  return connection->list.empty() ? none : connection->list.data();
}

const char* nemraGetDeviceName(const NemraDevice* device, NemraError** error) {
  if (device == nullptr || !device->nameReadable) {
    setError(error, NameUnavailable, "Device name not available");
    return nullptr;
  }
  return device->name.c_str();
}

void nemraClearError(NemraError** error) {
  if (error == nullptr || *error == nullptr) return;
  std::free((*error)->message);
  std::free(*error);
  *error = nullptr;
}

// Sets the caller's pointer to null, so a second call returns false.
bool nemraDisconnect(NemraConnection** connection, NemraError** /*error*/) {
  if (connection == nullptr || *connection == nullptr) return false;
  delete *connection;
  *connection = nullptr;
  return true;
}

}  // extern "C"
