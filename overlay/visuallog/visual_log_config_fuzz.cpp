// Fuzzes the visual-log configuration parser with any file content: it must
// never throw, and whatever it returns must answer for a few names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "overlay/visuallog/VisualLogConsumers.h"

namespace {

const std::string& configPath() {
  static const std::string path = [] {
    char pattern[] = "/tmp/visual-log-config-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) std::abort();
    unsetenv("DEVICE_ROOT");
    return std::string(made) + "/visual_log_config.json";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::ofstream(configPath(), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  const scw::VisualLogConfig config = scw::VisualLogConfigParser(configPath()).parse();
  int matched = 0;
  for (const char* name : {"", "scenario", "scenario.motion", "fusion.kinet"}) {
    matched += config.tagFilter.isTagNameMatched(name) ? 1 : 0;
  }
  return matched & 0;
}
