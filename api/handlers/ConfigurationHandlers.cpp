/*
 * Answers the API requests that store, return and describe the configuration. A document to be
 * stored is parsed twice, as sent and after a round trip through its stored text, and the second
 * result is the one posted, so the running program and the file agree. Reading goes through
 * readStoredConfiguration, which both the get handler and storedScenarioIds use, so they accept or
 * reject a file alike. The handlers keep the parser by reference, so it must outlive them.
 */
#include "api/handlers/ConfigurationHandlers.h"

#include <optional>
#include <vector>
#include <utility>

#include "api/handlers/HandlerSupport.h"
#include "api/status/CGI_Exception.h"
#include "app/json/Json.h"
#include "config/ConfigurationMessages.h"
#include "counting/state/ScenarioSetups.h"
#include "ovk/FileSys.h"
#include "ovk/sys/Log.h"

namespace scw {

CGI_MethodHandlerSetConfig::CGI_MethodHandlerSetConfig(const std::set<std::string>& versions, std::string path,
                                                       const scw::ConfigParser& parser,
                                                       std::shared_ptr<RequestLatch> latch, MessagePoster post)
    : CGI_MethodHandler("setConfiguration", versions),
      path_(std::move(path)),
      parser_(parser),
      latch_(std::move(latch)),
      post_(std::move(post)) {}

// Refusals caused by the request itself come before the wait for start-up, so a bad document is
// answered without waiting, and nothing is written until both parses have passed.
std::string CGI_MethodHandlerSetConfig::handle(const std::string& request) {
  const CGI_ParsedRequest parsed = parseRequest(request);
  if (!parsed.supported) return errorReply(parsed, fallbackVersion(parsed), CGI_Status::UnsupportedVersion);
  const std::string& version = parsed.matched.getText();
  if (!parsed.hasParams()) return errorReply(parsed, version, CGI_Status::MissingParameter);

  // A document whose stored form does not read back would be put aside at
  // the next start, and the default run in its place.
  if (const std::optional<std::string> refusal = api::unstorableNumber(parsed.params())) {
    return errorReply(parsed, version, *refusal, CGI_Status::InvalidParameter);
  }
  // Judged as sent and as it will be stored and run (reals to 4 significant
  // digits): a vertex at 1.00001 is outside the scene though stored as 1.0,
  // and two values that round together are judged together.
  const scw::ConfigParseResult sent = parser_.parse(parsed.params());
  // A warning refuses the document just as an error does.
  if (sent.validation.hasErrors() || sent.validation.hasWarnings()) {
    return errorReply(parsed, version, sent.validation.message, sent.validation.status);
  }
  const std::optional<std::string> text = api::serialize(parsed.params());
  if (!text) return errorReply(parsed, version, CGI_Status::MissingParameter);
  // Rounding happens only in the text, so the document is decoded again from it: 0.123456 is
  // written as 0.1235, and the second parse sees 0.1235.
  const Json::Ptr stored = Json::decode(text->c_str());
  if (!stored) return errorReply(parsed, version, api::internalErrorStatus);
  const scw::ConfigParseResult result = parser_.parse(stored.get());
  if (result.validation.hasErrors() || result.validation.hasWarnings()) {
    return errorReply(parsed, version, result.validation.message, result.validation.status);
  }
  if (!api::startupSucceeded(latch_)) return errorReply(parsed, version, api::internalErrorStatus);

  // Stored and run, or neither: the next start runs what is stored. The
  // setups of its counting scenarios are on record before it is stored.
  const auto recordSetups = [&result, &text](const StoreStep& putInPlace) {
    // result and text are captured by reference, so this step must run before handle returns.
    return scw::ScenarioSetups::instance().recordThenStore(result.configuration, *text, putInPlace);
  };
  // The message carries the configuration of the second parse, not of the first. A file that
  // cannot be staged and a message that is not taken get the same reply.
  if (api::storeAndPost(path_, *text, std::make_shared<scw::NewConfigurationMessage>(result.configuration), post_,
                        recordSetups) != api::Write::done) {
    return errorReply(parsed, version, api::internalErrorStatus);
  }
  return dataReply(parsed, "{}");
}

CGI_MethodHandlerGetConfig::CGI_MethodHandlerGetConfig(const std::set<std::string>& versions, std::string path,
                                                       const scw::ConfigParser& parser,
                                                       std::shared_ptr<RequestLatch> latch)
    : CGI_MethodHandler("getConfiguration", versions),
      path_(std::move(path)),
      parser_(parser),
      latch_(std::move(latch)) {}

std::string CGI_MethodHandlerGetConfig::handle(const std::string& request) {
  const CGI_ParsedRequest parsed = parseRequest(request);
  if (!parsed.supported) return errorReply(parsed, fallbackVersion(parsed), CGI_Status::UnsupportedVersion);
  // The parse in there only decides whether to answer; the reply carries the file's text as read,
  // not a new serialization.
  const std::optional<StoredConfiguration> stored = readStoredConfiguration(path_, parser_, latch_);
  if (!stored) return errorReply(parsed, parsed.matched.getText(), api::internalErrorStatus);
  return dataReply(parsed, stored->text);
}

// A failed start-up, an unreadable file, text that is not JSON and a document that would not run
// as stored all give the same empty result, so a caller cannot tell them apart.
std::optional<StoredConfiguration> readStoredConfiguration(const std::string& path, const scw::ConfigParser& parser,
                                                           const std::shared_ptr<RequestLatch>& latch) {
  if (!api::startupSucceeded(latch)) return std::nullopt;
  std::optional<std::string> text = ovk::FileSys::readFromFile(path);
  if (!text) return std::nullopt;
  const Json::Ptr document = Json::decode(text->c_str());
  if (!document) return std::nullopt;
  // Answered exactly when start-up runs it.
  scw::ConfigParseResult parsed = parser.parse(document.get());
  if (!scw::runsAsStored(parsed)) return std::nullopt;
  return StoredConfiguration{std::move(*text), std::move(parsed.configuration)};
}

std::optional<std::map<int, bool>> storedScenarioIds(const std::string& path, const scw::ConfigParser& parser,
                                                     const std::shared_ptr<RequestLatch>& latch) {
  const std::optional<StoredConfiguration> stored = readStoredConfiguration(path, parser, latch);
  if (!stored) return std::nullopt;
  std::map<int, bool> ids;
  // getAllScenarios is asked of a second configuration, built from the inactive scenarios alone,
  // to list them the same way as the running ones. With inactive ids 2 and 5 and running ids 5 and
  // 7 the map ends as 2 false, 5 true, 7 true.
  const scw::Configuration inactive({}, stored->configuration.getInactiveScenarios(), {}, {});
  for (const scw::Config::Scenario* scenario : inactive.getAllScenarios()) ids[scenario->id] = false;
  // A running scenario wins over a stored one of the same id.
  for (const scw::Config::Scenario* scenario : stored->configuration.getAllScenarios()) ids[scenario->id] = true;
  return ids;
}

CGI_MethodHandlerGetConfigCapabilities::CGI_MethodHandlerGetConfigCapabilities(
    scw::ConfigCapabilities::Snapshot snapshot, const std::set<std::string>& versions,
    const scw::ClassificationConfigurationPolicy& policy)
    : CGI_MethodHandler("getConfigurationCapabilities", versions), capabilities_(std::move(snapshot), policy) {}

std::string CGI_MethodHandlerGetConfigCapabilities::handle(const std::string& request) {
  const CGI_ParsedRequest parsed = parseRequest(request);
  if (!parsed.supported) return errorReply(parsed, fallbackVersion(parsed), CGI_Status::UnsupportedVersion);
  try {
    return dataReply(parsed, capabilities_.get());
  } catch (const CGI_Exception& e) {
    // The reason goes to the log only; the client gets the general internal error.
    ovk::log::write(LOG_WARNING, "%s\n", e.what());
    return errorReply(parsed, parsed.matched.getText(), api::internalErrorStatus);
  }
}

// The set sorts its versions as text, so its last element is the greatest in that order. An empty
// set has no last element to read, hence the check.
CGI_MethodHandlerGetSupportedVersions::CGI_MethodHandlerGetSupportedVersions(const std::set<std::string>& versions)
    : CGI_MethodHandler("getSupportedVersions", versions),
      greatestText_(versions.empty() ? std::string() : *versions.rbegin()) {}

// Takes only the head of the request and does not go through parseRequest, so no version is
// refused here. The one error reply built here is for text that is not JSON.
std::string CGI_MethodHandlerGetSupportedVersions::handle(const std::string& request) {
  const Json::Ptr document = Json::decode(request.c_str());
  if (!document) {
    return CGI_Response::createErrorResponse(
        method, "", versionHandler.getHighestSupportedVersion().getText(),
        "The configuration was not formatted correctly, i.e. does not follow json-scheme", "2001");
  }
  const CGI_RequestHead head = CGI_Request::getHead(document);

  Json::Ptr data = Json::createObject("Failed to create response json object");
  Json::Ptr list = Json::createArray("Failed to create supported versions json array");
  std::vector<API_Version> ascending =
      versionHandler.getSupportedVersions(versionHandler.getHighestSupportedVersion());
  // Walked backwards, so the reply lists the versions in the reverse of the order they were
  // returned in.
  for (auto it = ascending.rbegin(); it != ascending.rend(); ++it) {
    Json::appendToArray(list, Json::Ptr(json_string(it->getText().c_str()), &Json::decref),
                        "Failed to append into array");
  }
  Json::insertInObject(data, std::move(list), "apiVersions", "Failed to insert into api versions array");
  return CGI_Response::createDataResponse(method, head.context, greatestText_, Json::dumpToString(data));
}

}  // namespace scw
