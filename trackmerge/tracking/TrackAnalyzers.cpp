/*
 * Judges tracks scene by scene: whether they move, how far others of their class cover them, and
 * how well they agree with Kinet objects. State is kept by detection id, and most per-track state
 * is dropped once an id is missing from the scene. OverlapCandidates narrows the search for
 * overlapping boxes for both the overlap filter and the Kinet comparison. The overlap filter must
 * have seen a scene before the motion analyzer is updated with it, because the analyzer asks it
 * which tracks to discard.
 */
#include "trackmerge/tracking/TrackAnalyzers.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "fusion/boxes/BoxUtility.h"
#include "ovk/geometry/Operations.h"

namespace trackmerge {

using ovk::Geometry::Box;

namespace {

// The velocity's zero interval is exactly k standard deviations wide.
constexpr double kVelocityMargin = 0.0;

float width(const Box& box) { return box.right - box.left; }
// The y axis points upwards here, so top is the larger value.
float height(const Box& box) { return box.top - box.bottom; }

std::set<int> detectionIds(const VodScene& scene) {
  std::set<int> ids;
  for (const VodDetection& detection : scene.detections) ids.insert(detection.id);
  return ids;
}

template <typename Map>
void keepOnly(Map& map, const std::set<int>& ids) {
  // Erasing invalidates the iterator, so the loop goes on from the one that erase returns.
  for (auto it = map.begin(); it != map.end();) it = ids.count(it->first) ? std::next(it) : map.erase(it);
}

}  // namespace

Box shapeBox(const ovk::Geometry::Polygon& shape) {
  return Box{shape.getMinX(), shape.getMaxY(), shape.getMaxX(), shape.getMinY()};
}

namespace {

// A NaN edge would break the ordering that the sort needs, and an inverted box the width bound
// used by find. Boxes without width or height pass.
bool isFiniteUpright(const Box& box) {
  return std::isfinite(box.left) && std::isfinite(box.top) && std::isfinite(box.right) && std::isfinite(box.bottom) &&
         box.left <= box.right && box.bottom <= box.top;
}

}  // namespace

// Prepares the search that find runs, so it must be called again whenever the boxes change. A
// single box that is not finite and upright turns the index off for the whole set, and find then
// offers every box.
void OverlapCandidates::build(const std::vector<Box>& boxes) {
  count = boxes.size();
  byLeft.clear();
  widest = 0.0;
  indexed = std::all_of(boxes.begin(), boxes.end(), isFiniteUpright);
  if (!indexed) return;
  byLeft.reserve(boxes.size());
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    byLeft.emplace_back(boxes[i], i);
    widest = std::max(widest, static_cast<double>(boxes[i].right) - static_cast<double>(boxes[i].left));
  }
  std::sort(byLeft.begin(), byLeft.end(),
            [](const auto& a, const auto& b) { return a.first.left < b.first.left; });
}

// Gives the positions, in the vector passed to build, of boxes that may overlap this one. Without
// a usable index that is all of them, so callers still test each pair themselves. With an index,
// boxes that merely touch are left out.
void OverlapCandidates::find(const Box& box, std::vector<std::size_t>& out) const {
  out.clear();
  if (!indexed || !isFiniteUpright(box)) {
    for (std::size_t i = 0; i < count; ++i) out.push_back(i);
    return;
  }
  // A box overlapping this one starts left of its right edge and, being at
  // most `widest` wide, not further left than that width (with a margin for
  // rounding) before its left edge.
  const double lowest = static_cast<double>(box.left) - widest * (1.0 + 1e-6) - 1e-6;
  // With a widest box of 0.3 and a left edge at 0.5, the scan starts at left edges of about 0.2; a
  // box starting further left ends before 0.5.
  auto it = std::lower_bound(byLeft.begin(), byLeft.end(), lowest,
                             [](const auto& entry, double left) { return static_cast<double>(entry.first.left) < left; });
  for (; it != byLeft.end() && it->first.left < box.right; ++it) {
    const Box& other = it->first;
    if (other.right > box.left && other.bottom < box.top && other.top > box.bottom) out.push_back(it->second);
  }
  // Hits come in order of their left edges; sorting restores the input order, on which the
  // callers' lists of overlaps depend.
  std::sort(out.begin(), out.end());
}

