// The drawing contract between scenewatch and its stream-drawer plug-ins.
//
// scenewatch builds renderables and hands them to one StreamDrawerImpl that a
// plug-in registers through the exported scw::setStreamDrawerImpl. Both sides
// compile these classes from this one header, so layouts and virtual
// operation orders match.
//
//   scw::StreamDrawer::render(std::move(renderables), camera);
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "ovk/Color.h"
#include "ovk/Resolution.h"

namespace scw {

// A 1-bit image read from a PNG file. Pixel (x, y) is bit 7 - (x % 8) of byte
// x / 8 of row y; a canvas paints clear bits and leaves set ones. The plug-ins
// read the fields directly, so their order is part of the contract.
//
//   scw::PngImageMask mask("/usr/local/packages/scenewatch/resources/icon_masks/icon_human_mask_32x32.png");
struct PngImageMask {
  // Reads the file (the path goes through the device root); throws
  // std::runtime_error when it cannot be opened, is no PNG or is not 1-bit.
  explicit PngImageMask(const char* path);
  PngImageMask(PngImageMask&&) = default;
  PngImageMask& operator=(PngImageMask&&) = default;
  PngImageMask(const PngImageMask&) = delete;
  PngImageMask& operator=(const PngImageMask&) = delete;

  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t colorType = 0;
  std::uint8_t bitDepth = 0;
  std::unique_ptr<std::uint8_t*[]> rowPointers;  // height entries into rows
  std::vector<std::unique_ptr<std::uint8_t[]>> rows;
};

namespace StreamDrawer {

// A drawing surface in integer canvas pixels, origin top left, y downwards;
// every coordinate is offset by the current translation.
class Canvas {
 public:
  enum class LineStyle : int { Solid = 0, Dashed = 1 };
  // Set when the canvas can draw masks.
  static constexpr int CanDrawMasks = 8;

  virtual ~Canvas() = default;
  virtual void translate(int dx, int dy) = 0;
  virtual void setColor(const ovk::Color& color) = 0;
  virtual void fillRect(int x, int y, int width, int height) = 0;
  virtual void drawRect(int x, int y, int width, int height) = 0;
  virtual void mask(const PngImageMask& mask, int x, int y, int srcX, int srcY, int width, int height) = 0;
  virtual int getWidth() const = 0;
  virtual int getHeight() const = 0;
  virtual void drawLine(int x1, int y1, int x2, int y2) = 0;
  virtual void setLineWidth(int width) = 0;
  virtual void setLineStyle(LineStyle style) = 0;

  int capabilities = 0;
};

// Something scenewatch creates and a plug-in draws, possibly later and on
// another thread, so it owns or shares read-only everything it draws.
class Renderable {
 public:
  virtual ~Renderable() = default;
  virtual void render(Canvas& canvas, int rotation, bool mirrored, float scale) = 0;
};

}  // namespace StreamDrawer

// What a plug-in implements.
class StreamDrawerImpl {
 public:
  virtual ~StreamDrawerImpl() = default;
  virtual bool setup(const std::map<int, float>& sensorAspectRatios,
                     const std::map<int, std::vector<ovk::Resolution>>& resolutions) = 0;
  virtual void render(std::unique_ptr<StreamDrawer::Renderable> renderable, int camera) = 0;
  virtual void render(std::vector<std::unique_ptr<StreamDrawer::Renderable>>& renderables, int camera) = 0;
  virtual void render(std::vector<std::unique_ptr<StreamDrawer::Renderable>>& renderables, int camera,
                      bool clear) = 0;
  virtual bool canDrawInSpecifiedResolutions() = 0;
};

// Registers (or, with null, unregisters) the implementation; the caller keeps
// ownership. Exported for the plug-ins.
__attribute__((visibility("default"))) void setStreamDrawerImpl(StreamDrawerImpl* impl);
__attribute__((visibility("default"))) StreamDrawerImpl* getStreamDrawerImpl();

namespace StreamDrawer {

// Loads the plug-in at the path (under the device root) with RTLD_NOW and
// keeps its handle; true when an implementation is registered afterwards.
bool initialize(const char* path);
// Closes the last loaded plug-in, whose finalisation unregisters it.
void deinitialize();

// The registered implementation; with none registered (after unloading)
// setup returns false and the renders drop what they get.
bool setup(const std::map<int, float>& sensorAspectRatios,
           const std::map<int, std::vector<ovk::Resolution>>& resolutions);
void render(std::unique_ptr<Renderable> renderable, int camera);
void render(std::vector<std::unique_ptr<Renderable>>& renderables, int camera);
void render(std::vector<std::unique_ptr<Renderable>>& renderables, int camera, bool clear);

// The registered implementation's answer; throws std::runtime_error when
// none is registered.
bool canDrawInSpecifiedResolutions();

}  // namespace StreamDrawer

// Start-up: the overlay plug-in, else the box plug-in, else the built-in
// drawer that draws nothing.
void initializeStreamDrawer();
}  // namespace scw
