// Whether an overlay picture of the simulated camera shows a colour, so that
// the demo keeps a picture once it shows what its caption says:
//
//   picture_probe sim/ovoverlay/camera1_1920x1080.png 128,0,128,150
//   picture_probe sim/ovoverlay/camera1_1920x1080.png any
//
// prints how many pixels have that colour (red, green, blue, alpha; each
// within 2, as a translucent colour comes back from a premultiplied
// picture) or, with "any", are not transparent, so that the demo keeps the
// picture that shows most of it; exits 0 when some are, 1 when none is, 2
// when the file cannot be read as a picture (yet).
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  int r = 0, g = 0, b = 0, a = 0;
  char end = 0;
  const bool any = argc == 3 && std::strcmp(argv[2], "any") == 0;
  if (argc != 3 || (!any && std::sscanf(argv[2], "%d,%d,%d,%d%c", &r, &g, &b, &a, &end) != 4)) {
    std::fprintf(stderr, "usage: %s PICTURE R,G,B,A|any\n", argv[0]);
    return 2;
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, argv[1]) == 0) return 2;
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0) return 2;
  const auto near = [](int value, int wanted) { return std::abs(value - wanted) <= 2; };
  std::size_t shown = 0;
  for (std::size_t at = 0; at + 3 < pixels.size(); at += 4) {
    if (any ? pixels[at + 3] != 0
            : near(pixels[at], r) && near(pixels[at + 1], g) && near(pixels[at + 2], b) && near(pixels[at + 3], a)) {
      ++shown;
    }
  }
  std::printf("%zu\n", shown);
  return shown > 0 ? 0 : 1;
}
