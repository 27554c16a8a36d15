// What the scenario engine's geometry costs: one scene of 50 objects against
// 10 areas and 10 lines, through ovk::Geometry (Boost.Geometry underneath)
// and through the same tests written as plain arithmetic, in the same run.
//   point in area:  each object's trigger point against every area, prepared
//                   once (PreparedArea::containsPoint); plain: the same
//                   point, ray casting.
//   trigger box:    each object's trigger box (a tiny rectangle at its feet,
//                   as the trigger strategies build it) against every
//                   prepared area, as the protection areas ask it
//                   (placeBox, the exact overlay where it cannot tell);
//                   plain: the trigger point, ray casting.
//   areal relate:   the trigger box against every area through the general
//                   polygon/polygon doesIntersect, for reference; plain:
//                   the trigger point, ray casting.
//   line crossing:  each object's last movement (a two-point polyline)
//                   against every three-point line; plain: orientation tests.
//   box IoU:        each object's box against every box of the previous
//                   frame, as the fusion matches them; plain: inline.
//   scene:          all three.
// Both forms must agree on the scene, or the program fails before measuring.
// After the runs it prints, per test, the time ratio ovk/plain.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/Numbers.h"
#include "bench/RateKeeper.h"
#include "ovk/geometry/Geometry.h"
#include "ovk/geometry/Operations.h"
#include "ovk/geometry/Prefilter.h"

namespace {

using ovk::Geometry::Box;
using ovk::Geometry::Polygon;
using ovk::Geometry::Polyline;
using Point = ovk::Geometry::PointType<float>;

constexpr int kObjects = 50;
constexpr int kAreas = 10;
constexpr int kLines = 10;

struct Scene {
  std::vector<Polygon> areas;
  std::vector<ovk::Geometry::PreparedArea> preparedAreas;  // once per configuration
  std::vector<std::vector<Point>> areaRings;  // the same areas for plain arithmetic
  std::vector<Polyline> lines;
  std::vector<std::vector<Point>> linePoints;
  std::vector<Box> boxes;
  std::vector<Box> previousBoxes;
  std::vector<Point> triggerPoints;
  std::vector<Point> previousTriggerPoints;
};

// The trigger point of a person: one twentieth of the height above the feet.
Point triggerPoint(const Box& box) {
  return {(box.left + box.right) * 0.5f, box.bottom + (box.top - box.bottom) / 20};
}

Scene makeScene() {
  Numbers random(20240611);
  Scene scene;
  for (int a = 0; a < kAreas; ++a) {
    // A star-shaped hexagon, irregular, counter-clockwise.
    const Point centre{random.between(-0.7f, 0.7f), random.between(-0.7f, 0.7f)};
    std::vector<Point> ring;
    for (int k = 0; k < 6; ++k) {
      const float angle = static_cast<float>(k) * 1.0471976f + random.between(-0.3f, 0.3f);
      const float radius = random.between(0.15f, 0.4f);
      ring.push_back({centre.x + radius * std::cos(angle), centre.y + radius * std::sin(angle)});
    }
    scene.areaRings.push_back(ring);
    scene.areas.emplace_back(std::vector<Point>(ring));
    scene.preparedAreas.emplace_back(scene.areas.back());
  }
  for (int l = 0; l < kLines; ++l) {
    std::vector<Point> points = {{random.between(-1, 1), random.between(-1, 1)},
                                 {random.between(-1, 1), random.between(-1, 1)},
                                 {random.between(-1, 1), random.between(-1, 1)}};
    const float xy[] = {points[0].x, points[0].y, points[1].x, points[1].y, points[2].x, points[2].y};
    scene.linePoints.push_back(points);
    scene.lines.emplace_back(xy, 3);
  }
  for (int o = 0; o < kObjects; ++o) {
    const float width = random.between(0.05f, 0.2f), height = random.between(0.1f, 0.4f);
    const float left = random.between(-1, 1 - width), bottom = random.between(-1, 1 - height);
    const Box box{left, bottom + height, left + width, bottom};
    const Box previous = ovk::Geometry::createTranslatedBox(box, random.between(-0.08f, 0.08f), random.between(-0.08f, 0.08f));
    scene.boxes.push_back(box);
    scene.previousBoxes.push_back(previous);
    scene.triggerPoints.push_back(triggerPoint(box));
    scene.previousTriggerPoints.push_back(triggerPoint(previous));
  }
  return scene;
}

const Scene& scene() {
  static const Scene instance = makeScene();
  return instance;
}

// --- Through ovk::Geometry ---------------------------------------------------

int ovkPointInArea(const Scene& s) {
  int hits = 0;
  for (const auto& point : s.triggerPoints) {
    for (const auto& area : s.preparedAreas) hits += area.containsPoint(point) ? 1 : 0;
  }
  return hits;
}

Polygon triggerBox(const Scene& s, int o) {
  const Box& box = s.boxes[o];
  return Polygon(s.triggerPoints[o], (box.right - box.left) * 0.001f, (box.top - box.bottom) * 0.001f);
}

// The protection areas' question: the shortcut, and the exact overlay only
// where the box lies on an edge.
int ovkTriggerBox(const Scene& s) {
  using ovk::Geometry::Placement;
  int hits = 0;
  for (int o = 0; o < kObjects; ++o) {
    const Polygon trigger = triggerBox(s, o);
    for (std::size_t a = 0; a < s.areas.size(); ++a) {
      const Placement placement =
          s.preparedAreas[a].placeBox(trigger.getMinX(), trigger.getMaxX(), trigger.getMinY(), trigger.getMaxY());
      if (placement == Placement::Unknown) {
        std::vector<std::unique_ptr<Polygon>> overlap;
        ovk::Geometry::intersect(s.areas[a], trigger, overlap);
        hits += overlap.empty() ? 0 : 1;
      } else {
        hits += placement == Placement::Inside ? 1 : 0;
      }
    }
  }
  return hits;
}

int ovkArealRelate(const Scene& s) {
  int hits = 0;
  for (int o = 0; o < kObjects; ++o) {
    const Polygon trigger = triggerBox(s, o);
    for (const auto& area : s.areas) hits += ovk::Geometry::doesIntersect(area, trigger) ? 1 : 0;
  }
  return hits;
}

int ovkLineCrossing(const Scene& s) {
  int hits = 0;
  for (int o = 0; o < kObjects; ++o) {
    const Polyline movement(s.previousTriggerPoints[o], s.triggerPoints[o]);
    for (const auto& line : s.lines) hits += ovk::Geometry::doesIntersect(movement, line) ? 1 : 0;
  }
  return hits;
}

float ovkBoxIoU(const Scene& s) {
  float sum = 0;
  for (const auto& box : s.boxes) {
    for (const auto& previous : s.previousBoxes) sum += ovk::Geometry::intersectionOverUnion(box, previous);
  }
  return sum;
}

// --- Plain arithmetic --------------------------------------------------------

// Crossing number of a horizontal ray from the point.
bool plainInside(const Point& p, const std::vector<Point>& ring) {
  bool inside = false;
  for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
    const Point& a = ring[i];
    const Point& b = ring[j];
    if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) inside = !inside;
  }
  return inside;
}

