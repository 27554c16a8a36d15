// Draws the overlay's icon masks and font atlas as 1-bit PNGs, the files of
// package/resources/icon_masks (black where the canvas paints, white where it
// leaves the picture). Run it after changing a drawing:
//
//   build/test/overlay/testing/iconart/draw_icon_masks package/resources/icon_masks
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

// Shapes are drawn in a 100 x 100 square; the caller scales it.
using Drawing = std::function<void(cairo_t*)>;

// Adds a circle to the path without painting it, so the caller chooses fill or stroke and can
// paint two wheels at once. The new sub-path keeps cairo from joining the circle to the previous
// point with a line.
void wheel(cairo_t* cr, double x, double y, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x, y, r, 0, 2 * M_PI);
}

void human(cairo_t* cr) {
  wheel(cr, 50, 18, 12);
  cairo_fill(cr);
  cairo_move_to(cr, 32, 34);
  cairo_line_to(cr, 68, 34);
  cairo_line_to(cr, 74, 62);
  cairo_line_to(cr, 64, 62);
  cairo_line_to(cr, 62, 94);
  cairo_line_to(cr, 38, 94);
  cairo_line_to(cr, 36, 62);
  cairo_line_to(cr, 26, 62);
  cairo_close_path(cr);
  cairo_fill(cr);
}

// top is the y of the roof. As y runs downwards, a smaller value gives a taller cabin: 30 for
// vehicle() against 34 for car(). The body's lower edge at 72 overlaps the wheels, which reach
// from 64 to 84.
void carBody(cairo_t* cr, double top) {
  cairo_move_to(cr, 6, 72);
  cairo_line_to(cr, 6, 54);
  cairo_line_to(cr, 24, 50);
  cairo_line_to(cr, 34, top);
  cairo_line_to(cr, 70, top);
  cairo_line_to(cr, 82, 50);
  cairo_line_to(cr, 94, 54);
  cairo_line_to(cr, 94, 72);
  cairo_close_path(cr);
  cairo_fill(cr);
  wheel(cr, 26, 74, 10);
  wheel(cr, 74, 74, 10);
  cairo_fill(cr);
}

void car(cairo_t* cr) { carBody(cr, 34); }

void vehicle(cairo_t* cr) {
  carBody(cr, 30);
  cairo_rectangle(cr, 40, 14, 20, 12);  // a roof box: any vehicle
  cairo_fill(cr);
}

