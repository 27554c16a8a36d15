// Turns radar scenes and fused video scenes into sensor tracks in the
// camera's normalised image coordinates with a range, runs one fusion cycle
// per scene and, after every video cycle, dispatches the video scene with a
// "radarVideo" scene of the system tracks. Fusion runs only while the
// pipeline is on (a scenario uses the radar) and the radar service reports
// the radar enabled; otherwise video scenes pass through, tagged as
// video-only detections. All calls on the bus dispatcher thread.
//
//   RadarVideoFusionSceneHandler handler(config, [](const std::vector<FusedScene>& scenes) { post(scenes);
//   }); handler.setFusionPipeline(true); handler.setCameraParameters(text);   // throws on a bad document
//   handler.handleRadarScene(radarScene);
//   handler.routeFusedScene(videoScene);  // dispatches
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fusion/scene/FusionScenes.h"
#include "ovk/radar/Radar.h"
#include "ovk/sys/LogThrottle.h"
#include "radar/config/RadarVideoFusionConfig.h"
#include "radar/model/Camera.h"
#include "radar/module/FusionModule.h"
#include "radar/priority/DetectionPriority.h"

namespace scw {

class RadarVideoFusionSceneHandler {
 public:
  using Dispatch = std::function<void(const std::vector<FusedScene>&)>;

  // The most objects of one radar scene that become sensor tracks; the rest
  // are dropped, so that one fusion cycle stays within the frame budget.
  static constexpr size_t maxRadarObjectsPerScene = 256;

  RadarVideoFusionSceneHandler(const RadarVideoFusion::Config& config, Dispatch dispatch);

  // Turning it off drops every track.
  void setFusionPipeline(bool on);
  // Throws std::runtime_error for text that is not JSON and the camera
  // parser's exception for a document it rejects; the previous camera stays,
  // as it does when what is built from the new one fails.
  void setCameraParameters(const std::string& text);
  // Throws std::out_of_range for a source path of fewer than three pieces.
  void setSNRBlocks(const std::deque<std::vector<double>>& blocks,
                    const std::deque<std::chrono::microseconds>& timestamps, const std::string& source);
  void handleRadarScene(const ovk::Radar::Scene& scene);
  void routeFusedScene(FusedScene scene);
  void handleFusedScene(const FusedScene& scene);
  void dispatchFusedScene(int device, const FusedScene& scene, long long time);

  bool isFusionPipelineEnabled() const { return fusionPipelineEnabled; }
  const std::shared_ptr<RadarVideoFusion::Camera>& getCamera() const { return camera; }
  const RadarVideoFusion::FusionModule& getFusionModule() const { return fusionModule; }

 private:
  bool fusionRuns() const;
  std::shared_ptr<RadarVideoFusion::Track> videoTrack(const FusedObject& object, const std::string& profile,
                                                      double time);

  RadarVideoFusion::Config config;
  RadarVideoFusion::FusionModule fusionModule;
  Dispatch dispatch;
  RadarVideoFusion::DetectionPriority detectionPriority;
  std::shared_ptr<RadarVideoFusion::Camera> camera;
  bool fusionPipelineEnabled = false;
  std::deque<std::vector<double>> snrBlocks;
  std::deque<std::chrono::microseconds> snrBlockTimestamps;
  std::string snrBlockSource;
  ovk::log::Throttle tooManyRadarObjectsLog;
};

}  // namespace scw
