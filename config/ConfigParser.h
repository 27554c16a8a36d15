// The configuration parser: a configuration document (JSON) in, a
// Configuration and what the parse found out.
//
//   ConfigParseResult result = parser.parse(document.get());
//   if (result.validation.isOk()) ...
#pragma once

#include <jansson.h>

#include <bitset>
#include <set>
#include <string>

#include "app/params/Capabilities.h"
#include "config/Configuration.h"

namespace scw {

namespace Config::Parser {

enum class ValidationError { ParsingFailed = 0, RuleViolated = 1 };
enum class ValidationWarning { UnsupportedOverlayResolution = 0 };

struct ValidationResult {
  bool isOk() const { return errors.none() && warnings.none(); }
  bool hasErrors() const { return errors.any(); }
  bool hasWarnings() const { return warnings.any(); }
  bool setError(const ValidationError& error) { return set(errors, static_cast<size_t>(error), true); }
  bool clearError(const ValidationError& error) { return set(errors, static_cast<size_t>(error), false); }
  bool setWarning(const ValidationWarning& warning) { return set(warnings, static_cast<size_t>(warning), true); }
  bool clearWarning(const ValidationWarning& warning) { return set(warnings, static_cast<size_t>(warning), false); }
  bool hasError(const ValidationError& error) const { return errors.test(static_cast<size_t>(error)); }
  bool hasWarning(const ValidationWarning& warning) const { return warnings.test(static_cast<size_t>(warning)); }

  std::bitset<2> errors;
  std::bitset<1> warnings;
  int status = 0;
  std::string message;

 private:
  template <size_t N>
  static bool set(std::bitset<N>& bits, size_t position, bool value) {
    if (position >= N) return false;
    bits.set(position, value);
    return true;
  }
};

}  // namespace Config::Parser

struct ConfigParseResult {
  Configuration configuration;
  Config::Parser::ValidationResult validation;
};

// Which classes the configuration may name, given the detector's classes.
class ClassificationConfigurationPolicy {
 public:
  ClassificationConfigurationPolicy(const std::set<std::string>& classes, bool supportSubclasses,
                                    bool ppeMonitoringEnabled)
      : classes_(classes), supportSubclasses_(supportSubclasses), ppeMonitoringEnabled_(ppeMonitoringEnabled) {}

 private:
  std::set<std::string> classes_;
  bool supportSubclasses_;
  bool ppeMonitoringEnabled_;
};

class ConfigParser {
 public:
  ConfigParser(ParamSnapshot<ApplicationCapabilities, VideoCapabilities, RadarCapabilities, AnalyticsCapabilities>
                   snapshot,
               const ClassificationConfigurationPolicy& policy);

  // Never throws for a bad document: findings are in the result.
  ConfigParseResult parse(const json_t* document) const;

 private:
  ParamSnapshot<ApplicationCapabilities, VideoCapabilities, RadarCapabilities, AnalyticsCapabilities> snapshot_;
  ClassificationConfigurationPolicy policy_;
};

}  // namespace scw
