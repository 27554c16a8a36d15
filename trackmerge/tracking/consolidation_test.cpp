/*
 * Feeds scenes to a SelectedMetadataAdapter and checks the track messages it posts. A recording
 * subclass keeps each message and hands out predictable ids, so whole tracks can be compared as
 * JSON text. The tests follow a track from its first scene through the active report and class
 * averaging to completion by deletion or eviction, and check the heartbeat and changed settings
 * along the way. All ages and pauses come from the scenes' microsecond timestamps, so no clock is
 * replaced. A channel must be started before its scenes count.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "ovk/sys/Log.h"
#include "trackmerge/core/Configuration.h"
#include "trackmerge/tracking/Consolidation.h"

namespace trackmerge {

namespace {

// Keeps the microsecond number readable in the output, so an expected text shows exactly which
// scene a time was taken from.
std::string timeText(std::int64_t us) { return "T" + std::to_string(us); }

class RecordingAdapter : public SelectedMetadataAdapter {
 public:
  // The base receives a lambda that increments ids, a member initialised only after the base
  // constructor has finished. The base may therefore store the lambda while it is being built, but
  // not call it.
  RecordingAdapter(bool boxes, bool removeUnclassified)
      : SelectedMetadataAdapter(boxes, removeUnclassified, timeText, [this] { return "uuid-" + std::to_string(++ids); }) {}
  std::vector<std::shared_ptr<TracksMessage>> posted;
  int ids = 0;

 protected:
  void post(std::shared_ptr<TracksMessage> message) override { posted.push_back(std::move(message)); }
};

// The shape spans x from -1 to 0 and y from 0 to 1 with y pointing up. In the reports it appears
// as left 0, right 0.5, top 0 and bottom 0.5, that is (x + 1) / 2 and (1 - y) / 2.
FusedSceneObject object(int id, std::vector<ClassScore> classes, bool picture) {
  FusedSceneObject o;
  o.id = id;
  o.shape = ovk::Geometry::Polygon(-1.0f, 0.0f, 0.0f, 1.0f);
  o.classes = std::move(classes);
  if (picture) o.snapshot = ObjectSnapshot{"QUJD", ovk::Geometry::Polygon(-1.0f, 0.0f, 0.0f, 1.0f)};
  return o;
}

FusedScene scene(std::int64_t time, std::vector<FusedSceneObject> objects, std::set<int> deleted = {}) {
  FusedScene s;
  s.channel = 1;
  s.timestamp = time;
  s.objects = std::move(objects);
  s.deletedIds = std::move(deleted);
  return s;
}

// Comparing the serialised text also checks which optional fields are absent and how numbers are
// rounded.
std::string text(const kse::ConsolidatedTrack& track) { return dumpJson(nlohmann::json(track)); }

class Consolidation : public ::testing::Test {
 protected:
  // Starts channel 1, the one scene() fills in.
  Consolidation() { adapter.onStart(1); }
  // Needs at least one posted message, since back() on an empty vector is undefined.
  const TracksMessage& last() { return *adapter.posted.back(); }
  RecordingAdapter adapter{false, false};
};

TEST_F(Consolidation, ActiveOnceThenCompleted) {
  // With a class and a picture present at once, the track is reported active in its very first
  // scene. The score 90 becomes 0.9.
  adapter.handleScene(scene(1234567, {object(4, {{"human", 90}}, true)}));
  ASSERT_EQ(adapter.posted.size(), 1u);
  // Scene times are microseconds and message times nanoseconds, hence the factor of 1000.
  EXPECT_EQ(last().getTimestamp(), 1234567000);
  EXPECT_EQ(last().getChannel(), 1);
  ASSERT_EQ(last().getTracks().active.size(), 1u);
  EXPECT_TRUE(last().getTracks().completed.empty());
  EXPECT_EQ(text(last().getTracks().active[0]),
            R"({"classes":[{"score":0.9,"type":"Human"}],"duration":0.0,"id":"uuid-1",)"
            R"("image":{"bounding_box":{"bottom":0.5,"left":0.0,"right":0.5,"top":0.0},"data":"QUJD","timestamp":"T1234567"},)"
            R"("start_time":"T1234567"})");

  // New picture and classes: no second active report, and no heartbeat
  // before 60 s have passed.
  adapter.handleScene(scene(2000000, {object(4, {{"car", 50}}, true)}));
  // 61234567 - 1234567 is exactly 60 s, which is not yet enough; the scene one microsecond later
  // brings the heartbeat, a message with no tracks.
  adapter.handleScene(scene(61234567, {object(4, {{"car", 50}}, false)}));
  EXPECT_EQ(adapter.posted.size(), 1u);
  adapter.handleScene(scene(61234568, {object(4, {}, false)}));
  ASSERT_EQ(adapter.posted.size(), 2u);
  EXPECT_TRUE(last().getTracks().active.empty() && last().getTracks().completed.empty());

  // The track ends at T61234568, the last scene that held the object, not at the time of this
  // deleting scene. The picture is the later one, from T2000000, and the scores are Car 1.0 / 3 =
  // 0.3333 and Human 0.9 / 3 = 0.3.
  adapter.handleScene(scene(62500000, {}, {4}));
  ASSERT_EQ(adapter.posted.size(), 3u);
  ASSERT_EQ(last().getTracks().completed.size(), 1u);
  // Human 0.9 and Car 0.5 + 0.5 over the three observations with a class
  // list (an object without candidates carries none).
  EXPECT_EQ(text(last().getTracks().completed[0]),
            R"({"classes":[{"score":0.3333,"type":"Car"},{"score":0.3,"type":"Human"}],"duration":60.0,)"
            R"("end_time":"T61234568","id":"uuid-1",)"
            R"("image":{"bounding_box":{"bottom":0.5,"left":0.0,"right":0.5,"top":0.0},"data":"QUJD","timestamp":"T2000000"},)"
            R"("start_time":"T1234567"})");
  // Completion also drops the track's state.
  EXPECT_TRUE(adapter.getChannels().at(1).tracks.empty());
}

TEST_F(Consolidation, FirstSceneWithNothingPostsAnEmptyMessage) {
  adapter.handleScene(scene(5000000, {object(1, {}, false)}));
  ASSERT_EQ(adapter.posted.size(), 1u);
  EXPECT_TRUE(last().getTracks().active.empty());
  // The 60 s run from the empty message posted at 5 s, and the limit itself does not count as
  // passed.
  adapter.handleScene(scene(65000000, {}));  // exactly 60 s
  EXPECT_EQ(adapter.posted.size(), 1u);
  adapter.handleScene(scene(65000001, {}));
  EXPECT_EQ(adapter.posted.size(), 2u);
  FusedScene other = scene(1, {});
  // Channel 2 was never started, so its scene posts nothing, although a first scene on a started
  // channel would.
  other.channel = 2;  // no state
  adapter.handleScene(other);
  EXPECT_EQ(adapter.posted.size(), 2u);
}

TEST_F(Consolidation, ActiveWhenThePictureComes) {
  // A class without a picture does not make the track active; the message posted here is the empty
  // one of the first scene.
  adapter.handleScene(scene(1000000, {object(1, {{"car", 80}}, false)}));
  adapter.handleScene(scene(2000000, {object(1, {{"car", 60}}, true)}));
  ASSERT_EQ(adapter.posted.size(), 2u);
  ASSERT_EQ(last().getTracks().active.size(), 1u);
  // The average covers both scenes, (0.8 + 0.6) / 2 = 0.7, including the one before the picture
  // came.
  EXPECT_EQ(last().getTracks().active[0].classes->at(0).score, 0.7);
  EXPECT_EQ(last().getTracks().active[0].duration, 1.0);
  EXPECT_FALSE(last().getTracks().active[0].end_time);
}

TEST_F(Consolidation, EvictionAfterSixHundredSeconds) {
  ovk::log::CaptureForTest log;
  adapter.handleScene(scene(1000000, {object(1, {{"car", 80}}, false)}));
  adapter.handleScene(scene(601000000, {object(1, {{"car", 80}}, false)}));  // exactly 600 s: stays
  // Tracks are keyed by the object id as text, not by the generated uuid.
  EXPECT_EQ(adapter.getChannels().at(1).tracks.count("1"), 1u);
  EXPECT_TRUE(log.lines().empty());
  // The age counts from the first scene, 602.5 - 1 = 601.5 s, and is logged in whole seconds.
  // Being seen again at 601 s did not extend the track's life.
  adapter.handleScene(scene(602500000, {object(1, {{"car", 80}}, false)}));
  EXPECT_EQ(log.count(LOG_INFO, "Track with uuid uuid-1, last seen 601 seconds ago, evicted for passing 600 seconds.\n"),
            1);
  ASSERT_EQ(last().getTracks().completed.size(), 1u);
  EXPECT_EQ(*last().getTracks().completed[0].end_time, "T602500000");
  // The same object id now opens a new track, which takes the next uuid.
  adapter.handleScene(scene(602600000, {object(1, {{"car", 80}}, false)}));
  EXPECT_EQ(adapter.getChannels().at(1).tracks.at("1").id, "uuid-2");
}

TEST(ConsolidationRules, RemoveUnclassifiedAndBoxes) {
  struct Case {
    bool boxes, removeUnclassified;
    std::vector<ClassScore> classes;
    bool reported;
    bool observations;
  } cases[] = {
      {false, true, {}, false, false},
      {false, false, {}, true, false},
      {true, true, {{"bus", 10}}, true, true},
  };
  for (const auto& c : cases) {
    RecordingAdapter adapter(c.boxes, c.removeUnclassified);
    adapter.onStart(1);
    adapter.handleScene(scene(1000000, {object(1, c.classes, false)}));
    adapter.handleScene(scene(1500000, {object(1, c.classes, false)}));
    adapter.posted.clear();
    // This scene comes 99 s after the first, beyond the 60 s heartbeat, so a message is due even
    // in the case where the unclassified track is withheld. With a closer time that case could
    // post nothing and fail the size check.
    adapter.handleScene(scene(100000000, {}, {1}));
    ASSERT_EQ(adapter.posted.size(), 1u);
    const auto& completed = adapter.posted[0]->getTracks().completed;
    ASSERT_EQ(completed.size(), c.reported ? 1u : 0u);
    if (!c.reported) continue;
    EXPECT_EQ(completed[0].observations.has_value(), c.observations);
    if (c.observations) {
      // One observation for each of the two scenes that held the object; the deleting scene adds
      // none.
      ASSERT_EQ(completed[0].observations->size(), 2u);
      EXPECT_EQ(dumpJson(nlohmann::json((*completed[0].observations)[1])),
                R"({"bounding_box":{"bottom":0.5,"left":0.0,"right":0.5,"top":0.0},"timestamp":"T1500000"})");
    }
  }
}

// Settings changed before a channel starts (during start-up, or while no
// consumer was there) hold for it as for a channel already running.
TEST(ConsolidationRules, ChangedSettingsHoldForChannelsStartedBeforeAndAfter) {
  for (bool startedBefore : {true, false}) {
    SCOPED_TRACE(startedBefore ? "started before the change" : "started after the change");
    RecordingAdapter adapter(true, false);
    if (startedBefore) adapter.onStart(1);
    Configuration changed;
    // Both values are the opposite of those given to the constructor, so the checks below cannot
    // pass on the constructor's settings.
    changed.boundingBoxesEnabled = false;
    changed.removeUnclassifiedObjects = true;
    adapter.receive(std::make_shared<ConfigurationMessage>(changed));
    if (!startedBefore) adapter.onStart(1);
    const ConsolidationChannelState& state = adapter.getChannels().at(1);
    EXPECT_FALSE(state.boundingBoxesEnabled);
    EXPECT_TRUE(state.removeUnclassifiedObjects);
  }
}

TEST(ConsolidationAveraging, ClassesAndColours) {
  ConsolidatedTrackState track;
  // The divisor for class scores: the number of observations that had a class list, whatever
  // classes were in it.
  track.classUpdates = 3;
  auto add = [&](kse::ObjectClassificationType type, double score, std::optional<double> red) {
    auto& a = track.classes[type];
    a.type = type;
    ++a.count;
    a.scoreSum += score;
    if (red) a.colorSums[kse::ColorName::Red] += *red;
  };
  // [Human 0.9], [Human 0.7, Car 0.3], [Car 0.6]; the cars once Red 0.8.
  add(kse::ObjectClassificationType::Human, 0.9, std::nullopt);
  add(kse::ObjectClassificationType::Human, 0.7, std::nullopt);
  add(kse::ObjectClassificationType::Car, 0.3, 0.8);
  add(kse::ObjectClassificationType::Car, 0.6, std::nullopt);
  // Written directly and not through add, so that the car's count stays at 2.
  track.classes[kse::ObjectClassificationType::Car].colorSums[kse::ColorName::Blue] = 0.8;
  // Class scores are divided by classUpdates: Human 1.6 / 3 = 0.5333 and Car 0.9 / 3 = 0.3. Colour
  // sums are divided by the class's own count, 0.8 / 2 = 0.4. At equal scores Blue comes before
  // Red.
  EXPECT_EQ(dumpJson(nlohmann::json(averageClasses(track))),
            R"([{"score":0.5333,"type":"Human"},)"
            R"({"colors":[{"name":"Blue","score":0.4},{"name":"Red","score":0.4}],"score":0.3,"type":"Car"}])");
}

TEST(TrackUuid, RandomTextForm) {
  std::string a = generateTrackUuid(), b = generateTrackUuid();
  // The usual text form of a UUID has 32 hex digits and 4 dashes, the first dash after 8 digits.
  EXPECT_EQ(a.size(), 36u);
  EXPECT_EQ(a[8], '-');
  EXPECT_NE(a, b);
}

}  // namespace

}  // namespace trackmerge