TrackTravelDistanceAnalyzer::TrackTravelDistanceAnalyzer(int trailSize, float minDistance, float aspectRatioTolerance)
    : trail(static_cast<std::size_t>(trailSize)),
      minDistanceSquared(minDistance * minDistance),
      aspectRatioTolerance(aspectRatioTolerance) {}

// Adds the box to the trail, but starts the trail anew from this box when the aspect ratios in it
// differ too much, so that a centre shifted by a change of shape does not count as travel.
void TrackTravelDistanceAnalyzer::update(const Box& box) {
  trail.push_back(box);
  float minimum = 3.4028235e38f;
  float maximum = -3.4028235e38f;
  for (const Box& each : trail) {
    const float aspectRatio = width(each) / height(each);
    minimum = std::min(minimum, aspectRatio);
    maximum = std::max(maximum, aspectRatio);
  }
  // With a tolerance of 0.5 the factor is 2, so ratios of 0.5 and 1.0 in one trail already reset
  // it.
  if ((2 * aspectRatioTolerance + 1) * minimum <= maximum) {
    trail.clear();
    trail.push_back(box);
  }
}

// Measures the diagonal of the area spanned by all centres in the trail, not the length of the
// path or the distance from first to last. A track that went out and came back therefore still
// counts as moving while the trail holds both ends.
bool TrackTravelDistanceAnalyzer::doesTrackHaveMotion() const {
  // The span of the centres starts from the image's bounds; a box reaching
  // past the edge has its centre outside them, so there the span starts from
  // the first centre (the same span for centres inside the image).
  float maxX = -1, maxY = -1, minX = 1, minY = 1;
  if (!trail.empty()) {
    const Box& first = trail.front();
    maxX = minX = (first.left + first.right) / 2;
    maxY = minY = (first.top + first.bottom) / 2;
  }
  for (const Box& box : trail) {
    const float centerX = (box.left + box.right) / 2;
    const float centerY = (box.top + box.bottom) / 2;
    maxX = std::max(maxX, centerX);
    maxY = std::max(maxY, centerY);
    minX = std::min(minX, centerX);
    minY = std::min(minY, centerY);
  }
  // Compared as squares, which saves the root: spans of 0.3 and 0.4 give about 0.25, the square of
  // a distance of 0.5.
  const float spanSquared = (maxX - minX) * (maxX - minX) + (maxY - minY) * (maxY - minY);
  return minDistanceSquared <= spanSquared;
}

TrackOverlapFilter::TrackOverlapFilter(const NN_FusionConfig::TrackOverlapFilterConfig& config)
    : minimumNumberOfOverlaps(config.minimumNumberOfOverlaps), ioa(config.ioa) {}

