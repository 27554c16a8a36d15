// The fixed-size matrices of the radar-video fusion: a six-element state
// (x, vx, y, vy, z, vz in metres, or u, du/dt, v, dv/dt, range, range rate
// in camera coordinates), its covariance, and the 13 sigma points of the
// unscented filter with their weights. All live on the stack.
#pragma once

#include <Eigen/Core>

namespace scw::RadarVideoFusion {

using Vector6 = Eigen::Matrix<double, 6, 1>;
using Matrix6 = Eigen::Matrix<double, 6, 6>;
using SigmaPointMatrix = Eigen::Matrix<double, 6, 13>;  // one point per column
using SigmaWeights = Eigen::Matrix<double, 13, 1>;

}  // namespace scw::RadarVideoFusion
