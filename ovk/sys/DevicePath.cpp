/*
 * Puts the DEVICE_ROOT directory in front of absolute paths, reading the environment anew on each
 * call so that a changed value applies at once.
 */
#include "ovk/sys/DevicePath.h"

#include <cstdlib>

namespace ovk {

std::string devicePath(const std::string& path) {
  const char* root = std::getenv("DEVICE_ROOT");
  if (root == nullptr || *root == '\0' || path.empty() || path.front() != '/') return path;
  // Trailing slashes go because the path brings its own: "/tmp/sim/" and "/etc/x" give
  // "/tmp/sim/etc/x".
  std::string prefixed(root);
  while (!prefixed.empty() && prefixed.back() == '/') prefixed.pop_back();
  return prefixed + path;
}

bool hasDeviceRoot() {
  const char* root = std::getenv("DEVICE_ROOT");
  return root != nullptr && *root != '\0';
}

}  // namespace ovk
