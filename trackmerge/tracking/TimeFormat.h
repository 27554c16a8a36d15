// Time texts of the published formats.
//
//   formatTimestamp(steadyUs)        // "2026-12-14T15:59:01.250000Z"
//   formatSystemTimestamp(epochUs)   // GLib's ISO 8601 text of that instant
#pragma once

#include <cstdint>
#include <string>

namespace trackmerge {

// Steady-clock microseconds as the corresponding UTC wall-clock text.
std::string formatTimestamp(std::int64_t steadyMicroseconds);
// Microseconds since the Unix epoch, read as such.
std::string formatSystemTimestamp(std::int64_t systemMicroseconds);

}  // namespace trackmerge
