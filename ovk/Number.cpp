/*
 * Scans once and stops at the first character that is neither a digit nor the first point.
 */
#include "ovk/Number.h"

namespace ovk {

bool Number::isNumber(const std::string& text) {
  if (text.empty()) return false;
  bool seenPoint = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') continue;
    if (c != '.' || seenPoint) return false;
    seenPoint = true;
  }
  return true;
}

}  // namespace ovk
