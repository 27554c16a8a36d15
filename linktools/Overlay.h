// Warning texts on a channel's video through the prioritized text overlay
// service on the system bus.
//
//   linkmond_overlay_set(0, LINK_STATUS_CONNECTED, LINK_STATUS_DISCONNECTED);  // shows "VIDEO_LOSS" on channel 1
#pragma once

#include <cstdint>

namespace linktools {

// How long an overlay call waits for the service's reply.
constexpr std::uint64_t overlayCallTimeoutUsec = 2'000'000;

// Calls "Set" (text, 0) or "Unset" (text) on the object of channel + 1, on a
// bus connection of its own. 0 or a negative errno value.
int prioritized_text_overlay(int channel, bool set, const char* text);

// Removes the old status's text and shows the new one's (the same text is
// removed and shown again). The result of the last call made, 0 when none;
// -1 for a status above 4.
int linkmond_overlay_set(int channel, int oldStatus, int newStatus);

}  // namespace linktools
