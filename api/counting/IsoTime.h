// The text form of times in the counting replies: seconds since the epoch
// as UTC "%Y-%m-%dT%H:%M:%SZ" (0 gives "1970-01-01T00:00:00Z").
#pragma once

#include <ctime>
#include <string>

namespace api {

inline std::string toIsoTimeString(const std::time_t& seconds) {
  std::tm broken{};
  if (gmtime_r(&seconds, &broken) == nullptr) return {};
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &broken);
  return std::string(text, length);
}

}  // namespace api
