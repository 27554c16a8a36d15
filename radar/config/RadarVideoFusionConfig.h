// The radar-video fusion configuration: one JSON document read once at
// start-up ("/fusion/rvf_config.json" under the package's resources), kept
// by value by every part of the fusion and never changed afterwards.
//
//   auto config = RadarVideoFusion::Config::parse(JsonNode::fromFile(rvfConfigFilePath));
//   double kill = config.moduleConfig.trackKillTime;
//
// JSON types are strict: a real needs a fraction or an exponent (1.0, not 1).
// A required key that is missing or of the wrong type logs "Failed to parse
// fusion config: <reason>" and throws a plain std::exception; every enclosing
// section logs the same line with the generic text and throws again. Optional
// keys never fail: missing or of the wrong type, they keep their default.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "app/json/JsonNode.h"

namespace scw::RadarVideoFusion {

struct Config {
  struct VideoInput {
    double uvCorrelation = 0.0;
    double uvVelocityStd = 0.0;
    double minimumPseudoRangeStd = 0.0;
    double maximumPseudoRangeStd = 0.0;
    double pseudoRangeDotStd = 0.0;
    double minimumAngle = 0.0;  // degrees
    double uvPositionStd = 0.0;
    static VideoInput parse(const JsonNode& node);
  };

  struct FusionInputs {
    VideoInput video;
    double burntInBBoxDelay = 0.0;  // seconds
    static FusionInputs parse(const JsonNode& node);
  };

  struct GainNegative {
    double radar = 0.0;
    double video = 0.0;
    static GainNegative parse(const JsonNode& node);
  };

  struct ModuleConfig {
    GainNegative gainNegative;
    bool splitGating = false;
    double gatingDistance = 0.0;
    double positionGatingDistance = 0.0;
    double velocityGatingSimilarity = 0.0;
    double velocityMinGatingLimit = 0.0;
    double stationaryBlockingMinSpeed = 0.0;
    double stationaryBlockingMaxUVSpeed = 0.0;
    double stationaryBlockingMinVideoAge = 0.0;
    double trackKillTime = 0.0;
    double systemTrackConfirmationLimitUpper = 0.0;
    double systemTrackConfirmationLimitLower = 0.0;
    bool allowRadarToMultiple = false;
    bool useJVA = false;
    bool removeClassMismatches = false;
    int trackedOdMotionAnalyzerMaxHistoryLength = 0;
    int trackedOdMotionAnalyzerMinHistoryLength = 0;
    double trackedOdMotionAnalyzerDistanceThreshold = 0.0;
    double autocalibrationAgeLimit = 0.0;
    double autocalibrationVideoCoastingLimit = 0.0;
    double autocalibrationEdgeLimit = 0.0;
    double autocalibrationVideoNearLimit = 0.0;
    // Class name to the {min, max} width-to-height ratio of a video box
    // usable for autocalibration; only "human" is ever filled.
    std::map<std::string, std::pair<double, double>> autocalibrationAspectLimits;
    static ModuleConfig parse(const JsonNode& node);
  };

  struct PriorityConfig {
    float kinetWidthFractionLimit = 0.0f;
    float kinetHeightFractionLimit = 0.0f;
    float vodWidthFractionLimit = 0.0f;
    float vodHeightFractionLimit = 0.0f;
    double longlivedLimit = 0.0;
    double travelledDistanceLimit = 0.0;
    double radarFarLimitHuman = 0.0;
    double radarFarLimitVehicle = 0.0;
    int nVideoFramesMissedLimitLow = 0;
    int nVideoFramesMissedLimitHigh = 0;
    bool autoAnnotationEnabled = false;
    static PriorityConfig parse(const JsonNode& node);
  };

  FusionInputs fusionInputs;
  ModuleConfig moduleConfig;
  PriorityConfig priorityConfig;

  // The sections "radarVideoFusionInputs", "radarVideoFusionModule" and
  // "radarVideoFusionDetectionPriority" of a parsed document.
  static Config parse(const JsonNode& node);
  // The document in the file at the path (a system path, moved under
  // $DEVICE_ROOT); throws "Failed to load json from file: ..." before parsing.
  static Config parse(const std::string& path);
  // The document in the text; throws "Failed to load json from string: ...".
  static Config parse_json_string(const std::string& text);
};

}  // namespace scw::RadarVideoFusion
