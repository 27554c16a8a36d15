#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "ovk/sys/Log.h"
#include "trackmerge/tracking/PrecisionRecallCurve.h"

namespace trackmerge {

namespace {

TEST(PrecisionRecallCurves, ThresholdForPrecision) {
  // Given out of order: the map sorts by precision.
  const PrecisionRecallCurveMap curves({{"car", {{0.6f, 0.9f, 0.3f}, {0.2f, 0.5f, 0.8f}}},
                                        {"human", {{0.3f, 0.7f, 0.5f}}},
                                        {"empty", {}}});
  struct Case {
    const char* className;
    float precision;
    float threshold;
  };
  const std::vector<Case> cases = {
      {"car", 0.7f, 0.4f},     // between the two points
      {"car", 0.5f, 0.2f},     // on a point
      {"car", 0.9f, 0.6f},     // on the last point
      {"car", 0.1f, 0.2f},     // below every point: the first
      {"car", 0.95f, 0.6f},    // above every point: the last
      {"human", 0.7f, 0.3f},   // a single point
      {"bike", 0.7f, 1.0f},    // no curve
      {"empty", 0.7f, 1.0f},   // an empty curve counts as none
  };
  for (const Case& c : cases) {
    ovk::log::CaptureForTest log;
    EXPECT_FLOAT_EQ(curves.getThresholdForPrecision(c.className, c.precision), c.threshold)
        << c.className << " " << c.precision;
    const std::string warning = std::string("No precision-recall curve found for class ") + c.className + ".\n";
    EXPECT_EQ(log.contains(LOG_WARNING, warning), c.threshold == 1.0f) << c.className;
  }
}

TEST(PrecisionRecallCurves, ClassThresholdsForEachRequestedClass) {
  const PrecisionRecallCurveMap curves({{"car", {{0.2f, 0.5f, 0.8f}, {0.6f, 0.9f, 0.3f}}}});
  ovk::log::CaptureForTest log;
  const std::map<std::string, float> thresholds = getClassThresholds(curves, {{"car", 0.7f}, {"bus", 0.9f}});
  ASSERT_EQ(thresholds.size(), 2u);
  EXPECT_FLOAT_EQ(thresholds.at("car"), 0.4f);
  EXPECT_FLOAT_EQ(thresholds.at("bus"), 1.0f);
}

// A detector may report a precision that is not a number; the curve still
// sorts and answers from its numbered points.
TEST(PrecisionRecallCurves, PrecisionThatIsNotANumberSortsLast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<PrecisionRecallPoint> points;
  for (int i = 0; i < 40; ++i) points.push_back({0.01f * static_cast<float>(i), i % 3 == 0 ? nan : 0.02f * static_cast<float>(i), 0.5f});
  const PrecisionRecallCurveMap curves({{"car", points}});
  EXPECT_FLOAT_EQ(curves.getThresholdForPrecision("car", 0.04f), 0.02f);
  EXPECT_FLOAT_EQ(curves.getThresholdForPrecision("car", 0.0f), 0.01f) << "the first numbered point";
}

}  // namespace

}  // namespace trackmerge
