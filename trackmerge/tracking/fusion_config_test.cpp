/*
 * Checks how a fusion configuration text turns into typed settings. The built-in texts are parsed
 * and compared field by field; then a parsed copy of the default text is edited as JSON, dumped
 * back to a string and parsed again, so each case differs from a valid text in a few chosen
 * values. Values that fit must convert to the field's type, and a faulty text must both throw and
 * leave one error line in the captured log.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "ovk/sys/Log.h"
#include "trackmerge/tracking/NN_FusionConfig.h"

namespace trackmerge {

namespace {

using nlohmann::json;

TEST(FusionConfig, BuiltInTextGivesTheDefaults) {
  const std::string text = getDefaultFusionConfigJson();
  // Pins the exact length, so even a change of white space in the built-in text fails here
  // although the parsed values stay the same.
  EXPECT_EQ(text.size(), 627u);
  const NN_FusionConfig config = NN_FusionConfig::parse(text);
  EXPECT_EQ(config.trackOverlapFilterConfig.minimumNumberOfOverlaps, 4);
  // Exact comparison works for these fractions because the parsed number must round to the same
  // float as the literal; 2.58 below is compared as a double.
  EXPECT_EQ(config.trackOverlapFilterConfig.ioa, 0.80f);
  const auto& kinet = config.trackKinetOverlapAnalyzerConfig;
  EXPECT_EQ(kinet.iou, 0.27f);
  EXPECT_EQ(kinet.longLivedTrackThreshold, 40);
  EXPECT_EQ(kinet.longLivedTrackHistory, 40);
  EXPECT_EQ(kinet.memoryInMs.count(), 1500);
  EXPECT_EQ(kinet.minUniqueTrackBoxes, 0);
  EXPECT_EQ(kinet.minUniqueTrackBoxIou, 0.3f);
  const auto& velocity = config.trackVelocityEstimatorConfig;
  EXPECT_EQ(velocity.trailSize, 16u);
  EXPECT_EQ(velocity.intervalScaleInStandardDeviations, 2.58);
  EXPECT_EQ(velocity.memoryInMs.count(), 10000);
  const auto& travel = config.trackTravelDistanceAnalyzerConfig;
  EXPECT_EQ(travel.trailSize, 300);
  EXPECT_EQ(travel.minDistance, 0.35f);
  EXPECT_EQ(travel.aspectRatioTolerance, 0.50f);
  EXPECT_EQ(travel.memoryInMs.count(), 10000);
}

// The key memoryInMs occurs in several sections. Checking 3000 for the overlap analyzer beside
// 10000 for the velocity estimator shows that one section's value does not reach another.
TEST(FusionConfig, UnusedTextsDifferOnlyWhereTheySay) {
  const NN_FusionConfig high = NN_FusionConfig::parse(getHighIouFusionConfigJson());
  EXPECT_EQ(high.trackKinetOverlapAnalyzerConfig.iou, 0.70f);
  EXPECT_EQ(high.trackKinetOverlapAnalyzerConfig.memoryInMs.count(), 1500);
  const NN_FusionConfig longMemory = NN_FusionConfig::parse(getLongMemoryFusionConfigJson());
  EXPECT_EQ(longMemory.trackKinetOverlapAnalyzerConfig.iou, 0.5f);
  EXPECT_EQ(longMemory.trackKinetOverlapAnalyzerConfig.memoryInMs.count(), 3000);
  EXPECT_EQ(longMemory.trackVelocityEstimatorConfig.memoryInMs.count(), 10000);
}

// Parses afresh on each call, so an edit made by one case cannot leak into the next.
json defaults() { return json::parse(getDefaultFusionConfigJson()); }

TEST(FusionConfig, NumbersConvertToTheFieldType) {
  json document = defaults();
  document["trackVelocityEstimator"]["trailSize"] = 16.9;
  document["trackTravelDistanceAnalyzer"]["memoryInMs"] = true;
  // Conversion cuts toward zero: 16.9 gives 16 and -2.7 gives -2, where rounding down would give
  // -3. The boolean true counts as 1.
  document["trackOverlapFilter"]["minimumNumberOfOverlaps"] = -2.7;
  document["extra"] = "ignored";
  const NN_FusionConfig config = NN_FusionConfig::parse(document.dump());
  EXPECT_EQ(config.trackVelocityEstimatorConfig.trailSize, 16u);
  EXPECT_EQ(config.trackTravelDistanceAnalyzerConfig.memoryInMs.count(), 1);
  EXPECT_EQ(config.trackOverlapFilterConfig.minimumNumberOfOverlaps, -2);

  // The ends of the range still fit.
  document["trackKinetOverlapAnalyzer"]["memoryInMs"] = 2147483647;
  // As a number this lies below the smallest int, but cutting the fraction gives -2147483648,
  // which fits. The range therefore applies to the value after the cut.
  document["trackOverlapFilter"]["minimumNumberOfOverlaps"] = -2147483648.9;
  document["trackVelocityEstimator"]["trailSize"] = 4294967295u;
  const NN_FusionConfig ends = NN_FusionConfig::parse(document.dump());
  EXPECT_EQ(ends.trackKinetOverlapAnalyzerConfig.memoryInMs.count(), 2147483647);
  EXPECT_EQ(ends.trackOverlapFilterConfig.minimumNumberOfOverlaps, -2147483647 - 1);
  EXPECT_EQ(ends.trackVelocityEstimatorConfig.trailSize, 4294967295u);
}

TEST(FusionConfig, FaultsAreLoggedAndThrown) {
  const struct {
    const char* name;
    std::function<std::string()> text;
    std::string reason;
  } cases[] = {
      {"missing key",
       [] {
         json d = defaults();
         d["trackKinetOverlapAnalyzer"].erase("minUniqueTrackBoxIou");
         return d.dump();
       },
       "key 'minUniqueTrackBoxIou' not found"},
      {"string ioa",
       [] {
         json d = defaults();
         d["trackOverlapFilter"]["ioa"] = "0.8";
         return d.dump();
       },
       "type must be number, but is string"},
      {"missing section",
       [] {
         json d = defaults();
         d.erase("trackVelocityEstimator");
         return d.dump();
       },
       "key 'trackVelocityEstimator' not found"},
      {"float beyond int",
       [] {
         json d = defaults();
         d["trackKinetOverlapAnalyzer"]["longLivedTrackHistory"] = 4.7e21;
         return d.dump();
       },
       "out of range"},
      {"integer beyond int",
       [] {
         json d = defaults();
         // One more than the largest int, given as a JSON integer; the case before it reaches the
         // same error from a floating-point number.
         d["trackKinetOverlapAnalyzer"]["memoryInMs"] = 2147483648LL;
         return d.dump();
       },
       "out of range"},
      {"negative unsigned",
       [] {
         json d = defaults();
         d["trackVelocityEstimator"]["trailSize"] = -1;
         return d.dump();
       },
       "out of range"},
      {"syntax", [] { return std::string("{\"trackOverlapFilter\": "); }, "parse error"},
      {"not an object", [] { return std::string("[1, 2]"); }, "type_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so the single expected line belongs to this case alone.
    ovk::log::CaptureForTest capture;
    EXPECT_THROW(NN_FusionConfig::parse(c.text()), std::exception);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, LOG_ERR);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(lines[0].text.rfind("Failed to parse fusion config: ", 0), 0u);
    EXPECT_NE(lines[0].text.find(c.reason), std::string::npos) << lines[0].text;
    EXPECT_EQ(lines[0].text.back(), '\n');
  }
}

}  // namespace

}  // namespace trackmerge
