// Fuzz target: the metadata-overlay options document, as the HTTP API and
// the stored file hand it over.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/status/CGI_Exception.h"
#include "config/MetadataOverlayOptions.h"
#include "ovk/sys/Log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ovk::log::CaptureForTest quiet;
  try {
    (void)scw::MetadataOverlayOptionsParser::parse(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const scw::CGI_Exception&) {
  }
  return 0;
}
