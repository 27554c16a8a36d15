/*
 * Draws text by copying one fixed-size atlas cell per byte while a pen position moves right, or
 * down at a newline.
 */
#include "overlay/draw/StreamDrawerTextRenderer.h"

namespace scw {

StreamDrawerTextRenderer::StreamDrawerTextRenderer(const std::string& atlasPath, int glyphWidth, int glyphHeight,
                                                   int columns, int rows)
    : atlas_(atlasPath.c_str()), glyphWidth_(glyphWidth), glyphHeight_(glyphHeight), columns_(columns), rows_(rows) {}

void StreamDrawerTextRenderer::renderTextOnCanvas(StreamDrawer::Canvas& canvas, int x, int y,
                                                  const std::string& text) const {
  if (columns_ <= 0) return;
  int penX = x;
  int penY = y;
  for (const char byte : text) {
    // Read as unsigned so that bytes above 127 do not give negative cells. With 16 columns, 'A'
    // (65) is column 1, row 4.
    const int c = static_cast<unsigned char>(byte);
    if (c == '\n') {
      penX = x;
      penY += glyphHeight_;
      continue;
    }
    canvas.mask(atlas_, penX, penY, glyphWidth_ * (c % columns_), glyphHeight_ * (c / columns_), glyphWidth_,
                glyphHeight_);
    penX += glyphWidth_;
  }
}

}  // namespace scw
