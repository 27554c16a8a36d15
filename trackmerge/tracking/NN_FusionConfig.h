// The tuning of trackmerge's fusion engine and its analyzers, parsed once at
// start-up from a built-in JSON text.
//
//   NN_FusionConfig config = NN_FusionConfig::parse(getDefaultFusionConfigJson());
//   config.trackOverlapFilterConfig.minimumNumberOfOverlaps;  // 4
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace trackmerge {

struct NN_FusionConfig {
  struct TrackOverlapFilterConfig {
    std::int32_t minimumNumberOfOverlaps = 4;
    float ioa = 0.80f;
  };
  struct TrackKinetOverlapAnalyzerConfig {
    float iou = 0.27f;
    std::int32_t longLivedTrackThreshold = 40;
    std::int32_t longLivedTrackHistory = 40;
    std::chrono::milliseconds memoryInMs{1500};
    std::int32_t minUniqueTrackBoxes = 0;
    float minUniqueTrackBoxIou = 0.3f;
  };
  struct TrackVelocityEstimatorConfig {
    std::uint32_t trailSize = 16;
    double intervalScaleInStandardDeviations = 2.58;
    std::chrono::milliseconds memoryInMs{10000};
  };
  struct TrackTravelDistanceAnalyzerConfig {
    std::int32_t trailSize = 300;
    float minDistance = 0.35f;
    float aspectRatioTolerance = 0.50f;
    std::chrono::milliseconds memoryInMs{10000};
  };

  TrackOverlapFilterConfig trackOverlapFilterConfig;
  TrackKinetOverlapAnalyzerConfig trackKinetOverlapAnalyzerConfig;
  TrackVelocityEstimatorConfig trackVelocityEstimatorConfig;
  TrackTravelDistanceAnalyzerConfig trackTravelDistanceAnalyzerConfig;

  // Every key is required, extra keys are ignored; numbers and booleans
  // convert to the field's type (a real truncates toward zero for an integer
  // field). On any fault logs "Failed to parse fusion config: ..." and throws
  // a plain std::exception.
  static NN_FusionConfig parse(const std::string& text);
};

// The configuration the daemon runs with.
std::string getDefaultFusionConfigJson();

// Two alternative tunings the daemon carries but does not use: "iou" 0.70,
// and "iou" 0.5 with the kinet analyzer's "memoryInMs" 3000.
std::string getHighIouFusionConfigJson();
std::string getLongMemoryFusionConfigJson();

}  // namespace trackmerge
