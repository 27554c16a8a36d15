/*
 * Moves a six-element state, positions interleaved with their rates, between frames by overwriting
 * the caller's vector. Global and sensor conversions are delegated to the Sensor, with or without
 * a covariance. The camera pair does the nonlinear work: it splits a point into range and viewing
 * angle, maps the angle to an image radius or back, and carries the rates along by the chain rule.
 * Pixel conversion is a separate linear step that expects the camera form, so going from Cartesian
 * to pixels takes two calls in that order.
 */
#include "radar/model/Transforms.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace scw::RadarVideoFusion {

namespace {

// Serves both as the floor for radii used as divisors and as the x difference below which a
// segment counts as vertical.
constexpr double tiny = 1e-6;

template <typename State>
void cameraToScreen(State& state, const Camera& camera) {
  // Positions get an offset and a scale, rates only the scale. At 1000 x 500, u = 0.25 becomes
  // 1.25 * 1000 * 0.5 = 625, and v = 0.5 becomes -0.5 * 500 * -0.5 = 125. The negative factor
  // turns v upward into rows downward.
  const double width = camera.getResolution()[0], height = camera.getResolution()[1];
  state[0] = (state[0] + 1) * width * 0.5;
  state[1] = width * state[1] * 0.5;
  state[2] = (state[2] - 1) * height * -0.5;
  state[3] = state[3] * height * -0.5;
}

template <typename State>
void screenToCamera(State& state, const Camera& camera) {
  const double width = camera.getResolution()[0], height = camera.getResolution()[1];
  state[0] = 2 * state[0] / width - 1;
  state[1] = 2 * state[1] / width;
  state[2] = 1 - 2 * state[2] / height;
  state[3] = -2 * state[3] / height;
}

}  // namespace

void transformGlobalToSensor(Vector6& state, const Sensor& sensor) { sensor.globalStateToSensor(state); }
void transformGlobalToSensor(Vector6& state, Matrix6& covariance, const Sensor& sensor) {
  sensor.globalStateToSensor(state, covariance);
}
void transformSensorToGlobal(Vector6& state, const Sensor& sensor) { sensor.sensorToGlobalState(state); }
void transformSensorToGlobal(Vector6& state, Matrix6& covariance, const Sensor& sensor) {
  sensor.sensorToGlobalState(state, covariance);
}

void transformCartesianToCamera(Vector6& state, const Camera& camera) {
  const double x = state[0], vx = state[1], y = state[2], vy = state[3], z = state[4], vz = state[5];
  const Eigen::Vector2d centre = camera.getSensorOffset();
  const double aspect = camera.getAspectRatio();
  const double rho = std::sqrt(x * x + y * y + z * z);
  const double rangeRate = (x * vx + y * vy + z * vz) / rho;
  // Straight ahead the lateral distance vanishes; the floor keeps the
  // direction (y, z) / q finite.
  const double q = std::max(std::sqrt(y * y + z * z), tiny);

  double u, v, du, dv;
  if (camera.hasBDCEnabled()) {
    const double tanA = std::tan(camera.getFieldOfView()[0]);
    // The product form gives the lateral distance without subtracting two nearly equal squares.
    // Dividing by x * tanA makes r = 1 at the horizontal field-of-view angle.
    const double r = std::sqrt((rho - x) * (rho + x)) / (x * tanA);
    u = centre[0] - y * r / q;
    v = centre[1] + aspect * z * r / q;
    // Here r / q reduces to 1 / (x * tanA), so the rates are the quotient rule applied to y / x
    // and z / x.
    du = y * vx / (x * x * tanA) - vy / (x * tanA);
    dv = aspect * (vz / (x * tanA) - z * vx / (x * x * tanA));
  } else {
    const double theta = std::acos(x / rho);
    const double r = camera.evaluatePolynomRadiansToImage(theta);
    const double rho2 = rho * rho;
    // Gradient of acos(x / rho) times the velocity: moving forward shrinks the angle, moving
    // sideways away from the axis widens it.
    const double dTheta = (-q / rho2) * vx + (x * y / (q * rho2)) * vy + (x * z / (q * rho2)) * vz;
    const double dr = camera.evaluatePolynomDerivativeRadiansToImage(theta) * dTheta;
    const double dq = (y / q) * vy + (z / q) * vz;
    const double scale = r / q;  // image radius per unit of lateral distance
    const double dScale = (dr * q - r * dq) / (q * q);
    u = centre[0] - y * scale;
    v = centre[1] + aspect * z * scale;
    du = -(vy * scale + y * dScale);
    dv = aspect * (vz * scale + z * dScale);
  }
  state << u, du, v, dv, rho, rangeRate;
}

