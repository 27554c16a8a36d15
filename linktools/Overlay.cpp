/*
 * Talks to the text overlay service over the system bus, one short-lived connection per call.
 * linkmond_overlay_set turns a status change into at most two such calls, first removing the old
 * text and then showing the new one, and stops at the first failure.
 */
#include "linktools/Overlay.h"

#include <systemd/sd-bus.h>

#include <string>

#include "linktools/LinkStatus.h"
#include "ovk/sys/Log.h"

namespace linktools {

namespace {
const char* const overlayService = "com.orvane.PrioritizedTextOverlay";
constexpr int highestStatus = LINK_STATUS_UNSUPPORTED;
}  // namespace

int prioritized_text_overlay(int channel, bool set, const char* text) {
  static const char* const function = "prioritized_text_overlay";
  // The object number is one above the channel index: channel 0 is addressed as ".../1".
  const std::string path = "/com/orvane/PrioritizedTextOverlay/" + std::to_string(channel + 1);
  // All handles start null because every path, failed or not, ends in the same cleanup below, and
  // the unref calls accept null.
  sd_bus* bus = nullptr;
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_open_system(&bus);
  if (r < 0) {
    ovk::log::write(LOG_ERR, "%s Failed to acquire bus (%d)", function, r);
  } else if ((r = sd_bus_message_new_method_call(bus, &call, overlayService, path.c_str(), overlayService,
                                                 set ? "Set" : "Unset")) < 0) {
    ovk::log::write(LOG_ERR, "%s: Failed to create bus message (%d)", function, r);
  } else if ((r = set ? sd_bus_message_append(call, "su", text, 0u) : sd_bus_message_append(call, "s", text)) < 0) {
    ovk::log::write(LOG_ERR, "%s: Failed to append to bus message (%d)", function, r);
  } else if ((r = sd_bus_call(bus, call, overlayCallTimeoutUsec, &error, &reply)) < 0) {
    ovk::log::write(LOG_ERR, "%s: Call failed, %s (%d)", function, error.message != nullptr ? error.message : "",
                    r);
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  // sd_bus_call may return a positive value on success; callers get 0 for that.
  return r < 0 ? r : 0;
}

int linkmond_overlay_set(int channel, int oldStatus, int newStatus) {
  static const char* const function = "linkmond_overlay_set";
  if (oldStatus > highestStatus) {
    ovk::log::write(LOG_ERR, "%s: Unknown old link status (%d)", function, oldStatus);
    ovk::log::write(LOG_ERR, "%s: Failed to clean up previous overlay (%d)", function, -1);
    return -1;
  }
  int result = 0;
  // A status without a text needs no call, so going from 1 to 2 only sends "Set".
  if (const char* text = overlayText(oldStatus)) {
    result = prioritized_text_overlay(channel, false, text);
    if (result < 0) {
      ovk::log::write(LOG_ERR, "%s: Failed to clean up previous overlay (%d)", function, result);
      return result;
    }
  }
  // The new status is checked only after the old text is gone: 2 to 5 removes "VIDEO_LOSS" and
  // then returns -1.
  if (newStatus > highestStatus) {
    ovk::log::write(LOG_ERR, "%s: Unknown new link status (%d)", function, newStatus);
    ovk::log::write(LOG_ERR, "%s: Failed to set new overlay (%d)", function, -1);
    return -1;
  }
  if (const char* text = overlayText(newStatus)) {
    result = prioritized_text_overlay(channel, true, text);
    if (result < 0) ovk::log::write(LOG_ERR, "%s: Failed to set new overlay (%d)", function, result);
  }
  return result;
}

}  // namespace linktools
