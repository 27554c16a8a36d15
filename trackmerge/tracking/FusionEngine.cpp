/*
 * Fuses detector and tracker scenes of a channel into system tracks with ids of their own.
 * SceneSynchronizer queues both streams until a detector scene falls between two tracker scenes,
 * whose boxes it interpolates to the detector's time. Each cycle turns such a pair into two object
 * lists, associates them by box overlap, updates the SystemTrackSet and sends a FusedScene through
 * the callback. That set lives from cycle to cycle; its removed ids are cleared once a scene has
 * taken them. NN_FusionEngine keeps one NN_ChannelFusion per started channel, and
 * NN_FusionChannelAdapter connects it to the channel's messages.
 */
#include "trackmerge/tracking/FusionEngine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "ovk/geometry/Operations.h"
#include "ovk/sys/Log.h"
#include "trackmerge/core/Channel.h"
#include "trackmerge/tracking/FusionStatistics.h"

namespace trackmerge {

using ovk::Geometry::Box;

namespace {

// Times beyond this cannot be scaled between micro- and nanoseconds or
// subtracted from one another without overflow.
constexpr std::chrono::nanoseconds kTimeLimit{INT64_C(1) << 61};
// The cast rounds down to 2305843009213693 us, so an accepted microsecond time multiplied by 1000
// still lies within the nanosecond limit.
constexpr auto kTimeLimitUs = std::chrono::duration_cast<std::chrono::microseconds>(kTimeLimit);

// The longest step between two tracker scenes taken on trust.
constexpr std::chrono::seconds kLongestTrackerStep{1};

// Seconds in single precision, as the interpolation and the prediction take them.
using FloatSeconds = std::chrono::duration<float>;

// Top is the larger y in these boxes, so the height is top minus bottom.
float area(const Box& box) { return (box.right - box.left) * (box.top - box.bottom); }

// A box the analyzers can work with: finite, within kBoxBound and not
// inverted. Boxes reaching past the image edge are kept: the detector does
// not clamp them, and an object partly out of frame is normal.
bool isUsableBox(const Box& box) {
  // NaN needs its own test: it fails both range comparisons and would otherwise pass as in range.
  for (float value : {box.left, box.top, box.right, box.bottom}) {
    if (!std::isfinite(value) || value < -kBoxBound || value > kBoxBound) return false;
  }
  // Equal edges pass, so a box of zero width or height counts as usable.
  return box.left <= box.right && box.bottom <= box.top;
}

// The two overloads let one comparison take a bare id or an (id, position) entry on either side,
// as equal_range in getSyncedMessage needs.
int idOf(int id) { return id; }
int idOf(const std::pair<int, std::size_t>& entry) { return entry.first; }

ovk::Geometry::Polygon rectangle(const Box& box) {
  return ovk::Geometry::Polygon(box.left, box.right, box.bottom, box.top);
}

bool hasIn(const std::optional<FusedSceneObject>& object, const std::set<int>& ids) {
  return object && ids.count(object->id) != 0;
}

bool hasId(const std::optional<FusedSceneObject>& object, int id) { return object && object->id == id; }

// An id is announced as removed only if a scene has shown the track; receivers have not heard of
// the others. The iterator is invalid afterwards, so a caller walking the map must step past it
// first.
void removeTrack(SystemTrackSet& tracks, std::map<int, SystemTrack>::iterator it) {
  if (it->second.reported) tracks.removedTrackIds.insert(it->first);
  tracks.systemTracks.erase(it);
}

// The counter only rises, so a lower id means an older track, which the limit and the pruning rely
// on. The returned reference stays valid while other tracks come and go, as std::map does not move
// its elements.
SystemTrack& createTrack(SystemTrackSet& tracks) {
  const int id = tracks.nextTrackId++;
  SystemTrack& track = tracks.systemTracks[id];
  track.id = id;
  track.visible = true;
  return track;
}

// The tracks pending in the association, by the id of their detection and
// of their tracker object, each list in track id order. A pending track's
// objects keep their ids until it leaves pending, so the lists stay true
// for the tracks still pending.
class PendingTracks {
 public:
  // The index is taken once, here. Tracks created later are not in it, so an object that starts a
  // new track is not overwritten by another one of the same association.
  explicit PendingTracks(SystemTrackSet& tracks) : tracks(tracks) {
    for (auto& [id, track] : tracks.systemTracks) {
      pending.insert(id);
      if (track.detectionObject) byDetectionId[track.detectionObject->id].push_back(id);
      if (track.trackerObject) byTrackerId[track.trackerObject->id].push_back(id);
    }
  }

  // The first pending track, in id order, holding a detection object with
  // the id that the test accepts.
  template <typename Test>
  SystemTrack* withDetection(int id, Test test) {
    return first(byDetectionId, id, test);
  }
  template <typename Test>
  SystemTrack* withTracker(int id, Test test) {
    return first(byTrackerId, id, test);
  }
  void settle(int id) { pending.erase(id); }
  const std::set<int>& ids() const { return pending; }

 private:
  template <typename Test>
  SystemTrack* first(const std::unordered_map<int, std::vector<int>>& index, int objectId, Test test) {
    // Settled tracks stay in the lists and are skipped by the pending check. The lookup with at()
    // relies on no track being erased while an association is being stored.
    const auto found = index.find(objectId);
    if (found == index.end()) return nullptr;
    for (int id : found->second) {
      if (pending.count(id) == 0) continue;
      SystemTrack& track = tracks.systemTracks.at(id);
      if (test(track)) return &track;
    }
    return nullptr;
  }

