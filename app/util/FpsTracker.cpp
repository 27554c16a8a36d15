/*
 * Keeps the newest frame times in a bounded deque and derives the rate from its two ends.
 */
#include "app/util/FpsTracker.h"

#include <algorithm>

namespace scw {

FpsTracker::FpsTracker(float defaultRate, unsigned long long windowSize)
    : defaultRate_(defaultRate), windowSize_(std::max(windowSize, 1ULL)) {}

void FpsTracker::addSample(std::chrono::microseconds time) {
  if (samples_.size() == windowSize_) samples_.pop_back();
  samples_.push_front(time);
}

float FpsTracker::getFps() const {
  if (samples_.size() < windowSize_) return defaultRate_;
  const long long span = (samples_.front() - samples_.back()).count();
  const float seconds = static_cast<float>(span) / 1000000.0f;
  // 40 samples 0.1 s apart span 3.9 s, and 39 / 3.9 gives 10 fps.
  return (static_cast<float>(windowSize_) - 1.0f) / seconds;
}

}  // namespace scw
