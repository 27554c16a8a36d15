// One fused scene as a scenario sees it: its time, the tracking objects it
// shows (owned by the device's storage) and the objects the fusion deleted
// in it (taken out of the storage and owned here).
//
//   ParsedScene scene(timestamp, 1);   // fusion profile "video"
//   for (TrackingObject* object : scene.objects) ...
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "scenarios/TrackingObject.h"

namespace scw {

struct ParsedScene {
  ParsedScene(long long timestamp, int deviceNbr, const std::string& fusionProfile)
      : timestamp(timestamp), deviceNbr(deviceNbr), fusionProfile(fusionProfile) {}
  ParsedScene(long long timestamp, int deviceNbr) : ParsedScene(timestamp, deviceNbr, "video") {}

  long long timestamp;                                         // monotonic microseconds
  std::vector<TrackingObject*> objects;                        // not owned
  std::vector<std::shared_ptr<TrackingObject>> deletedObjects;  // out of the storage
  int deviceNbr;
  std::string fusionProfile;
  bool motionInputDelivered = true;     // as the fused scene says
  long long motionInputMissingSince = 0;  // as the fused scene says
};

}  // namespace scw
