// Fuzzes the radar-video fusion configuration parser with whole documents.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "ovk/sys/Log.h"
#include "radar/config/RadarVideoFusionConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static, so the capture is set up once and outlives each input; clearing it per run keeps lines
  // of earlier inputs from piling up.
  static ovk::log::CaptureForTest quiet;
  quiet.clear();
  try {
    scw::RadarVideoFusion::Config::parse_json_string(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
  }
  return 0;
}