void bus(cairo_t* cr) {
  cairo_rectangle(cr, 6, 20, 88, 52);
  cairo_fill(cr);
  // CLEAR takes ink away, which cuts the windows out of the filled body. They start at x 12, 32,
  // 52 and 72, so the last ends at 86, inside the body's edge at 94. OVER must be back before the
  // wheels, or they would erase as well.
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  for (int i = 0; i < 4; ++i) cairo_rectangle(cr, 12 + i * 20, 28, 14, 14);
  cairo_fill(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  wheel(cr, 24, 76, 9);
  wheel(cr, 76, 76, 9);
  cairo_fill(cr);
}

// The box ends at x 64 and the cab starts at 66. That gap is 2.24 pixels wide in the 140 pixel
// icon but only about half a pixel at 32.
void truck(cairo_t* cr) {
  cairo_rectangle(cr, 4, 20, 60, 50);
  cairo_fill(cr);
  cairo_move_to(cr, 66, 70);
  cairo_line_to(cr, 66, 34);
  cairo_line_to(cr, 84, 34);
  cairo_line_to(cr, 96, 50);
  cairo_line_to(cr, 96, 70);
  cairo_close_path(cr);
  cairo_fill(cr);
  wheel(cr, 20, 76, 9);
  wheel(cr, 80, 76, 9);
  cairo_fill(cr);
}

void bikeMotorcycle(cairo_t* cr) {
  // Line widths scale with the drawing: 7 units are 7.84 pixels at size 140 and about 1.8 at size
  // 32.
  cairo_set_line_width(cr, 7);
  wheel(cr, 22, 66, 16);
  wheel(cr, 78, 66, 16);
  cairo_stroke(cr);
  cairo_move_to(cr, 22, 66);
  cairo_line_to(cr, 40, 38);
  cairo_line_to(cr, 64, 38);
  cairo_line_to(cr, 78, 66);
  cairo_move_to(cr, 40, 38);
  cairo_line_to(cr, 50, 66);
  cairo_line_to(cr, 64, 38);
  cairo_move_to(cr, 60, 26);
  cairo_line_to(cr, 72, 26);
  cairo_move_to(cr, 66, 26);
  cairo_line_to(cr, 70, 40);
  cairo_stroke(cr);
}

// A head with a hard hat, struck through: the hat is missing.
void missingHardHat(cairo_t* cr) {
  wheel(cr, 50, 56, 22);
  cairo_fill(cr);
  cairo_new_sub_path(cr);
  // With y downwards, the angles from pi to 2 pi run over the top, from (24, 40) through (50, 14)
  // to (76, 40). Closing the path adds the straight brim.
  cairo_arc(cr, 50, 40, 26, M_PI, 2 * M_PI);
  cairo_close_path(cr);
  cairo_set_line_width(cr, 6);
  cairo_stroke(cr);
  cairo_set_line_width(cr, 10);
  cairo_move_to(cr, 12, 12);
  cairo_line_to(cr, 88, 88);
  cairo_stroke(cr);
}

// Pointing right; the others turn it.
void arrow(cairo_t* cr, double degrees) {
  // cairo applies these to a point in reverse order: the centre moves to the origin, the turn
  // happens there, and the centre moves back. With 90 degrees the tip at (92, 50) becomes (42, 0),
  // then (0, 42), and lands at (50, 92), pointing down.
  cairo_translate(cr, 50, 50);
  cairo_rotate(cr, degrees * M_PI / 180.0);
  cairo_translate(cr, -50, -50);
  cairo_rectangle(cr, 10, 40, 50, 20);
  cairo_fill(cr);
  cairo_move_to(cr, 56, 18);
  cairo_line_to(cr, 92, 50);
  cairo_line_to(cr, 56, 82);
  cairo_close_path(cr);
  cairo_fill(cr);
}

// Writes a 1-bit grey PNG: bit 0 where the surface has ink.
bool writeMask(const std::string& path, cairo_surface_t* surface) {
  // Pending drawing must reach the pixel memory before it is read directly below.
  cairo_surface_flush(surface);
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  // Rows start all white and ink clears bits. The width is rounded up to whole bytes: 71 pixels
  // take 9 bytes, and the one spare bit stays set.
  std::vector<std::vector<png_byte>> rows(static_cast<std::size_t>(height),
                                          std::vector<png_byte>(static_cast<std::size_t>((width + 7) / 8), 0xff));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // PNG keeps the leftmost pixel in the highest bit. For x = 10 that is byte 1 and bit 0x20,
      // so the byte is masked with 0xdf. The row step is the stride, which cairo may pad beyond
      // the width.
      if (data[y * stride + x] >= 128) rows[y][x / 8] &= static_cast<png_byte>(~(0x80 >> (x % 8)));
    }
  }
  std::vector<png_bytep> pointers;
  for (auto& row : rows) pointers.push_back(row.data());
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports a write error by jumping back here, where the file is closed and false
  // returned. The row vectors are built before this point, so the jump does not pass over their
  // construction or destruction.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Buffered bytes may fail to reach the disk as late as the close, so its result counts as part
  // of the write.
  return std::fclose(file) == 0;
}

