// libFuzzer target: the text of "/etc/trackmerge/config.json" as the daemon
// reads it. Syntax and type errors may throw; nothing else may go wrong.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "ovk/sys/Log.h"
#include "trackmerge/core/Configuration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ovk::log::CaptureForTest quiet;
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("trackmerge-config-fuzz-" + std::to_string(getpid()) + ".json");
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                 static_cast<std::streamsize>(size));
  trackmerge::loadConfiguration(path);
  quiet.clear();
  return 0;
}
