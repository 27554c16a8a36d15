/*
 * Serves named parameters from a conf file on the simulated device and lets tests edit that file.
 * Reads and edits meet only there: a handle holds no parameters, so a change shows at the next
 * read through any handle. Separate error codes tell a missing file from a missing name.
 */
#include "platform/ovparameter/ovparameter.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ovk/sys/DevicePath.h"
#include "platform/simconf/SimConf.h"

struct _OVParameter {
  gchar* app_name;
};

namespace {

const char* const confPath = "/sim/parameters.conf";

void rewrite(const std::string& name, const std::optional<std::string>& value) {
  std::vector<std::string> lines = simconf::readLines(confPath);
  std::vector<std::string> kept;
  for (const std::string& line : lines) {
    // Every line of that name is dropped before the new one is appended, so with root.A=1 and
    // root.B=2, setting root.A to 3 leaves root.B=2, then root.A=3.
    if (simconf::nameOf(line) != name) kept.push_back(line);
  }
  if (value) kept.push_back(name + "=" + *value);
  const std::filesystem::path path = ovk::devicePath(confPath);
  std::filesystem::create_directories(path.parent_path());
  // Truncation empties the file, so its lines must have been read by now.
  std::ofstream out(path, std::ios::trunc);
  for (const std::string& line : kept) out << line << '\n';
}

}  // namespace

GQuark ov_parameter_error_quark(void) {
  return g_quark_from_static_string("ov-parameter-error-quark");
}

OVParameter* ov_parameter_new(const gchar* app_name, GError** /*error*/) {
  OVParameter* handle = g_new0(OVParameter, 1);
  handle->app_name = g_strdup(app_name != nullptr ? app_name : "");
  return handle;
}

gboolean ov_parameter_get(OVParameter* handle, const gchar* name, gchar** value, GError** error) {
  if (handle == nullptr || name == nullptr || value == nullptr) {
    g_set_error(error, OV_PARAMETER_ERROR, OV_PARAMETER_ERROR_INVALID_ARGUMENT, "Invalid argument");
    return FALSE;
  }
  std::error_code ignored;
  // Checked before the lookup, whose empty result would not tell a missing file from a missing
  // name.
  if (!std::filesystem::exists(ovk::devicePath(confPath), ignored)) {
    g_set_error(error, OV_PARAMETER_ERROR, OV_PARAMETER_ERROR_UNAVAILABLE, "Parameter service not available");
    return FALSE;
  }
  std::optional<std::string> found = simconf::lookUp(confPath, name);
  if (!found) {
    g_set_error(error, OV_PARAMETER_ERROR, OV_PARAMETER_ERROR_NOT_FOUND, "Parameter %s not found", name);
    return FALSE;
  }
  *value = g_strdup(found->c_str());
  return TRUE;
}

void ov_parameter_free(OVParameter* handle) {
  if (handle == nullptr) return;
  g_free(handle->app_name);
  g_free(handle);
}

namespace ovparameter {
void setForTest(const std::string& name, const std::string& value) {
  rewrite(name, value);
}
// The file is written even when no line matched, so removing from a missing file creates an empty
// one.
void removeForTest(const std::string& name) {
  rewrite(name, std::nullopt);
}
}  // namespace ovparameter
