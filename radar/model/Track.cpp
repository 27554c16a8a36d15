/*
 * Carries one track's state and covariance through time, between coordinate systems and into
 * comparisons with other tracks. Prediction and the sensor pose conversions are linear; those
 * between sensor, camera and screen coordinates draw sigma points from the current estimate, map
 * each one and rebuild mean and covariance from the results. Each conversion records the system it
 * ends in, and transform chains them by reading that record after each step.
 */
#include "radar/model/Track.h"

#include <cfloat>
#include <cmath>
#include <limits>

#include <Eigen/LU>

#include "radar/dbus/GeoLocation.h"
#include "radar/model/Camera.h"
#include "radar/model/Transforms.h"

namespace scw::RadarVideoFusion {

namespace {

const char* const unknown = "unknown";
constexpr double never = std::numeric_limits<double>::infinity();

// sqrt(d' S^-1 d) for an inverse that may not exist.
double distance(double squared) { return std::isfinite(squared) && squared >= 0 ? std::sqrt(squared) : never; }

bool insideUnitRange(double x) { return x >= -1.0 && x <= 1.0; }

}  // namespace

Track::Track(int32_t id)
    : Track(Vector6::Zero(), Matrix6::Zero(), 0.0, id, Source::System, CoordinateSystem::Camera, unknown, 0.0, unknown,
            0.0, unknown, 0.0, unknown, 0.0) {}

Track::Track(const Vector6& state, const Matrix6& covariance, double time, int32_t id, Source source,
             CoordinateSystem coordinateSystem, const std::string& className, double classProbability,
             const std::string& colorName, double colorProbability, const std::string& upperClothingColorName,
             double upperClothingColorProbability, const std::string& lowerClothingColorName,
             double lowerClothingColorProbability)
    : state(state),
      covariance(covariance),
      timestamp(time),
      creationTime(time),
      id(id),
      source(source),
      coordinateSystem(coordinateSystem),
      className(className),
      classProbability(classProbability),
      colorName(colorName),
      colorProbability(colorProbability),
      upperClothingColorName(upperClothingColorName),
      upperClothingColorProbability(upperClothingColorProbability),
      lowerClothingColorName(lowerClothingColorName),
      lowerClothingColorProbability(lowerClothingColorProbability),
      box(Eigen::Vector4d::Zero()),
      coastingTime(0.0),
      trackProbabilityGain(0.0),
      sigmaPoints(0.001, 2.0, 0.0),
      origin(state[0], state[2]),
      isConfident(true) {}

void Track::predict(double time) {
  const Matrix6 transition = constantVelocity(time - timestamp);
  // Kept because the box shifts by as much as the state moved: 0.1 with a rate of 0.2 over 0.5 s
  // becomes 0.2, so the left edge moves by 0.1. Width and height stay.
  const Vector6 before = state;
  state = transition * before;
  covariance = transition * covariance * transition.transpose();
  timestamp = time;
  box[0] += state[0] - before[0];
  box[2] += state[2] - before[2];
}

double Track::getAge() const { return source == Source::Video ? timestamp - creationTime : -1.0; }

SigmaPointMatrix Track::sigmaPointState() const { return sigmaPoints.calculateSigmaPoints(state, covariance); }

SigmaPointMatrix Track::transformSigmaPoints(StateTransform fn, const Camera& camera) const {
  return transformSigmaPoints(fn, camera, sigmaPointState());
}

SigmaPointMatrix Track::transformSigmaPoints(StateTransform fn, const Camera& camera,
                                             const SigmaPointMatrix& points) const {
  SigmaPointMatrix transformed;
  for (int i = 0; i < points.cols(); ++i) {
    Vector6 point = points.col(i);
    fn(point, camera);
    transformed.col(i) = point;
  }
  return transformed;
}

double Track::statisticalDistance(const Track& other) const {
  const Vector6 d = state - other.state;
  const Eigen::PartialPivLU<Matrix6> lu(covariance + other.covariance);
  // Only a zero determinant is caught here; distance turns a negative or non-finite square into
  // infinity.
  if (!(lu.determinant() != 0.0)) return never;
  // If one element differs by 3, with variances 4 and 5 there and no correlations, this is sqrt(9
  // / 9) = 1.
  return distance(d.dot(lu.solve(d)));
}

double Track::positionStatisticalDistance(const Track& other) const {
  const Eigen::Vector3d d(state[0] - other.state[0], state[2] - other.state[2], state[4] - other.state[4]);
  const Matrix6 sum = covariance + other.covariance;
  Eigen::Matrix3d s;
  // Taking the position block before inverting keeps velocity uncertainty out of the distance; the
  // same block of the full inverse would let it in.
  s << sum(0, 0), sum(0, 2), sum(0, 4), sum(2, 0), sum(2, 2), sum(2, 4), sum(4, 0), sum(4, 2), sum(4, 4);
  if (!(s.determinant() != 0.0)) return never;
  return distance(d.dot(s.inverse() * d));
}

std::pair<bool, double> Track::velocitySimilarity(const Track& other, double minimumSpeed) const {
  const double own = std::hypot(state[1], state[3]);
  const double others = std::hypot(other.state[1], other.state[3]);
  // The epsilon keeps the division defined when a track stands still; the cosine is then 0.
  const double cosine = (state[1] * other.state[1] + state[3] * other.state[3]) / (DBL_EPSILON + own * others);
  // The speeds are added, so with a minimum of 4, speeds of 0 and 5 pass.
  return {minimumSpeed < own + others, cosine};
}

double Track::getTravelledDistanceInImagePlane() const {
  if (!insideUnitRange(origin[0]) || !insideUnitRange(origin[1])) return 0.0;
  return std::hypot(state[0] - origin[0], state[2] - origin[1]);
}

void Track::setLocation(const SphericalCoordinate& coordinate) {
  location = coordinate;
  const Dbus::GeoLocation::Position position = Dbus::GeoLocation::getPosition(coordinate.range, coordinate.azimuth);
  // The measurement is stored either way; without a valid position, an earlier geoLocation stays
  // as it was.
  if (!position.valid) return;
  geoLocation = GeoCoordinate{position.longitude, position.latitude, position.altitude};
}

void Track::throughUnscentedTransform(StateTransform fn, const Camera& camera) {
  // All points are mapped before the next call overwrites the state and covariance they came from.
  const SigmaPointMatrix mapped = transformSigmaPoints(fn, camera);
  unscentedTransform(state, covariance, mapped, sigmaPoints.getWeightsMean(), sigmaPoints.getWeightsCovariance());
}

// The single conversions do not check the current system, so a direct caller has to start from the
// right one; transform picks the matching step itself.
void Track::sensorToGlobal(const Sensor& sensor) {
  sensor.sensorToGlobalState(state, covariance);
  coordinateSystem = CoordinateSystem::Global;
}

void Track::globalToSensor(const Sensor& sensor) {
  sensor.globalStateToSensor(state, covariance);
  coordinateSystem = CoordinateSystem::Sensor;
}

void Track::sensorToCamera(const Camera& camera) {
  throughUnscentedTransform(transformCartesianToCamera, camera);
  coordinateSystem = CoordinateSystem::Camera;
}

void Track::cameraToSensor(const Camera& camera) {
  throughUnscentedTransform(transformCameraToCartesian, camera);
  coordinateSystem = CoordinateSystem::Sensor;
}

void Track::cameraToScreen(const Camera& camera) {
  throughUnscentedTransform(static_cast<StateTransform>(transformCameraToScreen), camera);
  coordinateSystem = CoordinateSystem::Screen;
  const double width = camera.getResolution()[0], height = camera.getResolution()[1];
  // Camera x from -1 to 1 becomes 0 to width, and y flips because screen y grows downwards. At
  // 1920 by 1080, {-0.5, 0.5, -1, 0.5} becomes {480, 480, 1080, -270}: the height turns negative,
  // so lower edge plus height still gives the upper edge, 810.
  box[0] = (box[0] + 1) * width * 0.5;
  box[1] = width * box[1] * 0.5;
  box[2] = (box[2] - 1) * height * -0.5;
  box[3] = box[3] * height * -0.5;
}

void Track::screenToCamera(const Camera& camera) {
  throughUnscentedTransform(static_cast<StateTransform>(transformScreenToCamera), camera);
  coordinateSystem = CoordinateSystem::Camera;
  const double width = camera.getResolution()[0], height = camera.getResolution()[1];
  // Inverts the box mapping of cameraToScreen; the negative screen height becomes positive again,
  // -270 of 1080 giving 0.5.
  box[0] = 2 * box[0] / width - 1;
  box[1] = 2 * box[1] / width;
  box[2] = 1 - 2 * box[2] / height;
  box[3] = -2 * box[3] / height;
}

void Track::transform(CoordinateSystem target, const Camera& camera) {
  const int to = static_cast<int>(target);
  if (to < 0 || to > 3) return;
  // Progress depends on each conversion setting coordinateSystem, which the loop reads again; a
  // step that left it unchanged would repeat forever. Global to Screen runs globalToSensor,
  // sensorToCamera and cameraToScreen.
  for (int from = static_cast<int>(coordinateSystem); from != to; from = static_cast<int>(coordinateSystem)) {
    if (from < 0 || from > 3) return;
    const bool up = to > from;  // towards the screen
    switch (static_cast<CoordinateSystem>(from)) {
      case CoordinateSystem::Global:
        // Global and Screen are the ends of the chain, so each has only one way to go.
        globalToSensor(camera);
        break;
      case CoordinateSystem::Sensor:
        up ? sensorToCamera(camera) : sensorToGlobal(camera);
        break;
      case CoordinateSystem::Camera:
        up ? cameraToScreen(camera) : cameraToSensor(camera);
        break;
      case CoordinateSystem::Screen:
        screenToCamera(camera);
        break;
    }
  }
}

}  // namespace scw::RadarVideoFusion
