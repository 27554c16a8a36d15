// libFuzzer target: a fusion configuration text. Faults must end in the
// logged plain exception; nothing else may go wrong.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "ovk/sys/Log.h"
#include "trackmerge/tracking/NN_FusionConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ovk::log::CaptureForTest quiet;
  try {
    trackmerge::NN_FusionConfig::parse(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
  }
  quiet.clear();
  return 0;
}