  SystemTrackSet& tracks;
  std::set<int> pending;
  std::unordered_map<int, std::vector<int>> byDetectionId;
  std::unordered_map<int, std::vector<int>> byTrackerId;
};

bool any(const SystemTrack&) { return true; }

// A track keeps its other object. One holding detection 5 and tracker object 7 becomes
// tracker-only when 5 ends, and a new detection that pairs with 7 can then continue it under the
// same system id.
void forgetEndedObjects(SystemTrackSet& tracks, const std::set<int>& detectionDeletedIds,
                        const std::set<int>& trackerDeletedIds) {
  for (auto& [id, track] : tracks.systemTracks) {
    if (hasIn(track.detectionObject, detectionDeletedIds)) track.detectionObject.reset();
    if (hasIn(track.trackerObject, trackerDeletedIds)) track.trackerObject.reset();
  }
}

// The oldest tracks go once there are 1000.
void limitTrackCount(SystemTrackSet& tracks) {
  auto& all = tracks.systemTracks;
  // Removal stops at 999 tracks and starts at the lowest id. New tracks are added after this step,
  // so the count can pass 1000 until the next cycle.
  if (all.size() < 1000) return;
  ovk::log::write(LOG_WARNING, "Too many system tracks, removing old\n");
  while (all.size() >= 1000) removeTrack(tracks, all.begin());
}

// A track whose object is missing from this cycle's scene keeps it, no
// longer current, and turns invisible.
void markVanishedObjects(SystemTrackSet& tracks, const std::set<int>& vanishedDetectionIds,
                         const std::set<int>& vanishedTrackerIds) {
  // Invisible is provisional here: applyAssociation shows the track again if it receives a fresh
  // object. The cleared isCurrent lasts longer, and makes toObject pass over a stale detection in
  // favour of the tracker object.
  for (auto& [id, track] : tracks.systemTracks) {
    if (hasIn(track.detectionObject, vanishedDetectionIds)) {
      track.detectionObject->isCurrent = false;
      track.visible = false;
    }
    if (hasIn(track.trackerObject, vanishedTrackerIds)) {
      track.trackerObject->isCurrent = false;
      track.visible = false;
    }
  }
}

// Each object of the association is stored at most once, so it moves.
void settle(PendingTracks& pending, SystemTrack& track, std::pair<FusedSceneObject, FusedSceneObject>& pair) {
  track.detectionObject = std::move(pair.first);
  track.trackerObject = std::move(pair.second);
  track.visible = true;
  // For a track just created this erases nothing, as it was never pending.
  pending.settle(track.id);
}

// A pair goes to the track that holds both its objects; failing that, to
// one holding its detection, then to a tracker-only track holding its
// tracker object, else to a new track.
void storePairs(SystemTrackSet& tracks, PendingTracks& pending,
                std::vector<std::pair<FusedSceneObject, FusedSceneObject>>& pairs) {
  // These point into pairs, which must not be resized before the second pass is over.
  std::vector<std::pair<FusedSceneObject, FusedSceneObject>*> remaining;
  for (auto& pair : pairs) {
    // The exact matches of the whole list are settled first, so that a looser match cannot claim a
    // track whose own pair comes later in the list.
    SystemTrack* track = pending.withDetection(
        pair.first.id, [&](const SystemTrack& candidate) { return hasId(candidate.trackerObject, pair.second.id); });
    if (track) {
      settle(pending, *track, pair);
    } else {
      remaining.push_back(&pair);
    }
  }
  for (auto* pair : remaining) {
    // A detection's id outranks the tracker's. A track holding detection 5 and tracker object 7
    // that meets the pair 5 and 9 keeps its id and takes 9 in place of 7.
    SystemTrack* track = pending.withDetection(pair->first.id, any);
    if (!track) {
      // A track that still holds some other detection is not taken over, even if that detection
      // has vanished: only once its id has been reported as ended does the track become
      // tracker-only and open to a new detection.
      track = pending.withTracker(pair->second.id,
                                  [](const SystemTrack& candidate) { return !candidate.detectionObject; });
    }
    if (!track) track = &createTrack(tracks);
    settle(pending, *track, *pair);
  }
}

// A detection alone replaces both objects of the track holding it.
void storeUnmatchedDetections(SystemTrackSet& tracks, PendingTracks& pending,
                              std::vector<FusedSceneObject>& detections) {
  // The old tracker object goes because nothing in the tracker's scene pairs with this detection
  // any more. A second detection with the same id finds the track already settled and starts a
  // track of its own.
  for (FusedSceneObject& detection : detections) {
    SystemTrack* track = pending.withDetection(detection.id, any);
    if (!track) {
      createTrack(tracks).detectionObject = std::move(detection);
      continue;
    }
    track->detectionObject = std::move(detection);
    track->trackerObject.reset();
    track->visible = true;
    pending.settle(track->id);
  }
}

// A tracker object alone refreshes the track holding it. The refreshed
// tracks stay pending until every object is stored, so that a repeated
// tracker id refreshes the same track again rather than starting a new one.
void storeUnmatchedTrackerObjects(SystemTrackSet& tracks, PendingTracks& pending,
                                  std::vector<FusedSceneObject>& trackerObjects) {
  std::vector<int> refreshed;
  for (FusedSceneObject& tracker : trackerObjects) {
    // The track may also hold a detection, which stays in place so that the track can still be
    // found by it if the detector reports that id again.
    SystemTrack* track = pending.withTracker(tracker.id, any);
    if (!track) {
      // Two objects with the same new id each start a track here; pruneTracks then keeps at most
      // the older one.
      createTrack(tracks).trackerObject = std::move(tracker);
      continue;
    }
    track->trackerObject = std::move(tracker);
    track->visible = true;
    refreshed.push_back(track->id);
  }
  for (int id : refreshed) pending.settle(id);
}

// The association's objects stored in the tracks; a track that takes none
// turns invisible.
void applyAssociation(SystemTrackSet& tracks, ObjectAssociation& association) {
  // The order sets the priority: each step settles tracks that the next one can no longer take. A
  // tracker object therefore refreshes a track only if no pair and no lone detection has claimed
  // it.
  PendingTracks pending(tracks);
  storePairs(tracks, pending, association.pairs);
  storeUnmatchedDetections(tracks, pending, association.unmatchedDetectionObjects);
  storeUnmatchedTrackerObjects(tracks, pending, association.unmatchedTrackerObjects);
  for (int id : pending.ids()) tracks.systemTracks.at(id).visible = false;
}

void pruneTracks(SystemTrackSet& tracks) {
  auto& all = tracks.systemTracks;
  for (auto it = all.begin(); it != all.end();) {
    // Forgetting ended objects can leave a track with neither object, and such a track is removed
    // only here, after the association has had its chance to refill the others.
    if (!it->second.detectionObject && !it->second.trackerObject) {
      // The successor is fetched first, since removing the track invalidates its iterator.
      auto next = std::next(it);
      removeTrack(tracks, it);
      it = next;
    } else {
      ++it;
    }
  }
  // The remaining steps make sure that one tracker object does not stand for several tracker-only
  // tracks, or for one of them beside a fused track.
  std::map<int, std::vector<int>> trackerOnly;  // tracker object id to track ids
  for (const auto& [id, track] : all) {
    if (track.trackerObject && !track.detectionObject) trackerOnly[track.trackerObject->id].push_back(id);
  }
  std::vector<int> fused;
  for (const auto& [id, track] : all) {
    if (track.trackerObject && track.detectionObject) fused.push_back(id);
  }
  // A fused track wins over tracker-only ones whatever their age. If tracks 3 and 5 hold just
  // tracker object 7 and track 9 holds 7 with a detection, 3 and 5 go and 9 stays.
  for (int id : fused) {
    const auto fusedTrack = all.find(id);
    if (fusedTrack == all.end()) continue;
    const auto group = trackerOnly.find(fusedTrack->second.trackerObject->id);
    if (group == trackerOnly.end()) continue;
    for (int duplicate : group->second) {
      const auto it = all.find(duplicate);
      if (it != all.end()) removeTrack(tracks, it);
    }
    // Emptied so that another fused track with the same tracker object, and the loop below, find
    // nothing left to remove.
    group->second.clear();
  }
  // Without a fused track the oldest one stays: if 3, 5 and 9 all hold just tracker object 7, then
  // 5 and 9 go.
  for (const auto& [trackerId, ids] : trackerOnly) {
    bool first = true;
    for (int id : ids) {
      const auto it = all.find(id);
      if (it == all.end()) continue;
      if (first) {
        first = false;
        continue;
      }
      removeTrack(tracks, it);
    }
  }
}

}  // namespace

std::vector<SystemTrack> SystemTrackSet::copyTracks() const {
  // The copies come in ascending track id, the order of the map.
  std::vector<SystemTrack> copy;
  copy.reserve(systemTracks.size());
  for (const auto& [id, track] : systemTracks) copy.push_back(track);
  return copy;
}

namespace {

// The partner of a detection box among the tracker boxes that are its
// candidates (ascending), as findBestTrackerObject chooses it; the others
// overlap it nowhere and so neither pair nor cover.
std::optional<std::size_t> bestTrackerObject(const Box& box, const std::vector<Box>& trackerBoxes,
                                             const std::vector<FusedSceneObject>& trackerObjects,
                                             const std::vector<std::size_t>& candidates, std::set<int>& coveredIds) {
  // The comparison with the best so far is strict, so equal overlaps go to the candidate with the
  // lower index. Overlaps of 0.25, 0.4 and 0.4 choose the second one, and an overlap of exactly
  // 0.2 does not pair.
  float best = 0.0f;
  std::optional<std::size_t> partner;
  for (std::size_t index : candidates) {
    const Box& trackerBox = trackerBoxes[index];
    const float iou = ovk::Geometry::intersectionOverUnion(box, trackerBox);
    if (iou > 0.2f && iou > best) {
      best = iou;
      partner = index;
    }
    // This measures how much of the tracker box lies inside the detection, which IoU hides for
    // small boxes. A 0.1 by 0.1 box wholly inside a 0.5 by 0.5 detection has an IoU of only 0.04
    // and does not pair, but it is covered completely.
    if (ovk::Geometry::intersectionArea(box, trackerBox) / area(trackerBox) > 0.3f) {
      coveredIds.insert(trackerObjects[index].id);
    }
  }
  return partner;
}

// Box i belongs to object i; the partner indices depend on that.
std::vector<Box> boxesOf(const std::vector<FusedSceneObject>& objects) {
  std::vector<Box> boxes;
  boxes.reserve(objects.size());
  for (const FusedSceneObject& object : objects) boxes.push_back(shapeBox(object.shape));
  return boxes;
}

}  // namespace

std::optional<std::pair<FusedSceneObject, FusedSceneObject>> findBestTrackerObject(
    const FusedSceneObject& detectionObject, const std::vector<FusedSceneObject>& trackerObjects,
    std::set<int>& coveredIds) {
  // With a single detection no neighbour search is built; each tracker object is a candidate. Ids
  // are only added to coveredIds, so a caller can collect them over several calls.
  std::vector<std::size_t> every(trackerObjects.size());
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = i;
  const auto partner = bestTrackerObject(shapeBox(detectionObject.shape), boxesOf(trackerObjects), trackerObjects,
                                         every, coveredIds);
  if (!partner) return std::nullopt;
  return std::make_pair(detectionObject, trackerObjects[*partner]);
}

ObjectAssociation associateObjects(const std::vector<FusedSceneObject>& detectionObjects,
                                   const std::vector<FusedSceneObject>& trackerObjects) {
  // The other overload moves objects out of its arguments, so it is given copies and the caller's
  // lists stay whole.
  return associateObjects(std::vector<FusedSceneObject>(detectionObjects),
                          std::vector<FusedSceneObject>(trackerObjects));
}

ObjectAssociation associateObjects(std::vector<FusedSceneObject>&& detectionObjects,
                                   std::vector<FusedSceneObject>&& trackerObjects) {
  // Kept by id, not by position: once one tracker object pairs, any other with the same id is left
  // out of the unmatched list too.
  std::set<int> unpaired;
  for (const FusedSceneObject& trackerObject : trackerObjects) unpaired.insert(trackerObject.id);
  std::set<int> covered;
  // The boxes are measured before any object is moved; afterwards the shapes may be gone.
  const std::vector<Box> trackerBoxes = boxesOf(trackerObjects);
  OverlapCandidates neighbours;
  neighbours.build(trackerBoxes);
  std::vector<std::size_t> candidates;
  // Partners first, so that a tracker object standing in several pairs is
  // copied into all of them but the last, which takes it.
  std::vector<std::optional<std::size_t>> partners;
  partners.reserve(detectionObjects.size());
  // Counts the pairs each tracker object still has to serve. If object 0 is the best partner of
  // two detections its count is 2: the first pair gets a copy, and the second, which brings the
  // count to 0, takes the object itself.
  std::vector<int> pairsLeft(trackerObjects.size(), 0);
  for (const FusedSceneObject& detectionObject : detectionObjects) {
    const Box box = shapeBox(detectionObject.shape);
    neighbours.find(box, candidates);
    partners.push_back(bestTrackerObject(box, trackerBoxes, trackerObjects, candidates, covered));
    if (!partners.back()) continue;
    unpaired.erase(trackerObjects[*partners.back()].id);
    ++pairsLeft[*partners.back()];
  }
  ObjectAssociation association;
  association.pairs.reserve(detectionObjects.size());
  association.unmatchedDetectionObjects.reserve(detectionObjects.size());
  association.unmatchedTrackerObjects.reserve(trackerObjects.size());
  for (std::size_t i = 0; i < detectionObjects.size(); ++i) {
    if (!partners[i]) {
      association.unmatchedDetectionObjects.push_back(std::move(detectionObjects[i]));
      continue;
    }
    FusedSceneObject& partner = trackerObjects[*partners[i]];
    if (--pairsLeft[*partners[i]] == 0) {
      association.pairs.emplace_back(std::move(detectionObjects[i]), std::move(partner));
    } else {
      association.pairs.emplace_back(std::move(detectionObjects[i]), partner);
    }
  }
  // A paired object's id left unpaired, so every object taken here is whole.
  for (FusedSceneObject& trackerObject : trackerObjects) {
    // A covered tracker object without a pair is dropped, because a detection already accounts for
    // that part of the picture and a track of its own would show the same thing twice.
    if (unpaired.count(trackerObject.id) && !covered.count(trackerObject.id)) {
      association.unmatchedTrackerObjects.push_back(std::move(trackerObject));
    }
  }
  // The caller gets empty lists back instead of lists of moved-from objects.
  detectionObjects.clear();
  trackerObjects.clear();
  return association;
}

FusedSceneObject toObject(const SystemTrack& track) {
  FusedSceneObject object;
  object.isCurrent = true;
  // This value does not leave the function, as the track's id replaces it below. If the detection
  // is stale and there is no tracker object, the result is blank apart from that id.
  object.id = -1;
  if (!track.visible) ovk::log::write(LOG_WARNING, "toObject got invisible system track\n");
  // A current detection is preferred for what the tracker does not supply, such as classes and
  // colors. Once it has vanished, the tracker object gives the fresher position.
  if (track.detectionObject && track.detectionObject->isCurrent) {
    object = *track.detectionObject;
  } else if (track.trackerObject) {
    object = *track.trackerObject;
  }
  object.id = track.id;
  return object;
}

void updateSystemTracks(SystemTrackSet& tracks, const ObjectAssociation& association,
                        const std::set<int>& detectionDeletedIds, const std::set<int>& trackerDeletedIds,
                        const std::set<int>& vanishedDetectionIds, const std::set<int>& vanishedTrackerIds) {
  // The association is copied because storing it moves its objects into the tracks.
  updateSystemTracks(tracks, ObjectAssociation(association), detectionDeletedIds, trackerDeletedIds,
                     vanishedDetectionIds, vanishedTrackerIds);
}

void updateSystemTracks(SystemTrackSet& tracks, ObjectAssociation&& association,
                        const std::set<int>& detectionDeletedIds, const std::set<int>& trackerDeletedIds,
                        const std::set<int>& vanishedDetectionIds, const std::set<int>& vanishedTrackerIds) {
  // The order matters. Ended objects go first so that nothing matches their ids, vanished ones are
  // marked before the association can make their tracks visible again, and pruning comes last,
  // when the final holders of each object are known.
  forgetEndedObjects(tracks, detectionDeletedIds, trackerDeletedIds);
  limitTrackCount(tracks);
  markVanishedObjects(tracks, vanishedDetectionIds, vanishedTrackerIds);
  applyAssociation(tracks, association);
  pruneTracks(tracks);
}

FusedScene buildFusedScene(int channel, std::int64_t timestamp, SystemTrackSet& tracks) {
  FusedScene scene;
  scene.channel = channel;
  scene.timestamp = timestamp;
  // Copied, not taken: the caller clears the set once the scene has been sent, or the same ids
  // would be announced again.
  scene.deletedIds = tracks.removedTrackIds;
  scene.objects.reserve(static_cast<std::size_t>(
      std::count_if(tracks.systemTracks.begin(), tracks.systemTracks.end(),
                    [](const auto& entry) { return entry.second.visible; })));
  // Invisible tracks are walked as well, since the renaming below changes the stored detection and
  // not just the published copy.
  for (auto& [id, track] : tracks.systemTracks) {
    bool head = false;
    if (track.detectionObject) {
      FusedSceneObject& object = *track.detectionObject;
      for (ClassScore& candidate : object.classes) {
        // A head becomes a face unless there is no visibility score or the face is clearly hidden.
        // Scores of 0.2 visible and 0.8 not visible give 0.8 / 1.0 = 0.8, at least 0.7, so it
        // stays a head; 0.4 and 0.6 give 0.6, so it becomes a face. With two zeros the quotient is
        // NaN, the test fails and it becomes a face.
        if (candidate.name != "human_head") continue;
        if (!object.faceVisibility || !object.faceVisibility->visible) break;
        const float visible = *object.faceVisibility->visible;
        if (object.faceVisibility->nonVisible) {
          const float nonVisible = *object.faceVisibility->nonVisible;
          if (visible <= nonVisible && nonVisible / (visible + nonVisible) >= 0.7f) break;
        }
        candidate.name = "human_face";
      }
      head = std::any_of(object.classes.begin(), object.classes.end(),
                         [](const ClassScore& candidate) { return candidate.name == "human_head"; });
    }
    // A track whose stored detection is still a head is held back, even when its fresh object is
    // the tracker's. It stays in the set and can be published in a later cycle.
    if (!track.visible || head) continue;
    scene.objects.push_back(toObject(track));
    // From here on the removal of this track has to be announced, which removeTrack decides by
    // this flag.
    track.reported = true;
  }
  return scene;
}

FusedSceneObject toDetectionObject(int id, const VodDetection& detection, const MotionEvidence& evidence,
                                   std::int64_t timestamp) {
  FusedSceneObject object;
  object.id = id;
  object.timestamp = timestamp;
  object.velocity[0] = evidence.velocity.first;
  object.velocity[1] = evidence.velocity.second;
  object.shape = rectangle(detection.box);
  // The set exists even when it stays empty, so a detection's object has tags in either case,
  // unlike a tracker object.
  object.tags.emplace();
  if (evidence.confident) object.tags->insert("trackIsConfident");
  // Without a class list the detection's single class and score stand in, so the object has at
  // least one class.
  if (!detection.classes.empty()) {
    object.classes = detection.classes;
  } else {
    object.classes.push_back(ClassScore{detection.className, detection.score});
  }
  // One kind of evidence is enough. An object with none is taken out of the scene by
  // takeSyncedScenes before the association.
  object.hasMotion = evidence.kinetOverlap || evidence.velocityConfirmed || evidence.travelConfirmed;
  object.colors = detection.colors;
  // Two empty color lists count as no clothing colors, so that a reader need not tell the two
  // cases apart.
  if (detection.clothingColors && (!detection.clothingColors->upper.empty() || !detection.clothingColors->lower.empty())) {
    object.clothingColors = detection.clothingColors;
  }
  object.faceVisibility = detection.faceVisibility;
  object.isCurrent = true;
  return object;
}

FusedScene buildTrackerScene(const KinetScene& scene) {
  FusedScene fused;
  fused.channel = scene.channel;
  fused.timestamp = scene.timestamp.count();  // microseconds, as the tracker's
  fused.deletedIds = scene.deletedIds;
  fused.merges = scene.merges;
  fused.splits = scene.splits;
  fused.objects.reserve(scene.objects.size());
  for (const KinetObject& kinetObject : scene.objects) {
    FusedSceneObject object;
    object.id = kinetObject.id;
    object.timestamp = kinetObject.timestamp.count();
    object.velocity[0] = kinetObject.velocity[0];
    object.velocity[1] = kinetObject.velocity[1];
    object.shape = *kinetObject.shape.clone();
    // Tracker objects count as moving without further evidence; the motion filter applies to
    // detections alone.
    object.hasMotion = true;
    object.isCurrent = true;
    fused.objects.push_back(std::move(object));
  }
  return fused;
}

KinetScene predictKinetScene(const KinetScene& scene, std::chrono::microseconds time) {
  KinetScene predicted = scene;
  predicted.objects.clear();
  // The difference is negative for a time before the scene, and the objects then move backwards
  // along their velocity.
  const float dt = FloatSeconds(time - scene.timestamp).count();
  for (const KinetObject& object : scene.objects) {
    std::vector<ovk::Geometry::PointType<float>> points;
    for (int i = 0; i < object.shape.getSize(); ++i) {
      const auto& point = object.shape[i];
      // Each point is clamped on its own, so a shape leaving the range is squashed against its
      // edge. A box from x 0.8 to 0.9 moving 0.5 a second is at 1.3 to 1.4 after one second; both
      // edges become 1.0.
      points.push_back({std::clamp(point.x + object.velocity[0] * dt, -1.0f, 1.0f),
                        std::clamp(point.y + object.velocity[1] * dt, -1.0f, 1.0f)});
    }
    KinetObject moved = object;
    moved.shape = ovk::Geometry::Polygon(std::move(points));
    moved.timestamp = object.timestamp + std::chrono::duration_cast<std::chrono::microseconds>(FloatSeconds(dt));
    // Drops the shapes that clamping has flattened to nothing. Written as a negation, the test
    // also drops an area that is NaN.
    if (!(moved.shape.getArea() > 0.0)) continue;
    predicted.objects.push_back(std::move(moved));
  }
  return predicted;
}

// Both bounds are exclusive, so two accepted times differ by less than 2^62 ns, which fits in 64
// bits.
bool SceneSynchronizer::isUsableTime(std::chrono::nanoseconds time) { return time > -kTimeLimit && time < kTimeLimit; }

// Checked in microseconds: a tracker time beyond the limit would overflow
// when scaled.
bool SceneSynchronizer::isUsableTime(std::chrono::microseconds time) {
  return time > -kTimeLimitUs && time < kTimeLimitUs;
}

template <typename Scene>
void SceneQueue<Scene>::push(std::shared_ptr<const Scene> scene) {
  const Time time = scene->timestamp;
  // Becomes the index of the first queued scene later than this one; a scene with an equal time
  // stays ahead of it. With 10, 20 and 90 queued, a scene at 30 gives index 2. The scene before
  // it, 20, is not later than 30, so 90 is dropped and its ended ids pass to 30.
  std::size_t later = entries.size();
  while (later > 0 && entries[later - 1].scene->timestamp > time) --later;
  if (later < entries.size()) {
    // At the front of the queue the last scene that left takes the place of the one before. If
    // that one is later than the new scene, nothing is dropped and the new scene goes to the back,
    // out of time order.
    const std::optional<Time> before = later > 0 ? std::optional<Time>(entries[later - 1].scene->timestamp) : lastLeft;
    // This scene goes on from the one before them, so they were ahead of
    // their stream; held, they would keep the other stream's scenes from
    // pairing. Otherwise this one is behind and pairs as it can.
    if (!before || *before <= time) {
      for (auto it = entries.begin() + static_cast<std::ptrdiff_t>(later); it != entries.end(); ++it) {
        following.insert(it->endedIds.begin(), it->endedIds.end());
      }
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(later), entries.end());
    }
  }
  // Room is made before the entry is built: when the scene leaving is the only one queued, its
  // ended ids land in following, which the new entry then takes.
  if (entries.size() >= SceneSynchronizer::kMaxScenes) popFront();
  Entry entry{std::move(scene), std::move(following)};
  // A moved-from set has no specified content, so it is emptied explicitly.
  following.clear();
  entry.endedIds.insert(entry.scene->deletedIds.begin(), entry.scene->deletedIds.end());
  entries.push_back(std::move(entry));
}

