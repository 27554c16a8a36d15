/*
 * Runs the two threshold handlers against a copy of the shipped fusion file on a simulated device.
 * Each test sends request texts and then checks both the reply and the stored file, since a
 * refusal must leave the file alone and an accepted list must still load through
 * FusionConfig::parse. The fixture is built anew for each test, so no test sees a list stored by
 * another.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/thresholds/ThresholdHandlers.h"
#include "app/constants/Constants.h"
#include "fusion/FusionConfig.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"

namespace {

using namespace scw;

using nlohmann::json;
using scw::defaultFusionConfigFilePath;
using scw::supportedApiVersions;

// Stream buffer iterators copy every character, white space included. SW_SOURCE_DIR has to be a
// string literal set by the build.
std::string shippedFusionFile() {
  std::ifstream in(std::string(SW_SOURCE_DIR) + "/package/resources/fusion/default_config.json");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The params text goes in unquoted, so a case can send any JSON value: "5" gives a number and
// "\"text\"" a string. A null pointer leaves the member out altogether.
std::string request(const std::string& method, const char* params, const std::string& version = "1.6") {
  return R"({"apiVersion": ")" + version + R"(", "context": "c", "method": ")" + method + "\"" +
         (params != nullptr ? std::string(R"(, "params": )") + params : std::string()) + "}";
}

// A copy of the shipped fusion file on a simulated device.
class Thresholds : public ::testing::Test {
 protected:
  Thresholds() { root_.writeFile(defaultFusionConfigFilePath, shippedFusionFile()); }

  // A missing file reads as empty text, which json::parse then rejects with an exception, so a
  // lost file cannot pass unnoticed.
  std::string stored() const { return root_.readFile(defaultFusionConfigFilePath).value_or(""); }
  // A reply that is not JSON makes the parse throw, which fails the test.
  json set(const char* params) {
    return json::parse(setter_.handle(request("setClassificationThresholds", params)));
  }

  // Declared before the handlers, so the device exists before they are built and outlasts them.
  // They are given the device path; root_.at() gives the real place of the same file.
  ovk::testing::TempDeviceRoot root_;
  CGI_MethodHandlerSetClassificationsThresholds setter_{supportedApiVersions, defaultFusionConfigFilePath};
  CGI_MethodHandlerGetClassificationsThresholds getter_{supportedApiVersions, defaultFusionConfigFilePath};
};

TEST_F(Thresholds, AStoredListIsSinglePrecisionSortedAndAnsweredWithFourDigits) {
  EXPECT_EQ(
      set(R"({"classScorePrecisionThresholds": [{"precision": 0.9, "className": "human"}, )"
          R"({"className": "car", "precision": 1}]})"),
      json::parse(
          R"({"apiVersion": "1.6", "context": "c", "method": "setClassificationThresholds", "data": {}})"));
  const std::string file = stored();
  // Searched in the text, because the digits show that the value went through a float: 0.9 has no
  // exact float, and the nearest one prints like this. The integer 1 must show up as 1.0.
  EXPECT_NE(file.find("\"precision\": 0.8999999761581421"), std::string::npos) << file;
  EXPECT_NE(file.find("\"precision\": 1.0"), std::string::npos) << file;
  // rfind from position 0 can only match at the very start, so this checks the prefix. The library
  // writes keys in sorted order, which also fixes the layout that is compared.
  EXPECT_EQ(
      file.rfind("{\n    \"classificationAnalyzer\": {\n        \"classScorePrecisionThresholds\": [\n", 0),
      0u)
      << file;
  // Everything else of the file stays, and the fusion still loads it.
  json expected = json::parse(shippedFusionFile());
  // Only the list is replaced in a fresh copy of the shipped file, so the comparison below catches
  // a change to any other member.
  expected["classificationAnalyzer"]["classScorePrecisionThresholds"] = json::parse(
      R"([{"className": "human", "precision": 0.8999999761581421}, {"className": "car", "precision": 1.0}])");
  EXPECT_EQ(json::parse(file), expected);
  EXPECT_NO_THROW(scw::FusionConfig::parse(defaultFusionConfigFilePath));

  const json answer = json::parse(getter_.handle(request("getClassificationThresholds", nullptr)));
  // The file holds 0.8999999761581421, but the reply is rounded to 4 significant digits and says
  // 0.9 again.
  EXPECT_EQ(answer.at("data"),
            json::parse(R"({"classScorePrecisionThresholds": [{"className": "human", "precision": 0.9}, )"
                        R"({"className": "car", "precision": 1.0}]})"));
}

// An object of entries or a null list is stored in a form the fusion loads.
TEST_F(Thresholds, ObjectsBecomeArraysInKeyOrderAndNullStaysNull) {
  struct Case {
    const char* params;
    json list;
  };
  // The first request names "b" before "a", yet the entry of "a" is stored first. The last value
  // lies just below the largest float and comes back as the nearest float, not as 3.402e+38
  // exactly.
  const std::vector<Case> cases = {
      {R"({"classScorePrecisionThresholds": {"b": {"className": "car", "precision": 0.5}, )"
       R"("a": {"className": "human", "precision": 0.25}}})",
       json::parse(R"([{"className": "human", "precision": 0.25}, {"className": "car", "precision": 0.5}])")},
      {R"({"classScorePrecisionThresholds": null})", json()},
      {R"({"classScorePrecisionThresholds": [{"className": "car", "precision": 3.402e+38}]})",
       json::parse(R"([{"className": "car", "precision": 3.4020000005553803e+38}])")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    // Checked first, so that a refusal is not mistaken for a list stored wrongly: the file still
    // holds the previous case's list.
    EXPECT_TRUE(set(c.params).contains("data"));
    EXPECT_EQ(json::parse(stored()).at("classificationAnalyzer").at("classScorePrecisionThresholds"), c.list);
    EXPECT_NO_THROW(scw::FusionConfig::parse(defaultFusionConfigFilePath));
  }
}

TEST_F(Thresholds, RefusalsLeaveTheFileAsItWas) {
  // Captures the log so that the refusal lines can be checked below.
  ovk::log::CaptureForTest log;
  struct Case {
    const char* params;
    std::string code;
    std::string message;
  };
  const std::string missing = "A mandatory parameter is missing";
  // The cases follow the setter's checks in order: no usable parameters, incomplete entries, wrong
  // types, then numbers out of range. 1e300 is within double range and is refused only on
  // narrowing to float, while 1.7976931348623157e308 would round up to 1.798e+308, past the
  // largest double, and is stopped before the list is looked at.
  const std::vector<Case> cases = {
      {nullptr, "2003", missing},
      {R"("text")", "2003", missing},
      {R"(5)", "2003", missing},
      {R"([{"classScorePrecisionThresholds": []}])", "2003", missing},
      {R"({"thresholds": []})", "2003", missing},
      {R"({"classScorePrecisionThresholds": [{"className": "car"}]})", "2003",
       "Missing values in thresholds"},
      {R"({"classScorePrecisionThresholds": [{"precision": 0.5}]})", "2003", "Missing values in thresholds"},
      {R"({"classScorePrecisionThresholds": [0.5]})", "2003", "Missing values in thresholds"},
      {R"({"classScorePrecisionThresholds": "human"})", "2003", "Missing values in thresholds"},
      {R"({"classScorePrecisionThresholds": [{"className": "car", "precision": "0.5"}]})", "2004",
       "Threshold has invalid value."},
      {R"({"classScorePrecisionThresholds": [{"className": "car", "precision": true}]})", "2004",
       "Threshold has invalid value."},
      {R"({"classScorePrecisionThresholds": [{"className": 7, "precision": 0.5}]})", "2004",
       "Threshold has invalid value."},
      // Beyond the float range.
      {R"({"classScorePrecisionThresholds": [{"className": "car", "precision": 3.403e+38}]})", "2004",
       "Threshold has invalid value."},
      {R"({"classScorePrecisionThresholds": [{"className": "car", "precision": 1e300}]})", "2004",
       "Threshold has invalid value."},
      // Beyond what the stored form (4 significant digits) holds, anywhere in the request.
      {R"({"classScorePrecisionThresholds": [{"className": "car", "precision": 1.7976931348623157e308}]})", "2004",
       "The number 1.7976931348623157e+308 cannot be stored with 4 significant digits"},
      {R"({"note": -1.7976931348623157e308, "classScorePrecisionThresholds": []})", "2004",
       "The number -1.7976931348623157e+308 cannot be stored with 4 significant digits"},
  };
  // Taken once for all cases, so a write by any of them also fails the cases after it.
  const std::string before = stored();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params != nullptr ? c.params : "no params");
    // Several cases expect the same message; without clearing, the line of an earlier one would
    // satisfy the log check.
    log.clear();
    const json reply = set(c.params);
    // A reply without "error" yields null here, so an accepted request fails the comparison
    // instead of throwing. Equality also rules out extra members in the error.
    EXPECT_EQ(reply.value("error", json()), json({{"code", c.code}, {"message", c.message}}));
    EXPECT_TRUE(log.contains(LOG_INFO, c.message + "\n"));
    EXPECT_EQ(stored(), before);
  }
}

TEST_F(Thresholds, AnUnusableFusionFileIsAnInternalErrorForBoth) {
  const char* const internal = "An error occurred inside the application.";
  const char* const params = R"({"classScorePrecisionThresholds": []})";
  // The cast gives all elements one type; a bare nullptr beside string literals would not compile
  // in this list. The null stands for a missing file, the other two for JSON that is no object and
  // for text that is no JSON.
  for (const char* text : {static_cast<const char*>(nullptr), "[1, 2]", "not json"}) {
    SCOPED_TRACE(text != nullptr ? text : "missing");
    if (text == nullptr) {
      std::remove(root_.at(defaultFusionConfigFilePath).c_str());
    } else {
      root_.writeFile(defaultFusionConfigFilePath, text);
    }
    // The empty list is valid, so the error can only come from the file.
    EXPECT_EQ(set(params).value("error", json()), json({{"code", "1000"}, {"message", internal}}));
    EXPECT_EQ(
        json::parse(getter_.handle(request("getClassificationThresholds", nullptr))).value("error", json()),
        json({{"code", "1000"}, {"message", internal}}));
    // Neither method may repair the file: a broken text stays as it was, and a missing file is not
    // created by the setter.
    EXPECT_EQ(root_.readFile(defaultFusionConfigFilePath),
              text != nullptr ? std::optional<std::string>(text) : std::nullopt);
  }
}

TEST_F(Thresholds, AFileWithoutTheSectionGetsOne) {
  root_.writeFile(defaultFusionConfigFilePath, R"({"tracker": {"x": 1}})");
  const json before = json::parse(getter_.handle(request("getClassificationThresholds", nullptr)));
  // With no section to answer, the reply has neither member, which lets a client tell this from a
  // failure.
  EXPECT_FALSE(before.contains("data")) << before.dump();
  EXPECT_FALSE(before.contains("error")) << before.dump();
  EXPECT_TRUE(set(R"({"classScorePrecisionThresholds": []})").contains("data"));
  // The new section comes before "tracker" because the keys are written sorted, and the member
  // that was there keeps its value.
  EXPECT_EQ(stored(), "{\n    \"classificationAnalyzer\": {\n        \"classScorePrecisionThresholds\": []\n    },\n"
                      "    \"tracker\": {\n        \"x\": 1\n    }\n}");
}

TEST_F(Thresholds, AnUnsupportedVersionIsRefused) {
  // The empty object lacks the list and would give "2003"; getting "2000" shows that the version
  // is checked first.
  const json reply = json::parse(setter_.handle(request("setClassificationThresholds", "{}", "2.0")));
  EXPECT_EQ(reply.at("error").at("code"), "2000");
  // The reply names a supported version, not the "2.0" that was asked for.
  EXPECT_EQ(reply.at("apiVersion"), "1.6");
}

}  // namespace