float side(const Point& a, const Point& b, const Point& p) { return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x); }

// Segments that cross or touch (collinear overlaps do not occur in the scene).
bool plainSegmentsMeet(const Point& a, const Point& b, const Point& c, const Point& d) {
  const float d1 = side(c, d, a), d2 = side(c, d, b), d3 = side(a, b, c), d4 = side(a, b, d);
  return ((d1 <= 0 && d2 >= 0) || (d1 >= 0 && d2 <= 0)) && ((d3 <= 0 && d4 >= 0) || (d3 >= 0 && d4 <= 0));
}

int plainPointInArea(const Scene& s) {
  int hits = 0;
  for (const auto& point : s.triggerPoints) {
    for (const auto& ring : s.areaRings) hits += plainInside(point, ring) ? 1 : 0;
  }
  return hits;
}

int plainLineCrossing(const Scene& s) {
  int hits = 0;
  for (int o = 0; o < kObjects; ++o) {
    for (const auto& line : s.linePoints) {
      bool meets = false;
      for (std::size_t k = 0; k + 1 < line.size() && !meets; ++k) {
        meets = plainSegmentsMeet(s.previousTriggerPoints[o], s.triggerPoints[o], line[k], line[k + 1]);
      }
      hits += meets ? 1 : 0;
    }
  }
  return hits;
}

float plainBoxIoU(const Scene& s) {
  float sum = 0;
  for (const auto& a : s.boxes) {
    for (const auto& b : s.previousBoxes) {
      const float w = std::min(a.right, b.right) - std::max(a.left, b.left);
      const float h = std::min(a.top, b.top) - std::max(a.bottom, b.bottom);
      const float overlap = (w > 0 && h > 0) ? w * h : 0;
      const float united = (a.right - a.left) * (a.top - a.bottom) + (b.right - b.left) * (b.top - b.bottom) - overlap;
      sum += united > 0 ? overlap / united : 0;
    }
  }
  return sum;
}

// --- Benchmarks --------------------------------------------------------------

constexpr int kPointTests = kObjects * kAreas;
constexpr int kLineTests = kObjects * kLines;
constexpr int kIoUTests = kObjects * kObjects;

