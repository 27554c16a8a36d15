// Test support: a canvas that really draws, into a cairo image surface,
// without antialiasing so that colours can be checked pixel by pixel. The
// PNG test plug-in draws on it as well.
//
//   overlay::testing::CairoCanvas canvas(1920, 1080);
//   renderable->render(canvas, 0, false, 1.0f);
//   canvas.writePng("/tmp/overlay.png");
#pragma once

#include <cairo.h>

#include <string>

#include "overlay/StreamDrawer.h"

namespace overlay::testing {

struct Rgba {
  int r;
  int g;
  int b;
  int a;
  bool operator==(const Rgba& other) const { return r == other.r && g == other.g && b == other.b && a == other.a; }
};

class CairoCanvas : public scw::StreamDrawer::Canvas {
 public:
  CairoCanvas(int width, int height);
  ~CairoCanvas() override;
  CairoCanvas(const CairoCanvas&) = delete;
  CairoCanvas& operator=(const CairoCanvas&) = delete;

  void translate(int dx, int dy) override;
  void setColor(const ovk::Color& color) override;
  void fillRect(int x, int y, int width, int height) override;
  void drawRect(int x, int y, int width, int height) override;
  void mask(const scw::PngImageMask& mask, int x, int y, int srcX, int srcY, int width, int height) override;
  int getWidth() const override { return width_; }
  int getHeight() const override { return height_; }
  void drawLine(int x1, int y1, int x2, int y2) override;
  void setLineWidth(int width) override;
  void setLineStyle(LineStyle style) override;

  void resetTranslation();
  // Everything transparent again.
  void clear();
  // True when the file was written.
  bool writePng(const std::string& path);
  // The colour at a pixel, alpha not premultiplied; all zero outside.
  Rgba pixel(int x, int y);

 private:
  int width_;
  int height_;
  int translateX_ = 0;
  int translateY_ = 0;
  int lineWidth_ = 1;
  cairo_surface_t* surface_;
  cairo_t* cr_;
};

}  // namespace overlay::testing
