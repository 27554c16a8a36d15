// Sensor tracks and the unscented filter: prediction, weights, sigma points,
// distances and the geographic position of a radar measurement.
#include <gtest/gtest.h>

#include <glib.h>

#include <cmath>
#include <limits>

#include "platform/propertyservices/PropertyServices.h"
#include "radar/dbus/GeoLocation.h"
#include "radar/model/Filter.h"
#include "radar/model/Track.h"
#include "radar/model/testing/StateTesting.h"

namespace {

using namespace scw::RadarVideoFusion;
using radar_model_testing::someCovariance;
using radar_model_testing::vec;

// Expected distance where the combined covariance cannot be used.
constexpr double infinity = std::numeric_limits<double>::infinity();


// The default identity covariance matters to the distance cases: two such tracks combine to twice
// the identity. The given time becomes both the creation time and the timestamp.
Track track(const Vector6& state, double time = 10.0, Source source = Source::Video,
            const Matrix6& covariance = Matrix6::Identity()) {
  return Track(state, covariance, time, 3, source, CoordinateSystem::Camera, "vehicle", 0.7, "white", 0.6, "none", 0.0,
               "none", 0.0);
}

TEST(Track, ConstructorsSetTheStartingValues) {
  const Track system(42);
  EXPECT_EQ(system.id, 42);
  EXPECT_EQ(system.source, Source::System);
  // Pins the number behind the enumerator too, so reordering the enumeration fails here.
  EXPECT_EQ(static_cast<int>(system.source), 3);
  EXPECT_EQ(system.coordinateSystem, CoordinateSystem::Camera);
  EXPECT_EQ(system.getClassName(), "unknown");
  EXPECT_EQ(system.getLowerClothingColorName(), "unknown");
  EXPECT_EQ(system.state, Vector6::Zero());
  EXPECT_TRUE(system.isConfident);
  EXPECT_FALSE(system.getSpeed().has_value());
  EXPECT_FALSE(system.getGeoLocation().has_value());

  const Track video = track(vec(0.3, 0, -0.4, 0, 12, 0), 5.0);
  EXPECT_EQ(video.creationTime, 5.0);
  EXPECT_EQ(video.timestamp, 5.0);
  // The origin takes elements 0 and 2 of the first state, the two image positions, and skips the
  // rates between them.
  EXPECT_EQ(video.origin, Eigen::Vector2d(0.3, -0.4));
  EXPECT_EQ(video.getClassName(), "vehicle");
  EXPECT_EQ(video.getColorProbability(), 0.6);
  EXPECT_EQ(video.box, Eigen::Vector4d::Zero());
}

// The state interleaves values and rates: 0, 2 and 4 are values, 1, 3 and 5 their rates.
// Prediction moves 0 and 2 only, so element 4 stays at 5 despite its rate of 3.
TEST(Track, PredictMovesPositionsWithTheirRatesButNotTheThirdComponent) {
  struct Case {
    const char* label;
    double to;
    Vector6 expected;
  };
  const Vector6 start = vec(0, 2, 0, -1, 5, 3);
  // Half a second back gives 0 + 2 * -0.5 = -1 and 0 + -1 * -0.5 = 0.5, so a negative step must
  // run the motion in reverse and not be ignored.
  const Case cases[] = {
      {"one second on", 11.0, vec(2, 2, -1, -1, 5, 3)},
      {"the same time", 10.0, start},
      {"half a second back", 9.5, vec(-1, 2, 0.5, -1, 5, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Track t = track(start, 10.0, Source::Video, someCovariance());
    t.box << -0.2, 0.1, -0.3, 0.2;
    t.predict(c.to);
    EXPECT_LT((t.state - c.expected).norm(), 1e-12) << t.state.transpose();
    EXPECT_EQ(t.timestamp, c.to);
    EXPECT_EQ(t.creationTime, 10.0);
    const Matrix6 f = constantVelocity(c.to - 10.0);
    EXPECT_LT((t.covariance - f * someCovariance() * f.transpose()).norm(), 1e-12) << "no process noise";
    // The box shifts by the same displacement as the state and keeps its size. The start position
    // is zero, so the expected state elements 0 and 2 are the displacement itself.
    EXPECT_LT((t.box - Eigen::Vector4d(-0.2 + c.expected[0], 0.1, -0.3 + c.expected[2], 0.2)).norm(), 1e-12);
  }
  // The matrix couples only the first two value and rate pairs. Callers that need element 4 to
  // move must advance it themselves.
  Matrix6 f = Matrix6::Identity();
  f(0, 1) = 0.25;
  f(2, 3) = 0.25;
  EXPECT_EQ(constantVelocity(0.25), f);
}

// For video the age is the timestamp less the creation time, 6.5 - 4.0 = 2.5. Other sources report
// -1 as "not known", so a caller must not take it for a duration.
TEST(Track, AgeIsKnownForVideoTracksOnly) {
  for (const auto& [source, age] : {std::pair{Source::Video, 2.5}, {Source::Radar, -1.0}, {Source::System, -1.0}}) {
    Track t = track(Vector6::Zero(), 4.0, source);
    t.predict(6.5);
    EXPECT_EQ(t.getAge(), age) << static_cast<int>(source);
  }
}

TEST(SigmaPoints, TheWeightsOfTheFormulaInForceSumToOne) {
  const SigmaPoints sigma(0.001, 2.0, 0.0);
  EXPECT_DOUBLE_EQ(sigma.getLambda(), -5.999999833333334);
  // With 0.001 and six dimensions this sum is 1e-6 / 6. It is a tiny difference of two numbers
  // near 6, so rounding already shows in its later digits.
  EXPECT_NEAR(6 + sigma.getLambda(), 1.6666666624587378e-07, 1e-20);
  EXPECT_NEAR(sigma.getWeightsMean()[0], -35999999.09, 0.01);
  // The covariance weight of the mean point adds 1 - 0.001 squared + 2 to its mean weight. The
  // other twelve points share one weight for both uses.
  EXPECT_NEAR(sigma.getWeightsCovariance()[0], sigma.getWeightsMean()[0] + 3.0 - 1e-6, 1e-6);
  for (int i = 1; i < 13; ++i) {
    // Each outer weight is 1 / (2 * 1.6667e-07), or 3000000 in exact arithmetic. The extra 0.0076
    // is the rounding of the sum near 6, magnified by the division.
    EXPECT_NEAR(sigma.getWeightsMean()[i], 3000000.0076, 1e-3);
    EXPECT_EQ(sigma.getWeightsCovariance()[i], sigma.getWeightsMean()[i]);
  }
  // About -36 million and twelve times 3 million cancel to 1, so the bound must allow for the
  // spacing of doubles of that size.
  EXPECT_NEAR(sigma.getWeightsMean().sum(), 1.0, 1e-7);
  // A track carries the same constants.
  EXPECT_EQ(Track(1).sigmaPoints.getWeightsMean(), sigma.getWeightsMean());
}

TEST(SigmaPoints, PointsLieAroundTheMeanAlongTheCholeskyColumnsMinusFirst) {
  // A larger first parameter than the tracks use keeps c away from zero, so dividing by it below
  // does not swamp the tight bounds with rounding.
  const SigmaPoints sigma(0.5, 2.0, 1.0);
  const Vector6 mean = vec(1, 2, 3, 4, 5, 6);
  const Matrix6 covariance = someCovariance();
  const SigmaPointMatrix points = sigma.calculateSigmaPoints(mean, covariance);
  const double c = std::sqrt(6 + sigma.getLambda());
  EXPECT_EQ(Vector6(points.col(0)), mean);
  Matrix6 spread;
  for (int k = 0; k < 6; ++k) {
    // Column 0 is the mean, column 2k + 1 the point on the minus side and column 2k + 2 its mirror
    // image. Swapping the two sides changes the sign of spread and fails the comparison with the
    // lower triangular factor only through this order.
    const Vector6 minus = mean - points.col(2 * k + 1);
    EXPECT_LT((minus - (points.col(2 * k + 2) - mean)).norm(), 1e-12) << k;
    spread.col(k) = minus / c;
    // Many matrices have a square equal to the covariance; zeros above the diagonal single out the
    // Cholesky factor.
    for (int row = 0; row < k; ++row) EXPECT_NEAR(spread(row, k), 0.0, 1e-12) << "lower triangular";
  }
  EXPECT_LT((spread * spread.transpose() - covariance).norm(), 1e-9);

  // Not positive definite: no crash and finite points.
  Matrix6 indefinite = Matrix6::Identity();
  // One negative eigenvalue makes a plain Cholesky factorisation fail.
  indefinite(3, 3) = -1;
  EXPECT_TRUE(sigma.calculateSigmaPoints(mean, indefinite).allFinite());
}

TEST(SigmaPoints, TheUnscentedTransformOfALinearMapIsTheLinearMap) {
  const Track t = track(vec(0.2, -0.1, 0.4, 0.05, 15, 2), 0.0, Source::Radar, someCovariance());
  Matrix6 a;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) a(i, j) = std::sin(3.0 + i + 2 * j);
  }
  const Vector6 b = vec(1, -2, 0.5, 0, 3, -1);
  SigmaPointMatrix mapped = a * t.sigmaPointState();
  // The offset moves every point alike, so it must show up in the mean and drop out of the
  // covariance.
  mapped.colwise() += b;
  Vector6 mean;
  Matrix6 covariance;
  unscentedTransform(mean, covariance, mapped, t.sigmaPoints.getWeightsMean(), t.sigmaPoints.getWeightsCovariance());
  // The huge weights amplify rounding: compare at a matching scale.
  EXPECT_LT((mean - (a * t.state + b)).norm(), 1e-6) << mean.transpose();
  const Matrix6 expected = a * t.covariance * a.transpose();
  EXPECT_LT((covariance - expected).norm(), 1e-3 * expected.norm()) << covariance;
}

TEST(Track, FilterStepsDoNotAllocate) {
#if defined(NDEBUG) || !defined(EIGEN_RUNTIME_NO_MALLOC)
  GTEST_SKIP() << "Eigen checks allocations only with assertions on and its check compiled in";
#else
  Track t = track(vec(0.2, -0.1, 0.4, 0.05, 15, 2), 0.0, Source::Radar, someCovariance());
  const Track other = track(vec(0.1, 0, 0.3, 0, 14, 1));
  // The switch is global to Eigen, so everything that may allocate is built before it and the
  // expectation comes after it is turned back on. It watches Eigen's own allocations, not other
  // uses of the heap.
  Eigen::internal::set_is_malloc_allowed(false);
  t.predict(0.5);
  const SigmaPointMatrix points = t.sigmaPointState();
  unscentedTransform(t.state, t.covariance, points, t.sigmaPoints.getWeightsMean(),
                     t.sigmaPoints.getWeightsCovariance());
  const double d = t.statisticalDistance(other) + t.positionStatisticalDistance(other);
  Eigen::internal::set_is_malloc_allowed(true);
  EXPECT_TRUE(std::isfinite(d));
#endif
}

void expectDistance(double actual, double expected) {
  // Infinity needs an exact comparison, because infinity minus infinity is NaN and would fail a
  // check of nearness.
  if (std::isinf(expected)) {
    EXPECT_EQ(actual, expected);
  } else {
    EXPECT_NEAR(actual, expected, 1e-12);
  }
}

TEST(Track, StatisticalDistancesAndWhenTheyCannotBeComputed) {
  struct Case {
    const char* label;
    Vector6 other;
    Matrix6 otherCovariance;
    double full;
    double position;
  };
  Matrix6 singular = -Matrix6::Identity();  // cancels this track's identity
  // Added to the identity this gives -2 on the diagonal: invertible, but the squared distance
  // would be negative and its root NaN.
  Matrix6 negative = -3 * Matrix6::Identity();
  // The distance is the root of the difference weighted by the inverse of the summed covariances.
  // Differences of 1, 2 and 2 over a variance of 1 + 3 give sqrt(9 / 4) = 1.5. The position form
  // reads elements 0, 2 and 4 only, so a velocity gap leaves it at 0.
  const Case cases[] = {
      {"same state", vec(1, 2, 3, 4, 5, 6), Matrix6::Identity(), 0.0, 0.0},
      {"apart in position", vec(3, 2, 3, 4, 5, 6), Matrix6::Identity(), std::sqrt(2.0), std::sqrt(2.0)},
      {"apart in velocity", vec(1, 2, 3, 8, 5, 6), Matrix6::Identity(), std::sqrt(8.0), 0.0},
      {"apart in 0, 2 and 4", vec(2, 2, 5, 4, 7, 6), 3 * Matrix6::Identity(), 1.5, 1.5},
      {"singular combined covariance", vec(2, 2, 3, 4, 5, 6), singular, infinity, infinity},
      {"negative combined covariance", vec(2, 2, 3, 4, 5, 6), negative, infinity, infinity},
  };
  const Track own = track(vec(1, 2, 3, 4, 5, 6));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Track other = track(c.other, 10.0, Source::Radar, c.otherCovariance);
    expectDistance(own.statisticalDistance(other), c.full);
    expectDistance(own.positionStatisticalDistance(other), c.position);
  }
}

