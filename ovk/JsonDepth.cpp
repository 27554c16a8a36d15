#include "ovk/JsonDepth.h"

#include <stdexcept>

namespace ovk {
namespace {

// Whether the arrays and objects of the text, outside its strings, nest no
// deeper than the bound. Not a check of the text: the parser judges it.
bool nestsWithin(const std::string& text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace

nlohmann::json parseJsonWithDepthLimit(const std::string& text, int maxDepth) {
  // A text within the bound goes to the plain parser, which reads a large
  // document in about half the time of one that calls back on every value.
  if (nestsWithin(text, maxDepth)) return nlohmann::json::parse(text);
  // The library's parser keeps its own stack; the callback stops it at the
  // first container past the bound, before anything recursive runs (and a
  // text that is no JSON before that point fails as it would anyway).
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
