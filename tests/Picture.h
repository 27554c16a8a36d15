// A picture a program drew on the simulated device (a PNG file), read as RGBA
// and looked at by normalised image coordinates (-1 to 1, y up).
//
//   const e2e::Picture shown(device.at("/sim/overlay/camera1.png").string());
//   if (shown.hasNear(0.0f, -0.95f, 3, {255, 0, 0, 255})) ...
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

struct Rgba {
  int r, g, b, a;
};

inline bool operator==(const Rgba& x, const Rgba& y) {
  return x.r == y.r && x.g == y.g && x.b == y.b && x.a == y.a;
}

class Picture {
 public:
  // Empty (not loaded) when the file cannot be read as a PNG.
  explicit Picture(const std::string& path);

  bool loaded() const { return !pixels_.empty(); }
  int width() const { return width_; }
  int height() const { return height_; }
  // The pixel under the point, clamped to the picture.
  Rgba at(float x, float y) const;
  // The pixel in column px, row py (both inside the picture).
  Rgba pixel(int px, int py) const;
  // Some pixel within the radius (in pixels) of the point has exactly the colour.
  bool hasNear(float x, float y, int radius, const Rgba& colour) const;
  // Some pixel anywhere has the colour, each channel within the tolerance.
  bool hasAnywhere(const Rgba& colour, int tolerance) const;
  // Every pixel is transparent.
  bool blank() const;

  struct Region {
    int left, top, width, height;  // in pixels, of the bounding box
    int pixels;
  };
  // The 4-connected regions of pixels that have exactly one of the colours.
  std::vector<Region> regionsOf(const std::vector<Rgba>& colours) const;

 private:
  std::vector<std::uint8_t> pixels_;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace e2e
