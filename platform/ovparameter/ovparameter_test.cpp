/*
 * Checks parameter reads through the C interface against a conf file in a temporary device root. A
 * helper turns each read into an optional and frees the text or the error, so the tests compare
 * plain values. They cover how lines are parsed, edits between reads on one handle, and the error
 * codes before and after the file appears.
 */
#include "platform/ovparameter/ovparameter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ovk/sys/testing/TestSupport.h"

namespace {

// The value, or nothing with the failure's code in *code.
std::optional<std::string> get(OVParameter* handle, const char* name, int* code = nullptr) {
  gchar* value = nullptr;
  GError* error = nullptr;
  if (!ov_parameter_get(handle, name, &value, &error)) {
    EXPECT_NE(error, nullptr) << name;
    if (error != nullptr && code != nullptr) *code = error->code;
    g_clear_error(&error);
    return std::nullopt;
  }
  EXPECT_EQ(error, nullptr);
  // Copied first, because the text belongs to the caller and is freed on the next line.
  std::string copy(value);
  g_free(value);
  return copy;
}

TEST(OvParameter, ReadsNameValueLinesOfTheSimulatedDevice) {
  ovk::testing::TempDeviceRoot root;
  root.writeFile("/sim/parameters.conf",
                 "# device\n"
                 "root.Image.I0.Appearance.Resolution=1280x720\n"
                 "root.Brand.ProdNbr=Q1\r\n"
                 "root.Empty=\n"
                 "not a parameter\n"
                 "root.Eq=a=b\n");
  OVParameter* handle = ov_parameter_new("test", nullptr);
  struct Case {
    const char* name;
    std::optional<std::string> value;
  };
  // An empty value is still a value, unlike a missing name. The last three must not be found: the
  // beginning of a longer name, a line without =, and a comment.
  const Case cases[] = {
      {"root.Image.I0.Appearance.Resolution", "1280x720"},
      {"root.Brand.ProdNbr", "Q1"},
      {"root.Empty", ""},
      {"root.Eq", "a=b"},
      {"root.Image.I0", std::nullopt},
      {"not a parameter", std::nullopt},
      {"# device", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(get(handle, c.name), c.value) << c.name;
  ov_parameter_free(handle);
}

TEST(OvParameter, TestControlChangesTheFileBetweenReads) {
  ovk::testing::TempDeviceRoot root;
  OVParameter* handle = ov_parameter_new("test", nullptr);
  EXPECT_EQ(get(handle, "root.A"), std::nullopt) << "no file yet";
  ovparameter::setForTest("root.A", "1");
  ovparameter::setForTest("root.B", "2");
  // Setting a name again must replace its line, so the file now holds root.B=2 and root.A=3.
  ovparameter::setForTest("root.A", "3");
  EXPECT_EQ(get(handle, "root.A"), "3");
  ovparameter::removeForTest("root.B");
  EXPECT_EQ(get(handle, "root.B"), std::nullopt);
  // The missing handle is refused before the file is looked at, although root.A is there.
  EXPECT_EQ(get(nullptr, "root.A"), std::nullopt);
  ov_parameter_free(handle);
}

// A camera that starts its parameter service after the program: reads fail
// as unavailable until the file is there, then a missing name is not found.
TEST(OvParameter, WithoutItsFileTheServiceIsNotUp) {
  ovk::testing::TempDeviceRoot root;
  OVParameter* handle = ov_parameter_new("test", nullptr);
  // Starts at -1, which is no error code, since 0 already means not found.
  int code = -1;
  EXPECT_EQ(get(handle, "root.A", &code), std::nullopt);
  EXPECT_EQ(code, OV_PARAMETER_ERROR_UNAVAILABLE);
  ovparameter::setForTest("root.A", "1");
  EXPECT_EQ(get(handle, "root.A"), "1");
  EXPECT_EQ(get(handle, "root.B", &code), std::nullopt);
  EXPECT_EQ(code, OV_PARAMETER_ERROR_NOT_FOUND);
  ov_parameter_free(handle);
}

TEST(OvParameter, ReadsNothingWithoutDeviceRoot) {
  ovk::testing::ScopedEnv unset("DEVICE_ROOT", nullptr);
  OVParameter* handle = ov_parameter_new("test", nullptr);
  // Only the absence of a value is checked here, not which error comes with it.
  EXPECT_EQ(get(handle, "root.Brand.ProdNbr"), std::nullopt);
  ov_parameter_free(handle);
}

}  // namespace
