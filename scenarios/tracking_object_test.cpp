/*
 * Checks how a tracked object takes in successive observations, how results built from it share
 * its data, how it owns the records attached to it, and how the storage evicts and hands over
 * objects. Observations go in through makeObject and updateObject, and the tests then read the
 * object back directly or through analyzedSceneObjectOf. Ownership is made visible by records that
 * count their own destruction. In the storage tests an accepted object arrives as a released raw
 * pointer, so from then on the store, or whoever removes the object, has to delete it.
 */
#include <gtest/gtest.h>

#include "scenarios/ParsedScene.h"
#include "scenarios/Scenario.h"
#include "scenarios/TrackingObject.h"
#include "scenarios/scenarios_testing.h"

namespace scw {
namespace {

using testing::boxAt;
using testing::makeObject;
using testing::obs;
using testing::Observation;
using testing::updateObject;

// Timestamps here count microseconds, so a tenth of a second is kSecond / 10 = 100,000.
constexpr long long kSecond = 1'000'000;

// A record that adds one to the test's counter when it is destroyed. The counter is borrowed, so
// it has to be declared before the object that owns the record.
class CountedData : public TrackingObjectExternalData {
 public:
  CountedData(int* deaths) : TrackingObjectExternalData("counted"), deaths_(deaths) {}
  ~CountedData() override { ++*deaths_; }