template <typename Scene>
void SceneQueue<Scene>::refuse(const Scene& scene) {
  // Of a refused scene just the ended ids survive; the next scene pushed carries them, so that the
  // tracks concerned still end.
  following.insert(scene.deletedIds.begin(), scene.deletedIds.end());
}

template <typename Scene>
void SceneQueue<Scene>::popFront() {
  // The queue must not be empty. The ended ids move to the next scene, or wait in following for
  // one, so dropping a scene does not lose an ending.
  Entry& oldest = entries.front();
  lastLeft = oldest.scene->timestamp;
  std::set<int>& next = entries.size() > 1 ? entries[1].endedIds : following;
  next.insert(oldest.endedIds.begin(), oldest.endedIds.end());
  entries.pop_front();
}

template <typename Scene>
std::set<int> SceneQueue<Scene>::takeEndedIds(std::size_t index) {
  // The entry is left with no ids. A tracker scene can stay queued for several pairs, and this way
  // its endings are reported with the first of them only.
  return std::exchange(entries[index].endedIds, {});
}

// The member templates are defined in this source file, so the two queues in use are instantiated
// here for other files to link against.
template class SceneQueue<KinetScene>;
template class SceneQueue<VodScene>;

void SceneSynchronizer::updateWithKinet(std::shared_ptr<const KinetScene> scene) {
  if (!isUsableTime(scene->timestamp)) {
    kinetScenes.refuse(*scene);
    return;
  }
  kinetScenes.push(std::move(scene));
}