// Rebuilds counts and covered shares from this scene alone; nothing carries over from the previous
// one.
void TrackOverlapFilter::update(const VodScene& scene) {
  overlapCounts.clear();
  intersectionOverArea.clear();
  const std::vector<VodDetection>& detections = scene.detections;
  // Only boxes that overlap can count; the pairs are taken in the same order
  // as a pass over all of them, so each track's list of overlaps is the same.
  boxes.clear();
  boxes.reserve(detections.size());
  for (const VodDetection& detection : detections) boxes.push_back(detection.box);
  neighbours.build(boxes);
  // Names compared once per detection rather than once per pair.
  classIds.clear();
  classOf.clear();
  classOf.reserve(detections.size());
  for (const VodDetection& detection : detections) {
    // Numbers follow first appearance, and a known name keeps its own: car, human, car gives 0, 1,
    // 0.
    classOf.push_back(classIds.try_emplace(detection.className, static_cast<int>(classIds.size())).first->second);
  }
  for (std::size_t i = 0; i < detections.size(); ++i) {
    neighbours.find(detections[i].box, candidates);
    for (std::size_t j : candidates) {
      // Taking only later positions visits each pair once and skips the box itself, which find may
      // return too.
      if (j <= i || classOf[i] != classOf[j]) continue;
      Box overlap{};
      // Needed even after find, which offers every box when the index is off.
      if (!scw::BoxUtility::intersection(overlap, detections[i].box, detections[j].box)) continue;
      overlapBoxes[detections[i].id].push_back(overlap);
      overlapBoxes[detections[j].id].push_back(overlap);
      ++overlapCounts[detections[i].id];
      ++overlapCounts[detections[j].id];
    }
  }
  // The union counts an area covered by several neighbours once. A box of area 0.2 with 0.05 of it
  // covered gets 0.25. Tracks without overlaps get no entry, and the getter then answers 0.
  for (const VodDetection& detection : detections) {
    const auto boxes = overlapBoxes.find(detection.id);
    if (boxes == overlapBoxes.end()) continue;
    intersectionOverArea[detection.id] =
        scw::BoxUtility::areaOfUnion(boxes->second) / (width(detection.box) * height(detection.box));
  }
  // The overlap lists are emptied here and not at the start like the other results, so the next
  // update relies on this line.
  overlapBoxes.clear();
}

int TrackOverlapFilter::getOverlapCount(int id) const {
  const auto it = overlapCounts.find(id);
  return it == overlapCounts.end() ? 0 : it->second;
}

float TrackOverlapFilter::getIntersectionOverArea(int id) const {
  const auto it = intersectionOverArea.find(id);
  return it == intersectionOverArea.end() ? 0.0f : it->second;
}

bool TrackOverlapFilter::isFiltered(int id) const {
  // Both limits must be reached: many slight overlaps are not enough, nor is one large overlap
  // when more are required.
  return getOverlapCount(id) >= minimumNumberOfOverlaps && getIntersectionOverArea(id) >= ioa;
}

TrackedVodSceneMotionAnalyzer::TrackedVodSceneMotionAnalyzer(
    const NN_FusionConfig::TrackVelocityEstimatorConfig& velocityConfig,
    const NN_FusionConfig::TrackTravelDistanceAnalyzerConfig& travelDistanceConfig)
    : velocityConfig(velocityConfig),
      travelDistanceConfig(travelDistanceConfig),
      motionConfirmedByVelocity(velocityConfig.memoryInMs),
      motionConfirmedByTravelDistance(travelDistanceConfig.memoryInMs) {}

TrackTravelDistanceAnalyzer& TrackedVodSceneMotionAnalyzer::resolveTravelDistanceAnalyzer(int id) {
  auto it = travelDistanceAnalyzers.find(id);
  if (it == travelDistanceAnalyzers.end()) {
    it = travelDistanceAnalyzers
             .emplace(id, TrackTravelDistanceAnalyzer(travelDistanceConfig.trailSize, travelDistanceConfig.minDistance,
                                                      travelDistanceConfig.aspectRatioTolerance))
             .first;
  }
  return it->second;
}

scw::TrackVelocityEstimator& TrackedVodSceneMotionAnalyzer::resolveVelocityEstimator(int id) {
  auto it = velocityEstimators.find(id);
  if (it == velocityEstimators.end()) {
    it = velocityEstimators
             .emplace(id, scw::TrackVelocityEstimator(static_cast<int>(velocityConfig.trailSize),
                                                      velocityConfig.intervalScaleInStandardDeviations,
                                                      kVelocityMargin))
             .first;
  }
  return it->second;
}

