/*
 * Builds a camera model from a JSON document and uses it to turn an image point into a range on
 * the ground. Parsing reads and bounds the values before constructing the camera, then sets the
 * pose held by the base class. A range query goes from image point to radius about the optical
 * centre, to angle off the optical axis, to the vertical part of the rotated ray, which divides
 * the mounting height. The pixel conversions depend on the resolution alone.
 */
#include "radar/model/Camera.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <vector>

#include "ovk/sys/Log.h"

namespace scw::RadarVideoFusion {

namespace {

constexpr double pi = 3.141592653589793;
constexpr double epsilon = 2.220446049250313e-16;

// Coefficients run from the constant term up: k = (0, 0.8, 0, 0.1) at x = 0.5 gives 0.4 + 0.0125 =
// 0.4125.
double cubic(const Eigen::Vector4d& k, double x) { return k[3] * x * x * x + k[2] * x * x + k[1] * x + k[0]; }
double cubicDerivative(const Eigen::Vector4d& k, double x) { return 2 * k[2] * x + 3 * k[3] * x * x + k[1]; }

// An array of at least `count` elements, of which the first are used; a
// shorter one is refused rather than read past its end.
std::vector<JsonNode> leading(const JsonNode& node, const char* key, size_t count) {
  // Elements beyond the count are accepted and ignored by the callers, which index only the
  // leading ones.
  std::vector<JsonNode> elements = node.at(key).asArray();
  if (elements.size() < count) {
    throw std::runtime_error(std::string("Too few elements in ") + key + ": " + std::to_string(elements.size()) +
                             ", need " + std::to_string(count));
  }
  return elements;
}

template <int N>
Eigen::Matrix<double, N, 1> reals(const JsonNode& node, const char* key) {
  const auto elements = leading(node, key, N);
  Eigen::Matrix<double, N, 1> values;
  for (int i = 0; i < N; ++i) values[i] = elements[i].asReal();
  return values;
}

// A side of the image, checked before it is narrowed to an int.
int resolutionSide(const JsonNode& node, const char* name) {
  // Kept in 64 bits until the range check has passed; 4294968576 cut to 32 bits would look like a
  // plausible 1280.
  const long long side = node.asInteger();
  if (side < 1 || side > Camera::maxResolutionSide) {
    throw std::runtime_error(std::string("Implausible resolution ") + name + ": " + std::to_string(side) +
                             ", must be from 1 to " + std::to_string(Camera::maxResolutionSide));
  }
  return static_cast<int>(side);
}

// The shortest text that reads back as the same value: 1000.001 is not
// rounded to the 1000 it is refused against.
std::string exactText(double value) {
  // The shortest form of a double takes at most 24 characters, so the buffer cannot overflow. No
  // terminator is written, hence the string is built from the pointer pair.
  char text[32];
  const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
  return std::string(text, written.ptr);
}

void checkMagnitude(double value, double limit, const char* what) {
  // Negated so that NaN, which fails every comparison, is refused along with infinity.
  if (!(std::fabs(value) <= limit)) {
    throw std::runtime_error(std::string("Implausible ") + what + ": " + exactText(value) +
                             ", must be finite and at most " + exactText(limit) + " in magnitude");
  }
}

}  // namespace

Camera::Camera(const Eigen::Vector2i& resolution, const Eigen::Vector2d& sensorOffset,
               const Eigen::Vector4d& imageToRadiansPolynomial, const Eigen::Vector4d& radiansToImagePolynomial,
               const Eigen::Vector2d& fieldOfView, bool bdcEnabled, double focalLength, double pixelPitch)
    : resolution_(resolution),
      sensorOffset_(sensorOffset),
      radiansToImagePolynomial_(radiansToImagePolynomial),
      imageToRadiansPolynomial_(imageToRadiansPolynomial),
      fieldOfView_(fieldOfView),
      bdcEnabled_(bdcEnabled),
      focalLength_(focalLength),
      pixelPitch_(pixelPitch),
      aspectRatio_(static_cast<double>(resolution[0]) / static_cast<double>(resolution[1])) {
  // Runs in the body because the evaluation reads the polynomial and aspect ratio members, which
  // must be initialised first. Radii are in half image widths, so the top edge of a 1920 x 1080
  // image lies at 1080 / 1920 = 0.5625.
  if (!bdcEnabled_) {
    fieldOfView_ = {evaluatePolynomImageToRadians(1.0), evaluatePolynomImageToRadians(1.0 / aspectRatio_)};
  }
}

Camera Camera::parse(const JsonNode& node) {
  try {
    const bool bdc = node.at("bdc").asBool();
    const double focalLength = node.at("focalLength").asReal();
    const double pixelPitch = node.at("pixelPitch").asReal();
    const JsonNode rotation = node.at("rotation");
    const double pitch = rotation.at("pitch").asReal();
    const double yaw = rotation.at("yaw").asReal();
    const double roll = rotation.at("roll").asReal();
    const auto resolutionNodes = leading(node, "resolution", 2);
    const int width = resolutionSide(resolutionNodes[0], "width");
    const int height = resolutionSide(resolutionNodes[1], "height");
    const Eigen::Vector2i resolution(width, height);
    const Eigen::Vector2d sensorOffset = reals<2>(node, "sensorOffset");
    const Eigen::Vector4d imageToRadians = reals<4>(node, "imageToRadiansPolynomial");
    const Eigen::Vector4d radiansToImage = reals<4>(node, "radiansToImagePolynomial");
    const Eigen::Vector2d fov = reals<2>(node, "fov");
    const Eigen::Vector3d position = reals<3>(node, "position");
    checkMagnitude(pitch, maxRotationDegrees, "pitch");
    checkMagnitude(yaw, maxRotationDegrees, "yaw");
    checkMagnitude(roll, maxRotationDegrees, "roll");
    for (int i = 0; i < 3; ++i) checkMagnitude(position[i], maxPositionCoordinate, "position");

    Camera camera(resolution, sensorOffset, imageToRadians, radiansToImage, fov, bdc, focalLength, pixelPitch);
    camera.setPosition(position[0], position[1], position[2]);
    // The argument order is yaw, pitch, roll, unlike the order in which the angles are read above.
    camera.setRotation(yaw, pitch, roll);
    return camera;
  } catch (const std::exception& error) {
    ovk::log::write(LOG_ERR, "Failed to parse fusion config: %s\n", error.what());
    // The reason goes only to the log; callers get an exception without details.
    throw std::exception();
  }
}

Camera Camera::parse(const std::string& path) { return parse(JsonNode::fromFile(path)); }

Camera::RangeToTarget Camera::getRangeToTarget(double u, double v, double minimumAngle) const {
  const double a = u - sensorOffset_[0];
  // Dividing by the aspect ratio puts the vertical offset on the horizontal scale, half image
  // widths, so that the radius is the same in all directions.
  const double b = (v - sensorOffset_[1]) / aspectRatio_;
  double r = std::sqrt(a * a + b * b);
  // At the optical centre a / r and b / r would be 0 / 0; the floor makes them 0 and the ray
  // follows the optical axis.
  if (r < epsilon) r = epsilon;
  // The pinhole case is tan(theta) = r * tan(horizontal field of view): at 45 degrees, r = 1 gives
  // 45 and r = 0.5 about 26.6 degrees.
  const double theta = bdcEnabled_ ? std::atan2(r, 1.0 / std::tan(fieldOfView_[0])) : evaluatePolynomImageToRadians(r);
  const Eigen::Matrix3d rotation = getRotation();
  // Only the third row of the rotation is needed: it yields the vertical component of the unit ray
  // (forward, left, up), negative when the ray points down.
  const double z = rotation(2, 0) * std::cos(theta) + rotation(2, 1) * (-(a / r) * std::sin(theta)) +
                   rotation(2, 2) * ((b / r) * std::sin(theta));
  const double s = std::sin(minimumAngle * pi / 180.0);
  // The divisor is never above -s, so a positive minimum angle bounds the range. At height 3, z =
  // -0.5 gives 6; with a 1 degree minimum, z = 0 is clamped and gives about 172.
  return {z > -s, -getPosition()[2] / std::min(-s, z)};
}

Camera::RangeToTarget Camera::getRangeToTargetUncertainty(double v, double minimumAngle, double dv) const {
  // The aspect factor cancels the division in getRangeToTarget, so dv counts in half image widths:
  // at 16:9, dv = 0.09 moves v by 0.16. The clamped flag returned is that of the moved point, and
  // the difference is 0 when both points are clamped.
  const RangeToTarget moved = getRangeToTarget(0.0, v + dv * aspectRatio_, minimumAngle);
  const RangeToTarget here = getRangeToTarget(0.0, v, minimumAngle);
  return {moved.clamped, moved.range - here.range};
}

// For 1920 x 1080, u = 0 becomes column 960 and v = 0.5 row 270. Rates are scaled without the
// offset, and the vertical one changes sign because rows grow downwards. Range and range rate stay
// untouched.
void Camera::cameraToPixels(Vector6& state) const {
  const double width = resolution_[0], height = resolution_[1];
  state[0] = (state[0] + 1) * width * 0.5;
  state[1] = width * state[1] * 0.5;
  state[2] = (state[2] - 1) * height * -0.5;
  state[3] = state[3] * height * -0.5;
}

// Exact inverse of cameraToPixels up to rounding, provided the resolution has not changed in
// between; row 270 of 1080 returns to v = 0.5.
void Camera::pixelsToCamera(Vector6& state) const {
  const double width = resolution_[0], height = resolution_[1];
  state[0] = state[0] * 2 / width - 1;
  state[1] = state[1] / width * 2;
  state[2] = 1 - state[2] * 2 / height;
  state[3] = -state[3] / height * 2;
}

double Camera::evaluatePolynomImageToRadians(double x) const { return cubic(imageToRadiansPolynomial_, x); }
double Camera::evaluatePolynomRadiansToImage(double x) const { return cubic(radiansToImagePolynomial_, x); }
double Camera::evaluatePolynomDerivativeImageToRadians(double x) const {
  return cubicDerivative(imageToRadiansPolynomial_, x);
}
double Camera::evaluatePolynomDerivativeRadiansToImage(double x) const {
  return cubicDerivative(radiansToImagePolynomial_, x);
}

void Camera::setLensPolynomRadiansToImage(double c0, double c1, double c2, double c3) {
  radiansToImagePolynomial_ = {c0, c1, c2, c3};
}
// The stored field of view is not recomputed, and the opposite polynomial is not adjusted; a
// caller replacing the lens sets both.
void Camera::setLensPolynomImageToRadians(double d0, double d1, double d2, double d3) {
  imageToRadiansPolynomial_ = {d0, d1, d2, d3};
}
void Camera::setSensorOffset(double x, double y) { sensorOffset_ = {x, y}; }
// The bounds that parse applies are not checked here; the height must not be 0, or the aspect
// ratio is no longer finite.
void Camera::setResolution(int width, int height) {
  resolution_ = {width, height};
  aspectRatio_ = static_cast<double>(width) / static_cast<double>(height);
}

}  // namespace scw::RadarVideoFusion
