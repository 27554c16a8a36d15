// Fuzzes the status log step with any content at "/tmp/seriallink0.log":
// load, count and save must neither crash nor leave a file that the next
// count cannot read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "linktools/StatusLog.h"

namespace {

std::filesystem::path deviceRoot() {
  static const std::filesystem::path root = [] {
    char pattern[] = "/tmp/status-log-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) std::abort();
    setenv("DEVICE_ROOT", made, 1);
    std::filesystem::create_directories(std::filesystem::path(made) / "tmp");
    return std::filesystem::path(made);
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path path = deviceRoot() / "tmp/seriallink0.log";
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                 static_cast<std::streamsize>(size));
  const int status = size > 0 ? data[0] % 6 : 1;
  if (linktools::countStatus(0, status) && !linktools::countStatus(0, status)) std::abort();
  return 0;
}
