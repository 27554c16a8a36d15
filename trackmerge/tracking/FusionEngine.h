// trackmerge's fusion engine: per started channel it pairs every detector
// scene with the motion tracker's state at the same instant, keeps lasting
// system tracks over both and publishes one fused scene per pair.
//
//   auto fusion = std::make_shared<NN_FusionChannelAdapter>(NN_FusionConfig::parse(getDefaultFusionConfigJson()));
//   Channel::registerReceiver(fusion);  // a StartMessage for FusionAdapter starts it
//
// Dispatcher thread only.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "trackmerge/core/KinetInput.h"
#include "trackmerge/core/MessageReceiver.h"
#include "trackmerge/core/VodInput.h"
#include "trackmerge/tracking/FusedScene.h"
#include "trackmerge/tracking/NN_FusionConfig.h"
#include "trackmerge/tracking/TrackAnalyzers.h"

namespace trackmerge {

// Coordinates of the normalised image beyond which a detector or tracker
// box is taken for garbage and left out; boxes merely crossing the image
// edge stay.
constexpr float kBoxBound = 1000.0f;

// The engine's lasting identity of one object: its latest detection-side and
// tracker-side observation.
struct SystemTrack {
  int id = 0;
  bool visible = false;
  bool reported = false;
  std::optional<FusedSceneObject> detectionObject;
  std::optional<FusedSceneObject> trackerObject;
};

// A channel's system tracks with their id source and the published tracks
// removed in the current cycle.
struct SystemTrackSet {
  std::map<int, SystemTrack> systemTracks;
  int nextTrackId = 1;
  std::set<int> removedTrackIds;

  // A copy of every track in id order.
  std::vector<SystemTrack> copyTracks() const;
};

struct ObjectAssociation {
  std::vector<FusedSceneObject> unmatchedTrackerObjects;
  std::vector<FusedSceneObject> unmatchedDetectionObjects;
  std::vector<std::pair<FusedSceneObject, FusedSceneObject>> pairs;
};

// Best tracker partner of a detection object (intersection over union above
// 0.2, the first on ties); adds the tracker objects covered by more than 30 %
// of their area to coveredIds.
std::optional<std::pair<FusedSceneObject, FusedSceneObject>> findBestTrackerObject(
    const FusedSceneObject& detectionObject, const std::vector<FusedSceneObject>& trackerObjects,
    std::set<int>& coveredIds);
ObjectAssociation associateObjects(const std::vector<FusedSceneObject>& detectionObjects,
                                   const std::vector<FusedSceneObject>& trackerObjects);
// The same, moving the objects into the result (the lists are left empty).
ObjectAssociation associateObjects(std::vector<FusedSceneObject>&& detectionObjects,
                                   std::vector<FusedSceneObject>&& trackerObjects);
// The published form of a track: its current detection object, else its
// tracker object, with the track's id.
FusedSceneObject toObject(const SystemTrack& track);

// Applies one cycle's observations, in these steps: forgetEndedObjects,
// limitTrackCount (1000 at most), markVanishedObjects, applyAssociation
// (pairs, then detections alone, then tracker objects alone), and
// pruneTracks (empty tracks, and tracker-only tracks duplicating another's
// tracker object).
void updateSystemTracks(SystemTrackSet& tracks, const ObjectAssociation& association,
                        const std::set<int>& detectionDeletedIds, const std::set<int>& trackerDeletedIds,
                        const std::set<int>& vanishedDetectionIds, const std::set<int>& vanishedTrackerIds);
// The same, moving the association's objects into the tracks.
void updateSystemTracks(SystemTrackSet& tracks, ObjectAssociation&& association,
                        const std::set<int>& detectionDeletedIds, const std::set<int>& trackerDeletedIds,
                        const std::set<int>& vanishedDetectionIds, const std::set<int>& vanishedTrackerIds);

// The visible tracks in id order, heads without a visible face held back.
FusedScene buildFusedScene(int channel, std::int64_t timestamp, SystemTrackSet& tracks);

// What the analyzers know of one detection's motion.
struct MotionEvidence {
  bool kinetOverlap = false;
  bool velocityConfirmed = false;
  bool travelConfirmed = false;
  bool confident = false;
  std::pair<float, float> velocity{0.0f, 0.0f};
};

FusedSceneObject toDetectionObject(int id, const VodDetection& detection, const MotionEvidence& evidence,
                                   std::int64_t timestamp);
FusedScene buildTrackerScene(const KinetScene& scene);
// The scene moved to a later time, shapes clamped to the image; objects
// left without area are dropped.
KinetScene predictKinetScene(const KinetScene& scene, std::chrono::microseconds time);

// One scene stream of the synchronizer, in arrival order, with each
// scene's ended ids that have not gone out with a pair yet. Ended ids never
// go out ahead of the scenes that arrived before them: those of a scene
// that leaves unpaired, is refused or is found ahead of its stream go with
// the scene that follows it. Defined for KinetScene and VodScene.
template <typename Scene>
class SceneQueue {
 public:
  using Time = decltype(Scene::timestamp);

