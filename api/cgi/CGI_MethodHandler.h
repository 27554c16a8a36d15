// The base of every HTTP method handler and the steps they share.
//
// A handler answers one method name byte for byte (canHandle) and turns the
// request text into the reply text (handle) without letting an exception
// out. parseRequest runs the shared steps: parse, read the head, read the
// version, look up the matched version, apply the version gate, find
// "params".
//
//   CGI_ParsedRequest request = parseRequest(text);
//   if (!request.supported) return unsupportedVersionReply(request, fallbackVersion(request));
//   return dataReply(request, "{}");
#pragma once

#include <set>
#include <string>

#include "api/cgi/CGI_Request.h"
#include "api/status/CGI_StatusCode.h"
#include "api/version/API_VersionHandler.h"
#include "app/json/Json.h"

namespace scw {

struct CGI_ParsedRequest {
  Json::Ptr document{nullptr, &Json::decref};
  CGI_RequestHead head;
  API_Version requested;
  // The highest supported version with the requested major; invalid when none.
  API_Version matched;
  bool supported = false;

  // "params" counts as present whatever its value, null included.
  bool hasParams() const { return params() != nullptr; }
  json_t* params() const;
};

class CGI_MethodHandler {
 public:
  virtual ~CGI_MethodHandler();
  virtual bool canHandle(const std::string& requestedMethod) const;
  virtual std::string handle(const std::string& request) = 0;

  const std::string& getMethod() const { return method; }

 protected:
  CGI_MethodHandler(std::string method, const std::set<std::string>& versions);

  CGI_ParsedRequest parseRequest(const std::string& request) const;

  // The matched version's text, else the overall highest supported one.
  std::string fallbackVersion(const CGI_ParsedRequest& request) const;

  std::string dataReply(const CGI_ParsedRequest& request, const std::string& data) const;
  // Code and message of the status table.
  std::string errorReply(const CGI_ParsedRequest& request, const std::string& apiVersion,
                         CGI_StatusCode status) const;
  std::string errorReply(const CGI_ParsedRequest& request, const std::string& apiVersion,
                         const std::string& message, CGI_StatusCode status) const;

  std::string method;
  API_VersionHandler versionHandler;
};

// Answers every method: "2005", "The requested CGI method was not found".
class CGI_MethodHandlerUnsupportedMethod : public CGI_MethodHandler {
 public:
  explicit CGI_MethodHandlerUnsupportedMethod(const std::set<std::string>& versions);
  bool canHandle(const std::string& requestedMethod) const override;
  std::string handle(const std::string& request) override;
};

}  // namespace scw
