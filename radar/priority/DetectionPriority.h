// How the fused scene reports each system track: the fusion-profile tags
// ("maximizeDetections", "minimizeFalseAlarms", "automatic") and a decimal
// code of why a track is automatic, with sticky reasons kept in the track;
// and the announcement of radar-tracked objects to the annotation listener
// at "/tmp/vod_annotation". Plus the motion check that admits detector
// objects into the fusion once they have moved. All on the dispatcher thread.
//
//   DetectionPriority priority(config);
//   priority.setupCamera(camera);
//   std::set<std::string> tags = priority.evaluateTrack(*systemTrack);
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "radar/conditions/SceneConditions.h"
#include "radar/config/RadarVideoFusionConfig.h"
#include "radar/datagram/DatagramSocket.h"
#include "radar/model/Camera.h"
#include "radar/model/SystemTrack.h"

namespace scw::RadarVideoFusion {

namespace VODAnnotation {

// The process's one annotation sender; it sends only inside scenewatch.
class VODAnnotationClient {
 public:
  static VODAnnotationClient& getInstance();

  bool isEnabled() const { return enabled; }
  void send(const std::string& text) const { socket.send(text); }

  const std::string socketPath = "/tmp/vod_annotation";
  const bool enabled;

 private:
  VODAnnotationClient();
  DatagramSocket socket;
};

// {"id":..,"type":"..","bbox":[x,w,y,h],"timestamp":..} without spaces.
std::string formatAnnotation(int radarId, const std::string& type, const Eigen::Vector4d& box, int64_t milliseconds);

}  // namespace VODAnnotation

class DetectionPriority {
 public:
  explicit DetectionPriority(const Config& config);

  void setupCamera(std::shared_ptr<Camera> camera);
  void updateSNRBlock();
  std::set<std::string> evaluateTrack(SystemTrack& track);
  // For tracks that hold radar sensor tracks; each radar track once.
  void sendAnnotation(SystemTrack& track, std::string type);
  bool outsideVideoDetectionRange(const SystemTrack& track) const;
  bool outsideRadarDetectionRange(const SystemTrack& track) const;
  bool blockedByNoVideoDetection(const SystemTrack& track, int limit) const;

  Dbus::SceneConditions& getSceneConditions() { return sceneConditions; }

 private:
  void evaluateRadarOnly(SystemTrack& track, double age, double distance, std::set<std::string>& tags);
  void evaluateVideoOnly(SystemTrack& track, double age, double distance, std::set<std::string>& tags);

  Dbus::SceneConditions sceneConditions;
  Config config;
};

// Whether a detector object has moved within its recent positions.
class TrackedOdMotionAnalyzer {
 public:
  explicit TrackedOdMotionAnalyzer(const Config& config);

  bool updateAndCheckMotion(int id, double x, double y);

 private:
  Config config;
  std::map<int, std::deque<std::pair<double, double>>> histories;
  size_t maxHistories = 1000;
};

}  // namespace scw::RadarVideoFusion