TEST(Track, VelocitySimilarity) {
  struct Case {
    const char* label;
    double vu1, vv1, vu2, vv2, minimumSpeed;
    bool fastEnough;
    double cosine;
  };
  // The cases fit a strict limit on the sum of both speeds: 0.5 + 1.0 is not above 1.5, and 0 is
  // not above 0. At rest the cosine is 0 instead of the NaN of 0 / 0.
  const Case cases[] = {
      {"both at rest", 0, 0, 0, 0, 0, false, 0},
      {"both at rest, higher limit", 0, 0, 0, 0, 2, false, 0},
      {"same direction", 1, 0, 3, 0, 2, true, 1},
      {"opposite", 0, 2, 0, -1, 2, true, -1},
      {"orthogonal", 1, 0, 0, 1, 1, true, 0},
      {"too slow together", 0.3, 0.4, 0.6, 0.8, 1.5, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Track a = track(vec(0, c.vu1, 0, c.vv1, 5, 0));
    const Track b = track(vec(0, c.vu2, 0, c.vv2, 5, 0));
    const auto [fastEnough, cosine] = a.velocitySimilarity(b, c.minimumSpeed);
    EXPECT_EQ(fastEnough, c.fastEnough);
    EXPECT_NEAR(cosine, c.cosine, 1e-12);
  }
}

TEST(Track, TravelledDistanceCountsOnlyFromAnOriginInsideTheImage) {
  struct Case {
    double originU, originV;
    double expected;
  };
  // From (0.2, -0.3) to (0.5, -0.7) is hypot(0.3, 0.4) = 0.5. An origin on the border still
  // counts; one outside, or NaN, gives 0.
  const Case cases[] = {{0.2, -0.3, 0.5}, {1.0, -1.0, std::hypot(0.5, 0.3)}, {1.5, 0, 0}, {0, -1.2, 0},
                        {std::nan(""), 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.originU << ", " << c.originV);
    Track t = track(vec(c.originU, 0, c.originV, 0, 5, 0));
    t.origin = {c.originU, c.originV};
    // Writing the state directly moves the track without touching its origin.
    t.state[0] = 0.5;
    t.state[2] = -0.7;
    EXPECT_NEAR(t.getTravelledDistanceInImagePlane(), c.expected, 1e-12);
  }
}

// Runs the default GLib context, where the geolocation client handles its
// signals, until it reports a valid position.
void dispatchUntilValid() {
  while (!scw::Impl::GeoLocation::instance().getPosition(0, 0).valid) g_main_context_iteration(nullptr, TRUE);
}

TEST(Track, SetLocationAddsTheGeoPositionOnlyWhenTheDeviceKnowsIt) {
  regionalsettings::PrivateBus bus;
  auto service = propertyservices::PropertyService::startGeoLocation(
      bus, {"--double", "latitude=0.0", "--double", "longitude=20.0", "--bool", "valid_pos=false"});
  Track t = track(Vector6::Zero(), 0.0, Source::Radar);
  t.setLocation({100.0, 90.0, 0.0});
  ASSERT_TRUE(t.getLocation().has_value());
  EXPECT_EQ(t.getLocation()->range, 100.0);
  EXPECT_FALSE(t.getGeoLocation().has_value());

  service->setBool("valid_pos", true);
  // The change arrives as a signal through the main context. Without this wait setLocation could
  // still see the invalid position.
  dispatchUntilValid();
  // A second call replaces the earlier location and now fills in the geographic position as well.
  t.setLocation({1000.0, 90.0, 0.0});  // heading 0: due north
  ASSERT_TRUE(t.getGeoLocation().has_value());
  // Due north adds nothing to the longitude, while the latitude grows by 1000 metres over the
  // metres per degree, about 0.009.
  EXPECT_EQ(t.getGeoLocation()->longitude, 20.0);
  // At the equator: the equatorial radius's metres per degree less the
  // series correction 559.822 + 1.175 - 0.0023.
  const double metresPerDegree = 6378137.0 * 3.141592653589793 / 180.0 - (559.822 + 1.175 - 0.0023);
  EXPECT_NEAR(t.getGeoLocation()->latitude, 1000.0 / metresPerDegree, 1e-12);
  EXPECT_EQ(t.getLocation()->range, 1000.0);
}

}  // namespace
