// The pose of a sensor of the radar-video fusion (a radar or the camera):
// where it sits in the global frame and how it is turned. In the sensor frame
// x points forward along the viewing direction, y to the left and z up;
// global = rotation * sensor + position.
//
//   Sensor radar;
//   radar.setRotation(90, 0, 0);                 // looking along global y
//   radar.sensorToGlobalState(state, covariance);
#pragma once

#include <Eigen/Core>

#include "radar/model/State.h"

namespace scw::RadarVideoFusion {

class Sensor {
 public:
  // At the origin, turned by (0, 0, 0): the identity.
  Sensor();
  virtual ~Sensor() = default;

  void setPosition(double x, double y, double z);
  Eigen::Vector3d getPosition() const { return position_; }
  // Degrees: rotation = Rz(a) * Ry(b) * Rx(c).
  void setRotation(double a, double b, double c);
  Eigen::Matrix3d getRotation() const { return rotation_; }

  // A state (x, vx, y, vy, z, vz) and, where given, its covariance, between
  // the global frame and this sensor's frame.
  void globalStateToSensor(Vector6& state, Matrix6& covariance) const;
  void globalStateToSensor(Vector6& state) const;
  void sensorToGlobalState(Vector6& state, Matrix6& covariance) const;
  void sensorToGlobalState(Vector6& state) const;

 private:
  Eigen::Vector3d position_;
  Eigen::Matrix3d rotation_;
};

}  // namespace scw::RadarVideoFusion