 private:
  int* deaths_;
};

TEST(TrackingObject, UpdateReplacesTheObservationAndKeepsFirstSeen) {
  // The box is given by its centre and size: centre y 0.2 with height 0.4 puts the lower edge at
  // 0.0, which is the foot position expected below.
  Observation first = obs(boxAt(0.0f, 0.2f, 0.2f, 0.4f), {{"human", 0.9f}}, 5 * kSecond);
  first.speed = 1.5;
  first.tags = std::set<std::string>{"a"};
  first.realWorldHeight = 170.0f;
  auto object = makeObject(7, first, std::make_unique<FootboxTriggerStrategy>(1.0f));
  EXPECT_FLOAT_EQ(object->getFootPosition(), 0.0f);
  // A human is anchored one twentieth of the height above the lower edge: 0.0 + 0.4 / 20 = 0.02.
  EXPECT_NEAR(object->getIntersectionAnchorPoint().y, 0.02f, 1e-6f);

  // This observation leaves speed, tags and real-world height unset, and its class changes from
  // human to car, so stale values from the first one would show up below.
  Observation next = obs(boxAt(0.5f, 0.5f), {{"car", 0.6f}}, 6 * kSecond, false, false);
  updateObject(*object, next);
  EXPECT_EQ(object->getId(), 7);
  EXPECT_EQ(object->getFirstSeen(), 5 * kSecond);
  EXPECT_EQ(object->getLastSeen(), 6 * kSecond);
  EXPECT_EQ(object->getClassifications(), next.classes);
  EXPECT_FALSE(object->isConfident());
  EXPECT_FALSE(object->hasConfirmedMotion());
  EXPECT_NEAR(object->getPosition().x, 0.5f, 1e-6f);
  // Empty optionals clear what the first observation gave.
  EXPECT_FALSE(object->getSpeed());
  EXPECT_FALSE(object->getTags());
  EXPECT_FALSE(object->getRealWorldHeight());
  // A car box 0.1 x 0.1 is not wide for ratio 1: its centre triggers.
  EXPECT_NEAR(object->getIntersectionAnchorPoint().y, 0.5f, 1e-6f);
  // Creation adds the first trail point and the update appends the second. The size is asserted
  // first because the next line reads index 1.
  ASSERT_EQ(object->getTrail().size(), 2u);
  EXPECT_EQ(object->getTrail()[1].state, 0);
}

TEST(TrackingObject, TrailSpansTenSecondsDroppingOneEntryPerAppend) {
  auto object = makeObject(1, obs(boxAt(0.0f, 0.0f), {}, 0));
  // Sixteen points are appended at seconds 0 to 15. The appends at seconds 11 to 15 drop one entry
  // each, 0 to 4, which leaves 5 to 15.
  for (int second = 1; second <= 15; ++second) updateObject(*object, obs(boxAt(0.0f, 0.0f), {}, second * kSecond));
  // Eleven, not ten: the entry that is exactly ten seconds older than the newest one stays.
  EXPECT_EQ(object->getTrail().size(), 11u);
  EXPECT_EQ(object->getTrail().front().timestamp, 5 * kSecond);

  // After a gap only the oldest entry goes.
  updateObject(*object, obs(boxAt(0.0f, 0.0f), {}, 35 * kSecond));
  // The points of seconds 6 to 15 are all more than ten seconds older than 35, yet just second 5
  // was dropped for the one point added, so the size is unchanged.
  EXPECT_EQ(object->getTrail().size(), 11u);
  EXPECT_EQ(object->getTrail().front().timestamp, 6 * kSecond);
}

// A trail handed out stays as it was while the object's trail grows, drops
// its oldest entries and moves to new memory.
TEST(TrackingObject, TrailCopiesNeverChange) {
  auto object = makeObject(1, obs(boxAt(0.0f, 0.0f), {}, 0));
  std::vector<SharedTrail> kept;
  for (int step = 1; step <= 200; ++step) {
    const float x = 0.001f * static_cast<float>(step);
    updateObject(*object, obs(boxAt(x, 0.0f), {}, step * kSecond / 10));
    // Copies are taken at steps 7 to 196, so some come from the time when the trail still grows
    // and others from after step 100, when it also drops entries. Updates go on after the last
    // copy.
    if (step % 7 == 0) kept.push_back(object->getTrail());
  }
  for (const SharedTrail& trail : kept) {
    ASSERT_FALSE(trail.empty());
    const long long last = trail.back().timestamp;
    // One point per tenth of a second, at most 100 steps back, plus the newest. The copy of step 7
    // holds 8 points (0 to 7), the copy of step 140 holds 101 (40 to 140).
    EXPECT_EQ(trail.size(), static_cast<std::size_t>(std::min<long long>(last / (kSecond / 10), 100) + 1));
    for (std::size_t i = 0; i < trail.size(); ++i) {
      // Counts back from the newest point: in the copy of step 140, index 0 is 140 - 100 = step
      // 40, at 4 seconds.
      const long long expected = last - static_cast<long long>(trail.size() - 1 - i) * (kSecond / 10);
      EXPECT_EQ(trail[i].timestamp, expected);
      // Dividing the time by a tenth of a second gives back the step, from which x was made. This
      // also holds for the starting point at step 0, where x is 0.
      EXPECT_NEAR(trail[i].point.x, 0.001f * static_cast<float>(expected / (kSecond / 10)), 1e-6f);
    }
  }
}

// Every scenario's result of one observation points at the same outline,
// class scores, attributes, tags and trail; a later observation leaves the
// results already sent as they were.
TEST(TrackingObject, ResultsShareTheirObservationAndKeepItAfterUpdates) {
  Observation first = obs(boxAt(0.0f, 0.0f), {{"human", 0.9f}}, kSecond);
  first.tags = std::set<std::string>{"a"};
  first.attributes = {{"color", std::string("red"), 70}};
  auto object = makeObject(3, first);
  // The two results are built with different flags, to show that sharing does not depend on them.
  const AnalyzedSceneObject motion = analyzedSceneObjectOf(*object, {true, false});
  const AnalyzedSceneObject fence = analyzedSceneObjectOf(*object, {false, false});
  EXPECT_TRUE(motion.polygon.sharesWith(fence.polygon));
  EXPECT_TRUE(motion.classScores.sharesWith(fence.classScores));
  EXPECT_TRUE(motion.attributes.sharesWith(fence.attributes));
  EXPECT_TRUE(motion.tags.sharesWith(fence.tags));
  // Compares addresses, not values, so an equal copy of the trail would fail here.
  EXPECT_EQ(&motion.trail.front(), &fence.trail.front());

  Observation second = obs(boxAt(0.3f, 0.3f, 0.2f, 0.2f), {{"car", 0.5f}}, 2 * kSecond);
  updateObject(*object, second);
  const AnalyzedSceneObject later = analyzedSceneObjectOf(*object, {false, false});
  EXPECT_EQ(motion.classScores, (std::map<std::string, float>{{"human", 0.9f}}));
  // The default box is 0.1 wide and centred on 0, so its left edge is -0.05. The later box is 0.2
  // wide around 0.3, which gives 0.2.
  EXPECT_FLOAT_EQ(motion.polygon->getMinX(), -0.05f);
  ASSERT_EQ(motion.attributes.size(), 1u);
  EXPECT_EQ(motion.attributes[0].className, std::optional<std::string>("red"));
  EXPECT_EQ(*motion.tags, (std::optional<std::set<std::string>>{{"a"}}));
  EXPECT_EQ(motion.trail.size(), 1u);
  EXPECT_EQ(later.classScores, second.classes);
  EXPECT_FLOAT_EQ(later.polygon->getMinX(), 0.2f);
  EXPECT_TRUE(later.attributes.empty());
  // The dereference reaches the shared optional itself, which is empty because the second
  // observation has no tags.
  EXPECT_FALSE(*later.tags);
  EXPECT_EQ(later.trail.size(), 2u);

  // Unchanged class scores stay the ones already shared.
  updateObject(*object, obs(boxAt(0.3f, 0.3f), {{"car", 0.5f}}, 3 * kSecond));
  // The third observation brings its own map with equal contents and a different box, so it is the
  // equal contents that keep the old scores in use.
  EXPECT_TRUE(analyzedSceneObjectOf(*object, {}).classScores.sharesWith(later.classScores));
}

// A record is found under its key as text or as a DataKey, and only as the
// type it was made as.
TEST(TrackingObject, FindsRecordsByKeyAndType) {
  int deaths = 0;
  auto object = makeObject(1, Observation{});
  const DataKey key("counted2");
  auto* data = new CountedData(&deaths);
  // The object takes over the record; the raw pointer is kept just to compare lookups with it.
  object->insertData("counted2", data);
  object->insertData(DataKey("other"), new CountedData(&deaths));
  EXPECT_EQ(object->getData(key), data);
  EXPECT_EQ(object->findData<CountedData>(key), data);
  // Asking for the base type also finds the record, while an unrelated record type gives null
  // instead of a wrongly typed pointer.
  EXPECT_EQ(object->findData<TrackingObjectExternalData>(key), data);
  EXPECT_EQ(object->findData<ShortLivedFilterData>(key), nullptr);
  EXPECT_EQ(object->findData<CountedData>(DataKey("counted3")), nullptr);
  EXPECT_EQ(DataKey("counted2").id(), key.id());
  EXPECT_NE(DataKey("counted3").id(), key.id());
  // A second record under the same key replaces the first.
  object->insertData(key, new CountedData(&deaths));
  // One death is the replaced record. The record under "other" and the new one are still alive.
  EXPECT_EQ(deaths, 1);
  // From here on the old pointer refers to a destroyed record and may be compared but not read.
  // The new record was allocated while the old one still existed, so their addresses differ.
  EXPECT_NE(object->getData("counted2"), data);
}

TEST(TrackingObject, OwnsItsRecords) {
  int deaths = 0;
  {
    auto object = makeObject(1, Observation{});
    EXPECT_EQ(object->getData("counted1"), nullptr);
    // Lookup through a const reference has to give null for an absent key as well.
    const TrackingObject& constObject = *object;
    EXPECT_EQ(constObject.getData("counted1"), nullptr);
    auto* data = new CountedData(&deaths);
    object->insertData("counted1", data);
    EXPECT_EQ(object->getData("counted1"), data);
    // Inserting and reading a record must not destroy it; that happens when the object goes out of
    // scope at the end of the block.
    EXPECT_EQ(deaths, 0);
  }
  EXPECT_EQ(deaths, 1);
}

// Objects 0..n-1, object i last seen at second (i * 7) % n: a scrambled order.
void fill(TrackingObjectStorage& storage, int n) {
  // The times are all different as long as n is not a multiple of 7. For n = 5 the objects are
  // last seen at seconds 0, 2, 4, 1 and 3.
  for (int i = 0; i < n; ++i) storage.insert(i, makeObject(i, obs(boxAt(0.0f, 0.0f), {}, ((i * 7) % n) * kSecond)).release());
}

TEST(TrackingObjectStorage, AFullStoreEvictsTheLeastRecentlySeenInOnePass) {
  TrackingObjectStorage storage(500);
  EXPECT_EQ(storage.getDeleteCount(), 100);
  fill(storage, 500);
  EXPECT_EQ(storage.getSize(), 500);

  storage.insert(1000, makeObject(1000, obs(boxAt(0.0f, 0.0f), {}, 0)).release());
  // 500 - 100 evicted + 1 inserted = 401. The new object is as old as the oldest one, at second 0,
  // and still stays.
  EXPECT_EQ(storage.getSize(), 401);
  EXPECT_TRUE(storage.contains(1000));
  for (int i = 0; i < 500; ++i) {
    // The evicted hundred are those seen in seconds 0 to 99: object 72 (504 % 500 = 4) goes,
    // object 15 (second 105) stays.
    const bool wasOld = (i * 7) % 500 < 100;
    EXPECT_EQ(storage.contains(i), !wasOld) << "object " << i;
  }
  // The freed room is used before the next sort.
  for (int i = 0; i < 99; ++i) storage.insert(2000 + i, makeObject(0, Observation{}).release());
  // 401 + 99 = 500, so none of these inserts evicted anything.
  EXPECT_EQ(storage.getSize(), 500);
}

TEST(TrackingObjectStorage, SmallStoreEvictsNothingAndGrows) {
  TrackingObjectStorage storage(4);
  // With a delete count of 0 nothing can be evicted, so the fifth insert goes past the capacity of
  // 4 instead of being refused.
  EXPECT_EQ(storage.getDeleteCount(), 0);
  fill(storage, 5);
  EXPECT_EQ(storage.getSize(), 5);
}

TEST(TrackingObjectStorage, InsertRemoveAndDelete) {
  TrackingObjectStorage storage(10);
  auto first = makeObject(1, Observation{});
  TrackingObject* kept = first.release();
  storage.insert(3, kept);
  auto second = makeObject(2, Observation{});
  // The key is taken, so the store refuses the object. It is passed with get() and not release(),
  // as the unique_ptr still has to delete it.
  storage.insert(3, second.get());  // the caller keeps the refused object
  storage.insert(4, nullptr);
  EXPECT_EQ(storage.getObject(3), kept);
  EXPECT_EQ(storage.getSize(), 1);
  EXPECT_EQ(storage.getObject(4), nullptr);

  // remove() hands ownership back to the caller without deleting the object, hence the unique_ptr.
  std::unique_ptr<TrackingObject> removed(storage.remove(3));
  EXPECT_EQ(removed.get(), kept);
  EXPECT_EQ(removed->getId(), 1);  // still alive
  // For an absent key remove() returns null and deleteObj() does nothing.
  EXPECT_EQ(storage.remove(3), nullptr);
  storage.deleteObj(3);

  fill(storage, 3);
  // Asking for more deletions than there are objects empties the store, and asking again on an
  // empty store is allowed.
  storage.deleteOldElements(10);
  EXPECT_EQ(storage.getSize(), 0);
  storage.deleteOldElements(1);
  EXPECT_EQ(storage.getSize(), 0);
}

TEST(ParsedScene, TwoArgumentFormIsVideoAndEmpty) {
  const ParsedScene scene(42, 1);
  EXPECT_EQ(scene.fusionProfile, "video");
  EXPECT_TRUE(scene.objects.empty());
  EXPECT_TRUE(scene.deletedObjects.empty());
  EXPECT_EQ(ParsedScene(42, 1, "radarVideo").fusionProfile, "radarVideo");
}

}  // namespace
}  // namespace scw
