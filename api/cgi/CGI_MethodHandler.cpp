/*
 * Carries the steps that handlers share between the request text and the reply text. A handler
 * calls parseRequest first; the reply helpers then echo context and method from the parsed head
 * and take the version either from the matched one or from the caller. The class at the end
 * accepts every method, so it has to stand behind the other handlers in the dispatcher's list.
 */
#include "api/cgi/CGI_MethodHandler.h"

#include <utility>

#include "api/status/CGI_Conversion.h"

namespace scw {

// The pointer is borrowed from document, so it is good only while the parsed request lives.
json_t* CGI_ParsedRequest::params() const { return json_object_get(document.get(), "params"); }

CGI_MethodHandler::CGI_MethodHandler(std::string methodName, const std::set<std::string>& versions)
    : method(std::move(methodName)), versionHandler(versions) {}

CGI_MethodHandler::~CGI_MethodHandler() = default;

bool CGI_MethodHandler::canHandle(const std::string& requestedMethod) const { return requestedMethod == method; }

CGI_ParsedRequest CGI_MethodHandler::parseRequest(const std::string& request) const {
  CGI_ParsedRequest parsed;
  parsed.document = Json::decode(request.c_str());
  parsed.head = CGI_Request::getHead(parsed.document);
  parsed.requested = API_Version(parsed.head.apiVersion);
  // Only the major number counts here: with 1.0 to 1.6 supported, a request for 1.2 matches 1.6
  // and one for 2.0 matches nothing.
  parsed.matched = versionHandler.getHighestSupportedVersion(parsed.requested.getMajor());
  parsed.supported = versionHandler.isSupported(parsed.requested);
  return parsed;
}

std::string CGI_MethodHandler::fallbackVersion(const CGI_ParsedRequest& request) const {
  if (request.matched.isValid()) return request.matched.getText();
  return versionHandler.getHighestSupportedVersion().getText();
}

std::string CGI_MethodHandler::dataReply(const CGI_ParsedRequest& request, const std::string& data) const {
  // The matched text is empty for an unsupported major, so handlers test supported before they
  // answer with data.
  return CGI_Response::createDataResponse(request.head.method, request.head.context, request.matched.getText(),
                                          data);
}

std::string CGI_MethodHandler::errorReply(const CGI_ParsedRequest& request, const std::string& apiVersion,
                                          CGI_StatusCode status) const {
  return errorReply(request, apiVersion, CGI_Conversion::convertStatusToJsonMessage(status), status);
}

std::string CGI_MethodHandler::errorReply(const CGI_ParsedRequest& request, const std::string& apiVersion,
                                          const std::string& message, CGI_StatusCode status) const {
  return CGI_Response::createErrorResponse(request.head.method, request.head.context, apiVersion, message,
                                           CGI_Conversion::convertStatusToJsonCode(status));
}

CGI_MethodHandlerUnsupportedMethod::CGI_MethodHandlerUnsupportedMethod(const std::set<std::string>& versions)
    : CGI_MethodHandler("", versions) {}

bool CGI_MethodHandlerUnsupportedMethod::canHandle(const std::string&) const { return true; }

std::string CGI_MethodHandlerUnsupportedMethod::handle(const std::string& request) {
  const CGI_ParsedRequest parsed = parseRequest(request);
  // Uses the matched version without the fallback, so a request for an unknown major is answered
  // with an empty apiVersion.
  return errorReply(parsed, parsed.matched.getText(), CGI_Status::MethodNotFound);
}

}  // namespace scw
