/*
 * Stores a scene in its message and counts it, read from the member as the parameter is moved
 * from.
 */
#include "trackmerge/tracking/FusedScene.h"

#include <utility>

#include "trackmerge/tracking/FusionStatistics.h"

namespace trackmerge {

FusedSceneMessage::FusedSceneMessage(FusedScene scene) : scene(std::move(scene)) {
  FusionStatistics::instance().addFusedScene(this->scene);
}

}  // namespace trackmerge
