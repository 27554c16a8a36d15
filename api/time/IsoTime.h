// Times in the form the HTTP API and the device events show them.
//
//   toIsoTimeString(0);  // "1970-01-01T00:00:00Z"
#pragma once

#include <cstdint>
#include <string>

namespace scw {

// The UTC time of the seconds since 1970-01-01T00:00:00 UTC, whole seconds,
// as "%Y-%m-%dT%H:%M:%SZ".
std::string toIsoTimeString(std::int64_t secondsSinceEpoch);

}  // namespace scw