template <typename Work>
void runScene(benchmark::State& state, int testsPerScene, Work work) {
  const Scene& s = scene();
  for (auto _ : state) benchmark::DoNotOptimize(work(s));
  state.SetItemsProcessed(state.iterations() * testsPerScene);
}

void BM_PointInArea_Ovk(benchmark::State& state) { runScene(state, kPointTests, ovkPointInArea); }
void BM_PointInArea_Plain(benchmark::State& state) { runScene(state, kPointTests, plainPointInArea); }
void BM_TriggerBox_Ovk(benchmark::State& state) { runScene(state, kPointTests, ovkTriggerBox); }
void BM_TriggerBox_Plain(benchmark::State& state) { runScene(state, kPointTests, plainPointInArea); }
void BM_ArealRelate_Ovk(benchmark::State& state) { runScene(state, kPointTests, ovkArealRelate); }
void BM_ArealRelate_Plain(benchmark::State& state) { runScene(state, kPointTests, plainPointInArea); }
void BM_LineCrossing_Ovk(benchmark::State& state) { runScene(state, kLineTests, ovkLineCrossing); }
void BM_LineCrossing_Plain(benchmark::State& state) { runScene(state, kLineTests, plainLineCrossing); }
void BM_BoxIoU_Ovk(benchmark::State& state) { runScene(state, kIoUTests, ovkBoxIoU); }
void BM_BoxIoU_Plain(benchmark::State& state) { runScene(state, kIoUTests, plainBoxIoU); }
void BM_Scene_Ovk(benchmark::State& state) {
  runScene(state, kPointTests + kLineTests + kIoUTests,
           [](const Scene& s) { return ovkPointInArea(s) + ovkLineCrossing(s) + ovkBoxIoU(s); });
}
void BM_Scene_Plain(benchmark::State& state) {
  runScene(state, kPointTests + kLineTests + kIoUTests,
           [](const Scene& s) { return plainPointInArea(s) + plainLineCrossing(s) + plainBoxIoU(s); });
}

BENCHMARK(BM_PointInArea_Ovk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PointInArea_Plain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TriggerBox_Ovk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TriggerBox_Plain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ArealRelate_Ovk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ArealRelate_Plain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LineCrossing_Ovk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LineCrossing_Plain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BoxIoU_Ovk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BoxIoU_Plain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Scene_Ovk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Scene_Plain)->Unit(benchmark::kMicrosecond);

// The ovk/plain ratio of each test, per scene.
void printRatios(const RateKeeper& reporter) {
  struct Test { const char* label; const char* name; int testsPerScene; };
  const Test tests[] = {
      {"point in area", "PointInArea", kPointTests},
      {"trigger box in area", "TriggerBox", kPointTests},
      {"areal relate (reference)", "ArealRelate", kPointTests},
      {"line crossing", "LineCrossing", kLineTests},
      {"box IoU", "BoxIoU", kIoUTests},
      {"whole scene", "Scene", kPointTests + kLineTests + kIoUTests},
  };
  for (const auto& test : tests) {
    const auto ovk = reporter.rate(std::string("BM_") + test.name + "_Ovk");
    const auto plain = reporter.rate(std::string("BM_") + test.name + "_Plain");
    if (!ovk || !plain) continue;
    std::printf("ovk/plain %s: %.1f (%.2f vs %.3f us per scene of %d tests)\n", test.label, *plain / *ovk,
                1e6 * test.testsPerScene / *ovk, 1e6 * test.testsPerScene / *plain, test.testsPerScene);
  }
}

// Both forms must find the same hits, or the ratio compares different work.
bool formsAgree() {
  const Scene& s = scene();
  const int pointsOvk = ovkPointInArea(s), pointsPlain = plainPointInArea(s);
  const int boxesOvk = ovkTriggerBox(s), relatedOvk = ovkArealRelate(s);
  const int linesOvk = ovkLineCrossing(s), linesPlain = plainLineCrossing(s);
  const float iouOvk = ovkBoxIoU(s), iouPlain = plainBoxIoU(s);
  std::printf("scene: %d objects, %d areas, %d lines; hits ovk/plain: points in areas %d/%d (trigger boxes %d, "
              "areal relate %d), line crossings %d/%d, IoU sum %.4f/%.4f\n",
              kObjects, kAreas, kLines, pointsOvk, pointsPlain, boxesOvk, relatedOvk, linesOvk, linesPlain, iouOvk,
              iouPlain);
  return pointsOvk == pointsPlain && boxesOvk == pointsPlain && relatedOvk == pointsPlain &&
         linesOvk == linesPlain && iouOvk == iouPlain && pointsOvk > 0 && linesOvk > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!formsAgree()) {
    std::fprintf(stderr, "geometry_bench: ovk and plain arithmetic disagree on the scene\n");
    return 1;
  }
  std::fflush(stdout);
  return runAndReport(argc, argv, printRatios);
}
