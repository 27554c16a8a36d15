// The radar-video fusion configuration: reference values, defaults, strict
// types and the chain of log lines a bad document leaves.
#include <gtest/gtest.h>

#include <exception>
#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "radar/config/RadarVideoFusionConfig.h"

namespace {

using scw::RadarVideoFusion::Config;
using Lines = std::vector<ovk::log::Line>;

// Reads the packaged file itself rather than a copy, so changing a value there means changing the
// expectations below. If the file cannot be opened the text is empty and parsing it throws.
std::string referenceText() {
  std::ifstream in(std::string(SW_SOURCE_DIR) + "/package/resources/fusion/rvf_config.json");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives a fresh document on each call, so a test case can damage its own without touching the next
// one.
nlohmann::json reference() { return nlohmann::json::parse(referenceText()); }

// Going through text keeps the number types apart: 1 is dumped as "1" and 1.0 as "1.0", which the
// strict type checks depend on.
Config parse(const nlohmann::json& document) { return Config::parse_json_string(document.dump()); }

// Builds the complete line with its level and newline, because the tests compare captured lines
// for equality.
ovk::log::Line failed(const std::string& reason) { return {LOG_ERR, "Failed to parse fusion config: " + reason + "\n"}; }
// The standard leaves this text to the library, so it is asked for here instead of being written
// out.
const std::string generic = std::exception().what();

TEST(RadarVideoFusionConfig, TheReferenceDocumentGivesTheReferenceValuesAndTheDefaults) {
  ovk::log::CaptureForTest log;
  ovk::testing::TempDeviceRoot root;
  const std::string path = "/usr/local/packages/scenewatch/resources/fusion/rvf_config.json";
  // The file must be written under the temporary root before the parse by path, which resolves the
  // same system path there.
  root.writeFile(path, referenceText());
  const Config fromText = Config::parse_json_string(referenceText());
  const Config fromFile = Config::parse(path);
  // Both entry points have to give the same result, so one set of expectations runs over the two
  // configurations.
  for (const Config* config : {&fromText, &fromFile}) {
    const auto& video = config->fusionInputs.video;
    // Exact comparison works for these doubles because the document's decimal text and the literal
    // round to the same value.
    EXPECT_EQ(video.uvCorrelation, 0.5);
    EXPECT_EQ(video.uvVelocityStd, 0.05);
    EXPECT_EQ(video.minimumPseudoRangeStd, 2.0);
    EXPECT_EQ(video.maximumPseudoRangeStd, 100.0);
    EXPECT_EQ(video.pseudoRangeDotStd, 100.0);
    EXPECT_EQ(video.minimumAngle, 1.0);
    EXPECT_EQ(video.uvPositionStd, 0.04);
    EXPECT_EQ(config->fusionInputs.burntInBBoxDelay, 0.0);

    const auto& module = config->moduleConfig;
    EXPECT_EQ(module.gainNegative.radar, 0.8);
    EXPECT_EQ(module.gainNegative.video, 0.8);
    EXPECT_TRUE(module.splitGating);
    EXPECT_EQ(module.gatingDistance, 2.5);
    EXPECT_EQ(module.positionGatingDistance, 2.5);
    EXPECT_EQ(module.velocityGatingSimilarity, 0.3);
    EXPECT_EQ(module.velocityMinGatingLimit, 0.7);
    EXPECT_EQ(module.trackKillTime, 1.0);
    EXPECT_EQ(module.systemTrackConfirmationLimitUpper, 0.95);
    EXPECT_EQ(module.systemTrackConfirmationLimitLower, 0.5);
    EXPECT_FALSE(module.allowRadarToMultiple);
    EXPECT_FALSE(module.useJVA);
    // This is 10.0 / 3.6 written out to the precision of a double.
    EXPECT_EQ(module.stationaryBlockingMinSpeed, 2.7777777777777777);
    EXPECT_EQ(module.stationaryBlockingMaxUVSpeed, 0.03);
    EXPECT_EQ(module.stationaryBlockingMinVideoAge, 3.0);
    EXPECT_FALSE(module.removeClassMismatches);
    EXPECT_EQ(module.trackedOdMotionAnalyzerMaxHistoryLength, 20);
    EXPECT_EQ(module.trackedOdMotionAnalyzerMinHistoryLength, 3);
    EXPECT_EQ(module.trackedOdMotionAnalyzerDistanceThreshold, 0.2);
    EXPECT_EQ(module.autocalibrationVideoNearLimit, 0.2);
    EXPECT_EQ(module.autocalibrationVideoCoastingLimit, 0.1);
    EXPECT_EQ(module.autocalibrationEdgeLimit, 0.99);
    EXPECT_EQ(module.autocalibrationAgeLimit, 1.0);
    // Comparing the whole map also shows that no class besides "human" got an entry.
    EXPECT_EQ(module.autocalibrationAspectLimits,
              (std::map<std::string, std::pair<double, double>>{{"human", {0.3, 0.65}}}));

    const auto& priority = config->priorityConfig;
    // The float suffix matters: against a plain 0.008333 the comparison would be made in double
    // and fail, since the field was rounded to float.
    EXPECT_EQ(priority.kinetWidthFractionLimit, 0.008333f);
    EXPECT_EQ(priority.kinetHeightFractionLimit, 0.01481f);
    EXPECT_EQ(priority.vodWidthFractionLimit, 0.012f);
    EXPECT_EQ(priority.vodHeightFractionLimit, 0.05f);
    EXPECT_EQ(priority.longlivedLimit, 10.0);
    EXPECT_EQ(priority.travelledDistanceLimit, 1.0);
    EXPECT_EQ(priority.radarFarLimitHuman, 60.0);
    EXPECT_EQ(priority.radarFarLimitVehicle, 100.0);
    EXPECT_EQ(priority.nVideoFramesMissedLimitLow, 18);
    EXPECT_EQ(priority.nVideoFramesMissedLimitHigh, 36);
    EXPECT_FALSE(priority.autoAnnotationEnabled);
  }
  // Checked after both parses, so neither a required nor an optional key may have logged anything.
  EXPECT_TRUE(log.lines().empty());
}

TEST(RadarVideoFusionConfig, FractionLimitsAreTheDocumentsDoublesNarrowedToFloat) {
  const struct {
    const char* key;
    // A pointer to member lets one loop reach all four fields, each paired with its JSON key.
    float Config::PriorityConfig::*field;
  } cases[] = {{"kinetWidthFractionLimit", &Config::PriorityConfig::kinetWidthFractionLimit},
               {"kinetHeightFractionLimit", &Config::PriorityConfig::kinetHeightFractionLimit},
               {"vodWidthFractionLimit", &Config::PriorityConfig::vodWidthFractionLimit},
               {"vodHeightFractionLimit", &Config::PriorityConfig::vodHeightFractionLimit}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto document = reference();
    // It has more digits than a float can hold, so narrowing must change it. Without that the
    // inequality check below would prove nothing.
    const double value = 0.1234567890123;
    document["radarVideoFusionDetectionPriority"][c.key] = value;
    const float stored = parse(document).priorityConfig.*c.field;
    EXPECT_EQ(stored, static_cast<float>(value));
    EXPECT_NE(static_cast<double>(stored), value);
  }
}

// Each row breaks one required key; the real reason comes first, then one
// generic line per enclosing parser.
TEST(RadarVideoFusionConfig, ABadRequiredKeyLogsTheChainAndThrowsAPlainException) {
  // The log holds the exact lines in order, so a row fails on an extra or missing repeat as well
  // as on a wrong reason.
  struct Case {
    const char* label;
    std::function<void(nlohmann::json&)> breakIt;
    Lines log;
  };
  // The number of lines follows the depth of the broken key. trackKillTime fails in the module
  // parser and is repeated once by the document parser, giving two; uvCorrelation sits one parser
  // deeper, giving three; a missing section fails in the document parser itself, giving one. The
  // two rows with the reason "No such key: video" differ only in that count.
  const Case cases[] = {
      {"integer trackKillTime", [](nlohmann::json& d) { d["radarVideoFusionModule"]["trackKillTime"] = 1; },
       {failed("JsonNode is not a real number."), failed(generic)}},
      {"missing uvCorrelation", [](nlohmann::json& d) { d["radarVideoFusionInputs"]["video"].erase("uvCorrelation"); },
       {failed("No such key: uvCorrelation"), failed(generic), failed(generic)}},
      {"missing video", [](nlohmann::json& d) { d["radarVideoFusionInputs"].erase("video"); },
       {failed("No such key: video"), failed(generic)}},
      {"missing gain for video", [](nlohmann::json& d) { d["radarVideoFusionModule"]["gainNegative"].erase("video"); },
       {failed("No such key: video"), failed(generic), failed(generic)}},
      {"string for a bool", [](nlohmann::json& d) { d["radarVideoFusionModule"]["useJVA"] = "false"; },
       {failed("JsonNode is not a boolean."), failed(generic)}},
      {"real for an integer",
       [](nlohmann::json& d) { d["radarVideoFusionDetectionPriority"]["nVideoFramesMissedLimitHigh"] = 36.0; },
       {failed("JsonNode is not an integer."), failed(generic)}},
      {"missing section", [](nlohmann::json& d) { d.erase("radarVideoFusionDetectionPriority"); },
       {failed("No such key: radarVideoFusionDetectionPriority")}},
      {"not an object", [](nlohmann::json& d) { d = nlohmann::json::array(); },
       {failed("No such key: radarVideoFusionInputs")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto document = reference();
    c.breakIt(document);
    // A new capture for each row keeps the lines of the previous one out of the comparison.
    ovk::log::CaptureForTest log;
    try {
      parse(document);
      ADD_FAILURE() << "parsed";
    } catch (const std::runtime_error& error) {
      // This handler has to come before the one for std::exception, its base class, which would
      // otherwise take a derived exception too and hide its type.
      ADD_FAILURE() << "not a plain exception: " << error.what();
    } catch (const std::exception& error) {
      EXPECT_EQ(error.what(), generic);
    }
    // Placed after the try block, so the lines are compared whichever way the parse ended.
    EXPECT_EQ(log.lines(), c.log);
  }
}

TEST(RadarVideoFusionConfig, AnOptionalKeyOfTheWrongTypeKeepsItsDefault) {
  using Module = Config::ModuleConfig;
  struct Case {
    const char* key;
    nlohmann::json value;
    // Every field is read as a double, so bool, int and double members fit in one table.
    std::function<double(const Config&)> field;
    double expected;
  };
  // Turns a pointer to a member of any arithmetic type into such a reader; false becomes 0.0 and
  // true 1.0.
  const auto module = [](auto Module::*member) {
    return [member](const Config& c) { return static_cast<double>(c.moduleConfig.*member); };
  };
  // Refused values expect the default and accepted ones a value that differs from it, such as 5
  // against 3. The row with 20.0 expects 20 whether or not the value is taken, so the row with 7.5
  // is the one that shows reals being refused for an integer key.
  const Case cases[] = {
      {"trackedOdMotionAnalyzerMaxHistoryLength", 20.0, module(&Module::trackedOdMotionAnalyzerMaxHistoryLength), 20},
      {"trackedOdMotionAnalyzerMaxHistoryLength", 7.5, module(&Module::trackedOdMotionAnalyzerMaxHistoryLength), 20},
      {"trackedOdMotionAnalyzerMinHistoryLength", 5, module(&Module::trackedOdMotionAnalyzerMinHistoryLength), 5},
      {"stationaryBlockingMinSpeed", 4, module(&Module::stationaryBlockingMinSpeed), 10.0 / 3.6},
      {"stationaryBlockingMinSpeed", 4.5, module(&Module::stationaryBlockingMinSpeed), 4.5},
      {"stationaryBlockingMaxUVSpeed", "0.5", module(&Module::stationaryBlockingMaxUVSpeed), 0.03},
      {"stationaryBlockingMinVideoAge", nullptr, module(&Module::stationaryBlockingMinVideoAge), 3.0},
      {"removeClassMismatches", 1, module(&Module::removeClassMismatches), 0.0},
      {"removeClassMismatches", true, module(&Module::removeClassMismatches), 1.0},
      {"trackedOdMotionAnalyzerDistanceThreshold", 1, module(&Module::trackedOdMotionAnalyzerDistanceThreshold), 0.2},
      {"autocalibrationVideoNearLimit", false, module(&Module::autocalibrationVideoNearLimit), 0.2},
      {"autocalibrationVideoCoastingLimit", 2, module(&Module::autocalibrationVideoCoastingLimit), 0.1},
      {"autocalibrationEdgeLimit", nlohmann::json::array(), module(&Module::autocalibrationEdgeLimit), 0.99},
      {"autocalibrationAgeLimit", 2.5, module(&Module::autocalibrationAgeLimit), 2.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
    auto document = reference();
    document["radarVideoFusionModule"][c.key] = c.value;
    ovk::log::CaptureForTest log;
    EXPECT_EQ(c.field(parse(document)), c.expected);
    // Unlike a required key, a refused optional one must leave no line at all.
    EXPECT_TRUE(log.lines().empty());
  }

  // These optional keys live outside the module section, so each row names its section too. The
  // integer 0 and the default 0.0 look alike in the result; the row with 0.25 shows that the key
  // is really read.
  const struct {
    const char* section;
    const char* key;
    nlohmann::json value;
    double expected;
    std::function<double(const Config&)> field;
  } sectionCases[] = {
      {"radarVideoFusionInputs", "burntInBBoxDelay", 0, 0.0,
       [](const Config& c) { return c.fusionInputs.burntInBBoxDelay; }},
      {"radarVideoFusionInputs", "burntInBBoxDelay", 0.25, 0.25,
       [](const Config& c) { return c.fusionInputs.burntInBBoxDelay; }},
      {"radarVideoFusionDetectionPriority", "autoAnnotationEnabled", "true", 0.0,
       [](const Config& c) { return c.priorityConfig.autoAnnotationEnabled ? 1.0 : 0.0; }},
      {"radarVideoFusionDetectionPriority", "autoAnnotationEnabled", true, 1.0,
       [](const Config& c) { return c.priorityConfig.autoAnnotationEnabled ? 1.0 : 0.0; }},
  };
  for (const auto& c : sectionCases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
    auto document = reference();
    document[c.section][c.key] = c.value;
    EXPECT_EQ(c.field(parse(document)), c.expected);
  }
}

TEST(RadarVideoFusionConfig, TheHumanAspectLimitsCountOnlyAsAPairOfReals) {
  using Limits = std::map<std::string, std::pair<double, double>>;
  struct Case {
    nlohmann::json min;  // null: key left out
    nlohmann::json max;
    Limits expected;
  };
  // One good pair is followed by pairs with a single bad half. In {0.2, 1} the maximum is an
  // integer and is refused, and the valid 0.2 is dropped with it.
  const Case cases[] = {
      {0.2, 0.7, {{"human", {0.2, 0.7}}}},
      {0.2, nullptr, {{"human", {0.3, 0.65}}}},
      {nullptr, 0.7, {{"human", {0.3, 0.65}}}},
      {0.2, 1, {{"human", {0.3, 0.65}}}},
      {"0.2", 0.7, {{"human", {0.3, 0.65}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.min.dump() + ", " + c.max.dump());
    auto document = reference();
    auto& module = document["radarVideoFusionModule"];
    // Null skips the assignment instead of writing a JSON null, which would test a wrong type and
    // not an absent key.
    if (!c.min.is_null()) module["autocalibrationHumanMinAspect"] = c.min;
    if (!c.max.is_null()) module["autocalibrationHumanMaxAspect"] = c.max;
    EXPECT_EQ(parse(document).moduleConfig.autocalibrationAspectLimits, c.expected);
  }
}

TEST(RadarVideoFusionConfig, DocumentsThatDoNotLoadFailBeforeParsing) {
  // The path is looked up under this temporary root, yet the expected message names it as the
  // caller gave it.
  ovk::testing::TempDeviceRoot root;
  ovk::log::CaptureForTest log;
  try {
    Config::parse(std::string("/missing/rvf_config.json"));
    ADD_FAILURE() << "parsed";
  } catch (const std::runtime_error& error) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The text after "error=" is left open.
    EXPECT_EQ(std::string(error.what()).rfind("Failed to load json from file: /missing/rvf_config.json, error=", 0), 0u)
        << error.what();
  }
  try {
    // The text stops right after a colon, so the JSON parser meets the end of input where a value
    // is due.
    Config::parse_json_string("{\"radarVideoFusionInputs\": ");
    ADD_FAILURE() << "parsed";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()).rfind("Failed to load json from string: {\"radarVideoFusionInputs\": , error=", 0),
              0u)
        << error.what();
  }
  // Both failures happen before a section is read, so the "Failed to parse" chain never starts.
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
