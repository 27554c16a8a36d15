// Shows the radar-video fusion for the demo: plays one loop of a scene
// script's radar lines and camera 1's detections through the radar-video
// fusion scene handler (the radar status, optics and SNR services come from
// the system bus) and prints each "radarVideo" scene it dispatches, with the
// tags of its fused tracks.
//
//   radar_scene_probe --rvf rvf_config.json --camera radar_camera.json --scene radar.jsonl
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ovk/sys/Clock.h"
#include "radar/config/RadarVideoFusionConfig.h"
#include "radar/handler/RadarVideoFusionSceneHandler.h"

namespace {

using nlohmann::json;

// Throws when the file cannot be opened, which main turns into a message and exit status 1; an
// empty file gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A box [left, top, right, bottom] as a polygon.
ovk::Geometry::Polygon polygonOf(const json& box) {
  // The constructor takes left, right, bottom, top, so the box is read in the order 0, 2, 3, 1:
  // [0.1, 0.8, 0.3, 0.2] is passed as 0.1, 0.3, 0.2, 0.8.
  return ovk::Geometry::Polygon(box.at(0).get<float>(), box.at(2).get<float>(), box.at(3).get<float>(),
                                box.at(1).get<float>());
}

// Builds the scene from one script line. Fields read with at() must be there, or the exception
// ends the replay; class, confidence and covariance fall back to defaults. The caller owns the
// result.
std::unique_ptr<ovk::Radar::Scene> radarScene(const json& radar, long long time) {
  auto scene = std::make_unique<ovk::Radar::Scene>();
  scene->source = 2;
  scene->timestamp = time;
  for (const auto& o : radar.at("objects")) {
    auto object = std::make_unique<ovk::Radar::Object>();
    object->id = o.at("id").get<int>();
    object->className = o.value("class", "unknown");
    object->confidence = o.value("confidence", 0.0);
    object->boundingBox = std::make_unique<ovk::Geometry::Polygon>(polygonOf(o.at("box")));
    // Only the first number of position and velocity3d is taken from the script; their other
    // components keep what construction gave them.
    object->position.x = o.at("position").at(0).get<float>();
    object->velocity = {o.at("velocity").at(0).get<float>(), o.at("velocity").at(1).get<float>()};
    object->velocity3d.x = o.at("velocity3d").at(0).get<float>();
    object->covariance = o.value("covariance", std::vector<float>{});
    scene->objects.push_back(std::move(object));
  }
  return scene;
}

// The device number is fixed at 1, which fits main's filter: only detector entries of channel 1
// are turned into scenes here.
scw::FusedScene videoScene(const json& detector, long long time) {
  scw::FusedScene scene;
  scene.deviceNbr = 1;
  scene.timestamp = time;
  scene.fusionProfile = "video";
  for (const auto& d : detector.at("detections")) {
    scw::FusedObject object;
    object.id = d.at("id").get<int>();
    object.timestamp = time;
    object.polygon = polygonOf(d.at("box"));
    object.classScores = {{d.at("class").get<std::string>(), d.value("score", 0.0f)}};
    object.confirmedMotion = true;  // the motion tracker sees the same person
    // Only status 2 makes a detection confident, and the tag is set together with the flag; a
    // missing status counts as 0 and leaves both unset.
    object.confident = d.value("status", 0) == 2;
    if (object.confident) object.tags = std::set<std::string>{"trackIsConfident"};
    scene.objects.push_back(std::move(object));
  }
  return scene;
}

// An absent set and an empty one both print as "{}". The set is ordered, so tags come out sorted,
// for example "{a,b}".
std::string tagsText(const std::optional<std::set<std::string>>& tags) {
  std::string text;
  for (const auto& tag : tags.value_or(std::set<std::string>{})) text += (text.empty() ? "" : ",") + tag;
  return "{" + text + "}";
}

}  // namespace

int main(int argc, char** argv) {
  std::string rvf, camera, scenePath;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--rvf") rvf = argv[i + 1];
    if (flag == "--camera") camera = argv[i + 1];
    if (flag == "--scene") scenePath = argv[i + 1];
  }
  if (rvf.empty() || camera.empty() || scenePath.empty()) {
    std::fprintf(stderr, "usage: radar_scene_probe --rvf FILE --camera FILE --scene FILE\n");
    return 2;
  }
  try {
    const auto config = scw::RadarVideoFusion::Config::parse_json_string(readFile(rvf));
    // Declared before the handler, whose callback holds a reference to it, so the counter outlives
    // the handler.
    int printed = 0;
    scw::RadarVideoFusionSceneHandler handler(config, [&](const std::vector<scw::FusedScene>& scenes) {
      for (const auto& scene : scenes) {
        // The profile is tested first, so other scenes do not advance the counter. Its old values
        // 0 to 3 are skipped and 4 is printed, then 9, 14 and so on.
        if (scene.fusionProfile != "radarVideo" || printed++ % 5 != 4) continue;  // every fifth
        std::printf("   %s scene of device %d:", scene.fusionProfile.c_str(), scene.deviceNbr);
        for (const auto& object : scene.objects) {
          std::printf(" track %d %s %s", object.id, object.classScores.begin()->first.c_str(),
                      tagsText(object.tags).c_str());
        }
        std::printf("\n");
      }
    });
    // The pipeline and the camera parameters are set up before the first scene is fed in.
    handler.setFusionPipeline(true);
    handler.setCameraParameters(readFile(camera));
    // Script times are added to this moment in microseconds: t = 1.5 becomes start + 1500000.
    // Entries are fed without waiting, so the scene's pace lies in the timestamps alone.
    const long long start =
        std::chrono::duration_cast<std::chrono::microseconds>(ovk::clock::steadyNow().time_since_epoch())
            .count();
    std::istringstream lines(readFile(scenePath));
    std::string line;
    std::getline(lines, line);  // the scene's name and length
    while (std::getline(lines, line)) {
      const json entry = json::parse(line);
      const long long time = start + static_cast<long long>(entry.at("t").get<double>() * 1e6);
      // When an entry carries both kinds, its radar scene goes in first. The temporary scene lives
      // until the call returns.
      if (entry.contains("radar")) handler.handleRadarScene(*radarScene(entry.at("radar"), time));
      if (entry.contains("detector") && entry.value("channel", 0) == 1) {
        handler.routeFusedScene(videoScene(entry.at("detector"), time));
      }
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "radar_scene_probe: %s\n", error.what());
    return 1;
  }
  return 0;
}
