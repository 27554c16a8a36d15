/*
 * Builds the fusion tuning as JSON text from one template and parses such text into
 * NN_FusionConfig. The three getters differ only in the two values they put into the template.
 * parse hands its text to parseDocument and turns a failure into a log line and a plain exception.
 * Integer and duration fields pass through a range check that refuses numbers the field's type
 * cannot hold, while real fields use the library's conversion directly.
 */
#include "trackmerge/tracking/NN_FusionConfig.h"

#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "ovk/sys/Log.h"

namespace trackmerge {

namespace {

// Laid out as a raw text block: it opens and ends with a line break.
std::string fusionConfigJson(const char* iou, const char* kinetMemory) {
  // Both arguments go in unquoted and unchecked, so they must be the text of a JSON number, such
  // as 0.27.
  return std::string(
             "\n{\n"
             "  \"trackOverlapFilter\": {\n"
             "        \"ioa\": 0.80,\n"
             "        \"minimumNumberOfOverlaps\": 4\n"
             "  },\n"
             "  \"trackKinetOverlapAnalyzer\": {\n"
             "        \"iou\": ") +
         iou +
         ",\n"
         "        \"longLivedTrackHistory\": 40,\n"
         "        \"longLivedTrackThreshold\": 40,\n"
         "        \"minUniqueTrackBoxes\": 0,\n"
         "        \"minUniqueTrackBoxIou\": 0.3,\n"
         "        \"memoryInMs\": " +
         kinetMemory +
         "\n"
         "  },\n"
         "  \"trackTravelDistanceAnalyzer\": {\n"
         "        \"trailSize\": 300,\n"
         "        \"minDistance\": 0.35,\n"
         "        \"aspectRatioTolerance\" : 0.50,\n"
         "        \"memoryInMs\": 10000\n"
         "  },\n"
         "  \"trackVelocityEstimator\": {\n"
         "        \"trailSize\": 16,\n"
         "        \"intervalScaleInStandardDeviations\": 2.58,\n"
         "        \"memoryInMs\": 10000\n"
         "  }\n"
         "}\n";
}

// The library's own conversion of a number outside the type's range is
// undefined (a float) or wraps (an integer): such a value is refused.
template <typename Integer>
Integer integer(const nlohmann::json& node) {
  constexpr Integer low = std::numeric_limits<Integer>::min();
  constexpr Integer high = std::numeric_limits<Integer>::max();
  bool inRange = false;
  // Has to come first: the library counts unsigned numbers as integers too, and a value above the
  // signed 64-bit maximum would wrap if read as std::int64_t. Non-negative integers in parsed text
  // take this branch.
  if (node.is_number_unsigned()) {
    inRange = node.get<std::uint64_t>() <= static_cast<std::uint64_t>(high);
  } else if (node.is_number_integer()) {
    const std::int64_t value = node.get<std::int64_t>();
    // The cast of high needs a type whose maximum fits std::int64_t, as the 32-bit types used
    // below do.
    inRange = value <= static_cast<std::int64_t>(high) && (low == 0 ? value >= 0 : value >= static_cast<std::int64_t>(low));
  } else if (node.is_number_float()) {
    // The margin of one admits fractions that truncate into range: for std::int32_t, 2147483647.9
    // passes and 2147483648.0 does not; for std::uint32_t, -0.5 passes and becomes 0.
    const double value = node.get<double>();
    // Truncated towards zero, as the library converts.
    inRange = value > static_cast<double>(low) - 1.0 && value < static_cast<double>(high) + 1.0;
  } else {
    // Booleans also come here and convert to 0 or 1; strings, null, arrays and objects throw.
    return node.get<Integer>();  // the library's type error
  }
  if (!inRange) throw std::out_of_range("number " + node.dump() + " out of range");
  return node.get<Integer>();
}

std::chrono::milliseconds milliseconds(const nlohmann::json& node) {
  // Limits a duration to the std::int32_t range, about 24.8 days; 1500.9 becomes 1500.
  return std::chrono::milliseconds(integer<std::int32_t>(node));
}

NN_FusionConfig parseDocument(const std::string& text) {
  const nlohmann::json document = nlohmann::json::parse(text);
  // The member defaults do not survive: each field is assigned below, and at throws on a missing
  // key. A throw part-way discards this local, so no half-filled configuration gets out.
  NN_FusionConfig config;
  const nlohmann::json& filter = document.at("trackOverlapFilter");
  config.trackOverlapFilterConfig.minimumNumberOfOverlaps = integer<std::int32_t>(filter.at("minimumNumberOfOverlaps"));
  config.trackOverlapFilterConfig.ioa = filter.at("ioa").get<float>();
  const nlohmann::json& kinet = document.at("trackKinetOverlapAnalyzer");
  auto& kinetConfig = config.trackKinetOverlapAnalyzerConfig;
  kinetConfig.iou = kinet.at("iou").get<float>();
  kinetConfig.longLivedTrackThreshold = integer<std::int32_t>(kinet.at("longLivedTrackThreshold"));
  kinetConfig.longLivedTrackHistory = integer<std::int32_t>(kinet.at("longLivedTrackHistory"));
  kinetConfig.memoryInMs = milliseconds(kinet.at("memoryInMs"));
  kinetConfig.minUniqueTrackBoxes = integer<std::int32_t>(kinet.at("minUniqueTrackBoxes"));
  kinetConfig.minUniqueTrackBoxIou = kinet.at("minUniqueTrackBoxIou").get<float>();
  const nlohmann::json& travel = document.at("trackTravelDistanceAnalyzer");
  auto& travelConfig = config.trackTravelDistanceAnalyzerConfig;
  travelConfig.trailSize = integer<std::int32_t>(travel.at("trailSize"));
  travelConfig.minDistance = travel.at("minDistance").get<float>();
  travelConfig.aspectRatioTolerance = travel.at("aspectRatioTolerance").get<float>();
  travelConfig.memoryInMs = milliseconds(travel.at("memoryInMs"));
  const nlohmann::json& velocity = document.at("trackVelocityEstimator");
  auto& velocityConfig = config.trackVelocityEstimatorConfig;
  velocityConfig.trailSize = integer<std::uint32_t>(velocity.at("trailSize"));
  velocityConfig.intervalScaleInStandardDeviations = velocity.at("intervalScaleInStandardDeviations").get<double>();
  velocityConfig.memoryInMs = milliseconds(velocity.at("memoryInMs"));
  return config;
}

}  // namespace

NN_FusionConfig NN_FusionConfig::parse(const std::string& text) {
  try {
    return parseDocument(text);
  } catch (const std::exception& error) {
    // The cause goes into the log alone; the exception thrown next does not carry it.
    ovk::log::write(LOG_ERR, "Failed to parse fusion config: %s\n", error.what());
    throw std::exception();
  }
}

// These two values equal the member defaults in NN_FusionConfig, so the two places have to change
// together.
std::string getDefaultFusionConfigJson() { return fusionConfigJson("0.27", "1500"); }
std::string getHighIouFusionConfigJson() { return fusionConfigJson("0.70", "1500"); }
std::string getLongMemoryFusionConfigJson() { return fusionConfigJson("0.5", "3000"); }

}  // namespace trackmerge
