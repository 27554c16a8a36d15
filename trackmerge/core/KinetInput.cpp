/*
 * Converts the tracking scenes of subscribed video channels into bus messages oriented like the
 * channel's video. onStart stores a rotation source for the channel and then subscribes; from
 * there each delivered scene enters onScene, which converts it, looks up the rotation by the
 * scene's source channel, turns the result and posts it. The rotations map is shared between the
 * start and stop calls and the library's thread, so every access holds rotationsMutex.
 */
#include "trackmerge/core/KinetInput.h"

#include <exception>
#include <utility>

#include "ovk/sys/Log.h"
#include "trackmerge/core/Channel.h"

namespace trackmerge {

void KinetScene::rotate(int rotation) {
  for (KinetObject& object : objects) {
    object.shape.rotate(rotation);
    // Both components are copied first because each quarter turn writes one from the other.
    const float vx = object.velocity[0], vy = object.velocity[1];
    // With a velocity of (3, 1), 90 gives (1, -3), 180 gives (-3, -1) and 270 gives (-1, 3).
    switch (rotation) {
      case 90: object.velocity[0] = vy, object.velocity[1] = -vx; break;
      case 180: object.velocity[0] = -vx, object.velocity[1] = -vy; break;
      case 270: object.velocity[0] = -vy, object.velocity[1] = vx; break;
      default: break;
    }
  }
}

KinetScene toKinetScene(const ovk::Video::Scene& scene) {
  KinetScene result;
  result.channel = scene.source;
  result.timestamp = std::chrono::microseconds(scene.timestamp);
  result.deletedIds.insert(scene.deletedObjectIds.begin(), scene.deletedObjectIds.end());
  for (const ovk::Video::ObjectIdGroup& group : scene.merges) result.merges.push_back({group.objectId, group.objectIds});
  for (const ovk::Video::ObjectIdGroup& group : scene.splits) result.splits.push_back({group.objectId, group.objectIds});
  for (const std::unique_ptr<ovk::Video::Object>& object : scene.objects) {
    // An object without a polygon is left out of objects, yet its id can still appear in
    // deletedIds, merges or splits.
    if (!object || !object->polygon) continue;
    KinetObject kinet;
    kinet.id = object->id;
    kinet.timestamp = result.timestamp;
    kinet.velocity[0] = object->velocityX;
    kinet.velocity[1] = object->velocityY;
    kinet.shape = *object->polygon;
    result.objects.push_back(std::move(kinet));
  }
  return result;
}

KinetChannelAdapter::KinetChannelAdapter(int subscriptionFlags, std::shared_ptr<VideoRotationFactory> rotationFactory)
    : subscriptionFlags(subscriptionFlags), rotationFactory(std::move(rotationFactory)) {}

// The subscription callbacks hold a bare this, so every channel still active is unsubscribed
// before the members go away.
KinetChannelAdapter::~KinetChannelAdapter() {
  for (int channel : getActiveChannels()) unsubscribeChannel(channel);
}

void KinetChannelAdapter::onStart(int channel) {
  // The rotation is created outside the lock and stored before subscribing; in the reverse order
  // the first scenes could find no entry and be dropped.
  std::unique_ptr<VideoRotation> rotation = rotationFactory->create(channel);
  {
    std::lock_guard<std::mutex> lock(rotationsMutex);
    rotations[channel] = std::move(rotation);
  }
  ovk::Video::subscribe(channel, static_cast<unsigned>(subscriptionFlags), ovk::Video::VIDEO_SCENE_VERSION_2,
                        [this](std::unique_ptr<ovk::Video::Scene> scene) { onScene(std::move(scene)); });
  ovk::log::write(LOG_INFO, "KINET subscription started on channel %d\n", channel);
}

void KinetChannelAdapter::onStop(int channel) {
  // Unsubscribing comes before the lock is taken, so a scene still being delivered can get
  // rotationsMutex and finish.
  unsubscribeChannel(channel);
  std::lock_guard<std::mutex> lock(rotationsMutex);
  rotations.erase(channel);
}

void KinetChannelAdapter::unsubscribeChannel(int channel) {
  // Caught here because the destructor calls this too, where an escaping exception would end the
  // process; onStop also goes on to erase its rotation after a failure.
  try {
    ovk::Video::unsubscribe(channel);
    ovk::log::write(LOG_INFO, "Stopped KINET subscription on channel: %i\n", channel);
  } catch (const std::exception&) {
    ovk::log::write(LOG_ERR, "KINET unsubscribe failed!\n");
  }
}

void KinetChannelAdapter::receive(const std::shared_ptr<Message>&) {}

void KinetChannelAdapter::onScene(std::unique_ptr<ovk::Video::Scene> frameworkScene) {
  if (!frameworkScene) return;
  try {
    KinetScene scene = toKinetScene(*frameworkScene);
    int rotation = 0;
    {
      // Held across the query so that onStop cannot destroy the rotation
      // object under it.
      std::lock_guard<std::mutex> lock(rotationsMutex);
      auto found = rotations.find(scene.channel);
      if (found == rotations.end()) return;  // a delivery that raced with onStop
      // Asked for each scene, so the adapter itself keeps no angle that could grow stale.
      rotation = found->second->getRotation();
    }
    scene.rotate(rotation);
    Channel::sendMessage(std::make_shared<KinetSceneMessage>(std::move(scene)));
  } catch (const std::exception& error) {
    // Nothing may escape into the scene library's thread.
    ovk::log::write(LOG_ERR, "Dropped a KINET scene of channel %d: %s\n", frameworkScene->source, error.what());
  }
}

}  // namespace trackmerge
