/*
 * Draws overlay primitives into an ARGB32 image in memory and lets tests read it back as a PNG
 * file or pixel by pixel. Colour, line width and dashes stay set in the cairo context until
 * changed, while the translation is kept in the canvas and added to the coordinates by each
 * drawing call. Reading flushes the surface first, so that pending drawing has reached the memory.
 */
#include "overlay/testing/CairoCanvas.h"

#include <cstdint>
#include <cstring>

namespace overlay::testing {

CairoCanvas::CairoCanvas(int width, int height)
    : width_(width),
      height_(height),
      surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height)),
      cr_(cairo_create(surface_)) {
  capabilities = CanDrawMasks;
  cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
  cairo_set_line_width(cr_, 1.0);
}

CairoCanvas::~CairoCanvas() {
  cairo_destroy(cr_);
  cairo_surface_destroy(surface_);
}

// Shifts add up: 10 and then 5 move later drawing by 15. What is already drawn stays where it is.
void CairoCanvas::translate(int dx, int dy) {
  translateX_ += dx;
  translateY_ += dy;
}

void CairoCanvas::resetTranslation() {
  translateX_ = 0;
  translateY_ = 0;
}

void CairoCanvas::setColor(const ovk::Color& color) {
  cairo_set_source_rgba(cr_, color.r / 255.0, color.g / 255.0, color.b / 255.0, color.a / 255.0);
}

void CairoCanvas::fillRect(int x, int y, int width, int height) {
  cairo_rectangle(cr_, translateX_ + x, translateY_ + y, width, height);
  cairo_fill(cr_);
}

void CairoCanvas::drawRect(int x, int y, int width, int height) {
  // Odd widths sit on pixel centres.
  const double offset = lineWidth_ % 2 == 1 ? 0.5 : 0.0;
  cairo_rectangle(cr_, translateX_ + x + offset, translateY_ + y + offset, width, height);
  cairo_stroke(cr_);
}

void CairoCanvas::mask(const scw::PngImageMask& mask, int x, int y, int srcX, int srcY, int width, int height) {
  for (int j = 0; j < height; ++j) {
    const int sy = srcY + j;
    if (sy < 0 || static_cast<std::uint32_t>(sy) >= mask.height) continue;
    const std::uint8_t* row = mask.rowPointers[sy];
    for (int i = 0; i < width; ++i) {
      const int sx = srcX + i;
      if (sx < 0 || static_cast<std::uint32_t>(sx) >= mask.width) continue;
      // A clear bit paints, a set bit leaves the pixel.
      if ((row[sx / 8] >> (7 - sx % 8) & 1) == 0) cairo_rectangle(cr_, translateX_ + x + i, translateY_ + y + j, 1, 1);
    }
  }
  // The loops only collect unit squares in one path; this single fill paints them in the current
  // colour.
  cairo_fill(cr_);
}

void CairoCanvas::drawLine(int x1, int y1, int x2, int y2) {
  const double offset = lineWidth_ % 2 == 1 ? 0.5 : 0.0;
  cairo_move_to(cr_, translateX_ + x1 + offset, translateY_ + y1 + offset);
  cairo_line_to(cr_, translateX_ + x2 + offset, translateY_ + y2 + offset);
  cairo_stroke(cr_);
}

void CairoCanvas::setLineWidth(int width) {
  lineWidth_ = width;
  cairo_set_line_width(cr_, width);
}

void CairoCanvas::setLineStyle(LineStyle style) {
  // Dash lengths follow the line width at this moment, 8 on and 6 off for a width of 2, so set the
  // width before the style. A count of 0 turns dashing off.
  const double dashes[] = {4.0 * lineWidth_, 3.0 * lineWidth_};
  cairo_set_dash(cr_, dashes, style == LineStyle::Dashed ? 2 : 0, 0);
}

void CairoCanvas::clear() {
  cairo_save(cr_);
  // Save and restore keep the clearing operator from applying to later drawing.
  cairo_set_operator(cr_, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr_);
  cairo_restore(cr_);
}

bool CairoCanvas::writePng(const std::string& path) {
  cairo_surface_flush(surface_);
  return cairo_surface_write_to_png(surface_, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

Rgba CairoCanvas::pixel(int x, int y) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return {0, 0, 0, 0};
  cairo_surface_flush(surface_);
  const unsigned char* data = cairo_image_surface_get_data(surface_);
  const int stride = cairo_image_surface_get_stride(surface_);
  // One native-endian word per pixel.
  std::uint32_t argb;
  std::memcpy(&argb, data + y * stride + x * 4, sizeof argb);
  const int a = static_cast<int>(argb >> 24);
  // Also keeps the division below from dividing by zero.
  if (a == 0) return {0, 0, 0, 0};
  // Adding half of alpha rounds to the nearest: a stored 64 at alpha 128 gives (16320 + 64) / 128
  // = 128.
  const auto unpremultiply = [a](std::uint32_t channel) { return static_cast<int>((channel * 255 + a / 2) / a); };
  return {unpremultiply(argb >> 16 & 0xff), unpremultiply(argb >> 8 & 0xff), unpremultiply(argb & 0xff), a};
}

}  // namespace overlay::testing
