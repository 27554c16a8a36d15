// libFuzzer target: a plate-reader event as its values reach the adapter,
// one "key=value" a line. Any input parses or is refused; nothing else.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "trackmerge/core/TarvoInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> values;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    start = end + 1;
  }
  trackmerge::parseTarvoEvent(
      [&](const char* key) -> std::optional<std::string> {
        const auto found = values.find(key);
        if (found == values.end()) return std::nullopt;
        return found->second;
      },
      [](int64_t systemMicroseconds) { return systemMicroseconds; });
  return 0;
}
