// The diagnostics document.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/diagnostics/IddChannelAdapter.h"
#include "app/messages/CoreMessages.h"
#include "config/ConfigurationMessages.h"
#include "ovk/sys/testing/TestSupport.h"

namespace {

// System paths; the adapter and the test root both place them under the temporary root.
const std::string outPath = "/local/idd_data.json";
const std::string configPath = "/local/config.json";
const std::string dataPath = "/local/data.txt";
const std::string paramsPath = "/local/params.json";

// Passes messages straight to the adapter and reads the written file back. At the start only the
// parameter file exists; the other inputs are missing until a test writes them.
class IddDocument : public ::testing::Test {
 protected:
  void SetUp() override { root_.writeFile(paramsPath, R"({"b": 1, "a": "ü"})"); }

  void postConfiguration() { adapter_.receive(std::make_shared<scw::NewConfigurationMessage>(scw::Configuration())); }
  // A missing document reads as an empty text, which document() would then fail to parse with an
  // exception.
  std::string text() { return root_.readFile(outPath).value_or(""); }
  nlohmann::json document() { return nlohmann::json::parse(text()); }

  ovk::testing::TempDeviceRoot root_;
  scw::IddChannelAdapter adapter_{outPath, configPath, dataPath, paramsPath};
};

// Compares the exact text to fix the indentation, the member order and the final newline. The
// parameter file lists "b" before "a", but the JSON library sorts object members, so "a" comes
// first. The "ü" stays as it is because the dump does not escape characters outside ASCII.
TEST_F(IddDocument, MissingInputsGiveEmptySectionsAroundTheParameterDump) {
  postConfiguration();
  EXPECT_EQ(text(),
            "{\n"
            "    \"calibration\": {},\n"
            "    \"datastore\": {},\n"
            "    \"params\": {\n"
            "        \"a\": \"ü\",\n"
            "        \"b\": 1\n"
            "    },\n"
            "    \"scenarios\": {},\n"
            "    \"version\": 2\n"
            "}\n");
  EXPECT_EQ(adapter_.name, "idd");
}

TEST_F(IddDocument, ScenariosLoseTheirNamesOnlyInTheDocument) {
  const std::string config =
      R"({"scenarios": [{"id": 1, "name": "Door", "type": "motion"}, {"id": 2, "type": "fence"}], "devices": []})";
  // The second scenario has no name, which shows that erasing a missing key does no harm.
  root_.writeFile(configPath, config);
  // The data file may hold any JSON, here an array, because it is copied whole.
  root_.writeFile(dataPath, R"([1, "two"])");
  postConfiguration();
  const auto doc = document();
  EXPECT_EQ(doc["scenarios"], nlohmann::json::parse(R"([{"id": 1, "type": "motion"}, {"id": 2, "type": "fence"}])"));
  EXPECT_EQ(doc["datastore"], nlohmann::json::parse(R"([1, "two"])"));
  // The name is erased from a copy in memory, so the stored configuration still contains "Door".
  EXPECT_EQ(root_.readFile(configPath), config);
}

// The cases are an object without scenarios beside plain text, an array beside a cut-off object,
// two empty files, and two inputs nested 20000 deep.
TEST_F(IddDocument, UnusableInputsGiveEmptyObjects) {
  struct Case {
    const char* config;
    const char* data;
  };
  // Nested deeper than the decoder's limit: copying it would run out of stack.
  const std::string deepConfig = "{\"scenarios\": " + std::string(20000, '[') + std::string(20000, ']') + "}";
  // Nests objects where the configuration above nests arrays, so the depth limit is tested with
  // both kinds.
  std::string deepData;
  for (int i = 0; i < 20000; ++i) deepData += "{\"a\":";
  deepData += "1" + std::string(20000, '}');
  for (const Case c : {Case{R"({"devices": []})", "not json"}, Case{"[1]", "{"}, Case{"", ""},
                       Case{deepConfig.c_str(), deepData.c_str()}}) {
    // Shortened because the deep text is over 40000 characters long.
    SCOPED_TRACE(std::string(c.config).substr(0, 40));
    root_.writeFile(configPath, c.config);
    root_.writeFile(dataPath, c.data);
    postConfiguration();
    const auto doc = document();
    EXPECT_EQ(doc["scenarios"], nlohmann::json::object());
    EXPECT_EQ(doc["datastore"], nlohmann::json::object());
  }
}

TEST_F(IddDocument, EachTriggerRewritesTheWholeDocumentFromFreshReads) {
  root_.writeFile(dataPath, R"({"first": true})");
  postConfiguration();
  // Shorter than the first content, so remains of the old document would show if the file were not
  // truncated.
  root_.writeFile(dataPath, R"({"x": 1})");
  postConfiguration();
  const std::string written = text();
  EXPECT_EQ(document()["datastore"], nlohmann::json::parse(R"({"x": 1})"));
  EXPECT_EQ(written.find("first"), std::string::npos);
  EXPECT_EQ(written.back(), '\n');
  // Together with the line above this demands exactly one newline at the end.
  EXPECT_NE(written[written.size() - 2], '\n');
}

TEST_F(IddDocument, CalibrationDataIsShownFromKeyTwenty) {
  adapter_.receive(std::make_shared<scw::SendCalibrationDataMessage>(
      scw::CalibrationData{{{20, "heat"}, {3, "other"}}, {{20, "height"}}, 7}));
  // The entry under key 3 does not appear.
  EXPECT_EQ(document()["calibration"], nlohmann::json::parse(R"({"currentNbrTracks": 7, "heatmap": "heat",
                                                                 "heightmap": "height"})"));
  // Without key 20 the map's member is left out.
  adapter_.receive(std::make_shared<scw::SendCalibrationDataMessage>(scw::CalibrationData{{}, {{20, "h"}}, 1}));
  // The earlier "heat" is gone too, since new calibration data replaces the old as a whole.
  EXPECT_EQ(document()["calibration"], nlohmann::json::parse(R"({"currentNbrTracks": 1, "heightmap": "h"})"));
}

TEST_F(IddDocument, OtherMessagesWriteNothing) {
  adapter_.receive(std::make_shared<scw::SendAlarmMessage>(1));
  // Passes if the file is missing or empty.
  EXPECT_FALSE(root_.readFile(outPath).has_value() && !root_.readFile(outPath)->empty());
}

TEST(IddResolver, LaterRegistrationReplacesAndMembersAreSorted) {
  scw::CalibrationIddSource empty;
  scw::CalibrationIddSource filled;
  filled.updateCalibrationData({{}, {}, 3});
  scw::IddResolver resolver;
  resolver.registerIddSource(empty, "z");
  resolver.registerIddSource(empty, "a");
  resolver.registerIddSource(filled, "a");
  // "a" shows the count of the second source registered under it, and "z" is {} because its source
  // never received data. There is no final newline, as writeDocument adds that and not the
  // resolver.
  EXPECT_EQ(resolver.resolve(), "{\n    \"a\": {\n        \"currentNbrTracks\": 3\n    },\n    \"version\": 2,\n"
                                "    \"z\": {}\n}");
}

}  // namespace
