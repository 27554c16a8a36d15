/*
 * Serialises a SceneRecord into one byte buffer, field by field in the order the accessor library
 * reads them. encodeScene leaves room for the length, appends objects and events through
 * putProperties, and fills the length in last. The property builders derive bytes and count from
 * typed values; a Property filled by hand must keep the two in agreement, as they are written
 * unchecked.
 */
#include "platform/trackfeed/trackfeed_writer.h"

#include <cstring>

namespace trackfeed {
namespace {

// The width written is that of T, so callers cast to the layout's exact type; a plain size_t could
// take 8 bytes and shift all that follows.
template <typename T>
void put(std::vector<std::uint8_t>& out, T value) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
  out.insert(out.end(), bytes, bytes + sizeof value);
}

void putProperties(std::vector<std::uint8_t>& out, const std::vector<Property>& properties) {
  put(out, static_cast<std::uint32_t>(properties.size()));
  for (const Property& p : properties) {
    put(out, static_cast<std::uint32_t>(p.number));
    put(out, static_cast<std::int32_t>(p.count));
    put(out, static_cast<std::uint32_t>(p.bytes.size()));
    out.insert(out.end(), p.bytes.begin(), p.bytes.end());
  }
}

// The count is passed separately because an outline counts points, not values.
template <typename T>
Property valuesProperty(int number, int count, const std::vector<T>& values) {
  Property p;
  p.number = number;
  p.count = count;
  p.bytes.resize(values.size() * sizeof(T));
  // An empty vector's data() may be null, which memcpy does not allow even for zero bytes.
  if (!values.empty()) std::memcpy(p.bytes.data(), values.data(), p.bytes.size());
  return p;
}

}  // namespace

std::vector<std::uint8_t> encodeScene(const SceneRecord& scene) {
  std::vector<std::uint8_t> out = {'T', 'R', 'K', '1', 0, 0, 0, 0};
  put(out, static_cast<std::uint32_t>(scene.time ? 1 : 0));
  put(out, static_cast<std::uint32_t>(scene.objects.size()));
  put(out, static_cast<std::uint64_t>(scene.time.value_or(0)));
  for (const ObjectRecord& o : scene.objects) {
    put(out, static_cast<std::int32_t>(o.id));
    putProperties(out, o.properties);
  }
  put(out, static_cast<std::uint32_t>(scene.events.size()));
  for (const EventRecord& e : scene.events) {
    put(out, static_cast<std::int32_t>(e.action));
    putProperties(out, e.properties);
  }
  // The length includes the tag and itself: a scene without objects and events has 8 + 4 + 4 + 8 +
  // 4 = 28 bytes.
  const auto total = static_cast<std::uint32_t>(out.size());
  std::memcpy(out.data() + 4, &total, sizeof total);
  return out;
}

// Three points become six values and 12 bytes, with a count of 3.
Property pointsProperty(int number, const std::vector<std::pair<std::int16_t, std::int16_t>>& points) {
  std::vector<std::int16_t> values;
  for (const auto& [x, y] : points) {
    values.push_back(x);
    values.push_back(y);
  }
  return valuesProperty(number, static_cast<int>(points.size()), values);
}

Property int16Property(int number, const std::vector<std::int16_t>& values) {
  return valuesProperty(number, static_cast<int>(values.size()), values);
}

Property int32Property(int number, const std::vector<std::int32_t>& values) {
  return valuesProperty(number, static_cast<int>(values.size()), values);
}

}  // namespace trackfeed
