// Sensor poses and the conversions between global, sensor, camera and
// screen coordinates, for states and for whole tracks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "radar/model/Camera.h"
#include "radar/model/Track.h"
#include "radar/model/testing/StateTesting.h"
#include "radar/model/Transforms.h"

namespace {

using namespace scw::RadarVideoFusion;
using radar_model_testing::someCovariance;
using radar_model_testing::vec;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();


// A lens whose two polynomials are close to, but not exactly, inverse.
Camera polynomialCamera() {
  // The polynomial path is chosen by the false flag; the size differs from the pinhole camera's so
  // that mixed-up cameras show.
  Camera camera({1920, 1080}, {0.02, -0.01}, {0.0, 1.0, 0.05, -0.01}, {0.0, 0.98, -0.04, 0.012}, {0, 0}, false, 0, 0);
  camera.setPosition(1, 2, 5);
  camera.setRotation(20, 25, 3);
  return camera;
}

// The first and second polynomials are both the identity here, and the true flag selects the
// pinhole model. The pose matters only for steps to or from the global frame.
Camera pinholeCamera() {
  Camera camera({1280, 720}, {0.02, -0.01}, {0, 1, 0, 0}, {0, 1, 0, 0}, {0.8, 0.5}, true, 0, 0);
  camera.setPosition(-3, 1, 6);
  camera.setRotation(-40, 15, 0);
  return camera;
}

TEST(Sensor, RotationTurnsTheSensorAxesIntoTheGlobalFrame) {
  struct Case {
    double a, b, c;
    Eigen::Vector3d sensorPoint;
    Eigen::Vector3d globalPoint;
  };
  // Angles are in degrees: a turns about z, b about y and c about x, applied in the order c, b, a.
  // In the last case c takes z to -y and a then takes -y to x; the opposite order would end at -y.
  const Case cases[] = {
      {0, 0, 0, {1, 2, 3}, {1, 2, 3}},
      {90, 0, 0, {1, 0, 0}, {0, 1, 0}},
      {0, 90, 0, {1, 0, 0}, {0, 0, -1}},  // pitched down
      {0, 0, 90, {0, 1, 0}, {0, 0, 1}},
      {90, 90, 0, {1, 0, 0}, {0, 0, -1}},
      {90, 0, 90, {0, 0, 1}, {1, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << ", " << c.b << ", " << c.c);
    Sensor sensor;
    sensor.setRotation(c.a, c.b, c.c);
    // Here elements 0, 2 and 4 are the Cartesian position, with the rates between them.
    Vector6 state = vec(c.sensorPoint[0], 0, c.sensorPoint[1], 0, c.sensorPoint[2], 0);
    sensor.sensorToGlobalState(state);
    EXPECT_LT((state - vec(c.globalPoint[0], 0, c.globalPoint[1], 0, c.globalPoint[2], 0)).norm(), 1e-12)
        << state.transpose();
  }
}

TEST(Sensor, GlobalAndSensorFramesRoundTripWithCovariance) {
  Sensor sensor;
  sensor.setPosition(1, 2, 3);
  sensor.setRotation(90, 0, 0);
  // Less the sensor position, (1, 3, 3) becomes (0, 1, 0), which a heading of 90 turns into one
  // metre straight ahead. The velocity (0.5, 0, -1) is only rotated, not shifted, and becomes (0,
  // -0.5, -1).
  Vector6 state = vec(1, 0.5, 3, 0, 3, -1);  // one metre along global y from the sensor
  sensor.globalStateToSensor(state);
  EXPECT_LT((state - vec(1, 0, 0, -0.5, 0, -1)).norm(), 1e-12) << state.transpose();

  // The sensor keeps its position from above, so the round trip covers the shift as well as a
  // rotation about all three axes.
  sensor.setRotation(33, -12, 71);
  const Vector6 start = vec(10, -1, 4, 2, -0.5, 0.25);
  const Matrix6 startCovariance = someCovariance();
  Vector6 moved = start;
  Matrix6 covariance = startCovariance;
  transformGlobalToSensor(moved, covariance, sensor);
  // Guards the round trip: two transforms that did nothing would pass it too.
  EXPECT_GT((moved - start).norm(), 1.0);
  EXPECT_NEAR(covariance.trace(), startCovariance.trace(), 1e-9) << "a rotation keeps the trace";
  transformSensorToGlobal(moved, covariance, sensor);
  EXPECT_LT((moved - start).norm(), 1e-12);
  EXPECT_LT((covariance - startCovariance).norm(), 1e-12);
}

// A point on the axis has no distance from it, so a projection that divides by that distance would
// give NaN. Both camera models must handle this case.
TEST(Transforms, StraightAheadProjectsOntoTheOpticalCentre) {
  for (const Camera& camera : {polynomialCamera(), pinholeCamera()}) {
    SCOPED_TRACE(camera.hasBDCEnabled() ? "pinhole" : "polynomial");
    Vector6 state = vec(10, 2, 0, 0, 0, 0);
    transformCartesianToCamera(state, camera);
    EXPECT_TRUE(state.allFinite()) << state.transpose();
    EXPECT_DOUBLE_EQ(state[0], 0.02);
    EXPECT_DOUBLE_EQ(state[2], -0.01);
    EXPECT_DOUBLE_EQ(state[4], 10);
    EXPECT_DOUBLE_EQ(state[5], 2);
  }
}

// The image rates are the time derivatives of the projection: moving the
// point along its velocity for a short time moves (u, v) by the rates.
TEST(Transforms, ImageRatesAreTheDerivativesOfTheProjection) {
  const Vector6 points[] = {vec(12, 1.5, 3, -2, -4, 0.5), vec(5, -1, -2, 0.5, 1, 1), vec(30, 0, 0.5, 3, -6, -2)};
  const double h = 1e-6;
  for (const Camera& camera : {polynomialCamera(), pinholeCamera()}) {
    for (const Vector6& point : points) {
      SCOPED_TRACE(testing::Message() << (camera.hasBDCEnabled() ? "pinhole " : "polynomial ") << point.transpose());
      Vector6 projected = point;
      transformCartesianToCamera(projected, camera);
      // constantVelocity leaves element 4 alone, so the third coordinate is advanced by hand
      // below. Without that the differences would describe a different motion.
      const Matrix6 f = constantVelocity(h);
      const Matrix6 b = constantVelocity(-h);
      Vector6 ahead = f * point, behind = b * point;
      ahead[4] += h * point[5];
      behind[4] -= h * point[5];
      transformCartesianToCamera(ahead, camera);
      transformCartesianToCamera(behind, camera);
      // A difference taken from both sides has an error of order h squared, which leaves mainly
      // rounding divided by 2h and allows this tight bound.
      EXPECT_NEAR(projected[1], (ahead[0] - behind[0]) / (2 * h), 1e-6);
      EXPECT_NEAR(projected[3], (ahead[2] - behind[2]) / (2 * h), 1e-6);
      EXPECT_NEAR(projected[5], (ahead[4] - behind[4]) / (2 * h), 1e-6);

      // And back: the velocities are the derivatives of the unprojection.
      Vector6 back = projected;
      // The result is compared with differences of the unprojection, not with the starting point,
      // because the polynomial camera does not return exactly there.
      transformCameraToCartesian(back, camera);
      Vector6 imageAhead = projected, imageBehind = projected;
      // In image coordinates all three values move along their rates, element 4 included.
      for (int i : {0, 2, 4}) {
        imageAhead[i] += h * projected[i + 1];
        imageBehind[i] -= h * projected[i + 1];
      }
      transformCameraToCartesian(imageAhead, camera);
      transformCameraToCartesian(imageBehind, camera);
      for (int i : {0, 2, 4}) EXPECT_NEAR(back[i + 1], (imageAhead[i] - imageBehind[i]) / (2 * h), 1e-5) << i;
    }
  }
}

TEST(Transforms, ThePinholeRoundTripIsExactAndThePolynomialOneClose) {
  const Vector6 start = vec(12, 1.5, 3, -2, -4, 0.5);
  Vector6 state = start;
  // The transforms work in place, and the second call reads what the first one left in state.
  transformCartesianToCamera(state, pinholeCamera());
  transformCameraToCartesian(state, pinholeCamera());
  EXPECT_LT((state - start).norm(), 1e-9) << state.transpose();

  // The two polynomials are separate calibrations: close, not equal.
  state = start;
  transformCartesianToCamera(state, polynomialCamera());
  transformCameraToCartesian(state, polynomialCamera());
  // The lower bound shows that each direction uses its own polynomial; inverting one numerically
  // would bring the point back almost exactly and fail here.
  EXPECT_GT((state - start).norm(), 1e-6);
  EXPECT_LT((state - start).norm(), 0.5 * start.norm()) << state.transpose();
}

TEST(Transforms, ScreenCornersAndTheRoundTrip) {
  const Camera camera = pinholeCamera();  // 1280 x 720
  struct Case {
    double u, v, column, row;
  };
  // The column is (u + 1) / 2 * 1280 and the row (1 - v) / 2 * 720, so v points up while rows
  // count down. For (-0.5, 0.5) that is 320 and 180.
  const Case cases[] = {{-1, 1, 0, 0}, {1, -1, 1280, 720}, {0, 0, 640, 360}, {-0.5, 0.5, 320, 180}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.u << ", " << c.v);
    Vector6 state = vec(c.u, 0.1, c.v, -0.2, 8, 1);
    transformCameraToScreen(state, camera);
    // Rates are scaled without the offset: 0.1 * 640 = 64 and -0.2 * -360 = 72, the sign turning
    // with the row axis. Elements 4 and 5 pass through.
    EXPECT_LT((state - vec(c.column, 64, c.row, 72, 8, 1)).norm(), 1e-9) << state.transpose();
    transformScreenToCamera(state, camera);
    EXPECT_LT((state - vec(c.u, 0.1, c.v, -0.2, 8, 1)).norm(), 1e-12);

    // The four-element form follows the same rule for its values and for the entries beside them.
    Eigen::Vector4d four(c.u, 0.1, c.v, -0.2);
    transformCameraToScreen(four, camera);
    EXPECT_LT((four - Eigen::Vector4d(c.column, 64, c.row, 72)).norm(), 1e-9);
    transformScreenToCamera(four, camera);
    EXPECT_LT((four - Eigen::Vector4d(c.u, 0.1, c.v, -0.2)).norm(), 1e-12);
  }
}

TEST(Transforms, InsideTheImageIncludesTheBorderAndExcludesNaN) {
  struct Case {
    double x, y;
    bool inside;
  };
  const Case cases[] = {{0, 0, true},     {1, -1, true},   {-1, 1, true},     {1.0001, 0, false},
                        {0, -1.0001, false}, {nan, 0, false}, {0, nan, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(isInsideImage(c.x, c.y), c.inside) << c.x << ", " << c.y;
    // Ordered comparisons with NaN are false, so the outside test has to be the negation of the
    // inside test to report a NaN position as outside.
    EXPECT_EQ(isOutsideImage(c.x, c.y), !c.inside) << c.x << ", " << c.y;
  }
}

TEST(Transforms, BorderCrossingIsReturnedAsYThenX) {
  struct Case {
    double x1, y1, x2, y2;
    double y, x;
  };
  // The edge that counts is the one where the other coordinate is still in range. From (-2, 3) to
  // (0, 0.5) the line meets x = -1 at y = 1.75, above the image, so the answer is y = 1 with x =
  // -0.4. Vertical lines need care because their slope is infinite.
  const Case cases[] = {
      {-2, 0, 0, 0, 0, -1},          // through the left edge
      {0, 3, 0, 0, 1, 0},            // vertical, from above
      {0.5, -2, 0.5, 0, -1, 0.5},    // vertical, from below
      {2, 0.5, 0, 0, 0.25, 1},       // through the right edge
      {-3, 3, 0, 0, 1, -1},          // exactly through the top-left corner
      {-2, 3, 0, 0.5, 1, -0.4},      // left of the image but through the top edge
      {3, -3, 0, 0, -1, 1},          // exactly through the bottom-right corner
      {0.5, 2, 0, 0, 1, 0.25},       // above, sloped
      {-0.5, -3, 0, 0, -1, -1.0 / 6},  // below, sloped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x1 << ", " << c.y1 << " -> " << c.x2 << ", " << c.y2);
    const auto crossing = intersectionWithImageBorder(c.x1, c.y1, c.x2, c.y2);
    EXPECT_NEAR(crossing.first, c.y, 1e-12);
    EXPECT_NEAR(crossing.second, c.x, 1e-12);
  }
  // These start inside, end outside, and lie wholly outside. The second line does cross the image,
  // but is refused because its end point is not inside.
  for (const auto& bad : {Eigen::Vector4d(0.5, 0.5, 0, 0), Eigen::Vector4d(-2, 0, 2, 0), Eigen::Vector4d(2, 2, 3, 3)}) {
    try {
      intersectionWithImageBorder(bad[0], bad[1], bad[2], bad[3]);
      // Reached only when the call returns instead of throwing.
      ADD_FAILURE() << bad.transpose();
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "The first point must be outside and the second point must be inside the image.");
    }
  }
}

// The small covariance keeps the sigma points close to the mean, so a curved transform shifts the
// mean by little and the point transform remains a fair reference.
Track trackAt(CoordinateSystem system, const Vector6& state) {
  Track track(state, 1e-4 * someCovariance(), 0.0, 7, Source::Radar, system, "human", 0.8, "red", 0.5, "blue", 0.4,
              "black", 0.3);
  // Elements 0 and 2 are a position and 1 and 3 the extent beside each.
  track.box << -0.5, 0.2, -0.25, 0.5;
  return track;
}

TEST(TrackConversions, CameraAndScreenRoundTripWithTheBox) {
  const Camera camera = pinholeCamera();  // 1280 x 720
  Track track = trackAt(CoordinateSystem::Camera, vec(0.25, 0.1, -0.5, 0.05, 20, -1));
  // The conversions change the track in place, so the round trip needs this copy to compare with.
  const Track start = track;
  track.cameraToScreen(camera);
  EXPECT_EQ(track.coordinateSystem, CoordinateSystem::Screen);
  EXPECT_LT((track.state - vec(800, 64, 540, -18, 20, -1)).norm(), 1e-4) << track.state.transpose();
  // -0.5 gives 320 and 0.2 * 640 = 128; -0.25 gives 450 and 0.5 * -360 = -180. The flipped row
  // axis makes the vertical extent negative on screen.
  EXPECT_LT((track.box - Eigen::Vector4d(320, 128, 450, -180)).norm(), 1e-9) << track.box.transpose();
  track.screenToCamera(camera);
  EXPECT_EQ(track.coordinateSystem, CoordinateSystem::Camera);
  EXPECT_LT((track.state - start.state).norm(), 1e-6);
  EXPECT_LT((track.covariance - start.covariance).norm(), 1e-6);
  EXPECT_LT((track.box - start.box).norm(), 1e-12);
}

TEST(TrackConversions, SensorToCameraFollowsThePointTransform) {
  const Camera camera = pinholeCamera();
  Track track = trackAt(CoordinateSystem::Sensor, vec(12, 1.5, 3, -2, -4, 0.5));
  // The reference sends just the mean through the point transform, while the track also carries
  // its covariance along, hence the wider bound below.
  Vector6 expected = track.state;
  transformCartesianToCamera(expected, camera);
  const Eigen::Vector4d box = track.box;
  track.sensorToCamera(camera);
  EXPECT_EQ(track.coordinateSystem, CoordinateSystem::Camera);
  EXPECT_LT((track.state - expected).norm(), 1e-4) << track.state.transpose() << "\n" << expected.transpose();
  // The box is left untouched when the track leaves the sensor frame, so it must already be in
  // image coordinates.
  EXPECT_EQ(track.box, box);
  // A covariance through a smooth map stays symmetric and positive.
  EXPECT_LT((track.covariance - track.covariance.transpose()).norm(), 1e-9);
  // Element 4 is a distance-like value of its own, and its variance must not collapse or go
  // negative.
  EXPECT_GT(track.covariance(4, 4), 0);

  track.cameraToSensor(camera);
  EXPECT_EQ(track.coordinateSystem, CoordinateSystem::Sensor);
  EXPECT_LT((track.state - vec(12, 1.5, 3, -2, -4, 0.5)).norm(), 1e-3) << track.state.transpose();
}

TEST(TrackConversions, TheChainWalksOneStepAtATime) {
  const Camera camera = pinholeCamera();
  Track screen = trackAt(CoordinateSystem::Screen, vec(700, 5, 400, -3, 15, 0.5));

  Track same = screen;
  // Asking for the current system must return before any conversion: the comparisons are exact,
  // and even a round trip would leave rounding.
  same.transform(CoordinateSystem::Screen, camera);
  EXPECT_EQ(same.state, screen.state);
  EXPECT_EQ(same.covariance, screen.covariance);

  // The systems form a chain of screen, camera, sensor and global, and each step expects the track
  // to be in the system it converts from.
  Track stepwise = screen;
  stepwise.screenToCamera(camera);
  stepwise.cameraToSensor(camera);
  stepwise.sensorToGlobal(camera);
  Track chained = screen;
  chained.transform(CoordinateSystem::Global, camera);
  EXPECT_EQ(chained.coordinateSystem, CoordinateSystem::Global);
  EXPECT_LT((chained.state - stepwise.state).norm(), 1e-9);
  EXPECT_LT((chained.covariance - stepwise.covariance).norm(), 1e-9);

  // The way back takes the same steps in reverse from global to screen, and its bound is in pixels
  // for the first four elements.
  chained.transform(CoordinateSystem::Screen, camera);
  EXPECT_EQ(chained.coordinateSystem, CoordinateSystem::Screen);
  EXPECT_LT((chained.state - screen.state).norm(), 1e-3) << chained.state.transpose();

  // Values outside the enumeration are refused as target and as start. An unknown target must
  // leave the label alone too, rather than walk the chain to one of its ends.
  for (const auto unknown : {static_cast<CoordinateSystem>(4), static_cast<CoordinateSystem>(-1)}) {
    Track left = screen;
    left.transform(unknown, camera);
    EXPECT_EQ(left.coordinateSystem, CoordinateSystem::Screen);
    EXPECT_EQ(left.state, screen.state);
    Track from = screen;
    // The label is overwritten without converting the state, so the unchanged numbers show that no
    // step was taken.
    from.coordinateSystem = unknown;
    from.transform(CoordinateSystem::Global, camera);
    EXPECT_EQ(from.state, screen.state);
  }
}

}  // namespace
