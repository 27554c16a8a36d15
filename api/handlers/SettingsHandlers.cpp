/*
 * Answers the requests that return or replace the data document, the feature flags and the overlay
 * options. Data and overlay options are read through one handler, whose shown hook lets a subclass
 * edit the document before it is serialized. Of the writers, data and flags only change their
 * file, while overlay options are also posted as a message through storeAndPost. The data writer
 * returns each refusal on the spot; the other two throw CGI_Exception and build the error reply in
 * one catch block.
 */
#include "api/handlers/SettingsHandlers.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

#include "api/handlers/HandlerSupport.h"
#include "api/status/CGI_Exception.h"
#include "app/json/Json.h"
#include "config/ConfigurationMessages.h"
#include "config/MetadataOverlayOptions.h"
#include "ovk/FileSys.h"
#include "ovk/sys/Log.h"

namespace scw {

namespace {

// withRotationMarker adds this member and CGI_MethodHandlerGetData::shown takes it out, so both
// must use the same name.
const char* const rotationMarker = "fusion";
const char* const unsupportedVersion = "The requested version of the application is not supported.";
const char* const missingParameter = "A mandatory parameter is missing";
const char* const internalError = "An error occurred inside the application.";

// A setting that could not be stored is refused with "1000": the client
// must not believe in a change that the next start would not know.
void store(const std::string& path, const std::string& text) {
  // The write itself is the condition: it runs as the argument is evaluated, and a false result
  // throws. The caller's catch block makes the reply.
  throwCgiExceptionIf(!ovk::FileSys::writeToFile(path, text), CGI_Exception(internalError, api::internalErrorStatus));
}

// The client's document as stored: an object always carries the rotation
// marker (null when the client's object leaves it out), which records that
// the stored configuration is in today's coordinates. A data file without
// it would make the next start turn the scenarios this program stored.
std::optional<std::string> withRotationMarker(const json_t* params) {
  // An array has no members to mark, and a marker the client sent itself is kept whatever its
  // value, so both are serialized as they came.
  if (!json_is_object(params) || json_object_get(params, rotationMarker) != nullptr) return api::serialize(params);
  // A shallow copy is enough, since just the top level gains a member, and it leaves the parsed
  // request unchanged. {"a": 1} is stored as {"a": 1, "fusion": null}.
  const Json::Ptr marked(json_copy(const_cast<json_t*>(params)), &Json::decref);
  if (!marked || json_object_set_new(marked.get(), rotationMarker, json_null()) != 0) return std::nullopt;
  return api::serialize(marked.get());
}

}  // namespace

CGI_MethodHandlerGetFile::CGI_MethodHandlerGetFile(std::string methodName, const std::set<std::string>& versions,
                                                   std::string path, std::shared_ptr<RequestLatch> latch)
    : CGI_MethodHandler(std::move(methodName), versions), path_(std::move(path)), latch_(std::move(latch)) {}

std::string CGI_MethodHandlerGetFile::handle(const std::string& request) {
  const CGI_ParsedRequest parsed = parseRequest(request);
  const std::string& version = parsed.matched.getText();
  if (!parsed.supported) return errorReply(parsed, version, CGI_Status::UnsupportedVersion);
  if (!api::startupSucceeded(latch_)) return errorReply(parsed, version, api::internalErrorStatus);
  const std::optional<std::string> text = ovk::FileSys::readFromFile(path_);
  if (!text) return dataReply(parsed, "{}");
  // A stored text that does not read as a document is answered as an error,
  // not with a reply that holds neither data nor error.
  const Json::Ptr document = Json::decode(text->c_str());
  // The type checks accept a null pointer, so text that failed to decode ends here as well as a
  // lone number or string.
  if (!json_is_object(document.get()) && !json_is_array(document.get())) {
    return errorReply(parsed, version, api::internalErrorStatus);
  }
  // Edits the document in place, so it has to come before serialize. The answer is then written
  // anew, with 4-digit reals even if the file holds more.
  shown(document.get());
  const std::optional<std::string> answer = api::serialize(document.get());
  if (!answer) return errorReply(parsed, version, api::internalErrorStatus);
  return dataReply(parsed, *answer);
}

void CGI_MethodHandlerGetFile::shown(json_t*) const {}

CGI_MethodHandlerGetData::CGI_MethodHandlerGetData(const std::set<std::string>& versions, std::string path,
                                                   std::shared_ptr<RequestLatch> latch)
    : CGI_MethodHandlerGetFile("getData", versions, std::move(path), std::move(latch)) {}

// The marker is the program's own; the client gets its document back.
void CGI_MethodHandlerGetData::shown(json_t* document) const {
  // For an array json_object_get returns a null pointer, which json_is_null takes as false, so
  // arrays pass unchanged. A marker that is not null stays too: "fusion": 3 is answered, "fusion":
  // null is removed.
  if (json_is_null(json_object_get(document, rotationMarker))) json_object_del(document, rotationMarker);
}

CGI_MethodHandlerGetMetadataOverlayOptions::CGI_MethodHandlerGetMetadataOverlayOptions(
    const std::set<std::string>& versions, std::string path, std::shared_ptr<RequestLatch> latch)
    : CGI_MethodHandlerGetFile("getMetadataOverlayOptions", versions, std::move(path), std::move(latch)) {}

CGI_MethodHandlerSetData::CGI_MethodHandlerSetData(const std::set<std::string>& versions, std::string path,
                                                   std::shared_ptr<RequestLatch> latch)
    : CGI_MethodHandler("setData", versions), path_(std::move(path)), latch_(std::move(latch)) {}

// Checks on the request come before the wait for start-up, and the write comes last, so a refused
// request neither waits nor touches the file. No message is posted; this handler only changes the
// file.
std::string CGI_MethodHandlerSetData::handle(const std::string& request) {
  const CGI_ParsedRequest parsed = parseRequest(request);
  const std::string& version = parsed.matched.getText();
  if (!parsed.supported) return errorReply(parsed, version, CGI_Status::UnsupportedVersion);
  // Neither an object nor an array has no stored form: refused like a missing one.
  if (!json_is_object(parsed.params()) && !json_is_array(parsed.params())) {
    return errorReply(parsed, version, CGI_Status::MissingParameter);
  }
  // Stored data that does not read back could not be answered.
  if (const std::optional<std::string> refusal = api::unstorableNumber(parsed.params())) {
    return errorReply(parsed, version, *refusal, CGI_Status::InvalidParameter);
  }
  if (!api::startupSucceeded(latch_)) return errorReply(parsed, version, api::internalErrorStatus);
  const std::optional<std::string> text = withRotationMarker(parsed.params());
  // The parameters are known to be an object or an array by now, so a missing text is a failure in
  // here and not the client's, hence the internal error.
  if (!text) return errorReply(parsed, version, api::internalErrorStatus);
  if (!ovk::FileSys::writeToFile(path_, *text)) return errorReply(parsed, version, api::internalErrorStatus);
  return dataReply(parsed, "{}");
}

CGI_MethodHandlerGetFeatureFlags::CGI_MethodHandlerGetFeatureFlags(const std::set<std::string>& versions,
                                                                   scw::ParamSnapshot<scw::FeatureFlags> flags)
    : CGI_MethodHandler("getFeatureFlags", versions), flags_(std::move(flags)) {}

std::string CGI_MethodHandlerGetFeatureFlags::handle(const std::string& request) {
  const CGI_ParsedRequest parsed = parseRequest(request);
  if (!parsed.supported) return errorReply(parsed, parsed.matched.getText(), CGI_Status::UnsupportedVersion);
  const scw::FeatureFlags& flags = flags_.get<scw::FeatureFlags>();
  nlohmann::json exposed = nlohmann::json::object();
  // Just these six flags can be answered. A new flag stays hidden until it is added here, and goes
  // unchecked on writing until its name is in the list in
  // CGI_MethodHandlerSetFeatureFlags::handle.
  for (const scw::FeatureFlagSetting* flag :
       {&flags.isTimeInAreaEnabled, &flags.isObjectCountingEnabled, &flags.isOccupancyInAreaEnabled,
        &flags.isAutocalibrationEnabled, &flags.isPPEMonitoringEnabled, &flags.isVodRegionOfInterestEnabled}) {
    // An exposure without a value counts as not exposed, and such a flag is left out rather than
    // answered as false. With none exposed the reply is {}.
    if (flag->isExposed.value.value_or(false)) exposed[flag->name] = flag->isEnabled();
  }
  return dataReply(parsed, exposed.dump(4));
}

CGI_MethodHandlerSetFeatureFlags::CGI_MethodHandlerSetFeatureFlags(const std::set<std::string>& versions,
                                                                   std::string path)
    : CGI_MethodHandler("setFeatureFlags", versions), path_(std::move(path)) {}

std::string CGI_MethodHandlerSetFeatureFlags::handle(const std::string& request) {
  const CGI_ParsedRequest parsed = parseRequest(request);
  try {
    throwCgiExceptionIf(!parsed.supported, CGI_Exception(unsupportedVersion, CGI_Status::UnsupportedVersion));
    throwCgiExceptionIf(!parsed.hasParams(), CGI_Exception(missingParameter, CGI_Status::MissingParameter));
    // A number, string, boolean or null has no stored form.
    const std::optional<std::string> text = api::serialize(parsed.params());
    throwCgiExceptionIf(!text, CGI_Exception(missingParameter, CGI_Status::MissingParameter));
    // Comes before the parse so that the client learns which number is at fault: nlohmann rejects
    // 1.798e308 as well, but that would give only the general message below.
    api::refuseUnstorableNumber(parsed.params());
    // With exceptions turned off, a failed parse gives a discarded value. An exception of
    // nlohmann's own would pass by the catch block below, which takes only CGI_Exception.
    const nlohmann::json flags = nlohmann::json::parse(*text, nullptr, false);
    throwCgiExceptionIf(flags.is_discarded(),
                        CGI_Exception("Could not unpack feature flags. ", CGI_Status::InvalidParameter));
    // An array or {} names no flag and is treated like a missing parameter.
    throwCgiExceptionIf(!flags.is_object() || flags.empty(),
                        CGI_Exception(missingParameter, CGI_Status::MissingParameter));
    // A flag may be absent, and other names are not checked: {"isObjectCountingEnabled": 1} is
    // refused, {"other": 1} is stored.
    for (const char* name : {"isTimeInAreaEnabled", "isObjectCountingEnabled", "isOccupancyInAreaEnabled",
                             "isAutocalibrationEnabled", "isPPEMonitoringEnabled", "isVodRegionOfInterestEnabled"}) {
      throwCgiExceptionIf(flags.contains(name) && !flags.at(name).is_boolean(),
                          CGI_Exception(std::string("Feature flag ") + name + " must be boolean type.",
                                        CGI_Status::InvalidParameter));
    }
    // The client's whole text is written, not just the six names, and only after each of them has
    // passed.
    store(path_, *text);
    return dataReply(parsed, "{}");
  } catch (const CGI_Exception& e) {
    ovk::log::write(LOG_INFO, "%s\n", e.what());
    return errorReply(parsed, fallbackVersion(parsed), e.what(), e.getStatus());
  }
}

CGI_MethodHandlerSetMetadataOverlayOptions::CGI_MethodHandlerSetMetadataOverlayOptions(
    const std::set<std::string>& versions, std::string path, std::shared_ptr<RequestLatch> latch, MessagePoster post)
    : CGI_MethodHandler("setMetadataOverlayOptions", versions),
      path_(std::move(path)),
      latch_(std::move(latch)),
      post_(std::move(post)) {}

std::string CGI_MethodHandlerSetMetadataOverlayOptions::handle(const std::string& request) {
  const CGI_ParsedRequest parsed = parseRequest(request);
  try {
    throwCgiExceptionIf(!parsed.supported, CGI_Exception(unsupportedVersion, CGI_Status::UnsupportedVersion));
    // Missing, or neither an object nor an array: what the options parser
    // answers for any text that is not an object.
    const std::optional<std::string> text = api::serialize(parsed.params());
    throwCgiExceptionIf(!text, CGI_Exception(missingParameter, CGI_Status::MissingParameter));
    api::refuseUnstorableNumber(parsed.params());
    // Parsed from the stored text and not from the request's own values, so the options posted
    // have the same rounding as the file.
    const scw::MetadataOverlayOptions options = scw::MetadataOverlayOptionsParser::parse(*text);
    // Waits only once the request has passed its checks, and before the file is staged.
    throwCgiExceptionIf(!api::startupSucceeded(latch_), CGI_Exception(internalError, api::internalErrorStatus));
    // Stored and drawn, or neither.
    throwCgiExceptionIf(api::storeAndPost(path_, *text, std::make_shared<scw::NewMetadataOverlayOptionsMessage>(options),
                                          post_) != api::Write::done,
                        CGI_Exception(internalError, api::internalErrorStatus));
    return dataReply(parsed, "{}");
  } catch (const CGI_Exception& e) {
    ovk::log::write(LOG_INFO, "%s\n", e.what());
    return errorReply(parsed, fallbackVersion(parsed), e.what(), e.getStatus());
  }
}

}  // namespace scw
