/*
 * Draws renderables into video overlays whose pixels are palette indices. If any camera is given,
 * setup creates one overlay and starts the render thread. render queues renderables and wakes that
 * thread, which publishes the lists of updated cameras and asks the library for a redraw; the
 * library's callback then draws the published list of its stream's camera. Another thread
 * initialises the library, sizes the palette and runs the GLib loop. queueMutex_ guards the
 * pending lists, dataMutex_ the published lists, sizes, scales and palette; code needing both
 * takes queueMutex_ first.
 */
#include "plugins/ovoverlay/StreamDrawerOvoverlay.h"

#include <cairo.h>

#include <chrono>
#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "ovk/String.h"
#include "ovk/sys/Log.h"
#include "platform/ovoverlay/ovoverlay.h"
#include "platform/ovparameter/ovparameter.h"

namespace scw {
namespace {

// The library's callbacks are static functions and find the drawer through this pointer. It is set
// by the constructor and reset by the destructor only after the library has been cleaned up.
StreamDrawerOvoverlay* instance = nullptr;
// The sensor aspect ratio of each camera, from the latest setup; guarded by
// the instance's data mutex.
std::map<int, float> renderScales;

// Counted in steps along a line, starting at 1: steps 1 to 14 are drawn, 15 to 29 are left out,
// and 30 to 44 are drawn again because 30 % 30 is 0.
constexpr int dashPeriod = 30;
constexpr int dashLength = 14;
constexpr int a8Format = 2;

// Logs a library error with the text and frees it.
void logError(int priority, const char* format, GError*& error) {
  // Accepts null, and sets the caller's pointer to null after freeing. A caller may therefore test
  // and free the same pointer afterwards without freeing twice.
  if (error == nullptr) return;
  ovk::log::write(priority, format, error->message);
  g_error_free(error);
  error = nullptr;
}

}  // namespace

// ---- Palette ------------------------------------------------------------

void Palette::clear() {
  // Writes transparent black to each library slot. setColor marks the slots as used on the way, so
  // the records are put back to their defaults afterwards, not before.
  for (std::size_t i = 0; i < slots_.size(); ++i) setColor(static_cast<int>(i), ovk::Color(0, 0, 0, 0));
  for (PaletteSlot& slot : slots_) slot = PaletteSlot();
}

std::optional<int> Palette::setColor(int index, const ovk::Color& color) {
  // Also catches the empty palette: findBestSlotForInsertion answers 0 there, and 0 is out of
  // range when there are no slots.
  if (index < 0 || static_cast<std::size_t>(index) >= slots_.size()) return std::nullopt;
  const ovoverlay_palette_color record{static_cast<std::uint8_t>(color.r), static_cast<std::uint8_t>(color.g),
                                       static_cast<std::uint8_t>(color.b), static_cast<std::uint8_t>(color.a), 0};
  GError* error = nullptr;
  if (!ovoverlay_set_palette_color(index, &record, &error)) {
    if (error == nullptr) {
      ovk::log::write(LOG_WARNING, "Cannot set the palette color: %s\n", "unknown error");
    } else {
      logError(LOG_WARNING, "Cannot set the palette color: %s\n", error);
    }
    return std::nullopt;
  }
  // The record changes only after the library took the colour, so a failed call leaves the slot
  // describing what was set before. The use count restarts at 0 for the new colour.
  PaletteSlot& slot = slots_[static_cast<std::size_t>(index)];
  slot.used = true;
  slot.nbrTimesUsed = 0;
  slot.paletteIndex = index;
  slot.color = color;
  return index;
}

std::optional<int> Palette::setColor(const ovk::Color& color) { return setColor(findBestSlotForInsertion(), color); }

// Prefers an unused slot and otherwise gives up the least used one. Slot 0 is chosen only when
// there is no other slot, as both searches start at 1.
int Palette::findBestSlotForInsertion() const {
  if (slots_.size() <= 1) return 0;
  for (std::size_t i = 1; i < slots_.size(); ++i) {
    if (!slots_[i].used) return static_cast<int>(i);
  }
  std::size_t best = 1;
  for (std::size_t i = 2; i < slots_.size(); ++i) {
    // The strict comparison lets the lowest index win a tie: with counts 4, 2 and 2 in slots 1 to
    // 3, slot 2 is replaced.
    if (slots_[i].nbrTimesUsed < slots_[best].nbrTimesUsed) best = i;
  }
  return static_cast<int>(best);
}

// Each hit raises the use count, which is what later protects a colour from being replaced.
std::optional<int> Palette::getPaletteIndex(const ovk::Color& color) {
  for (PaletteSlot& slot : slots_) {
    if (slot.used && slot.color == color) {
      ++slot.nbrTimesUsed;
      return slot.paletteIndex;
    }
  }
  return std::nullopt;
}

// ---- PalettedCanvas -----------------------------------------------------

namespace StreamDrawer {

PalettedCanvas::PalettedCanvas(const PalettedSurface& surface, Palette& palette, int width, int height)
    : data_(surface.data),
      surfaceWidth_(surface.width),
      surfaceHeight_(surface.height),
      palette_(palette),
      width_(width),
      height_(height) {
  capabilities = 15;
}

void PalettedCanvas::translate(int dx, int dy) {
  translationX_ += dx;
  translationY_ += dy;
}

void PalettedCanvas::resetTranslation() { translationX_ = translationY_ = 0; }

// A colour not yet in the palette is inserted and then looked up again, so its count starts at 1.
// If the library refuses it, the previous colour stays in effect and drawing goes on with that.
void PalettedCanvas::setColor(const ovk::Color& color) {
  std::optional<int> index = palette_.getPaletteIndex(color);
  if (!index) {
    palette_.setColor(color);
    index = palette_.getPaletteIndex(color);
  }
  if (!index) {
    ovk::log::write(LOG_WARNING, "Palette is full\n");
    return;
  }
  colorIndex_ = *index;
}

void PalettedCanvas::setPixel(int x, int y) {
  // Added in 64 bits, because a coordinate plus the translation can exceed an int. Whatever falls
  // outside the surface is dropped, so callers need not clip.
  const std::int64_t px = static_cast<std::int64_t>(x) + translationX_;
  const std::int64_t py = static_cast<std::int64_t>(y) + translationY_;
  if (px < 0 || px >= surfaceWidth_ || py < 0 || py >= surfaceHeight_) return;
  // Two pixels share a byte, the even one in the low half and the odd one in the high half. On a
  // surface 1920 wide, pixel (5, 2) is in byte 2 + 2 * 960 = 1922, in the high half; the other
  // half must be kept.
  std::uint8_t& byte = data_[px / 2 + py * (surfaceWidth_ / 2)];
  const std::uint8_t nibble = static_cast<std::uint8_t>(colorIndex_) & 0x0f;
  byte = (px % 2 == 0) ? static_cast<std::uint8_t>((byte & 0xf0) | nibble)
                       : static_cast<std::uint8_t>((byte & 0x0f) | (nibble << 4));
}

void PalettedCanvas::fillRect(int x, int y, int width, int height) {
  if (width <= 0 || height <= 0) return;
  // Only the part inside the surface can change a pixel.
  using Wide = std::int64_t;
  // Clips in the caller's coordinates, since setPixel adds the translation later. With a
  // translation of -10 on a surface 100 wide, columns 10 to 109 remain, and a rectangle from 0
  // with width 20 is drawn from 10 to 19. If nothing overlaps, the loops do not run.
  const Wide left = std::max<Wide>(x, -Wide{translationX_});
  const Wide right = std::min<Wide>(Wide{x} + width, Wide{surfaceWidth_} - translationX_);
  const Wide top = std::max<Wide>(y, -Wide{translationY_});
  const Wide bottom = std::min<Wide>(Wide{y} + height, Wide{surfaceHeight_} - translationY_);
  for (Wide j = top; j < bottom; ++j) {
    for (Wide i = left; i < right; ++i) setPixel(static_cast<int>(i), static_cast<int>(j));
  }
}

void PalettedCanvas::drawRect(int x, int y, int width, int height) {
  // Moves each side inwards by half the line width, as drawLine centres its stroke. With width 2,
  // drawRect(10, 10, 100, 50) puts the top line at y 11, filling rows 10 and 11, and the bottom
  // line at y 59, filling rows 58 and 59.
  const int half = lineWidth_ / 2;
  drawLine(x, y + half, x + width, y + half);
  drawLine(x + width - half, y + height, x + width - half, y);
  drawLine(x, y + height - half, x + width, y + height - half);
  drawLine(x + half, y + height, x + half, y);
}

// Steps along the longer axis and computes the other coordinate, so that a steep line has no gaps;
// an exact diagonal steps along y. Both end points are drawn, and the dash count starts anew with
// each call, so each side of a rectangle has its own pattern.
void PalettedCanvas::drawLine(int x0, int y0, int x1, int y1) {
  const bool dashed = lineStyle_ == LineStyle::Dashed;
  int step = 0;
  // True when the next step is drawn.
  const auto drawn = [&] {
    // Counts as well as answers, so it must be called exactly once per step; a skipped or doubled
    // call would shift the dashes.
    ++step;
    return !dashed || step % dashPeriod <= dashLength;
  };
  const int half = lineWidth_ / 2;
  // Handled apart because the slope below would be 0 / 0.
  if (x0 == x1 && y0 == y1) {
    // No direction: the point itself.
    if (drawn()) fillRect(x0 - half, y0, lineWidth_, 1);
    return;
  }
  if (std::abs(x1 - x0) > std::abs(y1 - y0)) {
    // The loop only counts upwards, so the ends are exchanged together when needed. The dashes
    // therefore begin at the smaller coordinate, whichever way the line was given.
    if (x1 < x0) std::swap(x0, x1), std::swap(y0, y1);
    const float slope = static_cast<float>(y1 - y0) / static_cast<float>(x1 - x0);
    const float intercept = static_cast<float>(y0) - static_cast<float>(x0) * slope;
    for (int x = x0; x <= x1; ++x) {
      const float product = static_cast<float>(x) * slope;
      // From (0, 0) to (10, 5) the slope is 0.5, so x 3 gives 1.5, which lroundf rounds to 2.
      const int y = static_cast<int>(lroundf(intercept + product));
      if (drawn()) fillRect(x, y - half, 1, lineWidth_);
    }
  } else {
    if (y1 < y0) std::swap(x0, x1), std::swap(y0, y1);
    const float slope = static_cast<float>(x1 - x0) / static_cast<float>(y1 - y0);
    const float intercept = static_cast<float>(x0) - static_cast<float>(y0) * slope;
    for (int y = y0; y <= y1; ++y) {
      const float product = static_cast<float>(y) * slope;
      const int x = static_cast<int>(lroundf(intercept + product));
      // The stroke is laid across the direction of travel. Width 3 covers one pixel on either side
      // of the centre, width 2 the centre and the pixel before it.
      if (drawn()) fillRect(x - half, y, lineWidth_, 1);
    }
  }
}

void PalettedCanvas::mask(const PngImageMask& mask, int x, int y, int srcX, int srcY, int width, int height) {
  if (width <= 0 || !mask.rowPointers) return;
  for (int j = 0; j < height; ++j) {
    const std::int64_t row = std::int64_t{srcY} + j;
    // Nothing is read outside the mask.
    if (row < 0 || row >= std::int64_t{mask.height}) continue;
    const std::uint8_t* bits = mask.rowPointers[static_cast<std::size_t>(row)];
    for (int i = 0; i < width; ++i) {
      const std::int64_t column = std::int64_t{srcX} + i;
      if (column < 0 || column >= std::int64_t{mask.width}) continue;
      // The leftmost pixel is the highest bit of its byte: column 10 is in byte 1, shifted down by
      // 7 - 2 = 5.
      const bool set = (bits[column / 8] >> (7 - column % 8)) & 1;
      // The clear bits are painted, in the current colour; set bits leave the surface untouched.
      if (!set) setPixel(x + i, y + j);
    }
  }
}

}  // namespace StreamDrawer

// ---- The library's callbacks --------------------------------------------

struct StreamDrawerOvoverlay::Callbacks {
  static void render(cairo_t* cr, int32_t, const ovoverlay_stream_data* stream, int32_t, int32_t, int32_t, int32_t,
                     int32_t, void*) {
    StreamDrawerOvoverlay* self = instance;
    if (self == nullptr || !self->running_ || stream == nullptr) return;
    // Held for the whole drawing, so the render thread cannot replace the list, nor setup the
    // scales, while renderables use them. It also covers the palette that the canvas changes.
    std::lock_guard<std::recursive_mutex> lock(self->dataMutex_);
    const auto found = self->currentRenderables_.find(stream->camera);
    if (found != self->currentRenderables_.end()) {
      try {
        cairo_surface_t* target = cairo_get_target(cr);
        // The throw ends in the handler below, since no exception may travel through the C library
        // that made the call.
        if (cairo_image_surface_get_format(target) != a8Format) throw std::runtime_error("Unexpected surface format");
        // cairo has to finish its own pending drawing before the pixels are written directly, and
        // must be told of the change by cairo_surface_mark_dirty afterwards.
        cairo_surface_flush(target);
        // The surface counts bytes while the canvas counts pixels, two to a byte: a surface 960
        // wide holds 1920 pixels.
        const PalettedSurface surface{cairo_image_surface_get_data(target), cairo_image_surface_get_width(target) * 2,
                                      cairo_image_surface_get_height(target)};
        // For a quarter turn the canvas reports the sides exchanged, so a 1920 x 1080 stream at 90
        // is drawn as 1080 x 1920.
        const bool turned = stream->rotation == 90 || stream->rotation == 270;
        StreamDrawer::PalettedCanvas canvas(surface, self->palette_, turned ? stream->height : stream->width,
                                            turned ? stream->width : stream->height);
        const auto scale = renderScales.find(stream->camera);
        // A camera set up without a scale has nothing to draw with.
        if (scale != renderScales.end() && stream->height > 0 && stream->width > 0) {
          // Renderables get the camera's aspect ratio relative to that of the stream: a camera
          // scale of 1.5 on a 640 x 480 stream gives 1.5 / 1.3333 = 1.125. The check above keeps
          // the division away from zero.
          const float aspect = static_cast<float>(stream->width) / static_cast<float>(stream->height);
          for (const auto& renderable : found->second) {
            if (renderable) renderable->render(canvas, 0, false, scale->second / aspect);
            // Undoes the translation after each renderable, so that one cannot shift the next.
            canvas.resetTranslation();
          }
        }
        cairo_surface_mark_dirty(target);
      } catch (const std::exception& error) {
        ovk::log::write(LOG_ERR, "Failed to set up metadata overlay, error: %s\n", error.what());
      }
    }
    self->redrawRequested_ = false;
  }

