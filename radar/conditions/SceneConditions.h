// The conditions of the video, from two camera services on the system bus:
// day or night from the optics service, and the image signal-to-noise ratio
// of 160 x 160 pixel blocks from the video-processing service. Calls are
// synchronous on the caller's thread (the bus dispatcher), so each one ends
// after 100 ms, and a failed one is not repeated within a second.
//
//   Dbus::SceneConditions conditions;
//   conditions.setupCamera(camera);
//   conditions.updateSNRBlock();                      // once per scene
//   if (conditions.hasGoodVideoConditions(track)) ...
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "ovk/sys/Clock.h"
#include "radar/model/Camera.h"
#include "radar/model/SystemTrack.h"

namespace scw::RadarVideoFusion::Dbus {

struct Point {
  double x;
  double y;
};

// A call to a service on the same device that takes longer is stuck.
constexpr uint64_t sceneCallTimeoutMicroseconds = 100000;

class SNRBlock {
 public:
  SNRBlock();
  ~SNRBlock();
  SNRBlock(const SNRBlock&) = delete;
  SNRBlock& operator=(const SNRBlock&) = delete;

  // Lays the block grid over the camera's image; every block starts at 100.
  // A resolution outside 1 to Camera::maxResolutionSide throws
  // std::invalid_argument and leaves the grid and the camera as they were.
  void setupCamera(std::shared_ptr<Camera> camera);
  // Reads "SNRBlock"; a short array leaves the remaining blocks as they were.
  void updateSNRBlock();
  // Box {x, width, y, height} in pixels, height negative for an upright box.
  double computeBboxSNR(const Eigen::Vector4d& box) const;
  double bboxSNR(const SystemTrack& track) const;

  // From a "Get" reply at its variant; false (logged) when it does not read.
  bool readValues(sd_bus_message* reply);

  int getBlockCount() const { return blockCount_; }
  const std::vector<double>& getValues() const { return values_; }

 private:
  sd_bus* bus_ = nullptr;
  int blockCount_ = 0;
  int rows_ = 0;
  int columns_ = 0;
  std::vector<int> blockX_;
  std::vector<int> blockY_;
  std::shared_ptr<Camera> camera_;
  std::vector<double> values_;
  // After a failed read, none before this time.
  ovk::clock::SteadyTime retryAfter_{};
};

class SceneConditions {
 public:
  SceneConditions();
  ~SceneConditions();
  SceneConditions(const SceneConditions&) = delete;
  SceneConditions& operator=(const SceneConditions&) = delete;

  // True with a fresh (under 10 s) or newly read text.
  bool updateDayNight();
  // Every failure counts as day.
  bool isDay();
  static bool isAboveLineSegment(const Point& point, const Point& a, const Point& b);
  void setupCamera(std::shared_ptr<Camera> camera);
  void updateSNRBlock();
  double bboxSNR(const SystemTrack& track) const;
  bool hasGoodVideoConditions(const SystemTrack& track);

  SNRBlock& block() { return block_; }
  // From a "GetDayNight" reply; false (logged) when it does not read.
  bool readDayNight(sd_bus_message* reply);

 private:
  sd_bus* bus_ = nullptr;
  std::string dayNight_ = "day";
  int refreshInterval_ = 10;  // seconds
  ovk::clock::SteadyTime lastRead_;
  ovk::clock::SteadyTime retryAfter_{};
  SNRBlock block_;
  std::vector<Point> dayCurve_;
  std::vector<Point> nightCurve_;
};

}  // namespace scw::RadarVideoFusion::Dbus
