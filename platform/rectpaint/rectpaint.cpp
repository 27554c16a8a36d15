/*
 * Carries out the bbox drawing calls in software and records each as text for tests. A box holds
 * the current colour and style, which are copied into every rectangle added; a commit hands the
 * list to a background thread that draws it with cairo into a PNG file. The control functions read
 * the record, count live objects and make calls fail. One global mutex guards the record, the
 * failure switches and the count, while the writer has its own. The boxes themselves have no lock,
 * so calls on the same box must not overlap.
 */
#include "platform/rectpaint/rectpaint.h"

#include <cairo.h>

#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ovk/sys/Clock.h"
#include "ovk/sys/DevicePath.h"
#include "platform/drawpin/PinDrawingLibraries.h"
#include "platform/rectpaint/rectpaint_control.h"
#include "platform/simconf/SimConf.h"

namespace {

// This library may go with the plug-in that loaded it.
__attribute__((constructor)) void pinDrawing() { drawpin::pinDrawingLibraries(); }

}  // namespace

namespace {

const char* const picturePath = "/sim/rectpaint/frame.png";

struct Size {
  int width, height;
};

// The picture of a committed frame: the box space at camera 1's smallest
// stream, the last size the parameter service lists for it, so that it has
// the camera's shape.
Size pictureSize() {
  const std::optional<std::string> listed =
      simconf::lookUp("/sim/parameters.conf", "root.Properties.Image.I0.Resolution");
  Size size{960, 540};
  if (!listed) return size;
  // Without a comma rfind returns npos, and adding 1 wraps to 0, so the whole text is taken.
  // "1920x1080,640x360" gives "640x360".
  const std::string last = listed->substr(listed->rfind(',') + 1);
  int width = 0, height = 0;
  char end = 0;
  // The extra %c detects trailing text: "640x360" converts two fields, "640x360p" three, which
  // keeps the default size.
  if (std::sscanf(last.c_str(), "%dx%d%c", &width, &height, &end) == 2 && width > 0 && height > 0) {
    size = {width, height};
  }
  return size;
}

// Corners as fractions of the picture's width and height, with the style in force when the
// rectangle was added; later style calls do not change it.
struct Rectangle {
  float x1, y1, x2, y2;
  bbox_color_t color;
  bool corners;
  bool thick;
};

// Not recursive, and record locks it, so record has to be called before a function takes the lock
// itself.
std::mutex mutex;
// The latest calls, for tests; a long run keeps no more than these.
constexpr std::size_t recordedAtMost = 10000;
std::deque<std::string> recorded;  // guarded by mutex
bool newFails = false;
bool commitFails = false;
bool destroyFails = false;
int live = 0;

void record(const std::string& call) {
  std::lock_guard<std::mutex> lock(mutex);
  recorded.push_back(call);
  if (recorded.size() > recordedAtMost) recorded.pop_front();
}

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
  // Longer text is cut to 159 characters and the terminating null.
  char text[160];
  va_list args;
  va_start(args, pattern);
  std::vsnprintf(text, sizeof text, pattern, args);
  va_end(args);
  return text;
}

void drawRectangle(cairo_t* cr, const Rectangle& r, Size picture) {
  // The colour is packed as red, green, blue, alpha from the highest byte down: 0xff000080 is red
  // at 128/255, about half opaque.
  cairo_set_source_rgba(cr, ((r.color >> 24) & 0xff) / 255.0, ((r.color >> 16) & 0xff) / 255.0,
                        ((r.color >> 8) & 0xff) / 255.0, (r.color & 0xff) / 255.0);
  cairo_set_line_width(cr, r.thick ? 4 : 2);
  // Scales to pixels: 0.25 in a picture 960 wide is 240.
  const double x1 = r.x1 * picture.width, y1 = r.y1 * picture.height;
  const double x2 = r.x2 * picture.width, y2 = r.y2 * picture.height;
  if (!r.corners) {
    cairo_rectangle(cr, x1, y1, x2 - x1, y2 - y1);
  } else {
    // A quarter of each side from every corner.
    const double dx = (x2 - x1) / 4, dy = (y2 - y1) / 4;
    // Each line draws one corner as two joined strokes. With x1 = 0 and x2 = 400, dx is 100, so
    // the top edge is drawn from 0 to 100 and from 300 to 400. The move_to starts a new path
    // section, which keeps the corners apart.
    cairo_move_to(cr, x1, y1 + dy), cairo_line_to(cr, x1, y1), cairo_line_to(cr, x1 + dx, y1);
    cairo_move_to(cr, x2 - dx, y1), cairo_line_to(cr, x2, y1), cairo_line_to(cr, x2, y1 + dy);
    cairo_move_to(cr, x2, y2 - dy), cairo_line_to(cr, x2, y2), cairo_line_to(cr, x2 - dx, y2);
    cairo_move_to(cr, x1 + dx, y2), cairo_line_to(cr, x1, y2), cairo_line_to(cr, x1, y2 - dy);
  }
  cairo_stroke(cr);
}