  static void adjust(int32_t, const ovoverlay_stream_data* stream, int32_t* positionType, int32_t*, int32_t*,
                     int32_t* width, int32_t* height, void*) {
    StreamDrawerOvoverlay* self = instance;
    if (self == nullptr || stream == nullptr) return;
    {
      // Each stream takes the overlay at its own listed size: one size for
      // all would leave a larger stream blank beyond it. A size the library
      // already padded by its remainder modulo 16 (1080 -> 1088) is kept.
      std::lock_guard<std::recursive_mutex> lock(self->dataMutex_);
      if (self->isListed(stream->camera, stream->width, stream->height)) {
        const int w = stream->width;
        const int h = stream->height;
        if (*width != w + (w % 16)) *width = w;
        if (*height != h + (h % 16)) *height = h;
      }
    }
    if (stream->rotation == 90 || stream->rotation == 270) {
      // Exchanged only after the size was fitted, because the listed sizes are compared in the
      // stream's own orientation.
      std::swap(*width, *height);
      *positionType = 2;
    } else {
      *positionType = stream->rotation == 180 ? 1 : 0;
    }
  }

  // Answers 1 only for a stream whose exact size is listed for its camera, and 0 for all streams
  // while the drawer is not running.
  static int select(int32_t camera, int32_t width, int32_t height, int32_t, int32_t) {
    StreamDrawerOvoverlay* self = instance;
    if (self == nullptr || !self->running_) return 0;
    std::lock_guard<std::recursive_mutex> lock(self->dataMutex_);
    return self->isListed(camera, width, height) ? 1 : 0;
  }
};

// ---- StreamDrawerOvoverlay ----------------------------------------------

std::vector<std::pair<int, int>> parseResolutions(const std::string& text) {
  std::vector<std::pair<int, int>> found;
  for (const std::string& item : ovk::String::split(text, ',')) {
    const std::vector<std::string> parts = ovk::String::split(item, 'x');
    if (parts.size() != 2) {
      ovk::log::write(LOG_WARNING, "Found invalid resolution: %si\n", item.c_str());
      continue;
    }
    int width = 0;
    int height = 0;
    try {
      // std::stoi throws both for text without a number and for one too large for an int; both end
      // in the handler below.
      width = std::stoi(parts[0]);
      height = std::stoi(parts[1]);
    } catch (const std::exception&) {
      ovk::log::write(LOG_WARNING, "Cannot parse the resolution: %s\n", item.c_str());
      continue;
    }
    if (width == 0 || height == 0) continue;
    found.emplace_back(width, height);
  }
  return found;
}

StreamDrawerOvoverlay::StreamDrawerOvoverlay() {
  // Thrown before the pointer is changed. The destructor does not run for an object whose
  // constructor threw, so the first drawer stays registered and working.
  if (instance != nullptr) throw std::runtime_error("Only one instance is allowed of StreamDrawerOvoverlay");
  instance = this;
  // Made here rather than on the loop's thread, so that a quit sent before
  // the loop runs is not lost.
  context_ = g_main_context_new();
  mainLoop_ = g_main_loop_new(context_, FALSE);
  if (mainLoopThread_.joinable()) {
    ovk::log::write(LOG_WARNING, "Cannot initialize the StreamDrawer because it has already been initialized\n");
  } else {
    // Started last, because the thread uses the context and the loop at once. The palette is sized
    // on that thread, so it may not be ready when the constructor returns.
    mainLoopThread_ = std::thread(&StreamDrawerOvoverlay::gMainLoopRun, this);
  }
}

StreamDrawerOvoverlay::~StreamDrawerOvoverlay() {
  // The quit runs on the loop, so it also ends a loop that has yet to start.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; }, mainLoop_,
      nullptr);
  g_source_attach(quit, context_);
  g_source_unref(quit);
  // If the thread left early because the palette could not be read, the loop never ran; the join
  // then returns at once and the quit source goes with the context.
  if (mainLoopThread_.joinable()) mainLoopThread_.join();
  // Joined before dataMutex_ is taken, since the render thread locks it to publish and could
  // otherwise never finish.
  stopRenderingThread();
  {
    std::lock_guard<std::recursive_mutex> lock(dataMutex_);
    clearData();
  }
  // The order matters: threads first, then the overlay, then the library, and only then the
  // pointer its callbacks use.
  ovoverlay_cleanup();
  instance = nullptr;
  g_main_loop_unref(mainLoop_);
  g_main_context_unref(context_);
}

