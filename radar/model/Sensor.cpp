/*
 * Moves track states between the global frame and the frame of one sensor, using a stored rotation
 * and position. setRotation builds the matrix from three angles and the four conversions reuse it:
 * the state-only versions do the geometry, and the versions with a covariance call them and then
 * rotate the covariance as well.
 */
#include "radar/model/Sensor.h"

#include <cmath>

namespace scw::RadarVideoFusion {

namespace {

constexpr double degreesToRadians = 3.141592653589793 / 180.0;

// Applies the rotation to the interleaved position (0, 2, 4) and velocity
// (1, 3, 5) triples of a state.
Matrix6 interleaved(const Eigen::Matrix3d& rotation) {
  // The blocks that mix position and velocity stay zero; rotation(0, 1) lands at (0, 2) for
  // positions and at (1, 3) for velocities.
  Matrix6 t = Matrix6::Zero();
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      t(2 * row, 2 * column) = rotation(row, column);
      t(2 * row + 1, 2 * column + 1) = rotation(row, column);
    }
  }
  return t;
}

Eigen::Vector3d positionOf(const Vector6& state) { return {state[0], state[2], state[4]}; }
Eigen::Vector3d velocityOf(const Vector6& state) { return {state[1], state[3], state[5]}; }

void setTriples(Vector6& state, const Eigen::Vector3d& position, const Eigen::Vector3d& velocity) {
  state << position[0], velocity[0], position[1], velocity[1], position[2], velocity[2];
}

}  // namespace

Sensor::Sensor() : position_(Eigen::Vector3d::Zero()) { setRotation(0, 0, 0); }

void Sensor::setPosition(double x, double y, double z) { position_ = {x, y, z}; }

// With a = 90 and b = c = 0, the sensor's (1, 0, 0) becomes the global (0, 1, 0).
void Sensor::setRotation(double a, double b, double c) {
  const double sa = std::sin(a * degreesToRadians), ca = std::cos(a * degreesToRadians);
  const double sb = std::sin(b * degreesToRadians), cb = std::cos(b * degreesToRadians);
  const double sc = std::sin(c * degreesToRadians), cc = std::cos(c * degreesToRadians);
  rotation_ << ca * cb, ca * sb * sc - sa * cc, ca * sb * cc + sa * sc,  //
      sa * cb, sa * sb * sc + ca * cc, sa * sb * cc - ca * sc,           //
      -sb, cb * sc, cb * cc;
}

void Sensor::globalStateToSensor(Vector6& state) const {
  // The transpose undoes the rotation, so the position offset has to come off first. Velocities
  // are only turned, since a fixed offset does not change them.
  setTriples(state, rotation_.transpose() * (positionOf(state) - position_), rotation_.transpose() * velocityOf(state));
}

void Sensor::globalStateToSensor(Vector6& state, Matrix6& covariance) const {
  globalStateToSensor(state);
  const Matrix6 t = interleaved(rotation_.transpose());
  covariance = t * covariance * t.transpose();
}

void Sensor::sensorToGlobalState(Vector6& state) const {
  setTriples(state, rotation_ * positionOf(state) + position_, rotation_ * velocityOf(state));
}

void Sensor::sensorToGlobalState(Vector6& state, Matrix6& covariance) const {
  sensorToGlobalState(state);
  const Matrix6 t = interleaved(rotation_);
  covariance = t * covariance * t.transpose();
}

}  // namespace scw::RadarVideoFusion
