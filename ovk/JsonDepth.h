// Parsing JSON that comes from outside with a bound on its nesting.
//
// The JSON library parses without a limit, but copying, dumping and comparing
// a value recurse once per level: a document nested a hundred thousand deep
// overflows the stack long after it was accepted. The bound is the HTTP
// decoder's own.
//
//   nlohmann::json value = ovk::parseJsonWithDepthLimit(text);  // throws past 2048 levels
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace ovk {

constexpr int kMaxJsonDepth = 2048;

// The parsed text; std::length_error when arrays and objects nest deeper than
// maxDepth, and the library's parse_error when the text is not JSON.
nlohmann::json parseJsonWithDepthLimit(const std::string& text, int maxDepth = kMaxJsonDepth);

}  // namespace ovk
