// The fusion configuration document as read from the package: any bytes
// either parse or fail with an exception.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "fusion/FusionConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const JsonNode root = JsonNode::fromString(std::string(reinterpret_cast<const char*>(data), size));
    scw::FusionConfig::parse(root);
  } catch (const std::exception&) {
  }
  return 0;
}
