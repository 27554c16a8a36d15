/*
 * Reads and replaces the threshold list inside the fusion configuration file, which is the only
 * state the two handlers share. Both parse the request outside the try block, because the error
 * reply in the catch needs the parsed request too, and report each refusal by throwing a
 * CGI_Exception inside it. The setter checks the version, the parameters and the whole list before
 * it opens the file, then changes the document in memory and writes it back, so a refused request
 * never reaches the write.
 */
#include "api/thresholds/ThresholdHandlers.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "api/handlers/HandlerSupport.h"
#include "api/status/CGI_Exception.h"
#include "ovk/FileSys.h"
#include "ovk/sys/Log.h"

namespace scw {

namespace {

const char* const listMember = "classScorePrecisionThresholds";
const char* const sectionMember = "classificationAnalyzer";
const char* const internalError = "An error occurred inside the application.";

void checkVersion(const CGI_ParsedRequest& parsed) {
  throwCgiExceptionIf(!parsed.supported,
                      CGI_Exception("The requested version of the application is not supported.",
                                    CGI_Status::UnsupportedVersion));
}

// The fusion configuration as an object; a file that cannot be read, or
// whose text is not an object, is an internal error and stays as it is.
nlohmann::json readFusionConfiguration(const std::string& path) {
  const std::optional<std::string> text = ovk::FileSys::readFromFile(path);
  throwCgiExceptionIf(!text, CGI_Exception(internalError, CGI_Status::FileUnreadable));
  // With exceptions off, unreadable text gives a discarded value, which is not an object either,
  // so the one check below covers both cases.
  nlohmann::json document = nlohmann::json::parse(*text, nullptr, false);
  throwCgiExceptionIf(!document.is_object(), CGI_Exception(internalError, CGI_Status::FileUnreadable));
  return document;
}

// The list as it is stored: null, or an array of checked entries with
// single-precision "precision" values.
nlohmann::json checkedThresholds(const nlohmann::json& list) {
  // Null must leave here: further down it would become a single entry and be refused for not being
  // an object.
  if (list.is_null()) return list;
  std::vector<nlohmann::json> entries;
  // An object is taken as a map of entries, its keys dropped. A bare {"className": "car",
  // "precision": 0.5} is thus read as the two entries "car" and 0.5 and refused.
  if (list.is_array() || list.is_object()) {
    for (const nlohmann::json& entry : list) entries.push_back(entry);  // an object's in key order
  } else {
    // A lone text or number becomes one entry, so that the loop below refuses it as an incomplete
    // threshold.
    entries.push_back(list);
  }
  nlohmann::json stored = nlohmann::json::array();
  for (nlohmann::json& entry : entries) {
    // The at() calls below rely on this check: on a missing member they would throw a library
    // exception, which the handlers' catch of CGI_Exception does not take.
    throwCgiExceptionIf(!entry.is_object() || !entry.contains("className") || !entry.contains("precision"),
                        CGI_Exception("Missing values in thresholds", CGI_Status::MissingParameter));
    const nlohmann::json& precision = entry.at("precision");
    throwCgiExceptionIf(!entry.at("className").is_string() || !precision.is_number(),
                        CGI_Exception("Threshold has invalid value.", CGI_Status::InvalidParameter));
    // Beyond the float range the value would be stored as null and the file
    // would no longer load.
    const float narrowed = precision.get<float>();
    // The largest float is about 3.4028e+38, so 3.402e+38 passes and 3.403e+38 is refused.
    throwCgiExceptionIf(!std::isfinite(narrowed),
                        CGI_Exception("Threshold has invalid value.", CGI_Status::InvalidParameter));
    // 0.9 becomes 0.8999999761581421, and an integer 1 becomes the floating-point 1.0. Other
    // members of the entry are kept as they came.
    entry["precision"] = static_cast<double>(narrowed);
    stored.push_back(std::move(entry));
  }
  return stored;
}

}  // namespace

CGI_MethodHandlerGetClassificationsThresholds::CGI_MethodHandlerGetClassificationsThresholds(
    const std::set<std::string>& versions, std::string path)
    : CGI_MethodHandler("getClassificationThresholds", versions), path_(std::move(path)) {}

std::string CGI_MethodHandlerGetClassificationsThresholds::handle(const std::string& request) {
  const CGI_ParsedRequest parsed = parseRequest(request);
  try {
    checkVersion(parsed);
    const nlohmann::json document = readFusionConfiguration(path_);
    const auto section = document.find(sectionMember);
    // A file without the section is no error: the text "null" is passed on as the data.
    return dataReply(parsed, section == document.end() ? std::string("null") : section->dump(4));
  } catch (const CGI_Exception& e) {
    ovk::log::write(LOG_INFO, "%s\n", e.what());
    return errorReply(parsed, fallbackVersion(parsed), e.what(), e.getStatus());
  }
}

CGI_MethodHandlerSetClassificationsThresholds::CGI_MethodHandlerSetClassificationsThresholds(
    const std::set<std::string>& versions, std::string path)
    : CGI_MethodHandler("setClassificationThresholds", versions), path_(std::move(path)) {}

std::string CGI_MethodHandlerSetClassificationsThresholds::handle(const std::string& request) {
  const CGI_ParsedRequest parsed = parseRequest(request);
  try {
    checkVersion(parsed);
    const char* const missing = "A mandatory parameter is missing";
    throwCgiExceptionIf(!parsed.hasParams(), CGI_Exception(missing, CGI_Status::MissingParameter));
    // Neither an object nor an array has no text: refused as an array is.
    const std::optional<std::string> text = api::serialize(parsed.params());
    throwCgiExceptionIf(!text, CGI_Exception(missing, CGI_Status::MissingParameter));
    // Looks at all the parameters, not just the list, so an unstorable number in an unrelated
    // member refuses the request as well.
    api::refuseUnstorableNumber(parsed.params());
    const nlohmann::json params = nlohmann::json::parse(*text, nullptr, false);
    throwCgiExceptionIf(params.is_discarded(),
                        CGI_Exception("Could not unpack thresholds.", CGI_Status::InvalidParameter));
    // An array does have a text and gets this far; it is refused here with the same message as
    // absent parameters.
    throwCgiExceptionIf(!params.is_object() || !params.contains(listMember),
                        CGI_Exception(missing, CGI_Status::MissingParameter));
    // Checked before the file is read, so a bad list is reported as such even when the file is
    // unusable too.
    const nlohmann::json thresholds = checkedThresholds(params.at(listMember));
    nlohmann::json document = readFusionConfiguration(path_);
    // Indexing creates the section when the file has none; the other members of the document stay
    // as they were read.
    document[sectionMember][listMember] = thresholds;
    // Refused when not stored: the next start would not know them.
    throwCgiExceptionIf(!ovk::FileSys::writeToFile(path_, document.dump(4)),
                        CGI_Exception("An error occurred inside the application.", api::internalErrorStatus));
    return dataReply(parsed, "{}");
  } catch (const CGI_Exception& e) {
    ovk::log::write(LOG_INFO, "%s\n", e.what());
    return errorReply(parsed, fallbackVersion(parsed), e.what(), e.getStatus());
  }
}

}  // namespace scw
