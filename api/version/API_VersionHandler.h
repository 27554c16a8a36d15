// The supported API versions and the lookups the HTTP handlers make on them.
//
//   API_VersionHandler versions(supportedApiVersions);      // "1.0" ... "1.6"
//   versions.isSupported(API_Version("1.3"))                 gives true
//   versions.getHighestSupportedVersion(1).getText()         gives "1.6"
//   versions.toString()                                      gives "1.0 1.1 ... 1.6 "
//
// A set with a text that does not read makes the handler invalid; it keeps
// the versions read before that text.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "api/version/API_Version.h"

namespace scw {

class API_VersionHandler {
 public:
  // Empty and valid.
  API_VersionHandler() = default;
  explicit API_VersionHandler(const std::set<std::string>& supported);

  bool isValid() const { return valid; }

  // A valid version with a supported major and a minor up to that major's highest.
  bool isSupported(const API_Version& version) const;

  // The supported version with that major and the highest minor; the invalid
  // version when none has that major.
  API_Version getHighestSupportedVersion(int major) const;
  API_Version findHighestSupportedVersion(int major) const;
  // The greatest supported version; the invalid version when there is none.
  API_Version getHighestSupportedVersion() const;

  // Every supported version up to the given one, highest first.
  std::vector<API_Version> getSupportedVersions(const API_Version& upTo) const;

  // The texts in ascending order, each followed by a blank.
  std::string toString() const;

 private:
  std::set<API_Version> versions;
  bool valid = true;
};

}  // namespace scw
