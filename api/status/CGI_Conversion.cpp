/*
 * Looks a status up in one switch that both public functions share, so the code and the message of
 * a reply come from the same table row. The row holds pointers to string literals, which live as
 * long as the program, and each function copies the one it needs into the std::string it returns.
 */
#include "api/status/CGI_Conversion.h"

namespace scw {

namespace {

struct Entry {
  const char* code;
  const char* message;
};

// The codes do not follow the order of the bits.
Entry lookUp(CGI_StatusCode status) {
  switch (status) {
    case CGI_Status::Ok:
      return {"0", ""};
    case CGI_Status::NotJsonScheme:
      return {"2001", "The configuration was not formatted correctly, i.e. does not follow json-scheme"};
    case CGI_Status::MissingParameter:
      return {"2003", "A mandatory parameter is missing"};
    case CGI_Status::InvalidParameter:
      return {"2004", "The configuration contains an invalid parameter"};
    case CGI_Status::Contradiction:
      return {"2002",
              "Parts of the configuration contradict each other, e.g several profiles have the same id"};
    case CGI_Status::MethodNotFound:
      return {"2005", "The requested CGI method was not found"};
    case CGI_Status::UnsupportedVersion:
      return {"2000", "The requested version of the application is not supported."};
    case CGI_Status::UnsupportedProduct:
      return {"8000", "The product is not supported by the ZENTO."};
    // FileUnreadable and JsonNotBuilt land here, as do combined bits: 2 | 4 is 6, which equals no
    // case, so it gives "1000".
    default:
      return {"1000", "An error occurred inside the application."};
  }
}

}  // namespace

std::string CGI_Conversion::convertStatusToJsonCode(CGI_StatusCode status) {
  return lookUp(status).code;
}

std::string CGI_Conversion::convertStatusToJsonMessage(CGI_StatusCode status) {
  return lookUp(status).message;
}

}  // namespace scw