void SceneSynchronizer::updateWithVodScene(std::shared_ptr<const VodScene> scene) {
  if (!isUsableTime(scene->timestamp)) {
    vodScenes.refuse(*scene);
    return;
  }
  vodScenes.push(std::move(scene));
}

bool SceneSynchronizer::isSyncedMessageReady() const {
  if (vodScenes.empty() || kinetScenes.size() < 2) return false;
  const std::chrono::nanoseconds time = vodScenes[0].timestamp;
  // The interval is half open: a detector scene at the exact time of a tracker scene pairs with
  // that one as the earlier of the two. The two tracker times therefore differ, and the
  // interpolation cannot divide by zero.
  if (!(kinetScenes[0].timestamp <= time && time < kinetScenes[1].timestamp)) return false;
  // The tracker sends several scenes a second: a newest one that far past
  // the one before it may be ahead of its stream, and pairs only once the
  // next one shows it is not (or it leaves).
  return kinetScenes.size() > 2 || kinetScenes[1].timestamp - kinetScenes[0].timestamp <= kLongestTrackerStep;
}

std::optional<SyncedScenes> SceneSynchronizer::getSyncedMessage() {
  // Tracker scenes go once the oldest detector scene can pair past them: one
  // it cannot pair yet may prove ahead of its stream and leave.
  auto pairablePast = [this](std::chrono::nanoseconds time) {
    for (std::size_t i = 1; i < kinetScenes.size(); ++i) {
      if (kinetScenes[i].timestamp > time) return true;
    }
    return false;
  };
  // With tracker scenes at 0, 100 and 200 ms and a detector scene at 150, the one at 0 leaves and
  // 100 and 200 remain as the pair. A detector scene at 250 removes nothing yet.
  if (!vodScenes.empty() && pairablePast(vodScenes[0].timestamp)) {
    while (kinetScenes.size() >= 2 && vodScenes[0].timestamp >= kinetScenes[1].timestamp) kinetScenes.popFront();
  }
  // Detector scenes older than the oldest tracker scene can no longer be interpolated and leave,
  // handing their ended ids on.
  while (!kinetScenes.empty() && !vodScenes.empty()) {
    if (vodScenes[0].timestamp >= kinetScenes[0].timestamp) break;
    vodScenes.popFront();
  }
  if (!isSyncedMessageReady()) return std::nullopt;
  std::shared_ptr<const VodScene> vod = vodScenes.front();
  // The ids must be taken before the scene leaves, or popFront would hand them to the next
  // detector scene as well.
  std::set<int> vodEnded = vodScenes.takeEndedIds(0);
  vodScenes.popFront();
  // The queued scene is shared and const, so it is copied only when ids inherited from dropped
  // scenes have to be added.
  if (vodEnded != vod->deletedIds) {
    auto withFollowing = std::make_shared<VodScene>(*vod);
    withFollowing->deletedIds = std::move(vodEnded);
    vod = std::move(withFollowing);
  }
  // References into the queue: no tracker scene may be popped while they are in use.
  const KinetScene& k0 = kinetScenes[0];
  const KinetScene& k1 = kinetScenes[1];
  // The share of the way from the earlier tracker scene to the later: 150 between 100 and 200 ms
  // gives 0.5. The times are subtracted as integers before the change to float, which would lose
  // the small difference between large values.
  const float alpha =
      FloatSeconds(vod->timestamp - k0.timestamp).count() / FloatSeconds(k1.timestamp - k0.timestamp).count();
  auto interpolated = std::make_shared<KinetScene>();
  interpolated->channel = k0.channel;
  interpolated->timestamp = std::chrono::duration_cast<std::chrono::microseconds>(vod->timestamp);
  // Endings of the later tracker scene are taken already now, as its objects shape this result.
  // When it becomes the earlier one of the next pair, its ids are gone and are not repeated.
  interpolated->deletedIds = kinetScenes.takeEndedIds(0);
  interpolated->deletedIds.merge(kinetScenes.takeEndedIds(1));
  auto mix = [alpha](float a, float b) { return a + (b - a) * alpha; };
  // K1's objects by id (then position), so that each of K0's finds its
  // partners, in K1's order, without a pass over all of them.
  std::vector<std::pair<int, std::size_t>> laterById;
  laterById.reserve(k1.objects.size());
  for (std::size_t i = 0; i < k1.objects.size(); ++i) laterById.emplace_back(k1.objects[i].id, i);
  std::sort(laterById.begin(), laterById.end());
  interpolated->objects.reserve(std::min(k0.objects.size(), k1.objects.size()));
  for (const KinetObject& first : k0.objects) {
    // An object missing from either scene has no position between them and is left out. The search
    // by id alone works on this list because it is sorted by id first and position second.
    const auto partners = std::equal_range(laterById.begin(), laterById.end(), first.id,
                                           [](const auto& a, const auto& b) { return idOf(a) < idOf(b); });
    for (auto partner = partners.first; partner != partners.second; ++partner) {
      const KinetObject& second = k1.objects[partner->second];
      const Box a = shapeBox(first.shape);
      const Box b = shapeBox(second.shape);
      // Each edge is interpolated separately, so a left edge going from 0.2 to 0.6 stands at 0.4
      // for alpha 0.5. The outline is reduced to its bounding box, as two polygons need not have
      // matching points.
      const Box box{mix(a.left, b.left), mix(a.top, b.top), mix(a.right, b.right), mix(a.bottom, b.bottom)};
      KinetObject object;
      object.id = first.id;
      object.velocity[0] = first.velocity[0];
      object.velocity[1] = first.velocity[1];
      object.timestamp = interpolated->timestamp;
      object.shape = rectangle(box);
      interpolated->objects.push_back(std::move(object));
    }
  }
  return SyncedScenes{std::move(interpolated), std::move(vod)};
}

