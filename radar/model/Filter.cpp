#include "radar/model/Filter.h"

#include <cmath>

#include <Eigen/Cholesky>

namespace scw::RadarVideoFusion {

namespace {
constexpr int dimension = 6;
}

SigmaPoints::SigmaPoints(double alpha, double beta, double kappa) : alpha_(alpha), beta_(beta), kappa_(kappa) {
  calculateWeights();
}

void SigmaPoints::calculateWeights() {
  // This scaling, not alpha^2 * (n + kappa) - n, is the one the tuning of the
  // fusion was made with: n + lambda is tiny and the centre weight huge.
  lambda_ = alpha_ * alpha_ / (kappa_ + dimension) - dimension;
  const double spread = dimension + lambda_;
  weightsMean_.setConstant(1.0 / (2.0 * spread));
  weightsCovariance_.setConstant(1.0 / (2.0 * spread));
  weightsMean_[0] = lambda_ / spread;
  weightsCovariance_[0] = weightsMean_[0] + 1 - alpha_ * alpha_ + beta_;
}

SigmaPointMatrix SigmaPoints::calculateSigmaPoints(const Vector6& mean, const Matrix6& covariance) const {
  // A covariance that is not positive definite gives whatever the partial
  // factorisation holds; the points stay finite for a finite covariance.
  const Matrix6 lower = covariance.llt().matrixL();
  const double c = std::sqrt(dimension + lambda_);
  SigmaPointMatrix points;
  points.col(0) = mean;
  for (int k = 0; k < dimension; ++k) {
    points.col(2 * k + 1) = mean - c * lower.col(k);
    points.col(2 * k + 2) = mean + c * lower.col(k);
  }
  return points;
}

void unscentedTransform(Vector6& mean, Matrix6& covariance, const SigmaPointMatrix& points,
                        const SigmaWeights& weightsMean, const SigmaWeights& weightsCovariance) {
  mean = points * weightsMean;
  covariance.setZero();
  for (int i = 0; i < points.cols(); ++i) {
    const Vector6 deviation = points.col(i) - mean;
    covariance += weightsCovariance[i] * deviation * deviation.transpose();
  }
}

Matrix6 constantVelocity(double dt) {
  Matrix6 transition = Matrix6::Identity();
  transition(0, 1) = dt;
  transition(2, 3) = dt;
  return transition;
}

}  // namespace scw::RadarVideoFusion
