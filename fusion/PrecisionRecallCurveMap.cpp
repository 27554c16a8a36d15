/*
 * Turns a wanted precision into the score threshold that reaches it, class by class. The
 * constructors sort the curves by precision once, and the lookups rely on that order. A lookup
 * tries the class's curve first, then its default threshold, and otherwise signals failure with
 * -1, which the batch lookup uses to leave the class out. The factory at the end fills the curves
 * from the detector's calibrations.
 */
#include "fusion/PrecisionRecallCurveMap.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "config/ClassHierarchy.h"

namespace scw {

namespace {

using Point = PrecisionRecallCurveMap::PrecisionRecallPoint;
using Curve = PrecisionRecallCurveMap::Curve;

std::map<std::string, Curve> sortedByPrecision(std::map<std::string, Curve> curves) {
  for (auto& entry : curves) {
    // Ties must keep their order because thresholdOnCurve answers with the last of them: with
    // thresholds 40 and 50 both at precision 0.5, asking for 0.5 gives 50.
    std::stable_sort(entry.second.begin(), entry.second.end(),
              [](const Point& a, const Point& b) { return a.precision < b.precision; });
  }
  return curves;
}

// Needs a sorted, non-empty curve. The search from the back finds the last point at or below the
// wanted precision, the one from the front the first point at or above it.
float thresholdOnCurve(const Curve& curve, float precision) {
  const auto lower = std::find_if(curve.rbegin(), curve.rend(), [&](const Point& p) { return p.precision <= precision; });
  const auto upper = std::find_if(curve.begin(), curve.end(), [&](const Point& p) { return p.precision >= precision; });
  if (lower == curve.rend()) return curve.front().threshold;
  if (upper == curve.end()) return curve.back().threshold;
  const float pl = lower->precision;
  const float tl = lower->threshold;
  const float pu = upper->precision;
  const float tu = upper->threshold;
  if (pl > precision || pu < precision) {
    throw std::runtime_error("Requested precision does not lie in precision-recall interval");
  }
  // Points this close count as one, which also keeps the division below away from zero.
  if (std::fabs(pl - pu) < 1e-5f) return tl;
  if (pu - pl <= 0.0f) {
    throw std::runtime_error(
        "The lower precision-recall point has a higher precision than the upper precision-recall point.");
  }
  // Precision 0.6 between (40, 0.5) and (70, 0.8) lies a third of the way along, so the result is
  // 40 + 30 / 3 = 50.
  return tl + (precision - pl) / (pu - pl) * (tu - tl);
}

}  // namespace

bool operator==(const Point& a, const Point& b) {
  return a.threshold == b.threshold && a.precision == b.precision && a.recall == b.recall;
}

bool operator!=(const Point& a, const Point& b) { return !(a == b); }

PrecisionRecallCurveMap::PrecisionRecallCurveMap(std::map<std::string, Curve> curves)
    : curves_(sortedByPrecision(std::move(curves))) {}

PrecisionRecallCurveMap::PrecisionRecallCurveMap(std::map<std::string, Curve> curves,
                                                 std::map<std::string, float> defaultThresholds)
    : curves_(sortedByPrecision(std::move(curves))), defaultThresholds_(std::move(defaultThresholds)) {}

float PrecisionRecallCurveMap::getThresholdForPrecision(const std::string& className, float precision) const {
  // A class the detector lists without calibration points has no curve.
  const auto curve = curves_.find(className);
  if (curve != curves_.end() && !curve->second.empty()) return thresholdOnCurve(curve->second, precision);
  const auto fallback = defaultThresholds_.find(className);
  if (fallback != defaultThresholds_.end()) return fallback->second;
  return -1.0f;
}

std::map<std::string, float> PrecisionRecallCurveMap::getThresholdsForPrecisions(
    const std::map<std::string, float>& precisions) const {
  std::map<std::string, float> thresholds;
  for (const auto& [className, precision] : precisions) {
    const float threshold = getThresholdForPrecision(className, precision);
    // A class without a threshold gets no entry, so a reader of the result must expect missing
    // keys.
    if (threshold >= 0.0f) thresholds[className] = threshold;
  }
  return thresholds;
}

PrecisionRecallCurveMap createPrecisionRecallCurveMap(ovk::VOD::DetectorInformation& information) {
  std::map<std::string, Curve> curves;
  for (const auto& [className, calibrations] : information.getCalibrationsContainer()) {
    // Creates the entry even when there are no calibrations, so such a class shows up in
    // getCurves() with an empty curve and is answered from the defaults.
    Curve& curve = curves[className];
    for (const auto& calibration : calibrations) {
      curve.push_back({calibration.threshold, calibration.precision, calibration.recall});
    }
  }
  return PrecisionRecallCurveMap(std::move(curves), detectorClassThresholds);
}

}  // namespace scw
