// String splitting and fixed-point formatting.
//
//   ovk::String::split(",a,,b", ',') gives {"a", "b"}.
//   ovk::String::toString(3.14159, 2) gives "3.14".
//
// split is bound by the stream-drawer plug-ins at load time: keep its
// signature and its default visibility.
#pragma once

#include <string>
#include <vector>

namespace ovk {

class String {
 public:
  String() = delete;

  // The non-empty pieces between delimiters, in order; leading, trailing and
  // repeated delimiters yield no empty pieces.
  [[gnu::visibility("default")]] static std::vector<std::string> split(const std::string& text,
                                                                       char delimiter);

  // Fixed-point text with exactly `decimals` digits after the point, rounded
  // as the standard streams round.
  static std::string toString(double value, int decimals);
};

}  // namespace ovk
