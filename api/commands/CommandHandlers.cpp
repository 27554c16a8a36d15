/*
 * Turns five API commands into messages for the bus. A handler parses the request text, checks
 * what its command needs, passes one message to the callable it got at construction and returns
 * the reply as a string. Except in toggleDebugMode, a refusal travels as a CGI_Exception: the
 * checks and the helpers post and commandScenario throw, and the catch in handle logs the text and
 * builds the error reply from it and its status. Those two helpers therefore have to be called
 * inside the try block.
 */
#include "api/commands/CommandHandlers.h"

#include <jansson.h>

#include <memory>
#include <optional>
#include <utility>

#include "api/cgi/CGI_Request.h"
#include "api/handlers/HandlerSupport.h"
#include "api/status/CGI_Conversion.h"
#include "api/status/CGI_Exception.h"
#include "app/json/Json.h"
#include "app/messages/CoreMessages.h"
#include "config/ConfigurationMessages.h"
#include "overlay/svg/TransformationMatrix.h"
#include "ovk/sys/Log.h"

namespace scw {

namespace {

const char* const unsupportedVersion = "The requested version of the application is not supported.";
const char* const missingParameter = "A mandatory parameter is missing";

// The SVG transform of the first nine numbers of "transform"; none when
// they are missing or the matrix has no inverse (its frames would be drawn
// untransformed).
std::optional<std::string> unpackTransform(json_t* params) {
  double m[9];
  // F takes integers as well as reals, so [1, 0, 0, ...] works. The format is not strict: a tenth
  // number is ignored, while eight numbers, a missing key or a non-numeric entry fail. A failure
  // can leave m partly unset, so it must not be read on that path.
  if (json_unpack(params, "{s:[FFFFFFFFF]}", "transform", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5], &m[6], &m[7],
                  &m[8]) != 0) {
    return std::nullopt;
  }
  // The caller gets the same empty result as for a missing "transform", so nine zeros, which have
  // no inverse, are also answered with MissingParameter.
  if (!scw::TransformationMatrix::isInvertible(m, 9)) return std::nullopt;
  return scw::TransformationMatrix::createSVGTransform(m, 9);
}

// A command the bus does not take is not carried out, and not answered as if it were.
void post(const MessagePoster& poster, std::shared_ptr<Message> message) {
  throwCgiExceptionIf(!poster(std::move(message), {}),
                      CGI_Exception(CGI_Conversion::convertStatusToJsonMessage(api::internalErrorStatus),
                                    api::internalErrorStatus));
}

}  // namespace

CGI_MethodHandlerToggleDebugMode::CGI_MethodHandlerToggleDebugMode(const std::set<std::string>& versions,
                                                                   MessagePoster post)
    : CGI_MethodHandler("toggleDebugMode", versions), post_(std::move(post)) {}

std::string CGI_MethodHandlerToggleDebugMode::handle(const std::string& request) {
  const CGI_ParsedRequest parsed = parseRequest(request);
  // Calls the callable directly instead of the throwing helper, because this method has no try
  // block to turn an exception into a reply.
  if (!post_(std::make_shared<scw::ToggleDebugModeMessage>(), {})) {
    return errorReply(parsed, fallbackVersion(parsed), api::internalErrorStatus);
  }
  // The version was not checked above, so the reply takes it from fallbackVersion, which also
  // covers a request that matched none.
  return CGI_Response::createDataResponse(parsed.head.method, parsed.head.context, fallbackVersion(parsed), "{}");
}

CGI_MethodHandlerStartVisualConfirmation::CGI_MethodHandlerStartVisualConfirmation(
    const std::set<std::string>& versions, ConfiguredScenarios scenarios, MessagePoster post)
    : CGI_MethodHandler("startVisualConfirmation", versions),
      scenarios_(std::move(scenarios)),
      post_(std::move(post)) {}

