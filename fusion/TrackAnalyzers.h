// The per-source analyzers of the video fusion, each fed every tracked
// detector scene of its source (and the overlap analyzer the motion
// tracker's scenes too):
//
//   TrackOverlapFilter          tracks largely covered by tracks of their kind
//   TrackedVodSceneClassificationAnalyzer  tracks scoring at least their class threshold
//   TrackedVodSceneMotionAnalyzer  motion confirmed by travel distance or by velocity
//   TrackKinetOverlapAnalyzer   tracks that coincide with moving motion-tracker objects
//
// Confirmations are remembered for a configured time in expiring sets keyed
// by track id, measured in the scenes' nanoseconds. Boxes are normalised
// image coordinates with y growing upwards. All run on the bus dispatcher.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/circular_buffer.hpp>

#include "app/messages/CoreMessages.h"
#include "fusion/FusionConfig.h"
#include "fusion/FusionSyncPolicy.h"
#include "fusion/boxes/ExpiringSet.h"
#include "fusion/boxes/TrackVelocityEstimator.h"
#include "fusion/scene/FusionScenes.h"
#include "ovk/geometry/Geometry.h"
#include "ovk/video/Video.h"

namespace scw {

using TrackIdSet = ExpiringSet<int, std::chrono::nanoseconds>;

// The class whose per-class settings apply ("car" to "vehicle",
// "human_head" to "missing_hardhat"); a class the table does not know is
// its own parent.
const std::string& fusionParentClass(const std::string& className);

class TrackOverlapFilter {
 public:
  explicit TrackOverlapFilter(const FusionConfig::TrackOverlapFilterConfig& config);

  void updateOverlaps(const TrackedVodScene& scene);
  void updateFilteredTrackIds(const TrackedVodScene& scene);
  void update(const TrackedVodScene& scene);

  bool isFiltered(int trackId) const { return filteredTrackIds.contains(trackId); }
  int getOverlapCount(int trackId) const;
  float getIntersectionOverArea(int trackId) const;
  // Same hierarchy root ("car" and "truck"), or the same name outside it.
  bool areClassesAssociated(const TrackedObjectDetection& a, const TrackedObjectDetection& b) const;
  // A low score on a tall box: neither covers nor is covered.
  bool isTrackLargeAndUncertain(const TrackedObjectDetection& detection) const;

 private:
  int minimumNumberOfOverlaps;
  float ioa;
  TrackIdSet filteredTrackIds;
  std::unordered_map<int, std::vector<ovk::Geometry::Box>> intersections;
  std::unordered_map<int, int> overlapCounts;
  std::unordered_map<int, float> intersectionOverAreas;
  std::map<std::string, std::string> classAssociation;  // class to its hierarchy root
  std::set<std::string> filteredClasses;
  float largeObjectSizeThreshold;
  float largeObjectSizeScoreThreshold;
};

class TrackedVodSceneClassificationAnalyzer {
 public:
  explicit TrackedVodSceneClassificationAnalyzer(const std::map<std::string, float>& classThresholds);

  // The tracks of the scene whose score reaches their class's threshold.
  void update(const TrackedVodScene& scene);
  bool isClassificationConfident(int trackId) const { return confidentTrackIds.count(trackId) != 0; }

 private:
  std::map<std::string, float> classThresholds;
  std::set<int> confidentTrackIds;
};

// A track has moved when its box centres spread over the class's minimum
// distance and over a multiple of its own size. Lengths are kept squared.
class TrackTravelDistanceAnalyzer {
 public:
  TrackTravelDistanceAnalyzer(int trailSize, float minDistance, float minDistanceMotion, float minDistanceScale,
                              float aspectRatioTolerance);

  // Appends the box; a trail whose aspect ratios spread too far restarts
  // from this box.
  void update(const ovk::Geometry::Box& box);
  bool doesTrackHaveMotion(bool confident, bool overlapping) const;

 private:
  boost::circular_buffer<ovk::Geometry::Box> trail;
  float minDistance2;
  float minDistanceMotion2;
  float sizeScale2;
  float aspectRatioTolerance;
};

// The squared diagonal of the box.
float getDistance2(const ovk::Geometry::Box& box);

class TrackedVodSceneMotionAnalyzer {
 public:
  TrackedVodSceneMotionAnalyzer(const FusionConfig::TrackVelocityEstimatorConfig& velocityConfig,
                                const FusionConfig::TrackTravelDistanceAnalyzerConfig& distanceConfig);

  // filter is already updated for the scene; overlappingTracks holds the
  // tracks that recently overlapped a motion-tracker object.
  void update(const TrackedVodScene& scene, const TrackOverlapFilter& filter, const TrackIdSet& overlappingTracks);

