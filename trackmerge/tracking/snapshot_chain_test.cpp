// Best snapshots and the consolidation on a running bus: the detector,
// tracker and frame capture stand-ins play the bundled scene live, a test
// requester starts SelectedMetadataAdapter on channel 1, and a
// configuration message switches snapshots on.
#include <gtest/gtest.h>

#include <glib.h>
#include <turbojpeg.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "platform/fsrc/fsrc_control.h"
#include "platform/movefeed/movefeed_control.h"
#include "platform/spotter/spotter_control.h"
#include "trackmerge/core/Channel.h"
#include "trackmerge/core/Configuration.h"
#include "trackmerge/tracking/Consolidation.h"
#include "trackmerge/tracking/FusionEngine.h"
#include "trackmerge/tracking/testing/SceneInputs.h"
#include "trackmerge/tracking/Snapshots.h"

namespace trackmerge {

namespace {

using namespace std::chrono_literals;

// Upper limit for each wait, so that a stalled chain fails the test instead of blocking it; it is
// not an expected duration.
constexpr auto kHangGuard = 30s;

// Decodes the complete picture, not just the header, and also requires the JPEG to stay below
// 48000 bytes, counted after the base64 is removed. The result is gathered in ok rather than
// returned early, so the handle and the buffer are released on failure too.
bool decodes(const std::string& base64, int& width, int& height) {
  gsize size = 0;
  guchar* jpeg = g_base64_decode(base64.c_str(), &size);
  tjhandle handle = tjInitDecompress();
  int subsampling = 0, colorspace = 0;
  bool ok = tjDecompressHeader3(handle, jpeg, size, &width, &height, &subsampling, &colorspace) == 0;
  // The header has to be read first, as it supplies the size of this buffer: three bytes per pixel
  // for TJPF_RGB, with pitch 0 meaning rows without padding.
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3);
  ok = ok && tjDecompress2(handle, jpeg, size, pixels.data(), width, 0, height, TJPF_RGB, 0) == 0;
  tjDestroy(handle);
  g_free(jpeg);
  return ok && size < 48000;
}

class Recorder : public scene_inputs::SceneObserver {
 public:
  // Live play loops: waits until every track reported active was completed.
  bool waitForCompletion() {
    std::unique_lock<std::mutex> lock(mutex);
    // On a timeout wait_for returns the predicate's last value, so false means that a track was
    // still open or that none was ever reported.
    return changed.wait_for(lock, kHangGuard, [&] {
      // Without this check the wait would end at once, before the first track appears.
      if (active.empty()) return false;
      for (const auto& entry : active)
        if (completed.count(entry.first) == 0) return false;
      return true;
    });
  }

  int snapshotScenes = 0;
  int decodedCrops = 0;
  int badCrops = 0;
  // Reports per track id. Counts are kept instead of a set so that a track reported twice shows up
  // as 2.
  std::map<std::string, int> active;
  std::map<std::string, int> completed;

 protected:
  void observe(const std::shared_ptr<Message>& message) override {
    if (auto scene = std::dynamic_pointer_cast<SnapshotFusedSceneMessage>(message)) {
      ++snapshotScenes;
      for (const auto& object : scene->getScene().objects) {
        // An object without a snapshot is normal and counts neither as good nor as bad.
        if (!object.snapshot) continue;
        int width = 0, height = 0;
        if (decodes(object.snapshot->image, width, height)) ++decodedCrops; else ++badCrops;
      }
    }
    if (auto tracks = std::dynamic_pointer_cast<TracksMessage>(message)) {
      for (const auto& t : tracks->getTracks().active) ++active[t.id];
      for (const auto& t : tracks->getTracks().completed) ++completed[t.id];
    }
  }
};

void waitIdle() { scene_inputs::waitForIdleBus(kHangGuard); }

std::string bundledScene() { return scene_inputs::bundledScene(SW_SOURCE_DIR); }

TEST(SnapshotChain, CropsAndConsolidatedTracksFromTheBundledScene) {
  ovk::testing::TempDeviceRoot root;
  ovk::log::CaptureForTest log;
  root.writeFile("/sim/detector.json", scene_inputs::kHumanAndCarDetector);
  root.writeFile("/sim/scene.jsonl", bundledScene());
  root.writeFile("/sim/fsrc.json", scene_inputs::kOneInputFrameCapture);
  spotter::resetForTest();
  movefeed::resetForTest();
  fsrc::resetForTest();
  // The frame capture plays live; the inputs keep pace so that times match.
  spotter::setScenePaceForTest(sim::Pace::live);
  movefeed::setScenePaceForTest(sim::Pace::live);

  auto recorder = std::make_shared<Recorder>();
  const auto chain = scene_inputs::startFusionChain(recorder, scene_inputs::ChainEnd::consolidation);

  Channel::sendMessage(std::make_shared<StartMessage>(1, typeid(Recorder), typeid(SelectedMetadataAdapter)));
  Configuration configuration;
  configuration.bestSnapshotEnabled = true;
  // Sent after the start message, so snapshots are switched on for a channel that was already
  // requested; the getChannels check below expects state for it all the same.
  Channel::sendMessage(std::make_shared<ConfigurationMessage>(configuration));
  scene_inputs::connectInputs(kHangGuard);
  for (const auto& receiver : std::vector<std::shared_ptr<MessageReceiver>>{chain.vod, chain.kinet, chain.fusion,
                                                                            chain.snapshots, chain.frames})
    EXPECT_EQ(receiver->getActiveChannels(), std::set<int>{1});
  EXPECT_EQ(chain.snapshots->getChannels().count(1), 1u);
  ASSERT_TRUE(recorder->waitForInputs(30, kHangGuard));
  // Not an ASSERT, so after a timeout the test still stops the channel and the bus before it looks
  // at the counts.
  EXPECT_TRUE(recorder->waitForCompletion());
  // Carries the same channel and the same pair of types as the start message it ends.
  Channel::sendMessage(std::make_shared<StopMessage>(1, typeid(Recorder), typeid(SelectedMetadataAdapter)));
  // Lets messages still under way reach the recorder before the bus stops and the totals are read.
  waitIdle();
  Channel::stop();

  std::lock_guard<std::mutex> lock(recorder->mutex);
  EXPECT_GT(recorder->snapshotScenes, 10);
  EXPECT_GT(recorder->decodedCrops, 0);
  // Means something only together with the check above: with no crops at all, badCrops would be 0
  // as well.
  EXPECT_EQ(recorder->badCrops, 0);
  EXPECT_FALSE(recorder->active.empty());
  for (const auto& [id, count] : recorder->active) {
    EXPECT_EQ(count, 1) << id;
    EXPECT_EQ(recorder->completed.count(id), 1u) << id << " active but never completed";
  }
  // Also covers completed ids that were never seen as active, which the loop above does not visit.
  for (const auto& [id, count] : recorder->completed) EXPECT_EQ(count, 1) << id;
}

}  // namespace

}  // namespace trackmerge
