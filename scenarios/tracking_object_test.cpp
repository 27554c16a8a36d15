#include <gtest/gtest.h>

#include "scenarios/ParsedScene.h"
#include "scenarios/TrackingObject.h"
#include "scenarios/scenarios_testing.h"

namespace scw {
namespace {

using testing::boxAt;
using testing::makeObject;
using testing::obs;
using testing::Observation;
using testing::updateObject;

constexpr long long kSecond = 1'000'000;

class CountedData : public TrackingObjectExternalData {
 public:
  CountedData(int* deaths) : TrackingObjectExternalData("counted"), deaths_(deaths) {}
  ~CountedData() override { ++*deaths_; }

 private:
  int* deaths_;
};

TEST(TrackingObject, UpdateReplacesTheObservationAndKeepsFirstSeen) {
  Observation first = obs(boxAt(0.0f, 0.2f, 0.2f, 0.4f), {{"human", 0.9f}}, 5 * kSecond);
  first.speed = 1.5;
  first.tags = std::set<std::string>{"a"};
  first.realWorldHeight = 170.0f;
  auto object = makeObject(7, first, std::make_unique<FootboxTriggerStrategy>(1.0f));
  EXPECT_FLOAT_EQ(object->getFootPosition(), 0.0f);
  EXPECT_NEAR(object->getIntersectionAnchorPoint().y, 0.02f, 1e-6f);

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
  ASSERT_EQ(object->getTrail().size(), 2u);
  EXPECT_EQ(object->getTrail()[1].state, 0);
}

TEST(TrackingObject, TrailSpansTenSecondsDroppingOneEntryPerAppend) {
  auto object = makeObject(1, obs(boxAt(0.0f, 0.0f), {}, 0));
  for (int second = 1; second <= 15; ++second) updateObject(*object, obs(boxAt(0.0f, 0.0f), {}, second * kSecond));
  EXPECT_EQ(object->getTrail().size(), 11u);
  EXPECT_EQ(object->getTrail().front().timestamp, 5 * kSecond);

  // After a gap only the oldest entry goes.
  updateObject(*object, obs(boxAt(0.0f, 0.0f), {}, 35 * kSecond));
  EXPECT_EQ(object->getTrail().size(), 11u);
  EXPECT_EQ(object->getTrail().front().timestamp, 6 * kSecond);
}

TEST(TrackingObject, OwnsItsRecords) {
  int deaths = 0;
  {
    auto object = makeObject(1, Observation{});
    EXPECT_EQ(object->getData("counted1"), nullptr);
    const TrackingObject& constObject = *object;
    EXPECT_EQ(constObject.getData("counted1"), nullptr);
    auto* data = new CountedData(&deaths);
    object->insertData("counted1", data);
    EXPECT_EQ(object->getData("counted1"), data);
    EXPECT_EQ(deaths, 0);
  }
  EXPECT_EQ(deaths, 1);
}

// Objects 0..n-1, object i last seen at second (i * 7) % n: a scrambled order.
void fill(TrackingObjectStorage& storage, int n) {
  for (int i = 0; i < n; ++i) storage.insert(i, makeObject(i, obs(boxAt(0.0f, 0.0f), {}, ((i * 7) % n) * kSecond)).release());
}

TEST(TrackingObjectStorage, AFullStoreEvictsTheLeastRecentlySeenInOnePass) {
  TrackingObjectStorage storage(500);
  EXPECT_EQ(storage.getDeleteCount(), 100);
  fill(storage, 500);
  EXPECT_EQ(storage.getSize(), 500);

  storage.insert(1000, makeObject(1000, obs(boxAt(0.0f, 0.0f), {}, 0)).release());
  EXPECT_EQ(storage.getSize(), 401);
  EXPECT_TRUE(storage.contains(1000));
  for (int i = 0; i < 500; ++i) {
    const bool wasOld = (i * 7) % 500 < 100;
    EXPECT_EQ(storage.contains(i), !wasOld) << "object " << i;
  }
  // The freed room is used before the next sort.
  for (int i = 0; i < 99; ++i) storage.insert(2000 + i, makeObject(0, Observation{}).release());
  EXPECT_EQ(storage.getSize(), 500);
}

TEST(TrackingObjectStorage, SmallStoreEvictsNothingAndGrows) {
  TrackingObjectStorage storage(4);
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
  storage.insert(3, second.get());  // the caller keeps the refused object
  storage.insert(4, nullptr);
  EXPECT_EQ(storage.getObject(3), kept);
  EXPECT_EQ(storage.getSize(), 1);
  EXPECT_EQ(storage.getObject(4), nullptr);

  std::unique_ptr<TrackingObject> removed(storage.remove(3));
  EXPECT_EQ(removed.get(), kept);
  EXPECT_EQ(removed->getId(), 1);  // still alive
  EXPECT_EQ(storage.remove(3), nullptr);
  storage.deleteObj(3);

  fill(storage, 3);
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
