// The fusion of one video source: the source's tracked detector scenes and
// its motion-tracker scenes become FusedScenes for the scenario engine.
//
//   VodKinetFusion fusion(config, curves, sourceId, [](FusedScene scene) { post(scene); });
//   fusion.update(newConfigurationMessage);  // sets the output mode
//   fusion.update(trackedSceneMessage);      // posts one fused scene
//
// Output mode, from the scenarios on the source: a scenario with object
// classifications wants the detector's tracks (classified objects, driven
// by the tracked scenes), one without wants every moving thing (any-motion
// objects, one per motion-tracker object, class "unknown"). With both, each
// fused scene carries the motion-tracker objects first. Fused ids are
// stable while a track or object lives; ended ones are reported once.
// A tracker that delivered and then went silent for longer than
// trackerSilenceMicros of the detector's frames is away (the scenes say so);
// silent longer than kTrackerLostMicros it is lost: its objects end, and the
// detector's frames drive the output until it is back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/bus/Message.h"
#include "app/messages/CoreMessages.h"
#include "config/ConfigurationMessages.h"
#include "fusion/FusionConfig.h"
#include "fusion/PrecisionRecallCurveMap.h"
#include "fusion/TrackAnalyzers.h"
#include "fusion/scene/FusionScenes.h"
#include "overlay/visuallog/VisualLog.h"

namespace scw {

// Calls the one of the four handlers whose message type the message is,
// tested in this order; any other message, or none, is left alone.
template <typename OnVideo, typename OnTracked, typename OnConfiguration, typename OnCalibration>
void visitFusionMessage(const std::shared_ptr<Message>& message, OnVideo onVideo, OnTracked onTracked,
                        OnConfiguration onConfiguration, OnCalibration onCalibration) {
  if (auto video = std::dynamic_pointer_cast<VideoSceneMessage>(message)) {
    onVideo(video);
  } else if (auto tracked = std::dynamic_pointer_cast<TrackedSceneMessage>(message)) {
    onTracked(tracked);
  } else if (auto configuration = std::dynamic_pointer_cast<NewConfigurationMessage>(message)) {
    onConfiguration(configuration);
  } else if (auto calibration = std::dynamic_pointer_cast<CalibrationSceneMessage>(message)) {
    onCalibration(calibration);
  }
}

class VodKinetFusion {
 public:
  // Both id maps lose their 400 least recently used entries once they
  // exceed 1000.
  static constexpr std::size_t maxIdEntries = 1000;
  static constexpr std::size_t prunedIdEntries = 400;

  VodKinetFusion(const FusionConfig& config, const PrecisionRecallCurveMap& curves, int sourceId,
                 std::function<void(FusedScene)> fusedSceneCallback,
                 std::shared_ptr<VisualLog> visualLog = makeVisualLog());

  // Video, tracked, configuration and calibration scenes; others are ignored.
  void update(const std::shared_ptr<Message>& message);

  void handleKinetSceneMessage(const std::shared_ptr<VideoSceneMessage>& message);
  void handleTrackedSceneMessage(const std::shared_ptr<TrackedSceneMessage>& message);
  void handleNewConfigurationMessage(const std::shared_ptr<NewConfigurationMessage>& message);
  void handleCalibrationSceneMessage(const std::shared_ptr<CalibrationSceneMessage>& message);

  void updateClassifiedObjects(const TrackedVodScene& scene);
  void updateAnyMotionObjects(const ovk::Video::Scene& scene);
  // Moves every object to the scene time (the midpoint of the objects'
  // times, never earlier than the last scene) and hands the scene out.
  void dispatchFusedScene(int device, std::chrono::microseconds time);

  bool isAnyMotionEnabled() const { return anyMotionEnabled; }
  bool isClassifiedEnabled() const { return classifiedEnabled; }

 private:
  struct FusedIdEntry {
    int fusedId;
    std::int64_t lastUpdate;
  };

  FusedIdEntry& lookUp(std::map<int, FusedIdEntry>& ids, int id);
  // Whether the tracker's latest scene is more than trackerSilenceMicros
  // before `time` (microseconds).
  bool trackerSilentAt(std::int64_t time) const;
  // Reports every object of the tracker as ended and forgets them.
  void endTrackerObjects();
  void prune(std::map<int, FusedIdEntry>& ids);

  std::function<void(FusedScene)> fusedSceneCallback;
  std::vector<FusedObject> anyMotionObjects;
  std::vector<FusedObject> classifiedObjects;
  std::vector<int> deletedObjectIds;
  std::int64_t lastDispatchTime = 0;  // microseconds
  int lastFusedObjectId = 0;
  std::int64_t updateSequence = 0;
  std::map<int, FusedIdEntry> kinetObjectIds;
  std::map<int, FusedIdEntry> trackIds;
  TrackOverlapFilter trackOverlapFilter;
  TrackedVodSceneClassificationAnalyzer classificationAnalyzer;
  TrackedVodSceneMotionAnalyzer motionAnalyzer;
  TrackKinetOverlapAnalyzer kinetOverlapAnalyzer;
  std::optional<TrackKinetOverlapAnalyzer> secondaryKinetOverlapAnalyzer;
  std::map<int, int> calibrationValues;
  bool anyMotionEnabled = false;
  bool classifiedEnabled = true;
  // Whether the motion tracker has delivered any scene of this source, and
  // the time (microseconds) of its latest.
  bool motionInputDelivered = false;
  std::int64_t lastKinetSceneTime = 0;
  // The latest frame time (microseconds) of the detector or the tracker.
  std::int64_t latestFrameTime = 0;
  // Silent this long, the tracker counts as away: half the time the overlap
  // analyzer remembers its confirmation of a track, so that a standing
  // object is marked before it loses that confirmation.
  std::int64_t trackerSilenceMicros;
  // Silent this long, the tracker is lost. A busy camera can deliver the
  // tracker's scenes a second behind the detector's frames; a tracker that
  // is only late keeps its objects and their ids.
  static constexpr std::int64_t kTrackerLostMicros = 2'000'000;
  int sourceId;
  std::shared_ptr<VisualLog> visualLog;
};

}  // namespace scw
