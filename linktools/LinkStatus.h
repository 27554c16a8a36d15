// What a sensor unit's header says about its serial link, and what the
// monitor shows, sends and counts for each status.
//
//   HeaderTracker tracker;
//   tracker.next(0x0834);  // connected: the first unit seen on the link
//   tracker.next(0);       // disconnected
//   tracker.next(0x0835);  // replaced: another unit than the first
#pragma once

#include <cstdint>
#include <optional>

namespace linktools {

using SensorUnitHeader = std::uint16_t;

enum LinkStatus : int {
  LINK_STATUS_NONE = 0,  // before the first reading
  LINK_STATUS_CONNECTED = 1,
  LINK_STATUS_DISCONNECTED = 2,
  LINK_STATUS_REPLACED = 3,
  LINK_STATUS_UNSUPPORTED = 4,
};

constexpr int linkChannels = 4;

// Derives the statuses of one link's headers; remembers the first non-zero
// header for its whole life.
class HeaderTracker {
 public:
  LinkStatus next(SensorUnitHeader header);

 private:
  std::optional<SensorUnitHeader> first_;
};

// The overlay text of a status; null for none (0, 1 and unknown values).
const char* overlayText(int status);

// The status log key a status is counted under.
const char* statusLogKey(int status);

// Values of the Connected event for a status, and the internal state that
// goes with it.
struct ConnectedValues {
  bool connected;
  const char* description;
  int errorcode;
  int internalStateCode;
};
ConnectedValues connectedValues(int status);

}  // namespace linktools
