/*
 * Reads the supported texts into a set sorted by major and minor, filled by the constructor alone,
 * and answers the lookups by walking that set.
 */
#include "api/version/API_VersionHandler.h"

namespace scw {

API_VersionHandler::API_VersionHandler(const std::set<std::string>& supported) {
  for (const std::string& text : supported) {
    API_Version version(text);
    if (!version.isValid()) {
      valid = false;
      return;
    }
    // Equal numbers make one entry and the first text in string order stays: of "01.1" and "1.1"
    // that is "01.1".
    versions.insert(version);
  }
}

bool API_VersionHandler::isSupported(const API_Version& version) const {
  if (!version.isValid()) return false;
  for (const API_Version& supported : versions) {
    // 1.3 passes because 1.6 has its major and no smaller minor; 1.7 finds no such entry.
    if (supported.getMajor() == version.getMajor() && supported.getMinor() >= version.getMinor()) return true;
  }
  return false;
}

API_Version API_VersionHandler::getHighestSupportedVersion(int major) const {
  return findHighestSupportedVersion(major);
}

API_Version API_VersionHandler::findHighestSupportedVersion(int major) const {
  // From the greatest down, so the first match has the highest minor.
  for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
    if (it->getMajor() == major) return *it;
  }
  return API_Version();
}

API_Version API_VersionHandler::getHighestSupportedVersion() const {
  if (versions.empty()) return API_Version();
  return *versions.rbegin();
}

std::vector<API_Version> API_VersionHandler::getSupportedVersions(const API_Version& upTo) const {
  std::vector<API_Version> result;
  for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
    if (*it <= upTo) result.push_back(*it);
  }
  return result;
}

std::string API_VersionHandler::toString() const {
  std::string text;
  for (const API_Version& version : versions) text += version.getText() + " ";
  return text;
}

}  // namespace scw
