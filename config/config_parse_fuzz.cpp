// Fuzz target: a configuration document as the HTTP API and the stored file
// hand it over, through the parse with its validation and pruning.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/json/Json.h"
#include "config/ConfigParser.h"
#include "config/FuzzParser.h"
#include "ovk/sys/Log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const scw::ConfigParser parser = scw::makeFuzzParser();
  const ovk::log::CaptureForTest quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Json::Ptr document = Json::decode(text.c_str());
  const scw::ConfigParseResult result = parser.parse(document.get());
  (void)result.configuration.getAllScenarios();
  return 0;
}
