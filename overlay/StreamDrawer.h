// The drawing contract between scenewatch and its stream-drawer plug-ins.
//
// scenewatch builds renderables and hands them to one StreamDrawerImpl that a
// plug-in registers through the exported scw::setStreamDrawerImpl. Both sides
// compile these classes from this one header, so layouts and virtual
// operation orders match.
//
//   scw::StreamDrawer::render(std::move(renderables), camera);
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "ovk/Color.h"
#include "ovk/Resolution.h"

namespace scw {

struct PngImageMask;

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

// Loads the plug-in at the path; true when an implementation is registered.
bool initialize(const char* path);

// The registered implementation's answer; throws std::runtime_error when
// none is registered.
bool canDrawInSpecifiedResolutions();

}  // namespace StreamDrawer
}  // namespace scw
