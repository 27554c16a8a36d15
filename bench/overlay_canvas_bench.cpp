// What the overlay plug-in's paletted canvas costs: one frame of 50 boxes,
// 50 lines (every other one dashed) and 50 icon masks drawn through
// PalettedCanvas onto a 1920 x 1080 surface of 4-bit indices, beside a plain
// loop writing the very nibbles that frame writes, in the same run. The two
// surfaces must agree, or the program fails before measuring. After the runs
// it prints the time ratio canvas/plain.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench/Numbers.h"
#include "bench/RateKeeper.h"
#include "plugins/ovoverlay/StreamDrawerOvoverlay.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kShapes = 50;

struct Shape {
  int x, y, w, h;
  ovk::Color color;
};

// One nibble written: the byte, whether it is the high nibble, the index.
struct Write {
  std::uint32_t byte;
  bool high;
  std::uint8_t index;
};

const scw::PngImageMask& iconMask() {
  static const scw::PngImageMask mask(SW_SOURCE_DIR "/package/resources/icon_masks/icon_arrow_down_mask_32x32.png");
  return mask;
}

std::vector<Shape> makeShapes() {
  Numbers random(20261214);
  std::vector<Shape> shapes;
  for (int i = 0; i < kShapes; ++i) {
    const int w = static_cast<int>(random.between(40, 400));
    const int h = static_cast<int>(random.between(40, 400));
    shapes.push_back({static_cast<int>(random.between(-50, kWidth - 50)),
                      static_cast<int>(random.between(-50, kHeight - 50)), w, h,
                      ovk::Color(static_cast<int>(random.between(0, 6)) * 40, 200, 80, 255)});
  }
  return shapes;
}

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> made = makeShapes();
  return made;
}

void drawFrame(scw::StreamDrawer::PalettedCanvas& canvas) {
  int i = 0;
  for (const Shape& s : shapes()) {
    canvas.setColor(s.color);
    canvas.setLineWidth(2);
    canvas.setLineStyle(scw::StreamDrawer::Canvas::LineStyle::Solid);
    canvas.drawRect(s.x, s.y, s.w, s.h);
    canvas.setLineStyle(i++ % 2 == 0 ? scw::StreamDrawer::Canvas::LineStyle::Solid
                                     : scw::StreamDrawer::Canvas::LineStyle::Dashed);
    canvas.drawLine(s.x, s.y + s.h, s.x + s.w, s.y);
    canvas.translate(s.x, s.y);
    canvas.mask(iconMask(), 0, 0, 0, 0, 32, 32);
    canvas.resetTranslation();
  }
}

std::vector<std::uint8_t> canvasFrame(scw::Palette& palette) {
  std::vector<std::uint8_t> surface(kWidth / 2 * kHeight);
  scw::StreamDrawer::PalettedCanvas canvas({surface.data(), kWidth, kHeight}, palette, kWidth, kHeight);
  drawFrame(canvas);
  return surface;
}

// The nibbles of a frame, as one pass of plain writes.
std::vector<Write> writesOf(const std::vector<std::uint8_t>& surface) {
  std::vector<Write> writes;
  for (std::uint32_t byte = 0; byte < surface.size(); ++byte) {
    if ((surface[byte] & 0x0f) != 0) writes.push_back({byte, false, static_cast<std::uint8_t>(surface[byte] & 0x0f)});
    if ((surface[byte] >> 4) != 0) writes.push_back({byte, true, static_cast<std::uint8_t>(surface[byte] >> 4)});
  }
  return writes;
}

void plainFrame(std::vector<std::uint8_t>& surface, const std::vector<Write>& writes) {
  for (const Write& w : writes) {
    std::uint8_t& byte = surface[w.byte];
    byte = w.high ? static_cast<std::uint8_t>((byte & 0x0f) | (w.index << 4))
                  : static_cast<std::uint8_t>((byte & 0xf0) | w.index);
  }
}

// The palette of a frame already drawn once, as a drawer keeps it.
scw::Palette& palette() {
  static scw::Palette kept = [] {
    scw::Palette p(16);
    canvasFrame(p);
    return p;
  }();
  return kept;
}

void BM_Frame_PalettedCanvas(benchmark::State& state) {
  std::vector<std::uint8_t> surface(kWidth / 2 * kHeight);
  for (auto _ : state) {
    scw::StreamDrawer::PalettedCanvas canvas({surface.data(), kWidth, kHeight}, palette(), kWidth, kHeight);
    drawFrame(canvas);
    benchmark::DoNotOptimize(surface.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Frame_PalettedCanvas);

void BM_Frame_PlainNibbles(benchmark::State& state) {
  const std::vector<Write> writes = writesOf(canvasFrame(palette()));
  std::vector<std::uint8_t> surface(kWidth / 2 * kHeight);
  for (auto _ : state) {
    plainFrame(surface, writes);
    benchmark::DoNotOptimize(surface.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Frame_PlainNibbles);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::vector<std::uint8_t> drawn = canvasFrame(palette());
  std::vector<std::uint8_t> plain(drawn.size());
  const std::vector<Write> writes = writesOf(drawn);
  plainFrame(plain, writes);
  if (plain != drawn || writes.empty()) {
    std::fprintf(stderr, "overlay_canvas_bench: the plain loop does not write the canvas's frame\n");
    return 1;
  }
  std::printf("one frame writes %zu nibbles\n", writes.size());
  std::fflush(stdout);
  RateKeeper reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);
  const auto canvas = reporter.rate("BM_Frame_PalettedCanvas");
  const auto bare = reporter.rate("BM_Frame_PlainNibbles");
  if (canvas && bare) {
    std::printf("ratio PalettedCanvas/plain nibbles: %.1f (%.1f vs %.1f us per frame)\n", *bare / *canvas,
                1e6 / *canvas, 1e6 / *bare);
  }
  benchmark::Shutdown();
  return 0;
}
