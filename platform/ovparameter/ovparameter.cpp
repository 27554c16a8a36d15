#include "platform/ovparameter/ovparameter.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ovk/sys/DevicePath.h"

struct _OVParameter {
  gchar* app_name;
};

namespace {

const char* const confPath = "/sim/parameters.conf";

bool hasDeviceRoot() {
  const char* root = std::getenv("DEVICE_ROOT");
  return root != nullptr && *root != '\0';
}

std::vector<std::string> readLines() {
  std::vector<std::string> lines;
  if (!hasDeviceRoot()) return lines;
  std::ifstream in(ovk::devicePath(confPath));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The parameter's name on a "name=value" line, or nothing for comments and
// lines without '='.
std::optional<std::string> nameOf(const std::string& line) {
  const auto equals = line.find('=');
  if (line.empty() || line[0] == '#' || equals == std::string::npos) return std::nullopt;
  return line.substr(0, equals);
}

std::optional<std::string> lookUp(const std::string& name) {
  for (const std::string& line : readLines()) {
    if (nameOf(line) == name) return line.substr(name.size() + 1);
  }
  return std::nullopt;
}

void rewrite(const std::string& name, const std::optional<std::string>& value) {
  std::vector<std::string> lines = readLines();
  std::vector<std::string> kept;
  for (const std::string& line : lines) {
    if (nameOf(line) != name) kept.push_back(line);
  }
  if (value) kept.push_back(name + "=" + *value);
  const std::filesystem::path path = ovk::devicePath(confPath);
  std::filesystem::create_directories(path.parent_path());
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
  std::optional<std::string> found = lookUp(name);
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
void removeForTest(const std::string& name) {
  rewrite(name, std::nullopt);
}
}  // namespace ovparameter
