// The status table of the HTTP API: the error code and message that a reply
// carries for the status of a CGI_Exception or of the configuration parser.
//
//   CGI_Conversion::convertStatusToJsonCode(CGI_Status::MissingParameter) gives "2003".
//
// Statuses outside the table (64 and 256 among them, negative values too)
// read as an internal error: code "1000".
#pragma once

#include <string>

#include "api/status/CGI_StatusCode.h"

namespace scw {

class CGI_Conversion {
 public:
  CGI_Conversion() = delete;

  static std::string convertStatusToJsonCode(CGI_StatusCode status);
  static std::string convertStatusToJsonMessage(CGI_StatusCode status);
};

}  // namespace scw