// The first failed check decides the answer: an unsupported version without params is reported as
// UnsupportedVersion. The message is posted last, so a refused request starts nothing.
std::string CGI_MethodHandlerStartVisualConfirmation::handle(const std::string& request) {
  const CGI_ParsedRequest parsed = parseRequest(request);
  try {
    throwCgiExceptionIf(!parsed.supported, CGI_Exception(unsupportedVersion, CGI_Status::UnsupportedVersion));
    throwCgiExceptionIf(!parsed.hasParams(), CGI_Exception(missingParameter, CGI_Status::MissingParameter));
    const std::optional<int> scenario = Json::getInt(parsed.params(), "scenario");
    // Tests whether a number was found, not its value, so scenario 0 gets past this check and is
    // looked up like any other id.
    throwCgiExceptionIf(!scenario, CGI_Exception("Could not unpack the scenario id", CGI_Status::MissingParameter));
    const std::optional<std::string> transform = unpackTransform(parsed.params());
    throwCgiExceptionIf(!transform, CGI_Exception("Could not unpack the transformation matrix",
                                                  CGI_Status::MissingParameter));
    // Frames of no scenario help nobody, and -1 is the receiver's "none".
    const std::optional<std::map<int, bool>> configured = scenarios_();
    // The configuration is asked for anew on each request. No map at all is an internal error,
    // whereas an empty map means the id is unknown. With {1: true, 2: false}, scenario 1 is
    // posted, 2 is refused as not run and 3 gets InvalidParameter.
    throwCgiExceptionIf(!configured, CGI_Exception(CGI_Conversion::convertStatusToJsonMessage(api::internalErrorStatus),
                                                   api::internalErrorStatus));
    const auto found = configured->find(*scenario);
    throwCgiExceptionIf(found == configured->end(),
                        CGI_Exception("Scenario id does not match any scenario of the configuration",
                                      CGI_Status::InvalidParameter));
    // Its frames would never come.
    throwCgiExceptionIf(!found->second, CGI_Exception(api::scenarioNotRun, api::internalErrorStatus));
    post(post_, std::make_shared<scw::StartVisualConfirmationMessage>(*scenario, *transform));
    return dataReply(parsed, "{}");
  } catch (const CGI_Exception& e) {
    ovk::log::write(LOG_INFO, "%s\n", e.what());
    return errorReply(parsed, fallbackVersion(parsed), e.what(), e.getStatus());
  }
}

CGI_MethodHandlerStopVisualConfirmation::CGI_MethodHandlerStopVisualConfirmation(
    const std::set<std::string>& versions, MessagePoster post)
    : CGI_MethodHandler("stopVisualConfirmation", versions), post_(std::move(post)) {}

// Reads no params, so a request without them is accepted.
std::string CGI_MethodHandlerStopVisualConfirmation::handle(const std::string& request) {
  const CGI_ParsedRequest parsed = parseRequest(request);
  try {
    throwCgiExceptionIf(!parsed.supported, CGI_Exception(unsupportedVersion, CGI_Status::UnsupportedVersion));
    post(post_, std::make_shared<scw::StopVisualConfirmationMessage>());
    return dataReply(parsed, "{}");
  } catch (const CGI_Exception& e) {
    ovk::log::write(LOG_INFO, "%s\n", e.what());
    return errorReply(parsed, fallbackVersion(parsed), e.what(), e.getStatus());
  }
}

namespace {

// The scenario id of sendAlarmEvent and sendCountEvent, or their refusals.
int commandScenario(const CGI_ParsedRequest& parsed, const std::string& request, const std::string& action) {
  // The version comes first and the params are checked before they are read. The request and
  // action arguments only fill the error texts, as in "Could not find the params in SendAlarm
  // request".
  throwCgiExceptionIf(!parsed.supported,
                      CGI_Exception("The requested version is not supported", CGI_Status::UnsupportedVersion));
  throwCgiExceptionIf(!parsed.hasParams(), CGI_Exception("Could not find the params in " + request + " request",
                                                         CGI_Status::MissingParameter));
  const std::optional<int> scenario = Json::getInt(parsed.params(), "scenario");
  throwCgiExceptionIf(!scenario, CGI_Exception("Could not unpack the scenario id for " + action,
                                               CGI_Status::MissingParameter));
  return *scenario;
}

}  // namespace

CGI_MethodHandlerSendAlarm::CGI_MethodHandlerSendAlarm(const std::set<std::string>& versions, MessagePoster post)
    : CGI_MethodHandler("sendAlarmEvent", versions), post_(std::move(post)) {}

std::string CGI_MethodHandlerSendAlarm::handle(const std::string& request) {
  const CGI_ParsedRequest parsed = parseRequest(request);
  try {
    // commandScenario runs while the message is being built, so when it throws nothing reaches the
    // bus.
    post(post_, std::make_shared<scw::SendAlarmMessage>(commandScenario(parsed, "SendAlarm", "send alarm")));
    return dataReply(parsed, "{}");
  } catch (const CGI_Exception& e) {
    ovk::log::write(LOG_INFO, "%s\n", e.what());
    // Takes the version from parsed.matched, not from fallbackVersion as the visual confirmation
    // commands do, even when an unsupported version caused the refusal.
    return errorReply(parsed, parsed.matched.getText(), e.what(), e.getStatus());
  }
}

CGI_MethodHandlerSendCount::CGI_MethodHandlerSendCount(const std::set<std::string>& versions, MessagePoster post)
    : CGI_MethodHandler("sendCountEvent", versions), post_(std::move(post)) {}

std::string CGI_MethodHandlerSendCount::handle(const std::string& request) {
  const CGI_ParsedRequest parsed = parseRequest(request);
  try {
    // Same path as sendAlarmEvent; only the message type and the wording of the refusals differ.
    post(post_, std::make_shared<scw::SendCountMessage>(commandScenario(parsed, "SendCount", "send count")));
    return dataReply(parsed, "{}");
  } catch (const CGI_Exception& e) {
    ovk::log::write(LOG_INFO, "%s\n", e.what());
    return errorReply(parsed, parsed.matched.getText(), e.what(), e.getStatus());
  }
}

}  // namespace scw
