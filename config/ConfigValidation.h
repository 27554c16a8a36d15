// Validation of a parsed configuration against fixed limits, the device's
// capabilities and the classification policy, and two helpers the parser
// reads the document with.
//
//   ValidationResult result = Config::Parser::validate(configuration, snapshot, policy);
//   if (result.hasErrors()) reply(result.status, result.message);
//
// The rules run in a fixed order and the first one that fails decides the
// status and message. An overlay resolution that an active camera does not
// offer, and a vertex outside the scene, are warnings, not errors.
#pragma once

#include <jansson.h>

#include <bitset>
#include <cstddef>
#include <string>

#include "app/params/Capabilities.h"
#include "config/ClassificationConfigurationPolicy.h"
#include "config/ConfigTypes.h"
#include "config/Configuration.h"
#include "config/ProductOffer.h"

namespace scw::Config::Parser {

enum class ValidationError { ParsingFailed = 0, RuleViolated = 1 };
// A vertex outside the scene is refused over the API but kept in a stored
// configuration, which loaded before the rule existed.
enum class ValidationWarning { UnsupportedOverlayResolution = 0, VertexOutsideScene = 1 };

struct ValidationResult {
  bool isOk() const { return errors.none() && warnings.none(); }
  bool hasErrors() const { return errors.any(); }
  bool hasWarnings() const { return warnings.any(); }
  bool setError(const ValidationError& error) { return set(errors, static_cast<size_t>(error), true); }
  bool clearError(const ValidationError& error) { return set(errors, static_cast<size_t>(error), false); }
  bool setWarning(const ValidationWarning& warning) {
    return set(warnings, static_cast<size_t>(warning), true);
  }
  bool clearWarning(const ValidationWarning& warning) {
    return set(warnings, static_cast<size_t>(warning), false);
  }
  bool hasError(const ValidationError& error) const { return errors.test(static_cast<size_t>(error)); }
  bool hasWarning(const ValidationWarning& warning) const {
    return warnings.test(static_cast<size_t>(warning));
  }

  std::bitset<2> errors;
  std::bitset<2> warnings;
  int status = 0;  // a CGI_StatusCode: 0, 8 or 16 from validate
  std::string message;
  // With VertexOutsideScene: which vertex, as the API's refusal names it.
  std::string outsideVertex;

 private:
  template <size_t N>
  static bool set(std::bitset<N>& bits, size_t position, bool value) {
    if (position >= N) return false;
    bits.set(position, value);
    return true;
  }
};

// One perspective bar as the perspective rules compare it. A greater y is
// higher in the scene.
struct ValidationPerspectiveBar {
  double position;         // the first vertex's y
  double pixelHeight;      // |y2 - y1|
  double conversionRatio;  // pixelHeight per unit of real height

  bool isAbove(const ValidationPerspectiveBar& other) const { return position > other.position; }
};

using ValidationSnapshot =
    ParamSnapshot<ApplicationCapabilities, VideoCapabilities, RadarCapabilities, AnalyticsCapabilities>;

// Whether a finding is written to the log. Start-up parses the stored
// document several times and says its finding once.
enum class Findings { Logged, Quiet };

// The first finding, logged at warning level. A capability the rules need
// that was never set throws std::runtime_error instead. With the product's
// offer, a scenario whose kind or classes it does not offer is refused
// (status 8) before the scenario's other rules.
ValidationResult validate(const Configuration& configuration, const ValidationSnapshot& snapshot,
                          const ClassificationConfigurationPolicy& policy, Findings findings = Findings::Logged);
ValidationResult validate(const Configuration& configuration, const ValidationSnapshot& snapshot,
                          const ClassificationConfigurationPolicy& policy, const ProductOffer& offer,
                          Findings findings = Findings::Logged);

// The object's "vertices" as a flat list, x0, y0, x1, y1, ...; each vertex
// an array of two numbers. Throws CGI_Exception (4 or 8) otherwise.
//   {"vertices": [[0, 1], [0.5, -1]]} gives {0, 1, 0.5, -1}
VertexList unpackVertices(const json_t& object);

// Characters of a UTF-8 text: bytes that are not continuation bytes.
std::size_t getNumberOfCharacters(const std::string& text);

}  // namespace scw::Config::Parser
