// Per detector class a curve of (detection threshold, precision, recall)
// points, and the threshold that gives a requested precision, interpolated
// between the two points around it.
//
//   PrecisionRecallCurveMap curves({{"car", {{0.2f, 0.5f, 0.9f}, {0.6f, 0.9f, 0.4f}}}});
//   curves.getThresholdForPrecision("car", 0.7f);  // 0.4
#pragma once

#include <map>
#include <string>
#include <vector>

namespace trackmerge {

struct PrecisionRecallPoint {
  float threshold = 0.0f;
  float precision = 0.0f;
  float recall = 0.0f;
};

class PrecisionRecallCurveMap {
 public:
  // Copies the curves and sorts each by ascending precision.
  explicit PrecisionRecallCurveMap(std::map<std::string, std::vector<PrecisionRecallPoint>> curves);

  // 1.0 with a warning for a class without a curve, or with an empty one.
  // Throws std::runtime_error when the curve's points are out of order.
  float getThresholdForPrecision(const std::string& className, float precision) const;

 private:
  std::map<std::string, std::vector<PrecisionRecallPoint>> curves;
};

// Per requested class, in name order, the threshold for its precision.
std::map<std::string, float> getClassThresholds(const PrecisionRecallCurveMap& curves,
                                                const std::map<std::string, float>& precisions);

}  // namespace trackmerge
