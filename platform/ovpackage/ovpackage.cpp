#include "platform/ovpackage/ovpackage.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "ovk/sys/DevicePath.h"

namespace {

std::atomic<bool> failing{false};

std::optional<std::string> lookUpConfFile(const std::string& key) {
  const char* root = std::getenv("DEVICE_ROOT");
  if (root == nullptr || *root == '\0') return std::nullopt;
  std::ifstream in(ovk::devicePath("/sim/package.conf"));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto equals = line.find('=');
    if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
    if (line.compare(0, equals, key) == 0 && equals == key.size()) return line.substr(equals + 1);
  }
  return std::nullopt;
}

}  // namespace

GQuark ov_package_error_quark(void) {
  return g_quark_from_static_string("ov-package-error-quark");
}

gboolean ov_package_get(const gchar* key, gchar** value, GError** error) {
  if (key == nullptr || value == nullptr) {
    g_set_error(error, OV_PACKAGE_ERROR, 1, "Invalid argument");
    return FALSE;
  }
  if (failing.load()) {
    g_set_error(error, OV_PACKAGE_ERROR, 0, "No value for %s", key);
    return FALSE;
  }
  std::optional<std::string> found = lookUpConfFile(key);
  if (!found && std::string(key) == "APPNAME") found = program_invocation_short_name;
  if (!found) {
    g_set_error(error, OV_PACKAGE_ERROR, 0, "No value for %s", key);
    return FALSE;
  }
  *value = g_strdup(found->c_str());
  return TRUE;
}

namespace ovpackage {
void failLookupsForTest(bool fail) {
  failing.store(fail);
}
}  // namespace ovpackage
