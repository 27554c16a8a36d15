/*
 * Decides whether tracked objects move, in two independent ways: by how far the centres of a
 * track's recent boxes spread, and by a velocity estimated from its boxes. Each scene passes its
 * detections to a travel analyzer and a velocity estimator kept per track and created on first
 * use. A positive result puts the track id, stamped with the scene time, into that method's set,
 * which is built with a configured memory. A track that fails a method's conditions loses both its
 * history and its entry in that set.
 */
#include <algorithm>
#include <cstddef>
#include <limits>

#include "fusion/TrackAnalyzers.h"

namespace scw {
namespace {

// Slightly more than the image diagonal: a class without a distance setting
// never moves far enough.
constexpr float kDefaultDistance = 2.83f;
constexpr int kDefaultVelocityTrailSize = 20;
// Widens the velocity's zero interval, so that a track that barely moves,
// with almost no spread, is not taken for moving.
constexpr double kVelocityMargin = 0.001;

// The three distance settings share this fallback, so a class missing from the scale map would
// have to travel 2.83 times the root mean square of its own box diagonals.
float perClass(const std::map<std::string, float>& values, const std::string& parent) {
  const auto found = values.find(parent);
  return found == values.end() ? kDefaultDistance : found->second;
}

// A negative size from the configuration holds nothing.
std::size_t capacity(int size) { return static_cast<std::size_t>(std::max(0, size)); }

}  // namespace

// Squared diagonal, which spares a square root in comparisons. Height is top minus bottom, as y
// grows upwards: a box 0.3 wide and 0.4 high gives 0.09 + 0.16 = 0.25.
float getDistance2(const ovk::Geometry::Box& box) {
  const float width = box.right - box.left;
  const float height = box.top - box.bottom;
  return width * width + height * height;
}

// Distances and scale are kept squared, because doesTrackHaveMotion() compares squared lengths.
TrackTravelDistanceAnalyzer::TrackTravelDistanceAnalyzer(int trailSize, float minDistance, float minDistanceMotion,
                                                         float minDistanceScale, float aspectRatioTolerance)
    : trail(capacity(trailSize)),
      minDistance2(minDistance * minDistance),
      minDistanceMotion2(minDistanceMotion * minDistanceMotion),
      sizeScale2(minDistanceScale * minDistanceScale),
      aspectRatioTolerance(aspectRatioTolerance) {}

// Adds a box and starts the trail again when the proportions in it differ too much: a box that
// changes its shape shifts its centre even if the object stands still.
void TrackTravelDistanceAnalyzer::update(const ovk::Geometry::Box& box) {
  trail.push_back(box);
  float smallest = std::numeric_limits<float>::max();
  float largest = std::numeric_limits<float>::min();
  for (const ovk::Geometry::Box& entry : trail) {
    const float ratio = (entry.right - entry.left) / (entry.top - entry.bottom);
    smallest = std::min(smallest, ratio);
    largest = std::max(largest, ratio);
  }
  // With a tolerance of 0.1 the widest ratio may be 1.2 times the narrowest: 0.5 and 0.61 restart
  // the trail, since 0.61 exceeds 0.6. The new box is kept as the first of the next trail.
  if (largest > (1.0f + 2.0f * aspectRatioTolerance) * smallest) {
    trail.clear();
    trail.push_back(box);
  }
}

// Compares the rectangle around the box centres with a fixed minimum and with the mean box size,
// so that a large, near object has to travel further than a small one.
bool TrackTravelDistanceAnalyzer::doesTrackHaveMotion(bool confident, bool overlapping) const {
  // Squared diagonal of the whole image, 2 by 2 units. It stands for an empty trail and still
  // stays below the default minimum, as 2.83 squared is about 8.01.
  float extent = 8.0f;
  float sizeTerm = 0.0f;
  if (!trail.empty()) {
    // Starts inside out, so that the first centre sets both ends; this relies on coordinates from
    // -1 to 1.
    float minX = 1.0f, minY = 1.0f, maxX = -1.0f, maxY = -1.0f;
    float sum = 0.0f;
    for (const ovk::Geometry::Box& box : trail) {
      const float x = (box.left + box.right) / 2.0f;
      const float y = (box.top + box.bottom) / 2.0f;
      minX = std::min(minX, x);
      maxX = std::max(maxX, x);
      minY = std::min(minY, y);
      maxY = std::max(maxY, y);
      sum += getDistance2(box);
    }
    // Centres spread over 0.3 by 0.4 give 0.25, which just reaches a minimum distance of 0.5. A
    // single box gives 0.
    extent = (maxX - minX) * (maxX - minX) + (maxY - minY) * (maxY - minY);
    sizeTerm = sum / static_cast<float>(trail.size()) * sizeScale2;
  }
  // Without boxes there is no size to compare with; only the fixed minima count.
  if (confident && extent >= std::max(minDistance2, sizeTerm)) return true;
  // An overlapping track has its own minimum and may pass here without being confident.
  if (overlapping && extent >= std::max(minDistanceMotion2, sizeTerm)) return true;
  return false;
}

TrackedVodSceneMotionAnalyzer::TrackedVodSceneMotionAnalyzer(
    const FusionConfig::TrackVelocityEstimatorConfig& velocityConfig,
    const FusionConfig::TrackTravelDistanceAnalyzerConfig& distanceConfig)
    : velocityConfig(velocityConfig),
      distanceConfig(distanceConfig),
      velocityMotion(std::chrono::duration_cast<std::chrono::nanoseconds>(velocityConfig.memoryInMs)),
      distanceMotion(std::chrono::duration_cast<std::chrono::nanoseconds>(distanceConfig.memoryInMs)) {}

// Handles one scene. Filter and overlapping tracks must already belong to this scene, as they
// decide here which histories go on and which are dropped.
void TrackedVodSceneMotionAnalyzer::update(const TrackedVodScene& scene, const TrackOverlapFilter& filter,
                                           const TrackIdSet& overlappingTracks) {
  lastTimestamp = std::chrono::nanoseconds(scene.timestamp);
  for (const TrackedObjectDetection& detection : scene.objects) {
    const int id = detection.trackId;
    const bool filtered = filter.isFiltered(id);
    // Without the confidence requirement every track counts as confident, and the reset for
    // unconfident tracks below cannot happen.
    const bool confident = distanceConfig.requireTrackConfidence ? detection.isTrackConfident : true;
    const bool overlapping = overlappingTracks.contains(id);
    if (distanceConfig.blockedClasses.count(detection.className) != 0 || filtered) {
      resetDistance(id);
    } else if (confident || overlapping) {
      updateDistanceAnalysis(detection, confident, overlapping);
    } else {
      resetDistance(id);
    }
    // Velocity has its own conditions: blocked classes and overlaps do not matter here, so a
    // blocked class can still be confirmed by velocity.
    if (!filtered && (!velocityConfig.requireTrackConfidence || detection.isTrackConfident)) {
      updateVelocityEstimation(detection);
    } else {
      resetVelocity(id);
    }
  }
  velocityMotion.advance(lastTimestamp);
  distanceMotion.advance(lastTimestamp);
  prune(scene);
}

// A track without an estimator, whether unknown, filtered or just reset, reads as standing still.
ovk::Geometry::PointType<float> TrackedVodSceneMotionAnalyzer::getTrackVelocity(int trackId) const {
  const auto found = velocityEstimators.find(trackId);
  if (found == velocityEstimators.end()) return {0.0f, 0.0f};
  const auto [x, y] = found->second.getEstimatedVelocity();
  return {x, y};
}

// The class at creation fixes the thresholds. If the track's class changes later, the old ones
// stay until the analyzer is reset or pruned.
TrackTravelDistanceAnalyzer& TrackedVodSceneMotionAnalyzer::resolveTravelDistanceAnalyzer(
    const TrackedObjectDetection& detection) {
  auto found = travelDistanceAnalyzers.find(detection.trackId);
  if (found != travelDistanceAnalyzers.end()) return found->second;
  const std::string& parent = fusionParentClass(detection.className);
  return travelDistanceAnalyzers
      .emplace(detection.trackId,
               TrackTravelDistanceAnalyzer(distanceConfig.trailSize, perClass(distanceConfig.minDistance, parent),
                                           perClass(distanceConfig.minDistanceMotion, parent),
                                           perClass(distanceConfig.minDistanceScale, parent),
                                           distanceConfig.aspectRatioTolerance))
      .first->second;
}

TrackVelocityEstimator& TrackedVodSceneMotionAnalyzer::resolveVelocityEstimator(
    const TrackedObjectDetection& detection) {
  auto found = velocityEstimators.find(detection.trackId);
  if (found != velocityEstimators.end()) return found->second;
  const auto size = velocityConfig.trailSize.find(fusionParentClass(detection.className));
  const int trailSize = size == velocityConfig.trailSize.end() ? kDefaultVelocityTrailSize : size->second;
  return velocityEstimators
      .emplace(detection.trackId, TrackVelocityEstimator(std::max(0, trailSize),
                                                         velocityConfig.intervalScaleInStandardDeviations,
                                                         kVelocityMargin))
      .first->second;
}

// Inserts on motion but does not erase without it, so a track that stops stays in the set for as
// long as the set remembers it.
void TrackedVodSceneMotionAnalyzer::updateDistanceAnalysis(const TrackedObjectDetection& detection, bool confident,
                                                           bool overlapping) {
  TrackTravelDistanceAnalyzer& analyzer = resolveTravelDistanceAnalyzer(detection);
  analyzer.update(detection.box);
  if (analyzer.doesTrackHaveMotion(confident, overlapping)) distanceMotion.insert(detection.trackId, lastTimestamp);
}

void TrackedVodSceneMotionAnalyzer::updateVelocityEstimation(const TrackedObjectDetection& detection) {
  TrackVelocityEstimator& estimator = resolveVelocityEstimator(detection);
  estimator.update(detection.box, lastTimestamp);
  if (estimator.isMotionSignificant()) velocityMotion.insert(detection.trackId, lastTimestamp);
}

// Forgets history and verdict together; otherwise a track that has just been filtered out would
// still count as moving from memory.
void TrackedVodSceneMotionAnalyzer::resetDistance(int trackId) {
  travelDistanceAnalyzers.erase(trackId);
  distanceMotion.erase(trackId);
}

void TrackedVodSceneMotionAnalyzer::resetVelocity(int trackId) {
  velocityEstimators.erase(trackId);
  velocityMotion.erase(trackId);
}

// Drops the histories of tracks not in this scene, so one missed frame starts a track's trail
// anew. The motion sets are left alone: their entries end by memory.
void TrackedVodSceneMotionAnalyzer::prune(const TrackedVodScene& scene) {
  std::set<int> present;
  for (const TrackedObjectDetection& detection : scene.objects) present.insert(detection.trackId);
  for (auto it = velocityEstimators.begin(); it != velocityEstimators.end();)
    it = present.count(it->first) ? std::next(it) : velocityEstimators.erase(it);
  for (auto it = travelDistanceAnalyzers.begin(); it != travelDistanceAnalyzers.end();)
    it = present.count(it->first) ? std::next(it) : travelDistanceAnalyzers.erase(it);
}

}  // namespace scw
