#include "platform/ovoverlay/ovoverlay.h"

#include <png.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "ovk/sys/DevicePath.h"
#include "platform/drawpin/PinDrawingLibraries.h"
#include "platform/ovoverlay/ovoverlay_control.h"

namespace {

// This library may go with the plug-in that loaded it.
__attribute__((constructor)) void pinDrawing() { drawpin::pinDrawingLibraries(); }

}  // namespace

namespace {

constexpr int paletteSize = 16;
const char* const streamsPath = "/sim/ovoverlay.conf";
const char* const pictureDir = "/sim/ovoverlay";

using StreamKey = std::tuple<int, int, int>;  // camera, width, height

struct Overlay {
  ovoverlay_overlay_data data;
  void* userData;
};

// A rendered overlay: its surface, drawn once and only read afterwards, at
// its adjusted place.
using Surface = std::shared_ptr<cairo_surface_t>;
struct Layer {
  int position = 0, x = 0, y = 0, width = 0, height = 0;
  Surface surface;
};

// What a stream's picture is to show once written.
struct Unwritten {
  ovoverlay_stream_data stream;
  std::vector<Layer> layers;
  std::uint32_t palette[paletteSize];
};

std::mutex mutex;
std::condition_variable redrawn;
ovoverlay_settings callbacks{};
GMainContext* context = nullptr;
GSource* pendingRedraw = nullptr;
std::vector<ovoverlay_stream_data> streams;
std::uint32_t colors[paletteSize] = {};
std::map<int, Overlay> overlays;
int nextOverlayId = 1;
bool paletteReadFails = false;
bool createFails = false;
int completedRedraws = 0;
std::map<StreamKey, Layer> pictures;  // the last overlay drawn on each stream
// The pictures are written at most once per interval, the first redraw
// after a quiet one at once and what the later ones leave at the interval's
// end, as a person looking at them needs: compressing a picture at every
// redraw cost the program a core.
const guint pictureIntervalMs = 250;
std::map<StreamKey, Unwritten> unwritten;
GSource* pictureTimer = nullptr;  // runs while pictures are written
bool writing = false;
std::mutex writeMutex;  // one writer at a time, in the order taken

void fail(GError** error, const char* message) {
  g_set_error_literal(error, ovoverlay_error_quark(), 1, message);
}

std::vector<ovoverlay_stream_data> readStreams() {
  std::ifstream in(ovk::devicePath(streamsPath));
  if (!in) return {{1, 1920, 1080, 0}, {1, 640, 360, 0}};
  std::vector<ovoverlay_stream_data> read;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    ovoverlay_stream_data stream{};
    char times = 0;
    if (fields >> stream.camera >> stream.width >> times >> stream.height >> stream.rotation && times == 'x' &&
        stream.width > 0 && stream.height > 0) {
      read.push_back(stream);
    }
  }
  return read;
}

// The indices of a rendered A8 surface that holds two 4-bit pixels per byte.
std::vector<std::uint8_t> indicesOf(cairo_surface_t* surface, int width, int height) {
  std::vector<std::uint8_t> indices(static_cast<size_t>(width) * static_cast<size_t>(height));
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned char byte = data[y * stride + x / 2];
      indices[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
          (x % 2 == 0) ? (byte & 0x0f) : (byte >> 4);
    }
  }
  return indices;
}

// What a stream shows, as 0xRRGGBBAA colours row by row: transparent where
// no overlay is.
struct Frame {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> colors;
};

// The frame of a stream as its viewer sees it: turned for 90 and 270.
Frame emptyFrame(const ovoverlay_stream_data& stream) {
  const bool turned = stream.rotation == 90 || stream.rotation == 270;
  Frame frame;
  frame.width = turned ? stream.height : stream.width;
  frame.height = turned ? stream.width : stream.height;
  frame.colors.assign(static_cast<size_t>(frame.width) * static_cast<size_t>(frame.height), 0);
  return frame;
}

