/*
 * Reads simulated-device settings afresh from disk on each lookup, scanning the lines in order
 * until one sets the wanted name.
 */
#include "platform/simconf/SimConf.h"

#include <fstream>

#include "ovk/sys/DevicePath.h"

namespace simconf {

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  if (!ovk::hasDeviceRoot()) return lines;
  std::ifstream in(ovk::devicePath(path));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::optional<std::string> nameOf(const std::string& line) {
  const auto equals = line.find('=');
  if (line.empty() || line[0] == '#' || equals == std::string::npos) return std::nullopt;
  return line.substr(0, equals);
}

std::optional<std::string> lookUp(const std::string& path, const std::string& name) {
  for (const std::string& line : readLines(path)) {
    // The name ends at the first '=', so for "A=b=c" the name is "A" and skipping size 1 plus the
    // '=' leaves "b=c".
    if (nameOf(line) == name) return line.substr(name.size() + 1);
  }
  return std::nullopt;
}

}  // namespace simconf