void StreamDrawerOvoverlay::gMainLoopRun() {
  // Makes the context this thread's default before the library is initialised, so that sources
  // attached to the default context are served by the loop below.
  g_main_context_push_thread_default(context_);
  ovoverlay_settings settings;
  ovoverlay_init_ovoverlay_settings(&settings);
  settings.render_callback = &Callbacks::render;
  settings.adjustment_callback = &Callbacks::adjust;
  settings.select_callback = &Callbacks::select;
  GError* error = nullptr;
  ovoverlay_init(&settings, &error);
  if (error != nullptr) g_error_free(error);
  error = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(dataMutex_);
    palette_.clear();
  }
  const int colors = ovoverlay_get_number_of_palette_colors(&error);
  if (error != nullptr) {
    logError(LOG_WARNING, "Cannot get the number of palette slots: %s\n", error);
    g_main_context_pop_thread_default(context_);
    // Without a palette size the loop is not run and the thread ends; the palette keeps the slots
    // it had.
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(dataMutex_);
    // A count of zero or less gives a palette without slots, in which case every setColor of a
    // canvas warns and changes nothing.
    palette_ = Palette(colors > 0 ? static_cast<std::size_t>(colors) : 0);
    palette_.clear();
  }
  g_main_loop_run(mainLoop_);
  g_main_context_pop_thread_default(context_);
}

