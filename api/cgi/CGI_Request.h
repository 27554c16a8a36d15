// The request and reply envelopes of the HTTP API.
//
//   CGI_RequestHead head = CGI_Request::getHead(document);   // apiVersion, context, method
//   CGI_Response::createDataResponse("getData", "c", "1.6", "{}")
//   gives {"apiVersion": "1.6", "context": "c", "method": "getData", "data": {}}
//
// Replies are one line of JSON whose reals keep 4 significant digits.
#pragma once

#include <string>

#include "app/json/Json.h"

namespace scw {

struct CGI_RequestHead {
  std::string apiVersion;
  std::string context;
  std::string method;
};

class CGI_Request {
 public:
  // Each member that is missing or not a string reads as empty (all of them
  // for a null document).
  static CGI_RequestHead getHead(const Json::Ptr& request);
};

class CGI_Response {
 public:
  // The data text is attached as "data" when it is a JSON object or array;
  // otherwise the reply goes without it (and a warning is logged).
  static std::string createDataResponse(const std::string& method, const std::string& context,
                                        const std::string& apiVersion, const std::string& data);
  static std::string createErrorResponse(const std::string& method, const std::string& context,
                                         const std::string& apiVersion, const std::string& message,
                                         const std::string& code);
};

}  // namespace scw
