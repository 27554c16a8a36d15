/*
 * Parses a scene buffer into a tree of objects and events and hands out pointers into that tree.
 * scene_copy_from_area checks the tag and the total length, then one Reader walks the rest from
 * front to back, and a failed read abandons the whole scene, so a caller gets a complete scene or
 * null. The iterators and getters give away no ownership: what they return points into the
 * TrackScene and ends with scene_delete.
 */
#include "platform/trackfeed/trackfeed.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace {

// Layout: "TRK1", uint32 total length, uint32 has-time, uint32 object count,
// uint64 time, the objects {int32 id, uint32 property count, properties},
// uint32 event count, the events {int32 action, uint32 property count,
// properties}; a property is {uint32 number, int32 count, uint32 byte size,
// the bytes}. All in the machine's byte order.
constexpr std::uint32_t kMaxSceneBytes = 16u << 20;

struct Property {
  int count = 0;
  // 64-bit elements give the alignment that callers need to read the bytes as 16-bit or 32-bit
  // values; in the buffer a property may start at any offset.
  std::vector<std::uint64_t> storage;  // 8-byte aligned copy of the bytes
};

// Walks the buffer without ever passing its end. offset_ stays at or below size_, so size_ -
// offset_ cannot wrap; comparing offset_ + n with size_ instead could overflow for a large n.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::uint32_t size) : data_(data), size_(size) {}
  template <typename T>
  bool read(T& value) {
    if (size_ - offset_ < sizeof(T)) return false;
    std::memcpy(&value, data_ + offset_, sizeof(T));
    offset_ += sizeof(T);
    return true;
  }
  bool readBytes(std::uint32_t n, std::vector<std::uint64_t>& out) {
    if (size_ - offset_ < n) return false;
    // Rounds up to whole 8-byte words: 5 bytes take one word, 9 take two, 0 take none. The check
    // above has already bounded n by the buffer's size, so n + 7 cannot wrap.
    out.assign((n + 7) / 8, 0);
    if (n > 0) std::memcpy(out.data(), data_ + offset_, n);
    offset_ += n;
    return true;
  }

 private:
  const std::uint8_t* data_;
  std::uint32_t size_;
  std::uint32_t offset_ = 0;
};

// The bytes one counted value of the property takes (a point, an id, ...).
std::uint64_t bytesPerValue(std::uint32_t number) {
  // A polygon of 3 points needs 3 * 4 = 12 bytes, so a byte size of 8 fails the parse. Unlisted
  // numbers are only held to one byte for each value.
  switch (number) {
    case TRACKFEED_OBJ_PROP_BOX:
    case TRACKFEED_OBJ_PROP_POLYGON:
    case TRACKFEED_OBJ_PROP_VELOCITY:
    case TRACKFEED_EVT_PROP_IDS:
    case TRACKFEED_EVT_PROP_OTHER_IDS:
      return 4;
    case TRACKFEED_OBJ_PROP_CONFIDENCE:
      return 2;
    default:
      return 1;
  }
}

// Reads one property list, for objects and events alike. On false the map may be partly filled, so
// the caller has to drop its owner.
bool readProperties(Reader& reader, std::map<int, Property>& properties) {
  std::uint32_t count = 0;
  if (!reader.read(count)) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t number = 0;
    std::int32_t valueCount = 0;
    std::uint32_t size = 0;
    if (!reader.read(number) || !reader.read(valueCount) || !reader.read(size)) return false;
    // As the real library, never a count its bytes do not hold.
    if (valueCount > 0 && static_cast<std::uint64_t>(valueCount) * bytesPerValue(number) > size) return false;
    Property property;
    property.count = valueCount;
    if (!reader.readBytes(size, property.storage)) return false;
    // A number that occurs twice keeps its last value.
    properties[static_cast<int>(number)] = std::move(property);
  }
  return true;
}

// Returns -1 for a missing property, which differs from a present one with count 0. *data is
// cleared first, so it is null whenever there are no bytes to point at.
int getProperty(const std::map<int, Property>& properties, int number, const void** data) {
  if (data != nullptr) *data = nullptr;
  auto found = properties.find(number);
  if (found == properties.end()) return -1;
  if (data != nullptr) *data = found->second.storage.empty() ? nullptr : found->second.storage.data();
  return found->second.count;
}

}  // namespace

