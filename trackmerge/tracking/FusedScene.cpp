#include "trackmerge/tracking/FusedScene.h"

#include <utility>

#include "trackmerge/tracking/FusionStatistics.h"

FusedSceneMessage::FusedSceneMessage(FusedScene scene) : scene(std::move(scene)) {
  FusionStatistics::instance().addFusedScene(this->scene);
}
