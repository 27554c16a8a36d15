// libFuzzer target: the request text of a configuration-service Set, as it
// arrives over D-Bus, for the whole-unit path and for one property.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ovk/sys/Log.h"
#include "trackmerge/core/DeviceConfigService.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ovk::log::CaptureForTest quiet;
  const std::string request(reinterpret_cast<const char*>(data), size);
  for (const char* path : {"", "margin", "remove_unclassified_objects"}) {
    trackmerge::Configuration configuration = trackmerge::getDefaultConfiguration();
    const trackmerge::Configuration before = configuration;
    if (trackmerge::applySetRequest(path, request, configuration) && configuration != before) __builtin_trap();
  }
  quiet.clear();
  return 0;
}
