// The classification threshold methods of the HTTP API:
// "getClassificationThresholds" answers the "classificationAnalyzer" section
// of the product's fusion configuration file, "setClassificationThresholds"
// replaces its "classScorePrecisionThresholds" list there. The fusion reads
// the file at start-up, so a new list takes effect at the next start.
//
// The list is stored as an array of entries (an object's entries in key
// order) or null, each "precision" narrowed to single precision, so that the
// stored file always loads.
#pragma once

#include <set>
#include <string>

#include "api/cgi/CGI_MethodHandler.h"

namespace scw {

class CGI_MethodHandlerGetClassificationsThresholds : public CGI_MethodHandler {
 public:
  CGI_MethodHandlerGetClassificationsThresholds(const std::set<std::string>& versions, std::string path);
  std::string handle(const std::string& request) override;

 private:
  std::string path_;
};

class CGI_MethodHandlerSetClassificationsThresholds : public CGI_MethodHandler {
 public:
  CGI_MethodHandlerSetClassificationsThresholds(const std::set<std::string>& versions, std::string path);
  std::string handle(const std::string& request) override;

 private:
  std::string path_;
};

}  // namespace scw