// Reads the sizes the device offers. On failure the list is empty, and then no stream of that
// camera is selected.
StreamDrawerOvoverlay::Resolutions StreamDrawerOvoverlay::deviceResolutions() {
  Resolutions found;
  OVParameter* parameters = ov_parameter_new("device_resolutions", nullptr);
  gchar* value = nullptr;
  if (parameters == nullptr || !ov_parameter_get(parameters, "root.Properties.Image.I0.Resolution", &value, nullptr)) {
    ovk::log::write(LOG_WARNING, "Failed to read stream resolution from device\n");
    if (parameters != nullptr) ov_parameter_free(parameters);
    return found;
  }
  // Copied first, because the library's string is freed on the next line.
  const std::string text = value;
  g_free(value);
  ov_parameter_free(parameters);
  return parseResolutions(text);
}

bool StreamDrawerOvoverlay::setup(const std::map<int, float>& scales,
                                  const std::map<int, std::vector<ovk::Resolution>>& resolutions) {
  // Must come before the lock: the render thread takes dataMutex_ to publish, so joining it with
  // the mutex held could wait forever.
  stopRenderingThread();
  std::lock_guard<std::recursive_mutex> lock(dataMutex_);
  clearData();
  std::map<int, Resolutions> cameras;
  for (const auto& [camera, list] : resolutions) {
    Resolutions& pairs = cameras[camera];
    // An empty list means every size the device offers, whereas a camera missing from the map gets
    // no overlay at all.
    if (list.empty()) {
      pairs = deviceResolutions();
    } else {
      for (const ovk::Resolution& resolution : list) pairs.emplace_back(resolution.width, resolution.height);
    }
  }
  cameraResolutions_ = std::move(cameras);
  renderScales = scales;
  // No camera wants an overlay any more: there is nothing to create.
  if (resolutions.empty()) return true;

  // The largest stream of the given cameras.
  int maxWidth = 0;
  int maxHeight = 0;
  // Starts below zero so that the first camera is taken even if its size is 0. Areas are compared
  // in 64 bits to avoid overflow.
  std::int64_t best = -1;
  for (const auto& entry : resolutions) {
    const int camera = entry.first;
    GError* error = nullptr;
    const int width = ovoverlay_get_max_resolution_width(camera, &error);
    if (error != nullptr) {
      g_error_free(error);
      error = nullptr;
      ovk::log::write(LOG_WARNING, "Failed to read the width of camera %i\n", camera);
    }
    const int height = ovoverlay_get_max_resolution_height(camera, &error);
    if (error != nullptr) {
      g_error_free(error);
      ovk::log::write(LOG_WARNING, "Failed to read the height of camera %i\n", camera);
    }
    if (static_cast<std::int64_t>(width) * height > best) {
      best = static_cast<std::int64_t>(width) * height;
      maxWidth = width;
      maxHeight = height;
    }
  }
  // Large enough for every listed stream, whatever the lists' order; the
  // adjustment then fits it to each stream.
  int width = maxWidth;
  // The camera's largest size is only the fallback for when no list holds an entry, for example
  // after the device's sizes could not be read.
  int height = maxHeight;
  std::int64_t largest = -1;
  for (const auto& entry : cameraResolutions_) {
    for (const auto& [w, h] : entry.second) {
      if (static_cast<std::int64_t>(w) * h <= largest) continue;
      // With 640 x 480 and 1920 x 1080 listed, 307200 is replaced by 2073600 and the overlay is
      // made 1920 x 1080.
      largest = static_cast<std::int64_t>(w) * h;
      width = w;
      height = h;
    }
  }

  const ovoverlay_overlay_data description{0, 0, 0, 0, width, height, 0, 1, 0};
  GError* error = nullptr;
  const int id = ovoverlay_create_overlay(&description, nullptr, &error);
  if (error != nullptr || id < 0) {
    if (error == nullptr) {
      ovk::log::write(LOG_WARNING, "Could not create the overlay: %s\n", "unknown error");
    } else {
      logError(LOG_WARNING, "Could not create the overlay: %s\n", error);
    }
    // Leaves the overlay id at -1 and no render thread running, so setup can simply be called
    // again.
    return false;
  }
  overlayId_ = id;
  // Set before the thread starts, as its loop would otherwise end at once, and before the streams
  // are reloaded, as select refuses each stream until then.
  running_ = true;
  renderThread_ = std::thread(&StreamDrawerOvoverlay::renderRun, this);
  ovoverlay_reload_streams(nullptr);
  return true;
}

