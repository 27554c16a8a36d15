// The per-channel analyzers of the fusion engine: the per-track
// travel-distance test, the crowd filter over detector scenes, the motion
// analyzer that follows confident detector tracks (its velocity test is the
// box helpers' scw::TrackVelocityEstimator, with no margin), and the
// analyzer that marks detector tracks overlapped by the motion tracker's
// objects.
//
//   TrackOverlapFilter filter(config.trackOverlapFilterConfig);
//   TrackedVodSceneMotionAnalyzer motion(config.trackVelocityEstimatorConfig, config.trackTravelDistanceAnalyzerConfig);
//   filter.update(scene);
//   motion.update(scene, filter);
//   motion.isMotionConfirmedByVelocity(id);
//
// Times are nanoseconds of the detector scene. Dispatcher thread only.
#pragma once

#include <boost/circular_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fusion/boxes/ExpiringSet.h"
#include "fusion/boxes/TrackVelocityEstimator.h"
#include "ovk/geometry/Geometry.h"
#include "trackmerge/core/KinetInput.h"
#include "trackmerge/core/VodInput.h"
#include "trackmerge/tracking/NN_FusionConfig.h"

namespace trackmerge {

using TrackIdExpiringSet = scw::ExpiringSet<int, std::chrono::nanoseconds>;

// The tracker scene interpolated to the detector scene's time, and that
// detector scene.
struct SyncedScenes {
  std::shared_ptr<const KinetScene> kinetScene;
  std::shared_ptr<const VodScene> vodScene;
};

// The status of a detection that is tracked and confident.
constexpr int kConfidentStatus = 2;

// The bounding box of a shape: left = min x, top = max y.
ovk::Geometry::Box shapeBox(const ovk::Geometry::Polygon& shape);

// Among a fixed list of boxes, those that may overlap a given box: every
// box whose intersection with it has a positive area, and perhaps a few
// more, as indices in list order. Lets a pass over all pairs look only at
// neighbours, with the same result as looking at every box.
class OverlapCandidates {
 public:
  // Indexes the boxes; with a box that is not finite or is inverted it
  // indexes nothing and find gives every index.
  void build(const std::vector<ovk::Geometry::Box>& boxes);
  // Indices in ascending order into out (cleared first).
  void find(const ovk::Geometry::Box& box, std::vector<std::size_t>& out) const;

 private:
  std::size_t count = 0;
  bool indexed = false;
  std::vector<std::pair<ovk::Geometry::Box, std::size_t>> byLeft;  // ascending left edge
  double widest = 0.0;
};

// Whether a track's box centre covered a minimum distance over its trail; a
// strong change of the box's aspect ratio restarts the trail.
class TrackTravelDistanceAnalyzer {
 public:
  TrackTravelDistanceAnalyzer(int trailSize, float minDistance, float aspectRatioTolerance);

  void update(const ovk::Geometry::Box& box);
  bool doesTrackHaveMotion() const;

 private:
  boost::circular_buffer<ovk::Geometry::Box> trail;
  float minDistanceSquared;
  float aspectRatioTolerance;
};

// Flags detections buried in a crowd of their own class.
class TrackOverlapFilter {
 public:
  explicit TrackOverlapFilter(const NN_FusionConfig::TrackOverlapFilterConfig& config);

  void update(const VodScene& scene);
  int getOverlapCount(int id) const;
  float getIntersectionOverArea(int id) const;
  bool isFiltered(int id) const;

