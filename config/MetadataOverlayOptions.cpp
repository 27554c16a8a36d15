/*
 * Parses the overlay options strictly: both switches have to be present, so the struct's defaults
 * do not fill in for a missing one. The first failing check throws, with trail read before
 * boundingBox.
 */
#include "config/MetadataOverlayOptions.h"

#include <nlohmann/json.hpp>

#include "api/status/CGI_Exception.h"

namespace scw {
namespace {

using nlohmann::json;

CGI_Exception makeUnpackError(const std::string& key, const std::string& object, CGI_StatusCode status) {
  return CGI_Exception("Could not unpack " + key + " in the " + object + " object.", status);
}

bool isEmpty(const json& value) {
  return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}

// A key that is absent, null, {} or [] counts as missing and gives status 8. A filled value
// without a boolean isActive, such as {"isActive": 1}, gives status 4.
bool readSwitch(const json& document, const std::string& key) {
  const auto member = document.find(key);
  throwCgiExceptionIf(member == document.end() || isEmpty(*member),
                      makeUnpackError(key, "metadataOverlayOptions", 8));
  const bool usable = member->is_object() && member->contains("isActive") && member->at("isActive").is_boolean();
  throwCgiExceptionIf(!usable, makeUnpackError("isActive", key, 4));
  return member->at("isActive").get<bool>();
}

}  // namespace

MetadataOverlayOptions MetadataOverlayOptionsParser::parse(const std::string& text) {
  // With exceptions turned off, malformed text yields a discarded value, which becomes a
  // CGI_Exception below instead of a library exception.
  const json document = json::parse(text, nullptr, false);
  throwCgiExceptionIf(document.is_discarded(), CGI_Exception("Could not unpack metadata overlay options. ", 8));
  throwCgiExceptionIf(!document.is_object() || document.empty(), CGI_Exception("A mandatory parameter is missing", 4));
  MetadataOverlayOptions options;
  options.trail = readSwitch(document, "trail");
  options.boundingBox = readSwitch(document, "boundingBox");
  return options;
}

}  // namespace scw
