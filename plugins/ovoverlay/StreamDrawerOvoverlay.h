// The stream drawer on the camera's overlay library. Renderables draw into
// the library's surfaces as 4-bit palette indices, with a palette of colours
// kept here. The plug-in runs its own GLib main loop, on which the library
// calls back, and a render thread that publishes queued renderables and asks
// the library to redraw.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <glib.h>

#include "overlay/StreamDrawer.h"
#include "ovk/Color.h"

namespace scw {

struct PaletteSlot {
  bool used = false;
  std::uint64_t nbrTimesUsed = 0;
  int paletteIndex = -1;
  ovk::Color color{0, 0, 0, 0};
};

// The colours of the overlay library's palette, position = palette index.
// Slot 0 is only ever set by clear(); a slot never set matches no colour.
class Palette {
 public:
  Palette() = default;
  explicit Palette(std::size_t size) : slots_(size) {}

  // Makes the library's whole palette transparent black and frees every slot.
  void clear();
  // Sets the library's colour at the index; the index on success.
  std::optional<int> setColor(int index, const ovk::Color& color);
  std::optional<int> setColor(const ovk::Color& color);
  int findBestSlotForInsertion() const;
  // The index of the first slot of that colour, counting the use.
  std::optional<int> getPaletteIndex(const ovk::Color& color);

  std::size_t size() const { return slots_.size(); }
  const PaletteSlot& slot(std::size_t index) const { return slots_.at(index); }

 private:
  std::vector<PaletteSlot> slots_;
};

struct PalettedSurface {
  std::uint8_t* data = nullptr;
  int width = 0;   // pixels, two a byte
  int height = 0;
};

namespace StreamDrawer {

// Draws palette indices straight into a surface of two pixels a byte: pixel
// (x, y) is in byte x / 2 + y * (surfaceWidth / 2), low nibble for even x.
class PalettedCanvas : public Canvas {
 public:
  PalettedCanvas(const PalettedSurface& surface, Palette& palette, int width, int height);

  void translate(int dx, int dy) override;
  void setColor(const ovk::Color& color) override;
  void fillRect(int x, int y, int width, int height) override;
  void drawRect(int x, int y, int width, int height) override;
  void mask(const PngImageMask& mask, int x, int y, int srcX, int srcY, int width, int height) override;
  int getWidth() const override { return width_; }
  int getHeight() const override { return height_; }
  void drawLine(int x0, int y0, int x1, int y1) override;
  void setLineWidth(int width) override { lineWidth_ = width; }
  void setLineStyle(LineStyle style) override { lineStyle_ = style; }
  void resetTranslation();

 private:
  void setPixel(int x, int y);

  std::uint8_t* data_;
  int surfaceWidth_;
  int surfaceHeight_;
  Palette& palette_;
  int colorIndex_ = 0;
  int translationX_ = 0;
  int translationY_ = 0;
  int lineWidth_ = 1;
  LineStyle lineStyle_ = LineStyle::Solid;
  int width_;
  int height_;
};

}  // namespace StreamDrawer

// The stream resolutions of a device's resolution list
// ("1920x1080,1280x720"), in text order; bad items are logged and left out,
// items with a zero side silently.
std::vector<std::pair<int, int>> parseResolutions(const std::string& text);

// One instance per process; a second construction throws.
class StreamDrawerOvoverlay : public StreamDrawerImpl {
 public:
  StreamDrawerOvoverlay();
  ~StreamDrawerOvoverlay() override;
  StreamDrawerOvoverlay(const StreamDrawerOvoverlay&) = delete;
  StreamDrawerOvoverlay& operator=(const StreamDrawerOvoverlay&) = delete;

  bool setup(const std::map<int, float>& renderScales,
             const std::map<int, std::vector<ovk::Resolution>>& resolutions) override;
  void render(std::unique_ptr<StreamDrawer::Renderable> renderable, int camera) override;
  void render(std::vector<std::unique_ptr<StreamDrawer::Renderable>>& renderables, int camera) override;
  void render(std::vector<std::unique_ptr<StreamDrawer::Renderable>>& renderables, int camera,
              bool clear) override;
  bool canDrawInSpecifiedResolutions() override { return true; }

  // The library's callbacks reach the instance through these.
  struct Callbacks;

 private:
  using Renderables = std::vector<std::unique_ptr<StreamDrawer::Renderable>>;
  using Resolutions = std::vector<std::pair<int, int>>;

  void gMainLoopRun();
  void renderRun();
  void stopRenderingThread();
  void clearData();
  // Whether the camera's list holds the stream's size; caller holds dataMutex_.
  bool isListed(int camera, int width, int height) const;
  static Resolutions deviceResolutions();

  GMainContext* context_;
  GMainLoop* mainLoop_;
  std::thread mainLoopThread_;
  std::thread renderThread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> redrawRequested_{false};
  int overlayId_ = -1;
  std::map<int, Resolutions> cameraResolutions_;
  Palette palette_;
  std::map<int, Renderables> currentRenderables_;
  std::map<int, Renderables> pendingRenderables_;
  std::vector<int> updatedCameras_;
  std::condition_variable wakeUp_;
  bool wakeUpPending_ = false;  // guarded by queueMutex_
  std::mutex queueMutex_;
  std::recursive_mutex dataMutex_;
};

}  // namespace scw