// Feeds each remaining track to both estimators and records a confirmation, stamped with the
// scene's time, whenever one of them sees motion. The two kinds of confirmation have separate
// memories.
void TrackedVodSceneMotionAnalyzer::update(const VodScene& scene, const TrackOverlapFilter& filter) {
  const std::chrono::nanoseconds time = scene.timestamp;
  for (const VodDetection& detection : scene.detections) {
    // Such a track loses its history and its confirmations at once, so it must prove its motion
    // from the beginning when it returns.
    if (detection.status != kConfidentStatus || filter.isFiltered(detection.id)) {
      travelDistanceAnalyzers.erase(detection.id);
      velocityEstimators.erase(detection.id);
      motionConfirmedByTravelDistance.erase(detection.id);
      motionConfirmedByVelocity.erase(detection.id);
      continue;
    }
    TrackTravelDistanceAnalyzer& travel = resolveTravelDistanceAnalyzer(detection.id);
    travel.update(detection.box);
    if (travel.doesTrackHaveMotion()) motionConfirmedByTravelDistance.insert(detection.id, time);
    scw::TrackVelocityEstimator& velocity = resolveVelocityEstimator(detection.id);
    velocity.update(detection.box, time);
    if (velocity.isMotionSignificant()) motionConfirmedByVelocity.insert(detection.id, time);
  }
  motionConfirmedByTravelDistance.advance(time);
  motionConfirmedByVelocity.advance(time);
  // Tracks missing from the scene lose their estimators, but their motion confirmations are not
  // erased here.
  const std::set<int> present = detectionIds(scene);
  keepOnly(velocityEstimators, present);
  keepOnly(travelDistanceAnalyzers, present);
}

// A track without an estimator also yields zero, so the result alone does not tell it from one
// standing still.
std::pair<float, float> TrackedVodSceneMotionAnalyzer::getTrackVelocity(int id) const {
  const auto it = velocityEstimators.find(id);
  return it == velocityEstimators.end() ? std::pair<float, float>{0.0f, 0.0f} : it->second.getEstimatedVelocity();
}

TrackKinetOverlapAnalyzer::TrackKinetOverlapAnalyzer(const NN_FusionConfig::TrackKinetOverlapAnalyzerConfig& config)
    : iou(config.iou),
      longLivedTrackThreshold(config.longLivedTrackThreshold),
      longLivedTrackHistory(config.longLivedTrackHistory),
      memoryInMs(config.memoryInMs),
      minUniqueTrackBoxes(config.minUniqueTrackBoxes),
      minUniqueTrackBoxIou(config.minUniqueTrackBoxIou),
      kinetOverlaps(config.memoryInMs) {}

// Both scenes must be set. The order matters: unique boxes are updated before they are asked for,
// and the predictions are complete and indexed before any detection is compared with them.
void TrackKinetOverlapAnalyzer::analyzeSyncedMessage(const SyncedScenes& scenes) {
  const VodScene& vodScene = *scenes.vodScene;
  const std::chrono::nanoseconds time = vodScene.timestamp;
  keepOnly(overlapHistories, detectionIds(vodScene));
  updateUniqueTrackBoxes(vodScene);
  predictions.clear();
  for (const KinetObject& object : scenes.kinetScene->objects) predictions.push_back(predictKinetBox(object, time));
  predictionNeighbours.build(predictions);
  for (const VodDetection& detection : vodScene.detections) updateTrackKinetOverlap(detection, time);
  kinetOverlaps.advance(time);
}

void TrackKinetOverlapAnalyzer::updateUniqueTrackBoxes(const VodScene& scene) {
  // With a limit of 1 or less hasTrackHadUniqueBoxes answers true without looking, so no boxes are
  // collected.
  if (minUniqueTrackBoxes <= 1) return;
  for (const VodDetection& detection : scene.detections) {
    std::vector<Box>& boxes = uniqueTrackBoxes[detection.id];
    // A full list is no longer changed, so a track that has shown enough different boxes keeps
    // that status until it is missing from a scene.
    if (static_cast<long long>(boxes.size()) >= minUniqueTrackBoxes) continue;
    // A box counts as new only when its overlap with every stored box is at or below the limit;
    // slow drift adds one only after it has moved far enough from all of them.
    const bool seen = std::any_of(boxes.begin(), boxes.end(), [&](const Box& box) {
      return ovk::Geometry::intersectionOverUnion(box, detection.box) > minUniqueTrackBoxIou;
    });
    if (!seen) boxes.push_back(detection.box);
  }
  pruneUniqueTrackBoxes(scene);
}