void StreamDrawerOvoverlay::render(std::unique_ptr<StreamDrawer::Renderable> renderable, int camera) {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    redrawRequested_ = true;
    pendingRenderables_[camera].push_back(std::move(renderable));
    wakeUpPending_ = true;
  }
  wakeUp_.notify_all();
}

void StreamDrawerOvoverlay::render(Renderables& renderables, int camera) { render(renderables, camera, true); }

void StreamDrawerOvoverlay::render(Renderables& renderables, int camera, bool clear) {
  Renderables dropped;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    redrawRequested_ = true;
    Renderables& pending = pendingRenderables_[camera];
    // Destroyed after unlocking: a renderable's destructor may take time.
    if (clear) dropped.swap(pending);
    // Takes over the renderables and leaves null pointers in the caller's vector. Without clear
    // they join those not yet published; an empty list with clear empties the camera's drawing.
    for (auto& renderable : renderables) pending.push_back(std::move(renderable));
    bool listed = false;
    for (const int updated : updatedCameras_) listed = listed || updated == camera;
    // A camera is listed once at most. If it were listed twice, the second pass in renderRun would
    // find nothing pending and replace the list just published with an empty one.
    if (!listed) updatedCameras_.push_back(camera);
    wakeUpPending_ = true;
  }
  wakeUp_.notify_all();
}

