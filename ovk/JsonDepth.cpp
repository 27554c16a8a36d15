#include "ovk/JsonDepth.h"

#include <stdexcept>

namespace ovk {

nlohmann::json parseJsonWithDepthLimit(const std::string& text, int maxDepth) {
  // The library's parser keeps its own stack; the callback stops it at the
  // first container past the bound, before anything recursive runs.
  const auto bound = [maxDepth](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    const bool opens =
        event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start;
    if (opens && depth >= maxDepth) {
      throw std::length_error("JSON nested deeper than " + std::to_string(maxDepth) + " levels");
    }
    return true;
  };
  return nlohmann::json::parse(text, bound);
}

}  // namespace ovk
