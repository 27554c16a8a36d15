// Test support: a canvas that draws nothing and records every call as one
// line, for exact call checks of renderables.
//
//   overlay::testing::RecordingCanvas canvas(1920, 1080);
//   renderable->render(canvas, 0, false, 1.0f);
//   EXPECT_EQ(canvas.calls(), (std::vector<std::string>{"setColor 255 0 0 255", "drawLine 0 0 960 540"}));
#pragma once

#include <string>
#include <vector>

#include "overlay/StreamDrawer.h"

namespace overlay::testing {

class RecordingCanvas : public scw::StreamDrawer::Canvas {
 public:
  RecordingCanvas(int width, int height, int capabilities = CanDrawMasks);

  void translate(int dx, int dy) override;
  void setColor(const ovk::Color& color) override;
  void fillRect(int x, int y, int width, int height) override;
  void drawRect(int x, int y, int width, int height) override;
  // Recorded as "mask WxH x y srcX srcY w h" with the mask's size.
  void mask(const scw::PngImageMask& mask, int x, int y, int srcX, int srcY, int width, int height) override;
  int getWidth() const override { return width_; }
  int getHeight() const override { return height_; }
  void drawLine(int x1, int y1, int x2, int y2) override;
  void setLineWidth(int width) override;
  void setLineStyle(LineStyle style) override;

  const std::vector<std::string>& calls() const { return calls_; }
  // The recorded calls whose operation is the given one.
  std::vector<std::string> callsOf(const std::string& operation) const;
  void clear() { calls_.clear(); }

 private:
  void record(const std::string& operation, const std::vector<int>& values);

  int width_;
  int height_;
  std::vector<std::string> calls_;
};

}  // namespace overlay::testing
