/*
 * Subscribes to the motion tracker's scenes of each configured camera, turns them into the
 * orientation of the stream and posts them. The configuration side manages subscriptions and
 * stream observers, while the callback side uses the observers under the mutex. Scenes with
 * implausible times are dropped, but the object ends they carry are kept and added to the source's
 * next posted scene. For that, each stream remembers which objects its posted scenes have shown.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "config/ConfigurationMessages.h"
#include "fusion/FusionReceivers.h"
#include "fusion/VodKinetFusion.h"
#include "ovk/geometry/Operations.h"
#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"

namespace scw {

namespace {

// Outlines, velocities and low-confidence objects; no boxes: the adapter
// derives them from the outlines.
constexpr unsigned kSubscriptionFlags = ovk::Video::kPolygonFlag | ovk::Video::kVelocityFlag |
                                        ovk::Video::kLowConfidentFlag;

// Turns the vector clockwise with y upwards: at 90 degrees a movement to the right, (1, 0),
// becomes (0, -1), downwards. Other values, 0 among them, leave it as it is.
void turnVelocity(ovk::Video::Object& object, int rotation) {
  // Both components are copied first, since a quarter turn needs the old value of each after the
  // other has been overwritten.
  const float vx = object.velocityX;
  const float vy = object.velocityY;
  switch (rotation) {
    case 90:
      object.velocityX = vy;
      object.velocityY = -vx;
      break;
    case 180:
      object.velocityX = -vx;
      object.velocityY = -vy;
      break;
    case 270:
      object.velocityX = -vy;
      object.velocityY = vx;
      break;
    default:
      break;
  }
}

// Rotates first and mirrors second, for outline and velocity alike. The order matters: (1, 0)
// turned by 90 and mirrored stays (0, -1), while mirroring first would give (0, 1).
void turnIntoStream(ovk::Video::Object& object, int rotation, bool mirrored) {
  // An object without an outline is passed on as it came.
  if (!object.polygon) return;
  turnVelocity(object, rotation);
  object.polygon->rotate(rotation);
  if (mirrored) {
    object.velocityX = -object.velocityX;
    object.polygon->mirror(-1.0f, 1.0f);
  }
  const ovk::Geometry::Polygon& outline = *object.polygon;
  // Taken from the finished outline, because a turned shape has other extents than before.
  object.boundingBox = std::make_unique<ovk::Geometry::Polygon>(outline.getMinX(), outline.getMaxX(),
                                                                outline.getMinY(), outline.getMaxY());
}

}  // namespace

VideoChannelAdapter::VideoChannelAdapter(VideoInputHooks hooks)
    : MessageReceiver("VideoChannelAdapter"), hooks(std::move(hooks)) {}

// Unsubscribes without holding the mutex. The call waits for running callbacks, and these take the
// mutex themselves, so holding it here could block both sides for good.
VideoChannelAdapter::~VideoChannelAdapter() {
  for (int source : subscribedSources) ovk::Video::unsubscribe(source);
  std::lock_guard<std::mutex> lock(mutex);
  streamObservers.clear();
}

// Brings the subscriptions in line with the configured cameras. Cameras that stay are not touched,
// and their streams run on without a gap.
void VideoChannelAdapter::receive(std::shared_ptr<Message> message) {
  if (message->getType() != NewConfigurationMessage::type) return;
  const Configuration& configuration = static_cast<const NewConfigurationMessage&>(*message).getConfiguration();
  std::set<int> cameras;
  for (const auto& device : configuration.getDevices()) {
    if (device.getType() == "camera") cameras.insert(device.getId());
  }

  // Collected first, because the loop below erases from the set that is being searched here.
  std::set<int> dropped;
  for (int source : subscribedSources) {
    if (cameras.count(source) == 0) dropped.insert(source);
  }
  for (int source : dropped) {
    // Returns once no callback of the source runs; only then may the observer go.
    ovk::Video::unsubscribe(source);
    subscribedSources.erase(source);
    std::lock_guard<std::mutex> lock(mutex);
    streamObservers.erase(source);
  }

  for (int source : cameras) {
    // The observer has to be in place before the subscription starts, as the callback discards
    // scenes of a source that has none.
    if (subscribedSources.count(source) != 0) continue;
    subscribedSources.insert(source);
    bool observed = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      observed = streamObservers.count(source) != 0;
    }
    if (!observed) {
      // Built outside the lock: it reads the device's parameters.
      std::unique_ptr<ovk::StreamObserver> observer = hooks.makeStreamObserver(source);
      std::lock_guard<std::mutex> lock(mutex);
      streamObservers.emplace(source, std::move(observer));
    }
    // The video-scene input retries a refused subscription by itself.
    ovk::Video::subscribe(source, kSubscriptionFlags, ovk::Video::VIDEO_SCENE_VERSION_2,
                          [this](std::unique_ptr<ovk::Video::Scene> scene) { videoSceneCallback(std::move(scene)); });
  }
}

// Checks the scene's time and those of its objects, since one object out of range would be enough
// to overflow a later conversion to nanoseconds.
bool VideoChannelAdapter::isWithinClockRange(const ovk::Video::Scene& scene) {
  // Microseconds the fusion can still count in 64-bit nanoseconds.
  const auto inRange = [](std::int64_t us) { return us >= 0 && us <= INT64_MAX / 1000; };
  return inRange(scene.timestamp) && std::all_of(scene.objects.begin(), scene.objects.end(), [&](const auto& object) {
           return inRange(object->timestamp);
         });
}

// A time exactly at the limit still passes. Objects are checked as well, because they have times
// of their own.
bool VideoChannelAdapter::isAheadOfTheClock(const ovk::Video::Scene& scene, std::chrono::microseconds now) {
  const std::int64_t latest = (now + std::chrono::duration_cast<std::chrono::microseconds>(kMaxSceneTimeAhead)).count();
  return scene.timestamp > latest || std::any_of(scene.objects.begin(), scene.objects.end(), [&](const auto& object) {
           return object->timestamp > latest;
         });
}

// Decides whether a scene may be posted. The caller holds the mutex, which guards the stream's
// state.
bool VideoChannelAdapter::isTimely(const ovk::Video::Scene& scene, SourceStream& stream) {
  // Must come first: the subtraction and the change to nanoseconds below rely on times within the
  // range.
  if (!isWithinClockRange(scene)) {
    if (outOfRangeLog.allow())
      ovk::log::write(LOG_WARNING, "Dropped motion-tracker scenes with a time outside the clock's range\n");
    return false;
  }
  const auto now =
      std::chrono::duration_cast<std::chrono::microseconds>(ovk::clock::steadyNow().time_since_epoch());
  // The latest of its times is the one that would move the fusion's clock.
  std::int64_t latest = scene.timestamp;
  for (const auto& object : scene.objects) latest = std::max(latest, object->timestamp);
  // With the clock at 10,000,000 us, a scene at 9,900,000 and an object at 9,960,000, the latency
  // is 40 ms, taken from the object.
  const std::chrono::nanoseconds latency = now - std::chrono::microseconds(latest);
  // Judged before the clock check, so the stream's judge also sees scenes that are dropped right
  // after. A late verdict does not drop a scene here.
  const bool aheadOfTheStream = stream.clock.judge(latency) == StreamClockJudge::Verdict::ahead;
  if (isAheadOfTheClock(scene, now)) {
    if (aheadLog.allow())
      ovk::log::write(LOG_WARNING, "Dropped motion-tracker scenes stamped ahead of the clock\n");
    return false;
  }
  if (aheadOfTheStream) {
    if (aheadOfStreamLog.allow())
      ovk::log::write(LOG_WARNING,
                      "Dropped motion-tracker scenes stamped ahead of the rest of their stream\n");
    return false;
  }
  return true;
}

// Notes for each object the number of the last posted scene that showed it. Ends are applied after
// the objects, so an id that is in both lists counts as ended.
void VideoChannelAdapter::recordPosted(const ovk::Video::Scene& scene, SourceStream& stream) {
  const std::uint64_t number = ++stream.postedScenes;
  for (const auto& object : scene.objects) stream.shownObjects[object->id] = number;
  for (int id : scene.deletedObjectIds) stream.shownObjects.erase(id);
  // A tracker that never ends its objects: the fusion forgets them too once
  // it holds that many.
  if (stream.shownObjects.size() <= VodKinetFusion::maxIdEntries) return;
  // Beyond the limit, objects that are not in the scene being recorded are forgotten; those it
  // shows carry its number and stay.
  for (auto it = stream.shownObjects.begin(); it != stream.shownObjects.end();) {
    it = it->second == number ? std::next(it) : stream.shownObjects.erase(it);
  }
}

// Takes one scene from the tracker through checks, bookkeeping and turning. The mutex is held for
// these steps and released before logging and posting.
void VideoChannelAdapter::videoSceneCallback(std::unique_ptr<ovk::Video::Scene> scene) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto observer = streamObservers.find(scene->source);
    // A scene outside the source's subscription has no known orientation.
    if (observer == streamObservers.end()) return;
    SourceStream& stream = streams[scene->source];
    if (!isTimely(*scene, stream)) {
      // The objects it ended still end, with the source's next scene; those
      // no posted scene showed are unknown to the fusion.
      for (int id : scene->deletedObjectIds) {
        // Erasing here also keeps the list free of duplicates: if a second dropped scene ends the
        // same id, it is no longer found.
        if (stream.shownObjects.erase(id) != 0) stream.pendingDeletedIds.push_back(id);
      }
      return;
    }
    // If a dropped scene ended objects 4 and 9 but only 4 had been shown, and this scene ends 6,
    // it goes out with 6 and 4.
    std::vector<int>& deleted = scene->deletedObjectIds;
    for (int id : stream.pendingDeletedIds) {
      if (std::find(deleted.begin(), deleted.end(), id) == deleted.end()) deleted.push_back(id);
    }
    stream.pendingDeletedIds.clear();
    recordPosted(*scene, stream);
    const int rotation = observer->second->getRotation();
    const bool mirrored = observer->second->isMirrored();
    for (auto& object : scene->objects) turnIntoStream(*object, rotation, mirrored);
  }
  VisualLog& log = *hooks.visualLog;
  // Drawn before posting, because the post below gives the scene away. Both tags have to be
  // consumed.
  if (log.isTagConsumed("scene") && log.isTagConsumed("kinet")) logScene(*scene);
  hooks.post(std::make_shared<VideoSceneMessage>(std::move(scene)));
}

void VideoChannelAdapter::logScene(const ovk::Video::Scene& scene) {
  VisualLog& log = *hooks.visualLog;
  log.beginScene(scene.source, "kinet", scene.timestamp);
  log.setActiveColor(ovk::Color::Red);
  for (const auto& object : scene.objects) {
    log.setActiveVelocity(object->velocityX, object->velocityY);
    // Objects without an outline are drawn by their bounding box; with neither, or with an empty
    // shape, they are left out.
    const ovk::Geometry::Polygon* shape = object->polygon ? object->polygon.get() : object->boundingBox.get();
    if (shape == nullptr || shape->getSize() == 0) continue;
    const ovk::Geometry::PointType<float> centroid = ovk::Geometry::getCentroid(*shape);
    log.addPolygon(*shape);
    log.addText(std::to_string(object->id), VisualLogAnchorPoint(centroid));
    // Velocity is per second, so the line ends where the object would be one second later.
    log.addLine(centroid.x, centroid.y, centroid.x + object->velocityX, centroid.y + object->velocityY);
  }
  log.postScene();
}

}  // namespace scw
