// What the two published formats cost per scene: toKseJson and
// toScenedescriptionJson of a 20-object scene, beside a dump of an
// equivalent prebuilt JSON document, in the same run. Prints the time of
// each and the ratio to the dump.
//
//   format_bench [--iterations N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "trackmerge/kse/Kse.h"
#include "trackmerge/outputs/SceneDescription.h"
#include "trackmerge/tracking/KseFrame.h"

namespace {

using namespace trackmerge;

FusedScene twentyObjects() {
  FusedScene scene;
  scene.channel = 1;
  scene.timestamp = 1000000;
  for (int i = 0; i < 20; ++i) {
    FusedSceneObject o;
    o.id = i + 1;
    const float x = -0.9f + 0.09f * static_cast<float>(i);
    o.shape = ovk::Geometry::Polygon(x, x + 0.1f, -0.5f, 0.2f);
    o.velocity[0] = 0.01f;
    o.classes = {{i % 2 ? "car" : "human", 80.0f}, {"truck", 10.0f}};
    o.colors = {{"red", 60.0f}, {"blue", 20.0f}};
    o.clothingColors = ClothingColors{{{"white", 50.0f}}, {{"black", 40.0f}}};
    scene.objects.push_back(o);
  }
  scene.deletedIds = {30, 31};
  return scene;
}

template <typename F>
double timeIt(int iterations, F&& f) {
  std::size_t sink = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) sink += f().size();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / iterations;
  if (sink == 0) std::abort();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = 2000;
  if (argc == 3 && std::string(argv[1]) == "--iterations") iterations = std::max(1, std::atoi(argv[2]));
  const FusedScene scene = twentyObjects();
  // The same documents, built once: what a dump alone costs.
  const nlohmann::json kse = nlohmann::json::parse(toKseJson(scene, true));
  const nlohmann::json sceneDescription = nlohmann::json::parse(toScenedescriptionJson(scene, true));
  const double kseTime = timeIt(iterations, [&] { return toKseJson(scene, true); });
  const double kseDump = timeIt(iterations, [&] { return dumpJson(kse); });
  const double sdTime = timeIt(iterations, [&] { return toScenedescriptionJson(scene, true); });
  const double sdDump = timeIt(iterations, [&] { return dumpJson(sceneDescription); });
  std::printf("%-24s %10s %10s %7s\n", "format (20 objects)", "build+dump", "dump", "ratio");
  std::printf("%-24s %7.1f us %7.1f us %7.2f\n", "toKseJson", kseTime * 1e6, kseDump * 1e6, kseTime / kseDump);
  std::printf("%-24s %7.1f us %7.1f us %7.2f\n", "toScenedescriptionJson", sdTime * 1e6, sdDump * 1e6, sdTime / sdDump);
  return 0;
}
