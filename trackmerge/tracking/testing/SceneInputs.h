// What the detector and tracker inputs need to play a scene script on the
// stand-ins without the daemon's services: a detector of humans and cars and
// upright video channels. Shared by the chain tests and the fusion replay.
#pragma once

#include <memory>

#include "trackmerge/core/ServiceClients.h"

namespace trackmerge_testing {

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

}  // namespace trackmerge_testing