void StreamDrawerOvoverlay::renderRun() {
  while (running_) {
    bool woken = false;
    {
      // A wake-up sent while the thread was busy is kept, not lost.
      std::unique_lock<std::mutex> lock(queueMutex_);
      // The wait ends after a second even without a wake-up, so a redraw request that is still
      // open is tried again.
      wakeUp_.wait_for(lock, std::chrono::seconds(1), [this] { return wakeUpPending_ || !running_; });
      woken = wakeUpPending_;
      wakeUpPending_ = false;
    }
    if (!running_) return;
    // A render callback between a render and this check clears the request
    // without drawing what was queued: a wake-up by render still publishes.
    if (!redrawRequested_ && !woken) continue;
    std::vector<Renderables> replaced;
    {
      // This is the one place that holds both mutexes. Other code that comes to need both has to
      // take them in this order, or two threads could block each other.
      std::lock_guard<std::mutex> queueLock(queueMutex_);
      std::lock_guard<std::recursive_mutex> dataLock(dataMutex_);
      for (const int camera : updatedCameras_) {
        Renderables published;
        const auto pending = pendingRenderables_.find(camera);
        if (pending != pendingRenderables_.end()) {
          published = std::move(pending->second);
          pendingRenderables_.erase(pending);
        }
        // The old lists are only moved aside here and destroyed after both locks are released, so
        // a slow destructor holds up neither render nor the callbacks.
        replaced.push_back(std::move(currentRenderables_[camera]));
        currentRenderables_[camera] = std::move(published);
      }
      updatedCameras_.clear();
    }
    replaced.clear();
    GError* error = nullptr;
    // Called without a lock, since the library's render callback takes dataMutex_ and may run on
    // another thread.
    if (!ovoverlay_redraw(&error)) logError(LOG_ERR, "Could not draw overlay: %s\n", error);
    if (error != nullptr) g_error_free(error);
  }
}

