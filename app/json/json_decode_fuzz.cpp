// Fuzz target: a JSON text as the HTTP endpoints decode it, and its dump.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/json/Json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const Json::Ptr value = Json::decode(text.c_str());
  if (!value) return 0;
  // What was accepted dumps to a text that decodes again.
  const std::string dumped = Json::dumpToString(value);
  if (!Json::decode(dumped.c_str())) __builtin_trap();
  return 0;
}
