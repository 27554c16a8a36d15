#include "config/ConfigParser.h"

#include "api/status/CGI_Conversion.h"
#include "api/status/CGI_StatusCode.h"

namespace scw {

ConfigParser::ConfigParser(
    ParamSnapshot<ApplicationCapabilities, VideoCapabilities, RadarCapabilities, AnalyticsCapabilities> snapshot,
    const ClassificationConfigurationPolicy& policy)
    : snapshot_(std::move(snapshot)), policy_(policy) {}

ConfigParseResult ConfigParser::parse(const json_t* document) const {
  ConfigParseResult result;
  // The document model is read field by field once it exists; until then
  // only a document that is no JSON object is refused.
  if (!json_is_object(document)) {
    result.validation.setError(Config::Parser::ValidationError::ParsingFailed);
    result.validation.status = 2;
    result.validation.message = CGI_Conversion::convertStatusToJsonMessage(2);
  }
  return result;
}

}  // namespace scw
