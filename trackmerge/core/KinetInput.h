// The daemon's entry for the motion tracker's scenes: per started channel,
// the tracker's scenes become KinetScenes turned to the channel's video
// rotation and posted on the bus as KinetSceneMessages.
//
//   auto kinet = std::make_shared<KinetChannelAdapter>(6, rotationFactory);  // shapes and velocities
//   Channel::registerReceiver(kinet);   // started on demand by the fusion
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "ovk/geometry/Geometry.h"
#include "ovk/video/Video.h"
#include "trackmerge/core/Message.h"
#include "trackmerge/core/MessageReceiver.h"
#include "trackmerge/core/ServiceClients.h"

namespace trackmerge {

// A merge or split of the tracker: the first id the event names, then its
// second id list.
struct ObjectRelation {
  int id = 0;
  std::vector<int> ids;
  bool operator==(const ObjectRelation& other) const { return id == other.id && ids == other.ids; }
};

struct KinetObject {
  int id = 0;
  std::chrono::microseconds timestamp{0};  // the scene's
  float velocity[2] = {0.0f, 0.0f};
  ovk::Geometry::Polygon shape{std::vector<ovk::Geometry::PointType<float>>{}};
};

struct KinetScene {
  int channel = 0;
  std::chrono::microseconds timestamp{0};  // of the monotonic clock
  std::vector<KinetObject> objects;  // those with a shape, in the tracker's order
  std::set<int> deletedIds;
  std::vector<ObjectRelation> merges;
  std::vector<ObjectRelation> splits;

  // Turns shapes and velocities by 90, 180 or 270 degrees; other values keep
  // them, but the shapes' bounds are recomputed all the same.
  void rotate(int rotation);
};

class KinetSceneMessage : public Message {
 public:
  explicit KinetSceneMessage(KinetScene scene) : scene_(std::make_unique<KinetScene>(std::move(scene))) {}
  const KinetScene& getScene() const { return *scene_; }

 private:
  std::unique_ptr<KinetScene> scene_;
};

// The scene of one framework scene, not yet turned.
KinetScene toKinetScene(const ovk::Video::Scene& scene);

class KinetChannelAdapter : public MessageReceiver {
 public:
  KinetChannelAdapter(int subscriptionFlags, std::shared_ptr<VideoRotationFactory> rotationFactory);
  ~KinetChannelAdapter() override;

  void onStart(int channel) override;
  void onStop(int channel) override;
  void receive(const std::shared_ptr<Message>& message) override;

  // Runs on the scene library's thread: builds, turns and posts one scene.
  // A scene whose channel is not started is dropped.
  void onScene(std::unique_ptr<ovk::Video::Scene> scene);

 private:
  void unsubscribeChannel(int channel);

  int subscriptionFlags;
  std::shared_ptr<VideoRotationFactory> rotationFactory;
  std::mutex rotationsMutex;
  std::map<int, std::unique_ptr<VideoRotation>> rotations;
};

}  // namespace trackmerge
