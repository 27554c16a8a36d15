// The exception of the HTTP API and the configuration parser: a message for
// the reply and a status from the status table (CGI_StatusCode.h). Handlers
// catch it by reference and answer with the status's code and the message.
//
//   throwCgiExceptionIf(params == nullptr,
//                       CGI_Exception("A mandatory parameter is missing", CGI_Status::MissingParameter));
#pragma once

#include <exception>
#include <string>

#include "api/status/CGI_StatusCode.h"

namespace scw {

class CGI_Exception : public std::exception {
 public:
  CGI_Exception(std::string message, CGI_StatusCode status);

  // The message.
  const char* what() const noexcept override;

  const std::string& getMessage() const { return message; }
  CGI_StatusCode getStatus() const { return status; }

 private:
  std::string message;
  CGI_StatusCode status;
};

// Throws a copy of the exception when the condition holds.
void throwCgiExceptionIf(bool condition, const CGI_Exception& exception);

// Always throws a copy of the exception.
[[noreturn]] void throwCgiException(const CGI_Exception& exception);

}  // namespace scw
