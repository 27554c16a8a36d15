// Writes tracker scenes in the layout that the accessor library reads; used
// by the video-scene subscriber stand-in and by tests.
//
//   trackfeed::SceneRecord scene;
//   scene.time = 1500000;
//   scene.objects.push_back({7, {trackfeed::int32Property(TRACKFEED_OBJ_PROP_VELOCITY, {4096, 0})}});
//   std::vector<std::uint8_t> buffer = trackfeed::encodeScene(scene);
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/trackfeed/trackfeed.h"

namespace trackfeed {

struct Property {
  int number = 0;
  int count = 0;                    // points for outlines, values otherwise
  std::vector<std::uint8_t> bytes;  // the values in the machine's byte order
};

struct ObjectRecord {
  int id = 0;
  std::vector<Property> properties;
};

struct EventRecord {
  int action = 0;
  std::vector<Property> properties;
};

struct SceneRecord {
  std::optional<std::uint64_t> time;
  std::vector<ObjectRecord> objects;
  std::vector<EventRecord> events;
};

std::vector<std::uint8_t> encodeScene(const SceneRecord& scene);

// An outline: count is the number of points.
Property pointsProperty(int number, const std::vector<std::pair<std::int16_t, std::int16_t>>& points);
Property int16Property(int number, const std::vector<std::int16_t>& values);
Property int32Property(int number, const std::vector<std::int32_t>& values);

}  // namespace trackfeed