NN_ChannelFusion::NN_ChannelFusion(const NN_FusionConfig& config, FusedSceneCallback onFusedScene, int channel)
    : onFusedScene(std::move(onFusedScene)),
      overlapFilter(config.trackOverlapFilterConfig),
      motionAnalyzer(config.trackVelocityEstimatorConfig, config.trackTravelDistanceAnalyzerConfig),
      kinetOverlapAnalyzer(config.trackKinetOverlapAnalyzerConfig),
      channel(channel) {
  // Both views hold -1 until the first synchronized pair replaces them.
  trackerScene.channel = -1;
  detectionScene.channel = -1;
}

void NN_ChannelFusion::update(const std::shared_ptr<Message>& message) {
  // Messages of other types match neither cast and are ignored, as is a null pointer.
  if (const auto* kinet = dynamic_cast<const KinetSceneMessage*>(message.get())) {
    handleKinetSceneMessage(*kinet);
  } else if (const auto* vod = dynamic_cast<const VodSceneMessage*>(message.get())) {
    handleVodSceneMessage(*vod);
  }
}

void NN_ChannelFusion::handleKinetSceneMessage(const KinetSceneMessage& message) {
  // The message may have other receivers, so the filtering below works on a copy.
  auto scene = std::make_shared<KinetScene>(message.getScene());
  // Objects the analyzers cannot measure are left out rather than guessed at.
  scene->objects.erase(std::remove_if(scene->objects.begin(), scene->objects.end(),
                                      [](const KinetObject& object) {
                                        return object.shape.getSize() == 0 || !isUsableBox(shapeBox(object.shape)) ||
                                               !std::isfinite(object.velocity[0]) ||
                                               !std::isfinite(object.velocity[1]) ||
                                               !SceneSynchronizer::isUsableTime(object.timestamp);
                                      }),
                       scene->objects.end());
  // A scene refused for its time still passes its ended ids on.
  synchronizer.updateWithKinet(std::move(scene));
  // One scene can release several pairs. If detector scenes at 120, 150 and 180 ms wait behind a
  // tracker scene at 100, the one at 200 lets all three through, one per cycle.
  while (runCycle()) {
  }
}

