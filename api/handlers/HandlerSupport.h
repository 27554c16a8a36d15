// Small pieces the method handlers share.
#pragma once

#include <jansson.h>

#include <memory>
#include <optional>
#include <string>

#include "api/cgi/RequestLatch.h"

namespace scw {

namespace api {

// The reply code "1000" with its message.
inline constexpr int internalErrorStatus = -1;

// The value as stored and answered: one line, reals with 4 significant
// digits; no value for anything but an object or an array.
std::optional<std::string> serialize(const json_t* value);

// Waits for start-up to be through; false when it failed (or no latch: true).
bool startupSucceeded(const std::shared_ptr<RequestLatch>& latch);

}  // namespace api

}  // namespace scw
