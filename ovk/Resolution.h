// A picture size in pixels, the element of the per-device resolution lists
// that the device information and the stream drawers pass around.
//
//   ovk::Resolution full{1920, 1080};
#pragma once

#include <cstdint>

namespace ovk {

struct Resolution {
  std::int32_t width = 0;
  std::int32_t height = 0;

  bool operator==(const Resolution& other) const { return width == other.width && height == other.height; }
};

}  // namespace ovk
