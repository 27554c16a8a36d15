/*
 * Answers package lookups from the simulated device's conf file, with the program's own name as
 * fallback for one key and a process-wide switch that makes lookups fail.
 */
#include "platform/ovpackage/ovpackage.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/simconf/SimConf.h"

namespace {

std::atomic<bool> failing{false};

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
  std::optional<std::string> found = simconf::lookUp("/sim/package.conf", key);
  // An entry in the file wins; only a missing APPNAME takes the program's name without its
  // directory, so a program run as /usr/bin/demo answers demo.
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
