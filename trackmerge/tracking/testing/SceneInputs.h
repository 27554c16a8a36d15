// What the detector and tracker inputs need to play a scene script on the
// stand-ins without the daemon's services: a detector of humans and cars and
// upright video channels. Shared by the chain tests and the fusion replay.
#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "trackmerge/core/Channel.h"
#include "trackmerge/core/ServiceClients.h"

namespace trackmerge {

namespace scene_inputs {

// DEVICE_ROOT/sim/detector.json of a detector of humans and cars.
constexpr const char* kHumanAndCarDetector = R"({
  "classes": [{"id": 0, "name": "human", "attribute_types": []}, {"id": 1, "name": "car", "attribute_types": []}],
  "attribute_types": []
})";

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

// Until the bus has nothing queued, or the guard runs out (a hang).
inline void waitForIdleBus(std::chrono::steady_clock::duration guard) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  while (!Channel::isIdle() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

}  // namespace scene_inputs

}  // namespace trackmerge
