// Reading 1-bit masks with libpng. libpng reports errors by longjmp, so each
// step that can fail runs in a small function holding no object with a
// destructor, and the C++ side turns its result into an exception.
#include <png.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "overlay/StreamDrawer.h"
#include "ovk/sys/DevicePath.h"

namespace scw {
namespace {

// Masks and the font atlas are small; a larger header is refused before any
// row is allocated.
constexpr png_uint_32 maxMaskEdge = 16384;

struct PngHeader {
  png_uint_32 width;
  png_uint_32 height;
  int bitDepth;
  int colorType;
  png_size_t rowBytes;
};

bool readHeader(png_structp png, png_infop info, std::FILE* file, PngHeader* header) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_read_info(png, info);
  header->width = png_get_image_width(png, info);
  header->height = png_get_image_height(png, info);
  header->bitDepth = png_get_bit_depth(png, info);
  header->colorType = png_get_color_type(png, info);
  header->rowBytes = png_get_rowbytes(png, info);
  return true;
}

bool readRows(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  return true;
}

// Releases the libpng structures and closes the file on every way out.
class PngReader {
 public:
  explicit PngReader(std::FILE* file) : file_(file) {}
  ~PngReader() {
    if (png_ != nullptr) png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
    std::fclose(file_);
  }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;

  png_structp png_ = nullptr;
  png_infop info_ = nullptr;

 private:
  std::FILE* file_;
};

}  // namespace

PngImageMask::PngImageMask(const char* path) {
  std::FILE* file = std::fopen(ovk::devicePath(path).c_str(), "rb");
  if (file == nullptr) throw std::runtime_error(std::string("Failed to open png file: ") + path);
  PngReader reader(file);
  reader.png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (reader.png_ == nullptr) throw std::runtime_error("PNG: Unable to create read struct");
  reader.info_ = png_create_info_struct(reader.png_);
  if (reader.info_ == nullptr) throw std::runtime_error("PNG: Unable to create info struct");
  png_set_user_limits(reader.png_, maxMaskEdge, maxMaskEdge);

  PngHeader header{};
  if (!readHeader(reader.png_, reader.info_, file, &header)) throw std::runtime_error("PNG: Unexpected internal error");
  width = header.width;
  height = header.height;
  colorType = static_cast<std::uint8_t>(header.colorType);
  bitDepth = static_cast<std::uint8_t>(header.bitDepth);
  if (header.bitDepth != 1) {
    throw std::runtime_error("Unexpected PNG: Png Info { width=" + std::to_string(header.width) +
                             ", height=" + std::to_string(header.height) +
                             ", bitDepth=" + std::to_string(header.bitDepth) +
                             ", colorType=" + std::to_string(header.colorType) + "}");
  }

  rowPointers = std::make_unique<std::uint8_t*[]>(height);
  rows.reserve(height);
  for (std::uint32_t y = 0; y < height; ++y) {
    rows.push_back(std::make_unique<std::uint8_t[]>(header.rowBytes));
    rowPointers[y] = rows.back().get();
  }
  if (!readRows(reader.png_, rowPointers.get())) throw std::runtime_error("PNG: Unexpected internal error");
}

}  // namespace scw
