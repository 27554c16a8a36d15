#include "trackmerge/tracking/TimeFormat.h"

#include <glib.h>

#include <memory>

#include "trackmerge/core/SystemHelpers.h"

namespace trackmerge {

std::string formatTimestamp(std::int64_t steadyMicroseconds) { return toIso8601String(steadyMicroseconds); }

std::string formatSystemTimestamp(std::int64_t systemMicroseconds) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  // Whole seconds first: glong is 32 bits on the camera and would wrap
  // after some 35 minutes of microseconds.
  std::int64_t seconds = systemMicroseconds / G_USEC_PER_SEC;
  std::int64_t rest = systemMicroseconds % G_USEC_PER_SEC;
  GTimeVal value = {static_cast<glong>(seconds), 0};
  g_time_val_add(&value, static_cast<glong>(rest));
  std::unique_ptr<gchar, decltype(&g_free)> text(g_time_val_to_iso8601(&value), g_free);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return text ? std::string(text.get()) : std::string();
}

}  // namespace trackmerge