  // Appends the scene, the oldest leaving first when kMaxScenes are queued.
  // Queued scenes later than it were ahead of their stream and leave,
  // unless it is earlier than the scene before them too, and so behind
  // (0, 100, 1 h, 200 keeps 0, 100, 200; 0, 100, 50 keeps all three).
  void push(std::shared_ptr<const Scene> scene);
  // A scene that is not queued.
  void refuse(const Scene& scene);
  // The oldest scene leaves.
  void popFront();
  // The ended ids of a queued scene not sent yet; from now on they are sent.
  std::set<int> takeEndedIds(std::size_t index);

  bool empty() const { return entries.empty(); }
  std::size_t size() const { return entries.size(); }
  const Scene& operator[](std::size_t index) const { return *entries[index].scene; }
  const std::shared_ptr<const Scene>& front() const { return entries.front().scene; }

 private:
  struct Entry {
    std::shared_ptr<const Scene> scene;
    std::set<int> endedIds;  // not sent yet
  };

  std::deque<Entry> entries;
  std::set<int> following;       // for the next scene queued
  std::optional<Time> lastLeft;  // time of the latest scene that left the front
};

// The two bounded scene queues and their pairing, tracker times in
// microseconds, detector times in nanoseconds. Each scene's ended ids go out
// once, with the first pair it takes part in; those of a scene that never
// does go with its stream's next one that does. A scene whose time cannot be
// counted in nanoseconds (2^61 ns or more either way) is not queued.
class SceneSynchronizer {
 public:
  static constexpr std::size_t kMaxScenes = 20;

  // Whether a time can be compared and scaled in nanoseconds without
  // overflow; a tracker time is checked before it is scaled.
  static bool isUsableTime(std::chrono::nanoseconds time);
  static bool isUsableTime(std::chrono::microseconds time);

  void updateWithKinet(std::shared_ptr<const KinetScene> scene);
  void updateWithVodScene(std::shared_ptr<const VodScene> scene);
  bool isSyncedMessageReady() const;
  // The oldest detector scene with the tracker scene interpolated to its
  // time; drops scenes that can never pair.
  std::optional<SyncedScenes> getSyncedMessage();

 private:
  SceneQueue<KinetScene> kinetScenes;
  SceneQueue<VodScene> vodScenes;
};

class NN_ChannelFusion {
 public:
  using FusedSceneCallback = std::function<void(FusedScene)>;

  NN_ChannelFusion(const NN_FusionConfig& config, FusedSceneCallback onFusedScene, int channel);

  void update(const std::shared_ptr<Message>& message);
  void handleKinetSceneMessage(const KinetSceneMessage& message);
  void handleVodSceneMessage(const VodSceneMessage& message);
  // One fusion cycle over the next synced pair; false when there is none.
  bool runCycle();

  FusedScene buildDetectionScene(const VodScene& scene) const;
  void dispatchFusedScene(FusedScene scene);

 private:
  bool takeSyncedScenes();

  FusedSceneCallback onFusedScene;
  TrackOverlapFilter overlapFilter;
  TrackedVodSceneMotionAnalyzer motionAnalyzer;
  TrackKinetOverlapAnalyzer kinetOverlapAnalyzer;
  int channel;
  SceneSynchronizer synchronizer;
  FusedScene trackerScene;
  FusedScene detectionScene;
  SystemTrackSet tracks;
};

class NN_FusionEngine {
 public:
  NN_FusionEngine(const NN_FusionConfig& config, NN_ChannelFusion::FusedSceneCallback onFusedScene);

  // Starts the channel from empty state, also when it already runs.
  void startChannel(int channel);
  void stopChannel(int channel);
  void route(const std::shared_ptr<Message>& message);

 private:
  void handleKinetSceneMessage(const std::shared_ptr<Message>& message, const KinetScene& scene);
  void handleVodSceneMessage(const std::shared_ptr<Message>& message, const VodScene& scene);

  NN_FusionConfig config;
  NN_ChannelFusion::FusedSceneCallback onFusedScene;
  std::map<int, std::unique_ptr<NN_ChannelFusion>> channels;
};

// The bus receiver of the fusion: runs on a channel with the detector and
// tracker inputs and posts a FusedSceneMessage per fused scene.
class NN_FusionChannelAdapter : public FusionAdapter {
 public:
  explicit NN_FusionChannelAdapter(const NN_FusionConfig& config);

  void onStart(int channel) override;
  void onStop(int channel) override;
  std::vector<ReceiverType> dependencies() const override;
  void receive(const std::shared_ptr<Message>& message) override;

 private:
  void sendFusedScene(FusedScene scene);

  NN_FusionEngine engine;
};

}  // namespace trackmerge
