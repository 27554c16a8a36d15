// Fuzzes the reading of PTZ events as the event service delivers them: any
// keys, value types, values and time stamp.
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "events/ptz/handler/PtzEventHandler.h"
#include "ovevent/library/ov_event_key_value_set.h"

namespace {

// Cuts the fuzz input into values from front to back. Reading past the end is allowed and yields
// zeros, so callers need no length checks.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return offset_ >= size_; }
  std::uint8_t byte() { return empty() ? 0 : data_[offset_++]; }
  std::int64_t wide() {
    std::uint64_t value = 0;
    // The first byte read ends up highest. With only 0x01 left, the other seven bytes read as 0
    // and the result is 1 << 56.
    for (int i = 0; i < 8; ++i) value = (value << 8) | byte();
    return static_cast<std::int64_t>(value);
  }
  std::string text() {
    std::string result;
    // The first byte gives a length of 0 to 15; the text comes out shorter when the input ends
    // first.
    for (std::uint8_t length = byte() % 16; length > 0 && !empty(); --length) result.push_back(static_cast<char>(byte()));
    return result;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  static const char* const keys[] = {"is_moving", "on_preset", "PresetToken"};
  struct timeval stamp {};
  stamp.tv_sec = static_cast<time_t>(in.wide());
  // The remainder keeps its sign, so this runs from -1999999 to 1999999 and includes values
  // outside one second.
  stamp.tv_usec = static_cast<suseconds_t>(in.wide() % 2000000);
  OVEventKeyValueSet* set = ov_event_key_value_set_new();
  // Each pass consumes at least the selector byte, so the loop ends with the input.
  while (!in.empty()) {
    const std::uint8_t selector = in.byte();
    // One selector byte steers the whole entry: the low two bits pick the key, the next one asks
    // for a namespace, the two above it pick the type. For example, 14 gives PresetToken, a
    // namespace read from the input and a boolean.
    const std::string key = selector % 4 < 3 ? keys[selector % 4] : in.text();
    const std::string nameSpace = (selector & 4) != 0 ? in.text() : "";
    switch ((selector >> 3) % 4) {
      case 0: {
        const gint32 value = static_cast<gint32>(in.wide());
        ov_event_key_value_set_add_key_value(set, key.c_str(), nameSpace.c_str(), &value, OV_VALUE_TYPE_INT, nullptr);
        break;
      }
      case 1: {
        const gint32 value = in.byte();
        ov_event_key_value_set_add_key_value(set, key.c_str(), nameSpace.c_str(), &value, OV_VALUE_TYPE_BOOL, nullptr);
        break;
      }
      case 2: {
        gdouble value = 0;
        const std::int64_t bits = in.wide();
        // Copying the bits lets the input form any double, infinities and NaN included.
        std::memcpy(&value, &bits, sizeof(value));
        ov_event_key_value_set_add_key_value(set, key.c_str(), nameSpace.c_str(), &value, OV_VALUE_TYPE_DOUBLE,
                                             nullptr);
        break;
      }
      default: {
        const std::string value = in.text();
        ov_event_key_value_set_add_key_value(set, key.c_str(), nameSpace.c_str(), value.c_str(), OV_VALUE_TYPE_STRING,
                                             nullptr);
        break;
      }
    }
  }
  OVEvent* event = ov_event_new(set, &stamp);
  ov_event_key_value_set_free(set);
  if (event != nullptr) {
    // Both readers get every event whatever its keys, so each also meets events meant for the
    // other.
    scw::PtzEventHandler::readMovementEvent(event);
    scw::PtzEventHandler::readPresetEvent(event);
    ov_event_free(event);
  }
  return 0;
}
