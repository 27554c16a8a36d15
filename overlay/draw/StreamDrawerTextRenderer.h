// Text drawn glyph by glyph from a bitmap-font atlas: byte c is the cell of
// column c % columns and row c / columns. A newline starts the next line at
// the first x. The text takes the canvas's current colour.
//
//   StreamDrawerTextRenderer font(dir + "/icon_masks/font_9x12_16x16.png", 9, 12, 16, 16);
//   font.renderTextOnCanvas(canvas, 10, 20, "12 m");
#pragma once

#include <string>

#include "overlay/StreamDrawer.h"

namespace scw {

class StreamDrawerTextRenderer {
 public:
  // Loads the atlas; throws std::runtime_error as PngImageMask does.
  StreamDrawerTextRenderer(const std::string& atlasPath, int glyphWidth, int glyphHeight, int columns, int rows);

  int getWidth() const { return glyphWidth_; }
  int getHeight() const { return glyphHeight_; }
  void renderTextOnCanvas(StreamDrawer::Canvas& canvas, int x, int y, const std::string& text) const;

 private:
  PngImageMask atlas_;
  int glyphWidth_;
  int glyphHeight_;
  int columns_;
  [[maybe_unused]] int rows_;  // kept for the atlas's description; glyphs need only columns
};

}  // namespace scw
