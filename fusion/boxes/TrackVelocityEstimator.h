// The velocity of one track's box centre, and whether it differs from zero:
// a sample per box from the centre's move since the last box, over a fixed
// trail of samples. Both fusions keep one per track, each with its own
// margin: scenewatch's widens the interval by 0.001 so that a track that
// barely moves, with almost no spread, is not taken for moving; trackmerge's
// adds none.
//
//   TrackVelocityEstimator estimator(16, 2.58, 0.001);
//   estimator.update(box, scene.timestamp);   // nanoseconds of the scene
//   if (estimator.isMotionSignificant()) ...
#pragma once

#include <chrono>
#include <utility>

#include <boost/circular_buffer.hpp>

#include "ovk/geometry/Geometry.h"

namespace scw {

class TrackVelocityEstimator {
 public:
  // The interval around the mean is intervalScale standard deviations plus
  // margin wide on each side. Throws std::length_error ("circular_buffer")
  // for a trail beyond the buffer's maximum size (a negative one too).
  TrackVelocityEstimator(int trailSize, double intervalScale, double margin);

  // updateVelocities, then the means and variances once two samples exist.
  void update(const ovk::Geometry::Box& box, std::chrono::nanoseconds time);
  // Samples the velocity only; logs and ignores a time not after the last.
  // The first box only records its centre.
  void updateVelocities(const ovk::Geometry::Box& box, std::chrono::nanoseconds time);
  // False until the trail of samples is full; then true unless zero lies
  // within the interval around the mean in both x and y (bounds included).
  bool isMotionSignificant() const;
  // The means in box units per second; (0, 0) until two samples exist.
  std::pair<float, float> getEstimatedVelocity() const;

 private:
  std::chrono::nanoseconds lastTime{0};  // 0: no box yet
  float lastCenterX = 0.0f;
  float lastCenterY = 0.0f;
  boost::circular_buffer<double> velocityXHistory;
  boost::circular_buffer<double> velocityYHistory;
  double intervalScale;
  double margin;
  double meanVelocityX = 0.0;
  double varianceVelocityX = 1.0;
  double meanVelocityY = 0.0;
  double varianceVelocityY = 1.0;
};

// Mean and sample variance; callers pass at least two samples (an empty
// buffer gives a NaN mean).
std::pair<double, double> meanAndVariance(const boost::circular_buffer<double>& samples);

}  // namespace scw
