// The fusion configuration read at start-up from the package's resources,
// and the per-class precision-recall curves of the detector.
//
//   FusionConfig config = FusionConfig::parse(JsonNode::fromFile(path));
//   config.tracker.classScorePrecisionThresholds.at("human");
#pragma once

#include <map>
#include <string>

#include "app/json/JsonNode.h"
#include "ovk/vod/Handler.h"

namespace scw {

struct FusionConfig {
  struct TrackerConfig {
    std::map<std::string, float> classScorePrecisionThresholds;  // class name to precision
  };

  TrackerConfig tracker;

  // Every analyzer section must be present; the tracker thresholds are read.
  // A bad document logs "Failed to parse fusion config: <reason>" and throws
  // a plain std::exception.
  static FusionConfig parse(const JsonNode& node);
};

// Per-class precision-recall curves: class name to (recall, precision) points.
using PrecisionRecallCurveMap = std::map<std::string, std::map<float, float>>;

// The curves of the detector that the argument describes, one per calibrated class.
PrecisionRecallCurveMap createPrecisionRecallCurveMap(ovk::VOD::DetectorInformation& information);

}  // namespace scw
