// The configuration parser: a configuration document (JSON) in, a
// Configuration and what the parse found out. The document is read in a
// fixed order (devices, scenarios, overlays, perspectives, the fisheye
// restriction); the first fault ends the read with an empty configuration,
// the error ParsingFailed and the fault's status and message. A document
// that reads is validated, then pruned to its active devices.
//
//   ConfigParseResult result = parser.parse(document.get());
//   if (result.validation.isOk()) ...
//
// A perspective bar drawn top-down (first y not below the second) is turned
// by the rotation of the first device that a scenario using the perspective
// names; a perspective that no scenario on a listed device uses is not turned.
#pragma once

#include <jansson.h>

#include <optional>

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
  // The program's parser: with the product's switches and feature flags it
  // also holds every scenario's kind and classes to what the capabilities
  // document offers (a parser made from fewer values does not).
  ConfigParser(const FullParamSnapshot& snapshot, const ClassificationConfigurationPolicy& policy);

  // Never throws for a bad document: findings are in the result (and, unless
  // Quiet, in the log). An unset capability the read needs throws
  // std::runtime_error.
  ConfigParseResult parse(const json_t* document,
                          Config::Parser::Findings findings = Config::Parser::Findings::Logged) const;

 private:
  ParamSnapshot<ApplicationCapabilities, VideoCapabilities, RadarCapabilities, AnalyticsCapabilities>
      snapshot_;
  ClassificationConfigurationPolicy policy_;
  std::optional<ParamSnapshot<ApplicationCapabilities, AnalyticsCapabilities, FeatureFlags>> offerSnapshot_;
};

// The one rule for a stored configuration, at start-up and for
// "getConfiguration": it runs, and is answered, when it reads. A broken rule
// or a warning does not stop it (it may have been stored before the rule):
// its scenarios run as stored, and the parser has logged the finding.
bool runsAsStored(const ConfigParseResult& result);

}  // namespace scw
