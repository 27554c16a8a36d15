// The unscented filter of the radar-video fusion on a constant-velocity
// model, for a state of dimension 6: the 13 sigma points and their weights,
// the transform that turns mapped sigma points back into a mean and a
// covariance, and the transition matrix. Nothing here allocates.
//
//   SigmaPoints sigma(0.001, 2.0, 0.0);
//   SigmaPointMatrix points = sigma.calculateSigmaPoints(state, covariance);
//   ... map each column ...
//   unscentedTransform(state, covariance, points, sigma.getWeightsMean(), sigma.getWeightsCovariance());
#pragma once

#include "radar/model/State.h"

namespace scw::RadarVideoFusion {

class SigmaPoints {
 public:
  SigmaPoints(double alpha, double beta, double kappa);

  // Column 0 is the mean, then for each column k of the covariance's
  // Cholesky factor the point mean - c * L(k) followed by mean + c * L(k).
  SigmaPointMatrix calculateSigmaPoints(const Vector6& mean, const Matrix6& covariance) const;
  const SigmaWeights& getWeightsMean() const { return weightsMean_; }
  const SigmaWeights& getWeightsCovariance() const { return weightsCovariance_; }
  double getLambda() const { return lambda_; }

 private:
  void calculateWeights();

  double alpha_;
  double beta_;
  double kappa_;
  double lambda_;
  SigmaWeights weightsMean_;
  SigmaWeights weightsCovariance_;
};

// Mean and covariance of the weighted points, written into the first two
// arguments. No noise is added.
void unscentedTransform(Vector6& mean, Matrix6& covariance, const SigmaPointMatrix& points,
                        const SigmaWeights& weightsMean, const SigmaWeights& weightsCovariance);

// Position elements 0 and 2 move with their rates over dt; element 4 does not.
Matrix6 constantVelocity(double dt);

}  // namespace scw::RadarVideoFusion