// Lays an overlay on the frame at its adjusted place (from the bottom right
// corner for position type 1), each index through the palette; what lies
// outside the stream is not shown, as on the video.
void compose(Frame& frame, int position, int x, int y, int width, int height, const std::vector<std::uint8_t>& indices,
             const std::uint32_t (&palette)[paletteSize]) {
  const int left = position == 1 ? frame.width - width - x : x;
  const int top = position == 1 ? frame.height - height - y : y;
  for (int row = std::max(0, -top); row < height && top + row < frame.height; ++row) {
    for (int column = std::max(0, -left); column < width && left + column < frame.width; ++column) {
      const std::uint32_t color =
          palette[indices[static_cast<size_t>(row) * static_cast<size_t>(width) + static_cast<size_t>(column)] & 0x0f];
      if ((color & 0xff) == 0) continue;
      frame.colors[static_cast<size_t>(top + row) * static_cast<size_t>(frame.width) + static_cast<size_t>(left + column)] =
          color;
    }
  }
}

// RGBA rows, unfiltered, at zlib's fastest level: the pictures are mostly
// transparent, and libpng's filter search at the default level cost a core
// at a few pictures a second.
bool savePng(const std::string& path, const Frame& frame) {
  FILE* file = std::fopen(path.c_str(), "wbe");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  std::vector<png_byte> row(static_cast<size_t>(frame.width) * 4);
  volatile bool saved = false;
  if (info != nullptr && setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(frame.width), static_cast<png_uint_32>(frame.height), 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_level(png, 1);
    png_write_info(png, info);
    for (int y = 0; y < frame.height; ++y) {
      const std::uint32_t* colors = frame.colors.data() + static_cast<size_t>(y) * static_cast<size_t>(frame.width);
      for (size_t x = 0; x < static_cast<size_t>(frame.width); ++x) {
        for (size_t byte = 0; byte < 4; ++byte) row[4 * x + byte] = static_cast<png_byte>(colors[x] >> (24 - 8 * byte));
      }
      png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    saved = true;
  }
  png_destroy_write_struct(&png, &info);
  return std::fclose(file) == 0 && saved;
}

// Written aside and renamed, so a reader never sees half a picture.
void writePicture(const ovoverlay_stream_data& stream, const Frame& frame) {
  const std::filesystem::path dir = ovk::devicePath(pictureDir);
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error || frame.width <= 0 || frame.height <= 0) return;
  const std::string path = (dir / ("camera" + std::to_string(stream.camera) + "_" + std::to_string(stream.width) +
                                   "x" + std::to_string(stream.height) + ".png"))
                               .string();
  const std::string partial = path + ".part";
  if (savePng(partial, frame)) std::filesystem::rename(partial, path, error);
}

// The pictures taken from `unwritten`, composed and written, in the order
// taken; false when there were none.
bool writeUnwritten() {
  std::lock_guard<std::mutex> writer(writeMutex);
  std::map<StreamKey, Unwritten> taken;
  {
    std::lock_guard<std::mutex> lock(mutex);
    taken.swap(unwritten);
    writing = !taken.empty();
  }
  for (const auto& [key, picture] : taken) {
    Frame frame = emptyFrame(picture.stream);
    for (const Layer& layer : picture.layers) {
      compose(frame, layer.position, layer.x, layer.y, layer.width, layer.height,
              indicesOf(layer.surface.get(), layer.width, layer.height), picture.palette);
    }
    writePicture(picture.stream, frame);
  }
  std::lock_guard<std::mutex> lock(mutex);
  writing = false;
  redrawn.notify_all();
  return !taken.empty();
}

// Pictures are written while redraws leave some, then the timer ends.
gboolean onPictureInterval(gpointer) {
  const bool wrote = writeUnwritten();
  GSource* self = g_main_current_source();
  std::lock_guard<std::mutex> lock(mutex);
  if (pictureTimer != self) return G_SOURCE_REMOVE;  // a cleanup took it
  if (wrote) return G_SOURCE_CONTINUE;
  g_source_unref(pictureTimer);
  pictureTimer = nullptr;
  return G_SOURCE_REMOVE;
}

