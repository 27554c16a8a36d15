// Test scenes of the radar-video fusion: the product's fusion configuration,
// the simulated camera, and radar and video scenes of people standing at a
// horizontal image position on the ground 0.5 below the image centre, where
// the radar measures the range the camera sees there.
#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/json/JsonNode.h"
#include "fusion/scene/FusionScenes.h"
#include "ovk/radar/Radar.h"
#include "ovk/sys/Clock.h"
#include "radar/config/RadarVideoFusionConfig.h"
#include "radar/handler/RadarVideoFusionSceneHandler.h"
#include "radar/model/Camera.h"

namespace radar_scenes {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline scw::RadarVideoFusion::Config config() {
  // Read here: the device root of a test does not hold the source tree.
  return scw::RadarVideoFusion::Config::parse_json_string(
      readFile(std::string(SW_SOURCE_DIR) + "/package/resources/fusion/rvf_config.json"));
}

inline std::string cameraText() {
  return readFile(std::string(SW_SOURCE_DIR) + "/sim/configs/radar_camera.json");
}

constexpr float groundY = -0.5f;
constexpr float height = 0.3f;
constexpr float halfWidth = 0.05f;

// Scene times in microseconds, ahead of the steady clock so that the scenes
// keep their own time, 100 ms apart.
class Timeline {
 public:
  long long next() { return at_ += 100000; }

 private:
  long long at_ =
      std::chrono::duration_cast<std::chrono::microseconds>(ovk::clock::steadyNow().time_since_epoch())
          .count() +
      100000000LL;
};

inline scw::FusedObject person(int id, float u, float score = 30.0f, const std::string& cls = "human") {
  scw::FusedObject object;
  object.id = id;
  object.polygon = ovk::Geometry::Polygon(u - halfWidth, u + halfWidth, groundY, groundY + height);
  object.classScores = {{cls, score}};
  object.tags = std::set<std::string>{"trackIsConfident"};
  object.confident = true;
  object.confirmedMotion = true;
  return object;
}

inline scw::FusedScene videoScene(long long time, std::vector<scw::FusedObject> objects, int device = 1) {
  scw::FusedScene scene;
  scene.deviceNbr = device;
  scene.timestamp = time;
  scene.objects = std::move(objects);
  scene.fusionProfile = "video";
  return scene;
}

inline std::unique_ptr<ovk::Radar::Object> radarPerson(int id, float u) {
  static const scw::RadarVideoFusion::Camera camera =
      scw::RadarVideoFusion::Camera::parse(JsonNode::fromString(cameraText()));
  auto object = std::make_unique<ovk::Radar::Object>();
  object->id = id;
  object->boundingBox =
      std::make_unique<ovk::Geometry::Polygon>(u - halfWidth, u + halfWidth, groundY, groundY + height);
  object->position.x = static_cast<float>(camera.getRangeToTarget(u, groundY, 1.0).range);
  object->className = "human";
  object->confidence = 0.8;
  object->covariance.assign(36, 0.0f);
  const float diagonal[] = {0.0025f, 0.01f, 0.0025f, 0.01f, 1.0f, 1.0f};
  for (int k = 0; k < 6; ++k) object->covariance[static_cast<size_t>(k * 7)] = diagonal[k];
  return object;
}

inline std::unique_ptr<ovk::Radar::Scene> radarScene(
    long long time, std::vector<std::unique_ptr<ovk::Radar::Object>> objects) {
  auto scene = std::make_unique<ovk::Radar::Scene>();
  scene->source = 2;
  scene->timestamp = time;
  scene->objects = std::move(objects);
  return scene;
}

template <typename... Objects>
std::vector<std::unique_ptr<ovk::Radar::Object>> radarObjects(Objects... objects) {
  std::vector<std::unique_ptr<ovk::Radar::Object>> list;
  (list.push_back(std::move(objects)), ...);
  return list;
}

// n rounds of a radar scene and a video scene of one person at u = 0.
inline void playFused(scw::RadarVideoFusionSceneHandler& handler, Timeline& timeline, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    handler.handleRadarScene(*radarScene(timeline.next(), radarObjects(radarPerson(9, 0.0f))));
    handler.routeFusedScene(videoScene(timeline.next(), {person(4, 0.0f)}));
  }
}

}  // namespace radar_scenes
