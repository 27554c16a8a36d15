/*
 * Tests the path from detector and tracker scenes to fused scenes, first stage by stage and then
 * as a whole. Detection and tracker objects are associated by overlap, the association updates a
 * set of system tracks with ids of their own, and the visible tracks are built into a fused scene.
 * Before that, SceneSynchronizer pairs each detector scene with tracker scenes around its time and
 * carries along the ids of ended objects. The later tests drive these stages through
 * NN_FusionEngine and NN_ChannelFusion, where scenes must arrive in a realistic order, since a
 * pair forms only once a later tracker scene is there. Small builders make the inputs, and most
 * tests run a table of named rows.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ovk/sys/Log.h"
#include "trackmerge/tracking/FusionEngine.h"
#include "trackmerge/tracking/FusionStatistics.h"

namespace trackmerge {

namespace {

using ovk::Geometry::Box;

// Box lists left, top, right, bottom, while this Polygon constructor takes left, right, bottom,
// top, so the fields are passed by name. The object is marked current, as if just observed; tests
// of stale objects clear the flag themselves.
FusedSceneObject object(int id, Box box) {
  FusedSceneObject o;
  o.id = id;
  o.shape = ovk::Geometry::Polygon(box.left, box.right, box.bottom, box.top);
  o.isCurrent = true;
  return o;
}

// Keeps the order and any repeated ids, so comparing the results also checks the order in which
// objects come out.
std::vector<int> ids(const std::vector<FusedSceneObject>& objects) {
  std::vector<int> result;
  for (const auto& o : objects) result.push_back(o.id);
  return result;
}

std::vector<std::pair<int, int>> ids(const std::vector<std::pair<FusedSceneObject, FusedSceneObject>>& pairs) {
  std::vector<std::pair<int, int>> result;
  for (const auto& p : pairs) result.emplace_back(p.first.id, p.second.id);
  return result;
}

// Gives the boxes in list order, for comparisons where equal ids alone could hide a changed or
// emptied shape.
std::vector<Box> shapes(const std::vector<FusedSceneObject>& objects) {
  std::vector<Box> result;
  for (const auto& o : objects) result.push_back(shapeBox(o.shape));
  return result;
}

// In the order left, top, right, bottom, with y growing upward: the square from 0 to 1 on both
// axes, of area 1, which makes the IoU values in the rows easy to work out.
const Box kUnit{0, 1, 1, 0};

// In the first row the tracker box has area 0.2 inside a unit detection: the IoU is 0.2 / 1 = 0.2,
// which is not enough for a pair, yet the box is wholly covered and so is not reported as
// unmatched. With the roles swapped the IoU is the same, but the tracker box sticks out and stays
// unmatched. In the third row object 12 wins by IoU 1 against 0.5; equal values are decided in the
// row after it, where the first in the list wins.
TEST(AssociateObjects, Rows) {
  const struct {
    const char* name;
    std::vector<FusedSceneObject> detections;
    std::vector<FusedSceneObject> trackers;
    std::vector<std::pair<int, int>> pairs;
    std::vector<int> unmatchedDetections;
    std::vector<int> unmatchedTrackers;
  } rows[] = {
      {"IoU exactly 0.2 does not pair (and covers)", {object(1, kUnit)}, {object(10, Box{0, 1, 0.2f, 0})}, {}, {1}, {}},
      {"IoU 0.2 of an uncovered box", {object(1, Box{0, 1, 0.2f, 0})}, {object(10, kUnit)}, {}, {1}, {10}},
      {"ties go to the earlier tracker object",
       {object(1, kUnit)},
       {object(10, Box{0, 1, 0.5f, 0}), object(11, Box{0.5f, 1, 1, 0}), object(12, kUnit)},
       {{1, 12}},
       {},
       {}},
      {"equal IoU, the first wins",
       {object(1, kUnit)},
       {object(10, Box{0, 1, 0.5f, 0}), object(11, Box{0.5f, 1, 1, 0})},
       {{1, 10}},
       {},
       {}},
      {"small covered box is dropped",
       {object(1, kUnit)},
       {object(10, Box{0.1f, 0.2f, 0.2f, 0.1f}), object(11, Box{2, 3, 3, 2})},
       {},
       {1},
       {11}},
      {"one tracker object in two pairs",
       {object(1, Box{0, 1, 1, 0}), object(2, Box{0.5f, 1, 1.5f, 0})},
       {object(10, Box{0.25f, 1, 1.25f, 0})},
       {{1, 10}, {2, 10}},
       {},
       {}},
      {"no tracker objects", {object(1, kUnit), object(2, kUnit)}, {}, {}, {1, 2}, {}},
  };
  // For the row with two pairs, the tracker box spans 0.25 to 1.25 and the detections 0 to 1 and
  // 0.5 to 1.5. Each overlap is 0.75 and each union 1.25, so both have IoU 0.6 and both pair with
  // object 10: a pair does not use up its tracker object.
  for (const auto& row : rows) {
    const ObjectAssociation association = associateObjects(row.detections, row.trackers);
    EXPECT_EQ(ids(association.pairs), row.pairs) << row.name;
    EXPECT_EQ(ids(association.unmatchedDetectionObjects), row.unmatchedDetections) << row.name;
    EXPECT_EQ(ids(association.unmatchedTrackerObjects), row.unmatchedTrackers) << row.name;
  }
}

// Crowded random scenes, some boxes past the edge, duplicate ids: the
// association equals the literal pass of every detection over every tracker
// object (findBestTrackerObject).
TEST(AssociateObjects, SameAsEveryDetectionAgainstEveryTrackerObject) {
  // The fixed seed starts the generator from the same state in each run, so a failing round number
  // can be looked at again.
  std::mt19937 random(7);
  auto uniform = [&](float low, float high) { return std::uniform_real_distribution<float>(low, high)(random); };
  for (int round = 0; round < 40; ++round) {
    auto objects = [&](int count, int firstId) {
      std::vector<FusedSceneObject> result;
      for (int i = 0; i < count; ++i) {
        const float x = uniform(-1.1f, 1.0f), y = uniform(-1.1f, 1.0f);
        // Odd rounds allow widths up to 0.6, which gives heavy overlap; even rounds stay at 0.1 or
        // less, so that more boxes remain unmatched.
        const float w = uniform(0.0f, round % 2 ? 0.6f : 0.1f), h = uniform(0.0f, 0.3f);
        // Ids are drawn with repeats from firstId up to firstId + count - 1, for example 1 to 5
        // for the first detections. The largest detection list has 5 + 39 * 3 = 122 objects, so
        // detection ids never reach the tracker range that starts at 1000.
        result.push_back(object(firstId + static_cast<int>(random() % static_cast<unsigned>(count)), Box{x, y + h, x + w, y}));
      }
      return result;
    };
    const std::vector<FusedSceneObject> detections = objects(5 + round * 3, 1);
    const std::vector<FusedSceneObject> trackers = objects(5 + round * 4, 1000);
    // The reference result. findBestTrackerObject fills covered across the calls, and unpaired
    // loses the id of each chosen tracker object. Both sets work by id, so when several tracker
    // objects share an id, pairing or covering one of them takes the others out of the unmatched
    // list too.
    ObjectAssociation literal;
    std::set<int> unpaired;
    std::set<int> covered;
    for (const auto& t : trackers) unpaired.insert(t.id);
    for (const auto& d : detections) {
      if (auto pair = findBestTrackerObject(d, trackers, covered)) {
        unpaired.erase(pair->second.id);
        literal.pairs.push_back(*pair);
      } else {
        literal.unmatchedDetectionObjects.push_back(d);
      }
    }
    // Runs after the last detection, because a later detection can still pair with or cover a
    // tracker object. Going through the input list keeps its order, which the comparison below
    // expects.
    for (const auto& t : trackers) {
      if (unpaired.count(t.id) && !covered.count(t.id)) literal.unmatchedTrackerObjects.push_back(t);
    }
    const ObjectAssociation association = associateObjects(detections, trackers);
    // Stops the test when the counts differ, since the loop below indexes both lists by the same
    // position.
    ASSERT_EQ(association.pairs.size(), literal.pairs.size()) << round;
    // Shapes as well as ids: an object emptied by a move keeps its id.
    for (std::size_t i = 0; i < literal.pairs.size(); ++i) {
      EXPECT_EQ(association.pairs[i].first.id, literal.pairs[i].first.id) << round;
      EXPECT_EQ(association.pairs[i].first.shape, literal.pairs[i].first.shape) << round;
      EXPECT_EQ(association.pairs[i].second.shape, literal.pairs[i].second.shape) << round;
    }
    EXPECT_EQ(ids(association.unmatchedDetectionObjects), ids(literal.unmatchedDetectionObjects)) << round;
    EXPECT_EQ(ids(association.unmatchedTrackerObjects), ids(literal.unmatchedTrackerObjects)) << round;
    EXPECT_EQ(shapes(association.unmatchedDetectionObjects), shapes(literal.unmatchedDetectionObjects)) << round;
    EXPECT_EQ(shapes(association.unmatchedTrackerObjects), shapes(literal.unmatchedTrackerObjects)) << round;
  }
}

// Whichever object supplies the shape and classes, the result carries the track's own id 7, not 3
// or 40 from the objects. A track without either object still gives a current object with that id
// and no classes.
TEST(ToObject, PrefersTheCurrentDetectionObject) {
  ovk::log::CaptureForTest capture;
  SystemTrack track;
  track.id = 7;
  track.visible = true;
  FusedSceneObject empty = toObject(track);
  EXPECT_EQ(empty.id, 7);
  EXPECT_TRUE(empty.isCurrent);
  EXPECT_TRUE(empty.classes.empty());

  track.detectionObject = object(3, kUnit);
  track.detectionObject->classes = {{"human", 90}};
  track.trackerObject = object(40, Box{0, 0.5f, 0.5f, 0});
  FusedSceneObject both = toObject(track);
  EXPECT_EQ(both.id, 7);
  EXPECT_EQ(both.classes.size(), 1u);

  // Once the detection object is stale, the tracker object is taken as a whole: the right edge is
  // 0.5 instead of 1, and the detection's classes are not carried over.
  track.detectionObject->isCurrent = false;
  track.visible = false;
  FusedSceneObject tracker = toObject(track);
  EXPECT_EQ(tracker.id, 7);
  EXPECT_TRUE(tracker.classes.empty());
  EXPECT_EQ(tracker.shape.getMaxX(), 0.5f);
  // Three conversions ran but only the last one had visible set to false, so exactly one warning
  // is expected. The line break is part of the logged text.
  EXPECT_EQ(capture.count(LOG_WARNING, "toObject got invisible system track\n"), 1);
}

// Both objects get the same unit box, so in the track tests ids and not geometry decide the
// outcome. The visible flag is left at its default; tests that need a visible track set it.
SystemTrack track(int id, std::optional<int> detectionId, std::optional<int> trackerId, bool reported = true) {
  SystemTrack t;
  t.id = id;
  t.reported = reported;
  if (detectionId) t.detectionObject = object(*detectionId, kUnit);
  if (trackerId) t.trackerObject = object(*trackerId, kUnit);
  return t;
}

// Tracks are stored by id, so a second track with the same id would replace the first. Callers
// should pass a nextTrackId above every id in the list, or a new track could collide with an
// existing one.
SystemTrackSet trackSet(std::vector<SystemTrack> tracks, int nextTrackId) {
  SystemTrackSet set;
  for (auto& t : tracks) set.systemTracks[t.id] = t;
  set.nextTrackId = nextTrackId;
  return set;
}

std::vector<int> trackIds(const SystemTrackSet& set) {
  std::vector<int> result;
  for (const auto& entry : set.systemTracks) result.push_back(entry.first);
  return result;
}

// A set that reaches 1000 tracks is cut to 999, lowest ids first. From 1000 tracks id 1 goes and
// the first left is 1000 - 998 = 2; from 1005 the ids 1 to 6 go and the first left is 7. The
// warning comes once per update however many tracks are dropped, and the dropped ids are recorded
// as removed.
TEST(UpdateSystemTracks, SizeLimit) {
  for (int count : {1000, 1005}) {
    std::vector<SystemTrack> tracks;
    for (int id = 1; id <= count; ++id) tracks.push_back(track(id, std::nullopt, id));
    SystemTrackSet set = trackSet(tracks, count + 1);
    ovk::log::CaptureForTest capture;
    updateSystemTracks(set, {}, {}, {}, {}, {});
    EXPECT_EQ(capture.count(LOG_WARNING, "Too many system tracks, removing old\n"), 1);
    EXPECT_EQ(set.systemTracks.size(), 999u);
    EXPECT_EQ(set.systemTracks.begin()->first, count - 998);
    EXPECT_EQ(set.removedTrackIds.size(), static_cast<std::size_t>(count - 999));
    EXPECT_EQ(*set.removedTrackIds.rbegin(), count - 999);
  }
}

// After the set and the association come the ended detection and tracker ids, then the vanished
// ones. In the first call detection 5 has ended but tracker object 9 is still seen, so the track
// loses its detection object and stays visible. When 9 ends as well nothing is left to hold the
// track, and its id is recorded as removed.
TEST(UpdateSystemTracks, TrackEndsWhenAllItsObjectsEnded) {
  SystemTrackSet set = trackSet({track(1, 5, 9)}, 2);
  ObjectAssociation association;
  association.unmatchedTrackerObjects = {object(9, kUnit)};
  updateSystemTracks(set, association, {5}, {}, {5}, {});
  ASSERT_EQ(trackIds(set), std::vector<int>{1});
  EXPECT_FALSE(set.systemTracks[1].detectionObject);
  EXPECT_TRUE(set.systemTracks[1].visible);
  updateSystemTracks(set, {}, {}, {9}, {}, {9});
  EXPECT_TRUE(set.systemTracks.empty());
  EXPECT_EQ(set.removedTrackIds, std::set<int>{1});

  // The same ending for a track that was never reported: it is erased, but its id is not listed as
  // removed, because no consumer has been given that id.
  SystemTrackSet unpublished = trackSet({track(1, 5, std::nullopt, false)}, 2);
  updateSystemTracks(unpublished, {}, {5}, {}, {5}, {});
  EXPECT_TRUE(unpublished.systemTracks.empty());
  EXPECT_TRUE(unpublished.removedTrackIds.empty());
}

// The association's braces hold unmatched tracker objects, unmatched detection objects and pairs,
// in this order. With two tracker-only tracks on tracker object 7, track 3 stays and 8 goes;
// beside a track that also has a detection, the tracker-only one goes even with the smaller id, so
// 4 stays and 2 goes. The pair of 6 and 10 matches neither object of track 1 and therefore opens
// track 2, while the pair of 5 and 10 finds track 1 through detection 5.
TEST(UpdateSystemTracks, AssociationAndPruning) {
  const struct {
    const char* name;
    std::vector<SystemTrack> tracks;
    ObjectAssociation association;
    std::set<int> vanishedDetections;
    std::set<int> vanishedTrackers;
    std::vector<int> remaining;
    std::vector<int> visible;
    std::set<int> removed;
  } rows[] = {
      {"unmatched detection refreshes its track and drops the tracker object",
       {track(1, 5, 9)},
       {{}, {object(5, kUnit)}, {}},
       {},
       {9},
       {1},
       {1},
       {}},
      {"duplicate tracker-only tracks keep the smallest id",
       {track(3, std::nullopt, 7), track(8, std::nullopt, 7)},
       {},
       {},
       {},
       {3},
       {},
       {8}},
      {"tracker-only track beside a fused one with the same tracker object",
       {track(2, std::nullopt, 7), track(4, 5, 7)},
       {},
       {},
       {},
       {4},
       {},
       {2}},
      {"unobserved track stays, invisible", {track(1, 5, 9)}, {}, {5}, {9}, {1}, {}, {}},
      {"an unmatched tracker object refreshes through its tracker object",
       {track(1, 5, 9)},
       {{object(9, kUnit)}, {}, {}},
       {5},
       {},
       {1},
       {1},
       {}},
      {"a new pair makes a new track", {track(1, 5, 9)}, {{}, {}, {{object(6, kUnit), object(10, kUnit)}}}, {5}, {9},
       {1, 2}, {2}, {}},
      {"a pair finds its track by the detection id",
       {track(1, 5, 9)},
       {{}, {}, {{object(5, kUnit), object(10, kUnit)}}},
       {},
       {9},
       {1},
       {1},
       {}},
  };
  for (const auto& row : rows) {
    SystemTrackSet set = trackSet(row.tracks, 20);
    // Replaces the 20 given above with one more than the last listed id, so the row that makes a
    // new track after track 1 gets id 2. This relies on each row listing its tracks by ascending
    // id.
    set.nextTrackId = row.tracks.back().id + 1;
    updateSystemTracks(set, row.association, {}, {}, row.vanishedDetections, row.vanishedTrackers);
    EXPECT_EQ(trackIds(set), row.remaining) << row.name;
    std::vector<int> visible;
    for (const auto& [id, t] : set.systemTracks) {
      if (t.visible) visible.push_back(id);
    }
    EXPECT_EQ(visible, row.visible) << row.name;
    EXPECT_EQ(set.removedTrackIds, row.removed) << row.name;
  }
}

// Vanished is weaker than ended: the objects were missing from this scene but may return. The
// track keeps both as a memory of what it held, marks them as not current and turns invisible.
TEST(UpdateSystemTracks, RefreshedTrackKeepsBothObjectsWhenUnseen) {
  SystemTrackSet set = trackSet({track(1, 5, 9)}, 2);
  updateSystemTracks(set, {}, {}, {}, {5}, {9});
  const SystemTrack& t = set.systemTracks.at(1);
  EXPECT_FALSE(t.visible);
  // Stops here if either object is gone, since the next lines dereference both optionals.
  ASSERT_TRUE(t.detectionObject && t.trackerObject);
  EXPECT_FALSE(t.detectionObject->isCurrent);
  EXPECT_FALSE(t.trackerObject->isCurrent);
}

TEST(BuildFusedScene, FaceRule) {
  const struct {
    const char* name;
    std::optional<FaceVisibility> face;
    const char* className;
    bool published;
  } rows[] = {
      {"0.9 and 0.1", FaceVisibility{0.9f, 0.1f}, "human_face", true},
      {"0.35 and 0.65", FaceVisibility{0.35f, 0.65f}, "human_face", true},
      {"0.2 and 0.8", FaceVisibility{0.2f, 0.8f}, "human_head", false},
      {"0.3 and 0.7", FaceVisibility{0.3f, 0.7f}, "human_head", false},
      {"no face visibility", std::nullopt, "human_head", false},
      {"no visible score", FaceVisibility{std::nullopt, 0.1f}, "human_head", false},
      {"no non-visible score", FaceVisibility{0.1f, std::nullopt}, "human_face", true},
  };
  for (const auto& row : rows) {
    // Starts as unreported, so a true flag afterwards can only come from buildFusedScene. That
    // flag later decides whether the end of the track is announced.
    SystemTrackSet set = trackSet({track(1, 5, std::nullopt, false)}, 2);
    SystemTrack& t = set.systemTracks[1];
    t.visible = true;
    t.detectionObject->classes = {{"human_head", 80}, {"human", 10}};
    t.detectionObject->faceVisibility = row.face;
    const FusedScene scene = buildFusedScene(1, 42, set);
    // Read from the track and not from the scene: the renamed class is written back into the set
    // that was passed in.
    EXPECT_EQ(t.detectionObject->classes[0].name, row.className) << row.name;
    EXPECT_EQ(scene.objects.size(), row.published ? 1u : 0u) << row.name;
    EXPECT_EQ(t.reported, row.published) << row.name;
  }
}

// Track 2 is left out because it is not visible. Track 3 is visible and has a tracker object, but
// its detection object still says human_head, and that holds it back even though the detection is
// no longer current. Track 1 has only a tracker object and is published without classes. The
// removed id 17 goes out as a deleted id.
TEST(BuildFusedScene, VisibleTracksInIdOrderWithDeletedIds) {
  SystemTrackSet set = trackSet({track(1, std::nullopt, 9), track(2, 5, 8), track(3, 6, std::nullopt)}, 4);
  set.systemTracks[1].visible = true;
  set.systemTracks[3].visible = true;
  set.systemTracks[3].detectionObject->isCurrent = false;
  set.systemTracks[3].trackerObject = object(11, Box{0, 0.5f, 0.5f, 0});
  set.systemTracks[3].detectionObject->classes = {{"human_head", 80}};
  set.removedTrackIds = {17};
  FusedScene scene = buildFusedScene(4, 99, set);
  EXPECT_EQ(scene.channel, 4);
  EXPECT_EQ(scene.timestamp, 99);
  EXPECT_EQ(ids(scene.objects), std::vector<int>{1});
  EXPECT_TRUE(scene.objects[0].classes.empty());
  EXPECT_EQ(scene.deletedIds, std::set<int>{17});

  for (auto& entry : set.systemTracks) entry.second.visible = false;
  EXPECT_TRUE(buildFusedScene(4, 100, set).objects.empty());
}

// The two kinds of evidence have separate effects: overlap with the tracker sets hasMotion and
// adds no tag, while confidence adds the tag trackIsConfident and leaves hasMotion false. A
// detection object has a tag set even when it is empty; an object from the tracker has none at
// all.
TEST(DetectionAndTrackerScenes, ObjectFields) {
  VodDetection detection;
  detection.id = 4;
  detection.box = Box{-0.5f, 0.5f, 0.5f, -0.5f};
  detection.className = "car";
  detection.score = 70;
  detection.status = 1;
  detection.clothingColors = ClothingColors{};
  MotionEvidence evidence;
  evidence.kinetOverlap = true;
  FusedSceneObject object = toDetectionObject(4, detection, evidence, 1);
  EXPECT_TRUE(object.hasMotion);
  ASSERT_TRUE(object.tags);
  EXPECT_TRUE(object.tags->empty());
  EXPECT_EQ(object.classes, (std::vector<ClassScore>{{"car", 70}}));
  EXPECT_FALSE(object.clothingColors);
  EXPECT_EQ(object.shape.getMinX(), -0.5f);
  EXPECT_EQ(object.shape.getMaxY(), 0.5f);

  evidence = MotionEvidence{};
  evidence.confident = true;
  // With a class list present the list is taken as it is. Before, with an empty list, className
  // and score were turned into a single entry of car with 70.
  detection.classes = {{"truck", 60}, {"car", 30}};
  object = toDetectionObject(4, detection, evidence, 1);
  EXPECT_FALSE(object.hasMotion);
  EXPECT_EQ(*object.tags, std::set<std::string>{"trackIsConfident"});
  EXPECT_EQ(object.classes, detection.classes);

  KinetScene kinet;
  kinet.channel = 2;
  kinet.timestamp = std::chrono::microseconds(5);
  kinet.deletedIds = {3};
  KinetObject kinetObject;
  kinetObject.id = 8;
  kinetObject.shape = ovk::Geometry::Polygon(0, 1, 0, 1);
  kinet.objects.push_back(kinetObject);
  const FusedScene trackerScene = buildTrackerScene(kinet);
  EXPECT_EQ(trackerScene.deletedIds, std::set<int>{3});
  ASSERT_EQ(trackerScene.objects.size(), 1u);
  EXPECT_TRUE(trackerScene.objects[0].classes.empty());
  EXPECT_FALSE(trackerScene.objects[0].tags);
  EXPECT_TRUE(trackerScene.objects[0].hasMotion);
}

// Takes microseconds, the tracker's unit, and stamps the scene and its objects with the same time.
// The result points to a const scene, so tests that need other fields copy it first.
std::shared_ptr<const KinetScene> kinetAt(std::int64_t micros, std::vector<std::pair<int, Box>> objects = {}) {
  auto scene = std::make_shared<KinetScene>();
  scene->channel = 1;
  scene->timestamp = std::chrono::microseconds(micros);
  for (const auto& [id, box] : objects) {
    KinetObject o;
    o.id = id;
    o.timestamp = std::chrono::microseconds(micros);
    o.shape = ovk::Geometry::Polygon(box.left, box.right, box.bottom, box.top);
    scene->objects.push_back(std::move(o));
  }
  return scene;
}

// Takes nanoseconds, the detector's unit: 50 ms is 50000000 here but 50000 in kinetAt. Mixing them
// up would put scenes far apart in time and no pair would form.
std::shared_ptr<const VodScene> vodAt(std::int64_t nanos) {
  auto scene = std::make_shared<VodScene>();
  scene->channel = 1;
  scene->timestamp = std::chrono::nanoseconds(nanos);
  return scene;
}

// The prediction covers half a second. Object 1 moves by 1.0 * 0.5 = 0.5 and spans 0.5 to 1.0.
// Object 2 moves by 1.0 from 0.75 to 1, which gives 1.75 to 2, wholly outside; clamping leaves
// both edges at 1, and a box without width is dropped.
TEST(KinetScenePrediction, MovesClampsAndDropsFlattenedObjects) {
  KinetScene scene = *kinetAt(1000000, {{1, Box{0, 0.5f, 0.5f, 0}}, {2, Box{0.75f, 0.5f, 1, 0}}});
  scene.objects[0].velocity[0] = 1.0f;  // 0.5 s later: right edge clamped to 1
  scene.objects[1].velocity[0] = 2.0f;  // pushed wholly onto the edge: no area left
  const KinetScene predicted = predictKinetScene(scene, std::chrono::microseconds(1500000));
  ASSERT_EQ(predicted.objects.size(), 1u);
  const KinetObject& moved = predicted.objects[0];
  EXPECT_EQ(moved.id, 1);
  EXPECT_EQ(moved.timestamp, std::chrono::microseconds(1500000));
  EXPECT_FLOAT_EQ(moved.shape.getMinX(), 0.5f);
  EXPECT_FLOAT_EQ(moved.shape.getMaxX(), 1.0f);
  EXPECT_FLOAT_EQ(moved.shape.getMaxY(), 0.5f);
}

// The detector time of 150 ms lies halfway between the tracker scenes at 100 and 200 ms, so each
// edge is the mean of the two: left (0 + 0.2) / 2 = 0.1 and top (0.2 + 0.4) / 2 = 0.3. The scene
// at 0 ms takes no part. The second request returns nothing because the detector scene has been
// used up.
TEST(SceneSynchronizer, InterpolatesBetweenTheBracketingTrackerScenes) {
  SceneSynchronizer synchronizer;
  synchronizer.updateWithKinet(kinetAt(0, {{1, Box{0, 0, 0, 0}}}));
  synchronizer.updateWithKinet(kinetAt(100000, {{1, Box{0, 0.2f, 0.2f, 0}}, {2, kUnit}}));
  synchronizer.updateWithKinet(kinetAt(200000, {{1, Box{0.2f, 0.4f, 0.4f, 0.2f}}}));
  synchronizer.updateWithVodScene(vodAt(150000000));
  const auto pair = synchronizer.getSyncedMessage();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->kinetScene->timestamp, std::chrono::microseconds(150000));
  ASSERT_EQ(pair->kinetScene->objects.size(), 1u) << "object 2 is not in the later scene";
  const KinetObject& o = pair->kinetScene->objects[0];
  EXPECT_EQ(o.timestamp, std::chrono::microseconds(150000));
  EXPECT_FLOAT_EQ(o.shape.getMinX(), 0.1f);
  EXPECT_FLOAT_EQ(o.shape.getMaxY(), 0.3f);
  EXPECT_FALSE(synchronizer.getSyncedMessage());
}

// A pair needs a tracker scene at or before the detector time and one strictly after it, which is
// why a detector scene at exactly 100 ms waits for the tracker scene at 200 ms. A tracker scene 2
// s after the one before is not used until another follows it. A detector scene from before the
// first tracker scene can never be bracketed and is discarded, so it does not block those behind
// it.
TEST(SceneSynchronizer, PairingRules) {
  const struct {
    const char* name;
    std::vector<std::int64_t> kinetMicros;
    std::vector<std::int64_t> vodNanos;
    std::vector<std::int64_t> pairedNanos;
  } rows[] = {
      {"detector scene at K1 waits for the next", {0, 100000}, {100000000}, {}},
      {"and pairs once it comes", {0, 100000, 200000}, {100000000}, {100000000}},
      {"one tracker scene pairs nothing", {0}, {10000000, 20000000}, {}},
      {"a tracker scene over a second after the one before waits for the next", {0, 2000000}, {1000000000}, {}},
      {"and pairs once it comes", {0, 2000000, 2100000}, {1000000000}, {1000000000}},
      {"older than every tracker scene is discarded", {100000, 200000}, {50000000, 150000000}, {150000000}},
      {"equal detector times pair in order", {0, 100000}, {50000000, 50000000}, {50000000, 50000000}},
      {"a queue of 20 drops the oldest",
       {0, 100000},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22},
       {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22}},
  };
  // The detector scenes go in first and pairs are requested only at the end. This lets the queue
  // fill up: of the 22 scenes in the last row 1 and 2 are pushed out, and 3 to 22 remain to be
  // paired.
  for (const auto& row : rows) {
    SceneSynchronizer synchronizer;
    for (std::int64_t time : row.vodNanos) synchronizer.updateWithVodScene(vodAt(time));
    for (std::int64_t time : row.kinetMicros) synchronizer.updateWithKinet(kinetAt(time));
    std::vector<std::int64_t> paired;
    while (auto pair = synchronizer.getSyncedMessage()) paired.push_back(pair->vodScene->timestamp.count());
    EXPECT_EQ(paired, row.pairedNanos) << row.name;
  }
}

// Each scene's ended ids go out once, with the first pair it takes part in;
// those of a scene dropped before it was paired, refused for its time or
// ahead of its stream go with the next pair built from a scene that came
// after it.
TEST(SceneSynchronizer, EndedIdsOfDroppedScenesGoWithTheNextPair) {
  struct Input {
    bool kinet;
    std::int64_t time;  // tracker microseconds, detector nanoseconds
    std::set<int> deleted;
  };
  struct Paired {
    std::int64_t vodNanos;
    std::set<int> kinetDeleted;
    std::set<int> vodDeleted;
  };
  // Both helpers take milliseconds and convert to the unit of their stream, so times within a row
  // can be compared directly.
  auto k = [](std::int64_t millis, std::set<int> deleted = {}) { return Input{true, millis * 1000, deleted}; };
  auto v = [](std::int64_t millis, std::set<int> deleted = {}) { return Input{false, millis * 1000000, deleted}; };
  // Times the synchronizer refuses: beyond 2^61 ns, as a library time divided
  // from 64 unsigned bits can arrive.
  const std::int64_t farMicros = INT64_C(18000000000000000);
  // As nanoseconds the tracker time would be 1.8e19, above the int64 limit of about 9.2e18, so it
  // has to be refused before any conversion. The detector time of 2^61 ns, about 2.3e18, is still
  // representable.
  const std::int64_t farNanos = INT64_C(1) << 61;
  // The scenes lie at 0, 100, up to 2100 ms, and a queue of 20 keeps those from 200 ms on. The
  // scene at 100 ms is lost with ended id 7, which must appear in the pair for 250 ms, built from
  // the scenes at 200 and 300 ms.
  std::vector<Input> overflow;  // 22 tracker scenes before any detector scene; the first two are dropped
  for (int i = 0; i < 22; ++i) overflow.push_back(k(100 * i, i == 1 ? std::set<int>{7} : std::set<int>{}));
  overflow.push_back(v(250));
  std::vector<Input> vodOverflow;  // 22 detector scenes wait for a tracker; the first two are dropped
  // The scenes lie at 10 to 31 ms; those at 10 and 11 ms are pushed out, the first of them with
  // ended id 3. The tracker scenes at 0 and 13 ms then bracket 12 ms, while 13 ms still waits for
  // a later tracker scene.
  for (int i = 0; i < 22; ++i) vodOverflow.push_back(v(10 + i, i == 0 ? std::set<int>{3} : std::set<int>{}));
  vodOverflow.push_back(k(0));
  vodOverflow.push_back(k(13));  // pairs the detector scene at 12 ms alone
  // In the first row the tracker scene at 200 ms ends object 7 but lies between the pairs for 50
  // and 350 ms, so its id travels with the latter. Where a refused scene arrives after the
  // detector scene at 50 ms, its id must skip that pair and go with the one at 60 ms: an end must
  // not be announced with a scene that came before it.
  const struct {
    const char* name;
    std::vector<Input> inputs;
    std::vector<Paired> paired;
  } rows[] = {
      {"tracker at 3x the detector's rate ends its object in an unpaired scene",
       {k(0), k(100), v(50), k(200, {7}), k(300), k(400), v(350), k(500), v(450)},
       {{50000000, {}, {}}, {350000000, {7}, {}}, {450000000, {}, {}}}},
      {"an ended id of a paired scene is not repeated when that scene is dropped",
       {k(0), k(100, {7}), v(50), k(200), k(300), k(400), v(350)},
       {{50000000, {7}, {}}, {350000000, {}, {}}}},
      {"ended ids of unpaired scenes gather", {k(0), k(100, {7}), k(200, {8}), k(300), k(400), v(350)},
       {{350000000, {7, 8}, {}}}},
      {"a full tracker queue drops the oldest, its ended ids kept", overflow, {{250000000, {7}, {}}}},
      {"a detector scene older than every tracker scene", {k(100), k(200), v(50, {3}), v(150)},
       {{150000000, {}, {3}}}},
      {"a full detector queue drops the oldest, its ended ids kept", vodOverflow, {{12000000, {}, {3}}}},
      {"a tracker scene in two neighbouring pairs", {k(0), k(100, {7}), v(50), k(200), v(150)},
       {{50000000, {7}, {}}, {150000000, {}, {}}}},
      {"two detector scenes between the same tracker scenes", {k(0), k(100, {7}), v(30), v(60)},
       {{30000000, {7}, {}}, {60000000, {}, {}}}},
      {"a tracker scene refused for its time, after scenes that still pair",
       {k(0), k(100), Input{true, farMicros, {7}}, v(50), k(200), v(150)},
       {{50000000, {}, {}}, {150000000, {7}, {}}}},
      {"a tracker scene refused for a time before the clock's range", {k(0), Input{true, -farMicros, {7}}, k(100), v(50)},
       {{50000000, {7}, {}}}},
      {"a detector scene refused for its time", {k(0), k(100), Input{false, farNanos, {3}}, v(50)},
       {{50000000, {}, {3}}}},
      {"a detector scene refused for its time, after scenes that still pair",
       {v(50), Input{false, farNanos, {3}}, v(60), k(0), k(100)}, {{50000000, {}, {}}, {60000000, {}, {3}}}},
      {"a detector scene an hour ahead leaves when the next comes",
       {k(0), k(100), v(3600050, {3}), v(50), k(200), v(150)}, {{50000000, {}, {3}}, {150000000, {}, {}}}},
      {"a tracker scene an hour ahead leaves when the next comes",
       {k(0), k(100), k(3600200, {7}), v(50), v(150), k(300), v(250)},
       {{50000000, {}, {}}, {150000000, {7}, {}}, {250000000, {}, {}}}},
      {"a detector scene refused for a time before the clock's range",
       {k(0), k(100), Input{false, -farNanos, {3}}, v(60), v(70)},
       {{60000000, {}, {3}}, {70000000, {}, {}}}},
  };
  for (const auto& row : rows) {
    SceneSynchronizer synchronizer;
    std::vector<Paired> paired;
    // Asks for pairs after each input, as a live channel would. The order of inputs within a row
    // therefore matters: it decides which scenes are already paired when another is dropped or
    // refused.
    for (const Input& input : row.inputs) {
      if (input.kinet) {
        auto scene = std::make_shared<KinetScene>(*kinetAt(input.time));
        scene->deletedIds = input.deleted;
        synchronizer.updateWithKinet(std::move(scene));
      } else {
        auto scene = std::make_shared<VodScene>(*vodAt(input.time));
        scene->deletedIds = input.deleted;
        synchronizer.updateWithVodScene(std::move(scene));
      }
      while (auto pair = synchronizer.getSyncedMessage()) {
        paired.push_back({pair->vodScene->timestamp.count(), pair->kinetScene->deletedIds, pair->vodScene->deletedIds});
      }
    }
    EXPECT_EQ(paired.size(), row.paired.size()) << row.name;
    if (paired.size() != row.paired.size()) continue;  // the other rows still run
    for (std::size_t i = 0; i < paired.size(); ++i) {
      EXPECT_EQ(paired[i].vodNanos, row.paired[i].vodNanos) << row.name << " pair " << i;
      EXPECT_EQ(paired[i].kinetDeleted, row.paired[i].kinetDeleted) << row.name << " pair " << i;
      EXPECT_EQ(paired[i].vodDeleted, row.paired[i].vodDeleted) << row.name << " pair " << i;
    }
  }
}

// Tracked ids are kept in a process-wide object that outlives the adapter, so stopping the channel
// has to clear them. If id 5 were still counted after onStop, the sample taken for the empty scene
// one hour later would be 1 instead of 0.
TEST(FusionAdapter, StopForgetsTheChannelsTrackedIds) {
  NN_FusionChannelAdapter adapter(NN_FusionConfig::parse(getDefaultFusionConfigJson()));
  EXPECT_EQ(adapter.getReceiverType(), ReceiverType(typeid(FusionAdapter)));
  EXPECT_EQ(adapter.dependencies(),
            (std::vector<ReceiverType>{typeid(VodChannelAdapter), typeid(KinetChannelAdapter)}));
  FusionStatistics& statistics = FusionStatistics::instance();
  adapter.onStart(1);
  FusedScene tracked;
  tracked.channel = 1;
  tracked.timestamp = INT64_C(1) << 40;
  tracked.objects.push_back(object(5, kUnit));
  FusedSceneMessage counted(tracked);  // a built message counts its scene
  adapter.onStop(1);
  // Resets the figures before the later scene is counted, so that the expected list holds a single
  // sample.
  statistics.summarizeAndReset(false);
  FusedScene later;
  later.channel = 1;
  later.timestamp = tracked.timestamp + INT64_C(3600000000);
  FusedSceneMessage sampled(later);
  const nlohmann::json figures = nlohmann::json::parse(statistics.toJson(false));
  EXPECT_EQ(figures["concurrent_tracks_count_samples"].dump(), "[0]");
}

TEST(FusionEngine, RestartedChannelStartsFromEmptyState) {
  std::vector<FusedScene> fused;
  NN_FusionEngine engine(NN_FusionConfig::parse(getDefaultFusionConfigJson()),
                         [&](FusedScene scene) { fused.push_back(std::move(scene)); });
  // One call yields one fused scene: two tracker scenes 100 ms apart, then an empty detector scene
  // halfway between them. The detector time is multiplied by 1000 to get from microseconds to
  // nanoseconds.
  auto feed = [&](std::int64_t startMicros, int trackerId) {
    for (std::int64_t micros : {startMicros, startMicros + 100000}) {
      engine.route(std::make_shared<KinetSceneMessage>(*kinetAt(micros, {{trackerId, kUnit}})));
    }
    engine.route(std::make_shared<VodSceneMessage>(*vodAt((startMicros + 50000) * 1000)));
  };
  engine.route(std::make_shared<VodSceneMessage>(*vodAt(50000000)));
  EXPECT_TRUE(fused.empty()) << "no channel started";
  engine.startChannel(1);
  feed(0, 5);
  // The tracker object has a new id, 6 instead of 5, so it opens system track 2 although its box
  // is the same; track 1 is no longer seen and is not published.
  feed(200000, 6);
  ASSERT_EQ(fused.size(), 2u);
  EXPECT_EQ(ids(fused[0].objects), std::vector<int>{1});
  EXPECT_EQ(ids(fused[1].objects), std::vector<int>{2});
  // Starting a channel that is already running replaces its state. Numbering begins again, so
  // tracker object 7 becomes track 1, not 3.
  engine.startChannel(1);
  feed(400000, 7);
  ASSERT_EQ(fused.size(), 3u);
  EXPECT_EQ(ids(fused[2].objects), std::vector<int>{1});
  // In microseconds, taken from the detector scene: 400000 + 50000.
  EXPECT_EQ(fused[2].timestamp, 450000);
  engine.stopChannel(1);
  feed(600000, 8);
  EXPECT_EQ(fused.size(), 3u);
}

// A person seen by the detector every 300 ms and by the tracker every
// 100 ms, so that every third tracker scene is never paired: wherever the
// tracker ends the person's object, the track ends once, in the fused scene
// of the detector scene that ends it too.
TEST(FusionEngine, ATrackEndsOnceWhicheverTrackerSceneEndsIt) {
  const struct {
    const char* name;
    int trackerEndMillis;
    bool refusedTime;  // the ending scene stamped beyond what the engine can count
  } rows[] = {
      {"a tracker scene that is never paired", 800, false},
      {"the earlier tracker scene of a pair", 900, false},
      {"the later tracker scene of a pair", 1000, false},
      {"a tracker scene refused for its time", 800, true},
  };
  const NN_FusionConfig config = NN_FusionConfig::parse(getDefaultFusionConfigJson());
  // The person moves right by 0.05 per 100 ms, from x = -0.8 at the start to 0.2 at 2000 ms, and
  // with a width of 0.2 stays inside the image throughout. Both streams use this function, so
  // their boxes agree at equal times.
  auto boxAt = [](int millis) {
    const float x = -0.8f + 0.0005f * static_cast<float>(millis);
    return Box{x, 0.4f, x + 0.2f, -0.4f};
  };
  for (const auto& row : rows) {
    std::vector<FusedScene> fused;
    NN_ChannelFusion fusion(config, [&](FusedScene scene) { fused.push_back(std::move(scene)); }, 1);
    // Tracker scenes come at multiples of 100 ms and detector scenes at 50, 350, 650, 950 ms and
    // so on. The detector scene at 950 ms is bracketed by the tracker scenes at 900 and 1000 ms;
    // the one at 800 ms falls between the brackets of 650 and 950 ms and is never paired.
    for (int millis = 0; millis <= 2000; millis += 50) {
      if (millis % 100 == 0) {
        std::vector<std::pair<int, Box>> objects;
        if (millis < row.trackerEndMillis) objects.emplace_back(101, boxAt(millis));
        KinetScene scene = *kinetAt(millis * INT64_C(1000), objects);
        if (millis == row.trackerEndMillis) scene.deletedIds = {101};
        // Only the time is replaced; the ended id 101 set above stays in the scene. The engine has
        // to keep that id although it cannot place the scene in time.
        if (millis == row.trackerEndMillis && row.refusedTime) scene.timestamp = std::chrono::microseconds(INT64_C(18000000000000000));
        fusion.handleKinetSceneMessage(KinetSceneMessage(std::move(scene)));
      }
      if (millis % 300 == 50) {
        VodScene scene = *vodAt(millis * INT64_C(1000000));
        // The person is last detected at 650 ms, and the detector reports the end at 950 ms in
        // each row, so only the tracker's ending moves.
        if (millis < 700) {
          VodDetection person;
          person.id = 1;
          person.box = boxAt(millis);
          person.className = "human";
          person.score = 90;
          person.status = kConfidentStatus;
          scene.detections.push_back(person);
        }
        if (millis == 950) scene.deletedIds = {1};
        fusion.handleVodSceneMessage(VodSceneMessage(std::move(scene)));
      }
    }
    ASSERT_FALSE(fused.empty()) << row.name;
    ASSERT_EQ(ids(fused.front().objects), std::vector<int>{1}) << row.name;
    // Collects one entry per fused scene that announces the end, so a repeated announcement would
    // show up as a second element and not just as a flag set twice.
    std::vector<std::int64_t> endedAt;
    for (const FusedScene& scene : fused) {
      if (scene.deletedIds.count(1) != 0) endedAt.push_back(scene.timestamp);
    }
    EXPECT_EQ(endedAt, std::vector<std::int64_t>{950000}) << row.name;
  }
}

// Detections whose box reaches past the image edge keep their class; only
// non-finite or absurd boxes are left out, and the tracker's object (which
// its library clamps to the image) is then published alone.
TEST(FusionEngine, BoxesAcrossTheImageEdge) {
  // The image spans -1 to 1 on both axes. In the row half out to the right the detection is 0.4
  // wide and the tracker box, cut at the edge, 0.2 wide; with equal heights the IoU is 0.5, enough
  // to pair. Rejecting or shrinking such detections would lose the class or the detected extent.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Box inside{0.5f, 0.4f, 0.9f, -0.4f};
  const struct {
    const char* name;
    Box detection;
    Box tracker;
    const char* className;  // of the one published object; empty: tracker only
  } rows[] = {
      {"inside", inside, inside, "human"},
      {"touching the edge", Box{0.6f, 0.4f, 1.0f, -0.4f}, Box{0.6f, 0.4f, 1.0f, -0.4f}, "human"},
      {"0.02 past the edge", Box{0.62f, 0.4f, 1.02f, -0.4f}, Box{0.62f, 0.4f, 1.0f, -0.4f}, "human"},
      {"half out to the right", Box{0.8f, 0.4f, 1.2f, -0.4f}, Box{0.8f, 0.4f, 1.0f, -0.4f}, "human"},
      {"half out below", Box{-0.2f, -0.8f, 0.2f, -1.2f}, Box{-0.2f, -0.8f, 0.2f, -1.0f}, "human"},
      {"non-finite", Box{0.5f, 0.4f, nan, -0.4f}, inside, ""},
      {"infinite", Box{-std::numeric_limits<float>::infinity(), 0.4f, 0.9f, -0.4f}, inside, ""},
      {"1e6", Box{0.5f, 0.4f, 1e6f, -0.4f}, inside, ""},
      {"inverted", Box{0.9f, 0.4f, 0.5f, -0.4f}, inside, ""},
  };
  const NN_FusionConfig config = NN_FusionConfig::parse(getDefaultFusionConfigJson());
  for (const auto& row : rows) {
    std::vector<FusedScene> fused;
    NN_ChannelFusion fusion(config, [&](FusedScene scene) { fused.push_back(std::move(scene)); }, 1);
    // Two tracker scenes around 50 ms are needed before the detector scene can be paired; as the
    // box is the same in both, interpolation leaves it in place.
    for (std::int64_t micros : {0, 100000}) {
      fusion.handleKinetSceneMessage(KinetSceneMessage(*kinetAt(micros, {{101, row.tracker}})));
    }
    VodScene scene = *vodAt(50000000);
    VodDetection detection;
    detection.id = 1;
    detection.box = row.detection;
    detection.className = "human";
    detection.score = 90;
    detection.status = kConfidentStatus;
    scene.detections.push_back(detection);
    fusion.handleVodSceneMessage(VodSceneMessage(std::move(scene)));
    ASSERT_EQ(fused.size(), 1u) << row.name;
    ASSERT_EQ(fused[0].objects.size(), 1u) << row.name;
    const FusedSceneObject& object = fused[0].objects[0];
    EXPECT_EQ(object.classes.empty() ? std::string() : object.classes[0].name, row.className) << row.name;
    if (*row.className != '\0') {
      // The published shape is the detection's and not the tracker's: for the box 0.02 past the
      // edge the right side must be 1.02, where the tracker has 1.0.
      EXPECT_EQ(shapeBox(object.shape).right, row.detection.right) << row.name << ": the box as detected";
    }
  }
}

// Random scene streams with faults: every paired detector scene gives one
// fused scene with ascending ids, no merges or splits, and at most 999
// tracks after the size limit.
TEST(ChannelFusion, SurvivesRandomStreams) {
  // Declared outside the seed loop, it gathers the log of each run and is cleared after the check
  // of the size warning, so a warning from one seed cannot satisfy a later one.
  ovk::log::CaptureForTest quiet;
  const NN_FusionConfig config = NN_FusionConfig::parse(getDefaultFusionConfigJson());
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 random(seed);
    auto uniform = [&](float low, float high) { return std::uniform_real_distribution<float>(low, high)(random); };
    auto chance = [&](double p) { return std::bernoulli_distribution(p)(random); };
    std::vector<FusedScene> fused;
    NN_ChannelFusion fusion(config, [&](FusedScene scene) { fused.push_back(std::move(scene)); }, 1);
    SceneSynchronizer replica;  // pairs the same streams to count the expected scenes
    std::size_t paired = 0;
    float extent = 0.3f;
    auto box = [&]() -> Box {
      // Faulty boxes are mixed into both streams: about 2 in 100 have a left edge that is not a
      // number, and about as many have coordinates in the thousands.
      if (chance(0.02)) return Box{std::nanf(""), 0, 0, 0};
      if (chance(0.02)) return Box{-3e3f, 5e3f, 2e3f, -1e3f};  // beyond any sane coordinate
      // Some boxes reach past the left or lower image edge.
      const float x = uniform(-1.1f, 0.9f), y = uniform(-1.1f, 0.9f);
      return Box{x, std::min(1.0f, y + uniform(0, extent)), std::min(1.0f, x + uniform(0, extent)), y};
    };
    std::int64_t kinetTime = 0;
    std::int64_t vodTime = 0;
    // Some streams go past the size limit, with small boxes: the crowd
    // filter's union area grows exponentially with overlapping boxes.
    const bool crowded = seed % 4 == 0;
    const int objects = crowded ? 100 : 12;
    int nextId = 1;  // crowded streams: half of the tracker objects are new in every scene
    extent = crowded ? 0.01f : 0.3f;
    for (int step = 0; step < (crowded ? 80 : 300); ++step) {
      // About one step in ten goes back by up to 50 ms, so tracker scenes also arrive out of
      // order; the others move on by up to 60 ms.
      kinetTime += chance(0.1) ? -std::int64_t(uniform(0, 50000)) : std::int64_t(uniform(0, 60000));
      KinetScene kinet;
      kinet.channel = 1;
      kinet.timestamp = std::chrono::microseconds(kinetTime);
      const int kinetObjects = chance(0.05) ? 0 : objects;  // some scenes are empty
      for (int i = 0; i < kinetObjects; ++i) {
        KinetObject o;
        // In streams that are not crowded about one object in ten gets id 1, so the same id often
        // occurs twice within a scene. The other ids come from 0 to 1999 and may repeat by chance.
        o.id = crowded ? nextId + i : chance(0.1) ? 1 : static_cast<int>(random() % 2000);
        o.timestamp = std::chrono::microseconds(kinetTime);
        o.velocity[0] = chance(0.02) ? std::numeric_limits<float>::infinity() : uniform(-1, 1);
        const Box b = box();
        o.shape = ovk::Geometry::Polygon(b.left, b.right, b.bottom, b.top);
        kinet.objects.push_back(std::move(o));
      }
      if (chance(0.3)) kinet.deletedIds.insert(static_cast<int>(random() % 2000));
      // Moves on by half a scene even when the scene is empty or lost: ids 1 to 100 are followed
      // by 51 to 150, so 50 objects continue and 50 are new.
      nextId += objects / 2;
      // About one tracker scene in ten is lost, together with its ended ids. Neither the replica
      // nor the fusion sees it, which keeps the two in step.
      if (!chance(0.1)) {
        // The replica gets its own copy first, because the scene is moved into the message
        // afterwards. It is also emptied after each input, so its queues fill and overflow just as
        // those of the fusion do.
        replica.updateWithKinet(std::make_shared<KinetScene>(kinet));
        while (replica.getSyncedMessage()) ++paired;
        fusion.handleKinetSceneMessage(KinetSceneMessage(std::move(kinet)));
      }
      // A burst of 25 exceeds the detector queue of 20, so scenes that cannot be paired at once
      // may be pushed out.
      const int vodScenes = chance(0.1) ? 25 : 1;  // a burst beyond the queue
      for (int v = 0; v < vodScenes; ++v) {
        // Relative to the current tracker time the detector scene lies up to 100 ms behind or up
        // to 60 ms ahead, so some pair at once, some wait and some are too old.
        vodTime = kinetTime * 1000 + (chance(0.1) ? -std::int64_t(uniform(0, 1e8f)) : std::int64_t(uniform(0, 6e7f)));
        VodScene vod;
        vod.channel = 1;
        vod.timestamp = std::chrono::nanoseconds(vodTime);
        const int detections = chance(0.05) ? 0 : objects;
        for (int i = 0; i < detections; ++i) {
          VodDetection d;
          d.id = chance(0.1) ? 1 : static_cast<int>(random() % 2000);
          d.box = box();
          d.status = chance(0.8) ? 2 : 1;
          d.className = chance(0.5) ? "human" : "car";
          vod.detections.push_back(std::move(d));
        }
        if (chance(0.3)) vod.deletedIds.insert(static_cast<int>(random() % 2000));
        replica.updateWithVodScene(std::make_shared<VodScene>(vod));
        while (replica.getSyncedMessage()) ++paired;
        fusion.handleVodSceneMessage(VodSceneMessage(std::move(vod)));
      }
    }
    ASSERT_FALSE(fused.empty()) << seed;
    // A faulty scene must neither swallow a paired detector scene nor publish it twice, so the two
    // counts have to be equal.
    EXPECT_EQ(fused.size(), paired) << seed;
    if (crowded) {
      EXPECT_GT(quiet.count(LOG_WARNING, "Too many system tracks, removing old\n"), 0) << "the size limit was reached";
    }
    quiet.clear();
    for (const FusedScene& scene : fused) {
      EXPECT_TRUE(scene.merges.empty() && scene.splits.empty());
      // The size limit leaves at most 999 tracks, and one update can then add at most one track
      // per detection and one per tracker object. That gives 999 + 200 = 1199 for crowded streams
      // and 999 + 24 = 1023 for the others.
      EXPECT_LE(scene.objects.size(), 999u + static_cast<std::size_t>(objects) * 2);
      for (std::size_t i = 1; i < scene.objects.size(); ++i) {
        // Strictly ascending ids also rule out the same track appearing twice in a scene.
        EXPECT_LT(scene.objects[i - 1].id, scene.objects[i].id);
      }
      for (const FusedSceneObject& o : scene.objects) {
        // The inputs held boxes that were not a number and infinite velocities. Neither may reach
        // a published shape, whether through prediction, interpolation or a detection taken over
        // directly.
        for (int p = 0; p < o.shape.getSize(); ++p) EXPECT_TRUE(std::isfinite(o.shape[p].x));
      }
    }
  }
}

}  // namespace

}  // namespace trackmerge
