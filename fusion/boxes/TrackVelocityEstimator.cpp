/*
 * Turns the successive box centres of one track into velocity samples, and the samples into a mean
 * and a variance per axis. Both histories get a sample in the same step, so they stay equally long
 * and one size speaks for both. The verdict and the velocity are read from the stored statistics,
 * which only update refreshes; after updateVelocities alone they still describe the older samples.
 */
#include "fusion/boxes/TrackVelocityEstimator.h"

#include <cmath>
#include <cstddef>
#include <tuple>

#include "ovk/sys/Log.h"

namespace scw {

std::pair<double, double> meanAndVariance(const boost::circular_buffer<double>& samples) {
  double sum = 0.0;
  for (const double sample : samples) sum += sample;
  const double n = static_cast<double>(samples.size());
  const double mean = sum / n;
  double squares = 0.0;
  for (const double sample : samples) squares += (sample - mean) * (sample - mean);
  // The squares are divided by n - 1: samples 0, 0.25 and 0.5 have mean 0.25 and variance 0.125 /
  // 2 = 0.0625.
  return {mean, squares / (n - 1.0)};
}

TrackVelocityEstimator::TrackVelocityEstimator(int trailSize, double intervalScale, double margin)
    : velocityXHistory(static_cast<std::size_t>(trailSize)),
      velocityYHistory(static_cast<std::size_t>(trailSize)),
      intervalScale(intervalScale),
      margin(margin) {}

void TrackVelocityEstimator::updateVelocities(const ovk::Geometry::Box& box, std::chrono::nanoseconds time) {
  // lastTime starts at 0, so a first box stamped 0 is turned away too.
  if (time <= lastTime) {
    ovk::log::write(LOG_WARNING, "Track velocity estimator updated with historical timestamp\n");
    return;
  }
  const float centerX = (box.left + box.right) / 2;
  const float centerY = (box.top + box.bottom) / 2;
  if (lastTime.count() > 0) {
    // Subtracted as whole nanoseconds before narrowing, since a float's seven or so digits would
    // lose the step between two large timestamps.
    const float dt = static_cast<float>((time - lastTime).count()) / 1e9f;
    const float velocityX = (centerX - lastCenterX) / dt;
    const float velocityY = (centerY - lastCenterY) / dt;
    velocityXHistory.push_back(velocityX);
    velocityYHistory.push_back(velocityY);
  }
  lastCenterX = centerX;
  lastCenterY = centerY;
  lastTime = time;
}

void TrackVelocityEstimator::update(const ovk::Geometry::Box& box, std::chrono::nanoseconds time) {
  updateVelocities(box, time);
  if (velocityXHistory.size() < 2) return;
  std::tie(meanVelocityX, varianceVelocityX) = meanAndVariance(velocityXHistory);
  std::tie(meanVelocityY, varianceVelocityY) = meanAndVariance(velocityYHistory);
}

bool TrackVelocityEstimator::isMotionSignificant() const {
  if (!velocityXHistory.full()) return false;
  const auto zeroInside = [this](double mean, double variance) {
    const double halfWidth = intervalScale * std::sqrt(variance) + margin;
    return mean - halfWidth <= 0.0 && 0.0 <= mean + halfWidth;
  };
  // One axis clear of zero is enough.
  return !(zeroInside(meanVelocityX, varianceVelocityX) && zeroInside(meanVelocityY, varianceVelocityY));
}

std::pair<float, float> TrackVelocityEstimator::getEstimatedVelocity() const {
  return {static_cast<float>(meanVelocityX), static_cast<float>(meanVelocityY)};
}

}  // namespace scw