void StreamDrawerOvoverlay::stopRenderingThread() {
  // Does nothing if the thread was never started or has already been joined, so setup and the
  // destructor can both call it freely.
  if (!renderThread_.joinable()) return;
  {
    // Under the lock, so that the thread cannot miss the wake-up between its
    // check and its wait.
    std::lock_guard<std::mutex> lock(queueMutex_);
    running_ = false;
  }
  wakeUp_.notify_all();
  // The caller must hold neither mutex, because the thread may need both before it sees that it
  // has to end.
  renderThread_.join();
}

// Compares exact sizes, so a padded or turned size does not match. The caller holds dataMutex_.
bool StreamDrawerOvoverlay::isListed(int camera, int width, int height) const {
  const auto found = cameraResolutions_.find(camera);
  if (found == cameraResolutions_.end()) return false;
  for (const auto& [w, h] : found->second) {
    if (w == width && h == height) return true;
  }
  return false;
}

// Called with dataMutex_ held and the render thread stopped. An id of -1 means there is no
// overlay, and the call then does nothing.
void StreamDrawerOvoverlay::clearData() {
  if (overlayId_ == -1) return;
  cameraResolutions_.clear();
  GError* error = nullptr;
  if (!ovoverlay_destroy_overlay(overlayId_, &error)) logError(LOG_ERR, "Could not destroy the overlay: %s\n", error);
  // Frees only an error that came along with a success; after a failure logError has already freed
  // it and set the pointer to null.
  if (error != nullptr) g_error_free(error);
  // Gone either way: a later set-up or the end must not destroy it again.
  overlayId_ = -1;
}

}  // namespace scw
