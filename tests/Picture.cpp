/*
 * Decodes a PNG into one buffer of RGBA bytes, row by row from the top, and answers questions
 * about its pixels. Methods that take a point scale it from -1..1 to columns and rows, turning y
 * over because rows count downwards. The members are set only after decoding has succeeded, so a
 * failed load keeps a size of 0 and the searches find nothing.
 */
#include "tests/Picture.h"

#include <png.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

namespace e2e {

Picture::Picture(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return;
  // libpng converts to this format whatever the file holds, so four bytes per pixel can be relied
  // on everywhere else.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> buffer(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, buffer.data(), 0, nullptr) == 0) return;
  width_ = static_cast<int>(image.width);
  height_ = static_cast<int>(image.height);
  pixels_ = std::move(buffer);
}

Rgba Picture::pixel(int px, int py) const {
  // In a picture 10 wide, column 3 of row 2 is pixel 23 and starts at byte 92.
  const std::uint8_t* p = &pixels_[(static_cast<std::size_t>(py) * static_cast<std::size_t>(width_) +
                                    static_cast<std::size_t>(px)) *
                                   4];
  return {p[0], p[1], p[2], p[3]};
}

Rgba Picture::at(float x, float y) const {
  if (!loaded()) return {0, 0, 0, 0};
  // At a width of 100, x = 0 gives column 50, while x = 1 gives 100 and is clamped to 99.
  const int px =
      std::min(width_ - 1, std::max(0, static_cast<int>((x + 1.0f) / 2.0f * static_cast<float>(width_))));
  const int py =
      std::min(height_ - 1, std::max(0, static_cast<int>((1.0f - y) / 2.0f * static_cast<float>(height_))));
  return pixel(px, py);
}

bool Picture::hasNear(float x, float y, int radius, const Rgba& colour) const {
  // The centre is not clamped, only the square around it is, so a point just outside can still
  // match pixels at the edge.
  const int cx = static_cast<int>((x + 1.0f) / 2.0f * static_cast<float>(width_));
  const int cy = static_cast<int>((1.0f - y) / 2.0f * static_cast<float>(height_));
  for (int py = std::max(0, cy - radius); py <= std::min(height_ - 1, cy + radius); ++py) {
    for (int px = std::max(0, cx - radius); px <= std::min(width_ - 1, cx + radius); ++px) {
      if (pixel(px, py) == colour) return true;
    }
  }
  return false;
}

bool Picture::hasAnywhere(const Rgba& colour, int tolerance) const {
  const auto near = [tolerance](int value, int wanted) { return std::abs(value - wanted) <= tolerance; };
  for (int py = 0; py < height_; ++py) {
    for (int px = 0; px < width_; ++px) {
      const Rgba p = pixel(px, py);
      if (near(p.a, colour.a) && near(p.r, colour.r) && near(p.g, colour.g) && near(p.b, colour.b))
        return true;
    }
  }
  return false;
}

bool Picture::blank() const {
  // Looks at the alpha bytes only. A picture that was not loaded has none and counts as blank, so
  // check loaded() first.
  for (std::size_t i = 3; i < pixels_.size(); i += 4) {
    if (pixels_[i] != 0) return false;
  }
  return true;
}

// Scans row by row and flood-fills from each wanted pixel not yet seen. Touching pixels of
// different wanted colours fall into the same region.
std::vector<Picture::Region> Picture::regionsOf(const std::vector<Rgba>& colours) const {
  const auto wanted = [&](int px, int py) {
    return std::find(colours.begin(), colours.end(), pixel(px, py)) != colours.end();
  };
  std::vector<bool> seen(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_), false);
  const auto index = [this](int px, int py) {
    return static_cast<std::size_t>(py) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(px);
  };
  std::vector<Region> regions;
  for (int y = 0; y < height_; ++y) {
    for (int x = 0; x < width_; ++x) {
      if (seen[index(x, y)] || !wanted(x, y)) continue;
      int left = x, right = x, top = y, bottom = y, count = 0;
      std::vector<std::pair<int, int>> open = {{x, y}};
      // Marked when pushed, not when popped, so no pixel enters open twice and count stays exact.
      seen[index(x, y)] = true;
      while (!open.empty()) {
        const auto [px, py] = open.back();
        open.pop_back();
        ++count;
        left = std::min(left, px);
        right = std::max(right, px);
        top = std::min(top, py);
        bottom = std::max(bottom, py);
        for (const auto& [nx, ny] : {std::pair<int, int>{px + 1, py}, {px - 1, py}, {px, py + 1}, {px, py - 1}}) {
          if (nx < 0 || ny < 0 || nx >= width_ || ny >= height_ || seen[index(nx, ny)] || !wanted(nx, ny)) continue;
          seen[index(nx, ny)] = true;
          open.emplace_back(nx, ny);
        }
      }
      // Both edges belong to the region: columns 4 to 6 are 3 wide.
      regions.push_back({left, top, right - left + 1, bottom - top + 1, count});
    }
  }
  return regions;
}

}  // namespace e2e
