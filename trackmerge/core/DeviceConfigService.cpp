#include "trackmerge/core/DeviceConfigService.h"

#include <syslog.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "ovk/sys/DevicePath.h"
#include "ovk/sys/Log.h"
#include "trackmerge/core/SystemHelpers.h"

namespace {

const char* const kUnitSourceDirectory = "/usr/share/trackmerge/";
const char* const kUnitTargetDirectory = "/etc/dev-conf/conf-units/";
const char* const kUnitGroup = "device-config";

}  // namespace

bool installConfUnitFile(const std::string& name) {
  std::ifstream source(ovk::devicePath(kUnitSourceDirectory + name));
  if (!source.is_open()) return false;
  const std::string target = ovk::devicePath(kUnitTargetDirectory + name);
  try {
    AtomicFileWriter writer(target, 0600);
    for (std::string line; std::getline(source, line);) {
      writer.write(line);
      writer.write("\n");
    }
    writer.commit();
  } catch (const std::runtime_error& error) {
    ovk::log::write(LOG_INFO, "%s\n", error.what());
    return false;
  }
  if (!setGroup(target, kUnitGroup)) return false;
  return setPermissions(target, 0640);
}

bool removeConfUnitFile(const std::string& name) {
  const std::filesystem::path target = ovk::devicePath(kUnitTargetDirectory + name);
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(target, error))) return true;
  return std::filesystem::remove(target, error);
}

ConfigurationAdapter::ConfigurationAdapter(const Configuration&, const std::string&) {}
