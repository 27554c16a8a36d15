// What the chain tests and the fusion replay need to play a scene script
// through trackmerge's fusion on the stand-ins without the daemon's services:
// the stand-ins' files, the chain of channel 1 on a started bus and an
// observer counting the input scenes. The callers reset and pace the
// stand-ins themselves: trackmerge's libraries link none of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ovk/video/Video.h"
#include "ovk/vod/Handler.h"
#include "trackmerge/core/Channel.h"
#include "trackmerge/core/FsrcInput.h"
#include "trackmerge/core/KinetInput.h"
#include "trackmerge/core/ServiceClients.h"
#include "trackmerge/core/VodInput.h"
#include "trackmerge/tracking/Consolidation.h"
#include "trackmerge/tracking/FusionEngine.h"
#include "trackmerge/tracking/Snapshots.h"
#include "trackmerge/tracking/TimeFormat.h"

namespace trackmerge {

namespace scene_inputs {

// DEVICE_ROOT/sim/detector.json of a detector of humans and cars.
constexpr const char* kHumanAndCarDetector = R"({
  "classes": [{"id": 0, "name": "human", "attribute_types": []}, {"id": 1, "name": "car", "attribute_types": []}],
  "attribute_types": []
})";

// DEVICE_ROOT/sim/fsrc.json of a frame capture with one 640x360 input, the
// scene's channel 1.
constexpr const char* kOneInputFrameCapture = R"({"platform": {"vendor": "orvane", "chip": "s5l"},
  "channels": [{"id": 1, "type": "input", "scene_channel": 1, "resolutions": [[640, 360]]}], "streams": []})";

// Every channel is upright.
class UprightRotations : public VideoRotationFactory {
 public:
  class Rotation : public VideoRotation {
   public:
    int getRotation() override { return 0; }
  };
  std::unique_ptr<VideoRotation> create(int) override { return std::make_unique<Rotation>(); }
};

// The bundled scene script of the source tree, or empty when unreadable.
inline std::string bundledScene(const std::string& sourceDir) {
  std::ifstream in(sourceDir + "/sim/scenes/crossing.jsonl");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Where the chain ends: at the fusion, or at the consolidation of channel 1
// with the frame capture and best snapshots before it. Best snapshots are
// on from the start, or wait for a configuration message that turns them on.
enum class ChainEnd { fusion, consolidation, consolidationWithSnapshots };

// The receivers of the chain; those past its end are null.
struct FusionChain {
  std::shared_ptr<VodChannelAdapter> vod;
  std::shared_ptr<KinetChannelAdapter> kinet;
  std::shared_ptr<NN_FusionChannelAdapter> fusion;
  std::shared_ptr<SnapshotAdapter> snapshots;
  std::shared_ptr<FsrcAdapter> frames;
  std::shared_ptr<SelectedMetadataAdapter> consolidation;
};

// Starts the bus (1000 messages, a new one dropped when full) with the chain
// registered and `observer` last, so that it sees what the chain sends.
// Channel 1 runs once a requester asks the chain's end for it.
inline FusionChain startFusionChain(const std::shared_ptr<MessageReceiver>& observer, ChainEnd end) {
  Channel::start(1000, OverflowPolicy::DropNewMessage);
  FusionChain chain;
  auto rotations = std::make_shared<UprightRotations>();
  chain.vod = std::make_shared<VodChannelAdapter>(std::set<std::string>{"car", "human"}, rotations);
  chain.kinet = std::make_shared<KinetChannelAdapter>(6, rotations);
  chain.fusion = std::make_shared<NN_FusionChannelAdapter>(NN_FusionConfig::parse(getDefaultFusionConfigJson()));
  if (end != ChainEnd::fusion) {
    chain.snapshots = std::make_shared<SnapshotAdapter>(end == ChainEnd::consolidationWithSnapshots, true, false);
    chain.frames = std::make_shared<FsrcAdapter>(true, mapCaptureChannels({1}), false);
    chain.consolidation = std::make_shared<SelectedMetadataAdapter>(false, false, formatTimestamp, generateTrackUuid);
  }
  for (const std::shared_ptr<MessageReceiver>& receiver : std::vector<std::shared_ptr<MessageReceiver>>{
           chain.vod, chain.kinet, chain.fusion, chain.snapshots, chain.frames, chain.consolidation, observer})
    if (receiver) Channel::registerReceiver(receiver);
  return chain;
}

// Until the bus has nothing queued, or the guard runs out (a hang).
inline void waitForIdleBus(std::chrono::steady_clock::duration guard) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  while (!Channel::isIdle() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

// Until a start request has gone through the bus; then the detector and
// tracker inputs subscribe at once rather than at their next retry.
inline void connectInputs(std::chrono::steady_clock::duration guard) {
  waitForIdleBus(guard);
  ovk::VOD::Handler::retryNowForTest();
  ovk::Video::retryNowForTest();
}

// Counts the detector and tracker scenes the bus delivers; a subclass sees
// every message too, under the same lock.
class SceneObserver : public MessageReceiver {
 public:
  void receive(const std::shared_ptr<Message>& message) final {
    std::lock_guard<std::mutex> lock(mutex);
    if (std::dynamic_pointer_cast<VodSceneMessage>(message)) ++vodScenes;
    if (std::dynamic_pointer_cast<KinetSceneMessage>(message)) ++kinetScenes;
    observe(message);
    changed.notify_all();
  }

  // Until `count` scenes of each input came; false when the guard ran out.
  bool waitForInputs(int count, std::chrono::steady_clock::duration guard) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, guard, [&] { return vodScenes >= count && kinetScenes >= count; });
  }

  std::mutex mutex;
  std::condition_variable changed;  // after every message
  int vodScenes = 0;                // guarded by mutex
  int kinetScenes = 0;              // guarded by mutex

 protected:
  // Every message, with mutex held.
  virtual void observe(const std::shared_ptr<Message>& message) = 0;
};

}  // namespace scene_inputs

}  // namespace trackmerge
