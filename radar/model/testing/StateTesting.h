// Test helpers for the model's states: a state from six numbers and a fixed,
// well-conditioned covariance with every element set.
#pragma once

#include <cmath>

#include "radar/model/State.h"

namespace radar_model_testing {

using scw::RadarVideoFusion::Matrix6;
using scw::RadarVideoFusion::Vector6;

inline Vector6 vec(double a, double b, double c, double d, double e, double f) {
  Vector6 v;
  v << a, b, c, d, e, f;
  return v;
}

// Symmetric and positive definite, different from the identity everywhere.
inline Matrix6 someCovariance() {
  Matrix6 a;
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) a(i, j) = std::sin(1.0 + i * 7 + j * 3);
  }
  return a * a.transpose() + Matrix6::Identity();
}

}  // namespace radar_model_testing
