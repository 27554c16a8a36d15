// Conversions of a six-element state between the global frame, a sensor
// frame (x forward, y left, z up), the camera's normalised image coordinates
// (u, v from -1 to 1, v upward) and screen pixels (row 0 at the top), each
// in place; and the image-border helpers of the system tracks.
//
//   transformCartesianToCamera(state, camera);   // (x, vx, y, vy, z, vz) -> (u, du, v, dv, range, range rate)
//   transformCameraToScreen(state, camera);
#pragma once

#include <utility>

#include <Eigen/Core>

#include "radar/model/Camera.h"
#include "radar/model/Sensor.h"
#include "radar/model/State.h"

namespace scw::RadarVideoFusion {

void transformGlobalToSensor(Vector6& state, const Sensor& sensor);
void transformGlobalToSensor(Vector6& state, Matrix6& covariance, const Sensor& sensor);
void transformSensorToGlobal(Vector6& state, const Sensor& sensor);
void transformSensorToGlobal(Vector6& state, Matrix6& covariance, const Sensor& sensor);

// Through the camera's lens polynomial, or the pinhole model when its
// distortion correction is on. Only the pinhole pair is an exact round trip:
// the two polynomials are separate calibrations.
void transformCartesianToCamera(Vector6& state, const Camera& camera);
void transformCameraToCartesian(Vector6& state, const Camera& camera);

// The 4-element forms convert (u, du/dt, v, dv/dt) only.
void transformCameraToScreen(Vector6& state, const Camera& camera);
void transformCameraToScreen(Eigen::Vector4d& state, const Camera& camera);
void transformScreenToCamera(Vector6& state, const Camera& camera);
void transformScreenToCamera(Eigen::Vector4d& state, const Camera& camera);

// Bounds included; a coordinate that is not a number is outside.
bool isInsideImage(double x, double y);
bool isOutsideImage(double x, double y);

// Where the segment from an outside point (x1, y1) to an inside point
// (x2, y2) crosses the image border, as the pair (y, x) - in that order.
// Throws std::runtime_error when the points are not outside and inside.
std::pair<double, double> intersectionWithImageBorder(double x1, double y1, double x2, double y2);

}  // namespace scw::RadarVideoFusion
