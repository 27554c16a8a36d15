/*
 * Encodes integer samples as a PNG file through libpng. The samples are first packed into rows of
 * bytes and a grey palette is prepared, then the file is opened and written in one pass. A file
 * that can't be opened or encoded ends in a std::runtime_error, after the libpng structures and
 * the file have been released.
 */
#include "overlay/testing/MaskFiles.h"

#include <png.h>

#include <cstdio>
#include <stdexcept>

namespace overlay::testing {
namespace {

// Grey and palette images fall to the default, one channel.
int channelsOf(int colorType) {
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;
  }
}

// Packs samples of bitDepth bits, most significant first.
std::vector<png_byte> packRow(const std::vector<int>& samples, int from, int width, int channels, int bitDepth) {
  // Rows start on a whole byte: three samples of 1 bit take (3 + 7) / 8 = 1 byte, with the unused
  // bits left 0.
  const int bitsPerRow = width * channels * bitDepth;
  std::vector<png_byte> row(static_cast<std::size_t>((bitsPerRow + 7) / 8), 0);
  int bit = 0;
  for (int x = 0; x < width; ++x) {
    for (int c = 0; c < channels; ++c, bit += bitDepth) {
      const unsigned value = static_cast<unsigned>(samples[static_cast<std::size_t>(from + x)]);
      if (bitDepth == 16) {
        row[static_cast<std::size_t>(bit / 8)] = static_cast<png_byte>(value >> 8);
        row[static_cast<std::size_t>(bit / 8 + 1)] = static_cast<png_byte>(value);
      } else {
        // With 2 bits per sample the third one starts at bit 4 and is shifted by 8 - 2 - 4 = 2, so
        // a 3 becomes 0x0c.
        row[static_cast<std::size_t>(bit / 8)] |= static_cast<png_byte>(value << (8 - bitDepth - bit % 8));
      }
    }
  }
  return row;
}

bool writeAll(png_structp png, png_infop info, std::FILE* file, int width, int height, int colorType, int bitDepth,
              png_colorp palette, int paletteSize, png_bytepp rows) {
  // libpng reports errors by jumping back to here. The function holds no objects with destructors,
  // which such a jump would skip; the vectors live in the caller.
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), bitDepth, colorType,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette, paletteSize);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

void writePng(const std::string& path, int width, int height, int colorType, int bitDepth,
              const std::vector<int>& samples) {
  const int channels = channelsOf(colorType);
  std::vector<std::vector<png_byte>> rows;
  std::vector<png_bytep> rowPointers;
  for (int y = 0; y < height; ++y) rows.push_back(packRow(samples, y * width, width, channels, bitDepth));
  for (auto& row : rows) rowPointers.push_back(row.data());
  std::vector<png_color> palette;
  const int paletteSize = bitDepth <= 8 ? 1 << bitDepth : 0;
  for (int i = 0; i < paletteSize; ++i) {
    // Spreads the indices over 0 to 255: a depth of 2 gives 0, 85, 170 and 255.
    const auto grey = static_cast<png_byte>(i * 255 / (paletteSize - 1 > 0 ? paletteSize - 1 : 1));
    palette.push_back({grey, grey, grey});
  }

  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("cannot write " + path);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  const bool written = info != nullptr && writeAll(png, info, file, width, height, colorType, bitDepth,
                                                   palette.data(), paletteSize, rowPointers.data());
  // Clean-up comes before the throw below, so a failed write releases the same things as a
  // successful one.
  png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
  std::fclose(file);
  if (!written) throw std::runtime_error("cannot encode " + path);
}

}  // namespace overlay::testing