// Written aside and renamed, so a reader never sees half a picture.
void writePicture(const std::vector<Rectangle>& rectangles) {
  const std::filesystem::path path = ovk::devicePath(picturePath);
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return;
  const Size size = pictureSize();
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size.width, size.height);
  cairo_t* cr = cairo_create(surface);
  for (const Rectangle& r : rectangles) drawRectangle(cr, r, size);
  cairo_destroy(cr);
  // In the same directory as the target, so the rename stays within one file system and replaces
  // the old picture in one step.
  const std::string partial = path.string() + ".part";
  if (cairo_surface_write_to_png(surface, partial.c_str()) == CAIRO_STATUS_SUCCESS) {
    // With the error argument a failed rename does not throw; the previous picture then stays in
    // place.
    std::filesystem::rename(partial, path, error);
  }
  cairo_surface_destroy(surface);
}

// Writes the committed frame's picture from a thread of its own, at most
// once per interval, the latest commit's always: the plug-in commits on the
// program's dispatcher at every scene, where a camera's box library costs
// nothing like encoding a picture.
class PictureWriter {
 public:
  static constexpr std::chrono::milliseconds interval{250};

  // Lets the thread write a picture that is still pending, then joins it; destroying a joinable
  // std::thread would end the program.
  ~PictureWriter() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // Replaces a list not yet written, so of several quick commits only the last is drawn. The
  // thread starts with the first post; a program that commits no picture never has one.
  void post(std::vector<Rectangle> rectangles) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ = std::move(rectangles);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    changed_.notify_all();
  }
  // Until every commit so far is in the picture; false on timeout.
  bool waitWritten(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Both conditions are needed: pending_ is already empty while its picture is still being
    // written.
    return ovk::clock::waitUntil(changed_, lock, ovk::clock::steadyNow() + timeout,
                                 [this] { return !pending_ && !writing_; });
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      changed_.wait(lock, [this] { return stopping_ || pending_.has_value(); });
      // Tests pending_ rather than stopping_, so the last commit is still written when a stop
      // arrives with it.
      if (!pending_) return;  // stopping, all written
      const std::vector<Rectangle> rectangles = std::move(*pending_);
      pending_.reset();
      // Set under the same lock that empties pending_, so waitWritten cannot find a moment where
      // the work seems done.
      writing_ = true;
      // Drawing and encoding run unlocked, so post does not have to wait for them.
      lock.unlock();
      writePicture(rectangles);
      lock.lock();
      writing_ = false;
      changed_.notify_all();
      // A stop does not wait the interval out.
      ovk::clock::waitUntil(changed_, lock, ovk::clock::steadyNow() + interval, [this] { return stopping_; });
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::vector<Rectangle>> pending_;  // guarded by mutex_
  bool writing_ = false;                           // guarded by mutex_
  bool stopping_ = false;                          // guarded by mutex_
  std::thread thread_;
};

PictureWriter pictureWriter;

}  // namespace

// A new box draws thick white outlines but is not visible: until bbox_video_output enables it, its
// commits produce an empty picture.
struct bbox {
  std::vector<Rectangle> drawn;
  bbox_color_t color = 0xffffffffu;
  bool corners = false;
  bool thick = true;
  bool visible = false;
};

// The call is recorded even when it is made to fail; only a successful one raises the live count.
bbox_t* bbox_new(int channels, int flags) {
  record(format("bbox_new(%d,%d)", channels, flags));
  std::lock_guard<std::mutex> lock(mutex);
  if (newFails) return nullptr;
  ++live;
  return new bbox();
}

