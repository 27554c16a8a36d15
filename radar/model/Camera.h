// The camera the radar-video fusion projects through: its pose (the Sensor
// base; position z is its height above the ground), image size, optical
// centre, lens (two cubic polynomials between image radius and view angle,
// or a pinhole model when barrel-distortion correction is on) and field of
// view. Normalised image coordinates run from -1 (left, bottom) to 1 (right,
// top); a state is (u, du/dt, v, dv/dt, range, range rate).
//
//   Camera camera = Camera::parse(JsonNode::fromString(parametersText));
//   auto ground = camera.getRangeToTarget(u, v, config.fusionInputs.video.minimumAngle);
#pragma once

#include <string>

#include <Eigen/Core>

#include "app/json/JsonNode.h"
#include "radar/model/Sensor.h"

namespace scw::RadarVideoFusion {

class Camera : public Sensor {
 public:
  struct RangeToTarget {
    bool clamped;  // the ray is less than the minimum angle below the horizon
    double range;
  };

  // Without correction the field of view is taken from the image-to-radians
  // polynomial (at radius 1 and 1 / aspect ratio); the one given is ignored.
  Camera(const Eigen::Vector2i& resolution, const Eigen::Vector2d& sensorOffset,
         const Eigen::Vector4d& imageToRadiansPolynomial, const Eigen::Vector4d& radiansToImagePolynomial,
         const Eigen::Vector2d& fieldOfView, bool bdcEnabled, double focalLength, double pixelPitch);
  ~Camera() override = default;

  // The largest image side a camera document may give: above every stream
  // of the product (8K UHD is 7680 x 4320). The SNR grid is sized by it.
  static constexpr int maxResolutionSide = 8192;
  // The farthest a mounted camera sits from the origin along each axis, in
  // the unit of the ranges (metres).
  static constexpr double maxPositionCoordinate = 1000.0;
  // The largest magnitude of a rotation angle, in degrees.
  static constexpr double maxRotationDegrees = 360.0;

  // The camera-parameter document of the radar transform service. Any fault,
  // an implausible camera included (a side outside 1 to maxResolutionSide, a
  // position or rotation beyond its bound), logs "Failed to parse fusion
  // config: <reason>" and throws a plain std::exception; the file form first
  // throws "Failed to load json from file: ..." when the file does not load.
  static Camera parse(const JsonNode& node);
  static Camera parse(const std::string& path);

  // The range along the ground to the point seen at (u, v); minimumAngle in
  // degrees. A ray flatter than that (or upward) gets height / sin(minimumAngle).
  RangeToTarget getRangeToTarget(double u, double v, double minimumAngle) const;
  // The change of that range when v moves by dv (at u = 0).
  RangeToTarget getRangeToTargetUncertainty(double v, double minimumAngle, double dv) const;

  // Normalised coordinates to pixels (row 0 at the top) and back, in place.
  void cameraToPixels(Vector6& state) const;
  void pixelsToCamera(Vector6& state) const;

  double evaluatePolynomImageToRadians(double x) const;
  double evaluatePolynomRadiansToImage(double x) const;
  double evaluatePolynomDerivativeImageToRadians(double x) const;
  double evaluatePolynomDerivativeRadiansToImage(double x) const;

  void setLensPolynomRadiansToImage(double c0, double c1, double c2, double c3);
  Eigen::Vector4d getLensPolynomRadiansToImage() const { return radiansToImagePolynomial_; }
  void setLensPolynomImageToRadians(double d0, double d1, double d2, double d3);
  Eigen::Vector4d getLensPolynomImageToRadians() const { return imageToRadiansPolynomial_; }
  void setSensorOffset(double x, double y);
  Eigen::Vector2d getSensorOffset() const { return sensorOffset_; }
  // Also sets the aspect ratio; the field of view stays as it was.
  void setResolution(int width, int height);
  Eigen::Vector2i getResolution() const { return resolution_; }
  Eigen::Vector2d getFieldOfView() const { return fieldOfView_; }
  double getFocalLength() const { return focalLength_; }
  double getPixelPitch() const { return pixelPitch_; }
  bool hasBDCEnabled() const { return bdcEnabled_; }
  double getAspectRatio() const { return aspectRatio_; }

 private:
  Eigen::Vector2i resolution_;
  Eigen::Vector2d sensorOffset_;
  Eigen::Vector4d radiansToImagePolynomial_;
  Eigen::Vector4d imageToRadiansPolynomial_;
  Eigen::Vector2d fieldOfView_;  // radians at the horizontal and the vertical edge
  bool bdcEnabled_;
  double focalLength_;
  double pixelPitch_;
  double aspectRatio_;  // width / height
};

}  // namespace scw::RadarVideoFusion
