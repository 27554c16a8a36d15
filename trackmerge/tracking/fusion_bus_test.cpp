// The fusion adapter on a running bus with the real detector and tracker
// inputs, fed by the input stand-ins playing the bundled scene.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "platform/movefeed/movefeed_control.h"
#include "platform/spotter/spotter_control.h"
#include "platform/trackfeed/trackfeed_writer.h"
#include "trackmerge/core/Channel.h"
#include "trackmerge/tracking/FusionEngine.h"
#include "trackmerge/tracking/testing/SceneInputs.h"

namespace trackmerge {

namespace {

using namespace std::chrono_literals;

constexpr auto kHangGuard = 20s;
// The bundled scene plays in loops of 6 s on the steady clock.
constexpr std::int64_t kSceneLoopMicros = 6000000;

// Records what the bus delivers, and pairs the input scenes on its own
// synchronizer to know which detector scenes must give a fused scene.
class Recorder : public scene_inputs::SceneObserver {
 public:
  SceneSynchronizer synchronizer;
  std::vector<std::int64_t> pairedTimes;
  std::vector<FusedScene> fusedScenes;

 protected:
  void observe(const std::shared_ptr<Message>& message) override {
    if (auto vod = std::dynamic_pointer_cast<VodSceneMessage>(message)) {
      synchronizer.updateWithVodScene(std::make_shared<VodScene>(vod->getScene()));
    } else if (auto kinet = std::dynamic_pointer_cast<KinetSceneMessage>(message)) {
      synchronizer.updateWithKinet(std::make_shared<KinetScene>(kinet->getScene()));
    } else if (auto fused = std::dynamic_pointer_cast<FusedSceneMessage>(message)) {
      fusedScenes.push_back(fused->getScene());
    }
    while (auto pair = synchronizer.getSyncedMessage()) pairedTimes.push_back(pair->vodScene->timestamp.count() / 1000);
  }
};

void waitIdle() { scene_inputs::waitForIdleBus(kHangGuard); }

std::string bundledScene() { return scene_inputs::bundledScene(SW_SOURCE_DIR); }

TEST(FusionOnTheBus, BundledSceneGivesOneFusedScenePerPairedDetectorScene) {
  ovk::testing::TempDeviceRoot root;
  ovk::log::CaptureForTest log;
  const std::string scene = bundledScene();
  ASSERT_FALSE(scene.empty());
  root.writeFile("/sim/detector.json", scene_inputs::kHumanAndCarDetector);
  root.writeFile("/sim/scene.jsonl", scene);
  spotter::resetForTest();
  movefeed::resetForTest();
  // At the scene's own pace the two inputs interleave as on a camera; played
  // at once, one could deliver its whole loop before the other starts, past
  // what the synchronizer queues.
  spotter::setScenePaceForTest(sim::Pace::live);
  movefeed::setScenePaceForTest(sim::Pace::live);
  auto recorder = std::make_shared<Recorder>();
  const auto chain = scene_inputs::startFusionChain(recorder, scene_inputs::ChainEnd::fusion);

  Channel::sendMessage(std::make_shared<StartMessage>(1, typeid(Recorder), typeid(FusionAdapter)));
  scene_inputs::connectInputs(kHangGuard);
  EXPECT_EQ(chain.fusion->getActiveChannels(), std::set<int>{1});
  EXPECT_EQ(chain.vod->getActiveChannels(), std::set<int>{1});
  EXPECT_EQ(chain.kinet->getActiveChannels(), std::set<int>{1});
  ASSERT_TRUE(recorder->waitForInputs(30, kHangGuard)) << "the scene did not reach the bus";
  waitIdle();

  {
    std::lock_guard<std::mutex> lock(recorder->mutex);
    std::vector<std::int64_t> fusedTimes;
    for (const FusedScene& fused : recorder->fusedScenes) fusedTimes.push_back(fused.timestamp);
    ASSERT_GE(recorder->pairedTimes.size(), 10u) << "most of the 30 detector scenes find a pair";
    EXPECT_EQ(fusedTimes, recorder->pairedTimes);

    std::set<int> published;
    std::set<int> deleted;
    std::map<int, int> appearances;
    for (const FusedScene& fused : recorder->fusedScenes) {
      EXPECT_EQ(fused.channel, 1);
      EXPECT_TRUE(fused.merges.empty() && fused.splits.empty());
      for (int id : fused.deletedIds) {
        EXPECT_TRUE(published.count(id)) << "deleted id " << id << " was never published";
        deleted.insert(id);
      }
      for (std::size_t i = 0; i < fused.objects.size(); ++i) {
        const int id = fused.objects[i].id;
        if (i > 0) {
          EXPECT_LT(fused.objects[i - 1].id, id);
        }
        EXPECT_FALSE(deleted.count(id)) << "id " << id << " came back after its deletion";
        published.insert(id);
        ++appearances[id];
      }
    }
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(*published.begin(), 1);
    int longest = 0;
    for (const auto& entry : appearances) longest = std::max(longest, entry.second);
    EXPECT_GE(longest, 5) << "a person crossing keeps one id";

    // The car enters channel 1 across the right image edge at 0.4 s into each
    // loop; its box reaches past the edge until 1.1 s. From 0.6 s, when the
    // tracker overlaps enough of it, it is published as a car, until the
    // detector's unconfident frame at 2.0 s. The inputs play at live pace, so
    // on a loaded machine a late tracker scene can pair another way and leave
    // a scene or two without the class; dropping the boxes past the edge
    // loses it in most of them.
    int carScenes = 0;
    int withCar = 0;
    std::string missing;
    for (const FusedScene& fused : recorder->fusedScenes) {
      const std::int64_t loopMicros = fused.timestamp % kSceneLoopMicros;
      if (loopMicros < 600000 || loopMicros > 1800000) continue;
      ++carScenes;
      if (std::any_of(fused.objects.begin(), fused.objects.end(), [](const FusedSceneObject& object) {
            return !object.classes.empty() && object.classes[0].name == "car";
          })) {
        ++withCar;
      } else {
        missing += " " + std::to_string(loopMicros);
      }
    }
    EXPECT_GE(carScenes, 3);
    EXPECT_GE(3 * withCar, 2 * carScenes) << "no car at (us into the loop):" << missing;
    recorder->fusedScenes.clear();
  }

  Channel::sendMessage(std::make_shared<StopMessage>(1, typeid(Recorder), typeid(FusionAdapter)));
  waitIdle();
  EXPECT_TRUE(chain.fusion->getActiveChannels().empty());
  EXPECT_TRUE(chain.vod->getActiveChannels().empty());
  EXPECT_TRUE(chain.kinet->getActiveChannels().empty());
  // Scenes of a stopped channel are ignored.
  VodScene late;
  late.channel = 1;
  late.timestamp = std::chrono::nanoseconds(INT64_C(1) << 50);
  Channel::sendMessage(std::make_shared<VodSceneMessage>(late));
  waitIdle();
  {
    std::lock_guard<std::mutex> lock(recorder->mutex);
    EXPECT_TRUE(recorder->fusedScenes.empty());
  }
  Channel::stop();
}

// The fused scenes the fusion published.
class FusedRecorder : public MessageReceiver {
 public:
  void receive(const std::shared_ptr<Message>& message) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (auto fused = std::dynamic_pointer_cast<FusedSceneMessage>(message)) fusedScenes.push_back(fused->getScene());
  }
  std::mutex mutex;
  std::vector<FusedScene> fusedScenes;  // guarded by mutex
};

// A person walking through channel 1 for 3.1 s, seen by the tracker as
// object 101 every 100 ms from 0 ms and by the detector as track 1 every
// 100 ms from 50 ms. Each library delivers a scene when it is captured plus
// its stream's latency; one scene may be stamped wrongly.
struct Walk {
  enum class Odd { none, refused, hourAhead };
  int detectorLateMs;  // the detector's latency beyond the tracker's; negative: it delivers first
  int detectorEndMs;   // the detector scene that ends track 1 (and shows it no more)
  int trackerEndMs;    // the tracker scene that ends object 101
  Odd odd = Odd::none;
  bool oddTracker = false;  // the odd scene is the tracker's, else the detector's
  int oddMs = 0;            // capture time of the odd scene