void TrackKinetOverlapAnalyzer::pruneUniqueTrackBoxes(const VodScene& scene) {
  keepOnly(uniqueTrackBoxes, detectionIds(scene));
}

// Carries the Kinet box along its velocity from its own timestamp to the detection's time, so that
// both are compared at the same instant.
Box TrackKinetOverlapAnalyzer::predictKinetBox(const KinetObject& object, std::chrono::nanoseconds time) {
  const scw::BoxLinearPredictor predictor(shapeBox(object.shape), object.velocity[0], object.velocity[1],
                                          object.timestamp);
  return predictor.predict(std::chrono::duration_cast<std::chrono::microseconds>(time));
}

bool TrackKinetOverlapAnalyzer::hasTrackHadUniqueBoxes(int id) const {
  if (minUniqueTrackBoxes < 2) return true;
  const auto it = uniqueTrackBoxes.find(id);
  return it != uniqueTrackBoxes.end() && static_cast<long long>(it->second.size()) >= minUniqueTrackBoxes;
}

// Intersection over union of the detection with all Kinet boxes that meet it taken together, so
// one object split into several Kinet boxes can still score well. The caller keeps out detections
// of almost no area.
float TrackKinetOverlapAnalyzer::calculateKinetOverlap(const VodDetection& detection) {
  kinetBoxes.clear();
  intersections.clear();
  predictionNeighbours.find(detection.box, candidates);
  for (std::size_t index : candidates) {
    const Box& prediction = predictions[index];
    Box overlap{};
    if (!scw::BoxUtility::intersection(overlap, detection.box, prediction)) continue;
    kinetBoxes.push_back(prediction);
    intersections.push_back(overlap);
  }
  // The whole predicted boxes enter the union, so a Kinet box far larger than the detection lowers
  // the result. A detection of 0.2 and a prediction of 0.3 sharing 0.1 give 0.1 / (0.3 + 0.2 -
  // 0.1) = 0.25.
  const float united = scw::BoxUtility::areaOfUnion(kinetBoxes);
  const float intersection = scw::BoxUtility::areaOfUnion(intersections);
  const float area = width(detection.box) * height(detection.box);
  return intersection / (united + area - intersection);
}

void TrackKinetOverlapAnalyzer::updateTrackKinetOverlap(const VodDetection& detection, std::chrono::nanoseconds time) {
  // Such a box leaves both the history and any earlier confirmation as they are.
  if (height(detection.box) * width(detection.box) <= 1.1920929e-7f) return;
  float overlap = calculateKinetOverlap(detection);
  auto history = overlapHistories.find(detection.id);
  if (history == overlapHistories.end()) {
    history = overlapHistories.emplace(detection.id, OverlapHistory(longLivedTrackHistory)).first;
  }
  // The history receives the raw overlap, before the averaging below can lower it.
  history->second.values.push_back(overlap);
  ++history->second.updates;
  const bool human = detection.className == "human";
  if (!human && history->second.updates >= longLivedTrackThreshold) {
    float sum = 0.0f;
    for (float value : history->second.values) sum += value;
    // The mean can only lower the value: past overlaps of 0.2, 0.3 and a current 0.7 give 0.4, so
    // one good match does not confirm a long-lived track. Humans are exempt.
    overlap = std::min(overlap, sum / static_cast<float>(history->second.values.size()));
  }
  const bool confident = detection.status == kConfidentStatus;
  // Humans also need no history of different boxes, but every track must be confident and lie
  // strictly above the limit.
  if (overlap > iou && confident && (hasTrackHadUniqueBoxes(detection.id) || human)) {
    kinetOverlaps.insert(detection.id, time);
    return;
  }
  // A confident track with too little overlap keeps an earlier confirmation for as long as the
  // memory holds it; one that is not confident loses it now.
  if (confident) return;
  kinetOverlaps.erase(detection.id);
}

}  // namespace trackmerge