// One redraw on the owner's context: every overlay on every selected stream.
// A stream of camera 1 that showed an overlay and shows none now is written
// empty, so that its picture never keeps a drawing the video no longer has.
gboolean drawAll(gpointer) {
  ovoverlay_settings calls;
  std::vector<ovoverlay_stream_data> offered;
  std::map<int, Overlay> drawn;
  {
    std::lock_guard<std::mutex> lock(mutex);
    g_source_unref(pendingRedraw);
    pendingRedraw = nullptr;
    calls = callbacks;
    offered = streams;
    drawn = overlays;
  }
  for (const ovoverlay_stream_data& stream : offered) {
    const StreamKey key{stream.camera, stream.width, stream.height};
    const bool selected = calls.select_callback != nullptr &&
                          calls.select_callback(stream.camera, stream.width, stream.height, stream.rotation, 0) != 0;
    std::vector<Layer> layers;
    for (const auto& [id, overlay] : selected ? drawn : std::map<int, Overlay>{}) {
      if (overlay.data.camera != 0 && overlay.data.camera != stream.camera) continue;
      int32_t position = overlay.data.position_type, x = overlay.data.x, y = overlay.data.y;
      int32_t width = overlay.data.width, height = overlay.data.height;
      if (calls.adjustment_callback != nullptr) {
        calls.adjustment_callback(id, &stream, &position, &x, &y, &width, &height, overlay.userData);
      }
      if (width <= 0 || height <= 0 || calls.render_callback == nullptr) continue;
      // Two pixels a byte; cairo wants rows of whole 32-bit words.
      const int surfaceWidth = ((width + 1) / 2 + 3) / 4 * 4;
      Surface surface(cairo_image_surface_create(CAIRO_FORMAT_A8, surfaceWidth, height), cairo_surface_destroy);
      cairo_t* cr = cairo_create(surface.get());
      calls.render_callback(cr, id, &stream, position, x, y, width, height, overlay.userData);
      cairo_destroy(cr);
      cairo_surface_flush(surface.get());
      layers.push_back({position, x, y, width, height, std::move(surface)});
    }
    std::lock_guard<std::mutex> lock(mutex);
    const bool cleared = layers.empty() && pictures.erase(key) > 0;
    if (!layers.empty()) pictures[key] = layers.back();
    if (stream.camera == 1 && ovk::hasDeviceRoot() && (!layers.empty() || cleared)) {
      Unwritten& picture = unwritten[key];
      picture.stream = stream;
      picture.layers = std::move(layers);
      std::copy(std::begin(colors), std::end(colors), std::begin(picture.palette));
    }
  }
  bool writeNow = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    ++completedRedraws;
    if (!unwritten.empty() && pictureTimer == nullptr && context != nullptr) {
      pictureTimer = g_timeout_source_new(pictureIntervalMs);
      g_source_set_callback(pictureTimer, onPictureInterval, nullptr, nullptr);
      g_source_attach(pictureTimer, context);
      writeNow = true;
    }
  }
  redrawn.notify_all();
  if (writeNow) writeUnwritten();
  return G_SOURCE_REMOVE;
}

void scheduleRedraw() {
  std::lock_guard<std::mutex> lock(mutex);
  if (context == nullptr || pendingRedraw != nullptr) return;
  pendingRedraw = g_idle_source_new();
  g_source_set_callback(pendingRedraw, drawAll, nullptr, nullptr);
  g_source_attach(pendingRedraw, context);
}

}  // namespace

GQuark ovoverlay_error_quark(void) { return g_quark_from_static_string("ovoverlay-error-quark"); }

void ovoverlay_init_ovoverlay_settings(ovoverlay_settings* settings) { *settings = ovoverlay_settings{}; }

gboolean ovoverlay_init(const ovoverlay_settings* settings, GError** error) {
  std::lock_guard<std::mutex> lock(mutex);
  if (context != nullptr) {
    fail(error, "The overlay library is already initialised");
    return FALSE;
  }
  callbacks = *settings;
  context = g_main_context_ref_thread_default();
  streams = readStreams();
  redrawn.notify_all();
  return TRUE;
}

int ovoverlay_get_number_of_palette_colors(GError** error) {
  std::lock_guard<std::mutex> lock(mutex);
  if (paletteReadFails) {
    fail(error, "The palette cannot be read");
    return -1;
  }
  return paletteSize;
}

