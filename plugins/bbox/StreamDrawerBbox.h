// The stream drawer on the camera's box drawing library: every rectangle a
// renderable draws on a 1920 x 1080 canvas becomes a normalised box of
// channel 1. Everything runs on the caller's thread: a render clears, draws
// and commits at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "overlay/StreamDrawer.h"
#include "ovk/Color.h"
#include "ovk/stream/StreamObserverInterface.h"
#include "platform/rectpaint/rectpaint.h"

namespace scw {

// The library's colour of each RGBA value, converted once.
class BboxPalette {
 public:
  bbox_color_t update(const ovk::Color& color);

 private:
  std::map<std::uint32_t, bbox_color_t> colors_;
};

namespace StreamDrawer {

class BboxCanvas : public Canvas {
 public:
  BboxCanvas(bbox_t* bbox, BboxPalette& palette);

  void translate(int dx, int dy) override;
  void setColor(const ovk::Color& color) override;
  void fillRect(int x, int y, int width, int height) override;
  void drawRect(int x, int y, int width, int height) override;
  void mask(const PngImageMask& mask, int x, int y, int srcX, int srcY, int width, int height) override;
  int getWidth() const override;
  int getHeight() const override;
  void drawLine(int x1, int y1, int x2, int y2) override;
  void setLineWidth(int width) override;
  void setLineStyle(LineStyle style) override;
  void resetTranslation();

 private:
  bbox_t* bbox_;
  BboxPalette& palette_;
  // Kept for the contract's sake; the boxes never move with it.
  int translation_[2] = {0, 0};
};

}  // namespace StreamDrawer

// One instance per process; a second construction throws.
class StreamDrawerBbox : public StreamDrawerImpl {
 public:
  StreamDrawerBbox();
  ~StreamDrawerBbox() override;
  StreamDrawerBbox(const StreamDrawerBbox&) = delete;
  StreamDrawerBbox& operator=(const StreamDrawerBbox&) = delete;

  bool setup(const std::map<int, float>& renderScales,
             const std::map<int, std::vector<ovk::Resolution>>& resolutions) override;
  void render(std::unique_ptr<StreamDrawer::Renderable> renderable, int camera) override;
  void render(std::vector<std::unique_ptr<StreamDrawer::Renderable>>& renderables, int camera) override;
  void render(std::vector<std::unique_ptr<StreamDrawer::Renderable>>& renderables, int camera,
              bool clear) override;
  bool canDrawInSpecifiedResolutions() override;

 private:
  void clearData();

  std::unique_ptr<ovk::StreamObserver> streamObserver_;
  BboxPalette palette_;
  bbox_t* bbox_ = nullptr;
};

}  // namespace scw
