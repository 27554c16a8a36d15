/*
 * Splits text by reading a string stream up to each delimiter, and formats numbers through an
 * output stream.
 */
#include "ovk/String.h"

#include <iomanip>
#include <sstream>

namespace ovk {

std::vector<std::string> String::split(const std::string& text, char delimiter) {
  std::vector<std::string> pieces;
  std::istringstream stream(text);
  std::string piece;
  while (std::getline(stream, piece, delimiter)) {
    // Neighbouring delimiters read as an empty piece: "a,,b" comes as "a", "", "b".
    if (!piece.empty()) pieces.push_back(piece);
  }
  return pieces;
}

std::string String::toString(double value, int decimals) {
  std::ostringstream stream;
  stream << std::fixed << std::setprecision(decimals) << value;
  return stream.str();
}

}  // namespace ovk