bool drawIcon(const std::string& dir, const std::string& stem, int size, const Drawing& drawing) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, size, size);
  cairo_t* cr = cairo_create(surface);
  // Without antialiasing a pixel is either full ink or none, which suits the 1-bit output.
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  // A margin of a tenth on every side.
  cairo_translate(cr, size * 0.1, size * 0.1);
  // For size 140 the margin is 14 pixels and one unit is 1.12 pixels, so the drawing square covers
  // pixels 14 to 126.
  cairo_scale(cr, size * 0.8 / 100.0, size * 0.8 / 100.0);
  drawing(cr);
  cairo_destroy(cr);
  const std::string edge = std::to_string(size);
  const bool written = writeMask(dir + "/icon_" + stem + "_mask_" + edge + "x" + edge + ".png", surface);
  cairo_surface_destroy(surface);
  return written;
}

// 16 x 16 cells of 9 x 12 pixels; byte c in column c % 16, row c / 16.
bool drawFont(const std::string& dir) {
  constexpr int glyphWidth = 9;
  constexpr int glyphHeight = 12;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, 16 * glyphWidth, 16 * glyphHeight);
  cairo_t* cr = cairo_create(surface);
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_NONE);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_FULL);
  cairo_set_font_options(cr, options);
  cairo_font_options_destroy(options);
  cairo_select_font_face(cr, "DejaVu Sans Mono", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, 11);
  // Printable ASCII only; the cells of the other codes stay blank but keep their place, so a byte
  // still gives its cell directly.
  for (int c = 32; c < 127; ++c) {
    const char text[2] = {static_cast<char>(c), '\0'};
    cairo_text_extents_t extents;
    cairo_text_extents(cr, text, &extents);
    // Centres the glyph by its advance, then floors to a whole pixel below. For 'A' (65) the cell
    // is column 1, row 4: it starts at x 9 and the baseline is at y 57, leaving three pixel rows
    // for descenders.
    const double x = (c % 16) * glyphWidth + (glyphWidth - extents.x_advance) / 2.0;
    const double y = (c / 16) * glyphHeight + 9;
    cairo_move_to(cr, std::floor(x), y);
    cairo_show_text(cr, text);
  }
  cairo_destroy(cr);
  const bool written = writeMask(dir + "/font_9x12_16x16.png", surface);
  cairo_surface_destroy(surface);
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <icon_masks directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  // A size added here applies to the icons that share this list; missingHardHat has its own list,
  // with 71 and 39 besides.
  const std::vector<int> sizes{140, 106, 48, 32};
  struct Icon {
    const char* stem;
    Drawing drawing;
    std::vector<int> sizes;
  };
  const std::vector<Icon> icons{
      {"human", human, sizes},
      {"vehicle", vehicle, sizes},
      {"bike_mc", bikeMotorcycle, sizes},
      {"bus", bus, sizes},
      {"car", car, sizes},
      {"truck", truck, sizes},
      {"mhh", missingHardHat, {140, 106, 71, 48, 39, 32}},
      {"arrow_right", [](cairo_t* cr) { arrow(cr, 0); }, sizes},
      // The canvas's y runs downwards: up is a turn by -90 degrees.
      {"arrow_up", [](cairo_t* cr) { arrow(cr, -90); }, sizes},
      {"arrow_left", [](cairo_t* cr) { arrow(cr, 180); }, sizes},
      {"arrow_down", [](cairo_t* cr) { arrow(cr, 90); }, sizes},
  };
  bool ok = true;
  for (const auto& icon : icons) {
    // drawIcon() stands left of && so that it still runs after an earlier failure: one bad file
    // does not stop the others, yet the exit code becomes 1.
    for (const int size : icon.sizes) ok = drawIcon(dir, icon.stem, size, icon.drawing) && ok;
  }
  ok = drawFont(dir) && ok;
  // Font caches would otherwise count as leaks under the sanitizers.
  cairo_debug_reset_static_data();
  FcFini();
  if (!ok) std::fprintf(stderr, "draw_icon_masks: could not write every file to %s\n", dir.c_str());
  return ok ? 0 : 1;
}
