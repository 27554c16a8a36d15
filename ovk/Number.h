// Tests on numeric text.
//
//   ovk::Number::isNumber("12.5") is true; isNumber("-1") and isNumber("1e3") are false.
#pragma once

#include <string>

namespace ovk {

class Number {
 public:
  Number() = delete;

  // True for a non-empty text of decimal digits with at most one '.'; no
  // sign, exponent or blanks. "." alone counts as a number.
  static bool isNumber(const std::string& text);
};

}  // namespace ovk
