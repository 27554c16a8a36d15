// The status that a CGI_Exception and the configuration parser carry: one bit
// value of the API's status table (CGI_Conversion turns it into the error code
// and message of a reply).
//
//   throw CGI_Exception("A mandatory parameter is missing", CGI_Status::MissingParameter);
#pragma once

#include <cstdint>

namespace scw {

using CGI_StatusCode = std::int32_t;

// The bit values in use. Any other value reads as an internal error.
namespace CGI_Status {
inline constexpr CGI_StatusCode Ok = 0;
inline constexpr CGI_StatusCode NotJsonScheme = 2;
inline constexpr CGI_StatusCode MissingParameter = 4;
inline constexpr CGI_StatusCode InvalidParameter = 8;
inline constexpr CGI_StatusCode Contradiction = 16;
inline constexpr CGI_StatusCode FileUnreadable = 64;  // reported as an internal error
inline constexpr CGI_StatusCode MethodNotFound = 128;
inline constexpr CGI_StatusCode JsonNotBuilt = 256;  // reported as an internal error
inline constexpr CGI_StatusCode UnsupportedVersion = 512;
inline constexpr CGI_StatusCode UnsupportedProduct = 1024;
}  // namespace CGI_Status

}  // namespace scw
