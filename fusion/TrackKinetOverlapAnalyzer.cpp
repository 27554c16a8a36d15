/*
 * Confirms detector tracks that coincide with moving objects of the motion tracker. Both inputs
 * feed the sync policy, and whichever completes a pair triggers the analysis. That drops the state
 * of vanished tracks, refreshes the distinct boxes, predicts the moving objects to the detector
 * scene's time and then tests each track against them. Per-track history lasts only while the
 * track is in the scene, whereas confirmations live in an expiring set and can outlast it.
 */
#include <algorithm>
#include <limits>
#include <numeric>

#include "fusion/TrackAnalyzers.h"
#include "fusion/boxes/BoxUtility.h"
#include "ovk/geometry/Operations.h"

namespace scw {
namespace {

// A negative size becomes 0; cast directly, -1 would turn into an enormous buffer capacity.
std::size_t capacity(int size) { return static_cast<std::size_t>(std::max(0, size)); }

float area(const ovk::Geometry::Box& box) { return (box.top - box.bottom) * (box.right - box.left); }

}  // namespace

// A negative minNbrOverlaps becomes 0, the value that selects confirmation from a single frame.
// The memory is widened to 64 bits before it is multiplied, as 3000 ms is already 3,000,000,000 ns
// and exceeds 32 bits.
TrackKinetOverlapAnalyzer::TrackKinetOverlapAnalyzer(const FusionConfig::TrackKinetOverlapAnalyzerConfig& config)
    : requireTrackConfidence(config.requireTrackConfidence),
      iou(config.iou),
      minNbrOverlaps(std::max(0, config.minNbrOverlaps)),
      overlapMemoryNs(static_cast<std::int64_t>(config.overlapMemoryInMs) * 1'000'000),
      longLivedTrackThreshold(config.longLivedTrackThreshold),
      longLivedTrackHistory(config.longLivedTrackHistory),
      minUniqueTrackBoxes(config.minUniqueTrackBoxes),
      minUniqueTrackBoxIou(config.minUniqueTrackBoxIou),
      syncPolicy(config.makeSyncPolicy()),
      overlappingTracks(std::chrono::duration_cast<std::chrono::nanoseconds>(config.memoryInMs)) {}

void TrackKinetOverlapAnalyzer::updateWithKinet(const std::shared_ptr<VideoSceneMessage>& message) {
  syncPolicy->updateWithKinet(message);
  if (syncPolicy->isSyncedMessageReady()) analyzeSyncedMessage();
}

void TrackKinetOverlapAnalyzer::updateWithTrackedVodScene(const std::shared_ptr<const TrackedVodScene>& scene) {
  syncPolicy->updateWithTrackedVodScene(scene);
  if (syncPolicy->isSyncedMessageReady()) analyzeSyncedMessage();
}

// Call only when the sync policy reports a pair, since both halves are dereferenced at once.
void TrackKinetOverlapAnalyzer::analyzeSyncedMessage() {
  const auto [kinet, tracked] = syncPolicy->getSyncedMessage();
  const std::int64_t time = tracked->timestamp;
  std::set<int> present;
  for (const TrackedObjectDetection& detection : tracked->objects) present.insert(detection.trackId);
  // A track absent from one scene loses its overlap history, and if its id returns it starts
  // counting from zero. Its entry in overlappingTracks is left to expire.
  for (auto it = trackStates.begin(); it != trackStates.end();)
    it = present.count(it->first) ? std::next(it) : trackStates.erase(it);
  // Must run before the tracks are tested, because confirmation reads the distinct boxes and this
  // scene's box should count among them.
  updateUniqueTrackBoxes(*tracked);
  predictions.clear();
  for (const auto& object : kinet->getScene().objects) {
    // An object without any outline cannot be placed; the others still count.
    const auto box = predictKinetBox(*object, time);
    if (box) predictions.push_back({*box, object->velocityX, object->velocityY});
  }
  for (const TrackedObjectDetection& detection : tracked->objects) updateTrackKinetOverlap(detection, predictions, time);
  overlappingTracks.advance(std::chrono::nanoseconds(time));
}

bool TrackKinetOverlapAnalyzer::hasTrackHadUniqueBoxes(int trackId) const {
  // Every tracked object has at least one box, so a minimum below 2 asks for nothing and switches
  // the check off.
  if (minUniqueTrackBoxes < 2) return true;
  const auto found = uniqueBoxes.find(trackId);
  return found != uniqueBoxes.end() && found->second.size() >= static_cast<std::size_t>(minUniqueTrackBoxes);
}

std::optional<ovk::Geometry::Box> TrackKinetOverlapAnalyzer::predictKinetBox(const ovk::Video::Object& object,
                                                                              std::int64_t timestampNs) {
  const ovk::Geometry::Polygon* outline = object.polygon ? object.polygon.get() : object.boundingBox.get();
  if (outline == nullptr || outline->getSize() == 0) return std::nullopt;
  // Both times are brought to microseconds and subtracted before the conversion to float, which
  // could not hold large timestamps exactly. A scene at 2,000,000,000 ns and an object at
  // 1,900,000 give 0.1 s, so a velocity of 0.5 shifts the box by 0.05. An object newer than the
  // scene is moved backwards.
  const float dt = static_cast<float>(timestampNs / 1000 - object.timestamp) / 1e6f;
  const float dx = object.velocityX * dt;
  const float dy = object.velocityY * dt;
  return ovk::Geometry::Box{outline->getMinX() + dx, outline->getMaxY() + dy, outline->getMaxX() + dx,
                            outline->getMinY() + dy};
}

float TrackKinetOverlapAnalyzer::calculateKinetOverlap(const TrackedObjectDetection& detection,
                                                       const std::vector<KinetPrediction>& predictions) {
  predictedScratch.clear();
  for (const KinetPrediction& prediction : predictions) {
    ovk::Geometry::Box overlap{};
    // Keeps the whole predicted box, as its part outside the track enlarges the union. Objects
    // that miss the track are left out and so cannot lower its ratio.
    if (BoxUtility::intersection(overlap, detection.box, prediction.box)) predictedScratch.push_back(prediction.box);
  }
  if (predictedScratch.empty()) return 0.0f;
  // One sweep gives both the union of the predictions and its part inside
  // the track's box (the union of the intersections).
  const auto [unionArea, intersectionArea] =
      BoxUtility::areasOfUnionAndWithin(predictedScratch, detection.box, intersectionScratch);
  // A track of area 0.04 and predictions covering 0.05, of which 0.03 lies inside the track, give
  // 0.03 / (0.04 + 0.05 - 0.03) = 0.5.
  return intersectionArea / (area(detection.box) + unionArea - intersectionArea);
}

void TrackKinetOverlapAnalyzer::updateTrackKinetOverlap(const TrackedObjectDetection& detection,
                                                        const std::vector<KinetPrediction>& predictions,
                                                        std::int64_t timestampNs) {
  // A box without area would spoil the ratio; leaving here also keeps the frame out of the track's
  // history and update count.
  if (area(detection.box) <= std::numeric_limits<float>::epsilon()) return;
  const float overlap = calculateKinetOverlap(detection, predictions);
  auto found = trackStates.find(detection.trackId);
  if (found == trackStates.end()) {
    TrackOverlapState fresh;
    // A circular buffer starts with capacity 0 and then drops whatever is pushed, so both
    // capacities are set before first use.
    fresh.overlapTimes.set_capacity(capacity(minNbrOverlaps));
    fresh.overlapHistory.set_capacity(capacity(longLivedTrackHistory));
    found = trackStates.emplace(detection.trackId, std::move(fresh)).first;
  }
  TrackOverlapState& state = found->second;
  state.overlapHistory.push_back(overlap);
  ++state.updateCount;

  float effective = overlap;
  // A long-lived track that is not human must also overlap on average, so one lucky frame is not
  // enough: a history of 0.1, 0.1 and 0.7 has mean 0.3, and 0.3 is what gets compared. The empty
  // check covers a history length of 0, where the mean would divide by zero.
  if (detection.className != "human" && state.updateCount >= longLivedTrackThreshold && !state.overlapHistory.empty()) {
    const float mean = std::accumulate(state.overlapHistory.begin(), state.overlapHistory.end(), 0.0f) /
                       static_cast<float>(state.overlapHistory.size());
    effective = std::min(overlap, mean);
  }
  const auto threshold = iou.find(fusionParentClass(detection.className));
  // A class without a configured threshold gets 1, which a ratio of at most 1 cannot exceed in the
  // strict comparisons below.
  const float minimum = threshold == iou.end() ? 1.0f : threshold->second;
  const bool confident = requireTrackConfidence ? detection.isTrackConfident : true;

  bool confirmed = false;
  if (minNbrOverlaps == 0) {
    confirmed = confident && minimum < effective;
  } else {
    // Only frames above the threshold leave a time, and they need not be consecutive: with
    // minNbrOverlaps 3, overlaps in frames 1, 5 and 9 fill the buffer at frame 9.
    if (minimum < overlap) state.overlapTimes.push_back(timestampNs);
    confirmed = !state.overlapTimes.empty() && timestampNs - state.overlapTimes.back() < overlapMemoryNs &&
                state.overlapTimes.full() && confident && minimum < effective;
  }
  if (confirmed && (hasTrackHadUniqueBoxes(detection.trackId) || detection.className == "human")) {
    overlappingTracks.insert(detection.trackId, std::chrono::nanoseconds(timestampNs));
    return;
  }
  // Only lost confidence withdraws a confirmation early; a track that merely fails to overlap now
  // keeps its earlier one until it expires.
  if (requireTrackConfidence && !detection.isTrackConfident) overlappingTracks.erase(detection.trackId);
}

void TrackKinetOverlapAnalyzer::updateUniqueTrackBoxes(const TrackedVodScene& scene) {
  if (minUniqueTrackBoxes < 2) return;
  const auto wanted = static_cast<std::size_t>(minUniqueTrackBoxes);
  for (const TrackedObjectDetection& detection : scene.objects) {
    std::vector<ovk::Geometry::Box>& boxes = uniqueBoxes[detection.trackId];
    if (boxes.size() >= wanted) continue;
    // A box is new when its overlap with each stored box is at most the limit: with 0.5, a ratio
    // of 0.7 is a repeat and 0.5 is distinct. The first box has nothing to match and is stored.
    const bool distinct = std::none_of(boxes.begin(), boxes.end(), [&](const ovk::Geometry::Box& stored) {
      return ovk::Geometry::intersectionOverUnion(stored, detection.box) > minUniqueTrackBoxIou;
    });
    if (distinct) boxes.push_back(detection.box);
  }
  pruneUniqueTrackBoxes(scene);
}

void TrackKinetOverlapAnalyzer::pruneUniqueTrackBoxes(const TrackedVodScene& scene) {
  std::set<int> present;
  for (const TrackedObjectDetection& detection : scene.objects) present.insert(detection.trackId);
  // Keeps the map from growing with every id ever seen; erase returns the next iterator because
  // the erased one is no longer valid.
  for (auto it = uniqueBoxes.begin(); it != uniqueBoxes.end();)
    it = present.count(it->first) ? std::next(it) : uniqueBoxes.erase(it);
}

}  // namespace scw
