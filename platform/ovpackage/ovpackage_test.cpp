/*
 * Checks package lookups in a temporary device root, first without a conf file and then with one.
 */
#include "platform/ovpackage/ovpackage.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "ovk/sys/testing/TestSupport.h"

namespace {

std::optional<std::string> get(const char* key) {
  gchar* value = nullptr;
  GError* error = nullptr;
  if (!ov_package_get(key, &value, &error)) {
    EXPECT_NE(error, nullptr);
    g_clear_error(&error);
    return std::nullopt;
  }
  std::string copy(value);
  g_free(value);
  return copy;
}

TEST(OvPackage, AnswersFromTheConfFileAndFallsBackToTheProgramName) {
  ovk::testing::TempDeviceRoot root;
  EXPECT_EQ(get("APPNAME"), std::string(program_invocation_short_name));
  EXPECT_EQ(get("VERSION"), std::nullopt);

  // APPNAMEX shows that a name must match whole, the \r must not reach the value, and only the
  // first = separates, so VERSION reads 1.2=3.
  root.writeFile("/sim/package.conf", "# package\nAPPNAMEX=no\nAPPNAME=scenewatch\r\nVERSION=1.2=3\n");
  EXPECT_EQ(get("APPNAME"), "scenewatch");
  EXPECT_EQ(get("VERSION"), "1.2=3");

  ovpackage::failLookupsForTest(true);
  EXPECT_EQ(get("APPNAME"), std::nullopt);
  // The switch is global to the process, so leaving it on would fail later lookups too.
  ovpackage::failLookupsForTest(false);
}

}  // namespace
