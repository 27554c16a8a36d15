/*
 * Finds the threshold that belongs to a wanted precision for a class, by linear interpolation
 * between the neighbouring points of its curve. The constructor sorts the curves by precision
 * once, and the lookup depends on that order. getClassThresholds repeats the lookup for a whole
 * map of wanted precisions.
 */
#include "trackmerge/tracking/PrecisionRecallCurve.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "ovk/sys/Log.h"

namespace trackmerge {

PrecisionRecallCurveMap::PrecisionRecallCurveMap(std::map<std::string, std::vector<PrecisionRecallPoint>> curves)
    : curves(std::move(curves)) {
  // A precision that is not a number sorts last: with a plain "<" it would
  // leave the sort without an order to keep, and the sort undefined.
  auto before = [](const PrecisionRecallPoint& a, const PrecisionRecallPoint& b) {
    if (std::isnan(a.precision)) return false;
    return std::isnan(b.precision) || a.precision < b.precision;
  };
  // Needs this->, because the parameter of the same name has been moved from.
  for (auto& entry : this->curves) std::sort(entry.second.begin(), entry.second.end(), before);
}

float PrecisionRecallCurveMap::getThresholdForPrecision(const std::string& className, float p) const {
  auto found = curves.find(className);
  // An empty curve has no point to answer with: it counts as none.
  if (found == curves.end() || found->second.empty()) {
    ovk::log::write(LOG_WARNING, "No precision-recall curve found for class %s.\n", className.c_str());
    // A missing curve does not throw: getClassThresholds stores 1 for such a class.
    return 1.0f;
  }
  const std::vector<PrecisionRecallPoint>& curve = found->second;
  const PrecisionRecallPoint* lower = nullptr;
  const PrecisionRecallPoint* upper = nullptr;
  // Relies on ascending order: lower ends as the last point at or below p, upper as the first at
  // or above it.
  for (const PrecisionRecallPoint& point : curve) {
    if (point.precision <= p) lower = &point;
    if (!upper && point.precision >= p) upper = &point;
  }
  // Beyond the curve's ends nothing is extrapolated. A p that is not a number also lands here,
  // since it compares with no point.
  if (!lower) return curve.front().threshold;
  if (!upper) return curve.back().threshold;
  if (!(lower->precision <= p && p <= upper->precision)) {
    throw std::runtime_error("Requested precision does not lie in precision-recall interval");
  }
  // An exact hit gives both pointers the same precision; returning here avoids a division by zero
  // or nearly zero.
  if (std::fabs(lower->precision - upper->precision) < 1e-5f) return lower->threshold;
  if (upper->precision - lower->precision > 0.0f) {
    // Between precision 0.8 with threshold 0.4 and precision 0.9 with threshold 0.6, a p of 0.85
    // gives 0.5.
    return lower->threshold +
           (p - lower->precision) / (upper->precision - lower->precision) * (upper->threshold - lower->threshold);
  }
  throw std::runtime_error("The lower precision-recall point has a higher precision than the upper precision-recall point.");
}

std::map<std::string, float> getClassThresholds(const PrecisionRecallCurveMap& curves,
                                                const std::map<std::string, float>& precisions) {
  std::map<std::string, float> thresholds;
  for (const auto& [className, precision] : precisions) {
    // A class that has a curve but no wanted precision gets no entry.
    thresholds[className] = curves.getThresholdForPrecision(className, precision);
  }
  return thresholds;
}

}  // namespace trackmerge
