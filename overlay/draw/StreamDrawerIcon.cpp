/*
 * Draws an icon as a black mask centred on a light square whose edge follows the canvas's shorter
 * side. Both render methods work out that edge, ask lookupImageMask for a mask that fits and draw
 * nothing without one. Images load only in that lookup, which fills the cache and drops sources
 * that fail, so sources must be added before the drawing that needs them.
 */
#include "overlay/draw/StreamDrawerIcon.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "ovk/sys/Log.h"

namespace scw {
namespace {

// Undoes a translation however the drawing in between ends.
class TranslationGuard {
 public:
  TranslationGuard(StreamDrawer::Canvas& canvas, int dx, int dy) : canvas_(canvas), dx_(dx), dy_(dy) {
    canvas_.translate(dx, dy);
  }
  ~TranslationGuard() { canvas_.translate(-dx_, -dy_); }
  TranslationGuard(const TranslationGuard&) = delete;
  TranslationGuard& operator=(const TranslationGuard&) = delete;

 private:
  StreamDrawer::Canvas& canvas_;
  int dx_;
  int dy_;
};

// Needs a mask no larger than size, which the strict lookup ensures; a 48-pixel mask in a 54-pixel
// square gets a margin of 3.
void drawCentred(StreamDrawer::Canvas& canvas, const PngImageMask& mask, int size) {
  const int width = static_cast<int>(mask.width);
  const int height = static_cast<int>(mask.height);
  canvas.setColor(ovk::Color::Black);
  canvas.mask(mask, (size - width) / 2, (size - height) / 2, 0, 0, width, height);
}

}  // namespace

StreamDrawerIcon::StreamDrawerIcon(double scale, const ovk::Color& color, int lineThickness)
    : scale_(scale), color_(color), lineThickness_(lineThickness) {}

void StreamDrawerIcon::addIconMaskSource(std::string path, int width, int height) {
  sources_.push_back({std::move(path), width, height});
}

// With sources of 16, 32 and 48 pixels, a wanted edge of 48 gives the 32 one, as an equal size
// does not fit. The returned pointer stays valid while other masks load, because std::map does not
// move its nodes.
const PngImageMask* StreamDrawerIcon::lookupImageMask(int width, int height) {
  const Source* chosen = nullptr;
  int bestWidth = 0;
  int bestHeight = 0;
  for (const Source& source : sources_) {
    if (source.width >= width || source.height >= height) continue;
    if (source.width > bestWidth || source.height > bestHeight) {
      chosen = &source;
      bestWidth = source.width;
      bestHeight = source.height;
    }
  }
  if (chosen == nullptr) return nullptr;
  const auto cached = cache_.find(chosen->path);
  if (cached != cache_.end()) return &cached->second;
  // Copied because the erase below destroys the source that chosen points to while its path is
  // still being compared.
  const std::string path = chosen->path;
  try {
    return &cache_.emplace(path, PngImageMask(path.c_str())).first->second;
  } catch (const std::exception& error) {
    sources_.erase(std::remove_if(sources_.begin(), sources_.end(),
                                  [&path](const Source& source) { return source.path == path; }),
                   sources_.end());
    ovk::log::write(LOG_WARNING, "Failed to load image. %s\n", error.what());
    return nullptr;
  }
}

std::optional<int> StreamDrawerIcon::getSize(StreamDrawer::Canvas& canvas, double factor) {
  const int size = static_cast<int>(std::min(canvas.getWidth(), canvas.getHeight()) * (factor * scale_));
  if (lookupImageMask(size, size) != nullptr) return size;
  const auto smallest = getSmallestImageMaskSize();
  if (!smallest) return std::nullopt;
  // One more than the larger side, since the lookup wants strictly smaller: a smallest mask of 48
  // x 48 gives 49.
  return std::max(smallest->first, smallest->second) + 1;
}

void StreamDrawerIcon::render(StreamDrawer::Canvas& canvas, const ovk::Geometry::Box& pixelBox) {
  const int width = canvas.getWidth();
  const int height = canvas.getHeight();
  const int t = std::max(
      1, static_cast<int>(std::lroundf(static_cast<float>(std::max(width, height)) / 1920.0f * lineThickness_)));
  const int size = static_cast<int>(std::min(width, height) * scale_);
  const PngImageMask* mask = lookupImageMask(size, size);
  // Unlike the other render, this one does not raise the edge to suit the smallest mask, so a
  // small canvas gets no icon.
  if (mask == nullptr) return;
  const int bx = static_cast<int>(pixelBox.left);
  const int by = static_cast<int>(pixelBox.top);
  // Places the inner square's bottom exactly at by. With by 200, size 54 and t 3, the frame starts
  // at 143 and the square runs from 146 to 200.
  TranslationGuard toFrame(canvas, bx, by - size - t);
  canvas.setColor(color_);
  canvas.setLineWidth(t);
  canvas.drawRect(0, 0, size + 2 * t, size + 2 * t);
  TranslationGuard toInside(canvas, t, t);
  canvas.setColor(ovk::Color::White);
  canvas.fillRect(0, 0, size, size);
  drawCentred(canvas, *mask, size);
}

void StreamDrawerIcon::render(StreamDrawer::Canvas& canvas, int x, int y, double factor) {
  const auto size = getSize(canvas, factor);
  if (!size) return;
  const PngImageMask* mask = lookupImageMask(*size, *size);
  if (mask == nullptr) return;
  TranslationGuard toIcon(canvas, x, y);
  canvas.setColor(ovk::Color(255, 255, 255, 190));
  canvas.fillRect(0, 0, *size, *size);
  drawCentred(canvas, *mask, *size);
}

std::optional<std::pair<int, int>> StreamDrawerIcon::getSmallestImageMaskSize() const {
  const Source* smallest = nullptr;
  for (const Source& source : sources_) {
    if (smallest == nullptr || source.height < smallest->height) smallest = &source;
  }
  if (smallest == nullptr) return std::nullopt;
  return std::make_pair(smallest->height, smallest->width);
}

}  // namespace scw
