// The configuration parser: a configuration document (JSON) in, a
// Configuration and what the parse found out.
//
//   ConfigParseResult result = parser.parse(document.get());
//   if (result.validation.isOk()) ...
#pragma once

#include <jansson.h>

#include "app/params/Capabilities.h"
#include "config/ClassificationConfigurationPolicy.h"
#include "config/ConfigValidation.h"
#include "config/Configuration.h"

namespace scw {

struct ConfigParseResult {
  Configuration configuration;
  Config::Parser::ValidationResult validation;
};

class ConfigParser {
 public:
  ConfigParser(
      ParamSnapshot<ApplicationCapabilities, VideoCapabilities, RadarCapabilities, AnalyticsCapabilities>
          snapshot,
      const ClassificationConfigurationPolicy& policy);

  // Never throws for a bad document: findings are in the result.
  ConfigParseResult parse(const json_t* document) const;

 private:
  ParamSnapshot<ApplicationCapabilities, VideoCapabilities, RadarCapabilities, AnalyticsCapabilities>
      snapshot_;
  ClassificationConfigurationPolicy policy_;
};

}  // namespace scw