void NN_ChannelFusion::handleVodSceneMessage(const VodSceneMessage& message) {
  auto scene = std::make_shared<VodScene>(message.getScene());
  // A scene refused for its time reaches neither analyzer, but the
  // synchronizer passes its ended ids on.
  if (SceneSynchronizer::isUsableTime(scene->timestamp)) {
    scene->detections.erase(
        std::remove_if(scene->detections.begin(), scene->detections.end(),
                       [](const VodDetection& detection) { return !isUsableBox(detection.box); }),
        scene->detections.end());
    // The filter is updated first because the motion analyzer reads it. Both see the scenes as
    // they arrive, not when they pair, so their findings can be newer than the detector scene a
    // cycle is working on.
    overlapFilter.update(*scene);
    motionAnalyzer.update(*scene, overlapFilter);
  }
  synchronizer.updateWithVodScene(std::move(scene));
  while (runCycle()) {
  }
}

FusedScene NN_ChannelFusion::buildDetectionScene(const VodScene& scene) const {
  FusedScene fused;
  fused.channel = scene.channel;
  fused.timestamp = std::chrono::duration_cast<std::chrono::microseconds>(scene.timestamp).count();
  fused.deletedIds = scene.deletedIds;
  fused.objects.reserve(scene.detections.size());
  for (const VodDetection& detection : scene.detections) {
    MotionEvidence evidence;
    // The analyzers are asked by detection id. The tracker overlap reflects this very pair only
    // because takeSyncedScenes has analyzed it just before.
    evidence.kinetOverlap = kinetOverlapAnalyzer.doesKinetOverlapWithTrack(detection.id);
    evidence.velocityConfirmed = motionAnalyzer.isMotionConfirmedByVelocity(detection.id);
    evidence.travelConfirmed = motionAnalyzer.isMotionConfirmedByTravelDistance(detection.id);
    evidence.confident = detection.status == kConfidentStatus;
    evidence.velocity = motionAnalyzer.getTrackVelocity(detection.id);
    fused.objects.push_back(toDetectionObject(detection.id, detection, evidence, fused.timestamp));
  }
  return fused;
}