void transformCameraToCartesian(Vector6& state, const Camera& camera) {
  const Eigen::Vector2d centre = camera.getSensorOffset();
  const double aspect = camera.getAspectRatio();
  // Removing the centre and the aspect ratio first puts both offsets in the same unit, so their
  // root is a true radius.
  const double c = state[0] - centre[0];
  const double a = (state[2] - centre[1]) / aspect;
  const double dc = state[1];
  const double da = state[3] / aspect;
  const double rho = state[4], dRho = state[5];
  // At the optical centre c and a are zero, so the floor makes the direction c / r, a / r zero
  // instead of NaN.
  const double r = std::max(std::sqrt(c * c + a * a), tiny);
  const double dr = (c / r) * dc + (a / r) * da;

  double theta, dThetaDr;
  if (camera.hasBDCEnabled()) {
    const double tanA = std::tan(camera.getFieldOfView()[0]);
    // Equals atan(r * tanA), the inverse of the pinhole radius; the next line is its derivative.
    theta = std::atan2(r, 1.0 / tanA);
    dThetaDr = tanA / (1 + tanA * tanA * r * r);
  } else {
    theta = camera.evaluatePolynomImageToRadians(r);
    dThetaDr = camera.evaluatePolynomDerivativeImageToRadians(r);
  }
  const double dTheta = dThetaDr * dr;
  const double sinT = std::sin(theta), cosT = std::cos(theta);
  const double cr = c / r, ar = a / r;
  const double dcr = (dc * r - c * dr) / (r * r);
  const double dar = (da * r - a * dr) / (r * r);
  // d(rho sin theta) / dt, shared by y and z.
  const double dRhoSin = dRho * sinT + rho * cosT * dTheta;

  const double x = rho * cosT;
  const double vx = dRho * cosT - rho * sinT * dTheta;
  // Negative because u grows to the right while y grows to the left.
  const double y = -rho * sinT * cr;
  const double vy = -(dRhoSin * cr + rho * sinT * dcr);
  const double z = rho * sinT * ar;
  const double vz = dRhoSin * ar + rho * sinT * dar;
  state << x, vx, y, vy, z, vz;
}

void transformCameraToScreen(Vector6& state, const Camera& camera) { cameraToScreen(state, camera); }
void transformCameraToScreen(Eigen::Vector4d& state, const Camera& camera) { cameraToScreen(state, camera); }
void transformScreenToCamera(Vector6& state, const Camera& camera) { screenToCamera(state, camera); }
void transformScreenToCamera(Eigen::Vector4d& state, const Camera& camera) { screenToCamera(state, camera); }

bool isInsideImage(double x, double y) { return x >= -1 && x <= 1 && y >= -1 && y <= 1; }
bool isOutsideImage(double x, double y) { return !isInsideImage(x, y); }

std::pair<double, double> intersectionWithImageBorder(double x1, double y1, double x2, double y2) {
  if (!isOutsideImage(x1, y1) || !isInsideImage(x2, y2)) {
    throw std::runtime_error("The first point must be outside and the second point must be inside the image.");
  }
  // The slope would blow up here, so the crossing keeps x1 and takes the edge on y1's side.
  if (std::abs(x2 - x1) < tiny) {
    if (y1 < -1) return {-1, x1};
    if (y1 > 1) return {1, x1};
    return {0, x1};
  }
  const double m = (y2 - y1) / (x2 - x1);
  const double b = y1 - x1 * m;
  // Crossing a side edge at x = side when that y is on the border, else the
  // top or bottom edge.
  const auto acrossSide = [&](double side) -> std::pair<double, double> {
    const double yb = m * side + b;
    if (yb >= -1 && yb <= 1) return {yb, side};
    if (y1 < -1) return {-1, (-1 - b) / m};
    if (y1 > 1) return {1, (1 - b) / m};
    return {yb, side};
  };
  if (x1 < -1) return acrossSide(-1);
  if (x1 > 1) return acrossSide(1);
  if (y1 < -1) return {-1, (-1 - b) / m};
  if (y1 > 1) return {1, (1 - b) / m};
  // With ordinary numbers an earlier branch has returned, since the first point is outside; a NaN
  // counts as outside too and can fall through to here.
  return {0, 0};
}

}  // namespace scw::RadarVideoFusion
