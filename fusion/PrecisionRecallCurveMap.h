// The detector's precision-recall curves per class, and the score threshold
// that reaches a wanted precision.
//
//   PrecisionRecallCurveMap curves({{"human", {{40, 0.5f, 0.9f}, {70, 0.8f, 0.6f}}}});
//   curves.getThresholdForPrecision("human", 0.65f) gives 55
//
// Outside a curve the threshold is that of its nearest end point; a class
// without a curve (or with an empty one) answers its default threshold, and
// a class with neither answers -1.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ovk/vod/Handler.h"

namespace scw {

class PrecisionRecallCurveMap {
 public:
  struct PrecisionRecallPoint {
    float threshold;
    float precision;
    float recall;
  };
  using Curve = std::vector<PrecisionRecallPoint>;

  // Each curve is sorted by precision (points of equal precision keep their
  // order); no defaults.
  explicit PrecisionRecallCurveMap(std::map<std::string, Curve> curves);
  PrecisionRecallCurveMap(std::map<std::string, Curve> curves, std::map<std::string, float> defaultThresholds);

  // Linear in precision between the two neighbouring points of the class's
  // curve; -1 when the class has neither a curve nor a default.
  float getThresholdForPrecision(const std::string& className, float precision) const;
  // The thresholds of the classes that have one (0 or more).
  std::map<std::string, float> getThresholdsForPrecisions(const std::map<std::string, float>& precisions) const;

  const std::map<std::string, Curve>& getCurves() const { return curves_; }

 private:
  std::map<std::string, Curve> curves_;
  std::map<std::string, float> defaultThresholds_;
};

// Exact comparison of all three values.
bool operator==(const PrecisionRecallCurveMap::PrecisionRecallPoint& a,
                const PrecisionRecallCurveMap::PrecisionRecallPoint& b);
bool operator!=(const PrecisionRecallCurveMap::PrecisionRecallPoint& a,
                const PrecisionRecallCurveMap::PrecisionRecallPoint& b);

// The calibrations of every class the detector describes, with the detector
// class table's thresholds as defaults.
PrecisionRecallCurveMap createPrecisionRecallCurveMap(ovk::VOD::DetectorInformation& information);

}  // namespace scw