bool NN_ChannelFusion::takeSyncedScenes() {
  std::optional<SyncedScenes> scenes = synchronizer.getSyncedMessage();
  if (!scenes) return false;
  kinetOverlapAnalyzer.analyzeSyncedMessage(*scenes);
  detectionScene = buildDetectionScene(*scenes->vodScene);
  auto& objects = detectionScene.objects;
  // A detection without motion is treated like one missing from the scene: a track holding it sees
  // it vanish, and a tracker object at the same place is no longer paired with it or covered by
  // it.
  objects.erase(std::remove_if(objects.begin(), objects.end(),
                               [](const FusedSceneObject& object) { return !object.hasMotion; }),
                objects.end());
  trackerScene = buildTrackerScene(*scenes->kinetScene);
  return true;
}

bool NN_ChannelFusion::runCycle() {
  if (!takeSyncedScenes()) return false;
  // Starts with the ids the tracks hold and strikes out those seen again: held 3 and 5 with a
  // scene of 5 and 8 leaves 3. This must come before the association, which empties both object
  // lists.
  std::set<int> vanishedDetectionIds;
  std::set<int> vanishedTrackerIds;
  for (const auto& [id, track] : tracks.systemTracks) {
    if (track.detectionObject) vanishedDetectionIds.insert(track.detectionObject->id);
    if (track.trackerObject) vanishedTrackerIds.insert(track.trackerObject->id);
  }
  for (const FusedSceneObject& object : detectionScene.objects) vanishedDetectionIds.erase(object.id);
  for (const FusedSceneObject& object : trackerScene.objects) vanishedTrackerIds.erase(object.id);
  // The objects go on into the system tracks; of the two views only their
  // times and ended ids are read after this.
  updateSystemTracks(tracks, associateObjects(std::move(detectionScene.objects), std::move(trackerScene.objects)),
                     detectionScene.deletedIds, trackerScene.deletedIds, vanishedDetectionIds,
                     vanishedTrackerIds);
  dispatchFusedScene(buildFusedScene(channel, detectionScene.timestamp, tracks));
  // Cleared only after buildFusedScene has copied the ids, so each removal is announced in a
  // single scene.
  tracks.removedTrackIds.clear();
  return true;
}

