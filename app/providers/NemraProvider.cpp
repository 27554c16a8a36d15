/*
 * Asks the inference service which devices it has and turns the answer into analytics values and
 * one feature flag. Both provide methods go through isCnnLite, which opens and closes its own
 * connection on each call, so nothing is kept between calls. When the connection fails, it throws
 * before the callback runs.
 */
#include "app/providers/NemraProvider.h"

#include <set>
#include <stdexcept>
#include <string>

#include "ovk/sys/Log.h"
#include "platform/nemra/nemra.h"

namespace scw {
namespace {

const std::set<std::string> fullModelDevices = {"orvane-k8-dlpu-native", "mt-dlpu-native", "mt-dlpu-tflite",
                                                "google-edge-tpu-tflite", "ambarella-cvflow"};

}  // namespace

// Assumes the light model until a listed device proves otherwise: an unlisted name followed by
// "ambarella-cvflow" gives false at the second device.
bool NemraProvider::isCnnLite() {
  NemraConnection* connection = nullptr;
  if (!nemraConnect(&connection, nullptr)) throw std::runtime_error("Unable to resolve detector type");

  NemraError* error = nullptr;
  size_t count = 0;
  const NemraDevice** devices = nemraListDevices(connection, &count, &error);
  // Without a device list the camera counts as light instead of failing. This path returns early,
  // so it must clear the error and disconnect itself.
  if (devices == nullptr) {
    ovk::log::write(LOG_WARNING, "No nemra devices found.\n");
    nemraClearError(&error);
    nemraDisconnect(&connection, nullptr);
    return true;
  }

  bool cnnLite = true;
  for (size_t i = 0; i < count; ++i) {
    const char* name = nemraGetDeviceName(devices[i], &error);
    if (name == nullptr) {
      // One unreadable device must not hide a full-model device after it.
      ovk::log::write(LOG_WARNING, "Could not retrieve nemra device name at index %zu (%d): %s\n\n", i,
                      error != nullptr ? error->code : 0, error != nullptr ? error->message : "");
      nemraClearError(&error);
      continue;
    }
    if (fullModelDevices.count(name) > 0) {
      cnnLite = false;
      break;
    }
  }
  nemraDisconnect(&connection, nullptr);
  return cnnLite;
}

bool NemraProvider::isServiceUp() {
  NemraConnection* connection = nullptr;
  if (!nemraConnect(&connection, nullptr)) return false;
  nemraDisconnect(&connection, nullptr);
  return true;
}

void NemraProvider::provide(std::function<void(AnalyticsCapabilities&)> callback) {
  AnalyticsCapabilities analytics;
  const bool cnnLite = isCnnLite();
  analytics.cnnLite = cnnLite;
  analytics.subclassesAvailable = !cnnLite;
  callback(analytics);
}

void NemraProvider::provide(std::function<void(FeatureFlags&)> callback) {
  FeatureFlags flags;
  // On a full-model camera the flag stays unset, which leaves the decision to other providers.
  if (isCnnLite()) {
    flags.isOccupancyInAreaEnabled.isExposed = true;
    flags.isOccupancyInAreaEnabled.alwaysOn = false;
  }
  callback(flags);
}

}  // namespace scw