 private:
  int minimumNumberOfOverlaps;
  float ioa;
  std::unordered_map<int, std::vector<ovk::Geometry::Box>> overlapBoxes;
  std::unordered_map<int, int> overlapCounts;
  std::unordered_map<int, float> intersectionOverArea;
  // Scratch of one update, kept for its capacity.
  std::vector<ovk::Geometry::Box> boxes;
  OverlapCandidates neighbours;
  std::vector<std::size_t> candidates;
  // Each detection's class as a small number, the same for equal names.
  std::unordered_map<std::string, int> classIds;
  std::vector<int> classOf;
};

// Follows every confident, unfiltered detector track and remembers which
// tracks recently moved, by velocity and by travelled distance.
class TrackedVodSceneMotionAnalyzer {
 public:
  TrackedVodSceneMotionAnalyzer(const NN_FusionConfig::TrackVelocityEstimatorConfig& velocityConfig,
                                const NN_FusionConfig::TrackTravelDistanceAnalyzerConfig& travelDistanceConfig);

  void update(const VodScene& scene, const TrackOverlapFilter& filter);
  bool isMotionConfirmedByVelocity(int id) const { return motionConfirmedByVelocity.contains(id); }
  bool isMotionConfirmedByTravelDistance(int id) const { return motionConfirmedByTravelDistance.contains(id); }
  std::chrono::nanoseconds getMotionConfirmedByVelocityAge(int id) const { return motionConfirmedByVelocity.getAge(id); }
  std::chrono::nanoseconds getMotionConfirmedByTravelDistanceAge(int id) const {
    return motionConfirmedByTravelDistance.getAge(id);
  }
  std::pair<float, float> getTrackVelocity(int id) const;

 private:
  TrackTravelDistanceAnalyzer& resolveTravelDistanceAnalyzer(int id);
  scw::TrackVelocityEstimator& resolveVelocityEstimator(int id);

  NN_FusionConfig::TrackVelocityEstimatorConfig velocityConfig;
  NN_FusionConfig::TrackTravelDistanceAnalyzerConfig travelDistanceConfig;
  std::map<int, scw::TrackVelocityEstimator> velocityEstimators;
  std::map<int, TrackTravelDistanceAnalyzer> travelDistanceAnalyzers;
  TrackIdExpiringSet motionConfirmedByVelocity;
  TrackIdExpiringSet motionConfirmedByTravelDistance;
};

// Marks detector tracks whose box the motion tracker's objects overlap.
class TrackKinetOverlapAnalyzer {
 public:
  explicit TrackKinetOverlapAnalyzer(const NN_FusionConfig::TrackKinetOverlapAnalyzerConfig& config);

  void analyzeSyncedMessage(const SyncedScenes& scenes);
  bool doesKinetOverlapWithTrack(int id) const { return kinetOverlaps.contains(id); }
  std::chrono::nanoseconds getTrackKinetOverlapAge(int id) const { return kinetOverlaps.getAge(id); }

 private:
  struct OverlapHistory {
    explicit OverlapHistory(int capacity) : values(static_cast<std::size_t>(capacity)) {}
    boost::circular_buffer<float> values;
    int updates = 0;
  };

  void updateUniqueTrackBoxes(const VodScene& scene);
  void pruneUniqueTrackBoxes(const VodScene& scene);
  static ovk::Geometry::Box predictKinetBox(const KinetObject& object, std::chrono::nanoseconds time);
  void updateTrackKinetOverlap(const VodDetection& detection, std::chrono::nanoseconds time);
  float calculateKinetOverlap(const VodDetection& detection);
  bool hasTrackHadUniqueBoxes(int id) const;

  float iou;
  int longLivedTrackThreshold;
  int longLivedTrackHistory;
  [[maybe_unused]] std::chrono::milliseconds memoryInMs;  // kinetOverlaps applies it
  int minUniqueTrackBoxes;
  float minUniqueTrackBoxIou;
  TrackIdExpiringSet kinetOverlaps;
  std::map<int, OverlapHistory> overlapHistories;
  std::vector<ovk::Geometry::Box> predictions;
  std::vector<ovk::Geometry::Box> kinetBoxes;
  std::vector<ovk::Geometry::Box> intersections;
  std::map<int, std::vector<ovk::Geometry::Box>> uniqueTrackBoxes;
  OverlapCandidates predictionNeighbours;
  std::vector<std::size_t> candidates;
};

}  // namespace trackmerge
