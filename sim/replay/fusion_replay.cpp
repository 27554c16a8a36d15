// Starts trackmerge's fusion on channel 1 over the detector and
// motion-tracker stand-ins playing a scene script once, and prints one line
// per fused scene: its time, every published track with its classes and box,
// and the ids of the tracks that ended. With --crops it also runs the
// selected-metadata consolidation on channel 1 with best snapshots on, over
// the frame capture stand-in's frames: it prints the consolidated tracks and
// writes each track's crop as a JPEG file into the directory. The demo runs
// it beside trackmerge.
//
//   fusion_replay --scene sim/scenes/crossing.jsonl [--crops DIR]
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "platform/movefeed/movefeed_control.h"
#include "platform/spotter/spotter_control.h"
#include "sim/replay/ReplayDeviceTree.h"
#include "trackmerge/core/Channel.h"
#include "trackmerge/tracking/Consolidation.h"
#include "trackmerge/tracking/FusionEngine.h"
#include "trackmerge/tracking/testing/SceneInputs.h"

namespace {

using namespace std::chrono_literals;

using namespace trackmerge;

constexpr auto kHangGuard = 20s;

void writeCrop(const std::string& dir, const std::string& name, const std::string& base64) {
  gsize size = 0;
  guchar* jpeg = g_base64_decode(base64.c_str(), &size);
  std::ofstream out(dir + "/" + name + ".jpg", std::ios::binary);
  out.write(reinterpret_cast<const char*>(jpeg), static_cast<std::streamsize>(size));
  g_free(jpeg);
}

// Prints fused scenes as the bus delivers them and counts the input scenes.
class Printer : public scene_inputs::SceneObserver {
 public:
  int fusedScenes = 0;
  std::string cropDir;  // empty: no consolidation
  std::set<std::string> cropped;  // track ids with a crop file

 protected:
  void observe(const std::shared_ptr<Message>& message) override {
    if (auto fused = std::dynamic_pointer_cast<FusedSceneMessage>(message)) print(fused->getScene());
    if (auto tracks = std::dynamic_pointer_cast<TracksMessage>(message)) print(tracks->getTracks());
  }

 private:
  std::optional<std::int64_t> start;  // of the first fused scene, microseconds

  void print(const FusedScene& scene) {
    ++fusedScenes;
    if (!start) start = scene.timestamp;
    char time[32];
    std::snprintf(time, sizeof time, "+%.1f s:", static_cast<double>(scene.timestamp - *start) / 1e6);
    std::string line = std::string("fused scene ") + time;
    if (scene.objects.empty()) line += " no tracks";
    for (const FusedSceneObject& object : scene.objects) {
      std::string classes;
      for (const ClassScore& candidate : object.classes) classes += (classes.empty() ? "" : "/") + candidate.name;
      char box[96];
      std::snprintf(box, sizeof box, " [%.2f %.2f %.2f %.2f]", static_cast<double>(object.shape.getMinX()),
                    static_cast<double>(object.shape.getMaxY()), static_cast<double>(object.shape.getMaxX()),
                    static_cast<double>(object.shape.getMinY()));
      line += " track " + std::to_string(object.id) + " " + (classes.empty() ? "(tracker only)" : classes) + box + ";";
    }
    if (!scene.deletedIds.empty()) {
      line += " deleted";
      for (int id : scene.deletedIds) line += " " + std::to_string(id);
    }
    std::printf("%s\n", line.c_str());
  }

  void print(const ConsolidatedTracks& tracks) {
    auto describe = [&](const char* state, const kse::ConsolidatedTrack& track) {
      std::string line = std::string("consolidated track ") + state + " " + track.id;
      if (track.classes)
        for (const auto& c : *track.classes) {
          char score[32];
          std::snprintf(score, sizeof score, " %.2f", c.score);
          line += " " + kse::toString(c.type) + score;
        }
      char duration[32];
      std::snprintf(duration, sizeof duration, " over %.1f s", track.duration);
      line += duration;
      if (track.image) {
        writeCrop(cropDir, track.id, track.image->data);
        cropped.insert(track.id);
        line += ", crop " + track.id + ".jpg";
      }
      std::printf("%s\n", line.c_str());
    };
    for (const auto& track : tracks.active) describe("active", track);
    for (const auto& track : tracks.completed) describe("completed", track);
  }
};

int countEntries(const std::string& script, const std::string& kind) {
  std::istringstream lines(script);
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"channel\": 1,") != std::string::npos && line.find("\"" + kind + "\"") != std::string::npos) ++count;
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  const bool withCrops = argc == 5 && std::string(argv[3]) == "--crops";
  if ((argc != 3 && !withCrops) || std::string(argv[1]) != "--scene") {
    std::fprintf(stderr, "usage: %s --scene FILE [--crops DIR]\n", argv[0]);
    return 2;
  }
  try {
    std::ifstream in(argv[2]);
    std::stringstream script;
    script << in.rdbuf();
    if (!in) throw std::runtime_error(std::string("cannot read ") + argv[2]);
    // A device tree of its own, so that the stand-ins play exactly this scene.
    const ReplayDeviceTree root(ReplayDeviceTree::OwnTree);
    root.writeFile("/sim/detector.json", scene_inputs::kHumanAndCarDetector);
    root.writeFile("/sim/scene.jsonl", script.str());
    root.writeFile("/sim/fsrc.json", scene_inputs::kOneInputFrameCapture);
    spotter::resetForTest();
    movefeed::resetForTest();
    // At the scene's own pace the two inputs interleave as on a camera.
    spotter::setScenePaceForTest(sim::Pace::live);
    movefeed::setScenePaceForTest(sim::Pace::live);

    auto printer = std::make_shared<Printer>();
    if (withCrops) printer->cropDir = argv[4];
    const auto chain = scene_inputs::startFusionChain(
        printer, withCrops ? scene_inputs::ChainEnd::consolidationWithSnapshots : scene_inputs::ChainEnd::fusion);
    const ReceiverType target = withCrops ? ReceiverType(typeid(SelectedMetadataAdapter)) : ReceiverType(typeid(FusionAdapter));
    Channel::sendMessage(std::make_shared<StartMessage>(1, typeid(Printer), target));
    scene_inputs::connectInputs(kHangGuard);
    const int entries = std::min(countEntries(script.str(), "detector"), countEntries(script.str(), "tracker"));
    const bool complete = printer->waitForInputs(entries, kHangGuard);
    scene_inputs::waitForIdleBus(kHangGuard);
    Channel::sendMessage(std::make_shared<StopMessage>(1, typeid(Printer), target));
    scene_inputs::waitForIdleBus(kHangGuard);
    Channel::stop();
    std::lock_guard<std::mutex> lock(printer->mutex);
    std::printf("%d detector scenes, %d tracker scenes, %d fused scenes on channel 1\n", printer->vodScenes,
                printer->kinetScenes, printer->fusedScenes);
    if (withCrops) std::printf("crops of %zu tracks in %s\n", printer->cropped.size(), argv[4]);
    return complete ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "fusion_replay: %s\n", error.what());
    return 1;
  }
}
