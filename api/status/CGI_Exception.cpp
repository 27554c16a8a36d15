/*
 * Carries a message and a status in one exception; the pointer from what() points into the object
 * and dies with it.
 */
#include "api/status/CGI_Exception.h"

#include <utility>

namespace scw {

CGI_Exception::CGI_Exception(std::string message, CGI_StatusCode status)
    : message(std::move(message)), status(status) {}

const char* CGI_Exception::what() const noexcept {
  return message.c_str();
}

void throwCgiExceptionIf(bool condition, const CGI_Exception& exception) {
  if (condition) throw exception;
}

void throwCgiException(const CGI_Exception& exception) {
  throw exception;
}

}  // namespace scw
