// The engine of the radar-video fusion: keeps the system tracks and runs one
// cycle per radar or video scene (bring everything to the cycle time, fuse
// the new sensor tracks in, start system tracks for the rest, confirm, prune
// and delete). No thread and no lock of its own: every call runs on the bus
// dispatcher thread. Errors of the associator and of the track maps pass to
// the caller.
//
//   FusionModule module(config);
//   module.cycle(Source::Radar, sceneTime, tracks);
//   for (const auto& system : module.systemTracks) ...
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "radar/association/TrackAssociator.h"
#include "radar/autocalibration/AutocalibrationHandler.h"
#include "radar/config/RadarVideoFusionConfig.h"
#include "radar/model/SystemTrack.h"
#include "radar/model/Track.h"
#include "radar/priority/DetectionPriority.h"

namespace scw::RadarVideoFusion {

// seconds x ticksPerSecond truncated toward zero, as a 64-bit count; a time
// beyond what 64 bits hold saturates (and not-a-number gives 0) instead of
// overflowing the conversion.
int64_t toTicks(double seconds, double ticksPerSecond);

// Ids of new system tracks: 1, 2, ... and back to 0 after the largest int32.
class ObjectIdGenerator {
 public:
  int32_t next();

  // The generator of the most recently built module that still lives; null
  // once that one is gone.
  static ObjectIdGenerator* instance;

 private:
  int32_t counter_ = 0;
};

class FusionModule {
 public:
  explicit FusionModule(const Config& config);
  // Withdraws its generator from ObjectIdGenerator::instance.
  virtual ~FusionModule();
  FusionModule(const FusionModule&) = delete;
  FusionModule& operator=(const FusionModule&) = delete;

  // Scene times are on the steady clock, in seconds.
  void cycle(const Source& source, double time, std::vector<std::shared_ptr<Track>>& tracks);
  double syncIncomingTracks(double time, std::vector<std::shared_ptr<Track>>& tracks);
  void predictTracks(double time);
  // Fuses the sensor tracks of one scene in, in four steps: refreshes the
  // system tracks that hold tracks of this source with their new versions
  // (splitting off what no longer fits a fused one), after a radar scene
  // merges system tracks that are one object, associates the new tracks
  // with system tracks that hold none of this source, and ages the track
  // probability of the system tracks the source did not refresh. Tracks
  // that land nowhere are left to initialize.
  void update(const Source& source, const std::vector<std::shared_ptr<Track>>& tracks);
  // Fuses one sensor track of the absorbed track into the remaining one; the
  // caller removes the absorbed track.
  void merge(SystemTrack& remaining, SystemTrack& absorbed);
  void initialize(std::shared_ptr<Track> track);
  // After a cycle of `source`: confirms, prunes and deletes system tracks.
  // Only that source's scenes show that it no longer reports a track; the
  // other source's tracks go once they have coasted a second and that
  // source's latest scene is a second older than this one's, so that a
  // sensor whose scenes arrive behind the other's, or behind the clock after
  // a stall of both, keeps what it reports.
  void management(const Source& source);
  void handleAutocalibration(const Source& source, double time);
  bool trackedOdHasMotion(int id, double x, double y);
  // Forgets the tracks; ids keep counting.
  void clear();

  Config config;
  TrackAssociator associator;
  std::vector<std::shared_ptr<SystemTrack>> systemTracks;
  std::map<Source, std::vector<std::shared_ptr<Track>>> lastSensorTracks;
  std::set<int> classMismatchIds;
  double now = 0.0;
  AutocalibrationHandler autocalibrationHandler;
  TrackedOdMotionAnalyzer motionAnalyzer;
  ObjectIdGenerator idGenerator;

 private:
  // The steps of update, in order.
  void refreshHeldTracks(SystemTrack& system, const Source& source,
                         const std::map<int, std::shared_ptr<Track>>& incoming, std::set<int>& splitIds);
  void mergeSameObjects(const std::set<int>& splitIds);
  void associateNewTracks(const Source& source, const std::vector<std::shared_ptr<Track>>& tracks,
                          std::set<std::shared_ptr<SystemTrack>>& refreshed);
  void ageUnrefreshedTracks(const std::set<std::shared_ptr<SystemTrack>>& refreshed);
  // The latest scene time (seconds) of each source's cycles.
  std::map<Source, double> latestSceneTimes;
  // initialize for every track, in order.
  void initializeAll(const std::vector<std::shared_ptr<Track>>& tracks);
  // Runs the association; false (logged) when the associator refuses it.
  template <typename Association>
  bool associate(Association association);

  bool associationTooLarge_ = false;
};

}  // namespace scw::RadarVideoFusion
