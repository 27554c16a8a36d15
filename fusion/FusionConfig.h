// The tuning of the video fusion, read once at start-up from a JSON file of
// the package's resources: one section per analyzer of the per-source
// fusion and one for the tracker adapter.
//
//   FusionConfig config = FusionConfig::parse("/usr/local/packages/scenewatch/resources/fusion/default_config.json");
//   config.tracker.classScorePrecisionThresholds.at("human");
//
// Every key is required unless marked optional; keys not listed are ignored.
// Integers are JSON integers and reals JSON reals (1 is not a real, 1.0 is).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/json/JsonNode.h"
#include "fusion/PrecisionRecallCurveMap.h"

namespace scw {

class FusionSyncPolicy;

struct FusionConfig {
  struct ClassificationAnalyzerConfig {
    std::map<std::string, float> classScorePrecisionThresholds;  // class name to precision; the last entry wins
    static ClassificationAnalyzerConfig parse(const JsonNode& node);
  };

  struct TrackOverlapFilterConfig {
    int minimumNumberOfOverlaps = 0;
    float ioa = 0.0f;
    float largeObjectSizeThreshold = 0.0f;
    float largeObjectSizeScoreThreshold = 0.0f;
    std::chrono::milliseconds timeoutInMs{0};
    std::set<std::string> filteredClasses;
    static TrackOverlapFilterConfig parse(const JsonNode& node);
  };

  struct TrackKinetOverlapAnalyzerConfig {
    bool requireTrackConfidence = false;
    std::map<std::string, float> iou;  // class name to the least intersection over union
    int minNbrOverlaps = 0;
    int overlapMemoryInMs = 0;
    std::string syncPolicy;  // "latest", or anything else for the detector history
    int longLivedTrackThreshold = 0;
    int longLivedTrackHistory = 0;
    std::chrono::milliseconds memoryInMs{0};
    int minUniqueTrackBoxes = 0;
    float minUniqueTrackBoxIou = 0.0f;
    static TrackKinetOverlapAnalyzerConfig parse(const JsonNode& node);
    // The latest-messages policy for exactly "latest", else the detector history.
    std::unique_ptr<FusionSyncPolicy> makeSyncPolicy() const;
  };

  struct TrackVelocityEstimatorConfig {
    bool requireTrackConfidence = false;
    std::map<std::string, int> trailSize;  // class name to trail length
    double intervalScaleInStandardDeviations = 0.0;  // read in single precision
    std::chrono::milliseconds memoryInMs{0};
    static TrackVelocityEstimatorConfig parse(const JsonNode& node);
  };

  struct TrackTravelDistanceAnalyzerConfig {
    bool requireTrackConfidence = false;
    int trailSize = 0;
    std::map<std::string, float> minDistance;
    std::map<std::string, float> minDistanceMotion;  // optional
    std::map<std::string, float> minDistanceScale;
    float aspectRatioTolerance = 0.0f;
    std::chrono::milliseconds memoryInMs{0};
    std::set<std::string> blockedClasses;  // optional
    static TrackTravelDistanceAnalyzerConfig parse(const JsonNode& node);
  };

  struct TrackerConfig {
    std::map<std::string, float> classScorePrecisionThresholds;  // class name to precision
    static TrackerConfig parse(const JsonNode& node);
  };

  ClassificationAnalyzerConfig classificationAnalyzer;
  TrackOverlapFilterConfig trackOverlapFilter;
  TrackKinetOverlapAnalyzerConfig trackKinetOverlapAnalyzer;
  // Present when "trackTravelDistanceAnalyzer" holds its own "trackKinetOverlapAnalyzer".
  std::optional<TrackKinetOverlapAnalyzerConfig> secondaryTrackKinetOverlapAnalyzer;
  TrackVelocityEstimatorConfig trackVelocityEstimator;
  TrackTravelDistanceAnalyzerConfig trackTravelDistanceAnalyzer;
  TrackerConfig tracker;

  // A bad document logs "Failed to parse fusion config: <reason>" and throws
  // a plain std::exception.
  static FusionConfig parse(const JsonNode& node);
  // As above, after loading the file; a file that cannot be loaded throws
  // JsonNode::fromFile's error and logs nothing.
  static FusionConfig parse(const std::string& path);
};

}  // namespace scw
