// Thresholds read off the detector's precision-recall curves.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

#include "fusion/PrecisionRecallCurveMap.h"
#include "schemas/video_object_detection.pb.h"

namespace scw {
namespace {

using Curve = PrecisionRecallCurveMap::Curve;

// Checks how a wanted precision becomes a detector threshold: interpolated between neighbouring
// points of the class's curve, held at the end points outside it, else the class's default, else
// -1. The curves come from literals first and from a detector message in the last test. The batch
// lookup follows the same rules but leaves out classes that have no threshold.
TEST(PrecisionRecallCurveMap, ThresholdsForPrecisions) {
  // A point is threshold, precision, recall. Human has both a curve and a default, so its cases
  // also show that the curve wins over 99.
  const PrecisionRecallCurveMap curves(
      {{"human", {{70, 0.8f, 0.5f}, {40, 0.5f, 0.9f}}},                      // arrives out of order
       {"car", {{30, 0.2f, 0.9f}, {50, 0.6f, 0.7f}, {55, 0.6f, 0.6f}}},       // two points of precision 0.6
       {"bus", {{0, 0.1f, 0.9f}}},
       {"truck", {}}},
      {{"human", 99}, {"animal", 87}, {"truck", 37}});
  struct Case {
    const char* className;
    float precision;
    float threshold;
  };
  // Human at 0.65 lies halfway from 0.5 to 0.8, hence halfway from 40 to 70: 55. Car at 0.4 lies
  // halfway from 0.2 to 0.6, hence halfway from 30 to 50: 40.
  const Case cases[] = {
      {"human", 0.65f, 55},   // between the two points
      {"human", 0.5f, 40},    // on a point
      {"human", 0.4f, 40},    // below the curve: its first point
      {"human", 0.95f, 70},   // above the curve: its last point
      {"car", 0.6f, 55},      // equal precisions: the later point in sorted order, not interpolated
      {"car", 0.4f, 40},
      {"animal", 0.1f, 87},   // no curve: the default, whatever the precision
      {"animal", 0.99f, 87},
      {"truck", 0.5f, 37},    // an empty curve counts as none
      {"bicycle", 0.5f, -1},  // neither
      {"Human", 0.5f, -1},    // names match exactly
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.className) + " " + std::to_string(c.precision));
    EXPECT_FLOAT_EQ(curves.getThresholdForPrecision(c.className, c.precision), c.threshold);
  }

  const std::map<std::string, float> wanted{
      {"human", 0.65f}, {"bus", 0.5f}, {"bicycle", 0.9f}, {"truck", 0.1f}, {"animal", 0.5f}};
  // Bicycle is absent because it has neither curve nor default. Bus stays with 0, the threshold of
  // its single point, so 0 is a real result and not a sign of absence.
  const std::map<std::string, float> expected{{"animal", 87}, {"bus", 0}, {"human", 55}, {"truck", 37}};
  const std::map<std::string, float> thresholds = curves.getThresholdsForPrecisions(wanted);
  ASSERT_EQ(thresholds.size(), expected.size());
  for (const auto& [className, threshold] : expected) EXPECT_FLOAT_EQ(thresholds.at(className), threshold) << className;
}

TEST(PrecisionRecallCurveMap, AnEmptyCurveWithoutADefaultHasNoThreshold) {
  const PrecisionRecallCurveMap curves(std::map<std::string, Curve>{{"human", Curve{}}});
  EXPECT_FLOAT_EQ(curves.getThresholdForPrecision("human", 0.5f), -1);
  EXPECT_TRUE(curves.getThresholdsForPrecisions({{"human", 0.5f}}).empty());
}

TEST(PrecisionRecallCurveMap, PointsCompareExactly) {
  using Point = PrecisionRecallCurveMap::PrecisionRecallPoint;
  EXPECT_EQ((Point{40, 0.5f, 0.9f}), (Point{40, 0.5f, 0.9f}));
  // The two recalls differ by about 1e-7, which EXPECT_FLOAT_EQ would accept as equal.
  EXPECT_NE((Point{40, 0.5f, 0.9f}), (Point{40, 0.5f, 0.9000001f}));
  EXPECT_NE((Point{40, 0.5f, 0.9f}), (Point{41, 0.5f, 0.9f}));
}

TEST(PrecisionRecallCurveMap, BuiltFromTheDetectorInformationWithTheClassTableAsDefaults) {
  ::VOD::DetectorInformation information;
  auto* human = information.add_classes();
  human->set_name("Human");
  for (const auto& [threshold, precision] : {std::pair{70.0f, 0.8f}, std::pair{40.0f, 0.5f}}) {
    auto* point = human->add_calibrations();
    point->set_threshold(threshold);
    point->set_precision(precision);
    point->set_recall(0.5f);
  }
  information.add_classes()->set_name("car");  // no calibration points
  ovk::VOD::DetectorInformation detector(information);

  const PrecisionRecallCurveMap curves = createPrecisionRecallCurveMap(detector);
  const Curve expectedHuman{{40, 0.5f, 0.5f}, {70, 0.8f, 0.5f}};
  // The key is lower case though the message says Human, and the points are sorted by rising
  // precision though 0.8 was added first.
  EXPECT_EQ(curves.getCurves().at("human"), expectedHuman);
  EXPECT_TRUE(curves.getCurves().at("car").empty());
  EXPECT_FLOAT_EQ(curves.getThresholdForPrecision("human", 0.65f), 55);
  EXPECT_FLOAT_EQ(curves.getThresholdForPrecision("car", 0.65f), 39);
  // Bus is not in the message at all, yet it gets a default just as car does with its empty curve.
  EXPECT_FLOAT_EQ(curves.getThresholdForPrecision("bus", 0.65f), 46);
  EXPECT_FLOAT_EQ(curves.getThresholdForPrecision("missing_hardhat", 0.65f), -1);
}

}  // namespace
}  // namespace scw
