#include "api/time/IsoTime.h"

#include <ctime>

namespace scw {

std::string toIsoTimeString(std::int64_t secondsSinceEpoch) {
  // A time_t of 32 bits cannot hold every 64-bit value: out of its range
  // there is no time to show.
  const std::time_t seconds = static_cast<std::time_t>(secondsSinceEpoch);
  if (static_cast<std::int64_t>(seconds) != secondsSinceEpoch) return "";
  std::tm broken{};
  if (gmtime_r(&seconds, &broken) == nullptr) return "";
  char text[64];
  const std::size_t length = std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &broken);
  return std::string(text, length);
}

}  // namespace scw
