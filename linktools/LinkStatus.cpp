/*
 * Turns the headers read from a link into statuses, and maps a status to its overlay text, log key
 * and event values.
 */
#include "linktools/LinkStatus.h"

namespace linktools {

namespace {
constexpr SensorUnitHeader unsupportedHeader = 0xFFFF;
}

LinkStatus HeaderTracker::next(SensorUnitHeader header) {
  if (header == 0) return LINK_STATUS_DISCONNECTED;
  // The reference is set before the unsupported check, so 0xFFFF can become it too: 0xFFFF
  // followed by 0x0834 gives unsupported, then replaced. A zero header returns earlier and leaves
  // the reference alone, so the same unit plugged back in counts as connected.
  if (!first_) first_ = header;
  if (header == unsupportedHeader) return LINK_STATUS_UNSUPPORTED;
  return header == *first_ ? LINK_STATUS_CONNECTED : LINK_STATUS_REPLACED;
}

const char* overlayText(int status) {
  switch (status) {
    case LINK_STATUS_DISCONNECTED:
      return "VIDEO_LOSS";
    case LINK_STATUS_REPLACED:
      return "VIDEO_SOURCE_CONFIGURATION_ERROR";
    case LINK_STATUS_UNSUPPORTED:
      return "VIDEO_SOURCE_UNSUPPORTED";
    default:
      return nullptr;
  }
}

const char* statusLogKey(int status) {
  switch (status) {
    case LINK_STATUS_REPLACED:
      return "replaced";
    case LINK_STATUS_UNSUPPORTED:
      return "unsupported";
    case LINK_STATUS_DISCONNECTED:
      return "disconnected";
    // LINK_STATUS_NONE and unknown values share the connected key.
    default:
      return "connected";
  }
}

ConnectedValues connectedValues(int status) {
  switch (status) {
    case LINK_STATUS_CONNECTED:
      return {true, "No Error", 0, 0};
    case LINK_STATUS_DISCONNECTED:
      return {false, "No Error", 0, 255};
    case LINK_STATUS_REPLACED:
      return {false, "Configuration Error", 4, 4};
    case LINK_STATUS_UNSUPPORTED:
      return {false, "Unsupported Video Source", 3, 3};
    default:
      return {false, "Unknown Error", 32, 32};
  }
}

}  // namespace linktools
