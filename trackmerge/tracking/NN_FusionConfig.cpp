#include "trackmerge/tracking/NN_FusionConfig.h"

#include <exception>
#include <nlohmann/json.hpp>

#include "ovk/sys/Log.h"

namespace {

// Laid out as a raw text block: it opens and ends with a line break.
std::string fusionConfigJson(const char* iou, const char* kinetMemory) {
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

std::chrono::milliseconds milliseconds(const nlohmann::json& node) {
  return std::chrono::milliseconds(node.get<std::int32_t>());
}

NN_FusionConfig parseDocument(const std::string& text) {
  const nlohmann::json document = nlohmann::json::parse(text);
  NN_FusionConfig config;
  const nlohmann::json& filter = document.at("trackOverlapFilter");
  config.trackOverlapFilterConfig.minimumNumberOfOverlaps = filter.at("minimumNumberOfOverlaps").get<std::int32_t>();
  config.trackOverlapFilterConfig.ioa = filter.at("ioa").get<float>();
  const nlohmann::json& kinet = document.at("trackKinetOverlapAnalyzer");
  auto& kinetConfig = config.trackKinetOverlapAnalyzerConfig;
  kinetConfig.iou = kinet.at("iou").get<float>();
  kinetConfig.longLivedTrackThreshold = kinet.at("longLivedTrackThreshold").get<std::int32_t>();
  kinetConfig.longLivedTrackHistory = kinet.at("longLivedTrackHistory").get<std::int32_t>();
  kinetConfig.memoryInMs = milliseconds(kinet.at("memoryInMs"));
  kinetConfig.minUniqueTrackBoxes = kinet.at("minUniqueTrackBoxes").get<std::int32_t>();
  kinetConfig.minUniqueTrackBoxIou = kinet.at("minUniqueTrackBoxIou").get<float>();
  const nlohmann::json& travel = document.at("trackTravelDistanceAnalyzer");
  auto& travelConfig = config.trackTravelDistanceAnalyzerConfig;
  travelConfig.trailSize = travel.at("trailSize").get<std::int32_t>();
  travelConfig.minDistance = travel.at("minDistance").get<float>();
  travelConfig.aspectRatioTolerance = travel.at("aspectRatioTolerance").get<float>();
  travelConfig.memoryInMs = milliseconds(travel.at("memoryInMs"));
  const nlohmann::json& velocity = document.at("trackVelocityEstimator");
  auto& velocityConfig = config.trackVelocityEstimatorConfig;
  velocityConfig.trailSize = velocity.at("trailSize").get<std::uint32_t>();
  velocityConfig.intervalScaleInStandardDeviations = velocity.at("intervalScaleInStandardDeviations").get<double>();
  velocityConfig.memoryInMs = milliseconds(velocity.at("memoryInMs"));
  return config;
}

}  // namespace

NN_FusionConfig NN_FusionConfig::parse(const std::string& text) {
  try {
    return parseDocument(text);
  } catch (const std::exception& error) {
    ovk::log::write(LOG_ERR, "Failed to parse fusion config: %s\n", error.what());
    throw std::exception();
  }
}

std::string getDefaultFusionConfigJson() { return fusionConfigJson("0.27", "1500"); }
std::string getHighIouFusionConfigJson() { return fusionConfigJson("0.70", "1500"); }
std::string getLongMemoryFusionConfigJson() { return fusionConfigJson("0.5", "3000"); }
