// Tracked detector scenes and motion-tracker scenes for the fusion tests.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/messages/CoreMessages.h"
#include "fusion/scene/FusionScenes.h"
#include "ovk/video/Video.h"

namespace scw::fusion_testing {

// The defaults give a detection that the fusion tests expect to come out confident; lowering the
// score or clearing the flag makes it fail. The box lists left, top, right, bottom, and top is the
// larger of the two heights.
inline TrackedObjectDetection detection(int trackId, const std::string& className, ovk::Geometry::Box box,
                                        float score = 90.0f, bool confident = true) {
  TrackedObjectDetection object;
  object.trackId = trackId;
  object.className = className;
  object.box = box;
  object.score = score;
  object.isTrackConfident = confident;
  return object;
}

// Time is in nanoseconds here but in microseconds in kinetScene: 100 ms is 100'000'000 here and
// 100'000 there.
inline TrackedVodScene trackedScene(std::int64_t timeNs, std::vector<TrackedObjectDetection> objects,
                                    std::set<int> removed = {}, int source = 1) {
  TrackedVodScene scene;
  scene.sourceId = source;
  scene.timestamp = timeNs;
  scene.objects = std::move(objects);
  scene.removedTrackIds = std::move(removed);
  return scene;
}

struct KinetObject {
  int id;
  ovk::Geometry::Box box;
  float vx = 0.0f;
  float vy = 0.0f;
  std::int64_t timeUs = -1;  // the scene's when negative
};

// A motion-tracker scene whose objects have their box as outline.
inline std::shared_ptr<VideoSceneMessage> kinetScene(std::int64_t timeUs, const std::vector<KinetObject>& objects,
                                                     std::vector<int> removed = {}, int source = 1) {
  auto scene = std::make_unique<ovk::Video::Scene>();
  scene->source = source;
  scene->timestamp = timeUs;
  for (const KinetObject& spec : objects) {
    auto object = std::make_unique<ovk::Video::Object>();
    object->id = spec.id;
    // The negative default means "not given", so an object cannot be handed a negative time of its
    // own. In a scene at 1'000'100, an object given 1'000'000 keeps it and one without a time gets
    // 1'000'100.
    object->timestamp = spec.timeUs < 0 ? timeUs : spec.timeUs;
    object->velocityX = spec.vx;
    object->velocityY = spec.vy;
    // Polygon takes left, right, bottom, top, unlike Box, so the edges are passed by name and not
    // in the box's order.
    object->polygon = std::make_unique<ovk::Geometry::Polygon>(spec.box.left, spec.box.right, spec.box.bottom,
                                                               spec.box.top);
    object->confident = true;
    scene->objects.push_back(std::move(object));
  }
  scene->deletedObjectIds = std::move(removed);
  return std::make_shared<VideoSceneMessage>(std::move(scene));
}

}  // namespace scw::fusion_testing