  static constexpr int kLastMs = 3100;

  ovk::Geometry::Box personAt(int ms) const {
    const float x = -0.8f + 0.0005f * static_cast<float>(ms);
    return {x, 0.4f, x + 0.2f, -0.4f};
  }
  std::uint64_t stamp(bool tracker, int ms) const {
    const std::uint64_t ns = static_cast<std::uint64_t>(ms) * 1000000u;
    if (tracker != oddTracker || ms != oddMs) return ns;
    if (odd == Odd::refused) return std::uint64_t(1) << 62;  // beyond what the fusion can count in nanoseconds
    if (odd == Odd::hourAhead) return ns + UINT64_C(3600000000000);
    return ns;
  }
  std::string detectorScene(int ms) const {
    VOD::Scene scene;
    scene.set_timestamp(stamp(false, ms));
    if (ms < detectorEndMs) {
      const ovk::Geometry::Box box = personAt(ms);
      VOD::Detection* d = scene.add_detections();
      d->set_id(1), d->set_det_class(0), d->set_score(90);
      d->set_detection_status(VOD::Detection::TRACKED_CONFIDENT);
      d->set_left(box.left), d->set_top(box.top), d->set_right(box.right), d->set_bottom(box.bottom);
    } else if (ms == detectorEndMs) {
      scene.add_events()->set_object_id(1);
    }
    return scene.SerializeAsString();
  }
  std::vector<std::uint8_t> trackerScene(int ms) const {
    trackfeed::SceneRecord scene;
    scene.time = stamp(true, ms);
    auto fixed = [](float value) { return static_cast<std::int16_t>(value * 4096.0f); };
    if (ms < trackerEndMs) {
      const ovk::Geometry::Box b = personAt(ms);
      scene.objects.push_back(
          {101, {trackfeed::pointsProperty(TRACKFEED_OBJ_PROP_POLYGON, {{fixed(b.left), fixed(b.bottom)},
                                                                       {fixed(b.left), fixed(b.top)},
                                                                       {fixed(b.right), fixed(b.top)},
                                                                       {fixed(b.right), fixed(b.bottom)}})}});
    } else if (ms == trackerEndMs) {
      scene.events.push_back({TRACKFEED_EVENT_DELETE, {trackfeed::int32Property(TRACKFEED_EVT_PROP_IDS, {101})}});
    }
    return trackfeed::encodeScene(scene);
  }
  // Every scene, delivered in the order of its delivery time; the
  // tracker's first on a tie.
  void deliver() const {
    struct Delivery {
      int at;
      bool tracker;
      int ms;
    };
    std::vector<Delivery> deliveries;
    for (int ms = 0; ms <= kLastMs; ms += 100) deliveries.push_back({ms, true, ms});
    for (int ms = 50; ms < kLastMs; ms += 100) deliveries.push_back({ms + detectorLateMs, false, ms});
    std::stable_sort(deliveries.begin(), deliveries.end(), [](const Delivery& a, const Delivery& b) {
      return a.at < b.at || (a.at == b.at && a.tracker && !b.tracker);
    });
    for (const Delivery& d : deliveries) {
      if (d.tracker) {
        movefeed::deliverForTest(0, trackerScene(d.ms));
      } else {
        spotter::deliverForTest(0, detectorScene(d.ms));
      }
    }
  }
};

// The scripted walks played by the input stand-ins through the detector and
// tracker inputs and the fusion on the bus: a scene stamped beyond the
// fusion's range, or an hour ahead of its stream, costs only itself, and the
// person's track is published under one id and ended once.
TEST(FusionOnTheBus, OddScenesCostOnlyThemselves) {
  using Odd = Walk::Odd;
  const struct {
    const char* name;
    Walk walk;
    int detectorScenesPaired;  // of the 31 delivered
    int tracksPublished;
    int tracksEnded;
  } rows[] = {
      {"the detector 320 ms behind", {320, 1050, 1500}, 31, 1, 1},
      {"the detector 320 ms ahead", {-320, 1050, 1500}, 31, 1, 1},
      {"the tracker's ending scene refused for its time", {320, 1050, 1500, Odd::refused, true, 1500}, 31, 1, 1},
      {"the detector's ending scene refused for its time", {-320, 1550, 1000, Odd::refused, false, 1550}, 30, 1, 1},
      {"a detector scene an hour ahead, the detector behind", {320, 2050, 2500, Odd::hourAhead, false, 1050}, 30, 1, 1},
      {"a detector scene an hour ahead, the detector ahead", {-320, 2050, 2500, Odd::hourAhead, false, 1050}, 30, 1, 1},
      {"a tracker scene an hour ahead, the detector behind", {320, 2050, 2500, Odd::hourAhead, true, 1000}, 31, 1, 1},
      {"a tracker scene an hour ahead, the detector ahead", {-320, 2050, 2500, Odd::hourAhead, true, 1000}, 31, 1, 1},
  };
  for (const auto& row : rows) {
    ovk::testing::TempDeviceRoot root;
    ovk::log::CaptureForTest log;
    root.writeFile("/sim/detector.json", scene_inputs::kHumanAndCarDetector);
    spotter::resetForTest();
    movefeed::resetForTest();
    auto recorder = std::make_shared<FusedRecorder>();
    {
      const auto chain = scene_inputs::startFusionChain(recorder, scene_inputs::ChainEnd::fusion);
      Channel::sendMessage(std::make_shared<StartMessage>(1, typeid(FusedRecorder), typeid(FusionAdapter)));
      scene_inputs::connectInputs(kHangGuard);
      ASSERT_EQ(spotter::subscribedForTest(0), 1) << row.name;
      ASSERT_EQ(movefeed::subscribedForTest(0), 1) << row.name;
      row.walk.deliver();
      waitIdle();
      Channel::sendMessage(std::make_shared<StopMessage>(1, typeid(FusedRecorder), typeid(FusionAdapter)));
      waitIdle();
      Channel::stop();
    }
    std::lock_guard<std::mutex> lock(recorder->mutex);
    std::set<int> published;
    std::map<int, int> ended;
    for (const FusedScene& fused : recorder->fusedScenes) {
      for (int id : fused.deletedIds) ++ended[id];
      for (const FusedSceneObject& object : fused.objects) {
        EXPECT_EQ(ended.count(object.id), 0u) << row.name << ": track " << object.id << " published after its end";
        published.insert(object.id);
      }
    }
    for (const auto& [id, times] : ended) {
      EXPECT_EQ(times, 1) << row.name << ": track " << id << " ended more than once";
      EXPECT_EQ(published.count(id), 1u) << row.name << ": track " << id << " ended unpublished";
    }
    EXPECT_EQ(static_cast<int>(recorder->fusedScenes.size()), row.detectorScenesPaired) << row.name;
    EXPECT_EQ(static_cast<int>(published.size()), row.tracksPublished) << row.name;
    EXPECT_EQ(static_cast<int>(ended.size()), row.tracksEnded) << row.name;
  }
}

}  // namespace

}  // namespace trackmerge