void NN_ChannelFusion::dispatchFusedScene(FusedScene scene) { onFusedScene(std::move(scene)); }

NN_FusionEngine::NN_FusionEngine(const NN_FusionConfig& config, NN_ChannelFusion::FusedSceneCallback onFusedScene)
    : config(config), onFusedScene(std::move(onFusedScene)) {}

void NN_FusionEngine::startChannel(int channel) {
  // Starting a channel that is already running replaces its fusion, and with it the queued scenes
  // and the tracks.
  channels[channel] = std::make_unique<NN_ChannelFusion>(config, onFusedScene, channel);
}

void NN_FusionEngine::stopChannel(int channel) { channels.erase(channel); }

// The channel named in the scene decides where it goes. A scene for a channel that is not started
// is dropped by the handlers below.
void NN_FusionEngine::route(const std::shared_ptr<Message>& message) {
  if (const auto* kinet = dynamic_cast<const KinetSceneMessage*>(message.get())) {
    handleKinetSceneMessage(message, kinet->getScene());
  } else if (const auto* vod = dynamic_cast<const VodSceneMessage*>(message.get())) {
    handleVodSceneMessage(message, vod->getScene());
  }
}

void NN_FusionEngine::handleKinetSceneMessage(const std::shared_ptr<Message>& message, const KinetScene& scene) {
  const auto it = channels.find(scene.channel);
  if (it != channels.end()) it->second->update(message);
}

void NN_FusionEngine::handleVodSceneMessage(const std::shared_ptr<Message>& message, const VodScene& scene) {
  const auto it = channels.find(scene.channel);
  if (it != channels.end()) it->second->update(message);
}

NN_FusionChannelAdapter::NN_FusionChannelAdapter(const NN_FusionConfig& config)
    : engine(config, [this](FusedScene scene) { sendFusedScene(std::move(scene)); }) {}

void NN_FusionChannelAdapter::onStart(int channel) { engine.startChannel(channel); }

void NN_FusionChannelAdapter::onStop(int channel) {
  // The channel stops first, so that its fusion is gone before its statistics are removed and
  // cannot add to them again.
  engine.stopChannel(channel);
  FusionStatistics::instance().removeChannel(channel);
}

std::vector<ReceiverType> NN_FusionChannelAdapter::dependencies() const {
  return {typeid(VodChannelAdapter), typeid(KinetChannelAdapter)};
}

void NN_FusionChannelAdapter::receive(const std::shared_ptr<Message>& message) { engine.route(message); }

void NN_FusionChannelAdapter::sendFusedScene(FusedScene scene) {
  Channel::sendMessage(std::make_shared<FusedSceneMessage>(std::move(scene)));
}

}  // namespace trackmerge
