// The fusion adapter on a running bus with the real detector and tracker
// inputs, fed by the input stand-ins playing the bundled scene.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

}  // namespace

}  // namespace trackmerge