struct TrackObject {
  int id = 0;
  std::map<int, Property> properties;
};

struct TrackEvent {
  int action = 0;
  std::map<int, Property> properties;
};

struct TrackScene {
  bool hasTime = false;
  std::uint64_t time = 0;
  // Held by pointer so that an object's address stays put while the vector grows; the address is
  // also the cursor for scene_next_object.
  std::vector<std::unique_ptr<TrackObject>> objects;
  std::vector<std::unique_ptr<TrackEvent>> events;
};

namespace {
// Finds previous by its address, searching from the front, so a full walk takes quadratic time.
// The last item, or a pointer from another scene, gives null. Writing i + 1 < size() keeps an
// empty list from wrapping below zero.
template <typename T>
const T* nextOf(const std::vector<std::unique_ptr<T>>& items, const T* previous) {
  if (previous == nullptr) return items.empty() ? nullptr : items.front().get();
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    if (items[i].get() == previous) return items[i + 1].get();
  }
  return nullptr;
}
}  // namespace

extern "C" {

// The size comes from the buffer itself, so area must have at least 8 readable bytes and as many
// as its total length says.
TrackScene* scene_copy_from_area(const void* area) {
  if (area == nullptr) return nullptr;
  const auto* bytes = static_cast<const std::uint8_t*>(area);
  std::uint32_t total = 0;
  if (std::memcmp(bytes, "TRK1", 4) != 0) return nullptr;
  std::memcpy(&total, bytes + 4, sizeof total);
  // The total counts the 8 bytes of tag and length, hence the lower bound and the subtraction
  // below.
  if (total < 8 || total > kMaxSceneBytes) return nullptr;
  Reader reader(bytes + 8, total - 8);
  auto scene = std::make_unique<TrackScene>();
  std::uint32_t hasTime = 0;
  std::uint32_t objectCount = 0;
  // The time takes its place in the buffer even when hasTime is 0, so it is read in either case.
  if (!reader.read(hasTime) || !reader.read(objectCount) || !reader.read(scene->time)) return nullptr;
  scene->hasTime = hasTime != 0;
  for (std::uint32_t i = 0; i < objectCount; ++i) {
    auto object = std::make_unique<TrackObject>();
    std::int32_t id = 0;
    if (!reader.read(id) || !readProperties(reader, object->properties)) return nullptr;
    object->id = id;
    scene->objects.push_back(std::move(object));
  }
  std::uint32_t eventCount = 0;
  if (!reader.read(eventCount)) return nullptr;
  for (std::uint32_t i = 0; i < eventCount; ++i) {
    auto event = std::make_unique<TrackEvent>();
    std::int32_t action = 0;
    if (!reader.read(action) || !readProperties(reader, event->properties)) return nullptr;
    event->action = action;
    scene->events.push_back(std::move(event));
  }
  // The caller owns the scene from here; until now the unique_ptr freed it on each early return.
  return scene.release();
}

int scene_get_prop(const TrackScene* scene, int property, const void** data) {
  if (data != nullptr) *data = nullptr;
  if (scene == nullptr || property != TRACKFEED_SCENE_PROP_TIME || !scene->hasTime) return 0;
  if (data != nullptr) *data = &scene->time;
  return 1;
}

const TrackObject* scene_next_object(const TrackScene* scene, const TrackObject* previous) {
  return scene == nullptr ? nullptr : nextOf(scene->objects, previous);
}

int scene_get_object_id(const TrackObject* object) { return object == nullptr ? 0 : object->id; }

int scene_get_obj_prop(const TrackObject* object, int property, const void** data) {
  if (object == nullptr) return -1;
  return getProperty(object->properties, property, data);
}

const TrackEvent* scene_next_event(const TrackScene* scene, const TrackEvent* previous) {
  return scene == nullptr ? nullptr : nextOf(scene->events, previous);
}

// -1 for null, because 0 is a real action, TRACKFEED_EVENT_DELETE.
int scene_get_event_action(const TrackEvent* event) { return event == nullptr ? -1 : event->action; }

int scene_get_evt_prop(const TrackEvent* event, int property, const void** data) {
  if (event == nullptr) return -1;
  return getProperty(event->properties, property, data);
}

void scene_delete(TrackScene* scene) { delete scene; }

}  // extern "C"
