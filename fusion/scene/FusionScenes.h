// The scene records of the video detection input and the fusion that travel
// inside the core bus messages: one detector detection, one tracked detector
// scene and one fused scene of a device. The fusion fills in the detail.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace scw {

// One detection of the object detector.
struct VOD_Detection {
  std::string className;
  float score = 0.0f;
  float minX = 0.0f;
  float maxX = 0.0f;
  float minY = 0.0f;
  float maxY = 0.0f;
};

// One detector scene after tracking.
struct TrackedVodScene {
  int sourceId = 0;
  unsigned long long timestamp = 0;  // microseconds
  std::map<int, VOD_Detection> trackedDetections;  // track id to detection
};

// One fused scene of one device.
struct FusedScene {
  int deviceNbr = 0;
  long long timestamp = 0;  // microseconds
  std::string fusionProfile;
};

}  // namespace scw
