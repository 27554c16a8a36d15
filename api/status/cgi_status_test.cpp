/*
 * Pins the status table from two sides: raw numbers against code and message, then the named
 * constants against the codes, so that a renumbered constant or an edited row fails a test. The
 * remaining tests throw a CGI_Exception directly and through the two helpers, and check that
 * message and status survive the catch and that the helpers throw a copy.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "api/status/CGI_Conversion.h"
#include "api/status/CGI_Exception.h"

namespace {

using namespace scw;

const char* const internalCode = "1000";
const char* const internalMessage = "An error occurred inside the application.";

TEST(CGI_Conversion, MapsEveryStatusToItsCodeAndMessage) {
  // The statuses are plain numbers rather than CGI_Status names, so a changed constant cannot
  // silently change the expectation with it.
  struct Case { CGI_StatusCode status; const char* code; const char* message; };
  const Case cases[] = {
      {0, "0", ""},
      {2, "2001", "The configuration was not formatted correctly, i.e. does not follow json-scheme"},
      {4, "2003", "A mandatory parameter is missing"},
      {8, "2004", "The configuration contains an invalid parameter"},
      {16, "2002", "Parts of the configuration contradict each other, e.g several profiles have the same id"},
      {128, "2005", "The requested CGI method was not found"},
      {512, "2000", "The requested version of the application is not supported."},
      {1024, "8000", "The product is not supported by the ZENTO."},
      // Outside the table: bits the program raises, unused bits, combined
      // bits and negative values are all internal errors.
      {1, internalCode, internalMessage},
      {32, internalCode, internalMessage},
      {64, internalCode, internalMessage},
      {256, internalCode, internalMessage},
      {2048, internalCode, internalMessage},
      {2 | 4, internalCode, internalMessage},
      {-2, internalCode, internalMessage},
      {-512, internalCode, internalMessage},
      {std::numeric_limits<CGI_StatusCode>::min(), internalCode, internalMessage},
      {std::numeric_limits<CGI_StatusCode>::max(), internalCode, internalMessage},
  };
  for (const auto& c : cases) {
    // The left side is a std::string, so the comparison is by content and not by pointer. The
    // streamed status tells which row failed.
    EXPECT_EQ(CGI_Conversion::convertStatusToJsonCode(c.status), c.code) << c.status;
    EXPECT_EQ(CGI_Conversion::convertStatusToJsonMessage(c.status), c.message) << c.status;
  }
}

TEST(CGI_Status, NamedConstantsAreTheTableBits) {
  // Only the code is compared here; the messages are covered by the raw numbers above.
  struct Case { CGI_StatusCode constant; const char* code; };
  const Case cases[] = {
      {CGI_Status::Ok, "0"},
      {CGI_Status::NotJsonScheme, "2001"},
      {CGI_Status::MissingParameter, "2003"},
      {CGI_Status::InvalidParameter, "2004"},
      {CGI_Status::Contradiction, "2002"},
      {CGI_Status::FileUnreadable, internalCode},
      {CGI_Status::MethodNotFound, "2005"},
      {CGI_Status::JsonNotBuilt, internalCode},
      {CGI_Status::UnsupportedVersion, "2000"},
      {CGI_Status::UnsupportedProduct, "8000"},
  };
  for (const auto& c : cases) EXPECT_EQ(CGI_Conversion::convertStatusToJsonCode(c.constant), c.code) << c.constant;
  // These two share "1000" with every value outside the table, so the loop would not notice if one
  // were renumbered to another unlisted value. Their numbers are therefore checked directly.
  EXPECT_EQ(CGI_Status::FileUnreadable, 64);
  EXPECT_EQ(CGI_Status::JsonNotBuilt, 256);
}

TEST(CGI_Exception, CarriesMessageAndStatusThroughStdException) {
  const std::string message = "Could not unpack devices from config";
  try {
    throw CGI_Exception(message, 4);
  } catch (const std::exception& caught) {
    EXPECT_EQ(std::string(caught.what()), message);
    // The catch sees only the base class; the cast succeeds only if the object was thrown whole,
    // not sliced to std::exception.
    const auto* exception = dynamic_cast<const CGI_Exception*>(&caught);
    // ASSERT ends the test here on null, before the pointer is used below.
    ASSERT_NE(exception, nullptr);
    EXPECT_EQ(exception->getMessage(), message);
    EXPECT_EQ(exception->getStatus(), 4);
  }
}

TEST(CGI_Exception, ThrowIfThrowsACopyOnlyWhenTheConditionHolds) {
  const CGI_Exception exception("A mandatory parameter is missing", 4);
  EXPECT_NO_THROW(throwCgiExceptionIf(false, exception));
  try {
    throwCgiExceptionIf(true, exception);
    // Reached only when the call above returns, which would otherwise let the test pass without a
    // check.
    ADD_FAILURE() << "nothing thrown";
  } catch (const CGI_Exception& caught) {
    // A different address shows that the caught object is a copy and not the one passed in.
    EXPECT_NE(&caught, &exception);
    EXPECT_EQ(caught.getMessage(), "A mandatory parameter is missing");
    EXPECT_EQ(caught.getStatus(), 4);
  }
}

TEST(CGI_Exception, ThrowAlwaysThrowsACopy) {
  // The thrown copy outlives the exception it was made from.
  auto original = std::make_unique<CGI_Exception>("Unknown condition type for a motion scenario", 8);
  try {
    throwCgiException(*original);
  } catch (const CGI_Exception& caught) {
    // Destroys the source before the message is read, so what() has to point into the copy's own
    // string.
    original.reset();
    EXPECT_STREQ(caught.what(), "Unknown condition type for a motion scenario");
    EXPECT_EQ(caught.getStatus(), 8);
    return;
  }
  ADD_FAILURE() << "nothing thrown";
}

}  // namespace