  bool isMotionConfirmedByVelocity(int trackId) const { return velocityMotion.contains(trackId); }
  bool isMotionConfirmedByTravelDistance(int trackId) const { return distanceMotion.contains(trackId); }
  std::chrono::nanoseconds getMotionConfirmedByVelocityAge(int trackId) const { return velocityMotion.getAge(trackId); }
  std::chrono::nanoseconds getMotionConfirmedByTravelDistanceAge(int trackId) const {
    return distanceMotion.getAge(trackId);
  }
  // (0, 0) for a track without an estimator.
  ovk::Geometry::PointType<float> getTrackVelocity(int trackId) const;

  const TrackIdSet& getVelocityMotionSet() const { return velocityMotion; }
  const TrackIdSet& getDistanceMotionSet() const { return distanceMotion; }

 private:
  TrackTravelDistanceAnalyzer& resolveTravelDistanceAnalyzer(const TrackedObjectDetection& detection);
  TrackVelocityEstimator& resolveVelocityEstimator(const TrackedObjectDetection& detection);
  void updateDistanceAnalysis(const TrackedObjectDetection& detection, bool confident, bool overlapping);
  void updateVelocityEstimation(const TrackedObjectDetection& detection);
  void resetDistance(int trackId);
  void resetVelocity(int trackId);
  void prune(const TrackedVodScene& scene);

  FusionConfig::TrackVelocityEstimatorConfig velocityConfig;
  FusionConfig::TrackTravelDistanceAnalyzerConfig distanceConfig;
  std::map<int, TrackVelocityEstimator> velocityEstimators;
  std::map<int, TrackTravelDistanceAnalyzer> travelDistanceAnalyzers;
  TrackIdSet velocityMotion;
  TrackIdSet distanceMotion;
  std::chrono::nanoseconds lastTimestamp{0};
};

// Decides per detector track whether it coincides with moving objects of
// the motion tracker: each motion-tracker object's box is predicted to the
// detector scene's time, and the track's box must be covered by their union
// beyond its class's threshold, over enough frames and, unless it is a
// human, with enough distinct boxes of its own.
class TrackKinetOverlapAnalyzer {
 public:
  struct KinetPrediction {
    ovk::Geometry::Box box;
    float velocityX;
    float velocityY;
  };

  explicit TrackKinetOverlapAnalyzer(const FusionConfig::TrackKinetOverlapAnalyzerConfig& config);
  TrackKinetOverlapAnalyzer(TrackKinetOverlapAnalyzer&&) = default;
  TrackKinetOverlapAnalyzer& operator=(TrackKinetOverlapAnalyzer&&) = default;

  void updateWithKinet(const std::shared_ptr<VideoSceneMessage>& message);
  void updateWithTrackedVodScene(const std::shared_ptr<const TrackedVodScene>& scene);
  void analyzeSyncedMessage();

  bool doesKinetOverlapWithTrack(int trackId) const { return overlappingTracks.contains(trackId); }
  std::chrono::nanoseconds getTrackKinetOverlapAge(int trackId) const { return overlappingTracks.getAge(trackId); }
  bool hasTrackHadUniqueBoxes(int trackId) const;
  const TrackIdSet& getOverlappingTracks() const { return overlappingTracks; }

  // The object's outline (or its box polygon) moved by its velocity to the
  // time; none for an object with neither.
  static std::optional<ovk::Geometry::Box> predictKinetBox(const ovk::Video::Object& object,
                                                           std::int64_t timestampNs);
  // Intersection over union of the track's box and the union of the
  // predicted boxes that overlap it.
  float calculateKinetOverlap(const TrackedObjectDetection& detection, const std::vector<KinetPrediction>& predictions);
  void updateTrackKinetOverlap(const TrackedObjectDetection& detection, const std::vector<KinetPrediction>& predictions,
                               std::int64_t timestampNs);
  void updateUniqueTrackBoxes(const TrackedVodScene& scene);
  void pruneUniqueTrackBoxes(const TrackedVodScene& scene);

 private:
  struct TrackOverlapState {
    int updateCount = 0;
    boost::circular_buffer<std::int64_t> overlapTimes;  // nanoseconds
    boost::circular_buffer<float> overlapHistory;
  };

  bool requireTrackConfidence;
  std::map<std::string, float> iou;
  int minNbrOverlaps;
  std::int64_t overlapMemoryNs;
  int longLivedTrackThreshold;
  int longLivedTrackHistory;
  int minUniqueTrackBoxes;
  float minUniqueTrackBoxIou;

  std::unique_ptr<FusionSyncPolicy> syncPolicy;
  TrackIdSet overlappingTracks;
  std::map<int, TrackOverlapState> trackStates;
  std::vector<KinetPrediction> predictions;
  std::vector<ovk::Geometry::Box> predictedScratch;
  std::vector<ovk::Geometry::Box> intersectionScratch;
  std::map<int, std::vector<ovk::Geometry::Box>> uniqueBoxes;
};

}  // namespace scw
