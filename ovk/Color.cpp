/*
 * Keeps a colour as four plain integers, compared one by one and written as SVG text.
 */
#include "ovk/Color.h"

namespace ovk {

// The constructor is not constexpr, so static objects in other source files cannot count on these
// being ready.
const Color Color::Red(255, 0, 0, 255);
const Color Color::White(255, 255, 255, 255);
const Color Color::Black(0, 0, 0, 255);
const Color Color::Yellow(255, 255, 0, 255);

Color::Color(int r, int g, int b, int a) : r(r), g(g), b(b), a(a) {}

bool Color::operator==(const Color& other) const {
  return r == other.r && g == other.g && b == other.b && a == other.a;
}

std::string Color::toSvgString() const {
  return "rgb(" + std::to_string(r) + "," + std::to_string(g) + "," + std::to_string(b) + ")";
}

}  // namespace ovk