bool bbox_destroy(bbox_t* box) {
  record("bbox_destroy");
  if (box == nullptr) return false;
  std::lock_guard<std::mutex> lock(mutex);
  // A refused destroy still frees the object: its owner forgets it anyway.
  --live;
  delete box;
  return !destroyFails;
}

bool bbox_video_output(bbox_t* box, bool enabled) {
  record(format("bbox_video_output(%d)", enabled ? 1 : 0));
  if (box == nullptr) return false;
  box->visible = enabled;
  return true;
}

bool bbox_clear(bbox_t* box) {
  record("bbox_clear");
  if (box == nullptr) return false;
  // Empties only the box's list; the picture stays as it is until the next commit.
  box->drawn.clear();
  return true;
}

bool bbox_style_outline(bbox_t* box) {
  record("bbox_style_outline");
  if (box == nullptr) return false;
  box->corners = false;
  return true;
}

bool bbox_style_corners(bbox_t* box) {
  record("bbox_style_corners");
  if (box == nullptr) return false;
  box->corners = true;
  return true;
}

bool bbox_thickness_thick(bbox_t* box) {
  record("bbox_thickness_thick");
  if (box == nullptr) return false;
  box->thick = true;
  return true;
}

bool bbox_thickness_thin(bbox_t* box) {
  record("bbox_thickness_thin");
  if (box == nullptr) return false;
  box->thick = false;
  return true;
}

bbox_color_t bbox_color_from_rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  // 0x11, 0x22, 0x33, 0x44 become 0x11223344. Each byte is widened before its shift, because a
  // plain uint8_t would be shifted as a signed int, where a red of 0x80 or more does not fit.
  const bbox_color_t color = (bbox_color_t{r} << 24) | (bbox_color_t{g} << 16) | (bbox_color_t{b} << 8) | a;
  record(format("bbox_color_from_rgba(%08" PRIx32 ")", color));
  return color;
}

bool bbox_color(bbox_t* box, bbox_color_t color) {
  record(format("bbox_color(%08" PRIx32 ")", color));
  if (box == nullptr) return false;
  box->color = color;
  return true;
}

bool bbox_rectangle(bbox_t* box, float x1, float y1, float x2, float y2) {
  record(format("bbox_rectangle(%.4f,%.4f,%.4f,%.4f)", x1, y1, x2, y2));
  if (box == nullptr) return false;
  box->drawn.push_back({x1, y1, x2, y2, box->color, box->corners, box->thick});
  return true;
}

bool bbox_commit(bbox_t* box, int64_t when) {
  record(format("bbox_commit(%" PRId64 ")", when));
  if (box == nullptr) return false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // A commit made to fail returns before posting, so the picture keeps showing the previous one.
    if (commitFails) return false;
  }
  // An invisible box posts an empty list, which clears the picture but not the box. The list is
  // copied, so drawing can go on while the thread works, and rectangles stay for the next commit
  // until bbox_clear.
  if (ovk::hasDeviceRoot()) pictureWriter.post(box->visible ? box->drawn : std::vector<Rectangle>{});
  return true;
}

namespace rectpaint::control {

// Leaves the live count alone, since boxes that still exist will lower it when destroyed.
void reset() {
  std::lock_guard<std::mutex> lock(mutex);
  recorded.clear();
  newFails = commitFails = destroyFails = false;
}

std::vector<std::string> calls() {
  std::lock_guard<std::mutex> lock(mutex);
  return {recorded.begin(), recorded.end()};
}

void failNew(bool fail) {
  std::lock_guard<std::mutex> lock(mutex);
  newFails = fail;
}

void failCommit(bool fail) {
  std::lock_guard<std::mutex> lock(mutex);
  commitFails = fail;
}

void failDestroy(bool fail) {
  std::lock_guard<std::mutex> lock(mutex);
  destroyFails = fail;
}

// Returns true at once when nothing is pending, also when no commit was ever posted.
bool waitForPicture(std::chrono::milliseconds timeout) { return pictureWriter.waitWritten(timeout); }

int liveObjects() {
  std::lock_guard<std::mutex> lock(mutex);
  return live;
}

}  // namespace rectpaint::control