gboolean ovoverlay_set_palette_color(int index, const ovoverlay_palette_color* color, GError** error) {
  if (index < 0 || index >= paletteSize || color == nullptr) {
    fail(error, "No such palette index");
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(mutex);
  colors[index] = (std::uint32_t{color->red} << 24) | (std::uint32_t{color->green} << 16) |
                  (std::uint32_t{color->blue} << 8) | color->alpha;
  return TRUE;
}

namespace {

// The device's largest stream of the camera, whether or not the library
// runs yet.
std::optional<ovoverlay_stream_data> largestStream(int camera) {
  std::optional<ovoverlay_stream_data> best;
  for (const ovoverlay_stream_data& stream : readStreams()) {
    if (stream.camera != camera) continue;
    if (!best || static_cast<int64_t>(stream.width) * stream.height >
                               static_cast<int64_t>(best->width) * best->height) {
      best = stream;
    }
  }
  return best;
}

}  // namespace

int ovoverlay_get_max_resolution_width(int camera, GError** error) {
  const std::optional<ovoverlay_stream_data> stream = largestStream(camera);
  if (!stream) {
    fail(error, "No such camera");
    return -1;
  }
  return stream->width;
}

int ovoverlay_get_max_resolution_height(int camera, GError** error) {
  const std::optional<ovoverlay_stream_data> stream = largestStream(camera);
  if (!stream) {
    fail(error, "No such camera");
    return -1;
  }
  return stream->height;
}

int ovoverlay_create_overlay(const ovoverlay_overlay_data* data, void* user_data, GError** error) {
  std::lock_guard<std::mutex> lock(mutex);
  if (createFails || data == nullptr || data->width <= 0 || data->height <= 0) {
    fail(error, "The overlay cannot be created");
    return -1;
  }
  const int id = nextOverlayId++;
  overlays[id] = Overlay{*data, user_data};
  return id;
}

gboolean ovoverlay_destroy_overlay(int overlay_id, GError** error) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (overlays.erase(overlay_id) == 0) {
      fail(error, "No such overlay");
      return FALSE;
    }
  }
  // The video stops showing it at once.
  scheduleRedraw();
  return TRUE;
}

gboolean ovoverlay_redraw(GError** error) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (context == nullptr) {
      fail(error, "The overlay library is not initialised");
      return FALSE;
    }
  }
  scheduleRedraw();
  return TRUE;
}

gboolean ovoverlay_reload_streams(GError** error) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (context == nullptr) {
      fail(error, "The overlay library is not initialised");
      return FALSE;
    }
    streams = readStreams();
  }
  scheduleRedraw();
  return TRUE;
}

void ovoverlay_cleanup(void) {
  // The last redraws' pictures are not left unwritten.
  writeUnwritten();
  std::lock_guard<std::mutex> lock(mutex);
  if (pendingRedraw != nullptr) {
    g_source_destroy(pendingRedraw);
    g_source_unref(pendingRedraw);
    pendingRedraw = nullptr;
  }
  if (pictureTimer != nullptr) {
    g_source_destroy(pictureTimer);
    g_source_unref(pictureTimer);
    pictureTimer = nullptr;
  }
  if (context != nullptr) g_main_context_unref(context);
  context = nullptr;
  callbacks = ovoverlay_settings{};
  overlays.clear();
  streams.clear();
}

namespace ovoverlay::control {

void reset() {
  std::lock_guard<std::mutex> lock(mutex);
  paletteReadFails = createFails = false;
  completedRedraws = 0;
  pictures.clear();
}

void failPaletteRead(bool fail) {
  std::lock_guard<std::mutex> lock(mutex);
  paletteReadFails = fail;
}

void failCreate(bool fail) {
  std::lock_guard<std::mutex> lock(mutex);
  createFails = fail;
}

int redraws() {
  std::lock_guard<std::mutex> lock(mutex);
  return completedRedraws;
}

bool waitForRedraws(int count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex);
  return redrawn.wait_for(lock, timeout, [count] { return completedRedraws >= count; });
}

bool waitForInit(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex);
  return redrawn.wait_for(lock, timeout, [] { return context != nullptr; });
}

std::vector<std::uint32_t> palette() {
  std::lock_guard<std::mutex> lock(mutex);
  return std::vector<std::uint32_t>(std::begin(colors), std::end(colors));
}

Picture lastPicture(int camera, int width, int height) {
  Layer layer;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = pictures.find(StreamKey{camera, width, height});
    if (found == pictures.end()) return Picture{};
    layer = found->second;
  }
  return Picture{layer.width, layer.height, layer.position, indicesOf(layer.surface.get(), layer.width, layer.height)};
}

bool waitForPictures(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex);
  return redrawn.wait_for(lock, timeout, [] { return unwritten.empty() && !writing; });
}

int liveOverlays() {
  std::lock_guard<std::mutex> lock(mutex);
  return static_cast<int>(overlays.size());
}

}  // namespace ovoverlay::control
