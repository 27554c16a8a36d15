// An RGBA colour for overlays and drawings, with the four colours the
// system draws with most.
//
//   ovk::Color faded(255, 0, 0, 128);
//   faded.toSvgString() gives "rgb(255,0,0)"; faded == ovk::Color::Red is false.
//
// The constructor and operator== are bound by the stream-drawer plug-ins at
// load time: keep their signatures and their default visibility.
#pragma once

#include <cstdint>
#include <string>

namespace ovk {

class Color {
 public:
  // Stores the four channels as given; nothing is clamped.
  [[gnu::visibility("default")]] Color(int r, int g, int b, int a);

  // True when all four channels, alpha included, are equal.
  [[gnu::visibility("default")]] bool operator==(const Color& other) const;

  // "rgb(r,g,b)" in decimal without spaces; alpha is not written.
  std::string toSvgString() const;

  static const Color Red;
  static const Color White;
  static const Color Black;
  static const Color Yellow;

  std::int32_t r;
  std::int32_t g;
  std::int32_t b;
  std::int32_t a;  // opacity, 255 is opaque
};

}  // namespace ovk
