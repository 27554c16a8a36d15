/*
 * Marks tracks that are largely covered by associated tracks, and separately notes which tracks
 * score high enough for their class. For each scene the overlaps are measured first and the filter
 * decision is then taken from those measurements. Counts and coverage describe the latest scene
 * only, while filtered ids are remembered for the configured timeout. The class table at the top
 * is also used by the motion-tracker overlap analysis.
 */
#include <cstddef>

#include "config/ClassHierarchy.h"
#include "fusion/TrackAnalyzers.h"
#include "fusion/boxes/BoxUtility.h"

namespace scw {

// The returned reference points into the static table or, for a class not in it, at the argument
// itself, so do not keep the result of a call made with a temporary string.
const std::string& fusionParentClass(const std::string& className) {
  static const std::map<std::string, std::string> parents = {
      {"car", "vehicle"},        {"truck", "vehicle"},   {"vehicle", "vehicle"},
      {"bus", "vehicle"},        {"motorcycle_bicycle", "vehicle"}, {"vehicle_other", "vehicle"},
      {"human", "human"},        {"human_head", "missing_hardhat"}, {"missing_hardhat", "missing_hardhat"},
      {"animal", "animal"},      {"unknown", "unknown"}};
  const auto found = parents.find(className);
  return found == parents.end() ? className : found->second;
}

TrackOverlapFilter::TrackOverlapFilter(const FusionConfig::TrackOverlapFilterConfig& config)
    : minimumNumberOfOverlaps(config.minimumNumberOfOverlaps),
      ioa(config.ioa),
      filteredTrackIds(std::chrono::duration_cast<std::chrono::nanoseconds>(config.timeoutInMs)),
      filteredClasses(config.filteredClasses),
      largeObjectSizeThreshold(config.largeObjectSizeThreshold),
      largeObjectSizeScoreThreshold(config.largeObjectSizeScoreThreshold) {
  for (const auto& [root, subclasses] : getClassHierarchy()) {
    // The root maps to itself so that a track named after the root is associated with its
    // subclasses. A subclass listed under several roots keeps the last one visited.
    classAssociation[root] = root;
    for (const std::string& subclass : subclasses) classAssociation[subclass] = root;
  }
}

void TrackOverlapFilter::updateOverlaps(const TrackedVodScene& scene) {
  overlapCounts.clear();
  intersectionOverAreas.clear();
  const auto& objects = scene.objects;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (isTrackLargeAndUncertain(objects[i])) continue;
    // Starting at i + 1 visits each pair once; the overlap is then credited to both tracks.
    for (std::size_t j = i + 1; j < objects.size(); ++j) {
      if (isTrackLargeAndUncertain(objects[j]) || !areClassesAssociated(objects[i], objects[j])) continue;
      ovk::Geometry::Box overlap{};
      if (!BoxUtility::intersection(overlap, objects[i].box, objects[j].box)) continue;
      intersections[objects[i].trackId].push_back(overlap);
      intersections[objects[j].trackId].push_back(overlap);
      ++overlapCounts[objects[i].trackId];
      ++overlapCounts[objects[j].trackId];
    }
  }
  for (const TrackedObjectDetection& object : objects) {
    const auto found = intersections.find(object.trackId);
    if (found == intersections.end()) continue;
    const ovk::Geometry::Box& box = object.box;
    // Uses the union so that a region covered by two neighbours counts once: overlaps of 0.02 and
    // 0.02 sharing 0.01 on a box of area 0.04 give 0.03 / 0.04 = 0.75, not 1.
    intersectionOverAreas[object.trackId] =
        BoxUtility::areaOfUnion(found->second) / ((box.right - box.left) * (box.top - box.bottom));
  }
  // The boxes are scratch data for one scene; left in place, they would add to the coverage
  // measured in the next.
  intersections.clear();
}

void TrackOverlapFilter::updateFilteredTrackIds(const TrackedVodScene& scene) {
  const std::chrono::nanoseconds time(scene.timestamp);
  for (const TrackedObjectDetection& object : scene.objects) {
    // Restricts which tracks can be filtered, not which can cover: a track of another class has
    // already counted in its neighbours' overlaps.
    if (filteredClasses.count(object.className) == 0) continue;
    if (getOverlapCount(object.trackId) >= minimumNumberOfOverlaps && ioa <= getIntersectionOverArea(object.trackId))
      filteredTrackIds.insert(object.trackId, time);
  }
  // Runs after the insertions and for every scene, so that ids no longer covered can time out.
  filteredTrackIds.advance(time);
}

void TrackOverlapFilter::update(const TrackedVodScene& scene) {
  // Has to come first, because the filter step reads the counts and coverage of this same scene.
  updateOverlaps(scene);
  updateFilteredTrackIds(scene);
}

int TrackOverlapFilter::getOverlapCount(int trackId) const {
  const auto found = overlapCounts.find(trackId);
  return found == overlapCounts.end() ? 0 : found->second;
}

float TrackOverlapFilter::getIntersectionOverArea(int trackId) const {
  const auto found = intersectionOverAreas.find(trackId);
  return found == intersectionOverAreas.end() ? 0.0f : found->second;
}

bool TrackOverlapFilter::areClassesAssociated(const TrackedObjectDetection& a, const TrackedObjectDetection& b) const {
  const auto rootA = classAssociation.find(a.className);
  const auto rootB = classAssociation.find(b.className);
  // Roots are compared only if both classes have one; otherwise the names must match, so a listed
  // class and an unlisted one are not associated.
  if (rootA != classAssociation.end() && rootB != classAssociation.end()) return rootA->second == rootB->second;
  return a.className == b.className;
}

bool TrackOverlapFilter::isTrackLargeAndUncertain(const TrackedObjectDetection& detection) const {
  // Both limits are strict: with a size limit of 0.5 and a score limit of 60, a box 0.6 tall is
  // set aside at score 50 but takes part at 60.
  return detection.score < largeObjectSizeScoreThreshold &&
         largeObjectSizeThreshold < detection.box.top - detection.box.bottom;
}

TrackedVodSceneClassificationAnalyzer::TrackedVodSceneClassificationAnalyzer(
    const std::map<std::string, float>& classThresholds)
    : classThresholds(classThresholds) {}

void TrackedVodSceneClassificationAnalyzer::update(const TrackedVodScene& scene) {
  // Confidence is not remembered: a track must reach its threshold again in every scene.
  confidentTrackIds.clear();
  for (const TrackedObjectDetection& object : scene.objects) {
    const auto threshold = classThresholds.find(object.className);
    // A class without a threshold is never confident; a score equal to the threshold is enough.
    if (threshold != classThresholds.end() && object.score >= threshold->second)
      confidentTrackIds.insert(object.trackId);
  }
}

}  // namespace scw
