#include "api/handlers/HandlerSupport.h"

#include <cstdlib>

namespace scw {

namespace api {

std::optional<std::string> serialize(const json_t* value) {
  if (value == nullptr) return std::nullopt;
  char* text = json_dumps(value, JSON_REAL_PRECISION(4));
  if (text == nullptr) return std::nullopt;
  std::string result(text);
  std::free(text);
  return result;
}

bool startupSucceeded(const std::shared_ptr<RequestLatch>& latch) { return latch == nullptr || latch->wait(); }

}  // namespace api

}  // namespace scw
