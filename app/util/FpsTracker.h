// The rate at which frames arrive, over a window of the latest frame times.
//
//   FpsTracker tracker;                          // 15 fps until 40 samples
//   tracker.addSample(std::chrono::microseconds(frame.timestamp));
//   float fps = tracker.getFps();
#pragma once

#include <chrono>
#include <deque>

namespace scw {

// Not locked: its owner serialises every call.
class FpsTracker {
 public:
  FpsTracker() : FpsTracker(15.0f, 40) {}
  // windowSize is at least 1.
  FpsTracker(float defaultRate, unsigned long long windowSize);

  void addSample(std::chrono::microseconds time);
  // The default rate until the window is full; then (window - 1) frames over
  // the span from the oldest to the newest sample.
  float getFps() const;

 private:
  float defaultRate_;
  std::deque<std::chrono::microseconds> samples_;  // newest at the front
  unsigned long long windowSize_;
};

}  // namespace scw
